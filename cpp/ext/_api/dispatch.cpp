// velmor._api: the run dispatch behind the entry object. _run_impl refuses callers that did
// not come through the gate, resolves model/formula and the reference model, and hands the
// run to the driver _core, directly or through _core_safe, which reruns a crashed engine
// once with conservative settings.
#include "api.hpp"

#include <array>
#include <string>
#include <utility>

namespace velmor::ext::api {

namespace {

using pykit::kwarg;

// The driver's keywords, in the order in which they are passed.
constexpr std::array<const char*, 27> kDriverKeywords{
    "model",   "family",   "data",         "quantiles",         "E",          "offset",       "scale",
    "weights", "Ntrials",  "strata",       "lp_scale",          "link_covariates", "verbose", "lincomb",
    "selection", "control", "keld_call",   "keld_arg",          "num_threads", "keep",        "working_directory",
    "silent",  "keld_mode", "debug",       "reuse_filenames_from", "dry_run",  "collect_results",
};

// The crash-retry settings: (section, key, value, replace a value the caller gave).
struct RetrySetting {
    const char* section;
    const char* key;
    py::object (*value)();
    bool always;
};

py::object text_gaussian() { return py::str("gaussian"); }
py::object text_eb() { return py::str("eb"); }
py::object text_plain() { return py::str("plain"); }
py::object tolerance() { return py::float_(0.01); }
py::object yes() { return py::bool_(true); }
py::object no() { return py::bool_(false); }

const std::array<RetrySetting, 16> kRetrySettings{{
    {"keld", "strategy", text_gaussian, false},
    {"keld", "int_strategy", text_eb, false},
    {"keld", "compute_initial_values", yes, true},
    {"keld", "force_diagonal", yes, true},
    {"keld", "optimise_strategy", text_plain, false},
    {"keld", "tolerance", tolerance, false},
    {"compute", "return_marginals", no, true},
    {"compute", "return_marginals_predictor", no, true},
    {"compute", "dic", no, true},
    {"compute", "cpo", no, true},
    {"compute", "po", no, true},
    {"compute", "waic", no, true},
    {"compute", "residuals", no, true},
    {"compute", "config", no, true},
    {"compute", "q", no, true},
    {"compute", "graph", no, true},
}};

py::object validate_safety_token(pykit::Args& a) {
    if (!a["token"].equal(a.g("_SAFETY_GATE_TOKEN"))) {
        raise_velmor_error(a,
                           "Velmor safety gate violation: direct calls to internal implementation are not allowed. "
                           "Use velmor(...) which enforces validation checks.");
    }
    return py::none();
}

py::object run_impl(pykit::Args& a) {
    call(a, "_validate_safety_token", a["_safety_token"]);

    py::object model = a["model"];
    const py::object& formula = a["formula"];
    if (!model.is_none() && !formula.is_none()) {
        raise_velmor_error(a, "Provide exactly one of 'model' or 'formula', not both.");
    }
    if (model.is_none()) model = formula;
    if (model.is_none()) {
        raise_velmor_error(a, "Missing model specification: provide 'model={...}' or 'formula={...}'.");
    }

    py::object reference = a["reuse_filenames_from"];
    if (reference.is_none()) reference = a.g("os").attr("environ").attr("get")("VELMOR_REFERENCE_MODEL");

    py::dict kw;
    for (const char* name : kDriverKeywords) {
        std::string key(name);
        if (key == "model") {
            kw[name] = model;
        } else if (key == "quantiles") {
            PyObject* fresh = PySequence_List(a["quantiles"].ptr());  // never the caller's or the default list
            if (!fresh) throw py::error_already_set();
            kw[name] = py::reinterpret_steal<py::list>(fresh);
        } else if (key == "reuse_filenames_from") {
            kw[name] = reference;
        } else if (key == "collect_results") {
            kw[name] = a["collect"];  // a flag: already True or False
        } else {
            kw[name] = a[key];
        }
    }
    return call(a, a.flag("safe") ? "_core_safe" : "_core", **kw);
}

// The value that the user set for `key` in a control section, in any spelling (dots or
// underscores); when several spellings are present, the last one wins, as when the control is
// normalised. Null when the key is absent. Keys that are not texts are passed over here; the
// control normalisation refuses them.
py::object spelled_value(const py::dict& section, const char* key) {
    py::str wanted(key);
    py::object found;
    for (auto item : section) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        if (underscored_key(item.first).equal(wanted)) found = py::reinterpret_borrow<py::object>(item.second);
    }
    return found;
}

// Removes every spelling of `key` other than `key` itself (dotted forms), so that the retry's
// own value is the one that the control normalisation sees.
void drop_other_spellings(py::dict& section, const char* key) {
    py::str wanted(key);
    py::list doomed;
    for (auto item : section) {
        if (!PyUnicode_Check(item.first.ptr()) || item.first.equal(wanted)) continue;
        if (underscored_key(item.first).equal(wanted)) doomed.append(item.first);
    }
    for (py::handle k : doomed) {
        if (PyDict_DelItem(section.ptr(), k.ptr()) < 0) throw py::error_already_set();
    }
}

// True when the caller's value already equals the retry's; a comparison that fails (an array,
// an object whose == raises) counts as a change.
bool same_value(const py::object& given, const py::object& retry) {
    if (!given) return false;
    bool same = false;
    pykit::guarded([&] {
        const int eq = PyObject_RichCompareBool(given.ptr(), retry.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        same = eq == 1;
    });
    return same;
}

// The rerun's control, and the settings it changed as "section.key=value" texts, in the order
// in which they were applied.
struct RetryControl {
    py::dict control;
    py::list changed;
};

// A new control for the rerun: a top-level copy of the caller's control with fresh copies of
// its keld, compute and predictor sections and the conservative settings applied. Deeper
// values are shared; the caller's dictionaries are never modified.
RetryControl retry_control(py::handle control) {
    RetryControl out;
    if (PyDict_Check(control.ptr()) && PyDict_Size(control.ptr()) > 0) {
        out.control = py::reinterpret_steal<py::dict>(PyDict_Copy(control.ptr()));
        if (!out.control) throw py::error_already_set();
    }
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::dict sections;
    for (const char* name : {"keld", "compute", "predictor"}) {
        py::object given = out.control.attr("get")(name);
        sections[name] = given.is_none() ? py::dict() : py::dict(dict_type(given));
    }
    auto apply = [&](const char* name, const char* key, py::object value, bool always) {
        py::dict section = sections[name];
        py::object given = spelled_value(section, key);
        if (given && !always) return;  // the caller's own value stands
        if (!same_value(given, value)) out.changed.append(py::str("{}.{}={!r}").format(name, key, value));
        drop_other_spellings(section, key);
        section[key] = value;
    };
    for (const RetrySetting& s : kRetrySettings) apply(s.section, s.key, s.value(), s.always);
    apply("predictor", "compute", py::bool_(false), true);
    for (const char* name : {"keld", "compute", "predictor"}) out.control[name] = sections[name];
    return out;
}

// Tells the caller that the result comes from the conservative rerun: the settings it changed
// (outputs such as dic or waic may be switched off) and why it ran.
void warn_about_the_rerun(const py::list& changed, py::error_already_set& crash) {
    py::object settings =
        py::len(changed) > 0 ? py::object(py::str(", ").attr("join")(changed)) : py::str("no setting changed");
    py::object message =
        py::str("The KELD run failed and was repeated once with conservative settings ({}); this result "
                "comes from the second run. First failure: {}")
            .format(settings, py::str(crash.value()));
    py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_RuntimeWarning), 1);
}

