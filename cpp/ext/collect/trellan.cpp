// The trellan matrix file (read side) and SparseMatrixValue.
//
// Every count of the header is checked against the size of the file by the core before the
// block it sizes is read, so a hostile header reads as absent instead of allocating.
#include "collect.hpp"

#include "velmor/core/trellan.hpp"

#include <bit>
#include <span>
#include <vector>

namespace velmor::ext::collect {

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

// Whether `cls` is scipy's own coo_matrix class (scipy.sparse already loaded; never imported
// here).
bool is_scipy_coo_matrix(py::handle cls) {
    PyObject* module = PyImport_GetModule(py::str("scipy.sparse").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object sparse = py::reinterpret_steal<py::object>(module);
    if (!py::hasattr(sparse, "coo_matrix")) return false;
    py::object coo = sparse.attr("coo_matrix");
    return coo.is(cls);
}

// The coordinate matrix of triplets whose indices lie within the shape and whose arrays are
// int32 (indices) and native-endian, without the constructor's pass over every index: an empty
// matrix of the shape, given the triplets through its row, col and data attributes. The matrix
// is the one coo_matrix((values, (rows, cols)), shape=shape) builds: same class, index and value
// arrays (no copies), not in canonical form.
py::object coo_of_checked_triplets(py::handle cls, py::object rows, py::object cols, py::object values,
                                   py::tuple shape) {
    py::object m = cls(shape);
    m.attr("row") = rows;
    m.attr("col") = cols;
    m.attr("data") = values;
    m.attr("has_canonical_format") = py::bool_(false);
    return m;
}

// Whether the int32 index arrays lie within the extents (one pass, without the GIL).
bool triplets_within(py::handle rows, py::handle cols, std::int32_t n_rows, std::int32_t n_cols) {
    auto r = pykit::as_array<std::int32_t>(rows);
    auto c = pykit::as_array<std::int32_t>(cols);
    pykit::ReleasedGil nogil;
    return velmor::trellan::indices_within(pykit::view(r), pykit::view(c), n_rows, n_cols);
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
        py::object file = a.g("open")(path, "rb", py::arg("opener") = pykit::regular_opener());
        result = with_file(file, [&](py::object f) -> py::object {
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
            py::tuple shape = py::make_tuple(L->rows, L->cols);
            if constexpr (std::endian::native == std::endian::little) {
                // With scipy's own coordinate matrix, and arrays in the host's byte order: the
                // indices are checked here, in one pass over both arrays, instead of by the
                // constructor's passes; an index outside the shape makes the file unreadable, as
                // the constructor's refusal would.
                if (pykit::truth(a.g("_HAS_SCIPY"))) {
                    py::object cls = a.g("_scipy_coo");
                    if (is_scipy_coo_matrix(cls)) {
                        if (!triplets_within(rows, cols, L->rows, L->cols)) return py::none();
                        return coo_of_checked_triplets(cls, rows, cols, values, shape);
                    }
                }
            }
            return sparse_value(a, rows, cols, values, shape);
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

}  // namespace velmor::ext::collect
