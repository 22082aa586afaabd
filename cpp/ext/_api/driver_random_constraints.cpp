// velmor._api: the extra linear constraints of a random component, gathered once into their
// final array and written to the component's extra-constraint file, and the rank deficiency of
// graph models.
//
// A constraint that the component asks for reaches the file or stops the run with an error
// naming the component; the constraints have as many columns as one block of the latent vector
// that the data files lay out (component size times the augmentation factor of an augmented
// model), and a reference run's file name is used only for a file this run writes.
//
// Extra constraints switch the model's own constraint off in the section (driver_random_section),
// so a component with extra constraints whose constr is in force (its own "constr", else the
// model's) carries its sum-to-zero among the extra rows: the engine applies every row of one
// block to each replicate, so that is one sum-to-zero per replicate, as constr means.
#include "driver_random.hpp"

#include "velmor/core/random/constraints.hpp"

#include <algorithm>

namespace velmor::ext::api {

namespace {

long long rows_of(DriverState& s, const py::object& A) {
    py::object arr = is_sparse(s, A) ? A.attr("toarray")()
                                     : s.g("np").attr("asarray")(A, py::arg("dtype") = py::dtype::of<double>());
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
        const long long z_n = c.z_rows, z_m = c.z_cols;
        if (z_n + z_m != latent_dim) {
            component_error(s, c, text("': the sum-to-zero constraint of model='z' has ", z_n + z_m,
                                       " columns; expected ", latent_dim, "."));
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
            component_error(s, c, text("': model='iidkd' needs an integer 'order'."), e);
        }
        if (k < 1 || k > c.component_n) {
            component_error(s, c, text("': model='iidkd' needs an order from 1 to n=", c.component_n,
                                       " for its sum-to-zero constraints, got ", k, "."));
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
    const bool adjust_model = adjusts_for_connected_parts(c.model_lower);
    if (!c.graph.is_none() && adjust && adjust_model && pykit::truth(c.r.attr("get")("constr", true))) {
        py::object cc = connected_parts(c.graph);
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

    // The component's own sum-to-zero beside the user's constraints, unless those already fix the
    // sum (or a block above has carried the model's constraint).
    const bool plain_block = !augmented && !c.is_z && !c.is_iidkd && !c.is_spde;
    if (user_rows > 0 && plain_block && constr_aug && !c.force_constr_off) {
        std::vector<double> ones(static_cast<std::size_t>(latent_dim), 1.0);
        if (!velmor::random::in_row_span(rows.A, static_cast<std::size_t>(rows.count()), ones)) {
            rows.add_row(std::move(ones), 0.0);
        }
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
    py::object name = file_name(s, reference_name(s, c, "extraconstraint"),
                                py::str("rand-" + std::to_string(c.ridx) + "-extraconstr.dat"));
    py::object path = join(s, s.data_dir, name);
    s.call("write_trellan_file", pykit::to_matrix(data, data.size(), 1), path);
    c.file_extraconstr = placeholder(s, path);
    c.has_extraconstr = true;
}

}  // namespace velmor::ext::api
