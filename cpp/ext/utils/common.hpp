// Shared pieces of the velmor.utils module: the register functions of its concept files and
// the few helpers of its own.
#pragma once

#include <pykit/pykit.hpp>

#include <cstdint>
#include <string>

namespace velmor::ext::utils {

namespace py = pybind11;
using pykit::arg;
using pykit::Args;
using pykit::kwarg;

// Default tolerances computed while the module loads.
struct Tolerances {
    double integer;  // twice numpy's float64 epsilon
    double sqrt_eps; // the square root of the interpreter's float epsilon
};

// One register function per concept file; module.cpp calls them and owns the binding order.
void register_frame(pykit::Module& mod);
void register_strings(pykit::Module& mod);
void register_numbers(pykit::Module& mod);
void register_arguments(pykit::Module& mod);
void register_matrices(pykit::Module& mod, const Tolerances& tol);
void register_linalg(pykit::Module& mod, const Tolerances& tol);
void register_random_walk(pykit::Module& mod);
void register_sparse(pykit::Module& mod);
void register_files(pykit::Module& mod);
void register_distributions(pykit::Module& mod);
void register_paths(pykit::Module& mod);
void register_processes(pykit::Module& mod);
void register_evaluation(pykit::Module& mod);

// The concatenation of interpreter strings and C++ texts, as one interpreter string (user
// texts in messages stay interpreter strings, lone surrogates included).
py::str join_text(std::initializer_list<py::object> parts);
inline py::object text(const char* s) { return py::str(s); }

// numpy.linalg.LinAlgError(message), through the module's `np`.
[[noreturn]] void raise_linalg_error(const Args& a, const std::string& message);

// A Python integer as long long, saturating at the ends of the range.
long long saturating(py::handle integer);

inline bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace velmor::ext::utils
