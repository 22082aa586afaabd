// velmor._api: the package's main module (the entry object, control and family normalisation,
// data and design preparation, and the model driver).
//
// The module is split by concern; each concern's file(s) define register_* functions that bind
// that concern's names on the module. module.cpp calls them in load order.
// Names that one concern uses from another (VelmorError, _MODELS_DB, the sibling modules) are
// looked up on the module when a function runs, never cached in C++.
#pragma once

#include <pykit/pykit.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace velmor::ext::api {

namespace py = pybind11;

// Load: the interpreter's standard modules, numpy and the optional libraries (load.cpp).
void bind_standard_modules(pykit::Module& m);  // os, sys, ..., Path, dataclass, combinations
void bind_numerics(pykit::Module& m);          // np; pd or None; sp or None with _HAVE_SCIPY
// Load: the sibling modules under their local names (load.cpp).
void bind_section_writers(pykit::Module& m);   // velmor.sections, with its own import error
void bind_siblings(pykit::Module& m);          // create_data_file .. safety, in load order
// Load: _ANNOUNCED, _MODELS_DB, the gate token, and the private name generator (load.cpp).
void bind_module_state(pykit::Module& m);
// Load: _validate_safety_token, then the three exception classes (dispatch.cpp, load.cpp).
void register_token_check(pykit::Module& m);
void register_exceptions(pykit::Module& m);

void register_environment(pykit::Module& m);  // engine directory, KELD_ variables, environment file
void register_rundir(pykit::Module& m);       // parent and run directories
void register_reference(pykit::Module& m);    // reference Model.ini search and reader
void register_result(pykit::Module& m);       // VelmorResult
void register_dispatch(pykit::Module& m);     // _core_safe, _run_impl
void register_entry(pykit::Module& m);        // _VelmorInterface, velmor, __all__

void register_control(pykit::Module& m);  // control tree, families, priors (control*.cpp)
void register_data(pykit::Module& m);     // data and design preparation (data*.cpp)
void register_driver(pykit::Module& m);   // _core and its stages (driver*.cpp)

// The gate: the 33 checks of the safety package, in the order in which the entry object runs
// them (and the load binds them). Each takes the call's keyword dictionary; `families` checks
// also take, as `families`, the likelihood names that enforce_allowed_family returned.
enum class GateArgs { Keywords, ReturnsFamilies, WithFamilies };

struct GateCheck {
    const char* name;
    GateArgs args;
};

inline constexpr std::array<GateCheck, 33> kGateChecks{{
    {"enforce_untested_arguments", GateArgs::Keywords},
    {"enforce_allowed_family", GateArgs::ReturnsFamilies},
    {"enforce_gaussian_hyperstructure", GateArgs::WithFamilies},
    {"enforce_gamma_hyperstructure", GateArgs::WithFamilies},
    {"enforce_gamma_support", GateArgs::WithFamilies},
    {"enforce_logistic_hyperstructure", GateArgs::WithFamilies},
    {"enforce_loglogistic_hyperstructure", GateArgs::WithFamilies},
    {"enforce_sn_hyperstructure", GateArgs::WithFamilies},
    {"enforce_t_hyperstructure", GateArgs::WithFamilies},
    {"enforce_beta_hyperstructure", GateArgs::WithFamilies},
    {"enforce_scale_usage", GateArgs::WithFamilies},
    {"enforce_compute_section", GateArgs::Keywords},
    {"enforce_exposure_usage", GateArgs::WithFamilies},
    {"enforce_poisson_exposure", GateArgs::WithFamilies},
    {"enforce_nbinomial_exposure", GateArgs::WithFamilies},
    {"enforce_binomial_trials", GateArgs::WithFamilies},
    {"enforce_binomial_quillon", GateArgs::WithFamilies},
    {"enforce_multiple_likelihood_response", GateArgs::WithFamilies},
    {"enforce_beta_support", GateArgs::WithFamilies},
    {"enforce_survival_response", GateArgs::WithFamilies},
    {"enforce_control_structure", GateArgs::WithFamilies},
    {"enforce_random_structure", GateArgs::Keywords},
    {"enforce_poisson_support", GateArgs::WithFamilies},
    {"enforce_nbinomial_support", GateArgs::WithFamilies},
    {"enforce_binomial_support", GateArgs::WithFamilies},
    {"enforce_exponential_support", GateArgs::WithFamilies},
    {"enforce_lognormal_support", GateArgs::WithFamilies},
    {"enforce_weibull_support", GateArgs::WithFamilies},
    {"enforce_loglogistic_support", GateArgs::WithFamilies},
    {"enforce_gaussian_support", GateArgs::WithFamilies},
    {"enforce_logistic_support", GateArgs::WithFamilies},
    {"enforce_t_support", GateArgs::WithFamilies},
    {"enforce_sn_support", GateArgs::WithFamilies},
}};

// The control sections that have a default factory in velmor.control_defaults, bound as
// "control_<section>_default", in load order. The first kMergedControlSections are merged into
// the control tree in this order; the factory of "vb" is bound but merged by no one.
inline constexpr std::array<const char*, 14> kControlSections{
    "compute", "predictor", "family", "keld",  "fixed",  "mode",  "expert",
    "hazard",  "lp_scale",  "pardiso", "stiles", "taucs", "numa", "vb",
};
inline constexpr std::size_t kMergedControlSections = 13;

// The module-level name of a section's default factory: "control_<section>_default".
inline std::string control_default_factory(const char* section) {
    return std::string("control_") + section + "_default";
}

// A control key in the tree's spelling: key.replace(".", "_"), the key's own method. Control
// keys are texts: any other key is a TypeError saying so (control_tree.cpp).
py::object underscored_key(py::handle key);

// Calls the module-level name `name`, looked up now in the calling function's module.
template <typename... T>
py::object call(const pykit::Args& a, const char* name, T&&... args) {
    return a.g(name)(std::forward<T>(args)...);
}

// The engine executable from velmor.options' keld_call_builtin; a locator that finds none
// (FileNotFoundError, RuntimeError) becomes VelmorError with that error as its cause
// (environment.cpp).
py::object locate_engine(const pykit::Args& a);
// The controlled variables' values now, as _keld_run_environment_set saves them ('' for an
// absent one) (environment.cpp).
py::dict controlled_values(const pykit::Args& a);
// The controlled variables in the process's environment block, which children started by exec
// inherit (nothing for an absent one), to be put back there once a run has handed out its values;
// and the whole environment for the engine: the block with the controlled variables as os.environ
// holds them (environment.cpp).
using InheritedValues = std::array<std::optional<std::string>, 11>;
InheritedValues inherited_controlled_values();
void restore_inherited_controlled_values(const InheritedValues& values) noexcept;
py::dict engine_environment(const pykit::Args& a);

// mapping.get(key): None when absent (a dict is read directly; any other mapping's own `get`
// is called, so a subclass's override is honoured).
py::object get(py::handle mapping, const char* key);

// raise VelmorError(message), the class looked up on the module now. A message that carries
// a user's text (a name, a key, a path) is passed as an interpreter string, never converted to
// std::string: such a text may hold lone surrogates.
[[noreturn]] void raise_velmor_error(const pykit::Args& a, const std::string& message);
[[noreturn]] void raise_velmor_error(const pykit::Args& a, py::handle message);
// raise type(message) from cause, the message an interpreter string (load.cpp).
[[noreturn]] void raise_from_text(py::handle type, py::handle message, py::error_already_set& cause);

}  // namespace velmor::ext::api
