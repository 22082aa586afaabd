// velmor._api: control tree, families and priors; what the control*.cpp files share.
//
// The functions of this concern take the user's dictionaries, lists and values as they come.
// Where a declared argument must be exactly a dictionary or a list the kit refuses any other
// kind; inside the values, "a dictionary" or "a list" means an instance of that type or of a
// subclass, the way the interpreter's isinstance answers.
#pragma once

#include "api.hpp"

#include <pykit/pykit.hpp>

#include <string>

namespace velmor::ext::api::control {

namespace py = pybind11;

void register_priors(pykit::Module& m);    // _PRIOR_ALIASES, prior names, predictor compute flag
void register_families(pykit::Module& m);  // _as_list, family names, per-family controls
void register_tree(pykit::Module& m);      // _normalize_keys, _recursive_merge, _apply_control_defaults
void register_hyper(pykit::Module& m);     // _FAMILY_HYPER_KEYS, overrides, registry merges

using pykit::guarded;

inline bool is_dict(py::handle x) { return PyDict_Check(x.ptr()); }
inline bool is_list(py::handle x) { return PyList_Check(x.ptr()); }

// list(x): always a new list, also when x is one.
inline py::list new_list(py::handle x) {
    PyObject* out = PySequence_List(x.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

// A snapshot of mapping.items() as a list of (key, value) tuples.
py::list items(py::handle mapping);

// The interpreter's typing form of an annotation, e.g. "Optional[Dict[str, Any]]".
py::object annotation(const char* expr);

}  // namespace velmor::ext::api::control
