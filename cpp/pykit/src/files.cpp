#include "pykit/files.hpp"

#include "pykit/paths.hpp"
#include "velmor/core/io.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace pykit {

py::object regular_opener() {
    // Made once per extension module and kept for the life of the process. Making it may run
    // Python code, which lets other threads run: they wait for it without holding the interpreter.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object*> opener;
    return *opener
                .call_once_and_store_result([] {
                    return new py::object(py::cpp_function(
                        [](py::handle path, int flags) -> int {
                            const std::string encoded = fs_path(path);
                            return velmor::io::open_regular_file(encoded, flags);
                        },
                        py::name("open_regular_file"), py::arg("path"), py::arg("flags"),
                        "open_regular_file(path, flags)\n\nThe descriptor of the regular file at `path`, opened "
                        "with `flags` without\nblocking; OSError for a directory, a FIFO, a device or a socket."));
                })
                .get_stored();
}

}  // namespace pykit
