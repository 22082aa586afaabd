// velmor._api: the run's inputs made ready. The data table and model, the run parent and the
// reference run, the merged control tree, the families (a Cox model becomes a Poisson one),
// the observation matrix with the predictor sizes, and the checks that there is a response
// and something to fit. Nothing is written here but the run parent directory.
#include "driver.hpp"

#include <string>

namespace velmor::ext::api {

namespace {

// A stage that rebinds the model must hand back a dictionary or None.
py::object model_checked(const py::object& model, const char* step) {
    if (!model.is_none() && !PyDict_CheckExact(model.ptr())) {
        pykit::raise(PyExc_TypeError, py::str("{} returned a model of type {}, expected dict or None")
                                          .format(step, py::type::of(model).attr("__name__")));
    }
    return model;
}

long long as_count(const py::object& value) { return py::int_(value).cast<long long>(); }

void prepare_cox(DriverState& s) {
    s.E_override = py::none();
    py::object prepared;
    try {
        prepared = s.call("_prepare_coxph_flow", s.model, s.fams, s.df, s.control_resolved);
        py::tuple parts = py::tuple(prepared);
        if (py::len(parts) != 4) {
            pykit::raise(PyExc_ValueError, "expected 4 values to unpack (got " + std::to_string(py::len(parts)) + ")");
        }
        s.model = model_checked(parts[0], "_prepare_coxph_flow");
        s.fams = parts[1];
        s.E_override = parts[2];
        s.df = parts[3];
    } catch (py::error_already_set& e) {
        if (e.matches(s.g("VelmorError")) || !pykit::is_ordinary(e)) throw;
        pykit::raise(s.g("VelmorError"), py::str("Failed to prepare Cox PH hazard flow: ") + py::str(e.value()));
    }
}

}  // namespace

void prepare_inputs(DriverState& s) {
    s.t0 = now(s);

    py::tuple normalized = s.call("_normalize_data_and_model", s.model, s.data);
    s.df = normalized[0];
    s.model = model_checked(normalized[1], "_normalize_data_and_model");

    s.working_directory_resolved = py::str(s.call("_resolve_work_parent", s.working_directory));
    s.working_directory = s.working_directory_resolved;
    s.reference_path = s.call("_resolve_reference_path", s.reuse_filenames_from, s.working_directory_resolved);
    s.reference_names = s.call("_parse_reference_model_ini", s.reference_path);

    s.control_resolved = s.call("_apply_control_defaults", s.control, py::arg("primary_family") = py::none());
    s.call("_normalize_control_priors", s.control_resolved);
    s.call("_ensure_predictor_compute", s.control_resolved);
    py::tuple sections = s.call("_process_control_sections", s.control_resolved, s.model, s.df);
    s.control_resolved = sections[0];
    s.model = model_checked(sections[1], "_process_control_sections");
    s.data_dir_abs = py::none();

    s.fams = s.call("_normalize_family", s.family);
    if (py::len(s.fams) == 0) {
        py::list gaussian;
        gaussian.append("gaussian");
        s.fams = gaussian;
    }
    prepare_cox(s);
    py::tuple families = s.call("_finalize_and_validate_families", s.fams, s.control_resolved);
    s.fams = families[0];
    s.control_resolved = families[1];
    s.n_family = as_count(families[2]);

    py::tuple dims = s.call("_determine_predictor_dimensions", s.model, s.df);
    s.A = dims[0];
    s.m = as_count(dims[1]);
    s.n = as_count(dims[2]);

    s.response = get_or(s.model, "response", py::none());
    if (s.response.is_none()) raise_velmor_error(s.a, "model['response'] must be set to the response column name.");
    if (PyUnicode_Check(s.response.ptr())) {
        if (!pykit::truth(s.df.attr("columns").attr("__contains__")(s.response))) {
            pykit::raise(s.g("VelmorError"), py::str("Response '{}' not found in data.").format(s.response));
        }
        s.y = s.df[s.response].attr("to_numpy")();
        const long long length = static_cast<long long>(py::len(s.y));
        if (s.m > 0 && length != s.m) {
            raise_velmor_error(s.a, "Length of response (len=" + std::to_string(length) + ") must equal rows of A (m=" +
                                        std::to_string(s.m) + ").");
        }
    }
    s.NData = s.m > 0 ? s.m : s.n;
    if (s.NData <= 0) raise_velmor_error(s.a, "No data rows to fit.");
}

}  // namespace velmor::ext::api
