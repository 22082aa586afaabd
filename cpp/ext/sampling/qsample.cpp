// keld_qsample: the log density of samples, from one Cholesky factorisation of Q.
#include "sampling.hpp"

#include "../matrix_arguments.hpp"

namespace velmor::ext::sampling {

namespace {

namespace ma = velmor::ext::matrix_arguments;
namespace py = pybind11;
using pykit::arg;

py::object qsample(pykit::Args& a) {
    const ma::SparseMatrix Q = ma::square_matrix(a["Q"], "Q");
    if (!ma::symmetric(Q)) pykit::raise(PyExc_ValueError, "Q must be symmetric.");
    const Eigen::Index n = Q.rows();
    py::object as_array = pykit::asarray<double>(a["sample"]);
    const auto ndim = as_array.attr("ndim").cast<int>();
    if (ndim == 1) as_array = as_array.attr("reshape")(-1, 1);
    const pykit::F64Array sample(as_array);
    if (sample.ndim() != 2 || sample.shape(0) != n)
        pykit::raise(PyExc_ValueError, "sample must have " + std::to_string(n) + " rows, one per row of Q, got shape " +
                                           pykit::str(as_array.attr("shape")) + ".");
    ma::Constraint c{Eigen::MatrixXd(0, n), Eigen::VectorXd(0)};
    if (!a.is_none("constr")) c = ma::constraint(a["constr"], n);
    const Eigen::MatrixXd x =
        Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(sample.data(), n, sample.shape(1));
    const Eigen::VectorXd logdens =
        ma::compute("keld_qsample", [&] { return velmor::inference::constrained_log_density(Q, c.A, c.e, x); });
    py::dict out;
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
            "    logdens = -(n - k)/2 log(2 pi) + 1/2 log|Q| - 1/2 x'Q x\n"
            "              + 1/2 log|G| + 1/2 e'G^-1 e - 1/2 log|A A'|,   G = A Q^-1 A',\n\n"
            "that is log p(x) - log p_{Ax}(e) - 1/2 log|A A'|. Without constraints it is the plain\n"
            "Gaussian log density. Q is a symmetric positive-definite matrix (scipy sparse or an\n"
            "array-like); one sparse Cholesky factorisation serves every column. Each sample must\n"
            "satisfy the constraints (ValueError otherwise). `num_threads` is accepted for\n"
            "compatibility and has no effect: the work runs in the calling thread.\n\n"
            "Returns {'sample': the samples as an n x m float64 array, 'logdens': m values}.");
}

}  // namespace velmor::ext::sampling
