// velmor._api: the random components of a model, one section each, in the order given.
//
// Not built yet: a model with random components is refused rather than fitted without them.
// The stage receives the run after its fixed-effect sections, with all_hyper["random"], the
// reference run's names for component files (random_refs) and the count of "linear"
// components (linear_count) set up, and must leave one section per component in Model.ini.
#include "driver.hpp"

namespace velmor::ext::api {

void write_random_components(DriverState& s) {
    if (py::len(s.random_specs) == 0) return;
    raise_velmor_error(s.a,
                       "Random components (model['random']) are not supported by this version of velmor: "
                       "the model has " + std::to_string(py::len(s.random_specs)) +
                           " random component(s). Fit the fixed effects alone, or use a version that fits "
                           "random components.");
}

}  // namespace velmor::ext::api
