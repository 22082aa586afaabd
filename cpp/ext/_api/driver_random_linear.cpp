// velmor._api: a random component of model "linear" is a fixed effect of one covariate. It is
// written like a design column (a two-column data file and a linear section) and labelled after
// the design columns: "fixed.effect" and (design columns + its rank among linear components).
#include "driver_random.hpp"

#include <cstdio>

namespace velmor::ext::api {

namespace {

py::object as_float(DriverState& s, const std::string& label, py::object value, const char* what) {
    try {
        return py::float_(value);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(s.g("VelmorError"), "Random component '" + label + "': " + what + " must be numeric.", e);
    }
}

}  // namespace

void write_linear_component(DriverState& s, Component& c) {
    py::object np = s.g("np");
    py::dict r_local = shallow_copy(c.r);
    py::object id = entry(c.r, "id");
    std::string label = "linear" + std::to_string(c.ridx);
    if (py::isinstance<py::str>(id)) {
        std::string stripped = pykit::str(id.attr("strip")());
        if (!stripped.empty()) label = stripped;
    }
    r_local["id"] = label;
    auto fail = [&](const std::string& rest) { raise_velmor_error(s.a, "Random component '" + label + rest); };
    if (!entry(r_local, "weights").is_none()) fail("' with model='linear' does not accept weights.");
    if (!entry(r_local, "group").is_none()) fail("' with model='linear' does not accept 'group'.");
    if (!entry(r_local, "replicate").is_none()) fail("' with model='linear' does not accept 'replicate'.");

    py::object spec = entry(r_local, "covariate");
    if (spec.is_none()) spec = entry(r_local, "values");
    if (spec.is_none()) spec = id;
    if (spec.is_none()) fail("' with model='linear' requires a covariate vector.");

    py::object values;
    if (py::isinstance<py::str>(spec)) {
        if (!s.df.attr("__contains__")(spec).cast<bool>()) {
            fail("': covariate column '" + pykit::str(spec) + "' not found in data.");
        }
        try {
            values = numeric_column(s, s.df[spec]);
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            pykit::raise_from(s.g("VelmorError"),
                              "Random component '" + label + "': unable to coerce covariate '" + pykit::str(spec) +
                                  "' to numeric.",
                              e);
        }
    } else {
        try {
            values = np.attr("asarray")(spec, py::arg("dtype") = py::dtype::of<double>());
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            pykit::raise_from(s.g("VelmorError"),
                              "Random component '" + label + "': covariate must be array-like of length " +
                                  std::to_string(s.n) + ".",
                              e);
        }
    }
    if (values.attr("ndim").cast<long long>() != 1) values = values.attr("reshape")(-1);
    const long long size = values.attr("size").cast<long long>();
    if (size != s.n) {
        fail("': covariate length mismatch (expected " + std::to_string(s.n) + ", got " + std::to_string(size) + ").");
    }
    values = np.attr("where")(np.attr("isfinite")(values), values, 0.0);
    py::object rows = np.attr("arange")(s.n, py::arg("dtype") = py::dtype::of<double>());
    py::object table = np.attr("column_stack")(py::make_tuple(rows, values)).attr("astype")(py::dtype::of<double>());

    const long long design_columns = static_cast<long long>(py::len(s.fixed_cols));
    const long long ref_index = design_columns + s.linear_count;
    py::object ref_name = ref_index < static_cast<long long>(py::len(s.fixed_refs))
                              ? py::object(s.fixed_refs[py::int_(ref_index)])
                              : py::object(py::none());
    py::object name = pykit::truth(ref_name) ? ref_name : py::str("linear-" + std::to_string(c.ridx) + ".dat");
    py::object path = join(s, s.data_dir, name);
    s.call("write_trellan_file", table, path);

    py::object control = s.g("copy").attr("deepcopy")(s.control_resolved.attr("get")("fixed", py::dict()));
    auto param = [&](const char* dotted) {
        // The dotted key, else the same key with "_" for ".".
        py::object v = entry(r_local, dotted);
        if (!v.is_none()) return v;
        std::string underscored(dotted);
        for (char& ch : underscored)
            if (ch == '.') ch = '_';
        return entry(r_local, underscored.c_str());
    };
    py::object mean = param("mean.linear");
    if (!mean.is_none()) control["mean"] = as_float(s, label, mean, "mean.linear");
    py::object prec = param("prec.linear");
    if (!prec.is_none()) control["prec"] = as_float(s, label, prec, "prec.linear");
    for (const char* key : {"cdf", "quantiles", "compute"}) {
        py::object v = entry(r_local, key);
        if (!v.is_none()) control[key] = v;
    }

    s.linear_count += 1;
    char results[40];
    std::snprintf(results, sizeof results, "fixed.effect%010lld", design_columns + s.linear_count);
    py::object hyper = s.call("linear_section", py::arg("file") = s.file_ini, py::arg("file_fixed") = placeholder(s, path),
                              py::arg("label") = label, py::arg("results_dir") = py::str(results),
                              py::arg("control_fixed") = control,
                              py::arg("only_hyperparam") =
                                  pykit::truth(s.control_resolved.attr("get")("only_hyperparam", false)));
    if (!s.all_hyper.contains("linear")) s.all_hyper["linear"] = py::list();
    s.all_hyper["linear"].attr("append")(hyper);
}

}  // namespace velmor::ext::api
