// velmor._api: the run's offsets. The formula offset (one value per element of the linear
// predictor eta, from the model's "offset" or "offset_formula") and the observation offset
// (one value per observation, from the model's "offset_obs" or the call's offset argument).
// Without an observation matrix the two are added; with one they are written side by side.
// Non-finite offsets count as 0 on every path, so the engine never receives one.
#include "data.hpp"
#include "driver.hpp"

#include <string>

namespace velmor::ext::api {

namespace {

// `value` as a flat float64 array, a missing entry (masked, None, pandas' NA) NaN and so 0. A
// value that is no numbers keeps numpy's error kind, with a message that names the setting
// (`what`) and numpy's error as its cause.
py::object flat_floats(const DriverState& s, const py::object& value, const char* what) {
    py::object np = s.g("np");
    try {
        return np.attr("asarray")(data::missing_as_nan(s.a, value), py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        py::object message = py::str("{} cannot be read as numbers ({}).").format(what, py::str(e.value()));
        if (PyUnicode_Check(value.ptr())) {
            message = message + py::str(" It takes the values, one per observation, not a column name.");
        }
        raise_from_text(e.type(), message, e);
    }
}

py::object finite_or_zero(const DriverState& s, const py::object& values) {
    py::object np = s.g("np");
    return np.attr("where")(np.attr("isfinite")(values), values, 0.0);
}

// The model's entry under `key`, or None; present with the value None counts as given.
bool model_has(const DriverState& s, const char* key) {
    return PyDict_Check(s.model.ptr()) && pykit::truth(s.model.attr("__contains__")(key));
}

}  // namespace

void write_offsets(DriverState& s) {
    py::object np = s.g("np");
    py::object formula = np.attr("zeros")(s.n, py::arg("dtype") = np.attr("float64"));
    py::object given = py::none();
    if (model_has(s, "offset")) {
        given = s.model["offset"];
    } else if (model_has(s, "offset_formula")) {
        given = s.model["offset_formula"];
    }
    if (!given.is_none()) {
        py::object values = flat_floats(s, given, model_has(s, "offset") ? "model['offset']" : "model['offset_formula']");
        const long long count = static_cast<long long>(py::len(values));
        if (count == 1) {
            formula = np.attr("full")(s.n, values[py::int_(0)], py::arg("dtype") = np.attr("float64"));
        } else if (count == s.n) {
            formula = values;
        } else {
            raise_velmor_error(s.a, "model['offset'] length mismatch: expected " + std::to_string(s.n) + ", got " +
                                        std::to_string(count));
        }
        formula = finite_or_zero(s, formula);
    }

    py::object observed = py::none();
    py::object model_observed = model_has(s, "offset_obs") ? py::object(s.model["offset_obs"]) : py::none();
    if (!model_observed.is_none()) {
        observed = flat_floats(s, model_observed, "model['offset_obs']");
    } else if (!s.offset.is_none()) {
        observed = flat_floats(s, s.offset, "offset");
    }
    if (!observed.is_none()) {
        const long long length = static_cast<long long>(py::len(observed));
        if (!s.A.is_none()) {
            if (length != s.m) {
                raise_velmor_error(s.a, "offset length (" + std::to_string(length) + ") must equal rows of A (m=" +
                                            std::to_string(s.m) + ").");
            }
            observed = finite_or_zero(s, observed);
        } else {
            if (length != s.n) {
                raise_velmor_error(s.a, "offset length (" + std::to_string(length) +
                                            ") must equal number of observations (n=" + std::to_string(s.n) + ").");
            }
            formula = formula + finite_or_zero(s, observed);
            observed = py::none();
        }
    }

    py::object predictor_names = s.reference_names.attr("get")("predictor");
    py::object preferred = PyDict_Check(predictor_names.ptr()) ? predictor_names.attr("get")("offset") : py::none();
    if (!reusable_name(s, preferred)) preferred = py::none();
    s.offset_path = s.call("_write_offset_file", formula, observed, s.A, py::arg("n") = s.n, py::arg("m") = s.m,
                           py::arg("data_dir") = s.data_dir, py::arg("preferred_name") = preferred);
    try {
        if (PyUnicode_Check(s.offset_path.ptr()) &&
            pykit::truth(s.offset_path.attr("startswith")(s.data_dir_abs))) {
            s.offset_path = mask_data_dir(s, s.offset_path);
        }
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
    }
}

}  // namespace velmor::ext::api
