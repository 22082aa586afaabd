// Summary and marginal table shaping, and the small vector shapes the collectors need.
#include "collect.hpp"

#include "velmor/core/collect/binary_io.hpp"
#include "velmor/core/collect/columns.hpp"
#include "velmor/core/collect/numbering.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace velmor::ext::collect {

namespace {

using pykit::arg;

// The size attribute of an array-like (a missing attribute is the interpreter's error).
py::ssize_t size_of(py::handle vec) { return vec.attr("size").cast<py::ssize_t>(); }

// Zero rows mean np.empty leaves no unset cells to read, and ncol is passed on as the Python
// object it came as.
py::object empty_rows(const pykit::Args& a, py::handle ncol) {
    return a.g("np").attr("empty")(py::make_tuple(0, ncol), py::arg("dtype") = "float64");
}

// Builds one name and one numeric key per column, lets summary_column_order turn them into a
// permutation, and applies it to names and matrix alike. The names mean, 0.975quant, 0.025quant,
// ID give the positions 3, 0, 2, 1. SummaryColumns::assemble calls this with a matrix without
// rows, just to learn the order.
py::object ensure_quant_mode_columns(pykit::Args& a) {
    py::list colnames = py::reinterpret_borrow<py::list>(a["colnames"]);
    std::vector<std::string> names;
    std::vector<double> keys;
    names.reserve(py::len(colnames));
    for (py::handle name : colnames) {
        if (!PyUnicode_Check(name.ptr())) {
            pykit::raise(PyExc_TypeError, "column names must be str, not " + std::string(Py_TYPE(name.ptr())->tp_name));
        }
        names.push_back(name_bytes(name));
        double key = std::numeric_limits<double>::quiet_NaN();
        const auto group = velmor::collect::column_group(names.back());
        if (group != velmor::collect::ColumnGroup::Other) {
            // The lengths of the suffixes "quant" and "cdf": "0.025quant" has ten characters, so
            // the slice 0:5 leaves "0.025".
            const py::ssize_t cut = group == velmor::collect::ColumnGroup::Quantile ? 5 : 3;
            py::object text = name[py::slice(0, py::len(name) - cut, 1)];
            // A prefix that is not a number leaves the key NaN instead of ending the call.
            guarded([&] { key = pykit::to_float(text).cast<double>(); });
        }
        // Pushed for every column, NaN included, because names and keys are matched by position.
        keys.push_back(key);
    }
    const auto order = velmor::collect::summary_column_order(names, keys);

    py::list new_names;
    py::array_t<py::ssize_t> positions(static_cast<py::ssize_t>(order.size()));
    auto* p = positions.mutable_data();
    for (std::size_t k = 0; k < order.size(); ++k) {
        new_names.append(colnames[order[k]]);
        p[k] = static_cast<py::ssize_t>(order[k]);
    }
    py::object mat = a["mat"];
    // Indexing with an integer array copies the columns, so the caller's matrix is not changed. A
    // matrix without elements skips this step and comes back as the same object.
    if (size_of(mat) > 0) mat = mat[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), positions)];
    return py::make_tuple(mat, new_names);
}

// int(x) for a number (an int unchanged, another number truncated); TypeError otherwise.
py::object whole_number(py::handle x) {
    // A bool passes here too, being a subclass of int; format with "03d" then writes True as 001.
    if (PyLong_Check(x.ptr())) return py::reinterpret_borrow<py::object>(x);
    // Needed because int() would also parse text: without this test the string "7" would be
    // accepted as a number.
    if (!PyNumber_Check(x.ptr())) {
        pykit::raise(PyExc_TypeError, "a number is required, not " + std::string(Py_TYPE(x.ptr())->tp_name));
    }
    return pykit::to_int(x);
}

