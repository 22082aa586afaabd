// velmor.safety.errors: the exception raised by the input safety checks.
#include <pykit/pykit.hpp>

PYBIND11_MODULE(errors, m) {
    m.doc() = "Safety error class for velmor.";
    pykit::Module mod(m);
    pykit::make_exception(mod, "SafetyError", PyExc_RuntimeError,
                          "Raised when user input violates the temporary safety restrictions.");
}
