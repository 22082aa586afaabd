// velmor._api: the package's main module; this file is its table of contents.
//
// The load binds, in this order, every name that the module's functions look up when they
// run. A required import that fails stops the load with the error that the import raised;
// pandas, scipy.sparse and velmor.create_data_file are optional and bound to None when missing.
#include "api.hpp"

#include <cxxabi.h>

namespace api = velmor::ext::api;
namespace py = pybind11;

namespace {

void load(py::module_& m) {
    m.doc() = "The entry object velmor(...) and the model driver behind it.";
    pykit::Module mod(m);

    // os, sys, time, math, shutil, random, string, platform, subprocess, re, copy; Path,
    // dataclass, combinations.
    api::bind_standard_modules(mod);
    // np (required); pd, or None; sp and _HAVE_SCIPY.
    api::bind_numerics(mod);
    // The 22 names of velmor.sections; a failure becomes the section writers' import error.
    api::bind_section_writers(mod);
    // _create_data_file (optional), the 14 control_*_default factories, keld_call_builtin,
    // _qinv, _rw1 and _rw2, _scale_model, the 14 marginal utilities, _read_trellan_file,
    // _KELDModels, _is_keld_surv, keld_read_graph, SafetyError and the 33 gate checks.
    api::bind_siblings(mod);
    // _ANNOUNCED, _MODELS_DB, _secrets and _SAFETY_GATE_TOKEN, _NAME_RANDOM.
    api::bind_module_state(mod);
    // _validate_safety_token; VelmorError, VelmorCrashError, VelmorCollectError.
    api::register_token_check(mod);
    api::register_exceptions(mod);
    // Control tree, family and prior normalisation (with _PRIOR_ALIASES, _FAMILY_HYPER_KEYS).
    api::register_control(mod);
    // _ENV_EXPORT_PATTERN, _ENV_CONTROLLED_VARS, _MIMALLOC_DEFAULTS and the engine-environment
    // functions; the run directory; the reference model.
    api::register_environment(mod);
    api::register_rundir(mod);
    api::register_reference(mod);
    // Data and design preparation (with _stack_extra_constraints).
    api::register_data(mod);
    // VelmorResult.
    api::register_result(mod);
    // _core, then _core_safe and _run_impl.
    api::register_driver(mod);
    api::register_dispatch(mod);
    // _VelmorInterface, the entry object velmor, __all__ = ["velmor"].
    api::register_entry(mod);
}

// The import system's entry point. Unlike the usual binding macro, a failed load reaches the
// importer as raised (not wrapped in a generic "initialization failed"), and every import runs
// the whole load again on a fresh module.
int exec_module(PyObject* module) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        load(m);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (abi::__forced_unwind&) {
        // The interpreter ended this thread, a daemon thread that loads the module while the
        // program ends; as a kit call does then, it waits without touching the interpreter.
        pykit::detail::wait_forever();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_api", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__api() { return PyModuleDef_Init(&module_def); }
