// Precision-matrix and constraint arguments shared by the sparse Gaussian modules (qinv,
// scale_model, sampling): dense array-likes and scipy sparse matrices become Eigen matrices,
// with every index and size checked before it is used.
#pragma once

#include "velmor/core/inference/sparse_gaussian.hpp"

#include <pybind11/eigen.h>
#include <pykit/arrays.hpp>
#include <pykit/imports.hpp>
#include <pykit/pykit.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

namespace velmor::ext::matrix_arguments {

namespace py = pybind11;
using velmor::inference::SparseMatrix;
using pykit::F64Array;
using pykit::I64Array;

inline bool is_sparse(py::handle x) {
    const py::object issparse = pykit::optional_import("scipy.sparse", "issparse");
    return !issparse.is_none() && issparse(x).cast<bool>();
}

inline std::string shape_text(py::ssize_t r, py::ssize_t c) {
    return "(" + std::to_string(r) + ", " + std::to_string(c) + ")";
}

// The CSC form of a scipy sparse matrix argument named `name`, from a copy whose structure was
// checked first: scipy's conversions index without bounds checks, so a matrix whose indices or
// index pointers were damaged would crash the interpreter there. The copy's constructor checks
// coordinate formats in full; compressed formats get check_format(full_check=True), which may
// repair the copy in place (the caller's matrix is only read).
inline py::object checked_csc(py::handle x, const char* name) {
    py::object copy;
    try {
        copy = x.attr("copy")();
        const std::string format = py::str(copy.attr("format")).cast<std::string>();
        if (format == "csr" || format == "csc" || format == "bsr") copy.attr("check_format")(py::arg("full_check") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError)) throw;
        pykit::raise_from(PyExc_ValueError, std::string(name) + " is a malformed sparse matrix: " + pykit::str(e.value()), e);
    }
    return copy.attr("tocsc")();
}

// A square matrix argument named `name`: a scipy sparse matrix or any array-like of numbers.
inline SparseMatrix square_matrix(py::handle x, const char* name) {
    if (is_sparse(x)) {
        py::object csc = checked_csc(x, name);
        const py::tuple shape = csc.attr("shape");
        const auto rows = shape[0].cast<py::ssize_t>(), cols = shape[1].cast<py::ssize_t>();
        if (rows != cols) pykit::raise(PyExc_ValueError, std::string(name) + " must be a square matrix, got shape " + shape_text(rows, cols) + ".");
        const I64Array indptr(csc.attr("indptr")), indices(csc.attr("indices"));
        const F64Array data(csc.attr("data"));
        if (indptr.ndim() != 1 || indptr.shape(0) != cols + 1 || indices.ndim() != 1 || data.ndim() != 1 ||
            indices.shape(0) != data.shape(0))
            pykit::raise(PyExc_ValueError, std::string(name) + " is a malformed sparse matrix.");
        const std::int64_t* p = indptr.data();
        const std::int64_t* ix = indices.data();
        const std::int64_t nnz = indices.shape(0);
        std::vector<Eigen::Triplet<double>> t;
        t.reserve(static_cast<std::size_t>(nnz));
        for (py::ssize_t j = 0; j < cols; ++j) {
            if (p[j] < 0 || p[j] > p[j + 1] || p[j + 1] > nnz)
                pykit::raise(PyExc_ValueError, std::string(name) + " is a malformed sparse matrix.");
            for (std::int64_t q = p[j]; q < p[j + 1]; ++q) {
                if (ix[q] < 0 || ix[q] >= rows) pykit::raise(PyExc_ValueError, std::string(name) + " is a malformed sparse matrix.");
                t.emplace_back(static_cast<Eigen::Index>(ix[q]), static_cast<Eigen::Index>(j), data.data()[q]);
            }
        }
        SparseMatrix m(rows, cols);
        m.setFromTriplets(t.begin(), t.end());
        m.makeCompressed();
        return m;
    }
    const F64Array arr = pykit::asarray<double>(x);
    if (arr.ndim() != 2 || arr.shape(0) != arr.shape(1)) {
        std::string got = "(";
        for (py::ssize_t d = 0; d < arr.ndim(); ++d) got += (d ? ", " : "") + std::to_string(arr.shape(d));
        got += arr.ndim() == 1 ? ",)" : ")";
        pykit::raise(PyExc_ValueError, std::string(name) + " must be a square matrix, got shape " + got + ".");
    }
    pykit::ReleasedGil nogil;
    return velmor::inference::sparse_from_dense(arr.data(), arr.shape(0), arr.shape(1), true);
}

// Symmetric up to rounding: every |q_ij - q_ji| within 1e-10 of the largest |q|.
inline bool symmetric(const SparseMatrix& m) {
    double scale = 0.0;
    for (Eigen::Index k = 0; k < m.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(m, k); it; ++it)
            if (std::isfinite(it.value())) scale = std::max(scale, std::fabs(it.value()));
    const SparseMatrix t = m.transpose();
    const SparseMatrix diff = m - t;
    for (Eigen::Index k = 0; k < diff.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(diff, k); it; ++it)
            if (std::fabs(it.value()) > 1e-10 * scale) return false;
    return true;
}

// A linear constraint {"A": k x n (a vector is one row), "e": k values, optional, zeros by
// default}, for a matrix of n rows.
struct Constraint {
    Eigen::MatrixXd A;
    Eigen::VectorXd e;
};

// The caller's constr checked: A as the caller's array (k x n, a vector being one row) and e (zeros
// when absent), before either form below is made of A.
struct ConstraintArrays {
    F64Array A;
    Eigen::VectorXd e;
};

