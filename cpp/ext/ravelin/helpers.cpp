// The small matrix helpers: dense conversion, components, null space, logit and expit, and
// the graph Laplacian.
#include "ravelin.hpp"

#include "../matrix_arguments.hpp"

#include "velmor/core/priors/graph.hpp"
#include "velmor/core/priors/pc_prior.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace velmor::ext::ravelin {

namespace vp = velmor::priors;
namespace ma = velmor::ext::matrix_arguments;
using pykit::arg;

// The result may share memory with the caller's array, because _to_dense returns a float64 array
// as it is. Treat it as read-only and use dense_copy where a separate array is needed.
pykit::F64Array dense(const pykit::Args& a, py::handle x) { return pykit::F64Array(a.g("_to_dense")(x)); }

py::ssize_t row_count(const pykit::Args& a, py::handle x) {
    return a.g("_to_dense")(x).attr("shape")[item(0)].cast<py::ssize_t>();
}

// The forced copy keeps the result apart from the caller's data, and order C gives the row-by-row
// layout that code reading data() with a row count relies on.
pykit::F64Array dense_copy(const pykit::Args& a, py::handle x) {
    py::object np = a.g("np");
    return pykit::F64Array(np.attr("array")(a.g("_to_dense")(x), py::arg("dtype") = np.attr("float64"), py::arg("order") = "C",
                                        py::arg("copy") = true));
}

namespace {

[[noreturn]] void wrong_kind(const char* expected, py::handle value) {
    pykit::raise(PyExc_TypeError, std::string("Expected ") + expected + ", got " + Py_TYPE(value.ptr())->tp_name);
}

// The interpreter's own error for an operand that is not an array: evaluating -x.
void negate_check(const pykit::Args& a, py::handle x) {
    // A list fails here with the interpreter's TypeError. A plain float can be negated, so it
    // passes and the negated value is dropped.
    if (!py::isinstance(x, a.g("np").attr("ndarray"))) py::module_::import("operator").attr("neg")(x);
}

// f applied element by element, as a float64 array of x's shape or a float64 number.
py::object elementwise(const pykit::Args& a, py::handle x, double (*f)(double)) {
    // The values are overwritten in place, which the forced copy below allows without changing the
    // caller's x. A scalar becomes a 0-dimensional array of size 1: the loop runs once and the
    // result leaves as a numpy float64. An empty array skips the loop and comes back empty.
    negate_check(a, x);
    py::object np = a.g("np");
    py::object arr = np.attr("array")(x, py::arg("dtype") = np.attr("float64"), py::arg("order") = "C", py::arg("copy") = true);
    pykit::F64Array out(arr);
    double* p = out.mutable_data();
    for (py::ssize_t i = 0; i < out.size(); ++i) p[i] = f(p[i]);
    if (out.ndim() == 0) return np.attr("float64")(p[0]);
    return out;
}

[[noreturn]] void raise_linalg(const pykit::Args& a, const std::string& message) {
    pykit::raise(a.g("np").attr("linalg").attr("LinAlgError"), message);
}

py::object to_dense(pykit::Args& a) {
    py::object np = a.g("np");
    return np.attr("asarray")(a["Q"], py::arg("dtype") = np.attr("float64"));
}

py::object components(pykit::Args& a) {
    const pykit::F64Array m = dense(a, a["Q"]);
    if (m.ndim() == 0) pykit::raise(PyExc_IndexError, "tuple index out of range");
    if (m.ndim() != 2) pykit::raise(PyExc_ValueError, "array must be at least 2-d");
    std::vector<std::vector<std::int64_t>> comps;
    {
        // Only the raw buffer and C++ vectors are touched while the interpreter lock is released;
        // m keeps the buffer alive. The Python list is built after the lock is held again.
        pykit::ReleasedGil nogil;
        comps = vp::row_components(m.data(), std::size_t(m.shape(0)), std::size_t(m.shape(1)));
    }
    py::list out;
    for (const auto& c : comps) out.append(pykit::to_array(c));
    return out;
}

py::object nullspace(pykit::Args& a) {
    py::object A = a["A"];
    const auto size = A.attr("size").cast<py::ssize_t>();
    py::object shape = A.attr("shape");
    py::object np = a.g("np");
    // With no rows nothing is constrained, so each direction is in the null space: shape (0, 3)
    // gives the 3 x 3 identity. This returns before the decomposition sees an empty matrix.
    if (size == 0 || shape[item(0)].cast<py::ssize_t>() == 0)
        return np.attr("eye")(shape[item(1)], py::arg("dtype") = np.attr("float64"));
    const double rtol = a["rtol"].cast<double>();
    const pykit::F64Array m(pykit::asarray<double>(np, A));
    if (m.ndim() != 2)
        raise_linalg(a, std::to_string(m.ndim()) + "-dimensional array given. Array must be two-dimensional");
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> mat(m.data(), m.shape(0), m.shape(1));
    Eigen::MatrixXd basis;
    bool converged = true;
    {
        pykit::ReleasedGil nogil;
        // The full V is needed: for a wide A the thin one has only as many columns as A has rows
        // and would miss null directions. A 1 x 3 non-zero A has one singular value and rank 1, so
        // the last 2 of V's 3 columns form the basis.
        const Eigen::BDCSVD<Eigen::MatrixXd> svd(mat, Eigen::ComputeFullV);
        converged = svd.info() == Eigen::Success;
        const Eigen::VectorXd& s = svd.singularValues();
        // The cut-off is relative, so scaling A does not change the rank. An all-zero A gives a
        // cut-off of 0 and, as the test is strict, rank 0 and all of V. Taking the rightmost
        // columns works because Eigen sorts singular values in decreasing order.
        const double tol = s.size() ? rtol * s.maxCoeff() : 0.0;
        const Eigen::Index rank = (s.array() > tol).count();
        basis = svd.matrixV().rightCols(svd.matrixV().cols() - rank);
    }
    // The outcome is carried out of the block in a flag, since a Python exception may only be
    // raised with the lock held.
    if (!converged) raise_linalg(a, "SVD did not converge");
    std::vector<double> v(std::size_t(basis.size()));
    // Eigen stores basis column by column; this assignment rewrites it row by row for the numpy
    // array.
    Eigen::Map<RowMajor>(v.data(), basis.rows(), basis.cols()) = basis;
    return pykit::to_matrix(std::span<const double>(v), std::size_t(basis.rows()), std::size_t(basis.cols()));
}

py::object logit(pykit::Args& a) { return elementwise(a, a["p"], vp::logit); }
py::object expit(pykit::Args& a) { return elementwise(a, a["t"], vp::expit); }

py::object laplacian(pykit::Args& a) {
    const pykit::F64Array w = dense(a, a["graph"]);
    if (w.ndim() < 2) pykit::raise(PyExc_ValueError, "array must be at least 2-d");
    // Also catches arrays of three or more dimensions, so below this point w holds exactly n * n
    // values. Two nodes joined with weight 3 give the rows (3, -3) and (-3, 3).
    if (w.ndim() != 2 || w.shape(0) != w.shape(1))
        pykit::raise(PyExc_ValueError, "graph must be a square matrix, got shape " + pykit::str(py::object(a.g("_to_dense")(a["graph"]).attr("shape"))) + ".");
    const auto n = static_cast<std::size_t>(w.shape(0));
    std::vector<double> q;
    {
        pykit::ReleasedGil nogil;
        q = vp::laplacian(w.data(), n);
    }
    return pykit::to_matrix(std::span<const double>(q), n, n);
}

}  // namespace

