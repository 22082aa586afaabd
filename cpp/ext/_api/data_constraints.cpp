// velmor._api: extra linear constraints A x = e on a random component's latent vector, stacked
// block by block into one pair (A, e) of new float arrays.
#include "data.hpp"

namespace velmor::ext::api::data {

namespace {

using pykit::arg;

// Grows one constraint system by a block of rows per call, with the pair returned by one call
// serving as `existing` in the next. A new block is made dense, two-dimensional and float64,
// checked against the expected column count and its right-hand side, then placed below the earlier
// rows, so row i of A keeps matching entry i of e. `unpack_pair` splits the earlier pair and
// reports a wrong length in the interpreter's own words.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
    if (t.size() < 2) {
        pykit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + dec(t.size()) + ")");
    }
    if (t.size() > 2) pykit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {t[0], t[1]};
}

py::object stack_extra_constraints(pykit::Args& a) {
    const py::object& existing = a["existing"];
    const py::object& new_A = a["new_A"];
    if (new_A.is_none()) return existing;
    const long long expected = a.integer("expected_cols");
    py::object np = a.g("np");
    py::object f64 = py::dtype::of<double>();

    py::object sp = a.g("sp");
    py::object A;
    if (pykit::truth(a.g("_HAVE_SCIPY")) && is_sparse(sp, new_A)) {
        // `asarray` alone would wrap a sparse matrix as a single object instead of reading its
        // entries, so it is made dense first.
        A = np.attr("asarray")(new_A.attr("toarray")(), py::arg("dtype") = f64);
    } else {
        A = np.attr("asarray")(new_A, py::arg("dtype") = f64);
    }
    const long long ndim = A.attr("ndim").cast<long long>();
    // A flat array is one constraint: with three expected columns, [1, 1, 1] becomes a 1 by 3
    // matrix, and a scalar `new_e` of 0 becomes [0.0] below, which matches its one row.
    if (ndim == 1) A = A.attr("reshape")(1, -1);
    else if (ndim != 2) raise_velmor_error(a, "extraconstr$A must be a 1D or 2D array-like object.");
    const long long cols = A.attr("shape")[py::int_(1)].cast<long long>();
    if (cols != expected) {
        raise_velmor_error(a, "extraconstr has " + dec(cols) + " columns; expected " + dec(expected) + ".");
    }
    py::object e = np.attr("asarray")(a["new_e"], py::arg("dtype") = f64).attr("reshape")(-1);
    if (A.attr("shape")[py::int_(0)].cast<long long>() != e.attr("size").cast<long long>()) {
        raise_velmor_error(a, "extraconstr rows must match length of 'e'.");
    }
    // `asarray` may return the caller's own buffer, so the block is copied before it is kept.
    py::object A_new = np.attr("array")(A, py::arg("dtype") = f64, py::arg("copy") = true);
    py::object e_new = np.attr("array")(e, py::arg("dtype") = f64, py::arg("copy") = true);
    if (existing.is_none()) return py::make_tuple(A_new, e_new);

    auto [A_old, e_old] = unpack_pair(existing);
    py::object prev = np.attr("asarray")(A_old, py::arg("dtype") = f64);
    // The earlier matrix must have the same width, or `vstack` could not join the two.
    if (prev.attr("ndim").cast<long long>() != 2 || prev.attr("shape")[py::int_(1)].cast<long long>() != expected) {
        raise_velmor_error(a, "Existing extraconstr has incompatible column dimension.");
    }
    py::object prev_e = np.attr("asarray")(e_old, py::arg("dtype") = f64).attr("reshape")(-1);
    // An earlier matrix without entries, such as one of shape (0, 5), is replaced by the new
    // block; shapes (2, 5) and (1, 5) stack to (3, 5).
    py::object A_out = prev.attr("size").cast<long long>() == 0 ? A_new : np.attr("vstack")(py::make_tuple(prev, A_new));
    py::object e_out =
        prev_e.attr("size").cast<long long>() == 0 ? e_new : np.attr("concatenate")(py::make_tuple(prev_e, e_new));
    return py::make_tuple(A_out, e_out);
}

}  // namespace

void register_constraints(pykit::Module& m) {
    m.def("_stack_extra_constraints",
          pykit::Signature{arg("existing").tuple().none_ok(), arg("new_A"), arg("new_e"),
                           arg("expected_cols").integer().annotate(py::str("int"))},
          stack_extra_constraints,
          "Append the constraint rows new_A x = new_e to the pair (A, e) gathered so far (None at\n"
          "first); every row has expected_cols columns. new_A None returns existing itself.");
}

}  // namespace velmor::ext::api::data