// While alive, the interpreter treats `exc` as the exception being handled, so that anything
// raised meanwhile gets it as its context, as inside an `except` block.
class HandlingException {
public:
    explicit HandlingException(py::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~HandlingException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    PyObject* previous_;
};

py::object core_safe(pykit::Args& a) {
    py::dict kwargs = a["kwargs"];
    try {
        return call(a, "_core", **kwargs);
    } catch (py::error_already_set& crash) {
        if (!crash.matches(a.g("VelmorCrashError"))) throw;
        HandlingException handling(crash.value());
        try {
            py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
            RetryControl retry = retry_control(kwargs.attr("get")("control"));
            kw["control"] = retry.control;
            py::object result = call(a, "_core", **kw);
            warn_about_the_rerun(retry.changed, crash);
            return result;
        } catch (py::error_already_set& second) {
            // An error set without passing through the interpreter's raise carries no
            // context yet: give it the first crash, as an `except` block would.
            PyObject* value = second.value().ptr();
            PyObject* context = PyException_GetContext(value);
            if (context) {
                Py_DECREF(context);
            } else if (value != crash.value().ptr()) {
                PyException_SetContext(value, Py_NewRef(crash.value().ptr()));
            }
            throw;
        }
    }
}

}  // namespace

void register_token_check(pykit::Module& m) {
    m.def("_validate_safety_token",
          pykit::Signature{pykit::arg("token").str().annotate(py::str("str"))}.returns(py::none()),
          validate_safety_token, "Refuse any token other than this process's gate token.");
}

