// velmor._api: a random component's ffield section and its entry in all_hyper["random"]. When
// extra constraints carry the component's sum-to-zero constraint, the model's own constraint is
// switched off in the copy handed to the writer; whenever a constraint is in force a small
// diagonal (0.0001) is added unless the user gave one.
#include "driver_random.hpp"

namespace velmor::ext::api {

void write_component_section(DriverState& s, Component& c) {
    require_model_ini_text(s, c.r.attr("get")("id"), py::str("Random component {}: id ").format(c.ridx));
    py::dict spec = c.r;
    auto with_diagonal = [&](bool constr_off) {
        py::dict copy = shallow_copy(c.r);
        if (constr_off) copy["constr"] = false;
        if (entry(copy, "diagonal").is_none()) copy["diagonal"] = 0.0001;
        return copy;
    };
    if (c.force_constr_off || c.has_extraconstr) spec = with_diagonal(true);
    else if (pykit::truth(entry(c.r, "constr"))) spec = with_diagonal(false);

    py::object none = py::none();
    py::object updated = s.call(
        "ffield_section", py::arg("file") = s.file_ini, py::arg("file_loc") = c.file_loc,
        py::arg("file_cov") = c.file_cov, py::arg("file_id_names") = c.file_id_names,
        py::arg("n") = c.component_n, py::arg("nrep") = c.nrep > 1 ? py::object(py::int_(c.nrep)) : none,
        py::arg("ngroup") = c.ngroup > 1 ? py::object(py::int_(c.ngroup)) : none,
        py::arg("file_extraconstr") = c.file_extraconstr, py::arg("file_weights") = c.file_weights,
        py::arg("random_spec") = spec, py::arg("results_dir") = result_label("random.effect", c.ridx),
        py::arg("only_hyperparam") = pykit::truth(s.control_resolved.attr("get")("only_hyperparam", false)),
        py::arg("data_dir") = s.data_dir);

    py::dict record;
    record["hyperid"] = c.r.contains("id") ? py::object(c.r["id"]) : py::str("rand" + std::to_string(c.ridx));
    record["hyper"] = updated.attr("get")("hyper", py::dict());
    py::object group = updated.attr("get")("control_group");
    if (!pykit::truth(group)) group = py::dict();
    record["group_hyper"] = group.attr("get")("hyper", py::dict());
    s.all_hyper["random"].attr("append")(record);
}

}  // namespace velmor::ext::api
