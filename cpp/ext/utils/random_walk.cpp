// Random-walk structure matrices and circulant matrices.
#include "common.hpp"

#include "velmor/core/utils/random_walk.hpp"

#include <climits>
#include <cmath>
#include <cstring>

namespace velmor::ext::utils {

namespace {

namespace vu = velmor::utils;

// The banded structure matrix times `factor` as a coordinate matrix, built from its entries
// directly.
py::object sparse_structure(const Args& a, std::int64_t n, int order, bool cyclic, double factor = 1.0) {
    // The entry count sizes the values and both index arrays before the core writes through raw
    // pointers, so it must be asked for with the same n, order and cyclic as the fill.
    const auto nnz = static_cast<py::ssize_t>(vu::random_walk_nnz(n, order, cyclic));
    py::array_t<double> values(nnz);
    py::object rows, cols;
    // Generic in the index type, so one body serves 32-bit and 64-bit indices. The data pointers
    // are taken while the GIL is still held; after its release the body touches plain memory and
    // no Python object.
    auto fill = [&](auto* r, auto* c) {
        double* v = values.mutable_data();
        pykit::ReleasedGil nogil;
        vu::fill_random_walk_triplets(n, order, cyclic, r, c, v);
        if (factor != 1.0) {
            for (py::ssize_t k = 0; k < nnz; ++k) v[k] *= factor;
        }
    };
    // Positions run from 0 to n - 1, so 32-bit indices suffice up to this bound; the wider type
    // would double the index memory for nothing.
    if (n <= INT32_MAX) {
        py::array_t<std::int32_t> r(nnz), c(nnz);
        fill(r.mutable_data(), c.mutable_data());
        rows = r;
        cols = c;
    } else {
        py::array_t<std::int64_t> r(nnz), c(nnz);
        fill(r.mutable_data(), c.mutable_data());
        rows = r;
        cols = c;
    }
    // The shape is given explicitly, since scipy would otherwise infer it from the largest indices
    // present.
    return a.g("sp").attr("coo_matrix")(py::make_tuple(values, py::make_tuple(rows, cols)),
                                        py::arg("shape") = py::make_tuple(n, n));
}

py::object dense_open_structure(std::int64_t n, int order) {
    py::array_t<double> q(std::vector<py::ssize_t>{n, n});
    double* out = q.mutable_data();
    {
        pykit::ReleasedGil nogil;
        // The new array's memory is uninitialised, and the loop below writes only the entries the
        // core lists, so the other cells must be zeroed first.
        std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
        const vu::Triplets t = vu::random_walk_triplets(n, order, false);
        // Storage is row by row: with n = 5, row 1 and column 2 land at 1*5 + 2 = 7. Values are
        // assigned, not added, so this relies on each cell being listed once.
        for (std::size_t k = 0; k < t.values.size(); ++k) out[t.rows[k] * n + t.cols[k]] = t.values[k];
    }
    return q;
}

py::object rw(Args& a) {
    const long long n = saturating(a["n"]);
    const long long order = saturating(a["order"]);
    // Both range tests keep 2 * order from overflowing. A huge order is too small a case for any
    // n, and an extremely negative one skips the product and falls to the negative-order check
    // below. Order 2 needs n >= 5, so n = 4 is refused.
    const bool too_small = order > (LLONG_MAX - 1) / 2 || (order >= LLONG_MIN / 2 && n < 1 + 2 * order);
    if (too_small) pykit::raise(PyExc_ValueError, "n must be >= 1 + 2*order");
    // Called for dense results too. It sits between the size check and the order checks, so
    // without scipy a too small n still reports ValueError, while a negative order that passes the
    // size check reports the missing package.
    a.g("_require_scipy")();
    if (order < 0) pykit::raise(PyExc_ValueError, "order must be non-negative but got " + std::to_string(order));
    // Half of INT_MAX leaves room for twice the order in an int as well as for the order itself.
    if (order > INT_MAX / 2) pykit::raise(PyExc_ValueError, "order is too large");
    const int p = static_cast<int>(order);
    const bool sparse = a.flag("sparse"), scale = a.flag("scale_model"), cyclic = a.flag("cyclic");

    if (sparse && !scale) return sparse_structure(a, n, p, cyclic);

    // The module's own keld_ginv gives the factor of the core's banded and circulant paths, in
    // O(n) memory; a replacement is called on the dense matrix.
    const bool fast_scale = scale && pykit::is_own_function(a, "keld_ginv");
    double factor = 1.0;
    if (fast_scale) {
        pykit::ReleasedGil nogil;
        factor = vu::random_walk_scale_factor(n, p, cyclic);
    }
    if (fast_scale && sparse) return sparse_structure(a, n, p, cyclic, factor);

    py::object np = a.g("np");
    py::object q;
    if (cyclic) {
        // The cyclic matrix is fixed by its first row; for order 1 and n = 5 that row is 2, -1, 0,
        // 0, -1. It goes through the module's keld_toeplitz, so a replacement of that function
        // takes effect here.
        q = a.g("keld_toeplitz")(pykit::to_array(vu::cyclic_first_row(n, p)));
    } else {
        q = dense_open_structure(n, p);
    }
    if (fast_scale) return py::float_(factor) * q;
    if (scale) {
        // The structure matrix is singular (for order 1 its rows sum to zero), so the generalised
        // inverse is told how many directions to leave out.
        const int rd = vu::random_walk_rank_deficiency(p, cyclic);
        py::object g = a.g("keld_ginv")(q, py::arg("rankdef") = rd);
        // The exponential of the mean logarithm is the geometric mean: a diagonal of 1 and 4 gives
        // 2. Multiplying q by it divides the inverse's diagonal by it, so the scaled matrix has
        // geometric mean 1.
        py::object fac = np.attr("exp")(np.attr("mean")(np.attr("log")(np.attr("diag")(g))));
        q = py::float_(fac) * q;
    }
    // Reached for a sparse result only when scaling ran through a replaced keld_ginv; the other
    // sparse cases returned above without building the dense matrix.
    if (sparse) return a.g("sp").attr("coo_matrix")(q);
    return q;
}

// keld_rw(n, order=order, **kwargs), as a call with an explicit keyword and an unpacked
// dictionary would bind it.
pykit::Body walk_of_order(int order) {
    // The order is captured by value, since the returned function outlives this call.
    return [order](Args& a) -> py::object {
        py::dict kwargs = py::reinterpret_borrow<py::dict>(a["kwargs"]);
        // The order is fixed by the chosen function, so keld_rw1(10, order=2) is an error. Other
        // keywords are passed on unread and are checked by keld_rw.
        if (kwargs.contains("order")) {
            pykit::raise(PyExc_TypeError, "function() got multiple values for keyword argument 'order'");
        }
        return a.g("keld_rw")(a["n"], py::arg("order") = order, **kwargs);
    };
}

}  // namespace

void register_random_walk(pykit::Module& mod) {
    mod.def("keld_rw1", {arg("n").integer(), pykit::varkw("kwargs")}, walk_of_order(1),
          "keld_rw1(n, **kwargs)\n\nkeld_rw(n, order=1, **kwargs): the first-order random walk.");
    mod.def("keld_rw2", {arg("n").integer(), pykit::varkw("kwargs")}, walk_of_order(2),
          "keld_rw2(n, **kwargs)\n\nkeld_rw(n, order=2, **kwargs): the second-order random walk.");

    mod.def("keld_rw",
          {arg("n").integer(), arg("order").integer() = 1, arg("sparse").flag() = true,
           arg("scale_model").flag() = false, arg("cyclic").flag() = false},
          rw,
          "keld_rw(n, order=1, sparse=True, scale_model=False, cyclic=False)\n\n"
          "Structure matrix Q of an intrinsic random walk of the given order on n nodes (n >= 1 +\n"
          "2*order): Q = D'D for the order-th differences D of an open walk, or the circulant with\n"
          "the same stencil for a cyclic one. A scipy.sparse coo_matrix when `sparse` is true, else a\n"
          "dense float64 array.\n\n"
          "Cost: the sparse result is built from its bands in O(n) time and memory; the dense result\n"
          "takes O(n^2) memory. `scale_model` multiplies Q by the geometric mean of the diagonal of\n"
          "its generalised inverse, computed without forming it in O(n * order^2) time and O(n)\n"
          "memory (O(n) for the cyclic walk); when the module's keld_ginv has been replaced, the\n"
          "replacement is called on the dense Q instead (O(n^2) memory).");

    mod.def("keld_toeplitz", {arg("x")}, [](Args& a) -> py::object {
        py::object np = a.g("np");
        // The byte copies below read the row as one unbroken block, so a strided view, such as
        // every second element of an array, has to be packed first.
        py::array x = np.attr("ascontiguousarray")(np.attr("asarray")(a["x"]).attr("reshape")(-1));
        const py::ssize_t n = x.size();
        py::dtype dt = x.dtype();
        // An object array stores references. Copying their bytes would not raise the reference
        // counts, so this type goes through numpy indexing. For n = 3, row 1 has j - i = -1, 0, 1,
        // which modulo 3 picks x[2], x[0], x[1].
        if (dt.kind() == 'O') {
            py::object i = np.attr("arange")(n);
            py::object column = i[py::make_tuple(py::none(), py::ellipsis())];
            py::object row = i[py::make_tuple(py::ellipsis(), py::none())];
            // The lower bound of 1 avoids a remainder by zero when x is empty.
            return x[np.attr("remainder")(column - row, std::max<py::ssize_t>(n, 1))];
        }
        // Row i is the first row rotated i places to the right: a window of the row written twice.
        py::array out = np.attr("empty")(py::make_tuple(n, n), py::arg("dtype") = dt);
        const auto width = static_cast<std::size_t>(dt.itemsize());
        const auto* src = static_cast<const char*>(x.data());
        auto* dst = static_cast<char*>(out.mutable_data());
        std::vector<char> twice(2 * static_cast<std::size_t>(n) * width);
        // For n = 0 the vector may have a null data pointer, which memcpy must not be given even
        // for zero bytes.
        if (n > 0) {
            std::memcpy(twice.data(), src, static_cast<std::size_t>(n) * width);
            std::memcpy(twice.data() + static_cast<std::size_t>(n) * width, src, static_cast<std::size_t>(n) * width);
        }
        for (py::ssize_t i = 0; i < n; ++i) {
            // The window of row i starts at element n - i. For n = 3 the doubled row is x0 x1 x2
            // x0 x1 x2, and row 1 starts at 2 and reads x2 x0 x1. The last element read is at 2n -
            // i - 1, inside the buffer.
            std::memcpy(dst + static_cast<std::size_t>(i * n) * width, twice.data() + static_cast<std::size_t>(n - i) * width,
                        static_cast<std::size_t>(n) * width);
        }
        return out;
    }, "keld_toeplitz(x)\n\nThe n x n circulant T[i, j] = x[(j - i) mod n] of a one-dimensional x, in x's dtype.");
}

}  // namespace velmor::ext::utils
