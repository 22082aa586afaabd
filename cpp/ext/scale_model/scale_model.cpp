// scale_model and scale_model_internal over the inference library's constrained variances.
#include "scale_model.hpp"

#include "../matrix_arguments.hpp"

#include <cmath>
#include <limits>

namespace velmor::ext::scale_model {

namespace {

namespace ma = velmor::ext::matrix_arguments;
namespace py = pybind11;
using pykit::arg;

// The default relative jitter: the square root of the float64 machine epsilon, 2^-26.
const double kDefaultEps = std::sqrt(std::numeric_limits<double>::epsilon());

// The scaled matrix in the form it was given (scipy sparse stays sparse, in CSC form).
py::object scaled_matrix(py::handle original, const velmor::inference::ScaledModel& s) {
    if (ma::is_sparse(original)) return original.attr("tocsc")().attr("__mul__")(py::float_(s.factor));
    return ma::to_numpy(Eigen::MatrixXd(s.Q));
}

velmor::inference::ScaledModel scale(pykit::Args& a) {
    const ma::SparseMatrix Q = ma::square_matrix(a["Q"], "Q");
    if (!ma::symmetric(Q)) pykit::raise(PyExc_ValueError, "Q must be symmetric.");
    const double eps = a["eps"].cast<double>();
    if (!(eps >= 0.0) || !std::isfinite(eps)) pykit::raise(PyExc_ValueError, "eps must be a finite number >= 0, got " + pykit::float_repr(eps) + ".");
    const bool given = !a.is_none("constr");
    Eigen::MatrixXd A = given ? ma::constraint(a["constr"], Q.rows()).A : Eigen::MatrixXd();
    return ma::compute("scale_model", [&] {
        if (!given) A = velmor::inference::component_constraints(Q);
        return velmor::inference::scale_model(Q, A, eps);
    });
}

py::object scale_model_internal(pykit::Args& a) {
    const auto s = scale(a);
    py::dict out;
    out["Q"] = scaled_matrix(a["Q"], s);
    out["var"] = ma::to_numpy(s.var);
    return out;
}

py::object scale_model(pykit::Args& a) { return scaled_matrix(a["Q"], scale(a)); }

const char* const kDoc =
    "Q: a symmetric positive semi-definite precision matrix (scipy sparse or an array-like).\n"
    "constr: None or {'A': k x n array, 'e': k values}, constraints whose rows span the null\n"
    "space of Q; None means one sum-to-zero row per connected component of two or more nodes of\n"
    "the graph of Q (the null space of a graph Laplacian or of a first-order random walk; give\n"
    "the constraints of other models, e.g. the linear trend of a second-order walk, yourself).\n"
    "eps: the diagonal of Q is raised by eps times its mean diagonal entry while the variances\n"
    "are computed.\n\n"
    "The marginal variances v are the diagonal of the covariance of N(0, (Q + jitter I)^-1)\n"
    "conditioned on A x = 0; the factor is their geometric mean exp(mean(log v)). The scaled\n"
    "matrix is factor * Q, and its variances v / factor have geometric mean 1.";

}  // namespace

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
