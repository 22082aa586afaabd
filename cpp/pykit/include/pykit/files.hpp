// Opening files through the interpreter's open() so that nothing but a regular file is read.
//
//   pykit::regular_opener()   an `opener` for open(path, mode, opener=...): the file is opened
//                             without blocking and refused unless it is a regular file (a FIFO
//                             never hangs the caller, a device is never read without end). The
//                             refusal is the OSError of velmor::io::open_regular_file:
//                             IsADirectoryError for a directory, "[Errno 22] not a regular file"
//                             for the rest.
#pragma once

#include <pybind11/pybind11.h>

namespace pykit {

namespace py = pybind11;

py::object regular_opener();

}  // namespace pykit
