// Names from other modules, bound while a module loads or looked up when a body runs.
//
//   pykit::import(name)                     the module, imported now
//   pykit::import_from(mod, from, {names})  `from <from> import names` into `mod`; a leading dot
//                                           is relative to the module's package; a missing name
//                                           is the interpreter's ImportError
//   pykit::optional_import(name, attr)      the module (or its attribute), None when importing
//                                           raises an ordinary error (interrupts still stop)
//   pykit::is_own_function(a, name)         the module-level `name` is still the kit function this
//                                           module defined under that name (not replaced)
#pragma once

#include "pykit/function.hpp"
#include "pykit/module.hpp"

#include <initializer_list>

namespace pykit {

py::module_ import(const char* name);

void import_from(Module& mod, const char* from, std::initializer_list<const char*> names);

py::object optional_import(const char* name, const char* attr = nullptr);

bool is_own_function(const Args& a, const char* name);
// The same test for a function object in hand: made by the kit in module `module` as `name`.
bool is_own_function(py::handle f, py::handle module, const char* name);

}  // namespace pykit