// One body serves both signed and unsigned 64-bit values. The exact length is worked out first, so
// the string is allocated once and written in place: an empty prefix and the value 7 need three
// characters, "007".
template <typename Int>
py::str write_numbered_text(std::string_view prefix, Int value) {
    const std::size_t length = prefix.size() + velmor::collect::zero_padded_length(value);
    // A largest character of 127 makes an ASCII string with one byte per character, which the
    // byte-wise writes below rely on; the prefix must therefore be ASCII.
    PyObject* s = PyUnicode_New(static_cast<py::ssize_t>(length), 127);
    if (!s) throw py::error_already_set();
    auto* text = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
    // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!prefix.empty()) std::memcpy(text, prefix.data(), prefix.size());
    velmor::collect::write_zero_padded(value, text + prefix.size());
    return py::reinterpret_steal<py::str>(s);
}

// The whole-array form of _keld_num for a one-dimensional numpy array (not a subclass) of
// integers, or of floats of at most 64 bits: the texts of int(v) formatted with "03d", element
// by element, written in C++. A float without an int64 value (NaN, an infinity, a magnitude of
// 2**63 or more) goes to `general` with the element the iteration would give, for its exact
// text or the interpreter's error. Nothing for any other array: the caller iterates it.
template <typename General>
std::optional<py::list> keld_num_array(const pykit::Args& a, py::handle x, General&& general) {
    // The exact type is required because a subclass may define its own iteration, which the direct
    // reads below would bypass.
    if (!py::type::handle_of(x).is(a.g("np").attr("ndarray"))) return std::nullopt;
    py::array arr = py::reinterpret_borrow<py::array>(x);
    if (arr.ndim() != 1) return std::nullopt;
    const char kind = arr.dtype().kind();
    const auto itemsize = arr.dtype().itemsize();
    const auto n = static_cast<std::size_t>(arr.shape(0));
    py::list out = pykit::new_list(n, std::to_string(n) + " number texts");
    // PyList_SET_ITEM takes over the reference and does not release what the slot held, so the
    // text is released to it and each slot is written just once.
    auto put = [&](std::size_t i, py::object text) {
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), text.release().ptr());
    };
    // Unsigned types below eight bytes fit in int64 and share this branch. uint64 has its own,
    // since values of 2**63 and above would not fit.
    if ((kind == 'i' && itemsize <= 8) || (kind == 'u' && itemsize < 8)) {
        auto v = pykit::as_array<std::int64_t>(x);
        for (std::size_t i = 0; i < n; ++i) put(i, numbered_text({}, v.data()[i]));
    } else if (kind == 'u' && itemsize == 8) {
        auto v = pykit::as_array<std::uint64_t>(x);
        for (std::size_t i = 0; i < n; ++i) put(i, numbered_text({}, v.data()[i]));
    } else if (kind == 'f' && itemsize <= 8) {
        // Floats of up to 64 bits convert to double without loss; a wider one is left to the
        // caller's loop.
        auto v = pykit::as_array<double>(x);
        for (std::size_t i = 0; i < n; ++i) {
            // 2.9 truncates to 2 and becomes "002". An empty result marks a value without an int64
            // form, which is read again from the array as a Python-level element for the general
            // path.
            const auto whole = velmor::collect::truncated(v.data()[i]);
            put(i, whole ? numbered_text({}, *whole) : general(arr[py::int_(i)]));
        }
    } else {
        return std::nullopt;
    }
    return out;
}

// Tries the array path first and falls back to formatting element by element, so both routes must
// give the same texts. A scalar such as 2.7 gives "002".
py::object keld_num(pykit::Args& a) {
    py::handle x = a["x"];
    auto text = [](py::handle v) { return py::str(pykit::format(whole_number(v), "03d")); };
    // This test admits subclasses, object arrays and other shapes that keld_num_array declines;
    // they go through the loop. A zero-dimensional array raises there, as numpy does not iterate
    // it.
    if (py::isinstance(x, a.g("np").attr("ndarray"))) {
        if (auto fast = keld_num_array(a, x, text)) return *fast;
        py::list out;
        for (py::handle v : x) out.append(text(v));
        return out;
    }
    return text(x);
}

