// velmor.sections._native: the file-format work behind the section writers, the likelihood data
// writer and the graph reader. Values are spelled for Model.ini here and only here.
#include <pybind11/numpy.h>
#include <pykit/files.hpp>
#include <pykit/pykit.hpp>

#include "velmor/core/sections/graph.hpp"
#include "velmor/core/sections/ini.hpp"
#include "velmor/core/io.hpp"
#include "velmor/core/trellan.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace py = pybind11;
using pykit::arg;

namespace velmor::ext::sections::native {

namespace sec = velmor::sections;

// ---------------------------------------------------------------------------------------------
// Values

// A scalar value, or nothing when `x` is no scalar. `item` selects the spelling of a list item.
std::optional<std::string> encode_scalar(py::handle x, bool item) {
    // Must come before the integer test: Python's bool is a subclass of int, so True would
    // otherwise be spelled as a number.
    if (PyBool_Check(x.ptr())) return sec::format_bool(x.ptr() == Py_True);
    if (PyUnicode_Check(x.ptr())) {
        const std::string s = pykit::utf8(x);
        // A list item takes its own spelling because encode_value joins items with single spaces,
        // whereas a lone text has the rest of the line to itself.
        return item ? sec::encode_item(s) : sec::encode_text(s);
    }
    if (PyLong_Check(x.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
        // -1 is also a legal value, so it counts as a failure only when Python has an error set.
        // An overflow returns -1 as well, but without an error, and is told by the flag.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // 2^63 - 1 still goes through format_integer; 2^63 sets the flag and is written as
        // 9223372036854775808.
        if (overflow) return pykit::str(x);  // beyond 64 bits: the interpreter's decimal text
        return sec::format_integer(v);
    }
    // numpy.float64 derives from Python's float and is handled here already, without the dtype
    // lookup below.
    if (PyFloat_Check(x.ptr())) return sec::format_real(PyFloat_AS_DOUBLE(x.ptr()));
    // numpy scalars (and 0-d arrays) by their kind.
    if (py::hasattr(x, "dtype") && py::hasattr(x, "ndim") && py::cast<int>(x.attr("ndim")) == 0) {
        const char kind = py::cast<std::string>(x.attr("dtype").attr("kind"))[0];
        // An int32 scalar, for instance, becomes a Python int and takes the integer branch on the
        // second pass. Other kinds, such as complex numbers or dates, fall through to nullopt.
        py::object value = x.attr("item")();
        if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'U') return encode_scalar(value, item);
    }
    // Not an error yet: encode_value goes on to try sequences and arrays, while the code that
    // spells list items refuses the value.
    return std::nullopt;
}

// Marked noreturn because encode_value ends in this call without returning a value.
[[noreturn]] void refuse_value(py::handle x) {
    pykit::raise(PyExc_TypeError, "cannot write a value of type '" + pykit::str(py::type::handle_of(x).attr("__qualname__")) +
                                      "' in Model.ini");
}

// Expects one dimension, which encode_value has checked. Floats and integers that fit int64 are
// formatted in bulk; the remaining kinds are spelled one element at a time.
std::string encode_numeric_array(const py::array& arr) {
    const char kind = arr.dtype().kind();
    if (kind == 'f') {
        // Narrower floats are widened first, so a float32 0.1 is formatted as the double it
        // equals, 0.10000000149011612.
        auto a = pykit::asarray<double>(arr);
        return sec::format_reals(std::span<const double>(a.data(), static_cast<std::size_t>(a.size())));
    }
    // Unsigned 64-bit data is kept out because values from 2^63 on do not fit int64. It goes
    // through Python integers below, where encode_scalar handles any size.
    if (kind == 'i' || (kind == 'u' && arr.dtype().itemsize() < 8)) {
        auto a = pykit::asarray<std::int64_t>(arr);
        return sec::format_integers(std::span<const std::int64_t>(a.data(), static_cast<std::size_t>(a.size())));
    }
    // Booleans, texts, uint64 and object arrays end up here. An object array may hold anything, so
    // each element can still be refused, and the error names that element's type.
    std::string out;
    py::list items = arr.attr("tolist")();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(' ');
        auto s = encode_scalar(items[i], true);
        if (!s) refuse_value(items[i]);
        out += *s;
    }
    return out;
}

