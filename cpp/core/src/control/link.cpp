/*
 * A link vector holds an assignment when some entry is not NaN; empty gives false.
 */
#include "velmor/core/control/link.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::control {

bool has_assignment(std::span<const double> link) {
    return std::any_of(link.begin(), link.end(), [](double v) { return !std::isnan(v); });
}

}  // namespace velmor::control
