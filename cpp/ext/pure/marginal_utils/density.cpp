// The density, the distribution function, the quantile function and the log-density spline
// at arrays of points.
#include "marginal_utils.hpp"

#include <cmath>

namespace velmor::ext::marginal_utils {

namespace {

using pykit::view;

// Evaluates a marginal at arrays of points, with one shared sequence for density, distribution
// function, quantile and spline. The points are converted first, then options and ranges are
// checked, then the marginal is built from its table. The core fills a flat output vector of as
// many values as there are points, with the GIL released, and shaped_like gives the result the
// shape of the input. Whatever needs Python therefore happens before or after the compute call,
// not inside it.
py::object dmarginal(Args& a) {
    F64Array x = numbers_argument(a, "x");
    const bool log = a.flag("log");
    const vm::Marginal m = marginal_argument(a);
    std::vector<double> out(static_cast<std::size_t>(x.size()));
    compute([&] { vm::evaluate_density(m, view(x), out, log); });
    return shaped_like(x, out);
}

py::object pmarginal(Args& a) {
    F64Array q = numbers_argument(a, "q");
    const vm::Marginal m = marginal_argument(a);
    std::vector<double> out(static_cast<std::size_t>(q.size()));
    // The numpy buffer is read without the GIL; the local q keeps the array alive meanwhile. An
    // empty q gives an empty result of the same shape.
    compute([&] { vm::evaluate_cdf(m, view(q), out); });
    return shaped_like(q, out);
}

py::object qmarginal(Args& a) {
    F64Array p = numbers_argument(a, "p");
    for (double v : view(p)) {
        // NaN passes, since both comparisons are false for it, and reaches the core, which is to
        // return NaN. The check precedes the building of the marginal, so a p of 1.2 is reported
        // even when the table is faulty too.
        if (v < 0 || v > 1) pykit::raise(PyExc_ValueError, "p must lie in [0, 1], got " + pykit::float_repr(v));
    }
    const vm::Marginal m = marginal_argument(a);
    std::vector<double> out(static_cast<std::size_t>(p.size()));
    compute([&] { vm::evaluate_quantile(m, view(p), out); });
    return shaped_like(p, out);
}

// With deriv 0 this agrees with the log density of dmarginal inside the table's range. Outside it
// the two differ: the spline goes on along its end tangent, where dmarginal gives -inf.
py::object spline(Args& a) {
    F64Array x = numbers_argument(a, "x");
    const long long deriv = a.integer("deriv");
    // Tested as a long long, before the cast to int below, so that a very large value is refused
    // instead of being narrowed to something that looks valid.
    if (deriv < 0 || deriv > 2) pykit::raise(PyExc_ValueError, "deriv must be 0, 1 or 2, got " + std::to_string(deriv));
    const vm::Marginal m = marginal_argument(a);
    std::vector<double> out(static_cast<std::size_t>(x.size()));
    compute([&] { vm::evaluate_log_spline(m, view(x), out, static_cast<int>(deriv)); });
    return shaped_like(x, out);
}

}  // namespace

// The argument names declared here are the keys by which the functions above fetch their values,
// so a rename has to be made in both places. The defaults apply when the caller leaves the
// argument out: log false, deriv 0.
void register_density(pykit::Module& mod) {
    mod.def("keld_dmarginal", {arg("x"), arg("marginal"), arg("log").flag() = false}, dmarginal,
            "Density of the marginal at the points x (a number or an array of any shape; the\n"
            "result has its shape). The log density is the cubic spline through the table's\n"
            "log densities, normalised so that the density integrates to one over the table's\n"
            "range; outside that range the density is 0. With `log` true, the log density\n"
            "(-inf outside the range).\n\n"
            "marginal: an (n, 2) array of (x, y) points, a mapping with the keys 'x' and 'y',\n"
            "or a data frame with the columns x and y; y is the density up to a constant factor.\n"
            "The points may come in any order; points with equal x are merged (their mean\n"
            "density) and points of zero density are left out. A non-finite value or a negative\n"
            "density is a ValueError (keld_marginal_fix drops such rows).");
    mod.def("keld_pmarginal", {arg("q"), arg("marginal")}, pmarginal,
            "Distribution function P(X <= q) of the marginal at q (a number or an array of any\n"
            "shape): 0 below the table's range, 1 above it, NaN for NaN. The density is\n"
            "integrated on a fine grid, exp-linear between its nodes. The marginal's forms are\n"
            "those of keld_dmarginal.");
    mod.def("keld_qmarginal", {arg("p"), arg("marginal")}, qmarginal,
            "Quantiles of the marginal: for each probability in p (a number or an array, each in\n"
            "[0, 1]; NaN gives NaN) the point q with P(X <= q) = p, the exact inverse of\n"
            "keld_pmarginal. p = 0 and p = 1 give the ends of the table's range.");
    mod.def("keld_spline", {arg("x"), arg("marginal"), arg("deriv").integer() = 0}, spline,
            "The log-density spline of the marginal at x: the cubic spline through the table's\n"
            "log densities (not-a-knot ends), normalised like keld_dmarginal, or its first or\n"
            "second derivative (`deriv` 1 or 2). Beyond the table's range it continues as the\n"
            "tangent line at the nearer end, which gives exponential tails.");
}

}  // namespace velmor::ext::marginal_utils