// The one place where a Python value becomes the text after "key = ".
py::object encode_value(pykit::Args& a) {
    // The order of the tests matters: scalars first, which also takes zero-dimensional arrays of
    // the supported kinds, then lists and tuples, then numpy arrays.
    py::handle x = a["value"];
    if (auto s = encode_scalar(x, false)) return py::str(*s);
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) {
        std::string out;
        py::sequence seq = py::reinterpret_borrow<py::sequence>(x);
        // An empty list or tuple yields an empty text. Nested lists are refused, since
        // encode_scalar finds no scalar in them.
        for (std::size_t i = 0; i < seq.size(); ++i) {
            py::object item = seq[i];
            auto s = encode_scalar(item, true);
            if (!s) refuse_value(item);
            if (i) out.push_back(' ');
            out += *s;
        }
        return py::str(out);
    }
    py::object np = pykit::import("numpy");
    if (py::isinstance(x, np.attr("ndarray"))) {
        py::array arr = py::reinterpret_borrow<py::array>(x);
        // Arrays of two or more dimensions have no spelling on one line, so they are refused as a
        // whole before any element is formatted.
        if (arr.ndim() != 1) refuse_value(x);
        const char kind = arr.dtype().kind();
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'U' && kind != 'O') refuse_value(x);
        return py::str(encode_numeric_array(arr));
    }
    refuse_value(x);
}

py::object encode_path(pykit::Args& a) {
    const std::string s = pykit::utf8(a["path"]);
    // The test comes first so that the error can quote the path as the caller gave it, and
    // sec::encode_path receives only plain text.
    if (!sec::is_plain_text(s)) {
        pykit::raise(PyExc_ValueError, "path " + pykit::repr(a["path"]) +
                                           " cannot be written in Model.ini: a path may not hold line breaks or control "
                                           "characters, begin or end with white space, or begin with '\"'");
    }
    return py::str(sec::encode_path(s));
}

// Expects values that are already encoded: only the section name and the keys are checked here,
// and each value is passed to key_line as it stands.
py::object render_section(pykit::Args& a) {
    const std::string name = pykit::str(a["name"]);
    if (!sec::is_valid_section_name(name)) pykit::raise(PyExc_ValueError, "invalid section name " + pykit::repr(a["name"]));
    std::string out = sec::header_line(name);
    // Holds the keys met so far in this section; the same key in another section is no conflict.
    std::set<std::string> seen;
    for (py::handle pair : py::reinterpret_borrow<py::list>(a["lines"])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
        const std::string key = pykit::str(t[0]);
        const std::string value = pykit::utf8(t[1]);
        if (!sec::is_valid_key(key)) {
            pykit::raise(PyExc_ValueError, "section " + name + ": key " + pykit::repr(t[0]) +
                                               " is not made of letters, digits, '_', '.' and '-'");
        }
        // insert reports false when the key is already present, so the lookup and the recording
        // are one step.
        if (!seen.insert(key).second) pykit::raise(PyExc_ValueError, "section " + name + ": key '" + key + "' written twice");
        out += sec::key_line(key, value);
    }
    // The empty line ends the section, which lets rendered sections be joined one after another.
    out.push_back('\n');
    return py::str(out);
}

py::object is_valid_key(pykit::Args& a) {
    // The type test short-circuits, so a key that is not a string answers False and never reaches
    // the UTF-8 conversion.
    return py::bool_(PyUnicode_Check(a["key"].ptr()) && sec::is_valid_key(pykit::utf8(a["key"])));
}

// ---------------------------------------------------------------------------------------------
// Model.ini itself: read whole and appended to, each through one descriptor (the regular-file
// rule of velmor::io; its OS errors).

