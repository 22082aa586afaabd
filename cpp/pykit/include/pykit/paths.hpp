// Paths as the operating system receives them.
//
//   pykit::fs_path(path)   the bytes of a str, bytes or os.PathLike path, by os.fsencode's
//                          rules (the file-system encoding with surrogateescape); anything else
//                          is the interpreter's TypeError
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pykit {

namespace py = pybind11;

std::string fs_path(py::handle path);

}  // namespace pykit