// marginal_tables repeats this conversion inline when the module's own _to_xy_df is in place, so a
// change to the result here must be made there as well.
py::object to_xy_df(pykit::Args& a) {
    py::object np = a.g("np");
    // np.array copies by default, so the frame does not share memory with the argument.
    py::object arr = np.attr("array")(a["a"]);
    const auto ndim = arr.attr("ndim").cast<int>();
    // Six values become three rows. An empty vector counts as even and becomes a 0 x 2 matrix,
    // hence an empty frame with the columns x and y.
    if (ndim == 1 && size_of(arr) % 2 == 0) arr = arr.attr("reshape")(-1, 2);
    // The dimensions are read again because the reshape may have changed them, and ndim is tested
    // first because a one-dimensional shape has no entry 1.
    if (arr.attr("ndim").cast<int>() == 2 && py::int_(arr.attr("shape")[py::int_(1)]).cast<long long>() == 2) {
        FrameMaker frames(a);
        if (frames.fast(arr)) return frames.xy(arr, frames.xy_labels());
        py::list xy;
        xy.append("x");
        xy.append("y");
        return frames(arr, xy, py::none());
    }
    return a.g("pd").attr("DataFrame")(arr);
}

// add_block_files asks for this column with its row count and leaves kld out when the answer is
// None.
py::object read_kld_column(pykit::Args& a) {
    py::object v = call(a, "_read_float64_auto", a["path"]);
    if (v.is_none()) return py::none();
    const py::ssize_t size = size_of(v);
    if (size == 0 || size % 2 != 0) return py::none();
    // The values lie flat as first, second, first, second: for size 6 the slice takes the
    // positions 1, 3 and 5.
    py::object y = v[py::slice(1, size, 2)];
    const py::object& n_rows = a["n_rows"];
    const py::ssize_t count = size / 2;
    if (PyObject_RichCompareBool(n_rows.ptr(), py::int_(count).ptr(), Py_EQ) == 1) return y;
    // Reached only when n_rows is not 1, as the equal case has returned already; the single value
    // is repeated n_rows times.
    if (count == 1) {
        return a.g("np").attr("full")(n_rows, y[py::int_(0)], py::arg("dtype") = "float64");
    }
    return py::none();
}

// Seven values are cut to six and give three rows. A single value is cut to none and gives a 0 x 2
// matrix, not None.
py::object interpret_vector_pairs(pykit::Args& a) {
    py::handle vec = a["vec"];
    if (vec.is_none()) return py::none();
    const py::ssize_t size = size_of(vec);
    if (size == 0) return py::none();
    return vec[py::slice(0, size - size % 2, 1)].attr("reshape")(-1, 2);
}

// The vector 2, a, b, c, d, 1, e, f gives a 2 x 2 and a 1 x 2 matrix. The splitter only reports
// offsets and point counts; the numbers are copied here.
py::object interpret_vector_list(pykit::Args& a) {
    py::handle vec = a["vec"];
    if (vec.is_none() || size_of(vec) == 0) return py::none();
    auto values = pykit::as_array<double>(vec);
    // The span borrows the memory of `values`, which must stay alive until the last copy below.
    const std::span<const double> flat(values.data(), static_cast<std::size_t>(values.size()));
    const auto split = velmor::binary_io::split_vector_list_lenient(flat);
    if (split.bad_count) pykit::to_int(py::float_(flat[*split.bad_count]));  // raises the interpreter's error
    if (split.segments.empty()) return py::none();
    py::list out;
    for (const auto& s : split.segments) {
        py::array_t<double> m({static_cast<py::ssize_t>(s.points), py::ssize_t{2}});
        // The offset points past the record's count to its first x: 1 and 6 in the example above.
        // A record of zero points keeps its place in the list as a 0 x 2 matrix.
        if (s.points) std::memcpy(m.mutable_data(), flat.data() + s.offset, 2 * s.points * sizeof(double));
        out.append(m);
    }
    return out;
}

