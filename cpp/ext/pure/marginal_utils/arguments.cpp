// Tables, numbers and functions in; tables and arrays out.
#include "marginal_utils.hpp"

namespace velmor::ext::marginal_utils {

namespace {

// Converts Python arguments into C++ columns and arrays, and results back into Python objects. A
// table is recognised as a data frame, a mapping or an (n, 2) array, tried in that order, and its
// form is recorded so that table_result can answer in kind. Numeric input goes through as_numbers,
// which gives conversion errors the name of the offending argument. Reading needs the GIL; the
// marginal is then built from plain vectors with the GIL released.
std::string shape_text(py::handle arr) { return pykit::repr(arr.attr("shape")); }

// np.asarray(value, dtype=float64); TypeError naming `what` when numpy cannot read numbers
// from it (numpy's own error as the cause).
F64Array as_numbers(const Args& a, py::handle value, const std::string& what) {
    try {
        return pykit::asarray<double>(a.g("np"), value);
    } catch (py::error_already_set& e) {
        // An exception that is_ordinary does not accept goes on unchanged instead of being
        // reworded as a TypeError.
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(PyExc_TypeError, what + " must hold numbers (" + pykit::str(e.value()) + ")", e);
    }
}

std::vector<double> column(const Args& a, py::handle table, const char* key, const std::string& name) {
    const std::string what = name + "['" + key + "']";
    F64Array values = as_numbers(a, table[py::str(key)], what);
    // Without this check a column of shape (5, 2) would be copied below as ten values, because
    // size() counts the elements of all axes.
    if (values.ndim() != 1) {
        pykit::raise(PyExc_ValueError, what + " must be one-dimensional, got shape " + shape_text(values));
    }
    // Copied out of the numpy array, so the values stay valid after it is released and can be read
    // without the GIL.
    return std::vector<double>(values.data(), values.data() + values.size());
}

bool has_columns(py::handle table) {
    return table.attr("__contains__")("x").cast<bool>() && table.attr("__contains__")("y").cast<bool>();
}

}  // namespace

TableArgument table_argument(const Args& a, const char* name) {
    const py::object value = a[name];
    const std::string n(name);
    // np.asarray(None, dtype=float64) gives a zero-dimensional NaN, so without this line None
    // would end in the less helpful shape error below.
    if (value.is_none()) pykit::raise(PyExc_TypeError, n + " must be a table of (x, y) points, got None");
    const py::object pd = a.g("pd");
    // pd is None when pandas is not installed, so that is tested before DataFrame is looked up on
    // it.
    const bool frame = !pd.is_none() && py::isinstance(value, pd.attr("DataFrame"));
    // A frame lacking either name is not refused here. It falls through to the array branch and is
    // read by position: columns a and b become x and y, and the form stays Frame.
    if (frame && py::bool_(value.attr("columns").attr("__contains__")("x")) &&
        py::bool_(value.attr("columns").attr("__contains__")("y"))) {
        return {column(a, value, "x", n), column(a, value, "y", n), Form::Frame};
    }
    if (!frame && py::isinstance(value, a.g("Mapping"))) {
        if (!has_columns(value)) pykit::raise(PyExc_ValueError, n + " is a mapping without the keys 'x' and 'y'");
        return {column(a, value, "x", n), column(a, value, "y", n), Form::Mapping};
    }
    F64Array pairs = as_numbers(a, value, n);
    // An empty list has shape (0,) and is refused here, while an array of shape (0, 2) passes and
    // gives two empty columns.
    if (pairs.ndim() != 2 || pairs.shape(1) != 2) {
        pykit::raise(PyExc_ValueError, n +
                                           " must be an (n, 2) array of (x, y) points or a mapping with the keys "
                                           "'x' and 'y', got an array of shape " +
                                           shape_text(pairs));
    }
    TableArgument t{{}, {}, frame ? Form::Frame : Form::Array};
    const auto rows = static_cast<std::size_t>(pairs.shape(0));
    t.x.resize(rows);
    t.y.resize(rows);
    // The pairs lie row by row in the buffer, so row 3 is read from elements 6 and 7.
    for (std::size_t i = 0; i < rows; ++i) t.x[i] = pairs.data()[2 * i], t.y[i] = pairs.data()[2 * i + 1];
    return t;
}

vm::Marginal marginal_argument(const Args& a, Form* form) {
    TableArgument t = table_argument(a);
    if (form) *form = t.form;
    return compute([&] { return vm::Marginal(vm::clean_table(t.x, t.y, vm::Cleaning::Strict)); });
}

// Expects x and y of equal length, as y is indexed up to x.size(). For the array form the columns
// are interleaved: x = {0, 1} and y = {5, 6} become 0, 5, 1, 6, the rows (0, 5) and (1, 6).
py::object table_result(const Args& a, Form form, std::span<const double> x, std::span<const double> y) {
    if (form == Form::Array) {
        std::vector<double> pairs(2 * x.size());
        for (std::size_t i = 0; i < x.size(); ++i) pairs[2 * i] = x[i], pairs[2 * i + 1] = y[i];
        return pykit::to_matrix(std::span<const double>(pairs), x.size(), 2);
    }
    py::dict columns;
    columns["x"] = pykit::to_array(x);
    columns["y"] = pykit::to_array(y);
    if (form == Form::Mapping) return columns;
    // Form::Frame is recorded by table_argument after it has found pandas, so pd is not None here.
    return a.g("pd").attr("DataFrame")(columns);
}

F64Array numbers_argument(const Args& a, const char* name) {
    return as_numbers(a, a[name], name);
}

py::object shaped_like(const F64Array& like, std::span<const double> values) {
    // A zero-dimensional array has one element, so a plain number as input yields one value and
    // comes back as a float.
    if (like.ndim() == 0) return py::float_(values[0]);
    // The values are laid out flat in the new array, so their count has to equal the product of
    // the axes: six values for shape (2, 3).
    py::array_t<double> out(std::vector<py::ssize_t>(like.shape(), like.shape() + like.ndim()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

void require_callable(const Args& a, const char* name) {
    if (!PyCallable_Check(a[name].ptr())) {
        pykit::raise(PyExc_TypeError, std::string(name) + " must be callable, got " +
                                          pykit::str(py::type::of(a[name]).attr("__name__")));
    }
}

std::vector<double> call_on_points(const Args& a, const char* name, py::handle fun, std::span<const double> x) {
    const std::string n(name);
    F64Array values = as_numbers(a, fun(pykit::to_array(x)), "the result of " + n);
    // Nothing is broadcast: a function returning a single constant is refused. The dimension test
    // comes first because shape(0) throws on a zero-dimensional array.
    if (values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != x.size()) {
        pykit::raise(PyExc_ValueError, n + " must map an array of " + std::to_string(x.size()) +
                                           " points to as many values, got shape " + shape_text(values));
    }
    return std::vector<double>(values.data(), values.data() + values.size());
}

}  // namespace velmor::ext::marginal_utils
