// velmor.collect: what the collectors of the fit diagnostics share.
#pragma once

#include "collect.hpp"
#include "velmor/core/diagnostics/ordinates.hpp"

#include <span>
#include <string>
#include <vector>

namespace velmor_collect::diagnostics {

namespace py = pybind11;

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I32 = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// One register function per file; register_diagnostics calls them in this order.
void register_criteria(pykit::Module& mod);       // dic, cpo, po, waic, mlik, gcpo
void register_configs(pykit::Module& mod);        // the two configuration files
void register_misc(pykit::Module& mod);           // the misc block
void register_run_files(pykit::Module& mod);      // pictures, graph, model matrix

// A one-dimensional float64 view of a numeric array (converted when it is of another type).
F64 as_f64(py::handle x);
std::span<const double> span_of(const F64& a);

// New arrays owned by the caller.
py::array_t<double> new_f64(std::span<const double> values);
py::array_t<std::int32_t> new_i32(std::span<const std::int32_t> values);
// A new float64 array of `rows` x `cols`, filled row by row from `values`.
py::array_t<double> new_f64_matrix(std::span<const double> values, std::size_t rows, std::size_t cols);
// A new float64 array of n NaN (MemoryError when it cannot be allocated).
py::array_t<double> nan_vector(std::uint64_t n);

// Runs `body`; a ContentError of the core becomes the interpreter's error of its kind,
// its message prefixed by `where` (a file name).
template <typename F>
auto with_content(const std::string& where, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const velmor::diagnostics::ContentError& e) {
        using Kind = velmor::diagnostics::ContentError::Kind;
        PyObject* type = e.kind() == Kind::Index      ? PyExc_IndexError
                         : e.kind() == Kind::Overflow ? PyExc_OverflowError
                                                      : PyExc_ValueError;
        pykit::raise(type, where + ": " + e.what());
    }
}

// The bytes of a path as the file system takes them (os.fsencode).
std::string fs_path(const pykit::Args& a, py::handle path);

}  // namespace velmor_collect::diagnostics
