// Intervals, expectations, the mode and the summary statistics of a marginal.
#include "marginal_utils.hpp"

#include <cmath>
#include <limits>

namespace velmor::ext::marginal_utils {

namespace {

// Reduces a marginal to intervals, expectations, its mode or a dict of summary statistics. The
// marginal is built from the argument first, the core then computes with the GIL released, and
// Python objects are made from the results afterwards. The expectation differs in that it calls
// back into Python: the user's function is evaluated on the marginal's own grid with the GIL held,
// and the core then integrates the returned values.
py::object hpdmarginal(Args& a) {
    F64Array p = numbers_argument(a, "p");
    const double* pv = p.data();
    const auto count = static_cast<std::size_t>(p.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Zero is refused, unlike in qmarginal. NaN passes both comparisons and is dealt with in
        // the loop below.
        if (pv[i] <= 0 || pv[i] > 1) pykit::raise(PyExc_ValueError, "p must lie in (0, 1], got " + pykit::float_repr(pv[i]));
    }
    const vm::Marginal m = marginal_argument(a);
    std::vector<py::ssize_t> shape(p.shape(), p.shape() + p.ndim());
    // One more axis holds low and high: p of shape (3,) gives (3, 2), and a plain number gives
    // (2,).
    shape.push_back(2);
    py::array_t<double> out(shape);
    // The pointer is fetched while the GIL is held; the loop then writes through it without
    // touching Python.
    double* o = out.mutable_data();
    compute([&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (std::isnan(pv[i])) {
                // A NaN probability gives NaN for both ends and does not reach the interval
                // search.
                o[2 * i] = o[2 * i + 1] = pv[i];
                continue;
            }
            const vm::Interval iv = m.shortest_interval(pv[i]);
            o[2 * i] = iv.low, o[2 * i + 1] = iv.high;
        }
    });
    return out;
}

py::object emarginal(Args& a) {
    require_callable(a, "fun");
    const vm::Marginal m = marginal_argument(a);
    // A view into m, not a copy, so m has to stay alive as long as grid is used.
    const std::span<const double> grid = m.grid();
    // One call with the whole grid, so fun has to work on arrays. It runs Python code and must
    // stay outside compute.
    py::object result = a["fun"](pykit::to_array(grid), *a["args"], **a["kwargs"]);
    F64Array values;
    try {
        values = pykit::asarray<double>(a.g("np"), result);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(PyExc_TypeError, "fun must return numbers (" + pykit::str(e.value()) + ")", e);
    }
    // A single number means a constant function, and the expectation of a constant is that
    // constant: a fun returning 3 gives 3.0 without integration. Returning here also makes
    // shape(0) valid below.
    if (values.ndim() == 0) return py::float_(values.data()[0]);
    if (static_cast<std::size_t>(values.shape(0)) != grid.size()) {
        pykit::raise(PyExc_ValueError, "fun must return one value (or one row of values) per point: given " +
                                           std::to_string(grid.size()) + " points it returned shape " +
                                           pykit::repr(values.attr("shape")));
    }
    // The axes after the first are flattened into columns. With 100 points and a result of shape
    // (100, 2, 3) this is 600 / 100 = 6 expectations.
    const std::size_t columns = static_cast<std::size_t>(values.size()) / grid.size();
    const std::span<const double> v(values.data(), static_cast<std::size_t>(values.size()));
    const std::vector<double> e = compute([&] { return vm::expectation(m, v, columns); });
    if (values.ndim() == 1) return py::float_(e[0]);
    // The first axis, the points, is dropped: shape (100, 2, 3) gives back an array of shape (2,
    // 3).
    py::array_t<double> out(std::vector<py::ssize_t>(values.shape() + 1, values.shape() + values.ndim()));
    std::copy(e.begin(), e.end(), out.mutable_data());
    return out;
}

py::object mmarginal(Args& a) {
    const vm::Marginal m = marginal_argument(a);
    return py::float_(compute([&] { return m.mode(); }));
}

// The probabilities of the summary's quantiles and their keys.
constexpr struct {
    double p;
    const char* key;
} kSummaryQuantiles[] = {
    {0.025, "quant0.025"}, {0.25, "quant0.25"}, {0.5, "quant0.5"}, {0.75, "quant0.75"}, {0.975, "quant0.975"},
};

py::object zmarginal(Args& a) {
    const vm::Marginal m = marginal_argument(a);
    // Collects plain C++ values so that one stretch without the GIL covers all the computing; the
    // dict needs the GIL and is filled afterwards.
    struct Summary {
        vm::Moments moments;
        double quantiles[std::size(kSummaryQuantiles)];
        double mode;
    };
    const Summary s = compute([&] {
        Summary out{m.moments(), {}, m.mode()};
        for (std::size_t k = 0; k < std::size(kSummaryQuantiles); ++k) out.quantiles[k] = m.quantile(kSummaryQuantiles[k].p);
        return out;
    });
    py::dict out;
    out["mean"] = s.moments.mean;
    out["sd"] = s.moments.sd;
    // Index k pairs a value with its key, as the loop above used the same table. A row added to
    // kSummaryQuantiles extends both the array and the dict, but the docstring below lists the
    // keys by hand.
    for (std::size_t k = 0; k < std::size(kSummaryQuantiles); ++k) out[kSummaryQuantiles[k].key] = s.quantiles[k];
    out["mode"] = s.mode;
    return out;
}

}  // namespace

void register_summaries(pykit::Module& mod) {
    mod.def("keld_hpdmarginal", {arg("p"), arg("marginal")}, hpdmarginal,
            "Highest-density intervals: for each probability in p (a number or an array, each in\n"
            "(0, 1]) the shortest interval [low, high] with P(low <= X <= high) = p. For a\n"
            "unimodal density this is the interval of highest density; a multimodal density's\n"
            "highest-density region may be a union of intervals, of which this gives the\n"
            "shortest single interval. The result has the shape of p with one more axis of\n"
            "length 2 (low, high); p = 1 gives the table's range.");
    // Further positional and keyword arguments are gathered into args and kwargs, which emarginal
    // unpacks into its call of fun.
    mod.def("keld_emarginal", {arg("fun"), arg("marginal"), pykit::varargs("args"), pykit::varkw("kwargs")}, emarginal,
            "Expectation E[fun(X, *args, **kwargs)] under the marginal. fun is called once with\n"
            "a float64 array of integration points and returns one value per point (a float\n"
            "comes back) or one row of values per point, an array of shape (points, ...) (an\n"
            "array of the row's shape comes back, one expectation per entry). The integration\n"
            "weights are exact for functions linear between neighbouring points.");
    mod.def("keld_mmarginal", {arg("marginal")}, mmarginal,
            "Mode of the marginal: the point of the table's range where the log-density spline\n"
            "is highest (an end of the range for a monotone density).");
    mod.def("keld_zmarginal", {arg("marginal")}, zmarginal,
            "Summary statistics of the marginal as a dict of floats: 'mean', 'sd', the\n"
            "quantiles 'quant0.025', 'quant0.25', 'quant0.5', 'quant0.75', 'quant0.975' and\n"
            "'mode'.");
}

}  // namespace velmor::ext::marginal_utils
