// velmor._api: control and family normalisation. A user's control dictionary becomes a
// complete control tree with per-section defaults; family names, prior names and
// hyperparameter overrides are resolved; each likelihood gets its own control dictionary with
// the model registry's hyperparameter records.
#include "control.hpp"

#include <pybind11/eval.h>

namespace velmor::ext::api {

void register_control(pykit::Module& m) {
    control::register_priors(m);
    control::register_families(m);
    control::register_tree(m);
    control::register_hyper(m);
}

namespace control {

py::list items(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        return py::reinterpret_steal<py::list>(PyDict_Items(mapping.ptr()));
    }
    return new_list(mapping.attr("items")());
}

py::object annotation(const char* expr) {
    py::object ns = pykit::import("typing").attr("__dict__");
    return py::eval(py::str(expr), ns);
}

}  // namespace control

}  // namespace velmor::ext::api
