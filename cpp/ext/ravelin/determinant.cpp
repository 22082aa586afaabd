// sparse_det_bym: the log-determinant of a precision matrix on the subspace its constraints
// leave free, from the log density of the zero sample under velmor.sampling.keld_qsample.
#include "ravelin.hpp"

#include "velmor/core/priors/graph.hpp"

#include <cmath>

namespace velmor::ext::ravelin {

namespace {

namespace vp = velmor::priors;
using pykit::arg;

// log(2 pi), as the determinant formula uses it.
constexpr double kLog2Pi = 1.8378770664093453;

// Q (and a given constraint) without the isolated nodes of Q: they have no structured effect and
// stay out of the log-determinant. A constraint row left without entries goes too. A constraint
// that does not fit Q leaves both as they are, for the sampler to refuse.
void drop_islands(const pykit::Args& a, pykit::F64Array& Qd, py::object& constr) {
    std::vector<std::int64_t> islands;
    {
        pykit::ReleasedGil nogil;
        islands = vp::isolated_nodes(Qd.data(), std::size_t(Qd.shape(0)));
    }
    if (islands.empty()) return;
    py::object np = a.g("np");
    py::object kept = np.attr("delete")(np.attr("arange")(Qd.shape(0)), pykit::to_array(islands));
    if (!constr.is_none()) {
        py::object A = np.attr("atleast_2d")(np.attr("asarray")(constr[item("A")], py::arg("dtype") = np.attr("float64")));
        py::object e = constr.attr("get")("e");
        if (!e.is_none()) e = np.attr("ravel")(np.attr("asarray")(e, py::arg("dtype") = np.attr("float64")));
        const py::ssize_t rows = A.attr("shape")[item(0)].cast<py::ssize_t>();
        if (A.attr("ndim").cast<int>() != 2 || A.attr("shape")[item(1)].cast<py::ssize_t>() != Qd.shape(0) ||
            (!e.is_none() && py::len(e) != std::size_t(rows)))
            return;
        A = np.attr("take")(A, kept, py::arg("axis") = 1);
        py::object used = np.attr("flatnonzero")(np.attr("any")(A.attr("__ne__")(0.0), py::arg("axis") = 1));
        py::dict reduced;
        reduced["A"] = A[item(used)];
        reduced["e"] = e.is_none() ? py::object(np.attr("zeros")(py::len(used))) : py::object(e[item(used)]);
        constr = reduced;
    }
    Qd = pykit::F64Array(np.attr("ascontiguousarray")(Qd[item(np.attr("ix_")(kept, kept))]));
}

// The sum-to-zero rows that sparse_det_bym builds (constr None) remove one null direction each:
// a component whose precision has more, or, with adjust_for_con_comp=False (one row over all
// nodes), two or more components whose precision is singular, leave a null direction on the free
// subspace. No finite log-determinant exists, and the engine's answer would be log(jitter) plus the
// rest.
void refuse_rows_that_leave_a_null_direction(const pykit::F64Array& Qd, bool adjusted) {
    const vp::BymConstraints plan = bym_plan(Qd);
    refuse_free_null_directions(plan, "the log-determinant on the free subspace is not finite; give constraints that "
                                      "span the null space as constr.");
    const std::size_t singular = singular_components(plan);
    if (!adjusted && singular >= 2)
        pykit::raise(PyExc_ValueError,
                     "adjust_for_con_comp=False constrains Q with one sum-to-zero row over all nodes, but Q has " +
                         std::to_string(singular) +
                         " components whose precision is singular and one row removes the null direction of only "
                         "one of them, so the log-determinant on the free subspace is not finite; use "
                         "adjust_for_con_comp=True (one row per component).");
}

// The number of rows of a constraint's A; a one-dimensional A is one row, as the sampler reads it.
py::object constraint_rows(const pykit::Args& a, const py::object& constr) {
    py::object shape = a.g("np").attr("shape")(constr[item("A")]);
    return py::len(shape) < 2 ? py::int_(1) : py::int_(shape[item(0)]);
}

py::object sparse_det(pykit::Args& a) {
    pykit::F64Array Qd = dense_copy(a, a["Q"]);
    if (Qd.ndim() != 2 || Qd.shape(0) != Qd.shape(1)) pykit::raise(PyExc_ValueError, "Q must be a square matrix.");
    py::object constr = a["constr"];
    const bool adjusted = a.flag("adjust_for_con_comp");
    if (constr.is_none()) refuse_rows_that_leave_a_null_direction(Qd, adjusted);
    drop_islands(a, Qd, constr);
    const py::ssize_t n = Qd.shape(0);

    // The rank deficiency is the number of constraint rows applied. The rows of the adjusted form
    // are as many as bym_constr_internal's rankdef; the one row of the other form leaves no null
    // direction on a node without neighbours (a unit-variance island), which its rankdef counts.
    py::object rankdef = a["rankdef"];
    if (constr.is_none()) {
        py::object res = a.g("bym_constr_internal")(Qd, py::arg("adjust_for_con_comp") = py::bool_(adjusted));
        constr = expect_dict(res[item("constr")]);
        if (rankdef.is_none() && adjusted) rankdef = expect_int(res[item("rankdef")]);
    }
    if (rankdef.is_none()) rankdef = constraint_rows(a, constr);
    const double rank_deficiency = double(rank_deficiency_of(rankdef));

    // One common relative jitter on the diagonal: eps times the mean diagonal entry.
    auto q = Qd.mutable_unchecked<2>();
    double mean = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) mean += q(i, i);
    if (n > 0) mean /= double(n);
    const double shift = mean * a["eps"].cast<double>();
    for (py::ssize_t i = 0; i < n; ++i) q(i, i) += shift;

