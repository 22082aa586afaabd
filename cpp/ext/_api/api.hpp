// velmor._api: the package's main module (the entry object, control and family normalisation,
// data and design preparation, and the model driver).
//
// The module is split by concern; each concern's file(s) define register_* functions that bind
// that concern's names on the module. module.cpp calls them in load order.
// Names that one concern uses from another (VelmorError, _MODELS_DB, the sibling modules) are
// looked up on the module when a function runs, never cached in C++.
#pragma once

#include <pykit/pykit.hpp>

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

// Calls the module-level name `name`, looked up now in the calling function's module.
template <typename... T>
py::object call(const pykit::Args& a, const char* name, T&&... args) {
    return a.g(name)(std::forward<T>(args)...);
}

// The engine executable from velmor.options' keld_call_builtin; a locator that finds none
// (FileNotFoundError, RuntimeError) becomes VelmorError with that error as its cause
// (environment.cpp).
py::object locate_engine(const pykit::Args& a);

// mapping.get(key): None when absent (a dict is read directly; any other mapping's own `get`
// is called, so a subclass's override is honoured).
py::object get(py::handle mapping, const char* key);

// raise VelmorError(message), the class looked up on the module now.
[[noreturn]] void raise_velmor_error(const pykit::Args& a, const std::string& message);

}  // namespace velmor::ext::api
