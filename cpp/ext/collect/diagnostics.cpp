// The diagnostic collectors: dic, cpo, gcpo, po and waic, the marginal likelihood, the misc
// block with its configurations, precision-matrix pictures, the graph and the model matrix.
#include "collect.hpp"

namespace velmor_collect {

void register_diagnostics(pykit::Module&) {}

}  // namespace velmor_collect
