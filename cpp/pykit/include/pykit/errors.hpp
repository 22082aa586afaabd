// Raising the interpreter's errors from module bodies.
//
//   pykit::raise(type, message)                 raise type(message); `message` a C++ text or an
//                                               interpreter string (kept as it is, surrogates too)
//   pykit::raise_from(type, message, cause)     raise type(message) from cause
//   pykit::raise_in_context(type, message, cause)
//                                               raise type(message) while `cause` is handled
//                                               (cause becomes __context__, as in an except block)
//   pykit::raise_instance(exc)                  raise an existing exception object
//   pykit::raise_os_error(errnum, filename)     the OSError subclass for errno, as open() raises it
//   pykit::raise_no_memory(what)                MemoryError("cannot allocate <what>")
//   pykit::new_list(n, what)                    a new list of n empty slots (each to be set with
//                                               PyList_SET_ITEM), or raise_no_memory(what)
//   pykit::guarded(body)                        runs body; false when an ordinary error ended it
//
// Core errors (velmor::Error, see velmor/core/error.hpp) need no catch in a module: the kit
// translates them by their kind wherever a kit function's body lets one escape.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <string>

namespace pykit {

namespace py = pybind11;

[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, py::handle message);
[[noreturn]] void raise_from(py::handle type, const std::string& message, py::error_already_set& cause);
[[noreturn]] void raise_in_context(py::handle type, py::handle message, py::error_already_set& cause);
[[noreturn]] void raise_instance(py::handle exc);
[[noreturn]] void raise_os_error(int errnum, py::handle filename);
[[noreturn]] void raise_no_memory(const std::string& what);
py::list new_list(std::size_t n, const std::string& what);

// True for errors of the interpreter's ordinary `Exception` family (not interrupts or exits).
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Runs `body`; an error of the interpreter's ordinary Exception family (or a C++ error that
// would become one) ends it and gives false. Interrupts and exit requests propagate.
template <typename F>
bool guarded(F&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    } catch (std::exception&) {  // pybind11 turns these into ordinary errors
        return false;
    }
}

// Registers, once per extension module, the translation of core errors. pykit::Module's
// constructor calls it; code that binds without the kit may call it too.
void register_core_errors();

}  // namespace pykit
