// velmor._api: data and design preparation. The driver calls these steps once per fit, in
// order: the table and model description, the control tree's observation matrix, the Cox
// conversion, the predictor sizes, the intercept rule, the design matrix, the group-CPO
// settings, the offset file, the cross vector and, per random component, extra constraints.
#include "data.hpp"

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

pykit::F64Array numeric_column(const pykit::Args& a, py::handle df, py::handle name) {
    py::object values = a.g("pd").attr("to_numeric")(df[name], py::arg("errors") = "coerce");
    return pykit::as_array<double>(values.attr("to_numpy")(py::arg("dtype") = py::dtype::of<double>()));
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
