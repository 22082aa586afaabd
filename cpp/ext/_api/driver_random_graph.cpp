// velmor._api: a graph model's graph: read, its size checked against the component's, its
// connected parts counted.
#include "driver_random.hpp"

#include <set>

namespace velmor::ext::api {

namespace {

const std::set<std::string> kGraphModels{"besag", "bym", "bym2", "besagproper", "besagproper2", "besag2"};
const std::set<std::string> kAdjustModels{"besag", "bym", "bym2", "besag2"};

}  // namespace

bool adjusts_for_connected_parts(const std::string& model_lower) { return kAdjustModels.count(model_lower) > 0; }

py::object connected_parts(const py::object& graph) {
    py::object cc = graph.attr("cc");
    return pykit::truth(cc) ? cc : py::object(py::dict());
}

void read_component_graph(DriverState& s, Component& c) {
    if (!kGraphModels.count(c.model_lower)) return;
    py::object spec = entry(c.r, "graph");
    if (spec.is_none()) {
        component_error(s, c, text("' with model='", c.r.attr("get")("model", "iid"), "' requires 'graph'."));
    }
    try {
        py::object g = s.call("keld_read_graph", spec);
        if (py::hasattr(g, "with_cc")) g = g.attr("with_cc")();
        c.graph = g;
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        component_error(s, c, text("': unable to read graph (", e.value(), ")."), e);
    }
    const long long nodes = py::int_(c.graph.attr("n")).cast<long long>();
    const long long expected = c.model_lower == "besag2" ? 2 * nodes : nodes;
    if (c.component_n != expected) {
        py::str message = text("': n=", c.component_n, " does not match graph size ", expected, ".");
        // By default the component has one value per distinct id found in the data, so the
        // nodes without data are missing unless `values` names them.
        if (c.component_n < expected) {
            message = text(message, " Nodes without data count only when 'values' lists them: give 'values' with all ",
                           expected, " values of the graph.");
        }
        component_error(s, c, message);
    }
    for (py::handle part : connected_parts(c.graph).attr("get")("nodes", py::list())) {
        const long long size = static_cast<long long>(py::len(part));
        if (size == 1) ++c.cc_n1;
        else if (size >= 2) ++c.cc_n2;
    }
    py::object n = entry(c.r, "n");
    if (n.is_none() || py::int_(n).cast<long long>() != c.component_n) c.r["n"] = c.component_n;
}

}  // namespace velmor::ext::api
