// velmor.collect: what the collectors of the fit diagnostics share.
#pragma once

#include "collect.hpp"
#include "velmor/core/diagnostics/ordinates.hpp"

#include <span>
#include <string>
#include <vector>

namespace velmor::ext::collect::diagnostics {

namespace py = pybind11;

// One register function per file; register_diagnostics calls them in this order.
void register_criteria(pykit::Module& mod);       // dic, cpo, po, waic, mlik, gcpo
void register_configs(pykit::Module& mod);        // the two configuration files
void register_misc(pykit::Module& mod);           // the misc block
void register_run_files(pykit::Module& mod);      // pictures, graph, model matrix

// A new float64 array of n NaN (MemoryError when it cannot be allocated).
py::array_t<double> nan_vector(std::uint64_t n);

}  // namespace velmor::ext::collect::diagnostics
