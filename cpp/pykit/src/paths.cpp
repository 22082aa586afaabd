/*
 * Turns a str, bytes or os.PathLike object into the bytes of a file system path.
 */
#include "pykit/paths.hpp"

namespace pykit {

std::string fs_path(py::handle path) {
    py::object p = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!p) throw py::error_already_set();
    if (PyUnicode_Check(p.ptr())) {
        p = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(p.ptr()));
        if (!p) throw py::error_already_set();
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size lets null bytes through, which would otherwise raise ValueError.
    if (PyBytes_AsStringAndSize(p.ptr(), &data, &size) < 0) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace pykit
