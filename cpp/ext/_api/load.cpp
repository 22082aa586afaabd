// velmor._api: what the load binds before the module's own functions exist: the standard
// modules, numpy and the optional libraries, the sibling modules under their local names, the
// module state (announcement flag, model registry, gate token, name generator) and the
// exception classes.
#include "api.hpp"

#include <array>
#include <utility>

namespace velmor::ext::api {

namespace {

// The sibling module `velmor<relative>`, imported relative to this module's package.
py::object import_sibling(pykit::Module& m, const char* relative) {
    py::str package = py::str(m.mod().attr("__name__")).attr("rpartition")(".")[py::int_(0)];
    return py::module_::import("importlib").attr("import_module")(relative, package);
}

// `from <module> import name as local` (pykit::import_from binds names as they are); a missing
// name is the interpreter's import error.
void bind_from(pykit::Module& m, py::handle module, const char* name, const std::string& local) {
    if (!py::hasattr(module, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name,
                     module.attr("__name__").ptr());
        throw py::error_already_set();
    }
    m.mod().attr(local.c_str()) = module.attr(name);
}

// The section writers as the module names them: (name in velmor.sections, local name).
constexpr std::array<std::pair<const char*, const char*>, 22> kSectionNames{{
    {"keld_secsep", "keld_secsep"},
    {"keld_problem_section", "problem_section"},
    {"keld_data_section", "data_section"},
    {"keld_predictor_section", "predictor_section"},
    {"keld_ffield_section", "ffield_section"},
    {"keld_linear_section", "linear_section"},
    {"keld_lp_scale_section", "lp_scale_section"},
    {"keld_keld_section", "keld_section"},
    {"keld_mode_section", "mode_section"},
    {"keld_expert_section", "expert_section"},
    {"keld_lincomb_section", "lincomb_section"},
    {"keld_update_section", "update_section"},
    {"keld_pardiso_section", "pardiso_section"},
    {"keld_stiles_section", "stiles_section"},
    {"keld_taucs_section", "taucs_section"},
    {"keld_numa_section", "numa_section"},
    {"keld_write_trellan_file", "write_trellan_file"},
    {"keld_copy_file_for_section", "copy_file_for_section"},
    {"keld_copy_dir_for_section_spde", "copy_dir_for_section_spde"},
    {"keld_version", "keld_version"},
    {"keld_os_type", "keld_os_type"},
    {"keld_model_properties", "keld_model_properties"},
}};

// The marginal utilities, in the order the module binds them; local name: "_" + name
// without the "keld_" prefix.
constexpr std::array<const char*, 14> kMarginalUtilities{
    "keld_dmarginal", "keld_emarginal", "keld_hpdmarginal", "keld_mmarginal", "keld_marginal_fix",
    "keld_marginal_transform", "keld_pmarginal", "keld_qmarginal", "keld_rmarginal", "keld_smarginal",
    "keld_sfmarginal", "keld_spline", "keld_tmarginal", "keld_zmarginal",
};

}  // namespace

void bind_standard_modules(pykit::Module& m) {
    for (const char* name : {"os", "sys", "time", "math", "shutil", "random", "string", "platform", "subprocess",
                             "re", "copy"}) {
        m.set(name, py::module_::import(name));
    }
    m.set("Path", py::module_::import("pathlib").attr("Path"));
    m.set("dataclass", py::module_::import("dataclasses").attr("dataclass"));
    m.set("combinations", py::module_::import("itertools").attr("combinations"));
}

void bind_numerics(pykit::Module& m) {
    m.set("np", py::module_::import("numpy"));
    m.set("pd", pykit::optional_import("pandas"));
    py::object sp = pykit::optional_import("scipy.sparse");
    m.set("sp", sp);
    m.set("_HAVE_SCIPY", py::bool_(!sp.is_none()));
}

void bind_section_writers(pykit::Module& m) {
    try {
        py::object sections = import_sibling(m, ".sections");
        for (const auto& [name, local] : kSectionNames) bind_from(m, sections, name, local);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(PyExc_ImportError,
                          "Could not import your previously converted section-writer functions. "
                          "Make sure the sections module (velmor.sections) is importable.",
                          e);
    }
}

void bind_siblings(pykit::Module& m) {
    m.set("_create_data_file", pykit::optional_import("velmor.create_data_file", "create_data_file"));

    py::object defaults = import_sibling(m, ".control_defaults");
    for (const char* section : kControlSections) {
        const std::string factory = std::string("control_") + section;
        bind_from(m, defaults, factory.c_str(), control_default_factory(section));
    }

    pykit::import_from(m, ".options", {"keld_call_builtin"});
    bind_from(m, import_sibling(m, ".qinv"), "qinv", "_qinv");

    py::object utils = import_sibling(m, ".utils");
    bind_from(m, utils, "keld_rw1", "_rw1");
    bind_from(m, utils, "keld_rw2", "_rw2");

    bind_from(m, import_sibling(m, ".scale_model"), "scale_model", "_scale_model");

    py::object marginals = import_sibling(m, ".pure.marginal_utils");
    for (const char* name : kMarginalUtilities) {
        bind_from(m, marginals, name, std::string("_") + (name + 5));  // keld_dmarginal -> _dmarginal
    }

    bind_from(m, import_sibling(m, ".trellan_io"), "read_trellan_file", "_read_trellan_file");
    bind_from(m, import_sibling(m, ".models"), "KELDModels", "_KELDModels");
    bind_from(m, import_sibling(m, ".surv"), "is_keld_surv", "_is_keld_surv");
    pykit::import_from(m, ".read_graph", {"keld_read_graph"});

    pykit::import_from(m, ".safety", {"SafetyError"});
    for (const GateCheck& check : kGateChecks) pykit::import_from(m, ".safety", {check.name});
}

void bind_module_state(pykit::Module& m) {
    m.set("_ANNOUNCED", py::bool_(false));
    m.set("_MODELS_DB", m.g("_KELDModels")());

    // The gate token lives only in this process's memory: 32 bytes of the host's
    // cryptographic source, as 64 lowercase hexadecimal characters.
    py::object secrets = py::module_::import("secrets");
    m.set("_secrets", secrets);
    m.set("_SAFETY_GATE_TOKEN", secrets.attr("token_hex")(32));

    // Names of throw-away run directories and of the run's own data files come from the
    // operating system's randomness: a fit never advances the user's seeded `random` stream,
    // and workers forked from one process never draw the same names (a generator seeded once
    // at load would be copied into every child in the same state).
    m.set("_NAME_RANDOM", m.g("random").attr("SystemRandom")());
}

void register_exceptions(pykit::Module& m) {
    pykit::make_exception(m, "VelmorError", PyExc_RuntimeError);
    pykit::make_exception(m, "VelmorCrashError", m.g("VelmorError"),
                          "Raised when the KELD binary crashes or returns non-zero.");
    pykit::make_exception(m, "VelmorCollectError", m.g("VelmorError"), "Raised when collecting KELD results fails.");
}

void raise_velmor_error(const pykit::Args& a, const std::string& message) { pykit::raise(a.g("VelmorError"), message); }

void raise_velmor_error(const pykit::Args& a, py::handle message) { pykit::raise(a.g("VelmorError"), message); }

void raise_from_text(py::handle type, py::handle message, py::error_already_set& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    py::object reason = cause.value();
    PyException_SetCause(exc.ptr(), Py_NewRef(reason.ptr()));
    PyException_SetContext(exc.ptr(), reason.release().ptr());
    pykit::raise_instance(exc);
}

}  // namespace velmor::ext::api
