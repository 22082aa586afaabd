// velmor.collect: the collectors of the fit diagnostics, configurations and run internals.
#include "diagnostics.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <limits>

namespace velmor::ext::collect {

void register_diagnostics(pykit::Module& mod) {
    diagnostics::register_criteria(mod);
    diagnostics::register_configs(mod);
    diagnostics::register_misc(mod);
    diagnostics::register_run_files(mod);
}

namespace diagnostics {

py::array_t<double> nan_vector(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(double)) throw std::bad_alloc();
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    std::fill_n(out.mutable_data(), n, std::numeric_limits<double>::quiet_NaN());
    return out;
}

}  // namespace diagnostics
}  // namespace velmor::ext::collect
