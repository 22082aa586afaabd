// velmor._api: the run's inputs made ready. The data table and model, the run parent and the
// reference run, the merged control tree, the families (a Cox model becomes a Poisson one),
// the observation matrix with the predictor sizes, and the checks that there is a response
// and something to fit. Nothing is written here but the run parent directory.
#include "data.hpp"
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

constexpr const char* kStrataCoding = "baseline.hazard.strata.coding";

// The columns derived from raw "time" and "event" are the minimal form of the conversion; the
// run says so, and numbers a derived stratum coding (categories from 0, a missing stratum -1)
// from 1, as replicate numbers are counted, a missing stratum left missing.
void adapt_derived_cox_columns(DriverState& s, const py::object& given) {
    py::object columns = given.attr("columns");
    auto has = [&](const char* name) { return pykit::truth(columns.attr("__contains__")(name)); };
    if (has("E..coxph") && has("baseline.hazard")) return;
    py::module_::import("warnings").attr("warn")(
        "family='coxph': the columns 'E..coxph' and 'baseline.hazard' were derived from 'time' and 'event' in "
        "their minimal form (exposure 1 in every row, one hazard step per distinct time, rows not split at the "
        "steps), which is not the Cox likelihood. For the Cox model, give the expanded table: one row per subject "
        "and hazard interval, with 'E..coxph' the time at risk in the interval and 'baseline.hazard' its number "
        "from 1 (the guide's section on Cox models shows how).",
        py::handle(PyExc_RuntimeWarning), 1);
    if (!has("strata") && !has("strata.name") && !has("baseline.hazard.strata")) return;
    if (!pykit::truth(s.df.attr("columns").attr("__contains__")(kStrataCoding))) return;
    py::object np = s.g("np");
    py::object codes = np.attr("asarray")(s.df[kStrataCoding], py::arg("dtype") = py::dtype::of<double>());
    py::dict numbered;
    numbered[kStrataCoding] = np.attr("where")(codes.attr("__ge__")(0), codes.attr("__add__")(1), np.attr("nan"));
    s.df = s.df.attr("assign")(**numbered);
}

// An expanded table gives strata only through its coding column: a column of stratum labels
// beside it would otherwise be passed over without a word, and the hazard be one for all rows.
void warn_unused_strata_column(const DriverState& s) {
    py::object columns = s.df.attr("columns");
    auto has = [&](const char* name) { return pykit::truth(columns.attr("__contains__")(name)); };
    if (has(kStrataCoding)) return;
    for (const char* name : {"strata", "strata.name", "baseline.hazard.strata"}) {
        if (!has(name)) continue;
        py::module_::import("warnings").attr("warn")(
            py::str("family='coxph': the column '{}' is not used: with an expanded table (the columns 'E..coxph' and "
                    "'baseline.hazard') the strata are given by the column '{}', the stratum of each row numbered "
                    "from 1. Without it the baseline hazard is one for all rows.")
                .format(name, kStrataCoding),
            py::handle(PyExc_RuntimeWarning), 1);
        return;
    }
}

void prepare_cox(DriverState& s) {
    s.E_override = py::none();
    py::object given = s.df;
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
    if (s.E_override.is_none()) return;
    adapt_derived_cox_columns(s, given);
    if (s.df.is(given)) warn_unused_strata_column(s);
    // The hazard is the last random term; it is replicated by the strata when there are any.
    s.cox = true;
    py::list random = s.model["random"];
    py::object hazard = random[py::len(random) - 1];
    s.stratified = PyDict_Check(hazard.ptr()) && pykit::truth(hazard.attr("__contains__")("replicate"));
}