// Six values with ncol 3 give a 2 x 3 matrix, while seven give an empty 0 x 3 one. The arithmetic
// is done on Python integers, so an ncol of zero raises ZeroDivisionError.
py::object reshape_matrix_rowwise(pykit::Args& a) {
    py::handle vec = a["vec"];
    const py::object& ncol = a["ncol"];
    py::int_ size(size_of(vec));
    PyObject* rem = PyNumber_Remainder(size.ptr(), ncol.ptr());
    if (!rem) throw py::error_already_set();
    const bool divides = py::reinterpret_steal<py::int_>(rem).cast<long long>() == 0;
    if (!divides) return empty_rows(a, ncol);
    PyObject* rows = PyNumber_FloorDivide(size.ptr(), ncol.ptr());
    if (!rows) throw py::error_already_set();
    return a.g("np").attr("reshape")(vec, py::make_tuple(py::reinterpret_steal<py::object>(rows), ncol));
}

}  // namespace

// Two overloads keep an unsigned value above the int64 range from turning negative. A plain int
// argument would be ambiguous between them, so callers pass one of the exact types.
py::str numbered_text(std::string_view prefix, std::int64_t value) { return write_numbered_text(prefix, value); }

py::str numbered_text(std::string_view prefix, std::uint64_t value) { return write_numbered_text(prefix, value); }

// Other collectors find several of these functions by their registered names when they run, for
// example _read_kld_column and _to_xy_df, so a rename must reach those calls too.
void register_shaping(pykit::Module& mod) {
    mod.def("_ensure_quant_mode_columns",
            {arg("mat"), arg("colnames").list(), pykit::varargs("args"), pykit::varkw("kwargs")},
            ensure_quant_mode_columns,
            "Put the columns of a summary matrix into the summary-table order: ID, mean, sd, the\n"
            "quantile columns by increasing probability, mode, the cdf columns by increasing point,\n"
            "kld, then the others as given. Returns (matrix, names); a matrix without elements is\n"
            "returned unchanged.");
    mod.def("_fmt_prob", {arg("p").real()},
            [](pykit::Args& a) -> py::object { return py::str(fmt_prob(a["p"].cast<double>())); },
            "The label of a probability or cdf point: format(float(p), '.6g').");
    mod.def("_keld_num", {arg("x")}, keld_num,
            "A whole number zero-padded to three digits ('001'); for a numpy array, the list of\n"
            "the texts of its elements.");
    mod.def("_to_xy_df", {arg("a")}, to_xy_df,
            "A marginal density as a data frame with the columns x and y (a flat vector of even\n"
            "length is read as pairs); any other shape gives a plain data frame.");
    mod.def("_read_kld_column", {arg("path").str(), arg("n_rows").integer()}, read_kld_column,
            "The second value of each pair of a symmetric-kld file, when there are n_rows of them\n"
            "(one pair stands for every row); None otherwise.");
    mod.def("_interpret_vector_pairs", {arg("vec")}, interpret_vector_pairs,
            "A flat vector as a matrix of pairs (an odd last value dropped); None for None or an\n"
            "empty vector.");
    mod.def("_interpret_vector_list", {arg("vec")}, interpret_vector_list,
            "Split a vector of vectors (count n, then n (x, y) pairs, repeated) into n x 2 matrices;\n"
            "a record cut short ends the list. None for None, an empty vector or no record.");
    mod.def("_reshape_matrix_rowwise", {arg("vec"), arg("ncol").integer()}, reshape_matrix_rowwise,
            "A flat vector as a matrix of `ncol` columns filled row by row; an empty 0 x ncol\n"
            "float64 matrix when the length is not a multiple of ncol.");
}

}  // namespace velmor::ext::collect
