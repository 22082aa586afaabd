// sparse_det_bym: the log-determinant of a precision matrix on the subspace its constraints
// leave free, from the log density of the zero sample under velmor.sampling.keld_qsample.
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

// Q (and a given constraint) without the isolated nodes of Q: they have no structured effect and
// stay out of the log-determinant. A constraint row left without entries goes too. A constraint
// that does not fit Q leaves both as they are, for the sampler to refuse.
bool drop_islands(const pykit::Args& a, pykit::F64Array& Qd, py::object& constr) {
    std::vector<std::int64_t> islands;
    {
        pykit::ReleasedGil nogil;
        islands = vp::isolated_nodes(Qd.data(), std::size_t(Qd.shape(0)));
    }
    if (islands.empty()) return false;
    py::object np = a.g("np");
    py::object kept = np.attr("delete")(np.attr("arange")(Qd.shape(0)), pykit::to_array(islands));
    py::object A = np.attr("atleast_2d")(np.attr("asarray")(constr[item("A")], py::arg("dtype") = np.attr("float64")));
    py::object e = constr.attr("get")("e");
    if (!e.is_none()) e = np.attr("ravel")(np.attr("asarray")(e, py::arg("dtype") = np.attr("float64")));
    const py::ssize_t rows = A.attr("shape")[item(0)].cast<py::ssize_t>();
    if (A.attr("ndim").cast<int>() != 2 || A.attr("shape")[item(1)].cast<py::ssize_t>() != Qd.shape(0) ||
        (!e.is_none() && py::len(e) != std::size_t(rows)))
        return false;
    A = np.attr("take")(A, kept, py::arg("axis") = 1);
    py::object used = np.attr("flatnonzero")(np.attr("any")(A.attr("__ne__")(0.0), py::arg("axis") = 1));
    py::dict reduced;
    reduced["A"] = A[item(used)];
    reduced["e"] = e.is_none() ? py::object(np.attr("zeros")(py::len(used))) : py::object(e[item(used)]);
    constr = reduced;
    Qd = pykit::F64Array(np.attr("ascontiguousarray")(Qd[item(np.attr("ix_")(kept, kept))]));
    return true;
}

// The number of rows of a constraint's A; a one-dimensional A is one row, as the sampler reads it.
py::object constraint_rows(const pykit::Args& a, const py::object& constr) {
    py::object shape = a.g("np").attr("shape")(constr[item("A")]);
    return py::len(shape) < 2 ? py::int_(1) : py::int_(shape[item(0)]);
}

// The sampler's log density exists where the log-determinant does. Its refusal names Q in the
// numbering it was given and speaks of the density; where sparse_det_bym built the rows itself, or
// left islands out (which renumbers the nodes), the refusal is made here, in the caller's terms.
void refuse_what_has_no_determinant(const pykit::F64Array& Qd, const py::object& constr, bool built, bool adjusted) {
    std::size_t rows = 0;
    const std::vector<double> A = given_rows(constr, Qd.shape(0), rows);
    std::string rows_text = "the rows of constr leave";
    if (built)
        rows_text = adjusted ? "its sum-to-zero row leaves"
                             : "the one sum-to-zero row of adjust_for_con_comp=False (use adjust_for_con_comp=True "
                               "for one row per component) leaves";
    exact(Qd, A, rows, false, Refusal{"Q", {}, rows_text, kNoDeterminant});
}

py::object sparse_det(pykit::Args& a) {
    pykit::F64Array Qd = dense_copy(a, a["Q"]);
    if (Qd.ndim() != 2 || Qd.shape(0) != Qd.shape(1)) pykit::raise(PyExc_ValueError, "Q must be a square matrix.");
    py::object constr = a["constr"];
    const bool adjusted = a.flag("adjust_for_con_comp");
    py::object rankdef = a["rankdef"];
    const bool built = constr.is_none();
    if (built) {
        py::object res = a.g("bym_constr_internal")(Qd, py::arg("adjust_for_con_comp") = py::bool_(adjusted));
        constr = expect_dict(res[item("constr")]);
        if (rankdef.is_none() && adjusted) rankdef = expect_int(res[item("rankdef")]);
    } else if (rankdef.is_none()) {
        static_cast<void>(constr[item("A")]);  // a constraint without A is a KeyError, as indexing it is
    }
    const pykit::F64Array whole = Qd;
    const py::object rows = constr;
    if (drop_islands(a, Qd, constr) || built) refuse_what_has_no_determinant(whole, rows, built, adjusted);
    // The rank deficiency is the number of constraint rows applied (islands and their rows apart):
    // the sampler's density is on the subspace they leave.
    if (rankdef.is_none()) rankdef = constraint_rows(a, constr);
    const double rank_deficiency = double(rank_deficiency_of(rankdef));
    const py::ssize_t n = Qd.shape(0);

    // `eps` once set a jitter on the diagonal, and the result followed it; the sampler's density is
    // exact on a semi-definite Q whose null directions the rows remove, so Q goes to it as it is.
    py::str package = py::str(a.g("__name__")).attr("rpartition")(".")[py::int_(0)];
    py::object sampling = py::module_::import("importlib").attr("import_module")(".sampling", package);
    if (!py::hasattr(sampling, "keld_qsample")) {
        PyErr_Format(PyExc_ImportError, "cannot import name 'keld_qsample' from '%U'", sampling.attr("__name__").ptr());
        throw py::error_already_set();
    }
    py::object zero = a.g("np").attr("zeros")(py::make_tuple(n, 1), py::arg("dtype") = a.g("np").attr("float64"));
    py::object result = sampling.attr("keld_qsample")(py::arg("Q") = Qd, py::arg("sample") = zero, py::arg("constr") = constr,
                                                       py::arg("num_threads") = "1:1");
    const double logdens = py::float_(result[item("logdens")][item(0)]).cast<double>();
    const double logdet = 2.0 * (logdens + (double(n) - rank_deficiency) / 2.0 * kLog2Pi);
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
            "for the rows A of `constr`, or of bym_constr_internal when `constr` is None. It comes from\n"
            "the log density of the zero sample under velmor.sampling.keld_qsample (imported on each\n"
            "call; Q, the zero sample and the constraint go to it by keyword, with num_threads='1:1'):\n\n"
            "    log|Q|* = 2 (logdens + (n - rankdef)/2 log(2 pi)),\n\n"
            "with `rankdef` the number of rows applied unless given (a given rankdef moves the result by\n"
            "(rows - rankdef) log(2 pi)). Q goes to the sampler without a jitter, whose density is exact\n"
            "for a semi-definite Q whose null directions the rows remove; `eps` is accepted and not used.\n"
            "Isolated nodes of Q (no entry in their row and column) have no structured effect and stay\n"
            "out, with the rows that reach only them. Without `constr`, Q is refused (ValueError) when\n"
            "it is not positive semi-definite, when the rows leave one of its null directions free (the\n"
            "linear trend of a second-order random walk under a sum-to-zero row; with\n"
            "adjust_for_con_comp=False, one row over all nodes, a second singular component), or when\n"
            "the rows are dependent; with a given `constr` the sampler refuses the same. Errors of the\n"
            "sampler reach the caller unchanged.\n"
            "Returns the log-determinant, or its exponential when `log` is false.");
}

}  // namespace velmor::ext::ravelin
