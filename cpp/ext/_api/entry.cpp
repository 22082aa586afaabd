// velmor._api: the entry object. Calling `velmor(...)` prints a one-time notice, folds the
// alias keywords control_family and control_fixed into control, runs the 33 input checks of
// the safety package (the gate) and hands the call, with the gate token, to _run_impl. Its
// other methods forward to utilities of sibling modules without touching arguments or results.
#include "api.hpp"

#include <array>
#include <string>
#include <vector>

namespace velmor::ext::api {

namespace {

using pykit::arg;

constexpr const char* kAnnouncement = "[Velmor] Running via Python interface (safety gate enabled).";

// Forwarding methods: the method, the module-level name of the function it calls (looked up
// at each call), and where that function comes from (for the docstring).
struct Forwarder {
    const char* method;
    const char* target;
    const char* source;
};

constexpr std::array<Forwarder, 19> kForwarders{{
    {"qinv", "_qinv", "velmor.qinv.qinv"},
    {"rw1", "_rw1", "velmor.utils.keld_rw1"},
    {"rw2", "_rw2", "velmor.utils.keld_rw2"},
    {"scale_model", "_scale_model", "velmor.scale_model.scale_model"},
    {"read_trellan_file", "_read_trellan_file", "velmor.trellan_io.read_trellan_file"},
    {"dmarginal", "_dmarginal", "velmor.pure.marginal_utils.keld_dmarginal"},
    {"emarginal", "_emarginal", "velmor.pure.marginal_utils.keld_emarginal"},
    {"hpdmarginal", "_hpdmarginal", "velmor.pure.marginal_utils.keld_hpdmarginal"},
    {"mmarginal", "_mmarginal", "velmor.pure.marginal_utils.keld_mmarginal"},
    {"marginal_fix", "_marginal_fix", "velmor.pure.marginal_utils.keld_marginal_fix"},
    {"marginal_transform", "_marginal_transform", "velmor.pure.marginal_utils.keld_marginal_transform"},
    {"pmarginal", "_pmarginal", "velmor.pure.marginal_utils.keld_pmarginal"},
    {"qmarginal", "_qmarginal", "velmor.pure.marginal_utils.keld_qmarginal"},
    {"rmarginal", "_rmarginal", "velmor.pure.marginal_utils.keld_rmarginal"},
    {"smarginal", "_smarginal", "velmor.pure.marginal_utils.keld_smarginal"},
    {"sfmarginal", "_sfmarginal", "velmor.pure.marginal_utils.keld_sfmarginal"},
    {"spline", "_spline", "velmor.pure.marginal_utils.keld_spline"},
    {"tmarginal", "_tmarginal", "velmor.pure.marginal_utils.keld_tmarginal"},
    {"zmarginal", "_zmarginal", "velmor.pure.marginal_utils.keld_zmarginal"},
}};

// One alias keyword and the section of `control` that it folds into.
struct ControlAlias {
    const char* alias;
    const char* section;
    const char* example;
    std::vector<const char*> allowed;  // empty: any key
};

// Folds kw[alias] into a copy of kw["control"][section]; the caller's objects stay unchanged.
// Messages carry the user's keys and kinds as interpreter texts.
void merge_control_alias(const pykit::Args& a, py::dict& kw, const ControlAlias& alias) {
    const std::string name = alias.alias;
    py::object value = kw.attr("pop")(alias.alias, py::none());
    if (value.is_none()) return;
    if (!PyDict_Check(value.ptr())) {
        raise_velmor_error(a, name + " must be a dict (e.g., " + alias.example + ").");
    }

    if (!alias.allowed.empty()) {
        py::list allowed;
        for (const char* key : alias.allowed) allowed.append(py::str(key));
        py::list unsupported;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            const bool known = PyUnicode_Check(item.first.ptr()) && allowed.contains(item.first);
            if (!known) unsupported.append(py::str(item.first));
        }
        if (py::len(unsupported) > 0) {
            raise_velmor_error(a, py::str("{} currently supports only {} fields; found unsupported key(s): {}.")
                                      .format(name, py::repr(a.g("sorted")(allowed)),
                                              py::str(", ").attr("join")(a.g("sorted")(unsupported))));
        }
    }