py::object read_model_ini(pykit::Args& a) {
    const std::string path = pykit::fs_path(a["file"]);
    // The file is read into C++ memory while other Python threads may run; the bytes object is
    // made only once the lock is held again. No text decoding takes place.
    std::vector<std::byte> bytes;
    {
        pykit::ReleasedGil nogil;
        bytes = velmor::io::read_file(path);
    }
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::object append_to_model_ini(pykit::Args& a) {
    const std::string path = pykit::fs_path(a["file"]);
    // A text that UTF-8 cannot hold, such as one with a lone surrogate, raises here, before the
    // file has been opened.
    PyObject* raw = PyUnicode_AsUTF8String(a["text"].ptr());  // strict, as the file's text encoding
    if (!raw) throw py::error_already_set();
    // Takes over the reference from PyUnicode_AsUTF8String. It must live until the append is done,
    // because `text` below points into its buffer.
    py::bytes encoded = py::reinterpret_steal<py::bytes>(raw);
    const std::span<const std::byte> text(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(raw)),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
    std::pair<velmor::io::FileState, velmor::io::FileState> states;
    {
        // Reading the buffer without the lock is possible because a bytes object does not change
        // and `encoded` keeps it alive.
        pykit::ReleasedGil nogil;
        states = velmor::io::append_file(path, text);
    }
    auto state = [](const velmor::io::FileState& f) {
        return py::make_tuple(f.device, f.inode, f.size, f.mtime_ns, f.ctime_ns);
    };
    // With both states in hand, a caller can compare the first with one it saved earlier and so
    // notice that something else changed the file in between.
    return py::make_tuple(state(states.first), state(states.second));
}

// ---------------------------------------------------------------------------------------------
// Trellan matrices

std::int32_t checked_extent(py::ssize_t v, const char* what) {
    // The file stores extents as int32, so 2147483647 is the largest accepted. Negative values are
    // not tested, as array shapes have none.
    if (v > std::numeric_limits<std::int32_t>::max()) {
        pykit::raise(PyExc_ValueError, std::string("too many ") + what + " for a trellan matrix file: " + std::to_string(v));
    }
    return static_cast<std::int32_t>(v);
}

// Used for values that came through int64. The uint64 branch of int32_values builds its own
// message, since a number above 2^63 - 1 would not survive the cast to long long.
[[noreturn]] void int32_overflow(long double v) {
    pykit::raise(PyExc_ValueError, "integer value " + std::to_string(static_cast<long long>(v)) +
                                       " does not fit the 32-bit integers of a trellan matrix file");
}

// Integer values (any integer or boolean dtype) narrowed to int32, or an error for one that does not fit.
std::vector<std::int32_t> int32_values(const py::array& arr) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(arr.size()));
    // Unsigned 64-bit values are compared in their own type. Converted to int64 first, 2^64 - 1
    // could turn into -1 and pass the int32 range test.
    if (arr.dtype().kind() == 'u' && arr.dtype().itemsize() == 8) {
        auto u = pykit::asarray<std::uint64_t>(arr);
        for (std::size_t k = 0; k < out.size(); ++k) {
            if (u.data()[k] > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                pykit::raise(PyExc_ValueError, "integer value " + std::to_string(u.data()[k]) +
                                                   " does not fit the 32-bit integers of a trellan matrix file");
            }
            out[k] = static_cast<std::int32_t>(u.data()[k]);
        }
        return out;
    }
    // Every other integer or boolean dtype fits int64 exactly, so the range test below sees the
    // true value; booleans become 0 and 1.
    auto s = pykit::asarray<std::int64_t>(arr);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::int64_t v = s.data()[k];
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            int32_overflow(static_cast<long double>(v));
        }
        out[k] = static_cast<std::int32_t>(v);
    }
    return out;
}

std::vector<std::int32_t> int32_indices(py::handle idx, std::int32_t extent) {
    auto s = pykit::asarray<std::int64_t>(idx);
    std::vector<std::int32_t> out(static_cast<std::size_t>(s.size()));
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::int64_t v = s.data()[k];
        // Indices count from 0, so with an extent of 3 the values 0, 1 and 2 pass and 3 is
        // refused. The test runs on the int64 value, before narrowing could change it.
        if (v < 0 || v >= extent) pykit::raise(PyExc_ValueError, "sparse index outside the matrix");
        out[k] = static_cast<std::int32_t>(v);
    }
    return out;
}

