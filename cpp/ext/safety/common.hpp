// What the safety check modules share: reading the caller's keywords, the requested
// likelihood names, contiguous float vectors for the one-pass scans, and message texts.
#pragma once

#include <pybind11/numpy.h>
#include <pykit/pykit.hpp>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::ext::safety {

namespace py = pybind11;

inline constexpr const char* prefix = "velmor safety check: ";

// d.get(key): None when the key is absent. Works on dictionary subclasses without calling
// their __getitem__ or __missing__.
inline py::object entry(py::handle d, const char* key) {
    PyObject* out = nullptr;
    if (PyDict_GetItemStringRef(d.ptr(), key, &out) < 0) throw py::error_already_set();
    if (!out) return py::none();
    return py::reinterpret_steal<py::object>(out);
}

inline bool has_key(py::handle d, const char* key) {
    int r = PyDict_ContainsString(d.ptr(), key);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The requested likelihood names: the items of `families`, or of what the family helper makes
// of the caller's "family" keyword when `families` is None.
inline py::list requested_families(pykit::Args& a) {
    py::object families = a["families"];
    if (families.is_none()) families = a.g("_normalize_family_spec")(entry(a["kwargs"], "family"));
    PyObject* items = PySequence_List(families.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

// True when some name equals `name` exactly; an item that is not text equals no name.
inline bool requested(const py::list& names, const char* name) {
    for (py::handle item : names) {
        if (PyUnicode_Check(item.ptr()) && PyUnicode_CompareWithASCIIString(item.ptr(), name) == 0) return true;
    }
    return false;
}

inline bool requested_any(const py::list& names, std::initializer_list<const char*> set) {
    for (const char* n : set) {
        if (requested(names, n)) return true;
    }
    return false;
}

// A value read by numpy as a flat, contiguous vector of doubles (row-major order).
inline pykit::F64Array flat_doubles(py::handle value) {
    py::module_ np = pykit::import("numpy");
    py::object arr = np.attr("asarray")(value, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    return pykit::as_array<double>(arr);
}

// What a helper returned as "a sequence of floats": an array is read as it stands, any other
// iterable is first copied into a list.
inline pykit::F64Array helper_doubles(py::handle result) {
    py::module_ np = pykit::import("numpy");
    if (py::isinstance(result, np.attr("ndarray"))) return flat_doubles(result);
    PyObject* items = PySequence_List(result.ptr());
    if (!items) throw py::error_already_set();
    return flat_doubles(py::reinterpret_steal<py::list>(items));
}

// Runs a scan without the interpreter lock; the array stays alive in the caller.
template <typename Scan>
auto scan(const pykit::F64Array& a, Scan&& f) {
    std::span<const double> s = pykit::view(a);
    pykit::ReleasedGil nogil;
    return f(s);
}

// [a, b, c] with each double as the interpreter writes a float.
inline std::string display(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += pykit::float_repr(values[i]);
    }
    return out + "]";
}

[[noreturn]] inline void refuse(pykit::Args& a, const std::string& message) {
    pykit::raise(a.g("SafetyError"), prefix + message);
}

[[noreturn]] inline void refuse_from(pykit::Args& a, const std::string& message, py::error_already_set& cause) {
    pykit::raise_from(a.g("SafetyError"), prefix + message, cause);
}

// The same with a message that is an interpreter text: one that carries the caller's own text,
// which may hold characters without a UTF-8 form (lone surrogates).
[[noreturn]] inline void refuse_text(pykit::Args& a, const py::object& message) {
    pykit::raise(a.g("SafetyError"), py::str(prefix) + message);
}

[[noreturn]] inline void refuse_text_from(pykit::Args& a, const py::object& message, py::error_already_set& cause) {
    py::object error = a.g("SafetyError")(py::str(prefix) + message);
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());  // raise ... from cause
    PyException_SetContext(error.ptr(), cause.value().inc_ref().ptr());
    pykit::raise_instance(error);
}

}  // namespace velmor::ext::safety