// None passes through unchanged, so a caller that needs a dict must still test for it.
py::object expect_dict(py::object value) {
    if (!value.is_none() && !pykit::is_exact_dict(value)) wrong_kind("dict", value);
    return value;
}

// An int comes back itself. Other real numbers are converted as int() does, which cuts towards
// zero: 2.7 becomes 2. Complex numbers are refused by name, and text is refused because it is not
// a number.
py::object expect_int(py::object value) {
    if (PyLong_CheckExact(value.ptr())) return value;
    if (PyComplex_Check(value.ptr()) || !PyNumber_Check(value.ptr())) wrong_kind("int", value);
    return py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
}

// None and exact floats come back untouched; an int such as 3 becomes 3.0. The name only serves
// the error message.
py::object optional_float(py::object value, const char* name) {
    if (value.is_none() || PyFloat_CheckExact(value.ptr())) return value;
    if (PyComplex_Check(value.ptr()) || !PyNumber_Check(value.ptr())) pykit::raise_arg_type(name, "float", value);
    return py::float_(value);
}

py::object optional_rate(py::object value) {
    py::object rate = optional_float(std::move(value), "lambda_");
    if (rate.is_none()) return rate;
    const double v = rate.cast<double>();
    // The negated comparison refuses NaN along with zero and negative rates; isfinite then refuses
    // infinity.
    if (!(v > 0.0) || !std::isfinite(v))
        pykit::raise(PyExc_ValueError, "lambda_ must be a finite number above 0, got " + pykit::float_repr(v) + ".");
    return rate;
}

