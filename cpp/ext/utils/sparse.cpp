// Sparse matrices: the pattern of stored entries on another grid, and the Matrix Market writer.
#include "common.hpp"

#include "velmor/core/io.hpp"
#include "velmor/core/utils/matrix_market.hpp"
#include "velmor/core/utils/sparse_pattern.hpp"

namespace velmor::ext::utils {

namespace {

namespace vu = velmor::utils;

// The reordering vector: the entry "reordering" of a dictionary that holds one, else the value.
std::optional<pykit::I64Array> reordering_argument(const Args& a) {
    py::object r = a["reordering"];
    if (r.is_none()) return std::nullopt;
    if (PyDict_Check(r.ptr())) {
        PyObject* v = PyDict_GetItemWithError(r.ptr(), py::str("reordering").ptr());
        // A null result means either a missing key or a failed lookup, and only the error
        // indicator tells them apart.
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        // The dictionary lends its reference, so a new one is taken. When the key is missing or
        // holds None, r remains the dictionary itself and the int64 conversion below rejects it.
        if (v && v != Py_None) r = py::reinterpret_borrow<py::object>(v);
    }
    py::object np = a.g("np");
    pykit::I64Array vec = np.attr("asarray")(r, py::arg("dtype") = np.attr("int64"));
    if (vec.ndim() != 1) pykit::raise(PyExc_ValueError, "reordering must be a one-dimensional vector of positions");
    return vec;
}

py::object sparse_matrix_pattern(Args& a) {
    py::object np = a.g("np");
    py::object m = a.g("_as_coo")(a["A"]);
    py::tuple shape = m.attr("shape");
    // Held as doubles because they serve only for the default size and for the ratios between the
    // old and new grids.
    const double nrow = shape[0].cast<double>(), ncol = shape[1].cast<double>();
    pykit::I64Array rows = pykit::asarray<std::int64_t>(a.g("np"), m.attr("row")), cols = pykit::asarray<std::int64_t>(a.g("np"), m.attr("col"));
    const std::optional<pykit::I64Array> reordering = reordering_argument(a);

    py::object size = a["size"];
    if (size.is_none()) {
        const double factor = a["factor"].cast<double>();
        py::object ceil = a.g("math").attr("ceil");
        // math.ceil returns an integer, which a matrix shape needs. Five rows with factor 0.5 give
        // ceil(2.5) = 3. An explicit `size` takes precedence, and `factor` is then not read.
        size = py::make_tuple(ceil(nrow * factor), ceil(ncol * factor));
    }
    const double size0 = pykit::to_float(size[py::int_(0)]).cast<double>();
    const double size1 = pykit::to_float(size[py::int_(1)]).cast<double>();

    const auto nnz = static_cast<std::size_t>(rows.size());
    py::array_t<std::int64_t> ii(static_cast<py::ssize_t>(nnz)), jj(static_cast<py::ssize_t>(nnz));
    std::optional<std::span<const std::int64_t>> r;
    // The span only views the reordering vector, so that array must stay alive until pattern_cells
    // returns; the local `reordering` sees to it.
    if (reordering) r = std::span<const std::int64_t>(reordering->data(), static_cast<std::size_t>(reordering->size()));
    // The last two numbers are cells per old row and per old column. Four rows on a grid of two
    // give 0.5, so old rows 1 and 2 share a cell, as do rows 3 and 4. Output arrays have one slot
    // per stored entry, repeats included.
    vu::pattern_cells({rows.data(), nnz}, {cols.data(), nnz}, r, size0, size1, size0 / nrow, size1 / ncol,
                      {ii.mutable_data(), nnz}, {jj.mutable_data(), nnz});
    py::object values = np.attr("ones")(nnz, py::arg("dtype") = np.attr("float64"));
    py::object pattern = a.g("sp").attr("coo_matrix")(py::make_tuple(values, py::make_tuple(ii, jj)),
                                                      py::arg("shape") = size, py::arg("dtype") = np.attr("float64"));
    // Several entries can land in one cell, and a coordinate matrix keeps them as repeats. Merging
    // adds their ones, so three entries become 3.0. This has to come before the binary step: set
    // to 1.0 first, the repeats would still add up to a count.
    pattern.attr("sum_duplicates")();
    if (a.flag("binary_pattern")) {
        // Assigning to the full slice overwrites the stored values in place and leaves the row and
        // column indices alone.
        pattern.attr("data")[py::slice(py::none(), py::none(), py::none())] = py::float_(1.0);
    }
    return pattern;
}

py::object sparse_write_mtx(Args& a) {
    // Runs ahead of the first use of sp, so a missing scipy is reported by name and not as a
    // failed attribute lookup.
    a.g("_require_scipy")();
    py::object np = a.g("np"), sp = a.g("sp");
    py::object q = a["Q"];
    // The copy keeps the arrays read below apart from those of Q, so changes made to Q by another
    // thread while the GIL is released do not reach them. A dense Q is turned into coordinates
    // instead.
    py::object m = pykit::truth(sp.attr("issparse")(q)) ? py::object(q.attr("tocoo")(py::arg("copy") = true))
                                                        : py::object(sp.attr("coo_matrix")(q));
    // Only the number of rows is read: the caller promises a symmetric, hence square, matrix, and
    // nothing here compares the two dimensions.
    const auto n = py::tuple(m.attr("shape"))[0].cast<std::int64_t>();
    pykit::I64Array rows = pykit::asarray<std::int64_t>(a.g("np"), m.attr("row")), cols = pykit::asarray<std::int64_t>(a.g("np"), m.attr("col"));
    pykit::F64Array values = pykit::asarray<double>(a.g("np"), m.attr("data"));
    const auto nnz = static_cast<std::size_t>(rows.size());
    // Converted to a C++ string while the GIL is held, because the block below may not touch the
    // Python argument.
    const std::string path = pykit::fs_path(a["filename"]);
    {
        pykit::ReleasedGil nogil;
        // The whole text is built in memory before the file is touched, so an error while
        // formatting leaves an existing file as it was. Memory use therefore grows with the number
        // of entries.
        const std::string content =
            vu::matrix_market_symmetric(n, {rows.data(), nnz}, {cols.data(), nnz}, {values.data(), nnz});
        velmor::io::replace_file(path, std::as_bytes(std::span<const char>(content.data(), content.size())));
    }
    // The caller gets back its own argument, not the converted path.
    return a["filename"];
}

}  // namespace

void register_sparse(pykit::Module& mod) {
    mod.def("keld_sparse_matrix_pattern",
          {arg("A"), arg("factor").real() = 1.0, arg("size").tuple().none_ok() = py::none(), arg("reordering") = py::none(),
           arg("binary_pattern").flag() = true},
          sparse_matrix_pattern,
          "keld_sparse_matrix_pattern(A, factor=1.0, size=None, reordering=None, binary_pattern=True)\n\n"
          "The pattern of the stored entries of A as a coo_matrix of shape `size` (default: the shape\n"
          "of A times `factor`, rounded up). Entries are renumbered by `reordering` (new 1-based\n"
          "positions indexed by old position, or a dictionary holding them under 'reordering') and\n"
          "sent to the cell covering their 1-based position; a cell holds 1.0, or with\n"
          "`binary_pattern` false the number of entries that landed in it.");

    mod.def("keld_sparse_write_mtx", {arg("Q"), arg("filename").str() = "sparse.matrix.mtx"}, sparse_write_mtx,
          "keld_sparse_write_mtx(Q, filename='sparse.matrix.mtx')\n\n"
          "Write the symmetric matrix Q as a Matrix Market 'coordinate real symmetric' file: 1-based\n"
          "entries of the diagonal, then of the lower triangle, values in the '.16g' form. An entry\n"
          "stored only above the diagonal is written as its mirror below it, so every symmetric pair\n"
          "appears once whichever triangle holds it. The file is replaced as a whole. Returns\n"
          "`filename`.");
}

}  // namespace velmor::ext::utils