// Without a data table, a response given as one vector per family (a list or tuple with one
// entry per family, each a vector) becomes one column per family, so that each family reads its
// own values: flattened into the one column "y", every family would read all of them. Missing
// entries, however marked (NaN, a masked entry, None, pandas' NA), are NaN. The columns are
// handed to the table step as the data, and the model (a copy) names them.
void per_family_response_columns(DriverState& s) {
    if (!s.data.is_none() || !PyDict_Check(s.model.ptr()) || s.g("pd").is_none()) return;
    py::object response = get_or(s.model, "response", py::none());
    if (!PyList_Check(response.ptr()) && !PyTuple_Check(response.ptr())) return;
    py::ssize_t families = 0;
    try {
        families = static_cast<py::ssize_t>(py::len(s.call("_normalize_family", s.family)));
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return;  // the family step reports it
    }
    if (families < 2 || py::len(response) != static_cast<std::size_t>(families)) return;
    py::object np = s.g("np");
    py::list vectors;
    for (py::handle entry : response) {
        if (PyUnicode_Check(entry.ptr()) || pykit::truth(s.call("_is_keld_surv", entry))) return;
        py::object values;
        try {
            values = np.attr("asarray")(data::missing_as_nan(s.a, entry));
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            return;
        }
        if (values.attr("ndim").cast<long long>() < 1 || py::object(values.attr("dtype").attr("kind")).equal(py::str("O"))) return;
        vectors.append(values.attr("reshape")(-1));
    }
    py::list names, lengths;
    py::dict columns;
    for (py::ssize_t k = 0; k < families; ++k) {
        py::str name("y." + std::to_string(k + 1));
        names.append(name);
        columns[name] = vectors[static_cast<std::size_t>(k)];
        lengths.append(py::str(py::int_(py::len(vectors[static_cast<std::size_t>(k)]))));
    }
    if (py::len(py::set(lengths)) != 1) {
        pykit::raise(s.g("VelmorError"),
                     py::str("model['response'] holds one vector per family, of {} values; without `data` each "
                             "family's response needs one value per observation (NaN where the observation belongs "
                             "to another family). Pass the responses as columns of `data` and name them in "
                             "model['response'].")
                         .format(py::str(" and ").attr("join")(lengths)));
    }
    s.data = s.g("pd").attr("DataFrame")(columns);
    py::dict model = py::reinterpret_steal<py::dict>(PyDict_Copy(s.model.ptr()));
    model["response"] = names;
    s.model = model;
}

// With an observation matrix A every family observes its m rows: a response column that one
// family reads from the table must hold m values, as the single response must.
void require_family_responses_of_A_rows(const DriverState& s) {
    if (!PyList_Check(s.response.ptr()) && !PyTuple_Check(s.response.ptr())) return;
    if (static_cast<long long>(py::len(s.response)) != s.n_family) return;
    py::object columns = s.df.attr("columns");
    long long k = 0;
    for (py::handle entry : s.response) {
        ++k;
        if (!PyUnicode_Check(entry.ptr()) || !pykit::truth(columns.attr("__contains__")(entry))) continue;
        const long long length = static_cast<long long>(py::len(s.df[entry]));
        if (length != s.m) {
            raise_velmor_error(s.a, "Length of the response of family " + std::to_string(k) + " (len=" +
                                        std::to_string(length) + ") must equal rows of A (m=" + std::to_string(s.m) +
                                        ").");
        }
    }
}

// The names of the reference's files. A reference that the caller named (reuse_filenames_from,
// or VELMOR_REFERENCE_MODEL) must be read: the system's error when it cannot be reaches the
// caller. One that the search found, any account's earlier run in a shared parent, is no
// reference when it cannot be read, and a warning says so.
py::object reference_names(DriverState& s) {
    try {
        return s.call("_parse_reference_model_ini", s.reference_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) || pykit::truth(s.reuse_filenames_from)) throw;
        py::object error = e.value();
        py::object message = py::str("The reference model '{}' cannot be read ({}); no data-file names are reused "
                                     "from it.")
                                 .format(error.attr("filename"), error.attr("strerror"));
        pykit::import("warnings").attr("warn")(message, py::handle(PyExc_RuntimeWarning), 1);
        return s.call("_parse_reference_model_ini", py::none());
    }
}

}  // namespace

void prepare_inputs(DriverState& s) {
    s.t0 = now(s);

    per_family_response_columns(s);
    py::tuple normalized = s.call("_normalize_data_and_model", s.model, s.data);
    s.df = normalized[0];
    s.model = model_checked(normalized[1], "_normalize_data_and_model");

    s.working_directory_resolved = py::str(s.call("_resolve_work_parent", s.working_directory));
    s.working_directory = s.working_directory_resolved;
    s.reference_path = s.call("_resolve_reference_path", s.reuse_filenames_from, s.working_directory_resolved);
    s.reference_names = reference_names(s);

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
    if (s.m > 0) require_family_responses_of_A_rows(s);
    s.NData = s.m > 0 ? s.m : s.n;
    if (s.NData <= 0) raise_velmor_error(s.a, "No data rows to fit.");
}

}  // namespace velmor::ext::api
