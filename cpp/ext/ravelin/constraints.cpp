// bym_constr_internal: sum-to-zero constraints of a graph's connected components.
#include "ravelin.hpp"

#include "velmor/core/priors/graph.hpp"

namespace velmor::ext::ravelin {

namespace {

namespace vp = velmor::priors;
using pykit::arg;

py::object bym_constr(pykit::Args& a) {
    const py::ssize_t n = row_count(a, a["Q"]);
    // The components come from the registered helper, called by name, so graph edges are defined
    // in one place.
    const py::list comps(a.g("_connected_components_from_Q")(a["Q"]));
    std::vector<std::vector<std::int64_t>> nodes;
    nodes.reserve(comps.size());
    for (py::handle c : comps) {
        const pykit::I64Array arr(py::reinterpret_borrow<py::object>(c));
        nodes.emplace_back(arr.data(), arr.data() + arr.size());
        // The node numbers index columns of an n-column matrix, so they are checked before use:
        // with n = 4 only 0 to 3 pass.
        for (std::int64_t j : nodes.back())
            if (j < 0 || j >= n) pykit::raise(PyExc_IndexError, "component node " + std::to_string(j) + " is out of range");
    }
    // For components {0, 1, 2} and {3}, true gives one row over nodes 0 to 2 and rankdef 1. False
    // gives one row of ones over all four nodes and rankdef 1 + 1 = 2.
    const vp::ComponentConstraints cc = vp::component_constraints(nodes, std::size_t(n), pykit::truth(a["adjust_for_con_comp"]));

    py::dict constr;
    constr["A"] = to_numpy(cc.A, py::ssize_t(cc.rows), n);
    // One zero per row of A, since each constraint is a sum equal to zero.
    constr["e"] = to_numpy(std::vector<double>(cc.rows, 0.0));
    py::dict out;
    // sparse_det_bym reads 'rankdef' and 'constr' from this dict by name, so these keys must stay
    // in step with it.
    out["rankdef"] = py::int_(cc.rankdef);
    out["constr"] = constr;
    out["cc_n"] = pykit::to_array(cc.sizes);
    out["cc_n1"] = py::int_(cc.singletons);
    out["cc_n2"] = py::int_(cc.larger);
    return out;
}

}  // namespace

void register_constraints(pykit::Module& mod) {
    mod.def("bym_constr_internal", {arg("Q"), arg("adjust_for_con_comp").flag() = true}, bym_constr,
            "bym_constr_internal(Q, adjust_for_con_comp=True)\n\n"
            "Constraints that make the intrinsic part of a BYM-type model on the graph of Q\n"
            "identifiable, as {'rankdef', 'constr': {'A', 'e'}, 'cc_n', 'cc_n1', 'cc_n2'}.\n"
            "adjust_for_con_comp true: one sum-to-zero row per connected component of two or more\n"
            "nodes, rankdef = their number. False: one row of ones over all nodes, rankdef = the\n"
            "number of one-node components + 1. cc_n: the component sizes; cc_n1, cc_n2: the numbers\n"
            "of components of one node and of two or more.");
}

}  // namespace velmor::ext::ravelin
