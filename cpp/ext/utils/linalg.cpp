// Dense linear algebra for singular matrices: generalised inverse, generalised determinant and
// positive-definite repair, computed by the core with Eigen.
#include "common.hpp"

#include "velmor/core/utils/linalg.hpp"

#include <cmath>

namespace velmor::ext::utils {

namespace {

namespace vu = velmor::utils;
using MatrixMap = Eigen::Map<const vu::RowMajorMatrix>;

// x as a C-contiguous float64 matrix; the dimension errors are numpy's.
pykit::F64Array matrix_argument(const Args& a, py::handle x) {
    pykit::F64Array arr = pykit::asarray<double>(a.g("np"), x);
    // Too few dimensions raise LinAlgError and too many raise ValueError, so the two cases need
    // separate tests. A plain vector reports "1-dimensional array given".
    if (arr.ndim() < 2) {
        raise_linalg_error(a, std::to_string(arr.ndim()) +
                                  "-dimensional array given. Array must be at least two-dimensional");
    }
    if (arr.ndim() > 2) pykit::raise(PyExc_ValueError, "A must be a 2-D matrix");
    return arr;
}

// Both sides are row-major, so element (i, j) sits at i * cols + j in each and one flat copy keeps
// every position. The result owns its memory and does not depend on `m`.
py::array_t<double> to_array(const vu::RowMajorMatrix& m) {
    py::array_t<double> out(std::vector<py::ssize_t>{m.rows(), m.cols()});
    // An empty matrix may have no data pointer, so it skips the copy and only its shape is carried
    // over.
    if (m.size() > 0) std::copy(m.data(), m.data() + m.size(), out.mutable_data());
    return out;
}

// An empty optional means the caller gave no rank deficiency. An integer too large for 64 bits is
// clamped, so it still reaches the core as an extreme value instead of failing in the conversion.
std::optional<long long> rankdef_argument(const Args& a) {
    if (a["rankdef"].is_none()) return std::nullopt;
    return saturating(a["rankdef"]);
}

// Runs a core computation without the GIL and turns its errors into the interpreter's.
template <typename F>
auto compute(const Args& a, F&& f) -> decltype(f()) {
    try {
        // The guard lives inside the try block, so unwinding destroys it and the GIL is held again
        // before the handler raises a Python error. For the same reason `f` must not touch Python
        // objects: callers convert their arguments first and capture plain C++ values.
        pykit::ReleasedGil nogil;
        return f();
    } catch (const vu::LinAlgError& e) {
        raise_linalg_error(a, e.what());
    }
}

// Follows the pattern shared by the functions below: check the matrix, map it, read the options,
// compute without the GIL, then convert the result.
py::object ginv(Args& a) {
    pykit::F64Array x = matrix_argument(a, a["x"]);
    // The map only views the memory of `x`, so `x` must outlive the computation.
    const MatrixMap m(x.data(), x.shape(0), x.shape(1));
    const double tol = a["tol"].cast<double>();
    const auto rankdef = rankdef_argument(a);
    return to_array(compute(a, [&] { return vu::generalised_inverse(m, tol, rankdef); }));
}

// The core picks which eigenvalues count; this function only combines them. If 4 and 0.5 are kept,
// the product is 2 and the log form gives about 0.693, the logarithm of 2.
py::object gdet(Args& a) {
    pykit::F64Array x = matrix_argument(a, a["x"]);
    const MatrixMap m(x.data(), x.shape(0), x.shape(1));
    const double tol = a["tol"].cast<double>();
    const auto rankdef = rankdef_argument(a);
    const std::vector<double> kept = compute(a, [&] { return vu::retained_eigenvalues(m, tol, rankdef); });
    if (!a.flag("log")) {
        // With no values kept the product stays 1.0 and the sum below stays 0.0, which agree
        // because log(1) is 0.
        double product = 1.0;
        for (double v : kept) product *= v;
        return py::float_(product);
    }
    // Values kept by `rankdef` may be zero or negative: their logarithms are -inf and NaN, with
    // numpy's warnings.
    bool zero = false, negative = false;
    double sum = 0.0;
    for (double v : kept) {
        zero = zero || v == 0.0;
        negative = negative || v < 0.0;
        sum += std::log(v);
    }
    if (zero) pykit::warn("divide by zero encountered in log", PyExc_RuntimeWarning);
    if (negative) pykit::warn("invalid value encountered in log", PyExc_RuntimeWarning);
    return py::float_(sum);
}

// Takes no rank deficiency, so `tol` is the only control over the repair.
py::object ensure_spd(Args& a) {
    pykit::F64Array x = matrix_argument(a, a["A"]);
    const MatrixMap m(x.data(), x.shape(0), x.shape(1));
    const double tol = a["tol"].cast<double>();
    return to_array(compute(a, [&] { return vu::ensure_positive_definite(m, tol); }));
}

}  // namespace

// The defaults come from `tol`, but the docstrings spell the number out. A change to `sqrt_eps`
// has to be carried into those texts by hand.
void register_linalg(pykit::Module& mod, const Tolerances& tol) {
    mod.def("keld_ginv", {arg("x"), arg("tol").real() = tol.sqrt_eps, arg("rankdef").integer().none_ok() = py::none()}, ginv,
          "keld_ginv(x, tol=1.4901161193847656e-08, rankdef=None)\n\n"
          "Generalised (Moore-Penrose) inverse of an m x n matrix, an n x m float64 array, from its\n"
          "thin singular value decomposition. With `rankdef` > 0 the `rankdef` smallest singular\n"
          "values are dropped (ValueError 'rankdef out of range' beyond their number); otherwise\n"
          "those not above `tol` times the largest.");
    mod.def("keld_gdet",
          {arg("x"), arg("tol").real() = tol.sqrt_eps, arg("rankdef").integer().none_ok() = py::none(),
           arg("log").flag() = true},
          gdet,
          "keld_gdet(x, tol=1.4901161193847656e-08, rankdef=None, log=True)\n\n"
          "Generalised determinant of a square matrix from the real parts of its eigenvalues: the\n"
          "sum of their logarithms (`log` true) or their product. Without `rankdef` the values\n"
          "above `tol` times the largest count; with it, all but the `rankdef` smallest.");
    mod.def("keld_ensure_spd", {arg("A"), arg("tol").real() = tol.sqrt_eps}, ensure_spd,
          "keld_ensure_spd(A, tol=1.4901161193847656e-08)\n\n"
          "The symmetric matrix given by the lower triangle of A with every eigenvalue lifted to at\n"
          "least `tol` times the largest.");
}

}  // namespace velmor::ext::utils
