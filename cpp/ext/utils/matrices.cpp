// Matrices and tables: type tests and coercions, reshaping into plain containers, column
// standardisation, distinct rows and indicator matrices.
#include "common.hpp"

#include "velmor/core/utils/categorical.hpp"

#include <cstring>

namespace velmor::ext::utils {

namespace {

namespace vu = velmor::utils;

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// list(x): the items of an iterable.
py::list as_list(py::handle x) {
    // Gives a null pointer with a Python error set when x is not iterable; otherwise a new
    // reference, which is stolen below.
    PyObject* l = PySequence_List(x.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// Accepts anything numpy can turn into an array, but a flat list is refused rather than promoted
// to one row or column. An input that is already an array is not copied, so callers must not write
// to the result.
py::object two_d(const Args& a, py::handle x) {
    py::object arr = a.g("np").attr("asarray")(x);
    if (py::int_(arr.attr("ndim")).cast<long long>() != 2) pykit::raise(PyExc_ValueError, "A must be a 2-D matrix");
    return arr;
}

template <typename T>
vu::UniqueRows unique_numeric(py::handle arr, std::size_t n, std::size_t m) {
    // Converts the elements to T and owns the outcome, so it must be built while the GIL is held
    // and stay alive until the core has finished with `data`.
    pykit::Array<T> c(py::reinterpret_borrow<py::object>(arr));
    const T* data = c.data();
    pykit::ReleasedGil nogil;
    return vu::unique_rows<T>(data, n, m);
}

// Chooses the element type for the core by dtype. An empty result means that the kind has no
// numeric route, as for strings, objects or complex numbers, and the caller then compares rows by
// text.
std::optional<vu::UniqueRows> unique_rows_fast(py::handle arr, std::size_t n, std::size_t m) {
    py::dtype dt = py::reinterpret_borrow<py::array>(arr).dtype();
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'f' && size == 8) return unique_numeric<double>(arr, n, m);
    if (kind == 'f' && size == 4) return unique_numeric<float>(arr, n, m);
    // Booleans, signed integers and unsigned ones below 8 bytes all fit into int64 without loss.
    // Unsigned 64-bit values need their own case, since those above 2**63 - 1 do not fit.
    if (kind == 'b' || kind == 'i' || (kind == 'u' && size < 8)) return unique_numeric<std::int64_t>(arr, n, m);
    if (kind == 'u' && size == 8) return unique_numeric<std::uint64_t>(arr, n, m);
    return std::nullopt;
}

// Gives each row a text key and numbers the keys as they first appear. Rows (1, 2), (3, 4), (1, 2)
// give `first` = 0, 1 and `idx` = 1, 2, 1: `first` holds 0-based row positions, `idx` holds
// 1-based group numbers.
vu::UniqueRows unique_rows_by_text(const Args& a, py::handle arr, std::size_t n) {
    py::object paste = a.g("keld_paste");
    py::dict numbers;
    vu::UniqueRows out;
    out.idx.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::list texts;
        for (py::handle v : py::reinterpret_borrow<py::object>(arr)[py::int_(i)]) {
            // Exact strings are used as they are and everything else through str(), so in an
            // object array the number 1 and the text "1" count as equal.
            texts.append(PyUnicode_CheckExact(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::str(v));
        }
        py::object key = paste(texts, py::arg("sep") = "<|>");
        // Returns a borrowed reference, and null both for an unknown key and for a failed lookup.
        // The error check on the next line tells these apart.
        PyObject* known = PyDict_GetItemWithError(numbers.ptr(), key.ptr());
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        if (known) {
            out.idx[i] = py::reinterpret_borrow<py::int_>(known).cast<std::int64_t>();
        } else {
            out.first.push_back(i);
            // Read after the push, so the first distinct row gets number 1 rather than 0.
            out.idx[i] = static_cast<std::int64_t>(out.first.size());
            numbers[key] = py::int_(out.idx[i]);
        }
    }
    return out;
}

py::object unique_rows(Args& a) {
    py::object np = a.g("np");
    py::object arr = two_d(a, a["A"]);
    py::tuple shape = arr.attr("shape");
    const auto n = shape[0].cast<std::size_t>(), m = shape[1].cast<std::size_t>();
    std::optional<vu::UniqueRows> u;
    // The row keys of keld_paste joined with "<|>" are equal exactly when the rows print alike;
    // for the numeric kinds the core tells that from the values themselves.
    if (pykit::is_own_function(a, "keld_paste")) u = unique_rows_fast(arr, n, m);
    if (!u) u = unique_rows_by_text(a, arr, n);

    py::dict out;
    // Happens when A has no rows. The result keeps the column count but is float64 whatever the
    // dtype of A was.
    if (u->first.empty()) {
        out["rows"] = np.attr("empty")(py::make_tuple(0, m), py::arg("dtype") = np.attr("float64"));
    } else {
        std::vector<std::int64_t> first(u->first.begin(), u->first.end());
        // Indexing with an integer array copies the chosen rows and keeps the dtype of A.
        out["rows"] = arr[pykit::to_array(first)];
    }
    // Converts to numpy's default integer, whose width depends on the platform and the numpy
    // version.
    out["idx"] = pykit::to_array(u->idx).attr("astype")(np.attr("int_"));
    return out;
}

// Turns the items into integer codes, with -1 for missing, then writes the codes as a dense or a
// sparse matrix. For "b", "a", None, "b" the levels are "a", "b" and the codes 1, 0, -1, 1, so the
// dense rows are (0, 1), (1, 0), (0, 0), (0, 1).
py::object factor2matrix(Args& a) {
    const bool sparse = pykit::truth(a["sparse"]);
    // Checked before any work, so a missing SciPy is reported at once.
    if (sparse) a.g("_require_scipy")();
    py::object np = a.g("np");
    PyObject* listed = PySequence_List(a["f"].ptr());
    if (!listed) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(listed);
    const auto n = static_cast<py::ssize_t>(py::len(items));

    // An object vector filled item by item, so that sequences among the items stay items.
    py::array obs = np.attr("empty")(n, py::arg("dtype") = builtin("object"));
    auto** slots = static_cast<PyObject**>(obs.mutable_data());
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        // The list only lends the item, so the slot needs a reference of its own. Py_XSETREF then
        // releases whatever the slot held before and accepts a null slot.
        Py_INCREF(item);
        Py_XSETREF(slots[i], item);
    }

    // Goes through the module's pd_isna, so what counts as missing depends on pandas: without it a
    // NaN is not missing and becomes a level.
    py::object missing = a.g("pd_isna")(obs);
    PyObject* inverted = PyNumber_Invert(missing.ptr());
    if (!inverted) throw py::error_already_set();
    py::object present = py::reinterpret_steal<py::object>(inverted);
    // Sorts the levels and returns, for each present item, its index among them. The sort needs
    // items that can be compared with each other; a mix of text and numbers raises TypeError.
    py::tuple found = np.attr("unique")(obs[present], py::arg("return_inverse") = true);
    const auto k = static_cast<std::size_t>(py::len(found[0]));
    // Starting from -1 marks the missing observations, because the next line overwrites only the
    // present ones.
    pykit::I64Array codes = np.attr("full")(n, -1, py::arg("dtype") = np.attr("int64"));
    codes[present] = found[1];
    const std::span<const std::int64_t> code_span(codes.data(), static_cast<std::size_t>(n));

    if (!sparse) {
        py::array_t<double> dense(std::vector<py::ssize_t>{n, static_cast<py::ssize_t>(k)});
        double* out = dense.mutable_data();
        // A new array_t holds uninitialised memory, so the zeros have to be written before the
        // indicator entries.
        std::fill(out, out + static_cast<std::size_t>(n) * k, 0.0);
        vu::fill_indicator(code_span, k, out);
        return dense;
    }
    const vu::IndicatorEntries e = vu::indicator_entries(code_span);
    py::object data = np.attr("ones")(e.rows.size(), py::arg("dtype") = np.attr("float64"));
    // The shape is given explicitly because SciPy would otherwise infer it from the largest
    // indices and lose a missing observation at the end.
    return a.g("sp").attr("coo_matrix")(py::make_tuple(data, py::make_tuple(pykit::to_array(e.rows), pykit::to_array(e.cols))),
                                        py::arg("shape") = py::make_tuple(n, k));
}

}  // namespace

void register_matrices(pykit::Module& mod, const Tolerances& tol) {
    mod.def("keld_is_matrix", {arg("A")}, [](Args& a) -> py::object {
        py::handle A = a["A"];
        py::object sp = a.g("sp");
        if (!sp.is_none() && pykit::truth(sp.attr("issparse")(A))) return py::bool_(true);
        py::object np = a.g("np");
        // For a real array the number of dimensions settles the answer; the shape test below
        // serves other types, such as data frames.
        if (is_instance(A, np.attr("ndarray"))) return py::bool_(py::int_(A.attr("ndim")).equal(py::int_(2)));
        PyObject* shape = nullptr;
        // A missing attribute yields a null `shape` without an error, while an exception raised by
        // the attribute itself is passed on.
        if (PyObject_GetOptionalAttrString(A.ptr(), "shape", &shape) < 0) throw py::error_already_set();
        if (!shape) return py::bool_(false);
        py::object s = py::reinterpret_steal<py::object>(shape);
        return py::bool_(PyTuple_Check(shape) && PyTuple_GET_SIZE(shape) == 2);
    }, "keld_is_matrix(A)\n\nWhether A is a sparse matrix, a two-dimensional array, or has a shape of length 2.");

    mod.def("keld_affirm_integer", {arg("A"), arg("tol").real() = tol.integer}, [](Args& a) -> py::object {
        py::object np = a.g("np");
        py::object arr = np.attr("asarray")(a["A"]);
        py::object rounded = np.attr("round")(arr);
        py::object distance = np.attr("abs")(arr - rounded);
        // One element out of tolerance keeps the whole input as it is. NaN and infinity give a NaN
        // distance, which fails the comparison, so they are never cast to integers. An empty array
        // passes and becomes int64.
        if (pykit::truth(np.attr("all")(np.attr("less_equal")(distance, a["tol"])))) {
            return rounded.attr("astype")(np.attr("int64"));
        }
        // Returns the object the caller gave, not `arr`, so a list comes back as a list.
        return a["A"];
    }, "keld_affirm_integer(A, tol=4.440892098500626e-16)\n\nA as 64-bit integers when every element lies within\n"
       "`tol` of an integer; otherwise A itself, unchanged.");

    mod.def("keld_affirm_double", {arg("A")}, [](Args& a) -> py::object {
        py::object np = a.g("np");
        return np.attr("asarray")(a["A"], py::arg("dtype") = np.attr("float64"));
    }, "keld_affirm_double(A)\n\nA as a float64 array, without a copy when it already is one.");

    mod.def("keld_matrix2list", {arg("A"), arg("byrow") = false}, [](Args& a) -> py::object {
        py::object arr = two_d(a, a["A"]);
        // For ((1, 2), (3, 4)) row1 is 1, 2 by default and 1, 3 when `byrow` is true; the keys say
        // "row" in both cases.
        if (pykit::truth(a["byrow"])) arr = arr.attr("T");
        py::dict out;
        std::size_t i = 0;
        for (py::handle row : arr.attr("tolist")()) out[py::str("row" + std::to_string(++i))] = row;
        return out;
    }, "keld_matrix2list(A, byrow=False)\n\nThe rows of A (its columns when `byrow` is true) as lists\n"
       "keyed row1, row2, ...");

    mod.def("keld_as_list_of_lists", {arg("a")}, [](Args& a) -> py::object {
        const py::object pd = pykit::optional_import("pandas");
        py::object x = a["a"];
        if (is_instance(x, a.g("np").attr("ndarray")) && py::int_(x.attr("ndim")).equal(py::int_(2))) {
            py::list out;
            // Iterating over the transpose yields columns. as_list keeps numpy scalars as items,
            // whereas the tolist call in keld_matrix2list gives plain Python numbers.
            for (py::handle column : x.attr("T")) out.append(as_list(column));
            return out;
        }
        if (!pd.is_none() && is_instance(x, pd.attr("DataFrame"))) {
            py::list out;
            const auto ncol = py::len(x.attr("columns"));
            py::object iloc = x.attr("iloc");
            for (std::size_t j = 0; j < ncol; ++j) {
                // Selects by position rather than by label, so data frame columns that share a
                // name still give one list each.
                out.append(as_list(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)].attr("values")));
            }
            return out;
        }
        return x;
    }, "keld_as_list_of_lists(a)\n\nThe columns of a two-dimensional array or a data frame as lists;\n"
       "anything else is returned as it is.");

    mod.def("keld_is_list_of_lists", {arg("a_list")}, [](Args& a) -> py::object {
        py::handle x = a["a_list"];
        if (!PyList_Check(x.ptr()) || PyList_GET_SIZE(x.ptr()) == 0) return py::bool_(false);
        for (py::handle e : x) {
            if (!PyList_Check(e.ptr())) return py::bool_(false);
        }
        // A plain list has no __dict__ and falls back to None. An instance of a list subclass that
        // carries attributes is therefore not accepted.
        return py::bool_(py::getattr(x, "__dict__", py::none()).is_none());
    }, "keld_is_list_of_lists(a_list)\n\nWhether a_list is a non-empty list of lists.");

    mod.def("keld_scale", {arg("x")}, [](Args& a) -> py::object {
        py::object np = a.g("np");
        py::object x = np.attr("asarray")(a["x"], py::arg("dtype") = np.attr("float64"));
        py::object mean = x.attr("mean")(py::arg("axis") = 0);
        // Divides by n - 1, so the column 1, 2, 3 has deviation 1 and becomes -1, 0, 1. A single
        // row has no sample deviation and gives NaN.
        py::object sd = x.attr("std")(py::arg("axis") = 0, py::arg("ddof") = 1);
        // Replacing a zero deviation by 1 turns the 0 / 0 of a constant column into 0 / 1.
        sd = np.attr("where")(np.attr("equal")(sd, 0), 1.0, sd);
        return (x - mean) / sd;
    }, "keld_scale(x)\n\nEvery column centred on its mean and divided by its sample standard deviation\n"
       "(a constant column becomes 0).");

    mod.def("keld_unique_rows", {arg("A")}, unique_rows,
          "keld_unique_rows(A)\n\nThe distinct rows of A in order of first occurrence ('rows') and, per row,\n"
          "the 1-based number of its distinct row ('idx'). Rows are the same when their entries print\n"
          "alike (so NaN equals NaN and 0.0 differs from -0.0).");

    mod.def("pd_isna", {arg("x")}, [](Args& a) -> py::object {
        try {
            return py::module_::import("pandas").attr("isna")(a["x"]);
        } catch (py::error_already_set& e) {
            // An ordinary failure of the import or of isna itself leads to the fallback below;
            // other errors are passed on.
            if (!pykit::is_ordinary(e)) throw;
        }
        py::object np = a.g("np");
        // The object dtype makes numpy compare element by element with None, so a NaN is not
        // flagged on this route.
        return np.attr("equal")(np.attr("asarray")(a["x"], py::arg("dtype") = builtin("object")), py::none());
    }, "pd_isna(x)\n\npandas.isna(x); without pandas, a mask that is true where an element is None.");

    mod.def("keld_factor2matrix", {arg("f"), arg("sparse") = false}, factor2matrix,
          "keld_factor2matrix(f, sparse=False)\n\nThe indicator matrix of a categorical vector: one column per\n"
          "level (sorted), 1.0 where the observation has that level; missing observations give rows of\n"
          "zeros. A scipy.sparse coo_matrix when `sparse` is true.");
}

}  // namespace velmor::ext::utils
