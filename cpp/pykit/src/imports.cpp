#include "pykit/imports.hpp"

namespace pykit {

py::module_ import(const char* name) { return py::module_::import(name); }

void import_from(Module& mod, const char* from, std::initializer_list<const char*> names) {
    py::object source;
    if (from[0] == '.') {
        py::str package = py::str(mod.mod().attr("__name__")).attr("rpartition")(".")[py::int_(0)];
        source = import("importlib").attr("import_module")(from, package);
    } else {
        source = import(from);
    }
    for (const char* n : names) {
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttrString(source.ptr(), n, &value) < 0) throw py::error_already_set();
        if (!value) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", n, source.attr("__name__").ptr());
            throw py::error_already_set();
        }
        mod.set(n, py::reinterpret_steal<py::object>(value));
    }
}

py::object optional_import(const char* name, const char* attr) {
    try {
        py::object m = import(name);
        return attr ? py::object(m.attr(attr)) : m;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
}

bool is_own_function(py::handle f, py::handle module, const char* name) {
    if (!is_kit_function(f)) return false;
    return py::reinterpret_borrow<py::object>(f.attr("__module__")).equal(module) &&
           py::reinterpret_borrow<py::object>(f.attr("__qualname__")).equal(py::str(name));
}

bool is_own_function(const Args& a, const char* name) { return is_own_function(a.g(name), a.g("__name__"), name); }

}  // namespace pykit
