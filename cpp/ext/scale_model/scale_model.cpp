// scale_model and scale_model_internal: intrinsic precisions scaled to unit generalised variance,
// with the constrained variances computed exactly.
#include "scale_model.hpp"

#include "../matrix_arguments.hpp"

#include "velmor/core/priors/constrained.hpp"

#include <cmath>
#include <limits>

namespace velmor::ext::scale_model {

namespace {

namespace ma = velmor::ext::matrix_arguments;
namespace vp = velmor::priors;
namespace py = pybind11;
using pykit::arg;

// The default of `eps`, which no longer changes a result: the square root of the float64 machine
// epsilon, 2^-26.
const double kDefaultEps = std::sqrt(std::numeric_limits<double>::epsilon());

// What scale() hands to scaled_matrix(). The two vectors are on different scales: var has already
// been divided by factor, while diagonal still belongs to the unscaled matrix.
struct Scaled {
    // Stays 1 when no node has a variance, for example when every node is isolated, and the matrix
    // then keeps its scale.
    double factor = 1.0;
    Eigen::VectorXd var;
    Eigen::VectorXd diagonal;  // of the matrix the variances are for
};

// The scaled matrix in the form it was given (scipy sparse stays sparse, in CSC form): factor
// times the matrix the variances are for, which is Q but on a Laplacian component, whose diagonal
// is the sum of its weights (a Laplacian kept in float32 scales to the Laplacian of its weights, so
// that what is computed from the scaled matrix is computed for those weights too).
py::object scaled_matrix(py::handle original, ma::SparseMatrix Q, const Scaled& s) {
    // Q is a by-value copy, so the diagonal can be replaced here without touching the caller's
    // matrix.
    bool same = true;
    for (Eigen::Index i = 0; i < Q.rows(); ++i)
        if (s.diagonal[i] != Q.coeff(i, i)) {
            // For a row with off-diagonals -1 and -2 and a float32 diagonal of 2.9999998, the sum
            // of weights 3 replaces the stored value. coeffRef inserts the entry when the diagonal
            // was not stored, which can leave Q uncompressed.
            Q.coeffRef(i, i) = s.diagonal[i];
            same = false;
        }
    if (ma::is_sparse(original)) {
        // With no diagonal entry changed, scipy multiplies the caller's own matrix and no arrays
        // have to be rebuilt.
        if (same) return original.attr("tocsc")().attr("__mul__")(py::float_(s.factor));
        Q *= s.factor;
        // Needed before the raw pointers are read: only in compressed form do the first nnz values
        // and indices lie without gaps, with the outer offsets describing them completely.
        Q.makeCompressed();
        const py::object csc = pykit::import("scipy.sparse").attr("csc_matrix");
        const auto nnz = std::size_t(Q.nonZeros());
        // scipy expects the order data, row indices, column offsets. The offsets number cols + 1,
        // the last being nnz. Both index arrays are widened to int64 from whatever index type Q
        // uses.
        return csc(py::make_tuple(pykit::to_array(std::span<const double>(Q.valuePtr(), nnz)),
                                  pykit::to_array(std::vector<std::int64_t>(Q.innerIndexPtr(), Q.innerIndexPtr() + nnz)),
                                  pykit::to_array(std::vector<std::int64_t>(Q.outerIndexPtr(), Q.outerIndexPtr() + Q.cols() + 1))),
                   py::arg("shape") = py::make_tuple(Q.rows(), Q.cols()));
    }
    return ma::to_numpy(Eigen::MatrixXd(s.factor * Q));
}

// The marginal variances under the constraints, exactly (velmor::priors::constrained_gaussian),
// and their geometric mean over the nodes that have one.
Scaled scale(pykit::Args& a, ma::SparseMatrix& Q) {
    // Q is an output: the caller passes the same matrix on to scaled_matrix() after this function
    // has filled it.
    Q = ma::square_matrix(a["Q"], "Q");
    if (!ma::symmetric(Q)) pykit::raise(PyExc_ValueError, "Q must be symmetric.");
    const double eps = a["eps"].cast<double>();
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too. Nothing below reads eps.
    if (!(eps >= 0.0) || !std::isfinite(eps)) pykit::raise(PyExc_ValueError, "eps must be a finite number >= 0, got " + pykit::float_repr(eps) + ".");
    const bool given = !a.is_none("constr");
    // Only the rows A are kept. The right-hand side e moves the conditional mean but not the
    // variances, so it has no part in the scaling.
    vp::Rows A = given ? ma::sparse_constraint(a["constr"], Q.rows()).A : vp::Rows();
    Scaled s;
    std::string refused;
    {
        // No Python object may be touched in this block. That is why a refusal is stored as text
        // and raised only after the lock has been taken back.
        pykit::ReleasedGil nogil;
        try {
            // The default rows depend on the graph of Q, so they are built here, inside the try
            // block, where a ConstrainedError from either call gets the same treatment.
            if (!given) A = vp::component_rows(Q);
            const vp::ConstrainedGaussian g = vp::constrained_gaussian(Q, A, true, !given);
            // The maps are copied into vectors that own their memory, because g and its buffers
            // end with the try block.
            s.var = Eigen::Map<const Eigen::VectorXd>(g.variances.data(), Eigen::Index(g.variances.size()));
            s.diagonal = Eigen::Map<const Eigen::VectorXd>(g.diagonal.data(), Eigen::Index(g.diagonal.size()));
        } catch (const vp::ConstrainedError& e) {
            refused = vp::explain(e, "Q", {}, given ? "the rows of constr leave" : "its sum-to-zero row leaves",
                                  "its constrained variances do not exist; give constraints that span the null space "
                                  "of Q as constr.");
        }
    }
    if (!refused.empty()) pykit::raise(PyExc_ValueError, refused);
    double sum = 0.0;
    Eigen::Index count = 0;
    for (double v : s.var) {
        // A node without a variance is skipped in the mean but keeps its NaN in s.var, so
        // positions in var still match the rows of Q.
        if (std::isnan(v)) continue;
        // A zero variance would make the logarithm minus infinity and the factor 0, so it is
        // refused before it reaches the sum.
        if (!(v > 0.0))
            pykit::raise(PyExc_ValueError, "scale_model: a constrained marginal variance is not positive (the constraints fix a node).");
        sum += std::log(v);
        ++count;
    }
    // Multiplying Q by f divides its variances by f, so f is their geometric mean. For Q = [[1,
    // -1], [-1, 1]] under a sum-to-zero row, V'QV = 2 and both variances are 0.25. The factor is
    // 0.25, and the scaled variances are 1. Summing logarithms also avoids the overflow or
    // underflow of a long product.
    if (count) s.factor = std::exp(sum / double(count));
    s.var /= s.factor;
    return s;
}

// a["Q"] is passed again beside the converted Q because only the original object tells whether the
// result should be sparse or dense.
py::object scale_model_internal(pykit::Args& a) {
    ma::SparseMatrix Q;
    const Scaled s = scale(a, Q);
    py::dict out;
    out["Q"] = scaled_matrix(a["Q"], Q, s);
    out["var"] = ma::to_numpy(s.var);
    return out;
}

// Runs the same computation as scale_model_internal and drops the variances, so the two functions
// return the same matrix.
py::object scale_model(pykit::Args& a) {
    ma::SparseMatrix Q;
    const Scaled s = scale(a, Q);
    return scaled_matrix(a["Q"], Q, s);
}

// Shared by both docstrings; each function puts its own signature and return value in front.
const char* const kDoc =
    "Q: a symmetric positive semi-definite precision matrix (scipy sparse or an array-like).\n"
    "constr: None or {'A': k x n array, 'e': k values}, constraints whose rows remove every null\n"
    "direction of Q; None means one sum-to-zero row per connected component of two or more nodes of\n"
    "the graph of Q (the null space of a graph Laplacian or of a first-order random walk; give\n"
    "the constraints of other models, e.g. the linear trend of a second-order walk, yourself).\n"
    "With constr None, isolated nodes (no entry in their row and column) are left out: their\n"
    "variance is NaN and they do not enter the geometric mean.\n"
    "eps: accepted and not used; the variances are computed without a jitter.\n\n"
    "The marginal variances v are the diagonal of V (V'QV)^-1 V', V an orthonormal basis of\n"
    "{x : A x = 0}; the factor is their geometric mean exp(mean(log v)). The scaled matrix is\n"
    "factor * Q, and its variances v / factor have geometric mean 1. A null direction of Q that\n"
    "the rows leave free (decided at machine precision) is refused with ValueError: the\n"
    "variances do not exist. So is a direction of negative curvature that they leave free; one\n"
    "they remove is not (Q is judged on the subspace the rows leave).\n"
    "A component whose off-diagonal entries are all non-positive and whose rows sum to zero within\n"
    "rounding is the Laplacian of its weights: its diagonal is the sum of its weights, in the\n"
    "variances and in the scaled matrix. Rounding is double precision's, or, where a sum is\n"
    "negative, what single precision leaves in a row (a Laplacian kept in float32); rows that sum\n"
    "to positive numbers are a ridge on the Laplacian, kept. Such components are computed from\n"
    "their weights, to a few ulps whatever the weights' range; any other in double-double.";

}  // namespace

// The strings are static so that the pointers given to mod.def stay valid after this function
// returns. The eps in the signatures is spelled by hand and has to be kept equal to kDefaultEps.
void register_scale_model(pykit::Module& mod) {
    static const std::string doc_public = std::string("scale_model(Q, constr=None, eps=1.4901161193847656e-08)\n\n"
                                                      "Q scaled to unit generalised variance, in the form it was given.\n\n") + kDoc;
    static const std::string doc_internal =
        std::string("scale_model_internal(Q, constr=None, eps=1.4901161193847656e-08)\n\n"
                    "{'Q': the scaled matrix (a dense array, or scipy sparse when Q is), 'var': the\n"
                    "marginal variances of the scaled model}.\n\n") + kDoc;
    mod.def("scale_model", {arg("Q"), arg("constr") = py::none(), arg("eps").real() = kDefaultEps}, scale_model,
            doc_public.c_str());
    mod.def("scale_model_internal", {arg("Q"), arg("constr") = py::none(), arg("eps").real() = kDefaultEps},
            scale_model_internal, doc_internal.c_str());
}

}  // namespace velmor::ext::scale_model
