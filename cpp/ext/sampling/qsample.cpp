// keld_qsample: the log density of samples on the subspace that the constraints leave, for a
// positive semi-definite Q whose null directions the constraints remove.
#include "sampling.hpp"

#include "../matrix_arguments.hpp"

#include "velmor/core/priors/constrained.hpp"

namespace velmor::ext::sampling {

namespace {

namespace ma = velmor::ext::matrix_arguments;
namespace py = pybind11;
using pykit::arg;

// Python objects are read only before and after ma::compute; the lambda inside it works on Eigen
// values and a C++ string. A refusal therefore leaves the lambda as text and becomes a ValueError
// here.
py::object qsample(pykit::Args& a) {
    const ma::SparseMatrix Q = ma::square_matrix(a["Q"], "Q");
    // A quadratic form x'Qx sees only the symmetric part of Q, so a Q that is not symmetric has no
    // single meaning as a precision and is turned away before the sample is looked at.
    if (!ma::symmetric(Q)) pykit::raise(PyExc_ValueError, "Q must be symmetric.");
    const Eigen::Index n = Q.rows();
    py::object as_array = pykit::asarray<double>(a["sample"]);
    const auto ndim = as_array.attr("ndim").cast<int>();
    // A plain vector of n values becomes an n x 1 matrix, so the code below knows one layout and
    // logdens gets a single entry.
    if (ndim == 1) as_array = as_array.attr("reshape")(-1, 1);
    const pykit::F64Array sample(as_array);
    // The dimension test comes first so that shape(0) is not asked of a zero-dimensional array.
    if (sample.ndim() != 2 || sample.shape(0) != n)
        pykit::raise(PyExc_ValueError, "sample must have " + std::to_string(n) + " rows, one per row of Q, got shape " +
                                           pykit::str(as_array.attr("shape")) + ".");
    // With constr None the constraint has zero rows but still n columns, and e is empty, so one
    // call serves both cases. The zero row count later selects the wording of a refusal.
    ma::SparseConstraint c{ma::SparseRows(0, n), Eigen::VectorXd(0)};
    if (!a.is_none("constr")) c = ma::sparse_constraint(a["constr"], n);
    // The buffer is read as row-major and copied into Eigen's column-major storage, which makes
    // each sample one contiguous column. With n = 2 and m = 2, the buffer 1 2 3 4 gives the
    // samples (1, 3) and (2, 4).
    const Eigen::MatrixXd x =
        Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(sample.data(), n, sample.shape(1));
    // Where the density does not exist the message names Q and says why, with Q's node numbers.
    std::string refused;
    const Eigen::VectorXd logdens = ma::compute("keld_qsample", [&]() -> Eigen::VectorXd {
        try {
            return velmor::priors::constrained_log_density(Q, c.A, c.e, x);
        } catch (const velmor::priors::ConstrainedError& e) {
            refused = velmor::priors::explain(e, "Q", {}, c.A.rows() ? "the rows of constr leave" : "constr=None leaves",
                                              "the density on the constrained subspace does not exist.");
            // The empty vector only satisfies the return type: text in `refused` makes the caller
            // raise before logdens is used.
            return {};
        }
    });
    if (!refused.empty()) pykit::raise(PyExc_ValueError, refused);
    py::dict out;
    // The float64 copy is returned, not the caller's object, so a one-dimensional sample comes
    // back as n x 1.
    out["sample"] = ma::to_numpy(x);
    out["logdens"] = ma::to_numpy(logdens);
    return out;
}

}  // namespace

void register_qsample(pykit::Module& mod) {
    mod.def("keld_qsample",
            {arg("Q"), arg("sample"), arg("constr").dict().none_ok() = py::none(),
             arg("num_threads").str().none_ok() = "1:1"},
            qsample,
            "keld_qsample(Q, sample, constr=None, num_threads='1:1')\n\n"
            "Log density of each column x of `sample` (n values, or n x m) under x ~ N(0, Q^-1)\n"
            "conditioned on the linear constraints A x = e of `constr` ({'A': k x n, 'e': k values,\n"
            "zeros when absent}), taken as a density on the (n - k)-dimensional subspace {A x = e}:\n\n"
            "    logdens = -(n - k)/2 log(2 pi) + 1/2 log|V'QV| - 1/2 (x - mu)'Q (x - mu),\n\n"
            "V an orthonormal basis of {A x = 0} and mu the conditional mean (the point of {A x = e}\n"
            "where x'Qx is least; 0 when e = 0). Without constraints it is the plain Gaussian log\n"
            "density. Q is a symmetric positive semi-definite matrix (scipy sparse or an array-like)\n"
            "whose null directions the constraints remove: a graph Laplacian under one sum-to-zero\n"
            "row per connected component, for example. It is computed exactly, without a jitter:\n"
            "the constant null direction of a component whose rows sum to zero is pinned at one node,\n"
            "any other null direction is decided at machine precision. A component whose off-diagonal\n"
            "entries are non-positive and whose rows sum to zero within rounding (single precision's\n"
            "where a sum is negative: a Laplacian kept in float32) is the Laplacian of its weights,\n"
            "its diagonal their sum, in the determinant and in the quadratic form. Q is\n"
            "refused (ValueError, naming Q) where the density does not exist: a negative direction\n"
            "or a null direction that the constraints leave free (a node without entries is one), or\n"
            "constraints that are dependent; and where Q is numerically singular beyond the\n"
            "directions the constraints remove. The rows of constr are read once, as a sparse\n"
            "matrix. Each sample must satisfy the constraints (ValueError otherwise).\n"
            "`num_threads` is accepted for compatibility and has no effect: the work runs in the\n"
            "calling thread.\n\n"
            "Returns {'sample': the samples as an n x m float64 array, 'logdens': m values}.");
}

}  // namespace velmor::ext::sampling
