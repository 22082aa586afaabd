// The binding kit: the one place that knows how the package's Python functions take
// arguments, check kinds, format values the interpreter's way, look names up late, take
// arrays and paths, and raise errors. Every extension module uses it for all of these.
//
//   function.hpp  signatures (arg, kwarg, kinds, defaults) and kit functions
//   module.hpp    pykit::Module (def, set, g, bind_in_order/finish), classes, exception classes
//   arrays.hpp    typed contiguous numpy arrays, views, new and read-only results
//   imports.hpp   import, import_from, optional_import, is_own_function
//   paths.hpp     fs_path: a path's bytes by os.fsencode's rules
//   errors.hpp    raise, raise_from, raise_in_context, raise_os_error; core errors translated
//   text.hpp      repr, str, format, int()/float() of text, warnings, print, truth
//   gil.hpp       ReleasedGil: the release of the interpreter lock, safe at the program's end
//
// The module pattern. The module velmor.<path> is the folder cpp/ext/<path>/; its code lives
// in namespace velmor::ext::<name> (the last part of the path). module.cpp reads as the
// module's table of contents: the docstring, the names it imports, then one call per concept:
//
//     PYBIND11_MODULE(name, m) {
//         pykit::Module mod(m);
//         pykit::import_from(mod, "velmor.safety.errors", {"SafetyError"});
//         velmor::ext::name::register_readers(mod);
//         velmor::ext::name::register_writers(mod);
//     }
//
// Each register_<concept>(pykit::Module&) lives in <concept>.cpp with the bodies it binds;
// adding a function to a module means adding its body and one mod.def(...) to the file of its
// concept. Where the functions must appear in a fixed order, module.cpp lists it once with
// mod.bind_in_order({...}) and calls mod.finish() after the register calls.
//
// Bodies do not catch core errors: a velmor::Error that escapes becomes the interpreter's
// error of its kind. A module split between plain Python and C++ keeps its Python in
// src/velmor/<path>/ and its kernels in a private extension module `<path>/_native`, which
// follows the same pattern; the Python side imports from `._native`, never the reverse.
#pragma once

#include "pykit/arrays.hpp"
#include "pykit/errors.hpp"
#include "pykit/function.hpp"
#include "pykit/gil.hpp"
#include "pykit/imports.hpp"
#include "pykit/module.hpp"
#include "pykit/paths.hpp"
#include "pykit/text.hpp"
