// velmor.binary_io: the engine's vector files, read and decoded (docs/engine-results.md).
//
// keld_read_binary_file reads a float64 vector file into a flat array; the two decoders turn
// such a vector into a matrix of width-prefixed records or into a list of (x, y) matrices.
#include <pybind11/numpy.h>
#include <pykit/pykit.hpp>

#include "velmor/core/collect/binary_io.hpp"
#include "velmor/core/error.hpp"

#include <cstring>
#include <string>
#include <optional>
#include <span>

namespace py = pybind11;
namespace bio = velmor::binary_io;
using pykit::arg;

namespace velmor::ext::binary_io {

py::object read_binary_file(pykit::Args& a) {
    const std::string path = pykit::fs_path(a["path"]);
    // Stays empty when opening throws, which lets the failure be handled after the GIL is held
    // again.
    std::optional<bio::VectorFile> file;
    {
        pykit::ReleasedGil nogil;
        // The error is caught inside the block without the GIL, so nothing in the handler may
        // touch a Python object.
        try {
            file.emplace(path);
        } catch (const velmor::Error&) {
            // Missing, not a regular file, unreadable: no values.
        }
    }
    // Two cases end in None: the file did not open, or its size matches no known layout.
    if (!file || !file->layout()) return py::none();
    // Allocated while the GIL is held, then filled in place by the read below, so the values are
    // not copied a second time.
    py::array_t<double> out(static_cast<py::ssize_t>(file->layout()->count));
    bool ok;
    {
        // The pointer is taken before the GIL is released, since asking the array for it goes
        // through NumPy's checks.
        const std::span<double> values(out.mutable_data(), static_cast<std::size_t>(file->layout()->count));
        pykit::ReleasedGil nogil;
        ok = file->read_values(values);
    }
    // A failed read drops the whole array, so a caller never sees partly filled values.
    if (!ok) return py::none();
    return out;
}

// The records as a strided view of the vector (each row starts one value past its width):
// no copy, and the view keeps the vector alive and shares its writability.
py::object interpret_vector(pykit::Args& a) {
    py::handle v = a["v"];
    if (v.is_none()) return py::none();
    auto values = pykit::as_array<double>(v);
    // Handled ahead of the shape test so that an empty vector gives an empty array, not the None
    // that means "not a record vector".
    if (values.size() == 0) return py::array_t<double>(0);
    std::optional<bio::RecordShape> shape;
    {
        const std::span<const double> span(values.data(), static_cast<std::size_t>(values.size()));
        pykit::ReleasedGil nogil;
        shape = bio::record_shape(span);
    }
    if (!shape) return py::none();
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // One width serves all rows, because a strided view can only step by a constant distance.
    const auto width = static_cast<py::ssize_t>(shape->width);
    // For the vector 2, 10, 11, 2, 20, 21 the width is 2 and there are 2 rows. The view starts at
    // the second value and steps (2 + 1) * 8 = 24 bytes per row and 8 per column, giving (10, 11)
    // and (20, 21) and skipping each width. Passing values as the base is what prevents a copy.
    return py::array(py::dtype::of<double>(), {static_cast<py::ssize_t>(shape->rows), width},
                     {(width + 1) * item, item}, values.data() + 1, values);
}

// Unlike interpret_vector, this copies: elements may differ in length, so each gets a matrix of
// its own that shares no memory with the vector.
py::object interpret_vector_list(pykit::Args& a) {
    py::handle v = a["v"];
    if (v.is_none()) return py::none();
    auto values = pykit::as_array<double>(v);
    const std::span<const double> span(values.data(), static_cast<std::size_t>(values.size()));
    const auto segments = bio::decode_vector_list(span);
    if (!segments) return py::none();
    py::list out;
    for (const auto& s : *segments) {
        py::array_t<double> m({static_cast<py::ssize_t>(s.points), py::ssize_t{2}});
        // The pairs lie interleaved, which matches the row order of an n x 2 matrix, so one block
        // copy is enough. An element with 2 points copies 4 doubles, 32 bytes. One without points
        // skips the copy but still adds a 0 x 2 matrix, so list positions keep matching the
        // elements.
        if (s.points) std::memcpy(m.mutable_data(), span.data() + s.offset, 2 * s.points * sizeof(double));
        out.append(m);
    }
    return out;
}

}  // namespace velmor::ext::binary_io

PYBIND11_MODULE(binary_io, m) {
    using namespace velmor::ext::binary_io;
    m.doc() =
        "The engine's vector files: reading them and decoding their record layouts.\n\n"
        "A vector file is a float64 vector file (counted or plain form). Its values are flat\n"
        "numbers, a record vector (each record its width w, then w values) or a vector of\n"
        "vectors (each element a count n, then n (x, y) pairs); see docs/engine-results.md.";
    pykit::Module mod(m);
    mod.def("keld_read_binary_file", {arg("path").str()}, read_binary_file,
            "keld_read_binary_file(path)\n\n"
            "The values of a vector file as a new one-dimensional float64 array (empty for an empty\n"
            "file). None when nothing exists at `path`, when it is not a readable regular file or\n"
            "when its size fits neither form of the float64 vector file.");
    // Declared without a kind, so None and other array-like input reach the function, which sorts
    // them out itself.
    mod.def("keld_interpret_vector", {arg("v")}, interpret_vector,
            "keld_interpret_vector(v)\n\n"
            "Decode a record vector into a matrix with one row per record: a strided view of the\n"
            "vector's values (of a float64 copy when `v` is not a contiguous float64 array), writable\n"
            "when the vector is. None for None or for a vector that is not a record vector; an empty\n"
            "array for an empty vector.");
    mod.def("keld_interpret_vector_list", {arg("v")}, interpret_vector_list,
            "keld_interpret_vector_list(v)\n\n"
            "Decode a vector of vectors into a list of n x 2 (x, y) matrices, one per element.\n"
            "None for None or for a vector that does not decode; [] for an empty vector.");
}