// float64 for floating and object data, int32 for integer and boolean data; anything else refused.
bool integer_kind(const py::array& arr) {
    const char kind = arr.dtype().kind();
    // Returning true sends the data to int32_values, where a value outside 32 bits is an error and
    // not a rounded float.
    if (kind == 'b' || kind == 'i' || kind == 'u') return true;
    // Object arrays count as floating, so their elements must convert to float64; one that cannot
    // makes that conversion fail.
    if (kind == 'f' || kind == 'O') return false;
    pykit::raise(PyExc_TypeError, "cannot write an array of dtype " + pykit::str(arr.dtype()) + " as a trellan matrix");
}

std::vector<double> float64_values(const py::array& arr) {
    auto d = pykit::asarray<double>(arr);
    return std::vector<double>(d.data(), d.data() + d.size());
}

// Any sparse format is accepted because tocoo turns it into (row, column, value) triplets. These
// are passed on in the order scipy gives them.
velmor::trellan::Matrix sparse_matrix(py::handle m) {
    py::object coo = m.attr("tocoo")();
    py::tuple shape = coo.attr("shape");
    velmor::trellan::Matrix t;
    t.sparse = true;
    // The extents are set before the indices are converted, since int32_indices checks against
    // them.
    t.rows = checked_extent(py::cast<py::ssize_t>(shape[0]), "rows");
    t.cols = checked_extent(py::cast<py::ssize_t>(shape[1]), "columns");
    t.row_index = int32_indices(coo.attr("row"), t.rows);
    t.col_index = int32_indices(coo.attr("col"), t.cols);
    py::array data = py::reinterpret_borrow<py::array>(coo.attr("data"));
    // The flag says which of the two value vectors is filled; the other stays empty.
    t.float64 = !integer_kind(data);
    if (t.float64) {
        t.dvalues = float64_values(data);
    } else {
        t.ivalues = int32_values(data);
    }
    return t;
}

// A zero-dimensional array becomes 1 x 1 and a vector of n values an n x 1 column. For [[1, 2],
// [3, 4]] the flattened values are 1, 3, 2, 4, column after column.
velmor::trellan::Matrix dense_matrix(py::object np, py::handle m) {
    py::array arr = np.attr("asarray")(m);
    if (arr.ndim() > 2) {
        pykit::raise(PyExc_ValueError, "a trellan matrix has two dimensions; got an array of " + std::to_string(arr.ndim()));
    }
    velmor::trellan::Matrix t;
    t.sparse = false;
    t.rows = checked_extent(arr.ndim() == 0 ? 1 : arr.shape(0), "rows");
    t.cols = checked_extent(arr.ndim() == 2 ? arr.shape(1) : 1, "columns");
    // The file is column-major: transpose a two-dimensional array before flattening it.
    py::array ordered = arr.ndim() == 2 ? py::array(np.attr("ascontiguousarray")(arr.attr("T"))) : arr;
    t.float64 = !integer_kind(arr);
    if (t.float64) {
        t.dvalues = float64_values(ordered);
    } else {
        t.ivalues = int32_values(ordered);
    }
    return t;
}

