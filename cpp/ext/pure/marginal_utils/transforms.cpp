// The marginal of a strictly monotone function of the variable.
#include "marginal_utils.hpp"

#include <cmath>

namespace velmor::ext::marginal_utils {

namespace {

// Both entry points call this before they read the marginal or evaluate fun, so a bad step fails
// early.
double step_argument(const Args& a) {
    const double h = a["h_diff"].cast<double>();
    // Written as a negated range test so that NaN is refused too: every comparison with NaN is
    // false. The ends 0 and 1 are refused as well.
    if (!(h > 0 && h < 1)) pykit::raise(PyExc_ValueError, "h_diff must lie in (0, 1), got " + pykit::float_repr(h));
    return h;
}

// The derivative of fun at x: jacobian(x) when given, else difference quotients with the step
// h times the marginal's range, kept inside the range so that fun is only called where X lives.
std::vector<double> slopes(const Args& a, const vm::Marginal& m, py::handle jacobian, const std::vector<double>& x,
                           double h) {
    // With a jacobian the step h plays no part, and fun is not called again beyond the one
    // evaluation in transformed.
    if (!jacobian.is_none()) return call_on_points(a, "jacobian", jacobian, x);
    // The step is relative to the range: with bounds 0 and 10, h = 0.001 asks for a step of 0.01.
    // The same `at` goes on to difference_quotients, so the quotients belong to the points where
    // fun was really evaluated.
    const vm::DifferencePoints at = vm::difference_points(x, h * (m.upper() - m.lower()), m.lower(), m.upper());
    const std::vector<double> plus = call_on_points(a, "fun", a["fun"], at.plus);
    const std::vector<double> minus = call_on_points(a, "fun", a["fun"], at.minus);
    return vm::difference_quotients(at, plus, minus);
}

// The common last stage of both entry points. The caller's functions run first, outside compute;
// the lambda then works on plain vectors only. A density of 0.4 at a point where the slope is -2
// becomes 0.4 / 2 = 0.2 at fun(x).
py::object transformed(const Args& a, const vm::Marginal& m, Form form, const std::vector<double>& x, py::handle jacobian,
                       double h) {
    const std::vector<double> gx = call_on_points(a, "fun", a["fun"], x);
    const std::vector<double> slope = slopes(a, m, jacobian, x, h);
    const vm::Table t = compute([&] {
        // Sized before the call because evaluate_density fills it in place, one value for each
        // point of x.
        std::vector<double> density(x.size());
        vm::evaluate_density(m, x, density, false);
        return vm::transformed_table(x, density, gx, slope, "fun");
    });
    return table_result(a, form, t.x, t.y);
}

py::object tmarginal(Args& a) {
    require_callable(a, "fun");
    const long long n = a.integer("n");
    // This must come before the cast to std::size_t below, where a negative n would wrap round to
    // a huge count.
    if (n < 2) pykit::raise(PyExc_ValueError, "n must be at least 2, got " + std::to_string(n));
    // Compared as an interpreter text: the caller's method may hold characters that have no
    // UTF-8 form (lone surrogates), and repr() escapes them in the message.
    PyObject* method = a["method"].ptr();
    // The comparison returns 0 on equality. Whatever equals neither name is refused, so below a
    // false `quantile` can only mean 'linear'.
    const bool quantile = PyUnicode_CompareWithASCIIString(method, "quantile") == 0;
    if (!quantile && PyUnicode_CompareWithASCIIString(method, "linear") != 0) {
        pykit::raise(PyExc_ValueError, "method must be 'quantile' or 'linear', got " + pykit::repr(a["method"]));
    }
    const double h = step_argument(a);
    // Has no value until marginal_argument fills it in; table_result needs it to return the table
    // in the form the marginal came in.
    Form form;
    const vm::Marginal m = marginal_argument(a, &form);
    const vm::Spacing spacing = quantile ? vm::Spacing::Quantile : vm::Spacing::Linear;
    const std::vector<double> x = compute([&] { return vm::transform_points(m, static_cast<std::size_t>(n), spacing); });
    // None as the jacobian sends slopes down the difference branch, so h is in use on each call.
    return transformed(a, m, form, x, py::none(), h);
}

py::object marginal_transform(Args& a) {
    require_callable(a, "fun");
    // None is the default and means "take differences", so only a given value has to be callable.
    // h_diff is checked below even when a jacobian makes it unused.
    if (!a.is_none("jacobian")) require_callable(a, "jacobian");
    const double h = step_argument(a);
    Form form;
    const vm::Marginal m = marginal_argument(a, &form);
    // The points are those of the marginal's own table, held by the local m, which lives until the
    // call returns.
    return transformed(a, m, form, m.table().x, a["jacobian"], h);
}

// The cube root of the float64 epsilon: the step of central differences that balances their
// truncation error against rounding.
const double kDefaultStep = std::cbrt(2.220446049250313e-16);

}  // namespace

void register_transforms(pykit::Module& mod) {
    mod.def("keld_tmarginal",
            {arg("fun"), arg("marginal"), arg("n").integer() = 1024, arg("h_diff").real() = kDefaultStep,
             arg("method").str() = "quantile"},
            tmarginal,
            "Marginal of Y = fun(X) for a strictly monotone fun, as a table of n points: X is\n"
            "taken at n points of its range (method 'quantile': at evenly spaced probabilities\n"
            "from 0 to 1, dense where the mass is; 'linear': evenly spaced), and Y has the\n"
            "density f(x) / |fun'(x)| at fun(x), the Jacobian of the change of variable. fun is\n"
            "called with float64 arrays and returns one value per point; its derivative is\n"
            "taken by central differences with the step h_diff times the marginal's range,\n"
            "kept inside the range. The table comes back sorted by y, in the form the marginal\n"
            "came in. ValueError when fun is not finite or not strictly monotone there.");
    mod.def("keld_marginal_transform",
            {arg("fun"), arg("marginal"), arg("jacobian") = py::none(), arg("h_diff").real() = kDefaultStep},
            marginal_transform,
            "Table of Y = fun(X) at the table's own points: fun(x) with the density\n"
            "f(x) / |fun'(x)| for each point x of the cleaned table, sorted by fun(x), in the\n"
            "form the marginal came in. `jacobian`, when given, is fun' (called with an array,\n"
            "one value per point); otherwise fun' is taken by central differences as in\n"
            "keld_tmarginal. Unlike keld_tmarginal no new points are chosen, so the table keeps\n"
            "the resolution of the given one. fun must be strictly monotone over the table.");
}

}  // namespace velmor::ext::marginal_utils
