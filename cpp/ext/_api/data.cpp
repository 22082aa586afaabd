// velmor._api: data and design preparation. The driver calls these steps once per fit, in
// order: the table and model description, the control tree's observation matrix, the Cox
// conversion, the predictor sizes, the intercept rule, the design matrix, the group-CPO
// settings, the offset file, the cross vector and, per random component, extra constraints.
#include "data.hpp"

#include <pybind11/numpy.h>

namespace velmor::ext::api {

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

bool contains(py::handle obj, py::handle key) {
    const int r = PySequence_Contains(obj.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_data_frame(const pykit::Args& a, py::handle obj) {
    py::object pd = a.g("pd");
    if (pd.is_none()) return false;
    bool is_frame = false;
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
    if (own && Py_IS_TYPE(values.ptr(), reinterpret_cast<PyTypeObject*>(pd.attr("Series").ptr()))) {
        py::object dtype = values.attr("dtype");
        if (py::isinstance<py::dtype>(dtype)) {
            const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
                return values.attr("to_numpy")(py::arg("dtype") = f64);
            }
        }
    }
    return pd.attr("to_numeric")(values, py::arg("errors") = "coerce").attr("to_numpy")(py::arg("dtype") = f64);
}

pykit::F64Array numeric_column(const pykit::Args& a, py::handle df, py::handle name) {
    return pykit::as_array<double>(numeric_values(a, df[name]));
}

void raise_velmor_text(const pykit::Args& a, py::handle message) { pykit::raise(a.g("VelmorError"), message); }

void raise_velmor_text_from(const pykit::Args& a, py::handle message, py::error_already_set& cause) {
    py::object error = a.g("VelmorError")(message);
    py::object reason = cause.value();
    PyException_SetCause(error.ptr(), reason.inc_ref().ptr());
    PyException_SetContext(error.ptr(), reason.release().ptr());
    pykit::raise_instance(error);
}

py::object sparse_module() { return pykit::optional_import("scipy.sparse"); }

bool is_sparse(py::handle sp, py::handle x) { return !sp.is_none() && pykit::truth(sp.attr("issparse")(x)); }

}  // namespace data

}  // namespace velmor::ext::api
