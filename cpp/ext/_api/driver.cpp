// velmor._api: driver (not written yet).
#include "api.hpp"

namespace velmor::ext::api {

void register_driver(pykit::Module&) {}

}  // namespace velmor::ext::api
