// ravelin_phi: the distance of the BYM2 mixing parameter on its grid, by the graph path
// (constrained log-determinants) or the eigenvalue path (closed form), then the prior.
#include "ravelin.hpp"

#include "velmor/core/priors/graph.hpp"
#include "velmor/core/priors/pc_prior.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace velmor::ext::ravelin {

namespace {

namespace vp = velmor::priors;
using pykit::kwarg;

// The mean of the entries that are not NaN (NaN when there are none).
double nan_mean(const pykit::F64Array& v) {
    double sum = 0.0;
    std::size_t count = 0;
    for (py::ssize_t i = 0; i < v.size(); ++i)
        if (!std::isnan(v.data()[i])) {
            sum += v.data()[i];
            ++count;
        }
    return count ? sum / double(count) : std::numeric_limits<double>::quiet_NaN();
}

// The precision without its isolated nodes. An island has no structured effect: its BYM2 effect
// is iid noise of unit variance whatever phi is, which adds nothing to the distance, so the
// distance (and with it n, f and every log-determinant) is that of the other nodes.
py::object without_islands(const pykit::Args& a, py::object Q0, const char* name) {
    const pykit::F64Array q(Q0);
    if (q.ndim() != 2 || q.shape(0) != q.shape(1)) return Q0;  // refused by the helpers below
    const auto n = std::size_t(q.shape(0));
    std::vector<std::int64_t> islands;
    {
        pykit::ReleasedGil nogil;
        islands = velmor::priors::isolated_nodes(q.data(), n);
    }
    if (islands.empty()) return Q0;
    if (islands.size() == n)
        pykit::raise(PyExc_ValueError, std::string("`") + name +
                                           "` has no edge: every node is isolated, so there is no structured effect "
                                           "for phi to mix in.");
    py::object np = a.g("np");
    py::object kept = np.attr("delete")(np.attr("arange")(py::ssize_t(n)), pykit::to_array(islands));
    return np.attr("ascontiguousarray")(Q0[item(np.attr("ix_")(kept, kept))]);
}

// The scaled model and its log-determinants exist when the precision is one and its sum-to-zero
// rows leave none of its null directions free; otherwise the refusal names the argument the caller
// gave and the caller's node numbers (before islands are left out).
void refuse_what_cannot_be_computed(const py::object& Q0, const char* given) {
    const pykit::F64Array q(Q0);
    if (q.ndim() != 2 || q.shape(0) != q.shape(1)) return;  // refused by the helpers below
    const vp::BymConstraints plan = bym_plan(q);
    exact(q, plan.A, plan.rows, false,
          Refusal{given, {}, "its sum-to-zero row leaves",
                  "the scaled model and its log-determinants do not exist, and neither does the prior of phi."});
}

// A weight of `graph` that is not finite, named at its own entry: the Laplacian's first such entry
// in reading order is the degree on its row's diagonal.
void refuse_weight_not_finite(const pykit::Args& a) {
    const pykit::F64Array w = dense(a, a["graph"]);
    if (w.ndim() != 2 || w.shape(0) != w.shape(1)) return;  // refused by ravelin_Q
    std::optional<std::pair<std::size_t, std::size_t>> at;
    {
        pykit::ReleasedGil nogil;
        at = vp::first_weight_not_finite(w.data(), std::size_t(w.shape(0)));
    }
    if (at)
        pykit::raise(PyExc_ValueError, "`graph` holds a value that is not finite at (" + std::to_string(at->first) + ", " +
                                           std::to_string(at->second) + ").");
}

std::vector<double> graph_path(const pykit::Args& a, py::object& rankdef) {
    const bool has_graph = !a.is_none("graph"), has_Q = !a.is_none("Q");
    if (has_graph == has_Q) pykit::raise(PyExc_ValueError, "Give exactly one of `graph` or `Q` (unless using eigenvalues).");
    if (has_graph) refuse_weight_not_finite(a);
    py::object Q0 = has_Q ? a.g("_to_dense")(a["Q"]) : a.g("ravelin_Q")(a["graph"]);
    const char* given = has_Q ? "Q" : "graph";
    refuse_what_cannot_be_computed(Q0, given);
    Q0 = without_islands(a, Q0, given);
    py::object bc = expect_dict(a.g("bym_constr_internal")(Q0, py::arg("adjust_for_con_comp") = true));
    py::object constr = bc[item("constr")];
    if (rankdef.is_none()) rankdef = py::int_(bc[item("rankdef")]);
    const auto n = Q0.attr("shape")[item(0)].cast<std::int64_t>();
    py::object sm = expect_dict(a.g("scale_model_bym_internal")(Q0, py::arg("eps") = a["eps"], py::arg("adjust_for_con_comp") = true));
    py::object Qs = sm[item("Q")];
    const double f = nan_mean(pykit::F64Array(sm[item("var")])) - 1.0;
    const bool debug = a.flag("debug");
    if (debug)
        pykit::print_line("[ravelin_phi] n=" + std::to_string(n) + " rankdef=" + pykit::str(rankdef) +
                          " f=" + pykit::format_double(f, ".6g"));

    const std::vector<double> phi = vp::graph_phi_grid();
    auto log_det = [&](py::handle M) {
        return py::float_(a.g("sparse_det_bym")(M, py::arg("adjust_for_con_comp") = true, py::arg("constr") = constr,
                                                py::arg("rankdef") = rankdef))
            .cast<double>();
    };
    const double log_q1_det = log_det(Qs);
    const pykit::F64Array scaled = dense(a, Qs);
    if (scaled.ndim() != 2 || scaled.shape(0) != n || scaled.shape(1) != n)
        pykit::raise(PyExc_ValueError, "the scaled precision matrix must be " + std::to_string(n) + " x " + std::to_string(n) + ".");
    std::vector<double> d;
    for (double p : phi) {
        const double c = p / (1.0 - p);
        py::array_t<double> M(std::vector<py::ssize_t>{py::ssize_t(n), py::ssize_t(n)});
        std::copy(scaled.data(), scaled.data() + scaled.size(), M.mutable_data());
        for (std::int64_t i = 0; i < n; ++i) M.mutable_data()[i * n + i] += c;
        const vp::DistancePoint point = vp::graph_distance(n, f, p, log_q1_det, log_det(M));
        if (debug)
            pykit::print_line("phi=" + pykit::format_double(p, ".4f") + " aa=" + pykit::format_double(point.aa, ".6g") +
                              " bb=" + pykit::format_double(point.bb, ".6g") + " d=" + pykit::format_double(point.d, ".6g"));
        d.push_back(point.d);
    }
    return d;
}

std::vector<double> eigen_path(const pykit::Args& a, const py::object& rankdef) {
    py::object np = a.g("np");
    const pykit::F64Array ev(np.attr("ravel")(pykit::asarray<double>(np, a["eigenvalues"])));
    if (rankdef.is_none()) pykit::raise(PyExc_ValueError, "`rankdef` is required when providing eigenvalues.");
    const auto n = static_cast<std::int64_t>(ev.size());
    const std::int64_t r = rank_deficiency_of(rankdef);
    if (r < 0 || r > n)
        pykit::raise(PyExc_ValueError, "`rankdef` must be between 0 and the number of eigenvalues (" + std::to_string(n) +
                                           "), got " + std::to_string(r) + ".");
    const pykit::F64Array var(pykit::asarray<double>(np, a["marginal_variances"]));
    double sum = 0.0;
    for (py::ssize_t i = 0; i < var.size(); ++i) sum += var.data()[i];
    const double f = sum / double(var.size()) - 1.0;
    std::vector<double> values = to_vector(ev);
    pykit::ReleasedGil nogil;
    return vp::eigen_distance(std::move(values), r, f, vp::eigen_phi_grid());
}

py::object ravelin_phi(pykit::Args& a) {
    // Converted as the call is bound, before anything else is looked at.
    py::object lambda = optional_float(a["lambda_"], "lambda_");
    if (!a.is_none("rankdef")) rank_deficiency_of(a["rankdef"]);
    // Always checked, whatever the interpreter's optimisation flags: both are required.
    if (!a.flag("scale_model"))
        pykit::raise(PyExc_AssertionError,
                     "scale_model must stay True: the prior of phi is defined for the scaled model.");
    if (!a.flag("adjust_for_con_comp"))
        pykit::raise(PyExc_AssertionError,
                     "adjust_for_con_comp must stay True: the constraints and the scaling follow the connected "
                     "components of the graph.");
    const double alpha = a["alpha"].cast<double>(), u = a["u"].cast<double>();
    lambda = optional_rate(lambda);
    // The range of alpha and u is checked before any work.
    if (lambda.is_none() && !(alpha > 0.0 && alpha < 1.0 && u > 0.0 && u < 1.0))
        pykit::raise(PyExc_ValueError, "alpha in (0,1) and u in (0,1) are required.");
    py::object rankdef = a["rankdef"];
    const bool use_eigs = !a.is_none("eigenvalues") && !a.is_none("marginal_variances");
    const std::vector<double> d = use_eigs ? eigen_path(a, rankdef) : graph_path(a, rankdef);
    const std::vector<double> phi = use_eigs ? vp::eigen_phi_grid() : vp::graph_phi_grid();
    const char* given = use_eigs ? "eigenvalues" : a.is_none("graph") ? "Q" : "graph";
    return build_prior(a, given, phi, d, alpha, u, lambda, a.flag("return_as_table"));
}

}  // namespace

