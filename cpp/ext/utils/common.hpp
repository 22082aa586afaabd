// Shared pieces of the velmor.utils module: the table its files fill with function
// definitions, and small conversions between interpreter objects and the core.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pykit/pykit.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmor_utils {

namespace py = pybind11;
using pykit::arg;
using pykit::Args;
using pykit::kwarg;

// The definitions of the module's functions, keyed by name. Each concept file adds its own;
// module.cpp creates them in the module's definition order.
class Registry {
public:
    struct Definition {
        pykit::Signature sig;
        pykit::Body body;
        std::string doc;
    };

    void add(const std::string& name, pykit::Signature sig, pykit::Body body, std::string doc);
    // Removes and returns a definition (std::logic_error when it was never added).
    Definition take(const std::string& name);
    bool empty() const { return defs_.empty(); }
    std::string first_name() const { return defs_.begin()->first; }

private:
    std::map<std::string, Definition> defs_;
};

// Default tolerances computed while the module loads.
struct Tolerances {
    double integer;  // twice numpy's float64 epsilon
    double sqrt_eps; // the square root of the interpreter's float epsilon
};

void add_frame(Registry& r);
void add_strings(Registry& r);
void add_numbers(Registry& r);
void add_arguments(Registry& r);
void add_matrices(Registry& r, const Tolerances& tol);
void add_linalg(Registry& r, const Tolerances& tol);
void add_random_walk(Registry& r);
void add_sparse(Registry& r);
void add_files(Registry& r);
void add_distributions(Registry& r);
void add_paths(Registry& r);
void add_processes(Registry& r);
void add_evaluation(Registry& r);

// ---------------------------------------------------------------------------------------------
// Errors

// raise type(message) while `cause` is being handled: `cause` becomes its __context__.
[[noreturn]] void raise_in_context(py::handle type, py::handle message, py::error_already_set& cause);

// raise type(message) with a message that is already an interpreter string (user texts in
// messages stay interpreter strings, lone surrogates included).
[[noreturn]] void raise_text(py::handle type, py::handle message);

// The concatenation of interpreter strings and C++ texts, as one interpreter string.
py::str join_text(std::initializer_list<py::object> parts);
inline py::object text(const char* s) { return py::str(s); }

// The interpreter's OSError subclass for an errno, with the file name, as open() raises it.
[[noreturn]] void raise_os_error(const std::system_error& e, py::handle filename);

// numpy.linalg.LinAlgError(message), through the module's `np`.
[[noreturn]] void raise_linalg_error(const Args& a, const std::string& message);

// True for an error of the given interpreter class (or a subclass).
inline bool matches(const py::error_already_set& e, py::handle type) { return e.matches(type); }

// ---------------------------------------------------------------------------------------------
// Conversions

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// np.asarray(x, dtype=np.float64) through the module's `np`, as a C-contiguous array.
DoubleArray as_float64(const Args& a, py::handle x);
// np.asarray(x, dtype=np.int64), C-contiguous.
Int64Array as_int64(const Args& a, py::handle x);

// A one-dimensional numpy array holding a copy of `values`.
template <typename T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// A Python integer as long long, saturating at the ends of the range.
long long saturating(py::handle integer);

// The file-system encoding of a path text, as the operating system receives it.
std::string fs_path(py::handle path);

inline bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The module `name` when it imports; nothing when the import raises an ordinary error.
std::optional<py::module_> try_import(const char* name);

}  // namespace velmor_utils
