// velmor._api: a random component of model "linear" is a fixed effect of one covariate. It is
// written like a design column (a two-column data file and a linear section) and labelled after
// the design columns: "fixed.effect" and (design columns + its rank among linear components).
#include "driver_random.hpp"

namespace velmor::ext::api {

// Validates the component, writes its covariate to a data file, then writes a linear section
// pointing at that file and records the hyper value the section writer returns. Settings start
// from the shared "fixed" control entry and are overridden by the component's own keys. The driver
// state carries the running count of linear components, which picks the reference file name and
// numbers the results, so the order of calls decides both.
void write_linear_component(DriverState& s, Component& c) {
    py::object np = s.g("np");
    // The label is stored in this copy, so the caller's component keeps its own id, which may hold
    // the covariate itself.
    py::dict r_local = shallow_copy(c.r);
    py::object id = entry(c.r, "id");
    py::str label("linear" + std::to_string(c.ridx));
    // Only a text id that is non-blank after stripping becomes the label; otherwise component 2,
    // say, is labelled "linear2".
    if (py::isinstance<py::str>(id)) {
        py::str stripped = id.attr("strip")();
        if (py::len(stripped) > 0) label = stripped;
    }
    r_local["id"] = label;
    auto fail = [&](const char* rest) { pykit::raise(s.g("VelmorError"), text("Random component '", label, rest)); };
    if (!entry(r_local, "weights").is_none()) fail("' with model='linear' does not accept weights.");
    if (!entry(r_local, "group").is_none()) fail("' with model='linear' does not accept 'group'.");
    if (!entry(r_local, "replicate").is_none()) fail("' with model='linear' does not accept 'replicate'.");

    // The first of covariate, values and id that is not None supplies the data. The original id is
    // used here, not the label, so a generated label is never taken for a covariate.
    py::object spec = entry(r_local, "covariate");
    if (spec.is_none()) spec = entry(r_local, "values");
    if (spec.is_none()) spec = id;
    if (spec.is_none()) fail("' with model='linear' requires a covariate vector.");

    py::object values = covariate_values(s, label, spec);
    // The first column holds the zero-based row numbers 0 to n-1, as doubles like the values
    // beside them.
    py::object rows = np.attr("arange")(s.n, py::arg("dtype") = py::dtype::of<double>());
    py::object table = np.attr("column_stack")(py::make_tuple(rows, values)).attr("astype")(py::dtype::of<double>());

    // The reference's k-th linear component names the k-th one here.
    const long long design_columns = design_column_count(s);
    py::object name = file_name(s, reference_at(s.linear_refs, s.linear_count),
                                py::str("linear-" + std::to_string(c.ridx) + ".dat"));
    py::object path = join(s, s.data_dir, name);
    s.call("write_trellan_file", table, path);

    // A deep copy keeps this component's overrides out of the control tree that later components
    // read.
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
    // An ordinary conversion error is raised again with the component's label and the setting's
    // name; other exceptions pass through unchanged.
    auto as_float = [&](const py::object& value, const char* what) -> py::object {
        try {
            return py::float_(value);
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            raise_error_from(s, text("Random component '", label, "': ", what, " must be numeric."), e);
        }
    };
    py::object mean = param("mean.linear");
    if (!mean.is_none()) control["mean"] = as_float(mean, "mean.linear");
    py::object prec = param("prec.linear");
    if (!prec.is_none()) control["prec"] = as_float(prec, "prec.linear");
    for (const char* key : {"cdf", "quantiles", "compute"}) {
        py::object v = entry(r_local, key);
        if (!v.is_none()) control[key] = v;
    }

    // The count serves as a zero-based index for the reference above and as a one-based rank
    // below, so the increment must stay between them. With 3 design columns, the first linear
    // component uses reference 0 and result number 4.
    s.linear_count += 1;
    py::object hyper = s.call("linear_section", py::arg("file") = s.file_ini, py::arg("file_fixed") = placeholder(s, path),
                              py::arg("label") = label,
                              py::arg("results_dir") = result_label("fixed.effect", design_columns + s.linear_count),
                              py::arg("control_fixed") = control,
                              py::arg("only_hyperparam") =
                                  pykit::truth(s.control_resolved.attr("get")("only_hyperparam", false)));
    if (!s.all_hyper.contains("linear")) s.all_hyper["linear"] = py::list();
    s.all_hyper["linear"].attr("append")(hyper);
}

}  // namespace velmor::ext::api