    py::object control = kw.attr("get")("control");
    py::dict merged;
    if (!control.is_none()) {
        if (!PyDict_Check(control.ptr())) raise_velmor_error(a, "'control' must be a dict when used with " + name + ".");
        merged = py::dict(a.g("dict")(control));
    }

    py::object current = merged.attr("get")(alias.section);
    py::dict section;
    if (pykit::truth(current)) {
        // A per-likelihood list (or any other non-mapping) cannot take one dictionary of
        // settings: say so instead of failing inside the dict constructor.
        if (!PyDict_Check(current.ptr())) {
            raise_velmor_error(a, py::str("{0} cannot be merged into control['{1}'], which is a {2}; give these "
                                          "settings either in {0} or in control['{1}'], not both.")
                                      .format(name, alias.section, py::type::of(current).attr("__name__")));
        }
        section = py::dict(a.g("dict")(current));
    }
    section.attr("update")(value);
    merged[alias.section] = section;
    kw["control"] = merged;
}

py::object entry_call(pykit::Args& a) {
    // The flag is set before the line is printed: printing lets other threads run, and a call
    // that begins meanwhile must not print it a second time.
    if (!pykit::truth(a.g("_ANNOUNCED"))) {
        if (PyDict_SetItemString(a.globals().ptr(), "_ANNOUNCED", Py_True) < 0) throw py::error_already_set();
        pykit::print_line(kAnnouncement);
    }

    py::dict kw = a["kwargs"];
    merge_control_alias(a, kw, {"control_family", "family", "{'variant': 1}", {}});
    merge_control_alias(a, kw,
                        {"control_fixed", "fixed", "{'prec.intercept': 1.0}",
                         {"prec.intercept", "prec_intercept", "prec", "mean.intercept", "mean_intercept", "mean"}});

    try {
        py::object families = py::none();
        for (const GateCheck& check : kGateChecks) {
            py::object fn = a.g(check.name);
            switch (check.args) {
                case GateArgs::Keywords: fn(kw); break;
                case GateArgs::ReturnsFamilies: families = fn(kw); break;
                case GateArgs::WithFamilies: fn(kw, py::arg("families") = families); break;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(a.g("SafetyError"))) throw;
        // The check's text as it stands: it may quote a user's text with lone surrogates.
        raise_from_text(a.g("VelmorError"), py::str(e.value()), e);
    }

    if (kw.contains("_safety_token")) {
        pykit::raise(PyExc_TypeError, "_run_impl() got multiple values for keyword argument '_safety_token'");
    }
    py::dict handover;
    handover["_safety_token"] = a.g("_SAFETY_GATE_TOKEN");
    for (auto item : kw) handover[item.first] = item.second;
    return call(a, "_run_impl", **handover);
}

py::object entry_run(pykit::Args& a) {
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(a["kwargs"].ptr()));
    return a["self"](**copy);
}

pykit::Body forwarder(const char* target) {
    return [target](pykit::Args& a) -> py::object {
        py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(a["kwargs"].ptr()));
        return a.g(target)(*a["args"], **kwargs);
    };
}

}  // namespace

void register_entry(pykit::Module& m) {
    pykit::ClassBuilder cls(m, "_VelmorInterface", py::tuple(), "Restricted public-facing API surface for Velmor.");
    cls.def("__call__", pykit::Signature{arg("self"), pykit::varkw("kwargs")}.returns(py::str("VelmorResult")),
            entry_call, "Alias of run: lets the entry object be called directly.");
    cls.def("run", pykit::Signature{arg("self"), pykit::varkw("kwargs")}.returns(py::str("VelmorResult")), entry_run,
            "Fit a model: velmor.run(model={...}, family=..., data=..., control={...}, ...).\n\n"
            "Keywords only. The call checks its inputs, writes the engine's model description into\n"
            "a fresh run directory, runs the engine and returns a VelmorResult.");
    for (const Forwarder& f : kForwarders) {
        std::string doc = std::string("Calls ") + f.source + " with the same arguments and returns its result\n(see help(" +
                          f.source + ")).";
        cls.def(f.method, pykit::Signature{arg("self"), pykit::varargs("args"), pykit::varkw("kwargs")},
                forwarder(f.target), doc.c_str());
    }
    cls.finish();
    m.set("velmor", m.g("_VelmorInterface")());
    py::list all;
    all.append("velmor");
    m.set("__all__", all);
}

}  // namespace velmor::ext::api
