#include "velmor/core/bytes.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

namespace velmor {

}  // namespace velmor
