// The second stage of ravelin_phi: from the distances on the phi grid to the prior, as a
// PriorTable over theta = logit(phi) or the callable prior_phi.
#include "ravelin.hpp"

#include "velmor/core/priors/pc_prior.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmor::ext::ravelin {

namespace {

namespace vp = velmor::priors;

// Points of the fine theta grid.
constexpr std::size_t kThetaPoints = 10000;

// The fitted log distance: the interpolating cubic spline of the spline library, or the linear
// interpolation of the kept points.
struct DistanceFit {
    py::object spline;  // None in the interpolation form
    py::object spline_derivative;
    vp::KeptPoints points;

    // The fit is of log d, so the distance itself is exp of the fitted value, which keeps it
    // positive between the grid points. The derivative in theta follows by the chain rule, d' =
    // exp(log d) * (log d)'; a fitted log d of 0 with slope 2 gives d = 1 and d' = 2.
    std::vector<double> values(const std::vector<double>& t, bool derivative) const {
        std::vector<double> out(t.size());
        if (spline.is_none()) {
            for (std::size_t i = 0; i < t.size(); ++i)
                out[i] = derivative ? vp::interpolated_distance_derivative(t[i], points) : vp::interpolated_distance(t[i], points);
            return out;
        }
        py::object tt = to_numpy(t);
        const pykit::F64Array log_d(spline(tt));
        const std::vector<double> ld = to_vector(log_d);
        if (!derivative) {
            std::transform(ld.begin(), ld.end(), out.begin(), [](double v) { return std::exp(v); });
            return out;
        }
        const pykit::F64Array slope(spline_derivative(tt));
        for (std::size_t i = 0; i < t.size(); ++i) out[i] = std::exp(ld[i]) * slope.data()[i];
        return out;
    }
};

// What prior_phi holds: the normalised log prior of theta as a spline or as the grid pair.
struct LogPrior {
    py::object spline;  // None in the interpolation form
    std::vector<double> theta, log_prior;
};

// The stored prior is a log density of theta, so the density of phi adds the log Jacobian of theta
// = logit(phi). At phi = 0.5, theta is 0 and d theta / d phi = 1 / (0.5 * 0.5) = 4, which adds log
// 4, about 1.386.
py::object prior_phi(const pykit::Args& a, const LogPrior& lp) {
    py::object np = a.g("np");
    // The copy is required: the results are written over this buffer below, and the caller's array
    // must keep its values.
    py::object arr = np.attr("array")(a["phi"], py::arg("dtype") = np.attr("float64"), py::arg("order") = "C", py::arg("copy") = true);
    pykit::F64Array phi(arr);
    const py::ssize_t size = phi.size();
    std::vector<double> th(static_cast<std::size_t>(size));
    for (py::ssize_t i = 0; i < size; ++i) {
        const double p = phi.data()[i];
        // Checked before logit, which is infinite at 0 and 1. One entry outside the interval
        // refuses the whole array.
        if (p <= 0.0 || p >= 1.0) pykit::raise(PyExc_ValueError, "phi must be in (0,1).");
        th[std::size_t(i)] = vp::logit(p);
    }
    std::vector<double> base(th.size());
    if (lp.spline.is_none()) {
        for (std::size_t i = 0; i < th.size(); ++i) base[i] = vp::interpolate(th[i], lp.theta, lp.log_prior);
    } else {
        const pykit::F64Array values(np.attr("ravel")(lp.spline(to_numpy(th))));
        // The loop below reads base at each index of th, so a result of another length must stop
        // here.
        if (values.size() != size) pykit::raise(PyExc_ValueError, "the log-prior spline returned a wrong number of values.");
        base = to_vector(values);
    }
    // Writing in place gives the result the shape of the input, though the evaluation ran on a
    // flat list.
    double* out = phi.mutable_data();
    for (std::size_t i = 0; i < th.size(); ++i) out[i] = base[i] + vp::log_jacobian_theta(th[i]);
    // A plain number comes back as a numpy float64 scalar, not as a 0-d array.
    if (phi.ndim() == 0) return np.attr("float64")(out[0]);
    return phi;
}

}  // namespace

