// The interpreter's own text forms, errors and warnings, for module bodies.
//
// Wherever a message or a value must read exactly as the interpreter would print it, the
// body calls through here instead of formatting in C++ (printf's %g prints "-nan" and
// follows the locale; repr(float) does neither).
#pragma once

#include <pybind11/pybind11.h>

#include "pykit/errors.hpp"
#include "pykit/imports.hpp"

#include <string>
#include <string_view>

namespace pykit {

namespace py = pybind11;

// The UTF-8 form of a str: the interpreter's UnicodeEncodeError for a text with lone
// surrogates, its TypeError for anything that is not a str.
std::string utf8(py::handle text);
// repr(x) and str(x) as std::string (UTF-8, as utf8 encodes them).
std::string repr(py::handle x);
std::string str(py::handle x);
// repr of a C++ double, exactly as repr(float) ("1.0", "nan", "1e-05", "inf").
std::string float_repr(double x);
// format(x, spec) for a Python value, e.g. format(x, ".6g").
std::string format(py::handle x, const char* spec);
// format(float(x), spec) for a C++ double; locale-independent.
std::string format_double(double x, const char* spec);

// int(text) and float(text), with the interpreter's rules and ValueError messages.
py::object to_int(py::handle x);
py::object to_float(py::handle x);

// warnings.warn(message, category, stacklevel), through the interpreter's warning machinery.
void warn(const std::string& message, py::handle category = PyExc_UserWarning, int stacklevel = 1);

// print(*values, sep=' ', end='\n', file=sys.stdout or sys.stderr), resolved at call time.
void print_line(const std::string& text, bool to_stderr = false);

// The truth value of x (None is false); errors of __bool__ propagate.
bool truth(py::handle x);

// Exact built-in kinds, the way the package's declared kinds test them.
inline bool is_exact_dict(py::handle x) { return PyDict_CheckExact(x.ptr()); }
inline bool is_exact_list(py::handle x) { return PyList_CheckExact(x.ptr()); }
inline bool is_exact_str(py::handle x) { return PyUnicode_CheckExact(x.ptr()); }
inline bool is_exact_tuple(py::handle x) { return PyTuple_CheckExact(x.ptr()); }

}  // namespace pykit
