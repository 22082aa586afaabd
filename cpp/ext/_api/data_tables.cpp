// velmor._api: the data table and the model description. Afterwards the table is always a
// pandas data frame and the response names one of its columns (or is given as values).
#include "data.hpp"

namespace velmor::ext::api::data {

namespace {

using pykit::arg;

py::object is_dataframe_like(pykit::Args& a) { return py::bool_(is_data_frame(a, a["obj"])); }

// The three cases are tried in order: a data frame passes straight through, any other given table
// goes to the constructor, and a missing table is built from the response. In the first two the
// caller's own model object is returned; only the last returns a changed copy.
py::object normalize_data_and_model(pykit::Args& a) {
    const py::object& model = a["model"];
    const py::object& table = a["data"];
    if (is_data_frame(a, table)) return py::make_tuple(table, model);
    py::object pd = a.g("pd");
    if (pd.is_none()) raise_velmor_error(a, "pandas is required if you pass `data` as a dict or omit it.");
    if (!table.is_none()) return py::make_tuple(pd.attr("DataFrame")(table), model);

    py::object response = get(model, "response");
    // With no table, a column name has nothing to refer to, so only a response that holds the
    // values themselves can go on.
    if (response.is_none() || PyUnicode_Check(response.ptr())) {
        raise_velmor_error(a,
                           "Data is required when `model['response']` is a column name. Either pass a "
                           "DataFrame/dict in `data`, or pass `response` as a vector.");
    }
    // Missing entries, however marked (a masked entry, None, pandas' NA), are NaN: the
    // observations the model predicts and does not fit, as in a data-frame column.
    py::object y = a.g("np").attr("asarray")(missing_as_nan(a, response)).attr("reshape")(-1);
    py::dict columns;
    columns["y"] = y;
    // The copy is shallow: replacing the response entry leaves the caller's dictionary as it was,
    // while nested values stay shared. The new entry must match the column key set above.
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(model.ptr()));
    copy["response"] = "y";
    return py::make_tuple(pd.attr("DataFrame")(columns), copy);
}

py::object detect_length(pykit::Args& a) {
    const py::object& x = a["vec_like"];
    if (x.is_none()) return py::int_(0);
    // For a nested list or a two-dimensional array this counts rows, not elements. A plain number
    // has no length and falls to numpy's size, which gives 1.
    if (py::hasattr(x, "__len__")) return py::int_(py::len(x));
    try {
        return a.g("np").attr("size")(x);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return py::int_(0);
    }
}

py::object as_index_vector(pykit::Args& a) {
    const py::object& n = a["n"];
    // The exact check also turns away True and False, which are a subclass of int in Python, and
    // numpy integers.
    if (!PyLong_CheckExact(n.ptr())) pykit::raise_arg_type("n", "int", n);
    py::object np = a.g("np");
    py::object arr = np.attr("asarray")(a["x"]);
    // Only the first axis is compared with n, so a scalar x, whose shape is empty, raises an index
    // error here.
    py::object first = arr.attr("shape")[py::int_(0)];
    if (!first.equal(n)) {
        raise_velmor_error(a, "Length mismatch: expected " + pykit::str(n) + ", got " + pykit::str(first));
    }
    py::object values = np.attr("asarray")(arr, py::arg("dtype") = py::dtype::of<double>());
    // Non-finite entries must go before the integer cast, which has no defined result for them.
    // With x = [2.7, nan, -3, 0.4] this step gives [2.7, 1, -3, 0.4], truncation [2, 1, -3, 0] and
    // the final maximum [2, 1, 1, 1]. No upper limit is applied.
    values = np.attr("where")(np.attr("isfinite")(values), values, 1.0);
    values = np.attr("trunc")(values).attr("astype")(py::dtype::of<std::int64_t>());
    return np.attr("maximum")(values, 1);
}

}  // namespace

void register_tables(pykit::Module& m) {
    m.def("_is_dataframe_like", pykit::Signature{arg("obj")}.returns(py::str("bool")), is_dataframe_like,
          "True when pandas is available and obj is one of its data frames.");
    m.def("_normalize_data_and_model",
          pykit::Signature{arg("model").dict().annotate(py::str("Dict[str, Any]")), arg("data")},
          normalize_data_and_model,
          "The run's data table and model description: a data frame comes back as given; None\n"
          "makes a one-column table 'y' of the response values; anything else goes through the\n"
          "data-frame constructor.");
    m.def("_detect_length", pykit::Signature{arg("vec_like")}.returns(py::str("int")), detect_length,
          "0 for None, len() when there is one, else numpy's size (0 when that fails).");
    m.def("_as_index_vector", pykit::Signature{arg("x"), arg("n").annotate(py::str("int"))}, as_index_vector,
          "x as 1-based integer positions of length n: non-finite entries and entries below 1 become 1.");
}

}  // namespace velmor::ext::api::data