inline ConstraintArrays constraint_arrays(py::handle constr, Eigen::Index n) {
    if (!py::isinstance<py::dict>(constr))
        pykit::raise(PyExc_TypeError, "constr must be a dict with the keys 'A' and 'e' or None, not " +
                                          std::string(Py_TYPE(constr.ptr())->tp_name) + ".");
    const py::dict d = py::reinterpret_borrow<py::dict>(constr);
    if (!d.contains("A")) pykit::raise(PyExc_ValueError, "constr has no entry 'A'.");
    const py::object np = pykit::import("numpy");
    F64Array a(np.attr("atleast_2d")(pykit::asarray<double>(np, d["A"])));
    if (a.ndim() != 2 || a.shape(1) != n)
        pykit::raise(PyExc_ValueError, "constr['A'] must have " + std::to_string(n) + " columns, one per row of Q, got shape " +
                                           shape_text(a.shape(0), a.ndim() == 2 ? a.shape(1) : 0) + ".");
    Eigen::VectorXd e = Eigen::VectorXd::Zero(a.shape(0));
    if (d.contains("e") && !d["e"].is_none()) {
        const F64Array given(np.attr("ravel")(pykit::asarray<double>(np, d["e"])));
        if (given.shape(0) != a.shape(0))
            pykit::raise(PyExc_ValueError, "constr['e'] must have " + std::to_string(a.shape(0)) + " values, one per row of constr['A'], got " +
                                               std::to_string(given.shape(0)) + ".");
        e = Eigen::Map<const Eigen::VectorXd>(given.data(), given.shape(0));
    }
    return {std::move(a), std::move(e)};
}

inline Constraint constraint(py::handle constr, Eigen::Index n) {
    const ConstraintArrays given = constraint_arrays(constr, n);
    const F64Array& a = given.A;
    Constraint c;
    c.A = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(a.data(), a.shape(0), a.shape(1));
    c.e = given.e;
    if (!c.A.allFinite() || !c.e.allFinite()) pykit::raise(PyExc_ValueError, "constr holds a value that is not finite.");
    return c;
}

// The same constraint with A as sparse rows (exact zeros dropped), read in one pass over the
// caller's array: many dense rows that each touch a few nodes (one per component of a graph) cost
// that pass, not a dense copy.
using SparseRows = Eigen::SparseMatrix<double, Eigen::RowMajor>;
struct SparseConstraint {
    SparseRows A;
    Eigen::VectorXd e;
};

inline SparseConstraint sparse_constraint(py::handle constr, Eigen::Index n) {
    const ConstraintArrays given = constraint_arrays(constr, n);
    const F64Array& a = given.A;
    SparseConstraint c;
    const Eigen::Index k = a.shape(0);
    c.e = given.e;
    bool finite = c.e.allFinite(), fits = true;
    {
        pykit::ReleasedGil nogil;
        std::vector<int> outer(std::size_t(k) + 1, 0);
        std::vector<int> inner;
        std::vector<double> values;
        // Runs of zeros are skipped eight entries at a time, by the bits of their magnitudes (an
        // integer test the compiler vectorises; NaN is not zero, so it is kept, and refused below).
        constexpr Eigen::Index kRun = 8;
        constexpr std::uint64_t kMagnitude = ~(std::uint64_t(1) << 63);
        for (Eigen::Index i = 0; i < k; ++i) {
            const double* p = a.data() + i * n;
            for (Eigen::Index j0 = 0; j0 < n; j0 += kRun) {
                const Eigen::Index end = std::min(n, j0 + kRun);
                if (end - j0 == kRun) {
                    std::uint64_t bits[kRun];
                    std::memcpy(bits, p + j0, sizeof bits);
                    std::uint64_t any = 0;
                    for (std::uint64_t b : bits) any |= b & kMagnitude;
                    if (any == 0) continue;
                }
                for (Eigen::Index j = j0; j < end; ++j) {
                    const double v = p[j];
                    if (v == 0.0) continue;
                    finite = finite && std::isfinite(v);
                    inner.push_back(int(j));
                    values.push_back(v);
                }
            }
            if (inner.size() > std::size_t(std::numeric_limits<int>::max())) {
                fits = false;
                break;
            }
            outer[std::size_t(i) + 1] = int(inner.size());
        }
        if (!fits) inner.clear(), values.clear(), std::fill(outer.begin(), outer.end(), 0);
        c.A = Eigen::Map<const SparseRows>(k, n, Eigen::Index(values.size()), outer.data(), inner.data(), values.data());
    }
    if (!fits) pykit::raise(PyExc_ValueError, "constr['A'] has more non-zero entries than a sparse matrix indexes (2^31 - 1).");
    if (!finite) pykit::raise(PyExc_ValueError, "constr holds a value that is not finite.");
    return c;
}

// Runs a core computation without the GIL. A core error escaping it is the same error with the
// function's name before its message, as a sentence; the kit translates it by its kind.
template <typename F>
auto compute(const char* function, F&& f) -> decltype(f()) {
    try {
        pykit::ReleasedGil nogil;
        return f();
    } catch (const velmor::Error& e) {
        const velmor::Error named = e.within(function);
        throw velmor::Error(named.kind(), std::string(named.what()) + ".");
    }
}

// A dense (rows x cols) float64 numpy array holding m.
inline py::array_t<double> to_numpy(const Eigen::MatrixXd& m) {
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = m;
    return pykit::to_matrix(std::span<const double>(rows.data(), static_cast<std::size_t>(rows.size())),
                            static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
}

inline py::array_t<double> to_numpy(const Eigen::VectorXd& v) {
    return pykit::to_array(std::span<const double>(v.data(), static_cast<std::size_t>(v.size())));
}

}  // namespace velmor::ext::matrix_arguments
