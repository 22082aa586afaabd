// sparse_det_bym: the log-determinant of a precision matrix on the subspace its constraints
// leave free, computed exactly (velmor::priors::constrained_gaussian).
#include "ravelin.hpp"

#include "../matrix_arguments.hpp"

#include "velmor/core/priors/graph.hpp"

#include <cmath>

namespace velmor::ext::ravelin {

namespace {

namespace vp = velmor::priors;
namespace ma = velmor::ext::matrix_arguments;
using pykit::arg;

// log(2 pi), as the determinant formula uses it.
constexpr double kLog2Pi = 1.8378770664093453;

// What the message of a precision whose rows leave a null direction free ends with.
constexpr const char* kNoDeterminant =
    "the log-determinant on the free subspace does not exist; give constraints that span the null space as constr.";

// A given constraint's rows as a row-major k x n array, checked against Q as the sampler checked
// it (a one-dimensional A is one row).
std::vector<double> given_rows(const py::object& constr, py::ssize_t n, std::size_t& rows) {
    const ma::Constraint c = ma::constraint(constr, n);
    rows = std::size_t(c.A.rows());
    std::vector<double> A(rows * std::size_t(n));
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(A.data(), c.A.rows(), n) = c.A;
    return A;
}

// The rows that reach a node which is no island: the constraints applied.
std::size_t rows_applied(const pykit::F64Array& Qd, const std::vector<double>& A, std::size_t rows) {
    const auto n = std::size_t(Qd.shape(0));
    std::vector<char> island(n, 0);
    for (std::int64_t i : vp::isolated_nodes(Qd.data(), n)) island[std::size_t(i)] = 1;
    std::size_t applied = 0;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < n; ++j)
            if (!island[j] && A[r * n + j] != 0.0) {
                ++applied;
                break;
            }
    return applied;
}

py::object sparse_det(pykit::Args& a) {
    const pykit::F64Array Qd = dense_copy(a, a["Q"]);
    if (Qd.ndim() != 2 || Qd.shape(0) != Qd.shape(1)) pykit::raise(PyExc_ValueError, "Q must be a square matrix.");
    const py::ssize_t n = Qd.shape(0);
    py::object constr = a["constr"];
    const bool adjusted = a.flag("adjust_for_con_comp");
    py::object rankdef = a["rankdef"];
    std::string rows_text = "the rows of constr leave";
    if (constr.is_none()) {
        py::object res = a.g("bym_constr_internal")(Qd, py::arg("adjust_for_con_comp") = py::bool_(adjusted));
        constr = expect_dict(res[item("constr")]);
        if (rankdef.is_none() && adjusted) rankdef = expect_int(res[item("rankdef")]);
        rows_text = adjusted ? "its sum-to-zero row leaves" : "the one sum-to-zero row of adjust_for_con_comp=False (use "
                                                      "adjust_for_con_comp=True for one row per component) leaves";
    }
    const py::object given_A = constr[item("A")];  // a constraint without A is a KeyError, as indexing it is
    static_cast<void>(given_A);
    std::size_t rows = 0;
    const std::vector<double> A = given_rows(constr, n, rows);
    const std::size_t applied = rows_applied(Qd, A, rows);
    const std::int64_t rank_deficiency = rankdef.is_none() ? std::int64_t(applied) : rank_deficiency_of(rankdef);
    const double log_det = exact(Qd, A, rows, false, Refusal{"Q", {}, rows_text, kNoDeterminant}).log_det;

    // log|Q|* = 2 (logdens + (n - rankdef)/2 log(2 pi)) for the log density of the zero sample on the
    // free subspace, logdens = -(n - rows)/2 log(2 pi) + 1/2 log|V'QV| (islands and their rows apart).
    const double logdet = log_det + (double(applied) - double(rank_deficiency)) * kLog2Pi;
    if (a.flag("log")) return py::float_(logdet);
    const double value = std::exp(logdet);
    if (std::isinf(value) && std::isfinite(logdet)) pykit::raise(PyExc_OverflowError, "math range error");
    return py::float_(value);
}

}  // namespace

void register_determinant(pykit::Module& mod, const Tolerances& tol) {
    mod.def("sparse_det_bym",
            {arg("Q"), arg("rankdef").integer().none_ok() = py::none(), arg("adjust_for_con_comp").flag() = true,
             arg("log").flag() = true, arg("constr").dict().none_ok() = py::none(), arg("eps").real() = tol.det_eps},
            sparse_det,
            "sparse_det_bym(Q, rankdef=None, adjust_for_con_comp=True, log=True, constr=None,\n"
            "               eps=1.4901161193847657e-10)\n\n"
            "The log-determinant log|V'QV| of Q on the subspace A x = 0 (V an orthonormal basis of it),\n"
            "for the rows A of `constr`, or of bym_constr_internal when `constr` is None. It is the\n"
            "log-determinant of the log density of the zero sample on that subspace,\n\n"
            "    log|Q|* = 2 (logdens + (n - rankdef)/2 log(2 pi)),\n\n"
            "with `rankdef` the number of rows applied unless given (a given rankdef moves the result by\n"
            "(rows - rankdef) log(2 pi)). It is computed exactly, without a jitter: the null direction of\n"
            "a component whose rows sum to zero (a graph Laplacian) is its constant, pinned at one node;\n"
            "any other is decided at machine precision. `eps` is accepted and not used.\n"
            "Isolated nodes of Q (no entry in their row and column) have no structured effect and stay\n"
            "out, with the rows that reach only them. Q is refused (ValueError) when it is not positive\n"
            "semi-definite, when the rows leave one of its null directions free (the linear trend of a\n"
            "second-order random walk under a sum-to-zero row; with adjust_for_con_comp=False, one row\n"
            "over all nodes, a second singular component), or when the rows are dependent.\n"
            "Returns the log-determinant, or its exponential when `log` is false.");
}

}  // namespace velmor::ext::ravelin
