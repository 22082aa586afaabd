// velmor._api: the run's result. Timing, collection of the engine's results from the run
// directory, the copy of the main result blocks into the VelmorResult.
//
// A run whose results cannot be collected (the collector failed, or the engine wrote none)
// returns normally with collector_error saying why, and its run directory is kept and named
// there, so that the log and whatever the engine wrote can still be read.
#include "driver.hpp"

#include <array>
#include <utility>

namespace velmor::ext::api {

namespace {

// (result field, key of the collected results), in the result's field order. The two lincomb
// blocks prefer their derived form and are handled apart.
constexpr std::array<std::pair<const char*, const char*>, 10> kSummaryBlocks{{
    {"summary_fixed", "summary.fixed"},
    {"marginals_fixed", "marginals.fixed"},
    {"summary_random", "summary.random"},
    {"marginals_random", "marginals.random"},
    {"summary_hyperpar", "summary.hyperpar"},
    {"marginals_hyperpar", "marginals.hyperpar"},
    {"summary_linear_predictor", "summary.linear.predictor"},
    {"marginals_linear_predictor", "marginals.linear.predictor"},
    {"summary_fitted_values", "summary.fitted.values"},
    {"marginals_fitted_values", "marginals.fitted.values"},
}};
constexpr std::array<std::pair<const char*, const char*>, 11> kCriteriaBlocks{{
    {"selection", "selection"},
    {"dic", "dic"},
    {"cpo", "cpo"},
    {"po", "po"},
    {"residuals", "residuals"},
    {"waic", "waic"},
    {"mlik", "mlik"},
    {"neffp", "neffp"},
    {"mode", "mode"},
    {"formula", "formula"},
    {"nhyper", "nhyper"},
}};

py::object derived_or_plain(const py::dict& results, const char* derived, const char* plain) {
    py::object value = results.attr("get")(derived);
    return value.is_none() ? results.attr("get")(plain) : value;
}

// The collected "nhyper" as an integer: None stays None, an integer (bool included) is kept, any
// other number is converted; anything else, a text of digits included, is refused.
py::object hyperparameter_count(const py::object& count) {
    if (count.is_none() || PyLong_Check(count.ptr())) return count;
    if (!PyNumber_Check(count.ptr())) {
        pykit::raise(PyExc_TypeError, "the collected 'nhyper' must be a number, got " +
                                          pykit::str(py::type::of(count).attr("__name__")));
    }
    return py::int_(count);
}

void collect(DriverState& s) {
    py::object collector = pykit::import("velmor.collect").attr("collect_keld_results");
    try {
        py::object found = collector(s.keld_dir, py::arg("allow_parent") = false, py::arg("debug") = s.debug);
        if (!found.is_none() && !PyDict_CheckExact(found.ptr())) {
            pykit::raise(PyExc_TypeError, "collect_keld_results returned " +
                                              pykit::str(py::type::of(found).attr("__name__")) +
                                              ", expected a dict or None");
        }
        s.results_dict = found;
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        s.results_dict = py::none();
        s.keep_after_collection = true;
        s.collector_error = py::str("collect_keld_results failed: " + pykit::str(e.value()) +
                                    " (the run directory is kept: " + pykit::str(s.keld_dir) + ")");
        return;
    }
    if (s.results_dict.is_none()) {
        s.keep_after_collection = true;
        s.collector_error = py::str("The engine exited normally but wrote no results; the run directory is kept: " +
                                    pykit::str(s.keld_dir));
    }
}

}  // namespace

py::dict run_arguments(const DriverState& s) {
    py::dict args;
    args["model"] = s.model;
    args["family"] = s.fams;
    args["control"] = s.control_resolved;
    args["data.orig"] = s.df;
    args["file_ini"] = s.file_ini;
    args["keld_dir"] = s.keld_dir;
    args["environment_file"] = s.env_file;
    return args;
}

py::object assemble_result(DriverState& s) {
    py::dict cpu;
    cpu["Pre"] = s.t1 - s.t0;
    cpu["Running"] = s.t3 - s.t2;
    cpu["Post"] = 0.0;
    cpu["Total"] = s.t3 - s.t0;

    s.results_dict = py::none();
    s.collector_error = py::none();
    if (s.collect_results) collect(s);

    py::dict fields;
    fields["cpu_used"] = cpu;
    fields["call"] = s.call_str;
    fields["model_matrix"] = s.X;
    fields["args"] = run_arguments(s);
    fields["keld_dir"] = s.keld_dir;
    fields["all_hyper"] = s.all_hyper;
    fields["logfile"] = s.logfile;
    fields["results"] = s.results_dict;
    fields["collector_error"] = s.collector_error;
    const bool collected = !s.results_dict.is_none();
    py::dict results = collected ? py::dict(s.results_dict) : py::dict();
    for (const auto& [field, key] : kSummaryBlocks) fields[field] = collected ? results.attr("get")(key) : py::none();
    fields["summary_lincomb"] =
        collected ? derived_or_plain(results, "summary.lincomb.derived", "summary.lincomb") : py::none();
    fields["marginals_lincomb"] =
        collected ? derived_or_plain(results, "marginals.lincomb.derived", "marginals.lincomb") : py::none();
    for (const auto& [field, key] : kCriteriaBlocks) fields[field] = collected ? results.attr("get")(key) : py::none();
    if (collected) {
        fields["nhyper"] = hyperparameter_count(fields["nhyper"]);
        results["directory"] = s.keld_dir;
    }
    return s.g("VelmorResult")(**fields);
}

}  // namespace velmor::ext::api
