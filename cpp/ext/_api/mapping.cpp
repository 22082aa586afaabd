// velmor._api: reading the dictionaries that the module's concerns pass between them.
#include "api.hpp"

namespace velmor::ext::api {

py::object get(py::handle mapping, const char* key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}

}  // namespace velmor::ext::api
