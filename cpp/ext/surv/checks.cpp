// velmor.surv: new arrays and the length checks the builders share (declared in surv.hpp).
#include "surv.hpp"

namespace velmor::ext::surv {

pykit::F64Array zeros(py::ssize_t n) {
    pykit::F64Array out(n);
    // A new array of a given size has undefined contents, so the fill is needed.
    std::fill_n(out.mutable_data(), n, 0.0);
    return out;
}

void require_length(const char* name, const py::array& arr, py::ssize_t n, const char* reference) {
    // Needs exactly one dimension, so an n by 1 matrix is refused although it holds n values. The
    // message then gives its shape instead of a length.
    if (arr.ndim() == 1 && arr.shape(0) == n) return;
    std::string what = arr.ndim() == 1 ? "length " + std::to_string(arr.shape(0))
                                       : "shape " + pykit::repr(arr.attr("shape"));
    pykit::raise(PyExc_ValueError,
                 "'" + std::string(name) + "' has " + what + ", but '" + reference + "' has length " + std::to_string(n));
}

// Checks the number of dimensions only; a vector of length zero passes.
void require_vector(const char* name, const py::array& arr) {
    if (arr.ndim() == 1) return;
    pykit::raise(PyExc_ValueError,
                 "'" + std::string(name) + "' must be one-dimensional, got shape " + pykit::repr(arr.attr("shape")));
}

}  // namespace velmor::ext::surv