    py::str package = py::str(a.g("__name__")).attr("rpartition")(".")[py::int_(0)];
    py::object sampling = py::module_::import("importlib").attr("import_module")(".sampling", package);
    if (!py::hasattr(sampling, "keld_qsample")) {
        PyErr_Format(PyExc_ImportError, "cannot import name 'keld_qsample' from '%U'", sampling.attr("__name__").ptr());
        throw py::error_already_set();
    }
    py::object zero = a.g("np").attr("zeros")(py::make_tuple(n, 1), py::arg("dtype") = a.g("np").attr("float64"));
    py::object result = sampling.attr("keld_qsample")(py::arg("Q") = Qd, py::arg("sample") = zero, py::arg("constr") = constr,
                                                       py::arg("num_threads") = "1:1");
    py::object first = result[item("logdens")][item(0)];
    const double logdens = py::float_(first).cast<double>();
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
            "The log-determinant of Q on the subspace left free by the constraints A x = e (those of\n"
            "bym_constr_internal when `constr` is None; `rankdef` defaults to their rank deficiency,\n"
            "or to the number of rows of a given constraint). The diagonal of a copy of Q is raised\n"
            "by eps times its mean; velmor.sampling.keld_qsample gives the log density of the zero\n"
            "sample under that Gaussian, and\n\n"
            "    log|Q|* = 2 (logdens + (n - rankdef)/2 log(2 pi)).\n\n"
            "Isolated nodes of Q (no entry in their row and column) have no structured effect and stay\n"
            "out: they are removed from Q and from a given constraint before anything else.\n"
            "Without `constr`, rankdef defaults to the number of rows applied, and Q is refused\n"
            "(ValueError) when the rows leave a null direction: a component whose precision has more\n"
            "than one (the linear trend of a second-order random walk), or with adjust_for_con_comp=False\n"
            "(one row over all nodes) two or more components whose precision is singular. A constraint\n"
            "that the caller gives is used as it is; a one-dimensional A is one row.\n"
            "Returns the log-determinant, or its exponential when `log` is false.");
}

}  // namespace velmor::ext::ravelin
