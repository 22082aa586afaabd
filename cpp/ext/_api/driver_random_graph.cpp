// velmor._api: a graph model's graph (its size checked, its connected parts counted), then the
// extra linear constraints of every component, gathered once into their final array and written
// to the component's extra-constraint file, and the rank deficiency of graph models.
//
// A constraint that the component asks for reaches the file or stops the run with an error
// naming the component; the constraints have as many columns as one block of the latent vector
// that the data files lay out (component size times the augmentation factor of an augmented
// model), and a reference run's file name is used only for a file this run writes.
#include "driver_random.hpp"

#include <algorithm>
#include <set>

namespace velmor::ext::api {

namespace {

const std::set<std::string> kGraphModels{"besag", "bym", "bym2", "besagproper", "besagproper2", "besag2"};
const std::set<std::string> kAdjustModels{"besag", "bym", "bym2", "besag2"};

py::object cc_dict(const py::object& graph) {
    py::object cc = graph.attr("cc");
    return pykit::truth(cc) ? cc : py::object(py::dict());
}

long long rows_of(DriverState& s, const py::object& A) {
    py::object sp = s.g("sp");
    py::object arr;
    if (pykit::truth(s.g("_HAVE_SCIPY")) && !sp.is_none() && sp.attr("issparse")(A).cast<bool>()) {
        arr = A.attr("toarray")();
    } else {
        arr = s.g("np").attr("asarray")(A, py::arg("dtype") = py::dtype::of<double>());
    }
    return arr.attr("ndim").cast<long long>() == 1 ? 1 : py::int_(arr.attr("shape")[py::int_(0)]).cast<long long>();
}

// Constraint rows gathered block by block, each row `cols` long; stored once at the end.
struct Rows {
    long long cols;
    std::vector<double> A, e;
    long long count() const { return static_cast<long long>(e.size()); }
    void add_row(std::vector<double> row, double rhs) {
        A.insert(A.end(), row.begin(), row.end());
        e.push_back(rhs);
    }
};

// The user's block, checked by the data layer's rules, appended to `rows`.
void add_user_block(DriverState& s, Rows& rows, const py::object& A, const py::object& e) {
    py::object stacked = s.call("_stack_extra_constraints", py::none(), A, e, rows.cols);
    pykit::F64Array a = pykit::flat<double>(stacked[py::int_(0)]);
    pykit::F64Array b = pykit::flat<double>(stacked[py::int_(1)]);
    auto av = pykit::view(a), bv = pykit::view(b);
    rows.A.insert(rows.A.end(), av.begin(), av.end());
    rows.e.insert(rows.e.end(), bv.begin(), bv.end());
}

}  // namespace

void read_component_graph(DriverState& s, Component& c) {
    if (!kGraphModels.count(c.model_lower)) return;
    py::object spec = entry(c.r, "graph");
    if (spec.is_none()) {
        component_error(s, c, "' with model='" + pykit::str(c.r.attr("get")("model", "iid")) + "' requires 'graph'.");
    }
    try {
        py::object g = s.call("keld_read_graph", spec);
        if (py::hasattr(g, "with_cc")) g = g.attr("with_cc")();
        c.graph = g;
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        std::string text = pykit::str(e.value());
        pykit::raise_from(s.g("VelmorError"),
                          "Random component '" + c.label() + "': unable to read graph (" + text + ").", e);
    }
    const long long nodes = py::int_(c.graph.attr("n")).cast<long long>();
    const long long expected = c.model_lower == "besag2" ? 2 * nodes : nodes;
    if (c.component_n != expected) {
        component_error(s, c, "': n=" + std::to_string(c.component_n) + " does not match graph size " +
                                  std::to_string(expected) + ".");
    }
    for (py::handle part : cc_dict(c.graph).attr("get")("nodes", py::list())) {
        const long long size = static_cast<long long>(py::len(part));
        if (size == 1) ++c.cc_n1;
        else if (size >= 2) ++c.cc_n2;
    }
    py::object n = entry(c.r, "n");
    if (n.is_none() || py::int_(n).cast<long long>() != c.component_n) c.r["n"] = c.component_n;
}

void gather_constraints(DriverState& s, Component& c) {
    const py::object props = c.model_props;
    const bool augmented = pykit::truth(props.attr("get")("augmented", false));
    const long long latent_dim = c.block();
    long long constr_offset = 0;
    if (augmented) {
        py::object aug_constr = props.attr("get")("aug_constr", 1);
        long long block_number = 1;
        if ((py::isinstance<py::list>(aug_constr) || py::isinstance<py::tuple>(aug_constr)) && py::len(aug_constr) > 0) {
            block_number = py::int_(aug_constr[py::int_(0)]).cast<long long>();
        } else if (pykit::truth(aug_constr)) {
            block_number = py::int_(aug_constr).cast<long long>();
        }
        constr_offset = (block_number - 1) * c.component_n;
    }
    const bool constr = pykit::truth(entry(c.r, "constr"));
    Rows rows{latent_dim, {}, {}};

    // The user's constraints.
    py::object extraconstr = entry(c.r, "extraconstr");
    long long user_rows = 0;
    if (!extraconstr.is_none()) {
        py::object A = extraconstr.attr("get")("A");
        if (A.is_none()) raise_velmor_error(s.a, "extraconstr requires 'A'.");
        py::object e = extraconstr.attr("get")("e");
        user_rows = rows_of(s, A);
        if (e.is_none()) e = s.g("np").attr("zeros")(user_rows);
        add_user_block(s, rows, A, e);
    }

    // Model "z": the coefficients of Z's columns sum to zero.
    if (c.is_z && constr) {
        py::object Z = entry(c.r, "Z");
        py::object shape;
        py::object sp = s.g("sp");
        if (pykit::truth(s.g("_HAVE_SCIPY")) && !sp.is_none() && sp.attr("issparse")(Z).cast<bool>()) shape = Z.attr("shape");
        else shape = s.g("np").attr("asarray")(Z).attr("shape");
        const long long z_n = py::int_(shape[py::int_(0)]).cast<long long>();
        const long long z_m = py::int_(shape[py::int_(1)]).cast<long long>();
        if (z_n + z_m != latent_dim) {
            component_error(s, c, "': the sum-to-zero constraint of model='z' has " + std::to_string(z_n + z_m) +
                                      " columns; expected " + std::to_string(latent_dim) + ".");
        }
        std::vector<double> row(static_cast<std::size_t>(latent_dim), 0.0);
        std::fill(row.begin() + z_n, row.end(), 1.0);
        rows.add_row(std::move(row), 0.0);
        c.force_constr_off = true;
    }

    // Model "iidkd": each of its `order` parts sums to zero.
    if (c.is_iidkd && constr) {
        long long k = 0;
        try {
            k = py::int_(c.r.attr("get")("order", 2)).cast<long long>();
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            pykit::raise_from(s.g("VelmorError"),
                              "Random component '" + c.label() + "': model='iidkd' needs an integer 'order'.", e);
        }
        if (k < 1 || k > c.component_n) {
            component_error(s, c, "': model='iidkd' needs an order from 1 to n=" + std::to_string(c.component_n) +
                                      " for its sum-to-zero constraints, got " + std::to_string(k) + ".");
        }
        const long long part = c.component_n / k;
        for (long long d = 0; d < k; ++d) {
            std::vector<double> row(static_cast<std::size_t>(latent_dim), 0.0);
            std::fill(row.begin() + d * part, row.begin() + (d + 1) * part, 1.0);
            rows.add_row(std::move(row), 0.0);
        }
        c.force_constr_off = true;
    }

    // Graph models: one sum-to-zero row per connected part of two or more nodes.
    const bool adjust = pykit::truth(c.r.attr("get")("adjust.for.con.comp", true));
    const bool adjust_model = kAdjustModels.count(c.model_lower) > 0;
    if (!c.graph.is_none() && adjust && adjust_model && pykit::truth(c.r.attr("get")("constr", true))) {
        py::object cc = cc_dict(c.graph);
        if (py::int_(cc.attr("get")("n", 1)).cast<long long>() > 1) {
            bool added = false;
            for (py::handle nodes : cc.attr("get")("nodes", py::list())) {
                if (py::len(nodes) < 2) continue;
                std::vector<double> row(static_cast<std::size_t>(latent_dim), 0.0);
                for (py::handle node : nodes) {
                    const long long place = constr_offset + py::int_(py::reinterpret_borrow<py::object>(node)).cast<long long>() - 1;
                    if (place < 0 || place >= latent_dim) {
                        raise_velmor_error(s.a, "extraconstr index out of bounds when adjusting for components.");
                    }
                    row[static_cast<std::size_t>(place)] = 1.0;
                }
                rows.add_row(std::move(row), 0.0);
                added = true;
            }
            if (added) c.force_constr_off = true;
        }
    }

    // An augmented graph model: its constrained block sums to zero.
    py::object constr_entry = entry(c.r, "constr");
    const bool constr_aug = constr_entry.is_none() ? pykit::truth(props.attr("get")("constr", false))
                                                   : pykit::truth(constr_entry);
    if (adjust_model && augmented && c.aug_factor > 1 && constr_aug && !c.force_constr_off) {
        std::vector<double> row(static_cast<std::size_t>(latent_dim), 0.0);
        std::fill(row.begin() + constr_offset, row.begin() + constr_offset + c.component_n, 1.0);
        rows.add_row(std::move(row), 0.0);
        c.force_constr_off = true;
    }

    // Rank deficiency of a graph model, unless the user gave one.
    if (!c.graph.is_none() && adjust_model && entry(c.r, "rankdef").is_none()) {
        py::object scale = entry(c.r, "scale.model");
        const bool scaled = scale.is_none() ? c.model_lower == "bym2" : pykit::truth(scale);
        const long long base = scaled ? c.cc_n2 : c.cc_n2 + c.cc_n1;
        c.r["rankdef"] = base + user_rows;
    }

    if (rows.count() == 0) return;
    std::vector<double> data(rows.A);
    data.insert(data.end(), rows.e.begin(), rows.e.end());
    py::object ref = reference_name(s, c, "extraconstraint");
    py::object name = ref.is_none() ? py::str("rand-" + std::to_string(c.ridx) + "-extraconstr.dat") : ref;
    py::object path = join(s, s.data_dir, name);
    s.call("write_trellan_file", pykit::to_matrix(data, data.size(), 1), path);
    c.file_extraconstr = placeholder(s, path);
    c.has_extraconstr = true;
}

}  // namespace velmor::ext::api
