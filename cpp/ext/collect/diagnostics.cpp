// velmor.collect: the collectors of the fit diagnostics, configurations and run internals.
#include "diagnostics.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <limits>

namespace velmor_collect {

void register_diagnostics(pykit::Module& mod) {
    diagnostics::register_criteria(mod);
    diagnostics::register_configs(mod);
    diagnostics::register_misc(mod);
    diagnostics::register_run_files(mod);
}

namespace diagnostics {

F64 as_f64(py::handle x) {
    auto a = F64::ensure(x);
    if (!a) throw py::error_already_set();
    if (a.ndim() != 1) a = F64::ensure(a.attr("reshape")(-1));
    return a;
}

std::span<const double> span_of(const F64& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

py::array_t<double> new_f64(std::span<const double> values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::array_t<std::int32_t> new_i32(std::span<const std::int32_t> values) {
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::array_t<double> new_f64_matrix(std::span<const double> values, std::size_t rows, std::size_t cols) {
    py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows * cols), out.mutable_data());
    return out;
}

py::array_t<double> nan_vector(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(double)) throw std::bad_alloc();
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    std::fill_n(out.mutable_data(), n, std::numeric_limits<double>::quiet_NaN());
    return out;
}

std::string fs_path(const pykit::Args& a, py::handle path) {
    return a.g("os").attr("fsencode")(path).cast<std::string>();
}

}  // namespace diagnostics
}  // namespace velmor_collect
