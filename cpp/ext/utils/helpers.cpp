// The few helpers the files of velmor.utils share (declared in common.hpp).
#include "common.hpp"

#include <climits>

namespace velmor::ext::utils {

// Joins through Python's str.join, so every part must already be a str object; a number would
// raise TypeError. No parts give an empty string.
py::str join_text(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object& p : parts) items.append(p);
    return py::str("").attr("join")(items);
}

void raise_linalg_error(const Args& a, const std::string& message) {
    pykit::raise(a.g("np").attr("linalg").attr("LinAlgError"), message);
}

// Clamps instead of failing: 2**70 becomes LLONG_MAX and -2**70 becomes LLONG_MIN.
long long saturating(py::handle integer) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    // The call returns -1 for a real -1, for an overflow and for an error; only the last sets an
    // exception.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

}  // namespace velmor::ext::utils
