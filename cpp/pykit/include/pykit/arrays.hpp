// numpy arrays as the package's modules take and return them.
//
//   pykit::Array<T>          a C-contiguous array of T, converted on entry (F64Array, I64Array,
//                            I32Array for the common kinds)
//   pykit::as_array<T>(x)    x as such an array, numpy's own error when it cannot convert
//   pykit::asarray<T>(np, x) np.asarray(x, dtype=T) through the caller's `np`, C-contiguous
//                            (numpy's own error when it cannot convert; without `np`: numpy)
//   pykit::flat<T>(x)        as_array, reshaped to one dimension when it has several
//   pykit::view(a)           a std::span over the values (mutable_view to write them)
//   pykit::to_array(values)  a new one-dimensional array holding a copy of `values`
//   pykit::to_matrix(values, rows, cols)   a new rows x cols array, filled row by row
//   pykit::read_only(a)      the same array, no longer writeable (results that share memory)
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pykit {

namespace py = pybind11;

template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
using F64Array = Array<double>;
using I64Array = Array<std::int64_t>;
using I32Array = Array<std::int32_t>;

// (Array<T>::ensure would clear numpy's error and leave nothing to raise.)
// Flags other than the default (py::array::forcecast alone) keep the caller's strides.
template <typename T, int Flags = py::array::c_style | py::array::forcecast>
py::array_t<T, Flags> as_array(py::handle x) {
    PyObject* raw = py::detail::npy_api::get().PyArray_FromAny_(
        x.ptr(), py::dtype::of<T>().release().ptr(), 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | Flags,
        nullptr);
    if (!raw) throw py::error_already_set();
    return py::reinterpret_steal<py::array_t<T, Flags>>(raw);
}

template <typename T>
Array<T> asarray(py::handle np, py::handle x) {
    return Array<T>(np.attr("asarray")(x, py::arg("dtype") = py::dtype::of<T>()));
}

template <typename T>
Array<T> asarray(py::handle x) {
    return asarray<T>(py::module_::import("numpy"), x);
}

template <typename T>
Array<T> flat(py::handle x) {
    Array<T> out = as_array<T>(x);
    if (out.ndim() != 1) out = as_array<T>(out.attr("reshape")(-1));
    return out;
}

template <typename T>
std::span<const T> view(const Array<T>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

template <typename T>
std::span<T> mutable_view(Array<T>& a) {
    return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}

template <typename T>
py::array_t<T> to_array(std::span<const T> values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
    return to_array(std::span<const T>(values));
}

template <typename T>
py::array_t<T> to_matrix(std::span<const T> values, std::size_t rows, std::size_t cols) {
    py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy_n(values.begin(), rows * cols, out.mutable_data());
    return out;
}

template <typename T>
py::array_t<T> to_matrix(const std::vector<T>& values, std::size_t rows, std::size_t cols) {
    return to_matrix(std::span<const T>(values), rows, cols);
}

template <typename A>
A read_only(A a) {
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

}  // namespace pykit