std::int64_t rank_deficiency_of(py::handle rankdef) {
    int overflow = 0;
    // A return of -1 has three meanings: the value -1, an overflow or a Python error. Overflow
    // sets its flag without raising, so it is tested first; only then does a pending error tell a
    // failure from a real -1.
    const long long r = PyLong_AsLongLongAndOverflow(rankdef.ptr(), &overflow);
    if (overflow != 0) pykit::raise(PyExc_OverflowError, "rankdef is too large: it must fit in a 64-bit integer.");
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Only the first dimension is passed on, so Q must already be known to be square.
velmor::priors::BymConstraints bym_plan(const pykit::F64Array& Q) {
    pykit::ReleasedGil nogil;
    return vp::bym_constraints(Q.data(), std::size_t(Q.shape(0)));
}

// Solves the Gaussian with precision Q under the rows A, a flat row-major array of rows * n
// values. Failures inside the unlocked block are kept as a flag or a text and raised afterwards,
// when the lock is held again; `out` is returned only if neither was set.
vp::ConstrainedGaussian exact(const pykit::F64Array& Q, const std::vector<double>& A, std::size_t rows, bool variances,
                              const Refusal& how) {
    const auto n = std::size_t(Q.shape(0));
    std::string refused;
    vp::ConstrainedGaussian out;
    bool symmetric = true;
    {
        pykit::ReleasedGil nogil;
        try {
            // With both thresholds at 0 only exact zeros are dropped, so a tiny coefficient such
            // as 1e-20 still counts as part of its row.
            const vp::Rows rows_of =
                Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                    A.data(), Eigen::Index(rows), Eigen::Index(n))
                    .sparseView(0.0, 0.0);
            const vp::SparseMatrix q = vp::sparse_from_dense(Q.data(), n);
            symmetric = ma::symmetric(q);
            if (symmetric) out = vp::constrained_gaussian(q, rows_of, variances, true);
        } catch (const vp::ConstrainedError& e) {
            // The explanation uses the caller's wording from `how`, so one solver error can be
            // reported in the terms of different public functions.
            refused = vp::explain(e, how.argument, how.caller_node, how.rows, how.consequence);
        }
    }
    if (!symmetric) pykit::raise(PyExc_ValueError, "`" + how.argument + "` must be symmetric.");
    if (!refused.empty()) pykit::raise(PyExc_ValueError, refused);
    return out;
}

// Copies the elements in memory order and drops the shape; the vector stays valid after the array
// is gone.
std::vector<double> to_vector(const pykit::F64Array& a) { return std::vector<double>(a.data(), a.data() + a.size()); }

void register_helpers(pykit::Module& mod) {
    // The C++ code above and in the constraint functions finds _to_dense and
    // _connected_components_from_Q by these names at call time, so a rename here must be made
    // there too.
    mod.def("_to_dense", {arg("Q")}, to_dense,
            "_to_dense(Q)\n\nQ as a float64 array (numpy.asarray; a float64 array comes back itself).");
    mod.def("_connected_components_from_Q", {arg("Q")}, components,
            "_connected_components_from_Q(Q)\n\n"
            "The components of the graph whose edges are the non-zero off-diagonal entries of Q,\n"
            "followed along rows (v is a neighbour of u when Q[u, v] != 0; NaN is no edge): a list\n"
            "of sorted int64 arrays of node numbers, ordered by their smallest node.");
    mod.def("_nullspace", {arg("A"), arg("rtol").real() = 1e-12}, nullspace,
            "_nullspace(A, rtol=1e-12)\n\n"
            "An orthonormal basis of the null space of A (m columns) as the columns of an\n"
            "m x k array, from the singular value decomposition; singular values not above rtol\n"
            "times the largest count as zero. An empty A gives the m x m identity.");
    mod.def("_logit", {arg("p")}, logit, "_logit(p)\n\nlog(p) - log1p(-p), element by element.");
    mod.def("_expit", {arg("t")}, expit, "_expit(t)\n\n1 / (1 + exp(-t)), element by element.");
}

void register_laplacian(pykit::Module& mod) {
    mod.def("ravelin_Q", {arg("graph")}, laplacian,
            "ravelin_Q(graph)\n\n"
            "The Laplacian Q = D - W of the adjacency matrix `graph` (n x n): W is the adjacency with\n"
            "its diagonal set to 0 and D the diagonal matrix of W's row sums. Weights are used as\n"
            "given. Returns a new n x n float64 array; `graph` is not changed.");
}

}  // namespace velmor::ext::ravelin