void register_phi(pykit::Module& mod, const Tolerances& tol) {
    mod.def("ravelin_phi",
            {kwarg("graph") = py::none(), kwarg("Q") = py::none(), kwarg("eigenvalues") = py::none(),
             kwarg("marginal_variances") = py::none(), kwarg("rankdef").integer().none_ok() = py::none(),
             kwarg("alpha").real(), kwarg("u").real() = 0.5, kwarg("lambda_") = py::none(),
             kwarg("scale_model").flag() = true, kwarg("return_as_table").flag() = false,
             kwarg("adjust_for_con_comp").flag() = true, kwarg("eps").real() = tol.eps, kwarg("debug").flag() = false},
            ravelin_phi,
            "ravelin_phi(*, graph=None, Q=None, eigenvalues=None, marginal_variances=None,\n"
            "            rankdef=None, alpha, u=0.5, lambda_=None, scale_model=True,\n"
            "            return_as_table=False, adjust_for_con_comp=True,\n"
            "            eps=1.4901161193847656e-08, debug=False)\n\n"
            "Penalised-complexity prior of the BYM2 mixing parameter phi. The distance from the base\n"
            "model, d(phi) = sqrt(n phi f - log|(1 - phi) I + phi Sigma|*) with f the mean marginal\n"
            "variance of the scaled model minus 1, is computed on a grid of phi:\n"
            "- graph path (`graph`, an adjacency matrix, or `Q`, a precision matrix; exactly one):\n"
            "  the precision is scaled (scale_model_bym_internal) and the log-determinants come from\n"
            "  sparse_det_bym, at 52 values of phi, both under one sum-to-zero row per connected\n"
            "  component of two or more nodes, computed exactly (no jitter; `eps` does not change\n"
            "  them). A precision whose rows leave one of its null directions free is refused\n"
            "  (ValueError); isolated nodes have no structured effect and stay out of the distance;\n"
            "- eigenvalue path (`eigenvalues` and `marginal_variances` of the scaled model, with\n"
            "  `rankdef`, the number of null eigenvalues): in closed form at 1000 values of phi.\n"
            "At least four grid points need a usable distance (finite and above 0; ValueError otherwise).\n"
            "d gets an exponential law with rate `lambda_` (> 0), by default -log(1 - alpha) / d(u), so\n"
            "that P(phi < u) = alpha (alpha and u in (0, 1)). Returns {'type': 'table', 'theta': 10000\n"
            "values of logit(phi), 'logprior': the log density of theta} when `return_as_table` is\n"
            "true, else prior_phi(phi), the log density of phi. `debug` prints the graph path's\n"
            "progress. scale_model and adjust_for_con_comp must stay true (AssertionError).");
}

}  // namespace velmor::ext::ravelin
