// velmor._api: one data section per likelihood family, in family order. Each family's
// response and per-observation inputs go to the data writer, which writes the family's data
// files and names them for the section.
#include "data.hpp"
#include "driver.hpp"

#include <string>

namespace velmor::ext::api {

namespace {

// The families that take a survival response, in the order the refusal message lists them.
constexpr const char* kSurvivalFamilies[] = {"exponentialsurv", "gammasurv", "lognormalsurv", "loglogisticsurv",
                                             "weibullsurv"};

// One family's response: a survival record (survival families only), a column of the data
// table, or any other value as a flat array. A missing entry, however marked (NaN, a masked
// entry, None, pandas' NA), is NaN: an observation that the family predicts and does not fit.
py::object family_response(const DriverState& s, const py::object& spec, const py::object& family) {
    if (pykit::truth(s.call("_is_keld_surv", spec))) {
        std::string listed;
        bool allowed = false;
        for (const char* name : kSurvivalFamilies) {
            if (family.equal(py::str(name))) allowed = true;
            listed += (listed.empty() ? "'" : ", '") + std::string(name) + "'";
        }
        if (allowed) return spec;
        pykit::raise(s.g("VelmorError"),
                     py::str("Survival response (keld_surv) requires a survival family. Got '{}', expected one of: {{" +
                             listed + "}}")
                         .format(family));
    }
    if (PyUnicode_Check(spec.ptr())) {
        if (!pykit::truth(s.df.attr("columns").attr("__contains__")(spec))) {
            pykit::raise(s.g("VelmorError"), py::str("Response '{}' not found in data.").format(spec));
        }
        py::object column = s.df[spec];
        py::object read = data::missing_as_nan(s.a, column);
        return read.is(column) ? py::object(column.attr("to_numpy")()) : read;
    }
    // A vector response must have one value per observation: the engine would otherwise fit
    // the first values only, against a predictor of another size, without a word.
    py::object values = s.g("np").attr("asarray")(data::missing_as_nan(s.a, spec)).attr("reshape")(-1);
    const long long length = static_cast<long long>(py::len(values));
    if (length != s.NData) {
        pykit::raise(s.g("VelmorError"), py::str("The response of family '{}' has {} values, but the model has {} "
                                                 "observations (rows of data, or rows of A when given).")
                                             .format(family, length, s.NData));
    }
    return values;
}

}  // namespace

void write_likelihood_data(DriverState& s) {
    py::object writer = s.g("_create_data_file");
    if (writer.is_none()) {
        raise_velmor_error(s.a, "create_data_file module is missing; cannot build likelihood input files.");
    }
    const py::int_ count(s.n_family);
    // Each family's vector with its missing entries NaN, however they are marked.
    auto per_family = [&](const py::object& value) -> py::list {
        py::list entries = s.call("_normalize_per_family_spec", value, count);
        py::list read;
        for (py::handle entry : entries) read.append(data::missing_as_nan(s.a, entry));
        return read;
    };
    py::list responses = per_family(get_or(s.model, "response", py::none()));
    py::list exposures;
    if (!s.E_override.is_none()) {
        for (long long i = 0; i < s.n_family; ++i) exposures.append(s.E_override);
    } else {
        exposures = per_family(s.E);
    }
    py::list trials = per_family(s.Ntrials);
    py::list scales = per_family(s.scale);
    py::list weights = per_family(s.weights);
    py::list strata = per_family(s.strata);
    py::list lp_scales = per_family(s.lp_scale);

    const bool debug = pykit::truth(s.control_resolved.attr("get")("debug", false));
    plan_file_names(s);
    py::object reuse = reusable_data_names(s);
    for (long long i = 0; i < s.n_family; ++i) {
        const py::ssize_t k = static_cast<py::ssize_t>(i);
        py::object family = py::list(s.fams)[k];
        py::object created = writer(
            py::arg("y_orig") = family_response(s, responses[k], family), py::arg("E") = exposures[k],
            py::arg("Ntrials") = trials[k], py::arg("scale") = scales[k], py::arg("weights") = weights[k],
            py::arg("strata") = strata[k], py::arg("lp_scale") = lp_scales[k], py::arg("family") = family,
            py::arg("data_dir") = s.data_dir, py::arg("debug") = debug, py::arg("reuse_names") = reuse);
        py::object controls = s.control_resolved.attr("get")("family");
        if (controls.is_none() && !pykit::truth(s.control_resolved.attr("__contains__")("family"))) {
            py::list one;
            one.append(py::dict());
            controls = one;
        }
        py::object control = PyList_Check(controls.ptr()) ? py::object(controls[py::int_(k)]) : controls;
        s.call("data_section", py::arg("file") = s.file_ini, py::arg("family") = family,
               py::arg("file_data") = created["file.data"], py::arg("file_weights") = created["file.weights"],
               py::arg("file_attr") = created["file.attr"], py::arg("file_lp_scale") = created["file.lp.scale"],
               py::arg("control") = control, py::arg("i_family") = py::str(std::to_string(i + 1)),
               py::arg("link_covariates") = s.link_covariates, py::arg("data_dir") = s.data_dir);
    }
}

}  // namespace velmor::ext::api
