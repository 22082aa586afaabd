// The summary collectors: fixed effects, random effects and SPDE blocks, linear
// combinations, the linear predictor, hyperparameters and block sizes.
#include "collect.hpp"

namespace velmor_collect {

void register_summaries(pykit::Module&) {}

}  // namespace velmor_collect
