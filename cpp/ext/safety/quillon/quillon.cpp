// velmor.safety.quillon: checks of the family control, control['family'], against the
// requested likelihoods: admitted keys, variant, hyperparameter block, beta censoring and link.
#include <pykit/pykit.hpp>

#include "../common.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace py = pybind11;
using pykit::arg;
using pykit::kwarg;

namespace velmor::ext::safety::quillon {

// ---------------------------------------------------------------------------------------------
// Tables

// Keys that one entry of the per-likelihood list form admits, by likelihood.
struct KeyRow {
    // Likelihoods listed together share one set of keys. A name belongs in one row only: the
    // lookup keeps the last row that matches.
    std::vector<const char*> names;
    std::vector<const char*> keys;  // sorted by character code
};

// The table is built on the first call and shared afterwards; callers get a reference and must not
// change it.
const std::vector<KeyRow>& entry_keys() {
    static const std::vector<KeyRow> rows{
        {{"binomial", "xbinomial"}, {"link", "variant"}},
        {{"nbinomial"}, {"control.link", "hyper", "link", "variant"}},
        {{"nbinomial2"}, {"hyper", "link", "variant"}},
        {{"betabinomial"}, {"hyper", "link", "variant"}},
        {{"beta"}, {"beta.censor.value", "hyper", "link"}},
        {{"logistic"}, {"hyper", "link"}},
        {{"loglogistic", "loglogisticsurv"}, {"hyper", "link", "variant"}},
        {{"weibull", "weibullsurv"}, {"control.link", "hyper", "link", "variant"}},
        {{"exponential"}, {"link"}},
        {{"exponentialsurv"}, {"hyper", "link"}},
        {{"lognormal", "lognormalsurv"}, {"hyper", "link"}},
        {{"sn", "t", "gaussian"}, {"hyper", "link"}},
        {{"poisson"}, {"link"}},
        {{"gamma", "gammasurv"}, {"control.link", "hyper", "link"}},
    };
    return rows;
}

// Likelihoods that take a hyperparameter block ("nbinomial2" admits the key but not a value).
constexpr std::array<const char*, 16> hyper_likelihoods{
    "nbinomial", "betabinomial", "beta",        "logistic", "lognormal", "lognormalsurv",
    "weibull",   "weibullsurv",  "loglogistic", "loglogisticsurv", "sn", "t",
    "gaussian",  "gamma",        "gammasurv",   "exponentialsurv"};

// The link table: one row per likelihood, in the order the rows are checked.
struct LinkRow {
    const char* name;  // shown in the message
    // Several flags stand for more than one name, so a row picks its flag explicitly: the
    // loglogistic row uses has_loglogistic_only and is not triggered by loglogisticsurv.
    int flag;          // index into Flags
    std::vector<const char*> links;
};

// The values index both flag_names() and the flag array of the gate's check, so the order here
// must match the order of that table. flag_count has to stay last, since it gives the size of
// both.
enum Flag {
    has_binomial, has_nbinomial, has_nbinomial2, has_betabinomial, has_beta, has_logistic, has_loglogistic,
    has_loglogistic_only, has_loglogisticsurv, has_weibull, has_weibullsurv, has_exponential,
    has_exponentialsurv, has_lognormal, has_lognormalsurv, has_sn, has_t, has_gaussian, has_poisson,
    has_gamma, has_gammasurv, flag_count
};

// Likelihood names behind each flag, in flag order.
const std::array<std::vector<const char*>, flag_count>& flag_names() {
    // Matched to Flag by position alone. An entry inserted in the wrong place shifts the meaning
    // of every later flag, and one left out at the end leaves an empty list whose flag is never
    // set.
    static const std::array<std::vector<const char*>, flag_count> names{{
        {"binomial", "xbinomial"}, {"nbinomial"}, {"nbinomial2"}, {"betabinomial"}, {"beta"}, {"logistic"},
        {"loglogistic", "loglogisticsurv"}, {"loglogistic"}, {"loglogisticsurv"}, {"weibull"}, {"weibullsurv"},
        {"exponential"}, {"exponentialsurv"}, {"lognormal"}, {"lognormalsurv"}, {"sn"}, {"t"}, {"gaussian"},
        {"poisson"}, {"gamma"}, {"gammasurv"},
    }};
    return names;
}

const std::vector<LinkRow>& link_rows() {
    // Row order decides which message appears when a link fails for several likelihoods. Every
    // requested likelihood that has a row must accept the link: for gaussian with poisson, "log"
    // is in both rows, while "identity" is refused by the poisson row.
    static const std::vector<LinkRow> rows{
        {"beta", has_beta, {"cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit"}},
        {"exponential", has_exponential, {"default", "log"}},
        {"exponentialsurv", has_exponentialsurv, {"default", "log", "neglog"}},
        {"lognormal", has_lognormal, {"default", "identity"}},
        {"lognormalsurv", has_lognormalsurv, {"default", "identity"}},
        {"logistic", has_logistic, {"default", "identity"}},
        {"sn", has_sn, {"default", "identity"}},
        {"loglogistic", has_loglogistic_only, {"default", "log", "neglog"}},
        {"loglogisticsurv", has_loglogisticsurv, {"default", "log", "neglog"}},
        {"weibull", has_weibull, {"default", "log", "neglog", "quantile"}},
        {"weibullsurv", has_weibullsurv, {"default", "log", "neglog", "quantile"}},
        {"t", has_t, {"default", "identity"}},
        {"gaussian", has_gaussian, {"cauchit", "default", "identity", "log", "loga", "logit", "logoffset"}},
        {"poisson", has_poisson, {"default", "log", "logoffset", "quantile"}},
        {"binomial", has_binomial,
         {"cauchit", "ccloglog", "cgevit", "cloglog", "default", "gevit", "log", "loga", "logit", "logitoffset",
          "loglog", "powerlogit", "pquantile", "probit", "quantile", "robit", "sn", "sslogit"}},
        {"gamma", has_gamma, {"default", "log", "quantile"}},
        {"nbinomial", has_nbinomial, {"default", "log", "logoffset", "quantile"}},
        {"betabinomial", has_betabinomial,
         {"cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit", "robit", "sn"}},
        {"gammasurv", has_gammasurv, {"default", "log", "neglog", "quantile"}},
    };
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Helpers

py::set make_set(const std::vector<const char*>& names) {
    py::set out;
    for (const char* n : names) out.add(py::str(n));
    return out;
}

bool contains(const py::set& set, py::handle key) {
    // A negative result means an interpreter error is pending, for instance from hashing the key;
    // it has to be thrown, not read as absent.
    int r = PySet_Contains(set.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A key as text for a message; keys that are not text show in their repr. Messages that carry
// the caller's keys or names are built as interpreter texts: those may hold characters without
// a UTF-8 form (lone surrogates).
py::object key_text(py::handle key) { return PyUnicode_Check(key.ptr()) ? py::str(key) : py::repr(key); }

// The texts sorted by character code and joined by ", ", as an interpreter text.
py::object joined_text(const py::list& texts) {
    // The interpreter's sorted needs items that compare with each other; key_text guarantees this
    // by turning keys of any kind into text first.
    return py::str(", ").attr("join")(pykit::import("builtins").attr("sorted")(texts));
}

// True when `name` (a str) is the text `ascii`.
bool named(py::handle name, const char* ascii) { return PyUnicode_CompareWithASCIIString(name.ptr(), ascii) == 0; }

// The texts sorted by character code and joined by ", ".
std::string joined(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end(), [](const std::string& x, const std::string& y) {
        // UTF-8 byte order is code point order.
        return x < y;
    });
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += texts[i];
    }
    return out;
}

// Copies the names into strings, so joined can sort them without touching the shared tables.
std::vector<std::string> texts_of(const std::vector<const char*>& names) { return {names.begin(), names.end()}; }

// [0, 1] for a sorted set of small integers.
std::string int_list(const std::vector<int>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

bool int_in(py::handle value, const std::vector<int>& allowed) {
    for (int v : allowed) {
        // Compared as interpreter integers, so a value too large for a C++ int simply equals none
        // of the allowed ones instead of overflowing.
        if (py::int_(v).equal(value)) return true;
    }
    return false;
}

// int(value) the interpreter's way; an ordinary failure refuses with `message`, chained.
py::object variant_value(pykit::Args& a, py::handle value, const std::string& message) {
    try {
        // The conversion accepts whatever int() accepts, so the text "1" counts as 1. The
        // converted value is returned, and the range is left to the caller.
        return pykit::to_int(value);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        refuse_from(a, message, e);
    }
}

// float(value); a value of the wrong kind or a text that is no number refuses with `message`,
// chained; any other error (an integer too large for a double) passes through.
double censor_value(pykit::Args& a, py::handle value, const std::string& message) {
    try {
        return pykit::to_float(value).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        refuse_from(a, message, e);
    }
}

void check_censor_range(pykit::Args& a, double x, const std::string& where) {
    // Written as a negated test so that NaN is refused too, since every comparison with NaN is
    // false. 0 is accepted, 0.5 is not.
    if (!(x >= 0.0 && x < 0.5)) {
        refuse(a, where + "['beta.censor.value'] must be in [0, 0.5); got " + pykit::float_repr(x) + ".");
    }
}

// ---------------------------------------------------------------------------------------------
// One entry of the list form

py::object validate_single_family_control(pykit::Args& a) {
    const py::str name(a["family_name"]);
    py::dict block = py::reinterpret_borrow<py::dict>(a["family_block"]);
    // The path that starts each message: without an index it is control['family'], with index 1 it
    // is control['family'][1].
    const std::string where =
        a["idx"].is_none() ? std::string("control['family']") : "control['family'][" + pykit::str(a["idx"]) + "]";
    const py::str quoted = py::str("'") + name + py::str("'");

    // A name found in no row leaves this empty, and then any key in the block is refused.
    std::vector<const char*> keys;
    for (const KeyRow& row : entry_keys()) {
        if (std::find_if(row.names.begin(), row.names.end(), [&](const char* n) { return named(name, n); }) !=
            row.names.end()) {
            keys = row.keys;
        }
    }
    py::set allowed = make_set(keys);
    // All invalid keys are gathered before refusing, so one message names them together.
    py::list invalid;
    for (auto item : block) {
        if (!contains(allowed, item.first)) invalid.append(key_text(item.first));
    }
    if (py::len(invalid) != 0) {
        refuse_text(a, py::str(where + " only accepts {" + joined(texts_of(keys)) + "} for ") + quoted +
                           py::str(" likelihood; got invalid keys: {") + joined_text(invalid) + py::str("}."));
    }

    // Tested by presence, not by value: an explicit None goes to the integer conversion and is not
    // treated as absent, unlike hyper and beta.censor.value below.
    if (has_key(block, "variant")) {
        py::object v = variant_value(a, entry(block, "variant"), where + "['variant'] must be an integer (0 or 1).");
        // The allowed values start as 0 and 1; nbinomial adds 2, and nbinomial2 replaces the list
        // with 0 alone.
        std::vector<int> values{0, 1};
        if (named(name, "nbinomial")) values.push_back(2);
        if (named(name, "nbinomial2")) values = {0};
        if (!int_in(v, values)) {
            refuse_text(a, py::str(where + "['variant'] must be one of " + int_list(values) + " for ") + quoted +
                               py::str("."));
        }
    }

    py::object hyper = entry(block, "hyper");
    if (!hyper.is_none()) {
        // Likelihoods whose row lacks the hyper key were refused by the key check already, so this
        // catches nbinomial2, whose row admits the key; a None value passes for it.
        if (std::none_of(hyper_likelihoods.begin(), hyper_likelihoods.end(), [&](const char* n) { return named(name, n); })) {
            refuse_text(a, py::str(where + "['hyper'] is not valid for ") + quoted + py::str(" likelihood."));
        }
        // Only the outer type is checked; the contents of the block, or of the items in a list,
        // are not looked at here.
        if (!PyDict_Check(hyper.ptr()) && !PyList_Check(hyper.ptr())) {
            refuse(a, where + "['hyper'] must be a dict or list of dicts.");
        }
    }

    // No likelihood test is needed, because only the beta row admits this key and the key check
    // has already run.
    py::object censor = entry(block, "beta.censor.value");
    if (!censor.is_none()) {
        check_censor_range(a, censor_value(a, censor, where + "['beta.censor.value'] must be a number."), where);
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// The gate's check

// The list form: each non-empty entry is checked against the likelihood at its position.
void check_list_form(pykit::Args& a, const py::list& entries, const py::list& names) {
    // All entries are checked for type before the lengths are compared or any content is read, so
    // [{}, 5] with three likelihoods is refused for entry 1 and not for its length.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!PyDict_Check(py::handle(entries[i]).ptr())) {
            refuse(a, "control['family'][" + std::to_string(i) + "] must be a dict.");
        }
    }
    // Entries and likelihoods are paired by position, so the counts must agree before names[i] is
    // used below. Empty entries count as well.
    if (entries.size() != names.size()) {
        refuse(a, "control['family'] has " + std::to_string(entries.size()) + " entries but there are " +
                      std::to_string(names.size()) + " families.");
    }
    // Looked up by its module name, so each entry passes through the registered function and its
    // declared argument types.
    py::object validate = a.g("_validate_single_family_control");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        py::object e = entries[i];
        // An empty dict is a placeholder: it keeps later entries in line with their likelihoods
        // and asks for nothing to be checked.
        if (PyDict_Size(e.ptr()) == 0) continue;
        validate(names[i], e, i);
    }
}

py::object enforce_binomial_quillon(pykit::Args& a) {
    // The names are resolved before the control is looked at, so an error from the family helper
    // surfaces even when no control was given.
    py::list names = requested_families(a);

    py::object control = entry(a["kwargs"], "control");
    // Covers both an absent control and an empty one.
    if (!pykit::truth(control)) return py::none();
    if (!PyDict_Check(control.ptr())) return py::none();
    py::object block = entry(control, "family");
    if (block.is_none()) return py::none();

    // The list form is handled completely here, each entry against its own likelihood. The code
    // further down judges a single dict against all requested likelihoods together.
    if (PyList_Check(block.ptr())) {
        // A list subclass may override iteration; read its items through the sequence protocol.
        PyObject* items = PySequence_List(block.ptr());
        if (!items) throw py::error_already_set();
        check_list_form(a, py::reinterpret_steal<py::list>(items), names);
        return py::none();
    }
    // Only dicts and lists get this far without refusal; a tuple of dicts is refused here.
    if (!PyDict_Check(block.ptr())) {
        refuse(a, "control['family'] must be a dict (or list of dicts for multiple families).");
    }

    std::array<bool, flag_count> f{};
    bool any = false;
    for (int i = 0; i < flag_count; ++i) {
        f[i] = false;
        // One matching name is enough to set the flag, so a request for xbinomial alone sets
        // has_binomial.
        for (const char* n : flag_names()[i]) f[i] = f[i] || requested(names, n);
        any = any || f[i];
    }
    // When no requested name is in the tables there is nothing to compare the block with, and it
    // passes unchecked.
    if (!any) return py::none();

    // A key is admitted when at least one requested likelihood takes it. For poisson with beta the
    // result is hyper, beta.censor.value and link, with hyper and the censoring key owed to beta
    // alone.
    std::vector<const char*> keys;
    if (f[has_binomial] || f[has_betabinomial] || f[has_nbinomial] || f[has_nbinomial2] || f[has_loglogistic] ||
        f[has_weibull] || f[has_weibullsurv]) {
        keys.push_back("variant");
    }
    bool hyper_family = false;
    // nbinomial2 is left out on purpose of this flag: it admits the key just below, but
    // hyper_family stays false for it, so a value other than None is refused later.
    for (int i : {has_nbinomial, has_betabinomial, has_beta, has_logistic, has_weibull, has_weibullsurv,
                  has_lognormal, has_lognormalsurv, has_loglogistic, has_sn, has_t, has_gaussian, has_gamma,
                  has_gammasurv, has_exponentialsurv}) {
        hyper_family = hyper_family || f[i];
    }
    if (hyper_family || f[has_nbinomial2]) keys.push_back("hyper");
    if (f[has_beta]) keys.push_back("beta.censor.value");
    keys.push_back("link");
    if (f[has_gamma] || f[has_gammasurv] || f[has_weibull] || f[has_weibullsurv] || f[has_nbinomial]) {
        keys.push_back("control.link");
    }

    py::set allowed = make_set(keys);
    // Stops at the first key that is not admitted. The message lists the admitted keys and the
    // requested likelihoods, not the offending key.
    for (auto item : py::reinterpret_borrow<py::dict>(block)) {
        if (contains(allowed, item.first)) continue;
        py::list texts;
        // The join needs texts, and the requested names may hold items of another kind, so each
        // one is converted.
        for (py::handle n : names) texts.append(py::str(n));
        refuse_text(a, py::str("control['family'] only accepts " + joined(texts_of(keys)) + " for these likelihoods: ") +
                           py::str(", ").attr("join")(texts) + py::str("."));
    }

    if (has_key(block, "variant")) {
        py::object v = variant_value(a, entry(block, "variant"),
                                     "control['family']['variant'] must be an integer (0 or 1).");
        std::vector<int> values{0, 1};
        if (f[has_nbinomial]) values.push_back(2);
        // Comes last so that the narrowest rule wins: with nbinomial and nbinomial2 requested
        // together only 0 remains, although nbinomial alone would allow 0, 1 and 2.
        if (f[has_nbinomial2]) values = {0};
        if (!int_in(v, values)) {
            refuse(a, "control['family']['variant'] must be one of " + int_list(values) + " for the requested family.");
        }
    }

    py::object hyper = entry(block, "hyper");
    if (!hyper.is_none()) {
        // Reached with a false flag when nbinomial2 is the only requested likelihood that admits
        // the key; in other cases the key check has refused it before.
        if (!hyper_family) {
            refuse(a, "control['family']['hyper'] is only allowed for gaussian/gamma/gammasurv/exponentialsurv/"
                      "nbinomial/betabinomial/beta/logistic/lognormal/lognormalsurv/weibull/weibullsurv/loglogistic/"
                      "loglogisticsurv/sn/t.");
        }
        if (!PyDict_Check(hyper.ptr()) && !PyList_Check(hyper.ptr())) {
            refuse(a, "control['family']['hyper'] must be a dict or list of dicts.");
        }
    }

    if (f[has_beta] && has_key(block, "beta.censor.value")) {
        py::object censor = entry(block, "beta.censor.value");
        if (!censor.is_none()) {
            double x = censor_value(a, censor, "control['family']['beta.censor.value'] must be a number.");
            check_censor_range(a, x, "control['family']");
        }
    }

    py::object validate_link = a.g("_validate_link_for_family");
    // Every row is passed on with its flag, and the callee returns at once for likelihoods that
    // were not requested. The first row that rejects the link ends the check.
    for (const LinkRow& row : link_rows()) {
        validate_link(block, row.name, py::bool_(f[row.flag]), make_set(row.links));
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// The link of the single form against one likelihood's links

py::object validate_link_for_family(pykit::Args& a) {
    py::handle allowed = a["allowed_links"];
    // Tested before the block is read, so rows of likelihoods that were not requested can never
    // refuse anything.
    if (!a.flag("has_family")) return py::none();
    py::object block = a["family_block"];
    if (!has_key(block, "link")) return py::none();
    py::object link = entry(block, "link");
    if (link.is_none()) return py::none();
    py::object norm = a.g("_normalize_link_value")(link);
    // An absent link, an explicit None and a value that the helper normalizes to None are all
    // treated as no link given.
    if (norm.is_none()) return py::none();
    // The normalized form is what must be in the set, so spellings that the helper maps to an
    // admitted name pass. A negative result carries a pending interpreter error.
    int r = PySequence_Contains(allowed.ptr(), norm.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return py::none();
    // A set has no dependable order; sorting keeps the message the same from run to run.
    py::object sorted = pykit::import("builtins").attr("sorted")(allowed);
    // Shows the link as the caller wrote it, not its normalized form, so that it can be found in
    // the input.
    refuse_text(a, py::str("control['family']['link'] for ") + py::str(a["family_name"]) +
                       py::str(" must be one of " + pykit::repr(sorted) + "; got '") + py::str(link) + py::str("'."));
}

}  // namespace velmor::ext::safety::quillon

PYBIND11_MODULE(quillon, m) {
    using namespace velmor::ext::safety::quillon;
    m.doc() = "Family variant and link validation.";
    pykit::Module mod(m);
    // These imports, and the two underscore functions registered below, are looked up by name
    // through a.g; renaming one here breaks the checks when they run.
    pykit::import_from(mod, "velmor.safety.errors", {"SafetyError"});
    pykit::import_from(mod, "velmor.safety.family", {"_normalize_family_spec", "_normalize_link_value"});

    // idx may be left out for a block that is not part of a list, and the messages then carry no
    // position.
    mod.def("_validate_single_family_control",
            {arg("family_name").str(), arg("family_block").dict(), arg("idx") = py::none()},
            validate_single_family_control, "Validate a single control.family dict against a specific likelihood.");
    mod.def("enforce_binomial_quillon", {arg("kwargs").dict(), kwarg("families") = py::none()},
            enforce_binomial_quillon,
            "Check control['family'] against the requested likelihoods: admitted keys, variant, hyper,\n"
            "beta.censor.value and link.");
    mod.def("_validate_link_for_family",
            {arg("family_block").dict(), arg("family_name").str(), arg("has_family").flag(), arg("allowed_links").set()},
            validate_link_for_family, "Helper to validate link function for a specific family.");
}
