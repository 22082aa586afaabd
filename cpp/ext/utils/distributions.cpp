// Distribution helpers: the Matérn correlation and skew-normal parameters and moments.
#include "common.hpp"

#include <cmath>

namespace velmor::ext::utils {

namespace {

// The double nearest to 2/3.
constexpr double kTwoThirds = 0.6666666666666666;

// Scales the distances, sets the entries at distance 0 directly, and computes the rest through a
// mask with either the Bessel function or its closed form.
py::object matern_cf(Args& a) {
    py::object np = a.g("np"), math = a.g("math");
    py::object d = np.attr("asarray")(a["dist"], py::arg("dtype") = np.attr("float64"));
    const py::object nu = a["nu"], range = a["range"];
    // With range 1 and nu 0.5 this is sqrt(4) = 2, so distance 0.5 becomes x = 1. A negative `nu`
    // makes `math.sqrt` raise ValueError.
    py::object kappa = math.attr("sqrt")(py::float_(8.0) * nu) / range;
    py::object x = kappa * d;
    py::object out = np.attr("zeros")(x.attr("shape"), py::arg("dtype") = np.attr("float64"));
    // Distance 0 is kept out of the formula: K_nu is infinite there and the product with x^nu
    // would not give the limit 1.
    py::object zero = np.attr("equal")(d, 0.0);
    out[zero] = py::float_(1.0);
    py::object nonzero = np.attr("logical_not")(zero);
    py::object xz = x[nonzero];

    py::object bessel = a.g("bessel_k");
    py::object k;
    // `bessel_k` is None when scipy.special is unavailable.
    if (!bessel.is_none()) {
        k = bessel(nu, xz);
    } else {
        if (nu.cast<double>() != 0.5) {
            pykit::warn("scipy.special is unavailable: the Matern correlation uses the closed form of "
                        "smoothness nu = 0.5 in place of the Bessel function of order nu = " +
                            pykit::float_repr(nu.cast<double>()) + "; the values are not Matern correlations.",
                        PyExc_UserWarning);
        }
        py::object pi = np.attr("pi");
        // At x = 1 this gives 1.2533 * 0.3679, about 0.4611.
        k = np.attr("sqrt")(pi / (py::float_(2.0) * xz)) * np.attr("exp")(-xz);
    }
    // The call returns a new reference, or null with an exception set, so the result is adopted
    // first and tested before use.
    py::object power = py::reinterpret_steal<py::object>(PyNumber_Power(py::float_(2.0).ptr(), (nu - py::float_(1.0)).ptr(), Py_None));
    if (!power) throw py::error_already_set();
    py::object factor = py::float_(1.0) / (power * math.attr("gamma")(nu));
    // For nu = 0.5 and x = 1 the factor is about 0.7979, so the result is 0.7979 * 1 * 0.4611 =
    // 0.3679, which is exp(-1), the exponential correlation.
    out[nonzero] = factor * np.attr("power")(xz, nu) * k;
    return out;
}

// Recovers delta from the skewness first, since shape, scale and location all follow from it.
// Inputs go through numpy, so arrays broadcast against each other.
py::object sn_par(Args& a) {
    py::object np = a.g("np");
    py::object f64 = np.attr("float64");
    // A NaN skewness is treated as symmetric. Infinities become huge finite numbers here and are
    // then clipped like other values beyond the limit.
    py::object skew = np.attr("nan_to_num")(np.attr("asarray")(a["skew"], py::arg("dtype") = f64), py::arg("nan") = 0.0);
    if (pykit::truth(np.attr("any")(np.attr("greater")(np.attr("abs")(skew), 0.99)))) {
        pykit::warn("One or more abs(skewness) are too high. Coerced to be " + pykit::float_repr(0.99), PyExc_UserWarning);
        // The limit keeps the square roots below real: at 0.99 delta squared is about 0.9987,
        // while a skewness of 1 would push it just above 1.
        skew = np.attr("clip")(skew, -0.99, 0.99);
    }
    py::object mean = np.attr("asarray")(a["mean"], py::arg("dtype") = f64);
    py::object variance = np.attr("asarray")(a["variance"], py::arg("dtype") = f64);
    const py::float_ pi(M_PI), two(2.0), one(1.0), two_thirds(kTwoThirds);

    py::object g23 = np.attr("power")(np.attr("abs")(skew), two_thirds);
    py::object c23 = py::float_(std::pow((4.0 - M_PI) / 2.0, kTwoThirds));
    // The magnitude comes from the absolute skewness and the sign is put back here. Skewness 0
    // gives delta 0, hence alpha 0, xi equal to the mean and omega equal to the standard
    // deviation.
    py::object delta = np.attr("sign")(skew) * np.attr("sqrt")((pi / two) * g23 / (c23 + g23));
    py::object delta2 = np.attr("power")(delta, 2);
    py::object alpha = delta / np.attr("sqrt")(one - delta2);
    // This is pi times the variance factor 1 - 2 delta^2 / pi, so pi moves to the numerator in
    // omega. It stays positive because delta squared is below 1.
    py::object denominator = pi - two * delta2;
    // Equals mean - omega * delta * sqrt(2 / pi), the form that sn_reparam uses.
    py::object xi = mean - delta * np.attr("sqrt")(two * variance / denominator);
    py::object omega = np.attr("sqrt")(pi * variance / denominator);
    py::dict out;
    out["xi"] = xi;
    out["omega"] = omega;
    out["alpha"] = alpha;
    return out;
}

// `math.sqrt` raises ValueError for a negative argument, where the C++ function would return NaN
// and let it spread.
double sqrt_checked(const Args& a, double x) { return a.g("math").attr("sqrt")(x).cast<double>(); }

// Follows Python's division: a zero divisor raises, where C++ would give infinity or NaN.
double divide(double x, double y) {
    if (y == 0.0) pykit::raise(PyExc_ZeroDivisionError, "float division by zero");
    return x / y;
}

// Entries beyond the third are not read, and a list or tuple that is too short raises IndexError.
double element(py::handle triple, int i) { return pykit::to_float(triple[py::int_(i)]).cast<double>(); }

// Works on one triple of plain numbers in either direction, unlike sn_par, and raises where sn_par
// would clip.
py::object sn_reparam(Args& a) {
    py::object moments = a["moments"], param = a["param"];
    // The two tests are equal when both arguments are given and when neither is, so one comparison
    // rejects both cases.
    if (moments.is_none() == param.is_none()) {
        pykit::raise(PyExc_ValueError, "Provide exactly one of 'moments' or 'param'.");
    }
    const double pi = M_PI;
    py::dict out;
    if (!param.is_none()) {
        const double xi = element(param, 0), omega = element(param, 1), alpha = element(param, 2);
        const double delta = divide(alpha, sqrt_checked(a, 1 + alpha * alpha));
        const double s2pi = sqrt_checked(a, 2.0 / pi);
        // Delta lies between -1 and 1, so this is at least 1 - 2 / pi, about 0.363, and the power
        // 1.5 below is well defined.
        const double rest = 1.0 - 2.0 * delta * delta / pi;
        out["mean"] = py::float_(xi + omega * delta * s2pi);
        out["variance"] = py::float_(omega * omega * rest);
        // The sign of delta survives the cube, so a negative alpha gives a negative skewness. With
        // alpha 0 the result is mean xi, variance omega squared and skewness 0.
        out["skewness"] = py::float_(divide(((4.0 - pi) / 2.0) * std::pow(delta * s2pi, 3.0), std::pow(rest, 1.5)));
        return out;
    }
    const double m = element(moments, 0), v = element(moments, 1), g = element(moments, 2);
    const double g23 = std::pow(std::fabs(g), kTwoThirds);
    // The root gives the size of delta and `copysign` takes the direction from the skewness.
    const double delta =
        std::copysign(sqrt_checked(a, divide((pi / 2.0) * g23, g23 + std::pow((4.0 - pi) / 2.0, kTwoThirds))), g);
    // There is no clipping on this path: a skewness of 1 makes delta squared slightly more than 1,
    // so the root raises ValueError.
    const double alpha = divide(delta, sqrt_checked(a, 1.0 - delta * delta));
    // Inverts the variance formula of the other branch. Moments 0, 1, 0 give xi 0, omega 1 and
    // alpha 0, and a negative variance raises ValueError.
    const double omega = sqrt_checked(a, divide(v, 1.0 - 2.0 * delta * delta / pi));
    out["xi"] = py::float_(m - omega * delta * sqrt_checked(a, 2.0 / pi));
    out["omega"] = py::float_(omega);
    out["alpha"] = py::float_(alpha);
    return out;
}

}  // namespace

void register_distributions(pykit::Module& mod) {
    mod.def("keld_matern_cf", {arg("dist"), arg("range").real() = 1.0, arg("nu").real() = 0.5}, matern_cf,
          "keld_matern_cf(dist, range=1.0, nu=0.5)\n\n"
          "The Matérn correlation at the given distances, with kappa = sqrt(8 nu) / range: 1 at\n"
          "distance 0, else x^nu K_nu(x) / (2^(nu - 1) Gamma(nu)) at x = kappa * dist. Without\n"
          "scipy.special the closed form of K_1/2 stands in for K_nu, exact only for nu = 0.5 (a\n"
          "UserWarning says so for any other nu).");
    mod.def("keld_sn_par", {arg("mean"), arg("variance"), arg("skew")}, sn_par,
          "keld_sn_par(mean, variance, skew)\n\n"
          "Skew-normal location xi, scale omega and shape alpha from mean, variance and skewness,\n"
          "element by element; a skewness beyond +-0.99 is clipped with a UserWarning.");
    mod.def("keld_sn_reparam", {arg("moments") = py::none(), arg("param") = py::none()}, sn_reparam,
          "keld_sn_reparam(moments=None, param=None)\n\n"
          "Skew-normal (xi, omega, alpha) from moments (mean, variance, skewness), or the moments\n"
          "from `param` (xi, omega, alpha); exactly one must be given.");
}

}  // namespace velmor::ext::utils
