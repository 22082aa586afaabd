// velmor.safety.exposure: checks of the per-observation vectors of a fit (scale, exposure,
// trial numbers, offsets, weights) and of a random component's weights.
#include <pykit/pykit.hpp>

#include "../common.hpp"
#include "velmor/core/safety/scan.hpp"

#include <functional>
#include <optional>

namespace py = pybind11;
namespace core = velmor::safety;
using pykit::arg;
using pykit::kwarg;

namespace velmor::ext::safety::exposure {

// Scale values may exceed 1 for xbinomial by this much without being refused.
constexpr double xbinomial_scale_bound = 1.0 + 1e-12;

using Rule = std::function<std::vector<double>(std::span<const double>)>;

// ---------------------------------------------------------------------------------------------
// scale

py::object enforce_scale_usage(pykit::Args& a) {
    // Names are compared exactly, so several flags can be true at once when a fit has several
    // likelihoods.
    py::list names = requested_families(a);
    const bool has_gaussian = requested(names, "gaussian");
    const bool has_xbinomial = requested(names, "xbinomial");
    const bool has_gamma = requested(names, "gamma");
    const bool has_beta = requested(names, "beta");
    const bool has_logistic = requested(names, "logistic");
    const bool has_t = requested(names, "t");
    const bool has_nbinomial = requested(names, "nbinomial");

    py::object scale = entry(a["kwargs"], "scale");
    // With none of these likelihoods the mere presence of a scale is refused, before its values
    // are read; an absent or None scale passes.
    if (!(has_gaussian || has_xbinomial || has_gamma || has_beta || has_logistic || has_t || has_nbinomial)) {
        if (scale.is_none()) return py::none();
        refuse(a, "'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, logistic, or t "
                  "likelihoods.");
    }
    if (scale.is_none()) return py::none();

    // The helper's result may be an array or another iterable; helper_doubles turns either into
    // one flat vector for the scans.
    pykit::F64Array values = helper_doubles(a.g("_normalize_positive_sequence")("scale", scale));
    // One likelihood of this group is enough to apply the strict rule to the whole vector: with
    // gaussian and gamma together a scale of 0 is refused, though gamma alone would accept it.
    if (has_gaussian || has_logistic || has_t || has_nbinomial) {
        auto bad = scan(values, [](auto v) { return core::not_finite_positive(v); });
        if (!bad.empty()) {
            refuse(a, "all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; "
                      "found invalid values " + display(bad) + ".");
        }
        return py::none();
    }
    // Above 1 is judged only for xbinomial, and +inf is refused there by that rule.
    const double upper = has_xbinomial ? xbinomial_scale_bound : std::numeric_limits<double>::infinity();
    // One pass collects both kinds of offender. For xbinomial 1.0000000000005 is within the bound
    // and passes as rounding noise, while 1.001 lands in above.
    auto r = scan(values, [&](auto v) { return core::nonnegative_with_upper(v, upper, !has_xbinomial); });
    // Values below are reported first, so for xbinomial a scale of [-1, 2] produces the message
    // about -1.
    if (!r.below.empty()) {
        refuse(a, "'scale' must be non-negative for xbinomial/gamma/beta; found invalid values " +
                      display(r.below) + ".");
    }
    if (!r.above.empty()) {
        refuse(a, "'scale' entries for xbinomial must be <= 1; found values above 1: " + display(r.above) + ".");
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// exposure

py::object enforce_exposure_usage(pykit::Args& a) {
    py::list names = requested_families(a);
    const bool has_poisson = requested(names, "poisson");
    const bool has_nbinomial = requested(names, "nbinomial");
    // One likelihood that takes an exposure admits 'E' for the whole request; its values are
    // judged by the separate poisson and nbinomial checks.
    if (has_poisson || has_nbinomial) return py::none();
    if (!entry(a["kwargs"], "E").is_none()) {
        refuse(a, "'E' (exposure) is only permitted for poisson or nbinomial likelihoods.");
    }
    return py::none();
}

// The observation count from the caller's keywords, compared with `length` when it is known.
bool length_differs(pykit::Args& a, std::size_t length, py::object& n_obs) {
    // Handed back through the reference so that the caller can print the count in its message
    // without inferring it a second time.
    n_obs = a.g("_infer_observation_count")(a["kwargs"]);
    // A count of None means it could not be determined, and then no length is called different.
    // The comparison is the interpreter's own, so n_obs needs no conversion to a C++ integer.
    return !n_obs.is_none() && py::int_(length).not_equal(n_obs);
}

// The wording that differs between the likelihoods sharing check_exposure. The members are plain
// pointers, not copies, so they must point to text that outlives the call, as string literals do.
struct ExposureTexts {
    const char* family;
    const char* empty;
    const char* not_positive;  // followed by the display and "."
    const char* length_tail;   // after the two counts
};

// Checks in a fixed order: likelihood requested, 'E' present, not empty, values positive and
// finite, length equal to the observation count. The first failure decides the message, and each
// later step relies on the earlier ones.
py::object check_exposure(pykit::Args& a, const ExposureTexts& t) {
    if (!requested(requested_families(a), t.family)) return py::none();
    py::object exposures = entry(a["kwargs"], "E");
    if (exposures.is_none()) return py::none();

    pykit::F64Array values = helper_doubles(a.g("_as_float_list")("E", exposures));
    // An empty vector has no offenders, so the scan below would let it through; it needs its own
    // refusal.
    if (values.size() == 0) refuse(a, t.empty);
    auto bad = scan(values, [](auto v) { return core::not_finite_positive(v); });
    if (!bad.empty()) refuse(a, std::string(t.not_positive) + display(bad) + ".");
    py::object n_obs;
    // Three exposures for four observations give "'E' length (3) must match number of observations
    // (4)" followed by the tail of the likelihood.
    if (length_differs(a, static_cast<std::size_t>(values.size()), n_obs)) {
        refuse(a, "'E' length (" + std::to_string(values.size()) + ") must match number of observations (" +
                      pykit::str(n_obs) + ")" + t.length_tail);
    }
    return py::none();
}

// Does nothing unless poisson is requested, so it can run beside the nbinomial check on the same
// keywords without judging for it.
py::object enforce_poisson_exposure(pykit::Args& a) {
    return check_exposure(a, {"poisson", "'E' (exposure) may not be empty.",
                              "'E' (exposure) must be strictly positive; found invalid values: ", "."});
}

// Differs from the poisson check only in the name it looks for and in its texts, which all mention
// nbinomial.
py::object enforce_nbinomial_exposure(pykit::Args& a) {
    return check_exposure(a, {"nbinomial", "'E' (exposure) may not be empty for nbinomial.",
                              "'E' (exposure) must be strictly positive for nbinomial; found invalid values: ",
                              " for nbinomial."});
}

// ---------------------------------------------------------------------------------------------
// binomial trials

// Without Ntrials every finite response value must be 0 or 1.
void check_binary_response(pykit::Args& a) {
    // Without a response there is nothing to show that the data are binary, so the missing trials
    // themselves are refused.
    py::object data = a.g("_extract_response_array")(a["kwargs"]);
    if (data.is_none()) refuse(a, "provide 'Ntrials' for aggregated binomial responses (currently missing).");

    // The closed interval from 0 to 1 with whole numbers only: 0 and 1 are inside, 0.5 and 2 are
    // outside.
    const core::Support binary{0.0, 1.0, false, false, true, true};
    std::vector<double> outside;
    // Left unset when numpy cannot read the data, which keeps that case apart from an array that
    // was read and is empty.
    std::optional<pykit::F64Array> values;
    try {
        values = flat_doubles(data);
    } catch (py::error_already_set& e) {
        // An ordinary conversion failure only selects the element-by-element route below; any
        // other error must reach the caller unchanged.
        if (!pykit::is_ordinary(e)) throw;
    }
    if (values) {
        // A limit of 1 is enough, because the message only says that such a value exists and does
        // not show it.
        outside = scan(*values, [&](auto v) { return core::outside_support(v, binary, 1); });
    } else {
        std::vector<double> converted;
        try {
            for (py::handle item : py::iter(data)) converted.push_back(pykit::to_float(item).cast<double>());
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            refuse_from(a, "could not interpret response when validating missing 'Ntrials'.", e);
        }
        // The converted values are already a C++ vector, so they go to the core scan directly,
        // with the same support and limit as the numpy route.
        outside = core::outside_support(converted, binary, 1);
    }
    if (!outside.empty()) {
        refuse(a, "aggregated binomial data requires 'Ntrials'; response contains values other than 0/1.");
    }
}

py::object enforce_binomial_trials(pykit::Args& a) {
    py::list names = requested_families(a);
    const bool requires_trials = requested_any(names, {"binomial", "xbinomial", "betabinomial", "nbinomial2"});
    py::object ntrials = entry(a["kwargs"], "Ntrials");
    if (!requires_trials) {
        if (ntrials.is_none()) return py::none();
        refuse(a, "'Ntrials' is only permitted for binomial/xbinomial/betabinomial/nbinomial2 likelihoods.");
    }
    // Missing trials are acceptable only for a 0/1 response; check_binary_response refuses
    // anything else, so returning from it means the check has passed.
    if (ntrials.is_none()) {
        check_binary_response(a);
        return py::none();
    }

    pykit::F64Array trials = helper_doubles(a.g("_as_float_list")("Ntrials", ntrials));
    if (trials.size() == 0) refuse(a, "'Ntrials' may not be empty for binomial models.");
    // One pass sorts offenders into two lists, and the non-positive ones are reported first: [0,
    // 2.5] gives the message about 0, and 2.5 is named only once the 0 is gone.
    auto r = scan(trials, [](auto v) { return core::trials(v); });
    if (!r.non_positive.empty()) {
        refuse(a, "'Ntrials' must be positive; found invalid values: " + display(r.non_positive) + ".");
    }
    if (!r.non_integer.empty()) {
        refuse(a, "'Ntrials' must be integers; found non-integer values: " + display(r.non_integer) + ".");
    }
    py::object n_obs;
    // The length is compared last, so a wrong value is reported ahead of a wrong count. An unknown
    // observation count skips the comparison.
    if (length_differs(a, static_cast<std::size_t>(trials.size()), n_obs)) {
        refuse(a, "'Ntrials' length (" + std::to_string(trials.size()) + ") must match number of observations (" +
                      pykit::str(n_obs) + ").");
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// offsets and weights

// The offenders of `rule` among the values of `value`: read by numpy when it can; otherwise
// element by element with the interpreter's float(), refusing with `unreadable` (chained to
// the conversion error) when that fails too.
std::vector<double> value_offenders(pykit::Args& a, py::handle value, const Rule& rule,
                                    const py::object& unreadable) {
    std::optional<pykit::F64Array> values;
    try {
        values = flat_doubles(value);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
    }
    // The rule runs here without the interpreter lock, so a rule passed to this function may work
    // on the doubles only and must not touch interpreter objects.
    if (values) return scan(*values, rule);

    std::vector<double> converted;
    try {
        // This route goes one level deep: each item must itself convert to a float, whereas numpy
        // would flatten nested rows.
        for (py::handle item : py::iter(value)) converted.push_back(pykit::to_float(item).cast<double>());
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        refuse_text_from(a, unreadable, e);
    }
    // The same rule judges both routes, so the verdict on a value does not depend on how it was
    // read.
    return rule(converted);
}

py::object enforce_offset_values(pykit::Args& a) {
    py::object offset = entry(a["kwargs"], "offset");
    if (offset.is_none()) return py::none();
    // Only finiteness is asked of an offset; negative values and zero pass.
    auto bad = value_offenders(a, offset, [](auto v) { return core::nonfinite(v); },
                               py::str("could not interpret 'offset' as numeric values."));
    if (!bad.empty()) {
        refuse(a, "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): " +
                      display(bad));
    }
    return py::none();
}

py::object enforce_weights_values(pykit::Args& a) {
    py::object weights = entry(a["kwargs"], "weights");
    if (weights.is_none()) return py::none();
    // Stricter than the rule for random component weights: zero, negative and non-finite entries
    // are all refused.
    auto bad = value_offenders(a, weights, [](auto v) { return core::not_finite_positive(v); },
                               py::str("could not interpret 'weights' as numeric values."));
    if (!bad.empty()) {
        refuse(a, "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to 5): " +
                      display(bad));
    }
    return py::none();
}

py::object enforce_random_weights_values(pykit::Args& a) {
    // The label is the caller's text: the messages are built as interpreter texts.
    const py::str label(a["label"]);
    // Only infinities are offenders here, so sign and zero are not judged. The conversion text is
    // built before the values are read because value_offenders takes it ready-made.
    auto bad = value_offenders(a, a["weights_vec"], [](auto v) { return core::infinite(v); },
                               py::str("could not interpret random effect '") + label + py::str("' weights as numeric values."));
    if (!bad.empty()) {
        refuse_text(a, py::str("random effect '") + label +
                      py::str("' weights must be finite; found Inf/-Inf entries (showing up to 5): " + display(bad)));
    }
    return py::none();
}

}  // namespace velmor::ext::safety::exposure

PYBIND11_MODULE(exposure, m) {
    using namespace velmor::ext::safety::exposure;
    m.doc() = "Exposure, trials, scale, and weights validation.";
    pykit::Module mod(m);
    mod.set("math", pykit::import("math"));
    // The checks look these helpers up by name through a.g, so every name used there has to be
    // present in this module.
    pykit::import_from(mod, "velmor.safety.errors", {"SafetyError"});
    pykit::import_from(mod, "velmor.safety.family", {"_normalize_family_spec"});
    pykit::import_from(mod, "velmor.safety.response", {"_extract_response_array"});
    pykit::import_from(mod, "velmor.safety.utils",
                 {"_as_float_list", "_infer_observation_count", "_normalize_positive_sequence"});

    // requested_families reads the families argument, so each check that calls it needs this
    // signature. The offset and weight checks do not call it and take their arguments alone.
    auto form1 = [] { return pykit::Signature{arg("kwargs").dict(), kwarg("families") = py::none()}; };
    mod.def("enforce_scale_usage", form1(), enforce_scale_usage);
    mod.def("enforce_exposure_usage", form1(), enforce_exposure_usage);
    mod.def("enforce_poisson_exposure", form1(), enforce_poisson_exposure);
    mod.def("enforce_nbinomial_exposure", form1(), enforce_nbinomial_exposure,
            "Validate exposure (E) for nbinomial likelihood: must be strictly positive.");
    mod.def("enforce_binomial_trials", form1(), enforce_binomial_trials);
    mod.def("enforce_offset_values", {arg("kwargs").dict()}, enforce_offset_values,
            "Validate that offset values are finite (no NaN/Inf).");
    mod.def("enforce_weights_values", {arg("kwargs").dict()}, enforce_weights_values,
            "Validate that weights values are strictly positive and finite.");
    mod.def("enforce_random_weights_values", {arg("weights_vec"), arg("label").str()}, enforce_random_weights_values,
            "Validate random effect weights: must be finite (NaN allowed, replaced with 0 upstream).");
}
