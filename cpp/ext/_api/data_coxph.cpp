// velmor._api: a Cox proportional-hazards model fitted as a Poisson model with a
// piecewise-constant baseline hazard. The table is expected to carry "E..coxph" and
// "baseline.hazard" already; from raw "time" and "event" columns a minimal form is derived in
// a copy, which is handed back so that the driver's later steps find the columns the new
// component names. The caller's table is never changed.
#include "data.hpp"

#include <vector>

namespace velmor::ext::api::data {

namespace {

using pykit::arg;
namespace vd = velmor::design;

constexpr const char* kStrataCoding = "baseline.hazard.strata.coding";

bool all_finite(const pykit::F64Array& v) { return vd::count_nonfinite(pykit::view(v)) == 0; }

py::object derive_columns(pykit::Args& a, py::handle df) {
    if (!contains(df.attr("columns"), py::str("time")) || !contains(df.attr("columns"), py::str("event"))) {
        raise_velmor_error(a,
                           "Cox PH hazard flow requires pre-expanded data with columns ['E..coxph','baseline.hazard'] "
                           "or raw survival columns ['time','event'] to auto-expand.");
    }
    pykit::F64Array times = numeric_column(a, df, py::str("time"));
    if (!all_finite(times)) raise_velmor_error(a, "Non-finite values in 'time' are not allowed for Cox expansion.");
    std::vector<std::int64_t> steps;
    {
        auto t = pykit::view(times);
        pykit::ReleasedGil nogil;
        steps = vd::step_indices(t);
    }
    // assign() gives a new frame with the columns set (added or replaced); df stays as it is.
    py::dict derived;
    derived["baseline.hazard"] = pykit::to_array(steps);
    derived["E..coxph"] = 1.0;
    py::object columns = df.attr("columns");
    // The strata are the column's distinct values that occur, sorted: a categorical column is
    // read by its values, so that neither its own order of categories nor a category that no
    // row holds (which would be a hazard replicate without data) shapes the coding.
    for (const char* name : {"strata", "strata.name", "baseline.hazard.strata"}) {
        if (!contains(columns, py::str(name))) continue;
        py::object column = df[py::str(name)];
        if (py::hasattr(column, "cat")) column = column.attr("astype")("object");
        py::object codes = a.g("pd").attr("Categorical")(column).attr("codes");
        derived[kStrataCoding] = codes.attr("astype")(py::dtype::of<std::int64_t>());
        break;
    }
    py::object table = df.attr("assign")(**derived);
    return table;
}

py::dict hazard_component(py::handle section, py::handle table) {
    py::dict comp;
    comp["id"] = "baseline.hazard";
    comp["model"] = py::str(section.attr("get")("model", "rw1")).attr("lower")();
    if (contains(section, py::str("constr"))) comp["constr"] = py::bool_(pykit::truth(section[py::str("constr")]));
    if (contains(section, py::str("diagonal"))) {
        py::object d = section[py::str("diagonal")];
        if (!d.is_none()) comp["diagonal"] = d;
    }
    // The merged control tree stores a user's "scale.model" as "scale_model"; both are read.
    py::object scale = contains(section, py::str("scale.model")) ? py::object(section[py::str("scale.model")])
                                                                 : section.attr("get")("scale_model");
    if (!scale.is_none()) comp["scale.model"] = py::bool_(pykit::truth(scale));
    if (contains(table.attr("columns"), py::str(kStrataCoding))) comp["replicate"] = kStrataCoding;
    return comp;
}

py::object prepare_coxph_flow(pykit::Args& a) {
    const py::object& model = a["model"];
    const py::list fams = a["fams"];
    const py::object& df = a["df"];
    if (fams.empty() || !PyUnicode_Check(fams[0].ptr()) || !py::object(fams[0]).equal(py::str("coxph"))) {
        return py::make_tuple(model, fams, py::none(), df);
    }
    py::object columns = df.attr("columns");
    py::object table = df;
    if (!contains(columns, py::str("E..coxph")) || !contains(columns, py::str("baseline.hazard"))) {
        table = derive_columns(a, df);
    }
    pykit::F64Array E = numeric_column(a, table, py::str("E..coxph"));
    if (!all_finite(E)) raise_velmor_error(a, "Non-finite values in E..coxph are not allowed.");

    py::object section = a["control_resolved"].attr("get")("hazard");
    if (!pykit::truth(section)) section = py::dict();
    py::dict comp = hazard_component(section, table);

    py::list random = control_as_list(a, get(model, "random"));
    random.append(comp);
    py::dict converted = py::reinterpret_steal<py::dict>(PyDict_Copy(model.ptr()));
    converted["random"] = random;
    py::list families;
    families.append("poisson");
    for (std::size_t k = 1; k < fams.size(); ++k) families.append(fams[k]);
    return py::make_tuple(converted, families, E, table);
}

}  // namespace

// _as_list of the model's random terms, copied.
py::list control_as_list(const pykit::Args& a, py::handle value) {
    py::object as_list = a.g("_as_list")(value);
    PyObject* copy = PySequence_List(as_list.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

void register_coxph(pykit::Module& m) {
    m.def("_prepare_coxph_flow",
          pykit::Signature{arg("model").dict().annotate(py::str("dict")), arg("fams").list().annotate(py::str("list")),
                           arg("df"), arg("control_resolved").dict().annotate(py::str("dict"))},
          prepare_coxph_flow,
          "(model, fams, E, table): a model whose first family is 'coxph' rewritten as a Poisson\n"
          "model with a baseline-hazard component and exposure E; table is the one given, or a\n"
          "copy carrying the columns derived from 'time' and 'event'. Other models come back\n"
          "unchanged with E None.");
}

}  // namespace velmor::ext::api::data
