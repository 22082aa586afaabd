// velmor._api: the run directory, the compute flags and the problem section, the first
// section of Model.ini. From here on the run has files on disk.
#include "driver_random.hpp"

namespace velmor::ext::api {

namespace {

py::object truth_of(const py::object& compute, const char* key, bool fallback) {
    return py::bool_(pykit::truth(compute.attr("get")(key, fallback)));
}

// The keys that the user set in the compute section, as a set of text.
py::set user_keys(const py::object& compute) {
    py::object keys = compute.attr("get")("__user_keys__", py::tuple());
    if (PyList_Check(keys.ptr()) || PyTuple_Check(keys.ptr()) || PyAnySet_Check(keys.ptr())) return py::set(keys);
    py::set single;
    if (pykit::truth(keys)) single.add(py::str(keys));
    return single;
}

py::object switch_value(const py::object& compute, const char* key) {
    py::object value = compute.attr("get")(key, py::none());
    return value.is_none() ? value : py::bool_(pykit::truth(value));
}

// The group-CPO settings with their column references resolved. The tree may hold the user's
// `group_selection` (the control keys' "_" for "."), which is read as `group.selection`. A
// selection that is still a text (no column of that name) or holds no numbers cannot be read by
// the engine and is refused before anything is written.
void expand_gcpo(DriverState& s) {
    auto refuse = [&](py::handle detail) {
        pykit::raise(s.g("VelmorError"), py::str("Failed to expand control.compute.control_gcpo: ") + py::str(detail));
    };
    py::object raw = s.compute.attr("get")("control_gcpo");
    if (!pykit::truth(raw)) raw = py::dict();
    if (PyDict_Check(raw.ptr()) && raw.contains("group_selection")) {
        if (raw.contains("group.selection")) {
            refuse(py::str("the group selection is given twice, as 'group.selection' and as 'group_selection'; give "
                           "it once."));
        }
        py::dict own = raw.attr("copy")();
        own["group.selection"] = own.attr("pop")("group_selection");
        raw = own;
    }
    py::object expanded;
    try {
        expanded = s.call("_expand_gcpo_from_df", raw, s.df, s.NData);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        refuse(e.value());
    }
    if (PyDict_Check(expanded.ptr())) expanded = expanded.attr("copy")();
    for (const char* key : {"selection", "group.selection"}) {
        py::object value = get_or(expanded, key, py::none());
        if (value.is_none()) continue;
        py::object numbers = PyUnicode_Check(value.ptr()) ? py::object(py::none()) : numbers_in(s, value);
        if (!numbers.is_none()) {
            if (!numbers.is(value)) expanded[py::str(key)] = numbers;
            continue;
        }
        refuse(PyUnicode_Check(value.ptr())
                   ? py::str("gcpo field '{}' = {!r} names no column of the data table; expected a column name, a mask "
                             "or 1-based row positions.").format(key, value)
                   : py::str("gcpo field '{}' = {!r} is no mask or list of 1-based row positions; expected a column "
                             "name, a mask or 1-based row positions.").format(key, value));
    }
    py::dict copy(s.compute.attr("copy")());
    copy["control_gcpo"] = expanded;
    s.compute = copy;
}

// The model's random components, and a Cox model's strata's levels after them (the hazard
// last among the model's).
py::list random_components(DriverState& s) {
    PyObject* copy = PySequence_List(s.call("_as_list", get_or(s.model, "random", py::list())).ptr());
    if (!copy) throw py::error_already_set();
    py::list specs = py::reinterpret_steal<py::list>(copy);
    s.stratum_levels_component = 0;
    if (!s.stratum_levels.is_none()) {
        specs.append(s.stratum_levels);
        s.stratum_levels_component = static_cast<long long>(py::len(specs));
    }
    return specs;
}

}  // namespace

void write_problem(DriverState& s) {
    s.random_specs = random_components(s);
    refuse_shared_labels(s);

    // Settings that name data columns are resolved (or refused) before anything is written.
    s.compute = s.control_resolved.attr("get")("compute", py::dict());
    s.compute_user_keys = user_keys(s.compute);
    s.NData = s.m > 0 ? s.m : s.n;
    expand_gcpo(s);
    prepare_predictor(s);

    s.keld_dir = s.call("_ensure_workdir", s.keep, s.working_directory_resolved);
    py::tuple paths = s.call("_mk_subdirs", s.keld_dir);
    s.data_dir = paths[0];
    s.results_dir = paths[1];
    s.file_ini = paths[2];
    py::object ospath = s.g("os").attr("path");
    s.data_dir_abs = ospath.attr("normpath")(ospath.attr("abspath")(s.data_dir));

    py::object internal_opt = switch_value(s.compute, "internal_opt");
    py::object save_memory = switch_value(s.compute, "save_memory");

    const bool info_set = pykit::truth(s.compute_user_keys.attr("__contains__")("likelihood_info")) ||
                          pykit::truth(s.compute_user_keys.attr("__contains__")("likelihood.info"));
    py::object likelihood_info = info_set ? truth_of(s.compute, "likelihood_info", false) : py::none();

    const py::object& c = s.compute;
    py::object hyperpar = truth_of(c, "hyperpar", true);
    py::object return_marginals = truth_of(c, "return_marginals", true);
    py::object return_marginals_predictor = truth_of(c, "return_marginals_predictor", false);
    py::object dic = truth_of(c, "dic", false);
    py::object cpo = truth_of(c, "cpo", false);
    py::dict gcpo_default;
    gcpo_default["enable"] = false;
    py::object gcpo = c.attr("get")("control_gcpo", gcpo_default);
    py::object po = truth_of(c, "po", false);
    if (!pykit::truth(po)) po = truth_of(c, "waic", false);
    py::object mlik = truth_of(c, "mlik", false);
    py::object quantiles = s.quantiles.attr("copy")();  // a new list, never the caller's
    py::object smtp = c.attr("get")("smtp", "default");
    py::object q = truth_of(c, "q", false);
    py::object openmp_strategy = c.attr("get")("openmp_strategy", "default");
    py::object graph = truth_of(c, "graph", false);
    py::object config = c.attr("get")("config", false);

    s.call("problem_section", py::arg("file") = s.file_ini, py::arg("data_dir") = s.data_dir,
           py::arg("result_dir") = s.results_dir, py::arg("hyperpar") = hyperpar,
           py::arg("return_marginals") = return_marginals,
           py::arg("return_marginals_predictor") = return_marginals_predictor, py::arg("dic") = dic,
           py::arg("cpo") = cpo, py::arg("gcpo") = gcpo, py::arg("po") = po, py::arg("mlik") = mlik,
           py::arg("quantiles") = quantiles, py::arg("smtp") = smtp, py::arg("q") = q,
           py::arg("openmp_strategy") = openmp_strategy, py::arg("graph") = graph, py::arg("config") = config,
           py::arg("likelihood_info") = likelihood_info, py::arg("internal_opt") = internal_opt,
           py::arg("save_memory") = save_memory);
}

}  // namespace velmor::ext::api
