/*
 * Turns C++ failures into Python exceptions. The raise helpers set the interpreter's error
 * indicator and then throw error_already_set, which takes the error over and carries it through
 * the C++ unwinding. A velmor::Error is thrown without touching Python; the translator registered
 * here later sets the matching exception. All of this uses interpreter state, so the GIL must be
 * held.
 */
#include "pykit/errors.hpp"

#include "velmor/core/error.hpp"

#include <cerrno>

namespace pykit {

void raise(py::handle type, const std::string& message) {
    PyErr_SetObject(type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle type, const std::string& message, py::error_already_set& cause) {
    // py::raise_from takes the pending error as the cause of the new one, so the caught error has
    // to be put back first.
    cause.restore();
    py::raise_from(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_in_context(py::handle type, py::handle message, py::error_already_set& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    py::object context = cause.value();
    // PyException_SetContext steals the reference, hence release(). Only __context__ is set here,
    // not __cause__.
    PyException_SetContext(exc.ptr(), context.release().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

void raise_instance(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_os_error(int errnum, py::handle filename) {
    errno = errnum;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename ? filename.ptr() : nullptr);
    throw py::error_already_set();
}

void raise_no_memory(const std::string& what) {
    // Drops an error the failed allocation may have left, so that the message below is the one
    // reported.
    PyErr_Clear();
    raise(PyExc_MemoryError, "cannot allocate " + what);
}

py::list new_list(std::size_t n, const std::string& what) {
    // A count above PY_SSIZE_T_MAX would turn negative in the cast, so it is treated as a failed
    // allocation. The n slots start out null and must be filled before Python code sees the list.
    PyObject* list = n > static_cast<std::size_t>(PY_SSIZE_T_MAX) ? nullptr : PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) raise_no_memory(what);
    return py::reinterpret_steal<py::list>(list);
}

namespace {

void set_core_error(const velmor::Error& e) {
    using Kind = velmor::Error::Kind;
    switch (e.kind()) {
        case Kind::OS: {
            py::object filename = py::none();
            if (!e.path().empty()) {
                PyObject* f = PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size()));
                // The decoding error is already set and is reported in place of the OS error.
                if (!f) return;
                filename = py::reinterpret_steal<py::object>(f);
            }
            if (*e.what() == '\0') {
                errno = e.os_errno();
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.is_none() ? nullptr : filename.ptr());
                return;
            }
            // OSError(errno, message, filename) picks the subclass of the errno itself.
            PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", e.os_errno(), e.what(), filename.ptr());
            if (exc) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
                Py_DECREF(exc);
            }
            return;
        }
        case Kind::Type: PyErr_SetString(PyExc_TypeError, e.what()); return;
        case Kind::Index: PyErr_SetString(PyExc_IndexError, e.what()); return;
        case Kind::Overflow: PyErr_SetString(PyExc_OverflowError, e.what()); return;
        case Kind::Value:
        case Kind::Format: PyErr_SetString(PyExc_ValueError, e.what()); return;
    }
}

}  // namespace

void register_core_errors() {
    // Each extension module links its own copy of the kit, so this runs once per module.
    static const bool registered = [] {
        py::register_local_exception_translator([](std::exception_ptr p) {
            if (!p) return;
            try {
                // Other exception types leave this lambda again, which lets pybind11 try its next
                // translator.
                std::rethrow_exception(p);
            } catch (const velmor::Error& e) {
                set_core_error(e);
            }
        });
        return true;
    }();
    (void)registered;
}

}  // namespace pykit