void register_dispatch(pykit::Module& m) {
    m.def("_core_safe", pykit::Signature{pykit::varkw("kwargs")}.returns(py::str("VelmorResult")), core_safe,
          "Run _core; when the engine crashes, run it once more with conservative settings\n"
          "(Gaussian strategy, empirical Bayes integration, plain optimiser, diagonal forcing,\n"
          "no extra criteria) and warn (RuntimeWarning) with the settings it changed.");

    py::object none = py::none();
    auto opt = [](const char* name, const char* annotation) {
        return kwarg(name).annotate(py::str(annotation)) = py::none();
    };
    py::list quantiles;
    for (double q : {0.025, 0.5, 0.975}) quantiles.append(q);
    pykit::Signature sig{
        kwarg("_safety_token").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("model").dict().none_ok().annotate(py::str("Optional[Dict[str, Any]]")) = none,
        kwarg("formula").dict().none_ok().annotate(py::str("Optional[Dict[str, Any]]")) = none,
        kwarg("family").annotate(py::str("Union[str, List[str]]")) = py::str("gaussian"),
        opt("data", "Union[Dict[str, Any], 'pd.DataFrame', None]"),
        kwarg("quantiles").list().annotate(py::str("List[float]")) = quantiles,
        opt("E", "Optional[Any]"),
        opt("offset", "Optional[Any]"),
        opt("scale", "Optional[Any]"),
        opt("weights", "Optional[Any]"),
        opt("Ntrials", "Optional[Any]"),
        opt("strata", "Optional[Any]"),
        opt("lp_scale", "Optional[Any]"),
        opt("link_covariates", "Optional[Any]"),
        kwarg("verbose").flag().annotate(py::str("bool")) = false,
        opt("lincomb", "Optional[Any]"),
        opt("selection", "Optional[Any]"),
        kwarg("control").dict().none_ok().annotate(py::str("Optional[Dict[str, Any]]")) = none,
        kwarg("keld_call").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("keld_arg").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("num_threads").annotate(py::str("Union[str, int]")) = py::str("0:1"),
        kwarg("keep").flag().annotate(py::str("bool")) = false,
        kwarg("working_directory").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("silent").annotate(py::str("Union[int, bool]")) = 0,
        kwarg("keld_mode").str().annotate(py::str("str")) = py::str("compact"),
        kwarg("safe").flag().annotate(py::str("bool")) = true,
        kwarg("debug").flag().annotate(py::str("bool")) = false,
        kwarg("reuse_filenames_from").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("dry_run").flag().annotate(py::str("bool")) = false,
        kwarg("collect").flag().annotate(py::str("bool")) = true,
    };
    m.def("_run_impl", sig.returns(py::str("VelmorResult")), run_impl,
          "Internal run entry behind velmor(...): checks the gate token, resolves model/formula\n"
          "and the reference model, and hands the run to the driver.");
}

}  // namespace velmor::ext::api
