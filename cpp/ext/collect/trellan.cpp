// The trellan matrix file (read side) and SparseMatrixValue.
//
// Every count of the header is checked against the size of the file by the core before the
// block it sizes is read, so a hostile header reads as absent instead of allocating.
#include "collect.hpp"

#include "velmor/core/trellan.hpp"

#include <vector>

namespace velmor_collect {

namespace {

using pykit::arg;

std::vector<std::int32_t> decode_words(py::handle data, std::size_t n) {
    if (!PyBytes_Check(data.ptr()) || static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())) != 4 * n) {
        throw py::value_error("short read");
    }
    std::vector<std::int32_t> words(n);
    velmor::decode_le(velmor::Bytes(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data.ptr())), n * 4), 0, n,
                      words.data());
    return words;
}

// A SparseMatrixValue of (values, (rows, cols)) with the given shape, in the form that the
// module flag _HAS_SCIPY chooses now.
py::object sparse_value(const pykit::Args& a, py::object rows, py::object cols, py::object values, py::tuple shape) {
    if (pykit::truth(a.g("_HAS_SCIPY"))) {
        return a.g("_scipy_coo")(py::make_tuple(values, py::make_tuple(rows, cols)), py::arg("shape") = shape);
    }
    py::dict out;
    out["rows"] = rows;
    out["cols"] = cols;
    out["data"] = values;
    out["shape"] = shape;
    return out;
}

py::object read_trellan(pykit::Args& a) {
    const py::object& path = a["path"];
    if (!exists(a, path)) return py::none();
    py::object result = py::none();
    guarded([&] {
        result = with_file(a.g("open")(path, "rb"), [&](py::object f) -> py::object {
            const auto size = a.g("os").attr("fstat")(f.attr("fileno")()).attr("st_size").cast<std::uint64_t>();
            auto read = [&](std::uint64_t nbytes) { return call(a, "_read_bytes", f, nbytes); };
            const std::int32_t H = decode_words(read(4), 1)[0];
            if (!velmor::trellan::header_size(H, size)) return py::none();
            const auto words = decode_words(read(4 * static_cast<std::uint64_t>(H)), static_cast<std::size_t>(H));
            const auto L = velmor::trellan::layout_from_header(words, size);
            if (!L) return py::none();
            const char* dtype = L->float64 ? "<f8" : "<i4";
            const auto n = static_cast<std::uint64_t>(L->n);
            if (!L->sparse) {
                py::object values = frombuffer(a, read(n * L->value_width()), dtype);
                return values.attr("reshape")(py::make_tuple(L->rows, L->cols), py::arg("order") = "F");
            }
            // The row indices, the column indices and the values, fetched in one request and
            // decoded in place.
            py::object body = read(n * (8 + L->value_width()));
            py::object rows = frombuffer(a, body, "<i4", 0, n);
            py::object cols = frombuffer(a, body, "<i4", static_cast<py::ssize_t>(4 * n), n);
            py::object values = frombuffer(a, body, dtype, static_cast<py::ssize_t>(8 * n), n);
            return sparse_value(a, rows, cols, values, py::make_tuple(L->rows, L->cols));
        });
    });
    return result;
}

py::object scipy_or_dict(pykit::Args& a) {
    py::tuple shape = py::reinterpret_borrow<py::tuple>(a["shape"]);
    if (pykit::truth(a.g("_HAS_SCIPY"))) {
        return a.g("_scipy_coo")(py::make_tuple(a["x"], py::make_tuple(a["i"], a["j"])), py::arg("shape") = shape);
    }
    return sparse_value(a, a["i"].attr("astype")("int32"), a["j"].attr("astype")("int32"),
                        a["x"].attr("astype")("float64"), shape);
}

}  // namespace

void register_trellan(pykit::Module& mod) {
    mod.def("_read_trellan", {arg("path").str()}, read_trellan,
            "Read a trellan matrix file: a dense two-dimensional array (a read-only column-major\n"
            "view of the bytes), a SparseMatrixValue for sparse storage, or None when the file is\n"
            "missing or does not fit the format.");
    mod.def("_scipy_or_dict", {arg("shape").tuple(), arg("i"), arg("j"), arg("x")}, scipy_or_dict,
            "A SparseMatrixValue of the triplets (i, j, x) with the given shape: a\n"
            "scipy.sparse.coo_matrix, or without scipy the dictionary rows, cols, data, shape.");
}

}  // namespace velmor_collect