// A dense float64 array written from its own memory, whatever its memory order: the values are
// gathered into the file's column-major order while the file image is built, with no copy of
// the array first. Other floating and object arrays are converted to float64 once.
py::object write_dense_float64(py::object np, py::array arr, const std::string& path) {
    // numpy's own conversion (and its own error); a float64 array comes back as it is.
    py::array values = np.attr("asarray")(arr, py::arg("dtype") = "float64");
    const auto strided_ok = [](const py::array& v) {
        if (reinterpret_cast<std::uintptr_t>(v.data()) % alignof(double) != 0) return false;
        for (py::ssize_t k = 0; k < v.ndim(); ++k) {
            // DenseView counts its strides in doubles, so each byte stride must be a multiple of
            // 8. A float64 field in packed 12-byte records, for example, fails the test.
            if (v.strides(k) % static_cast<py::ssize_t>(sizeof(double)) != 0) return false;
        }
        return true;
    };
    // The fallback for such layouts: the values are gathered into a contiguous array, whose
    // strides are whole numbers of doubles.
    if (!strided_ok(values)) values = np.attr("ascontiguousarray")(values);
    velmor::trellan::DenseView view;
    view.rows = checked_extent(values.ndim() == 0 ? 1 : values.shape(0), "rows");
    view.cols = checked_extent(values.ndim() == 2 ? values.shape(1) : 1, "columns");
    view.data = static_cast<const double*>(values.data());
    const auto step = static_cast<py::ssize_t>(sizeof(double));
    // The view steps through the array in its own memory order. A 3 x 2 array in C order has byte
    // strides 16 and 8, giving steps 2 and 1; in Fortran order they are 8 and 24, giving 1 and 3.
    view.row_stride = values.ndim() >= 1 ? values.strides(0) / step : 1;
    view.col_stride = values.ndim() == 2 ? values.strides(1) / step : 1;
    {
        // `values` holds a reference to the memory during the write. As that may be the caller's
        // own array, its contents must not be changed by another thread until the write returns.
        pykit::ReleasedGil nogil;
        velmor::trellan::write(path, view);
    }
    return py::none();
}

py::object write_trellan(pykit::Args& a) {
    py::object np = pykit::import("numpy");
    py::handle m = a["matrix"];
    const std::string path = pykit::fs_path(a["path"]);
    // Sparse matrices are recognised by their attributes, so scipy need not be imported. They must
    // be caught before np.asarray, which would wrap one in an object array and not expand it.
    if (!(py::hasattr(m, "tocoo") && py::hasattr(m, "nnz"))) {
        py::array arr = np.attr("asarray")(m);
        // Floating and object arrays of up to two dimensions leave here, avoiding the copy a
        // Matrix makes. integer_kind raises for dtypes that cannot be written.
        if (arr.ndim() <= 2 && !integer_kind(arr)) return write_dense_float64(np, arr, path);
    }
    // What remains is sparse data, integer or boolean arrays, and arrays of more than two
    // dimensions, which dense_matrix refuses.
    velmor::trellan::Matrix t = py::hasattr(m, "tocoo") && py::hasattr(m, "nnz") ? sparse_matrix(m) : dense_matrix(np, m);
    {
        pykit::ReleasedGil nogil;
        velmor::trellan::write(path, t);
    }
    return py::none();
}

