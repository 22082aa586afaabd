// The predictor's link assignments.
//
// A link vector names, per prediction, the likelihood whose inverse link turns that prediction
// into a fitted value; NaN marks a prediction that none is assigned to.
#pragma once

#include <span>

namespace velmor::control {

// True when some value of `link` is not NaN (infinities count as assigned). Stops at the first
// such value.
bool has_assignment(std::span<const double> link);

}  // namespace velmor::control
