// velmor.trellan_io: reading the engine's trellan matrix files from Python.
#include <pybind11/numpy.h>
#include <pykit/pykit.hpp>

#include "velmor/core/trellan.hpp"

#include <filesystem>

namespace py = pybind11;

namespace velmor::ext::trellan_io {

// Copies the values in one run without reordering, as file and array share the column order: 1 to
// 6 in a 2 by 3 matrix become the rows 1, 3, 5 and 2, 4, 6. `values` must hold exactly rows times
// cols entries.
template <typename T>
py::array dense(const std::vector<T>& values, std::int32_t rows, std::int32_t cols) {
    // The file holds the values column-major; the array keeps that order (Fortran layout).
    py::array_t<T, py::array::f_style> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::object read_trellan_file(pykit::Args& a) {
    // Accepts strings, bytes and path objects alike; anything else raises TypeError here.
    py::object path_obj = pykit::import("os").attr("fspath")(a["path"]);
    const std::string path = pykit::fs_path(path_obj);
    std::error_code ec;
    // With an error code passed in, a failed lookup gives false and does not throw, so a path that
    // cannot be examined is also reported as not found.
    if (!std::filesystem::exists(path, ec)) {
        // The tuple becomes the exception's errno, message and file name.
        PyErr_SetObject(PyExc_FileNotFoundError,
                        py::make_tuple(2, "No such trellan matrix file", path_obj).ptr());
        throw py::error_already_set();
    }
    std::optional<velmor::trellan::Matrix> m;
    {
        pykit::ReleasedGil nogil;
        m = velmor::trellan::read(path);
    }
    if (!m) {
        pykit::raise(PyExc_ValueError, pykit::repr(path_obj) + " is not a trellan matrix file");
    }
    if (!m->sparse) {
        return m->float64 ? dense(m->dvalues, m->rows, m->cols) : dense(m->ivalues, m->rows, m->cols);
    }
    // The two conversions yield different array types, so both are wrapped as plain objects to
    // give the conditional one type.
    py::object values = m->float64 ? py::object(pykit::to_array(m->dvalues)) : py::object(pykit::to_array(m->ivalues));
    // scipy is imported on this branch alone, so dense files can be read without it.
    py::object coo = py::module_::import("scipy.sparse").attr("coo_matrix");
    // The shape is passed because scipy would otherwise infer it from the largest indices and lose
    // empty rows or columns at the end.
    return coo(py::make_tuple(values, py::make_tuple(pykit::to_array(m->row_index), pykit::to_array(m->col_index))),
               py::arg("shape") = py::make_tuple(m->rows, m->cols));
}

}  // namespace velmor::ext::trellan_io

PYBIND11_MODULE(trellan_io, m) {
    using namespace velmor::ext::trellan_io;
    m.doc() = "Reading trellan matrix files, the engine's binary matrix format.";
    pykit::Module mod(m);
    mod.def("read_trellan_file", {pykit::arg("path")}, read_trellan_file,
            "read_trellan_file(path)\n\n"
            "Read a trellan matrix file. Dense storage gives a two-dimensional numpy array\n"
            "(int32 or float64, as stored); sparse storage gives a scipy.sparse.coo_matrix\n"
            "holding the stored triplets in file order (repeated positions are not summed).\n"
            "Raises FileNotFoundError for a missing file and ValueError for a file that is\n"
            "not a trellan matrix.");
}
