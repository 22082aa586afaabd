// velmor._api: data and design preparation. The driver calls these steps once per fit, in
// order: the table and model description, the control tree's observation matrix, the Cox
// conversion, the predictor sizes, the intercept rule, the design matrix, the group-CPO
// settings, the offset file, the cross vector and, per random component, extra constraints.
#include "data.hpp"

#include <pybind11/numpy.h>

namespace velmor::ext::api {

// Registers the nine groups of preparation steps on one module and holds the small helpers that
// those steps share. The helpers fall into three kinds: tests on Python objects, conversions of
// user values to float64, and the raising of VelmorError. Names such as `pd`, `np` and
// `VelmorError` are looked up through `a.g` at each call, so nothing is cached between calls. A
// column normally passes from `numeric_column` through `numeric_values` to a typed array.
void register_data(pykit::Module& m) {
    data::register_tables(m);
    data::register_observation(m);
    data::register_coxph(m);
    data::register_intercept(m);
    data::register_design(m);
    data::register_gcpo(m);
    data::register_offsets(m);
    data::register_cross(m);
    data::register_constraints(m);
}

namespace data {

// A result of -1 means that the test itself raised, for example on an unhashable key, and that
// error is passed on instead of being read as "absent".
bool contains(py::handle obj, py::handle key) {
    const int r = PySequence_Contains(obj.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_data_frame(const pykit::Args& a, py::handle obj) {
    py::object pd = a.g("pd");
    if (pd.is_none()) return false;
    bool is_frame = false;
    // An ordinary error in here, such as a `pd` without DataFrame, leaves the answer at false.
    pykit::guarded([&] {
        const int r = PyObject_IsInstance(obj.ptr(), pd.attr("DataFrame").ptr());
        if (r < 0) throw py::error_already_set();
        is_frame = r == 1;
    });
    return is_frame;
}

py::object numeric_values(const pykit::Args& a, py::handle values) {
    py::object pd = a.g("pd");
    py::object f64 = py::dtype::of<double>();
    const bool own = pd.is(pykit::import("pandas")) &&
                     pd.attr("to_numeric").is(pykit::import("pandas.core.tools.numeric").attr("to_numeric"));
    // The type must be Series exactly; a subclass may override `to_numpy`, so it goes through
    // to_numeric below.
    if (own && Py_IS_TYPE(values.ptr(), reinterpret_cast<PyTypeObject*>(pd.attr("Series").ptr()))) {
        py::object dtype = values.attr("dtype");
        // Pandas' own extension types, such as nullable integers, are not numpy dtypes and also
        // take the general path.
        if (py::isinstance<py::dtype>(dtype)) {
            const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
                return values.attr("to_numpy")(py::arg("dtype") = f64);
            }
        }
    }
    return pd.attr("to_numeric")(values, py::arg("errors") = "coerce").attr("to_numpy")(py::arg("dtype") = f64);
}

py::object missing_as_nan(const pykit::Args& a, py::handle values) {
    py::object result = py::reinterpret_borrow<py::object>(values);
    if (values.is_none() || PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) || PyDict_Check(values.ptr())) {
        return result;
    }
    py::object np = a.g("np");
    py::object f64 = py::dtype::of<double>();
    pykit::guarded([&] {
        if (pykit::truth(np.attr("ma").attr("isMaskedArray")(values))) {
            // The cast comes before the fill because an integer array cannot hold NaN: the entries
            // 1, masked, 3 become 1.0, NaN, 3.0.
            result = np.attr("ma").attr("filled")(values.attr("astype")(f64), np.attr("nan"));
            return;
        }
        py::object pd = a.g("pd");
        if (pd.is_none()) return;
        const bool array = py::isinstance<py::array>(values);
        if (array && py::reinterpret_borrow<py::array>(values).dtype().kind() != 'O') return;
        if (!array && py::hasattr(values, "to_numpy")) {
            result = values.attr("to_numpy")(py::arg("dtype") = f64, py::arg("na_value") = np.attr("nan"));
            return;
        }
        if (!array && !PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) return;
        py::object objects = np.attr("asarray")(values, py::arg("dtype") = py::dtype("O"));
        py::object missing = pd.attr("isna")(objects);
        if (!pykit::truth(np.attr("any")(missing))) return;
        // `asarray` hands back the caller's own array when it already holds objects, so the NaN
        // entries are written into a copy.
        objects = objects.attr("copy")();
        objects[missing] = np.attr("nan");
        // `result` is assigned last: for [1, None, "x"] the cast fails, the guard ends the block
        // and the original list is returned.
        result = objects.attr("astype")(f64);
    });
    return result;
}

pykit::F64Array numeric_column(const pykit::Args& a, py::handle df, py::handle name) {
    return pykit::as_array<double>(numeric_values(a, df[name]));
}

void raise_velmor_text(const pykit::Args& a, py::handle message) { pykit::raise(a.g("VelmorError"), message); }

void raise_velmor_text_from(const pykit::Args& a, py::handle message, py::error_already_set& cause) {
    py::object error = a.g("VelmorError")(message);
    py::object reason = cause.value();
    // Both setters take over a reference, so the one `reason` is counted up for the cause and then
    // released for the context.
    PyException_SetCause(error.ptr(), reason.inc_ref().ptr());
    PyException_SetContext(error.ptr(), reason.release().ptr());
    pykit::raise_instance(error);
}

py::object sparse_module() { return pykit::optional_import("scipy.sparse"); }

bool is_sparse(py::handle sp, py::handle x) { return !sp.is_none() && pykit::truth(sp.attr("issparse")(x)); }

}  // namespace data

}  // namespace velmor::ext::api