py::object build_prior(const pykit::Args& a, const char* given, const std::vector<double>& phi, const std::vector<double>& d,
                       double alpha, double u, py::object lambda, bool return_as_table) {
    DistanceFit fit;
    fit.points = vp::kept_points(phi, d);
    const std::vector<double>& theta = fit.points.theta;
    // This must come before the fit and the range below: a cubic spline needs at least four
    // points, and the minimum and maximum are dereferenced without a further check.
    if (theta.size() < vp::kFewestFitPoints)
        pykit::raise(PyExc_ValueError,
                     std::string("`") + given + "` gives a usable distance of phi (finite and above 0) at only " +
                         std::to_string(theta.size()) + " of the " + std::to_string(phi.size()) +
                         " grid points, and the prior needs " + std::to_string(vp::kFewestFitPoints) +
                         ". The distance is 0 where the structured effect does not differ from iid noise (every "
                         "eigenvalue 1 with marginal variance 1, or no eigenvalue) and not finite where n phi f falls "
                         "below the log-determinant term: check that the precision, or the eigenvalues with their "
                         "marginal variances and rankdef, describe one scaled model.");
    if (pykit::truth(a.g("HAVE_SCIPY"))) {
        // With s = 0 the spline passes through each kept point instead of smoothing them.
        fit.spline = a.g("UnivariateSpline")(to_numpy(theta), to_numpy(fit.points.log_d), py::arg("s") = 0);
        fit.spline_derivative = fit.spline.attr("derivative")(1);
    } else {
        fit.spline = py::none();
    }
    // The fine grid spans just the kept thetas, so the table and the density rest on interpolation
    // and not on extrapolation.
    const auto [lo, hi] = std::minmax_element(theta.begin(), theta.end());
    const std::vector<double> grid = vp::linspace(*lo, *hi, kThetaPoints);
    const std::vector<double> d_grid = fit.values(grid, false);

    double rate;
    if (lambda.is_none()) {
        // An exponential law on d has P(d < d(u)) = 1 - exp(-rate * d(u)); setting this to alpha
        // gives the rate. With alpha = 0.5 and d(u) = 2 it is 0.693 / 2, about 0.347.
        const double du = fit.values({vp::logit(u)}, false)[0];
        rate = -std::log(1.0 - alpha) / du;
    } else {
        rate = lambda.cast<double>();
    }
    // Evaluated before the GIL is released, since the spline form calls into Python. The step
    // after it works on C++ vectors alone.
    const std::vector<double> slope = fit.values(grid, true);
    std::vector<double> log_prior;
    {
        pykit::ReleasedGil nogil;
        log_prior = vp::pc_log_prior(grid, d_grid, slope, rate);
    }

    if (return_as_table) {
        py::dict table;
        table["type"] = "table";
        table["theta"] = to_numpy(grid);
        table["logprior"] = to_numpy(log_prior);
        return table;
    }
    // Shared ownership lets the returned callable keep the prior alive after this function has
    // ended.
    auto held = std::make_shared<LogPrior>();
    held->spline = pykit::truth(a.g("HAVE_SCIPY"))
                       ? a.g("UnivariateSpline")(to_numpy(grid), to_numpy(log_prior), py::arg("s") = 0)
                       : py::object(py::none());
    // The grid pair is stored just for the interpolation form, as prior_phi does not read it when
    // there is a spline.
    if (held->spline.is_none()) {
        held->theta = grid;
        held->log_prior = log_prior;
    }
    const std::string module_name = py::str(a.g("__name__")).cast<std::string>();
    pykit::Module mod(py::module_::import(module_name.c_str()));
    return mod.function("prior_phi", pykit::Signature{pykit::arg("phi")},
                        [held](pykit::Args& call) { return prior_phi(call, *held); },
                        "prior_phi(phi)\n\n"
                        "The log prior density of the mixing parameter phi (a number or an array of numbers\n"
                        "in (0, 1); ValueError 'phi must be in (0,1).' otherwise).",
                        "ravelin_phi.<locals>.prior_phi");
}

}  // namespace velmor::ext::ravelin
