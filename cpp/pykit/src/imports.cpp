#include "pykit/imports.hpp"

#include "pykit/function.hpp"

namespace pykit {

namespace {

// The module that sys.modules holds under `name` when the import statement would hand it back
// as it stands: present, not None, and not in the middle of its own loading (which the import
// statement waits for). Nothing otherwise.
PyObject* loaded_module(const char* name) {
    PyObject* mod = PyImport_GetModule(interned(name));
    if (!mod) {
        PyErr_Clear();
        return nullptr;
    }
    if (mod == Py_None) {
        Py_DECREF(mod);
        return nullptr;
    }
    PyObject* spec = nullptr;
    if (PyObject_GetOptionalAttr(mod, interned("__spec__"), &spec) < 0) PyErr_Clear();
    bool settled = true;
    if (spec && spec != Py_None) {
        PyObject* initializing = nullptr;
        if (PyObject_GetOptionalAttr(spec, interned("_initializing"), &initializing) < 0) {
            PyErr_Clear();
            settled = false;
        } else if (initializing) {
            const int on = PyObject_IsTrue(initializing);
            if (on < 0) PyErr_Clear();
            settled = on == 0;
            Py_DECREF(initializing);
        }
    }
    Py_XDECREF(spec);
    if (!settled) {
        Py_DECREF(mod);
        return nullptr;
    }
    return mod;
}

}  // namespace

// A module that is loaded already is taken from sys.modules, as the import statement's own
// first step takes it; anything else goes through the import machinery.
py::module_ import(const char* name) {
    if (PyObject* mod = loaded_module(name)) return py::reinterpret_steal<py::module_>(mod);
    return py::module_::import(name);
}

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
    auto attribute = [&](const char* attr) {
        PyObject* v = PyObject_GetAttr(f.ptr(), interned(attr));
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    };
    if (!attribute("__module__").equal(module)) return false;
    py::object qualname = attribute("__qualname__");
    if (PyUnicode_CheckExact(qualname.ptr())) return PyUnicode_CompareWithASCIIString(qualname.ptr(), name) == 0;
    return qualname.equal(py::str(name));
}

bool is_own_function(const Args& a, const char* name) { return is_own_function(a.g(name), a.g("__name__"), name); }

}  // namespace pykit
