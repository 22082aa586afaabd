// velmor.surv: shared pieces of the module's files.
#pragma once

#include <pybind11/numpy.h>
#include <pykit/pykit.hpp>

#include <cstdint>
#include <span>

namespace velmor::ext::surv {

namespace py = pybind11;

// A new float64 array of n zeros.
pykit::F64Array zeros(py::ssize_t n);

// ValueError "'<name>' has length k, but '<reference>' has length n" (or "has shape (...)" when
// the array is not one-dimensional) unless `arr` holds exactly n values in one dimension.
void require_length(const char* name, const py::array& arr, py::ssize_t n, const char* reference = "time");

// ValueError "'<name>' must be one-dimensional, got shape (...)" unless `arr` is a vector.
void require_vector(const char* name, const py::array& arr);

void register_builders(pykit::Module& mod);
void register_conversion(pykit::Module& mod);
void register_text(pykit::Module& mod);
void register_plots(pykit::Module& mod);

}  // namespace velmor::ext::surv
