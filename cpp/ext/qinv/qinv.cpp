// qinv: the selected inverse over the inference library's sparse Cholesky factor.
#include "qinv.hpp"

#include "../matrix_arguments.hpp"

namespace velmor::ext::qinv {

namespace {

namespace ma = velmor::ext::matrix_arguments;
namespace py = pybind11;
using pykit::arg;

// Importing scipy.sparse first means that a missing scipy is reported before the factorisation is
// paid for.
py::object qinv(pykit::Args& a) {
    const py::module_ sparse = pykit::import("scipy.sparse");
    const ma::SparseMatrix Q = ma::square_matrix(a["Q"], "Q");
    if (!ma::symmetric(Q)) pykit::raise(PyExc_ValueError, "Q must be symmetric.");
    // Zero rows over n columns stands for "no constraint", so selected_inverse is called the same
    // way with and without constr.
    Eigen::MatrixXd A(0, Q.rows());
    // Only the rows A are kept. The values e shift the conditional mean but not the covariance, so
    // they have no effect on the result.
    if (!a.is_none("constr")) A = ma::constraint(a["constr"], Q.rows()).A;
    const auto inv = ma::compute("qinv", [&] { return velmor::inference::selected_inverse(Q, A); });
    const py::ssize_t n = inv.n;
    // The shape is given outright, not inferred from the largest index. The conversion to csc adds
    // up entries with equal positions, so selected_inverse has to list each (i, j) once, or the
    // value there would be doubled.
    py::object coo = sparse.attr("coo_matrix")(
        py::make_tuple(pykit::to_array(inv.values), py::make_tuple(pykit::to_array(inv.rows), pykit::to_array(inv.cols))),
        py::arg("shape") = py::make_tuple(n, n));
    return coo.attr("tocsc")();
}

}  // namespace

void register_qinv(pykit::Module& mod) {
    mod.def("qinv", {arg("Q"), arg("constr") = py::none()}, qinv,
            "qinv(Q, constr=None)\n\n"
            "Selected inverse of the symmetric positive-definite precision matrix Q (a scipy sparse\n"
            "matrix or an array-like): the entries of Q^-1 at every position (i, j) of the pattern of\n"
            "the Cholesky factor of Q under a fill-reducing order, mirrored to both triangles. The\n"
            "pattern holds the pattern of Q and its diagonal. Other entries of Q^-1 are not computed\n"
            "and read as zero in the result.\n\n"
            "constr: None or {'A': k x n array, 'e': k values}; with it the entries are those of the\n"
            "covariance of x ~ N(0, Q^-1) conditioned on A x = e,\n"
            "    S - S A' (A S A')^-1 A S,   S = Q^-1.\n\n"
            "Returns a scipy.sparse csc_matrix of shape Q.shape. Raises ValueError when Q is not\n"
            "square, not symmetric or not positive definite, or when the constraints do not fit Q or\n"
            "are linearly dependent.");
}

}  // namespace velmor::ext::qinv
