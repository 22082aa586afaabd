/*
 * Converts between Python objects and C++ strings, numbers and truth values, and passes warnings
 * and printed lines on to Python. A Python error is rethrown as error_already_set.
 */
#include "pykit/text.hpp"

#include <memory>

namespace pykit {

std::string utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    // The buffer belongs to the str object, so it is copied out. A str with lone surrogates has no
    // UTF-8 form and throws above.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string repr(py::handle x) { return utf8(py::repr(x)); }

std::string str(py::handle x) { return utf8(py::str(x)); }

namespace {

// The string from PyOS_double_to_string must be released with PyMem_Free, not delete.
struct PyMemFree {
    void operator()(char* p) const { PyMem_Free(p); }
};

}  // namespace

std::string float_repr(double x) {
    // Format 'r' gives the shortest digits that read back as the same double, and the flag keeps
    // whole numbers recognisable as floats: 1.0 gives "1.0", not "1".
    std::unique_ptr<char, PyMemFree> s(PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr));
    if (!s) throw py::error_already_set();
    return std::string(s.get());
}

std::string format(py::handle x, const char* spec) {
    py::object r = py::module_::import("builtins").attr("format")(x, spec);
    return str(r);
}

std::string format_double(double x, const char* spec) { return format(py::float_(x), spec); }

py::object to_int(py::handle x) {
    // Follows int(): 2.7 becomes 2, and a str is parsed.
    PyObject* r = PyNumber_Long(x.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object to_float(py::handle x) {
    PyObject* r = PyNumber_Float(x.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void warn(const std::string& message, py::handle category, int stacklevel) {
    // A warning filter set to "error" turns the warning into an exception, which is thrown here.
    if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

void print_line(const std::string& text, bool to_stderr) {
    // Looked up at each call, so a replaced sys.stdout or sys.stderr is honoured.
    py::object file = py::module_::import("sys").attr(to_stderr ? "stderr" : "stdout");
    py::module_::import("builtins").attr("print")(text, py::arg("file") = file);
}

bool truth(py::handle x) {
    if (x.ptr() == Py_None) return false;
    int t = PyObject_IsTrue(x.ptr());
    // A negative result means that the object's __bool__ or __len__ raised.
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

}  // namespace pykit
