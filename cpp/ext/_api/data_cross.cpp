// velmor._api: the predictor's `cross` setting, one value per entry of the full predictor
// (the m observation-level entries first, then the n entries of eta), given as a vector or as
// the name of a data column. A value that gives no such vector comes back as None; whether the
// engine can read the result is the driver's question (driver_predictor.cpp).
#include "data.hpp"

namespace velmor::ext::api::data {

namespace {

using pykit::arg;

py::object column_cross(const pykit::Args& a, py::handle df, py::handle name, long long n, long long m) {
    py::object np = a.g("np");
    py::object v = np.attr("asarray")(a.g("pd").attr("to_numeric")(df[name], py::arg("errors") = "coerce"));
    long long len = py::len(v);
    if (len == n && m > 0) {
        v = np.attr("concatenate")(py::make_tuple(np.attr("zeros")(m, py::arg("dtype") = v.attr("dtype")), v));
        len += m;
    }
    if (len != n + m) {
        raise_velmor_text(a, text_of("control.predictor['cross'] column '{}' has length {}, expected {} (n+m).", name,
                                     len, n + m));
    }
    return v;
}

bool names_column(const pykit::Args& a, py::handle df, py::handle val) {
    return PyUnicode_Check(val.ptr()) && !a.g("pd").is_none() && contains(df.attr("columns"), val);
}

bool is_text_list(py::handle val) {
    if (!PyList_Check(val.ptr()) && !PyTuple_Check(val.ptr())) return false;
    for (py::handle item : val) {
        if (!PyUnicode_Check(item.ptr())) return false;
    }
    return true;
}

py::object expand_predictor_cross(pykit::Args& a) {
    const py::object& val = a["cross_val"];
    const py::object& df = a["df"];
    const long long n = a.integer("n"), m = a.integer("m");
    if (val.is_none()) return val;
    if (names_column(a, df, val)) return column_cross(a, df, val, n, m);
    if (is_text_list(val)) {
        for (py::handle item : val) {
            if (names_column(a, df, item)) return column_cross(a, df, item, n, m);
        }
    }
    try {
        py::object arr = a.g("np").attr("asarray")(val).attr("reshape")(-1);
        if (arr.attr("size").cast<long long>() == n + m) return arr;
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
    }
    return py::none();
}

}  // namespace

void register_cross(pykit::Module& m) {
    m.def("_expand_predictor_cross",
          pykit::Signature{arg("cross_val"), arg("n").integer().annotate(py::str("int")),
                           arg("m").integer().annotate(py::str("int")), arg("df")},
          expand_predictor_cross,
          "The cross vector of n + m values from a column name (m zeros put in front of a column\n"
          "of n values) or from a vector of that length; None for None and for anything else.");
}

}  // namespace velmor::ext::api::data