// The matrix of `rows` rows whose columns are given one by one: a number is that value in every
// row, anything else the column's values (converted to contiguous float64 once, when they are
// not already). Each column is written from where it lies.
py::object write_trellan_columns(pykit::Args& a) {
    const std::string path = pykit::fs_path(a["path"]);
    const long long rows = a.integer("rows");
    // Checked before the row count is narrowed to int32 for write_columns.
    if (rows < 0 || rows > std::numeric_limits<std::int32_t>::max()) pykit::raise(PyExc_ValueError, "invalid row count");
    py::list given = py::reinterpret_borrow<py::list>(a["columns"]);
    std::vector<velmor::trellan::Column> columns;
    // Owns the converted arrays until the file is written. Each Column stores a bare pointer,
    // which would dangle after its loop pass if the conversion had made a temporary.
    std::vector<py::object> keep;
    for (py::handle c : given) {
        velmor::trellan::Column column;
        // Python's bool passes the integer test too, so True gives a column of ones.
        if (PyFloat_Check(c.ptr()) || PyLong_Check(c.ptr())) {
            column.constant = py::cast<double>(c);
        } else {
            auto values = pykit::asarray<double>(c);
            // The dimension is tested first, so shape(0) is read only for a true vector. A column
            // of any other length is refused, never padded or repeated.
            if (values.ndim() != 1 || values.shape(0) != rows) {
                pykit::raise(PyExc_ValueError, "a column of " + std::to_string(rows) + " rows is required");
            }
            column.data = values.data();
            // Moving the array hands over the reference and leaves the buffer in place, so
            // column.data, taken just before, stays valid.
            keep.push_back(std::move(values));
        }
        columns.push_back(column);
    }
    {
        pykit::ReleasedGil nogil;
        velmor::trellan::write_columns(path, static_cast<std::int32_t>(rows), columns);
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Graphs: passed to Python as (n, offsets int64, neighbours int32), nodes 0-based.

py::object graph_tuple(const sec::Graph& g) {
    return py::make_tuple(g.n, pykit::to_array(g.offsets), pykit::to_array(g.neighbours));
}

// The common entry of check_graph, graph_text and components: all three rebuild the graph from the
// caller's arrays, so none works on an adjacency that has not passed through here.
sec::Graph graph_of(pykit::Args& a) {
    const long long n = a.integer("n");
    if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) pykit::raise(PyExc_ValueError, "invalid node count");
    auto off = pykit::asarray<std::int64_t>(a["offsets"]);
    // Neighbours are read as int64 and narrowed only after the range test. Narrowed first, 2^32
    // would become 0 and look like a valid node.
    auto nbs = pykit::asarray<std::int64_t>(a["neighbours"]);
    std::vector<std::int32_t> neighbours(static_cast<std::size_t>(nbs.size()));
    for (std::size_t k = 0; k < neighbours.size(); ++k) {
        const std::int64_t j = nbs.data()[k];
        if (j < 0 || j >= n) pykit::raise(PyExc_ValueError, "adjacency lists a node outside the graph");
        neighbours[k] = static_cast<std::int32_t>(j);
    }
    // The offsets are copied and the neighbours moved, so the graph refers to no Python memory and
    // can be used without the lock.
    return sec::graph_from_adjacency(static_cast<std::int32_t>(n), std::vector<std::int64_t>(off.data(), off.data() + off.size()),
                                     std::move(neighbours));
}

py::object parse_graph(pykit::Args& a) {
    py::handle src = a["text"];
    // Bytes are taken as they are and a str as UTF-8. Either way the text is copied into a C++
    // string, which the parser can read while the lock is released.
    std::string text = PyBytes_Check(src.ptr()) ? py::cast<std::string>(src) : pykit::utf8(src);
    sec::Graph g;
    {
        pykit::ReleasedGil nogil;
        g = sec::parse_graph_text(text);
    }
    return graph_tuple(g);
}

py::object graph_from_pattern(pykit::Args& a) {
    const long long n = a.integer("n");
    if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) pykit::raise(PyExc_ValueError, "invalid node count");
    // r and c must stay in scope through the call below, since the spans passed to it point into
    // their buffers.
    auto r = pykit::asarray<std::int64_t>(a["rows"]);
    auto c = pykit::asarray<std::int64_t>(a["cols"]);
    sec::Graph g;
    {
        pykit::ReleasedGil nogil;
        g = sec::graph_from_pattern(static_cast<std::int32_t>(n), std::span<const std::int64_t>(r.data(), static_cast<std::size_t>(r.size())),
                                    std::span<const std::int64_t>(c.data(), static_cast<std::size_t>(c.size())));
    }
    return graph_tuple(g);
}

// There is no separate test: building the graph is the check, and the rebuilt arrays are returned
// with neighbours narrowed to int32.
py::object check_graph(pykit::Args& a) { return graph_tuple(graph_of(a)); }

// The sec:: prefix picks the core function; without it the name would mean this binding.
py::object graph_text(pykit::Args& a) { return py::str(sec::graph_text(graph_of(a))); }

py::object components(pykit::Args& a) {
    // The graph is built with the lock held because that reads Python arguments; only the search
    // itself runs without it.
    sec::Graph g = graph_of(a);
    sec::Components c;
    {
        pykit::ReleasedGil nogil;
        c = sec::connected_components(g);
    }
    return py::make_tuple(c.count, pykit::to_array(c.label), pykit::to_array(c.offsets), pykit::to_array(c.nodes));
}

}  // namespace velmor::ext::sections::native

