// velmor._api: a graph model's graph: read, its size checked against the component's, its
// connected parts counted.
//
// A graph model's values are the graph's nodes in order: the k-th smallest id lies on node k.
// Ids 1..N are the node numbers themselves; any other ids are placed by rank, which puts a
// region on another region's node unless the user meant exactly that, so the run says so.
#include "driver_random.hpp"

#include <set>

namespace velmor::ext::api {

namespace {

const std::set<std::string> kGraphModels{"besag", "bym", "bym2", "besagproper", "besagproper2", "besag2"};
const std::set<std::string> kAdjustModels{"besag", "bym", "bym2", "besag2"};

// One RuntimeWarning when the component's ids (without 'values') are not the node numbers
// 1..N, naming the first few ids that lie on a node of another number.
void warn_ids_placed_by_rank(const DriverState& s, const Component& c) {
    if (!c.indexed_by_id || c.id_values.is_none() || !entry(c.r, "values").is_none()) return;
    pykit::I64Array ids = pykit::asarray<std::int64_t>(s.g("np"), c.location_vals);
    constexpr py::ssize_t kShown = 5;
    py::list shown;
    py::ssize_t moved = 0;
    for (py::ssize_t k = 0; k < ids.size(); ++k) {
        if (ids.data()[k] == k + 1) continue;
        if (moved++ < kShown) shown.append(text(static_cast<long long>(ids.data()[k]), " on node ", static_cast<long long>(k + 1)));
    }
    if (moved == 0) return;
    py::str more = moved > kShown ? text(" and ", static_cast<long long>(moved - kShown), " more") : py::str("");
    py::str message = text("Random component '", c.label(), "': its ids are not the node numbers 1..", c.component_n,
                           " of its graph, so they were placed on the nodes by rank, the k-th smallest id on node k: ",
                           py::str(", ").attr("join")(shown), more, ". Give each row the number of its node as its id.");
    py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_RuntimeWarning), 1);
}

}  // namespace

bool adjusts_for_connected_parts(const std::string& model_lower) { return kAdjustModels.count(model_lower) > 0; }

bool lives_on_graph(const std::string& model_lower) { return kGraphModels.count(model_lower) > 0; }

py::object connected_parts(const py::object& graph) {
    py::object cc = graph.attr("cc");
    return pykit::truth(cc) ? cc : py::object(py::dict());
}

void read_component_graph(DriverState& s, Component& c) {
    if (!lives_on_graph(c.model_lower)) return;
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
    warn_ids_placed_by_rank(s, c);
    for (py::handle part : connected_parts(c.graph).attr("get")("nodes", py::list())) {
        const long long size = static_cast<long long>(py::len(part));
        if (size == 1) ++c.cc_n1;
        else if (size >= 2) ++c.cc_n2;
    }
    py::object n = entry(c.r, "n");
    if (n.is_none() || py::int_(n).cast<long long>() != c.component_n) c.r["n"] = c.component_n;
}

}  // namespace velmor::ext::api
