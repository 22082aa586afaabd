// velmor._api: the ten control sections that close Model.ini, each written from its entry of
// the control tree (an empty dictionary when the tree has none).
#include "driver.hpp"

namespace velmor::ext::api {

// Appends the sections by calling one writer after another on the same ini file, so the order of
// the calls sets the order of the sections. Each writer also receives the data directory.
void write_closing_sections(DriverState& s) {
    // The empty dictionary stands in only for a missing key; an entry stored as None reaches the
    // writer as None.
    auto entry = [&](const char* name) { return s.control_resolved.attr("get")(name, py::dict()); };
    py::object file = s.file_ini;
    py::object data_dir = s.data_dir;
    s.call("keld_section", py::arg("file") = file, py::arg("keld_spec") = entry("keld"), py::arg("data_dir") = data_dir,
           py::arg("keld_mode") = s.keld_mode);
    s.call("mode_section", py::arg("file") = file, py::arg("args") = entry("mode"), py::arg("data_dir") = data_dir);
    s.call("expert_section", py::arg("file") = file, py::arg("args") = entry("expert"), py::arg("data_dir") = data_dir);
    s.call("lincomb_section", py::arg("file") = file, py::arg("data_dir") = data_dir, py::arg("contr") = entry("lincomb"),
           py::arg("lincomb") = s.lincomb);
    s.call("update_section", py::arg("file") = file, py::arg("data_dir") = data_dir, py::arg("contr") = entry("update"));
    // The hyper part is requested only when the run has an lp_scale value, whatever the control
    // entry holds.
    s.call("lp_scale_section", py::arg("file") = file, py::arg("contr") = entry("lp_scale"),
           py::arg("data_dir") = data_dir, py::arg("write_hyper") = !s.lp_scale.is_none());
    // Each name is both control key and writer prefix: "numa" reads control "numa" and calls
    // "numa_section".
    for (const char* name : {"pardiso", "numa", "stiles", "taucs"}) {
        std::string writer = std::string(name) + "_section";
        s.call(writer.c_str(), py::arg("file") = file, py::arg("data_dir") = data_dir, py::arg("contr") = entry(name));
    }
}

}  // namespace velmor::ext::api