// The name must match the extension's file name, as Python looks for PyInit__native on import.
PYBIND11_MODULE(_native, m) {
    using namespace velmor::ext::sections::native;
    m.doc() = "File-format helpers of velmor.sections: Model.ini value spelling, trellan matrices, graphs.";
    pykit::Module mod(m);
    // `value` carries no type restriction because encode_value sorts out the types itself and
    // words its own TypeError.
    mod.def("encode_value", {arg("value")}, encode_value,
            "encode_value(value)\n\nThe text of `value` after 'key = ' in Model.ini: booleans, integers, reals, "
            "texts (plain or quoted),\nand lists, tuples or one-dimensional arrays of those. Raises TypeError for "
            "anything else.");
    mod.def("encode_path", {arg("path").str()}, encode_path,
            "encode_path(path)\n\nThe path as written in Model.ini; ValueError when it would need quoting.");
    mod.def("render_section", {arg("name").str(), arg("lines").list()}, render_section,
            "render_section(name, lines)\n\nThe text of one section: its header, one line per (key, encoded value) "
            "pair\nand the closing empty line. ValueError for an invalid name or key or a key given twice.");
    // `key` is left unrestricted as well, so that a key of another type can be answered with
    // False.
    mod.def("is_valid_key", {arg("key")}, is_valid_key, "is_valid_key(key)\n\nWhether `key` may be a key of Model.ini.");
    mod.def("write_trellan", {arg("matrix"), arg("path")}, write_trellan,
            "write_trellan(matrix, path)\n\nWrite an array (float64 or integer values; one dimension as a column) or "
            "a\nsparse matrix as a trellan matrix file. Integers must fit 32 bits (ValueError).");

    mod.def("read_model_ini", {arg("file")}, read_model_ini,
            "read_model_ini(file)\n\nThe bytes of the regular file `file`, read through one descriptor.");
    mod.def("append_to_model_ini", {arg("file"), arg("text").str()}, append_to_model_ini,
            "append_to_model_ini(file, text)\n\nAppend `text`, encoded as UTF-8, to the existing regular file "
            "`file`;\nreturn the file's (st_dev, st_ino, st_size, st_mtime_ns, st_ctime_ns) just before and just "
            "after\nthe write.");
    mod.def("write_trellan_columns", {arg("path"), arg("rows").integer(), arg("columns").list()}, write_trellan_columns,
            "write_trellan_columns(path, rows, columns)\n\nWrite the float64 matrix of `rows` rows whose columns are "
            "given one by one\n(a number: that value in every row) as a trellan matrix file.");

    // `text` has no .str() because parse_graph accepts bytes as well as str.
    mod.def("parse_graph", {arg("text")}, parse_graph,
            "parse_graph(text)\n\n(n, offsets, neighbours) of a graph in the text form; ValueError naming the "
            "fault.");
    mod.def("graph_from_pattern", {arg("n").integer(), arg("rows"), arg("cols")}, graph_from_pattern,
            "graph_from_pattern(n, rows, cols)\n\nThe graph of the off-diagonal pattern of a symmetric n x n "
            "matrix.");
    mod.def("check_graph", {arg("n").integer(), arg("offsets"), arg("neighbours")}, check_graph,
            "check_graph(n, offsets, neighbours)\n\nThe same adjacency after checking it; ValueError when it is none.");
    mod.def("graph_text", {arg("n").integer(), arg("offsets"), arg("neighbours")}, graph_text,
            "graph_text(n, offsets, neighbours)\n\nThe graph in the text form, nodes from 1.");
    mod.def("components", {arg("n").integer(), arg("offsets"), arg("neighbours")}, components,
            "components(n, offsets, neighbours)\n\n(count, label, offsets, nodes): connected components in linear "
            "time.");
    // The opener of every file the sections read or append to: regular files only, never a wait.
    m.attr("open_regular_file") = pykit::regular_opener();
}
