// velmor._api: a random component's latent layout and data files: each row's position moved
// into the block of its replicate and group, then the covariates, locations, weights and id-names
// files, each under the reference run's name for it when this run may take it.
//
// The covariates file ties each element of the linear predictor to its position in the latent
// vector. With an observation matrix A it is written when the positions come from the data (the
// component's ids, or a clinear covariate): A maps the predictor to the observations, and the
// component's values still belong to the predictor's elements as the ids say. A component
// without an id under A gets no file, so that the engine ties element i to value i, one value
// per column of A. With replicates or groups it gets the file that moves element j to value j
// of its block.
//
// The covariates and locations files are the model: a component written without one of them is
// another model, so a failure to write either ends the run.
//
// The id names name the component's values, which are stored in increasing order: each value is
// named by the label that the data give it, never by its place in another list. An earlier run's
// id-names file is reused only from a reference that the caller named (reuse_filenames_from or
// VELMOR_REFERENCE_MODEL), never from one that the search found beside this run, and only when
// that run's component had the same values.
#include "driver_random.hpp"

#include "data.hpp"

#include "velmor/core/random/index.hpp"
#include "velmor/core/random/names.hpp"

namespace velmor::ext::api {

namespace vr = velmor::random;

namespace {

// Runs `write` and gives its path in placeholder form; an ordinary error leaves None.
template <typename F>
py::object guarded(F&& write) {
    try {
        return write();
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return py::none();
    }
}

py::object default_name(const Component& c, const char* suffix) {
    return py::str("rand-" + std::to_string(c.ridx) + suffix);
}

// The component's weights, one per predictor row: a missing weight, however marked (NaN, a
// masked entry, None, pandas' NA), is 0, and the row carries none of the component's value.
void write_weights(DriverState& s, Component& c) {
    py::object spec = entry(c.r, "weights");
    if (spec.is_none()) return;
    py::object np = s.g("np");
    py::object w;
    if (py::isinstance<py::str>(spec)) {
        if (!s.df.attr("__contains__")(spec).cast<bool>()) {
            component_error(s, c, text("': weights column '", spec, "' not found in data."));
        }
        w = numeric_column(s, s.df[spec]);
    } else {
        w = np.attr("asarray")(data::missing_as_nan(s.a, spec), py::arg("dtype") = py::dtype::of<double>());
        w = w.attr("reshape")(-1);
    }
    const long long size = w.attr("size").cast<long long>();
    if (size != s.n) {
        component_error(s, c, text("': weights length mismatch (expected ", s.n, ", got ", size, ")."));
    }
    py::object id = entry(c.r, "id");
    py::object label = py::isinstance<py::str>(id) ? id : py::str("rand" + std::to_string(c.ridx));
    py::object check = pykit::import("velmor.safety").attr("enforce_random_weights_values");
    check(w, label);
    w = np.attr("where")(np.attr("isfinite")(w), w, 0.0);
    py::object rows = np.attr("arange")(s.n, py::arg("dtype") = py::dtype::of<double>());
    py::object table = np.attr("column_stack")(py::make_tuple(rows, w)).attr("astype")(py::dtype::of<double>());
    py::object path = join(s, s.data_dir, file_name(s, reference_name(s, c, "weights"), default_name(c, "-weights.dat")));
    s.call("write_trellan_file", table, path);
    c.file_weights = placeholder(s, path);
}

// The names of the component's values from its id column, when that column holds labels (a
// categorical column, or one of objects): each value is named by the label of the first row that
// carries it (a category as text, an object as it is); a value that no row carries keeps its own
// number. None when the id is no such column (the strata's levels have none), when the values
// are not indexed by the id, or when no row carries a value. Reads the positions before they are
// moved into their blocks.
py::object names_from_table(DriverState& s, const Component& c) {
    if (!c.indexed_by_id || is_stratum_levels(s, c) || !py::isinstance<py::str>(c.id_obj) ||
        !s.df.attr("__contains__")(c.id_obj).cast<bool>()) {
        return py::none();
    }
    py::object column = s.df[c.id_obj];
    const bool categorical = py::hasattr(column, "cat");
    if (!categorical && !py::object(column.attr("dtype")).equal(s.g("np").attr("dtype")("O"))) return py::none();
    return guarded([&]() -> py::object {
        // A category is taken through its code: the column's own values turn integer categories
        // into floats when a value is missing.
        py::object categories = categorical ? py::object(column.attr("cat").attr("categories")) : py::object(py::none());
        py::object labels = categorical ? column.attr("cat").attr("codes").attr("to_numpy")() : column.attr("to_numpy")();
        py::object locations = c.location_vals;
        const std::vector<std::int64_t> rows = vr::first_rows(c.eff_idx, static_cast<std::size_t>(c.component_n));
        py::list names;
        bool labelled = false;
        for (std::size_t p = 0; p < rows.size(); ++p) {
            if (rows[p] < 0) {
                names.append(py::str(locations[py::int_(p)].attr("item")()));
                continue;
            }
            py::object label = labels[py::int_(rows[p])];
            names.append(categorical ? py::object(py::str(categories[label])) : label);
            labelled = true;
        }
        return labelled ? py::object(names) : py::object(py::none());
    });
}

// Whether the reference run's id-names file `ref` names this component's values: the reference
// component had the same values (its locations file) and one name for each.
bool reference_names_fit(DriverState& s, const Component& c, const py::object& ref) {
    py::object ref_locations = reference_name(s, c, "locations");
    if (ref_locations.is_none()) return false;
    py::object path_mod = s.g("os").attr("path");
    py::object ref_dir = path_mod.attr("join")(s.reference_path, "data.files");
    const std::string locations_path = pykit::fs_path(path_mod.attr("join")(ref_dir, ref_locations));
    const std::string names_path = pykit::fs_path(path_mod.attr("join")(ref_dir, ref));
    pykit::F64Array values =
        pykit::flat<double>(s.g("np").attr("asarray")(c.location_vals, py::arg("dtype") = py::dtype::of<double>()));
    auto view = pykit::view(values);
    pykit::ReleasedGil nogil;
    return vr::reference_names_fit(locations_path, names_path, view);
}

// The id-names file, from the first source that applies: the user's `id_names`; the labels of
// the id column; the reference run's file, when it names the same values.
void write_id_names(DriverState& s, Component& c, const py::object& table_names) {
    py::object ref = reference_name(s, c, "id.names");
    py::object user = entry(c.r, "id_names");
    auto write = [&](py::object names, py::object name) {
        return guarded([&]() -> py::object {
            py::object writer = pykit::import("velmor.sections").attr("write_id_names_file");
            py::object path = join(s, s.data_dir, name);
            writer(py::list(names), path);
            return placeholder(s, path);
        });
    };
    if (!user.is_none()) {
        c.file_id_names = write(user, file_name(s, ref, default_name(c, "-id-names.dat")));
        return;
    }
    if (!table_names.is_none()) {
        c.file_id_names = write(table_names, default_name(c, "-id-names.dat"));
        return;
    }
    if (ref.is_none() || !pykit::truth(s.reference_path) || !pykit::truth(s.reuse_filenames_from)) return;
    c.file_id_names = guarded([&]() -> py::object {
        if (!reference_names_fit(s, c, ref)) return py::none();
        py::object path_mod = s.g("os").attr("path");
        py::object source = path_mod.attr("join")(path_mod.attr("join")(s.reference_path, "data.files"), ref);
        py::object target = join(s, s.data_dir, file_name(s, ref, default_name(c, "-id-names.dat")));
        s.g("shutil").attr("copy2")(source, target);
        return placeholder(s, target);
    });
}

}  // namespace

void write_component_files(DriverState& s, Component& c) {
    py::object np = s.g("np");
    const py::object props = c.model_props;
    if (pykit::truth(props.attr("get")("augmented", false))) {
        c.aug_factor = py::int_(props.attr("get")("aug_factor", 1)).cast<long long>();
    }
    const py::object table_names = names_from_table(s, c);
    if (c.nrep > 1 || c.ngroup > 1) {
        const std::int64_t block = c.block(), ngroup = c.ngroup;
        std::span<std::int64_t> positions(c.eff_idx);
        pykit::ReleasedGil nogil;
        vr::shift_into_blocks(positions, c.replicate, c.group, block, ngroup);
    }

    const bool positions_from_data = (c.indexed_by_id && !c.id_values.is_none()) || (c.is_clinear && !c.clinear_cov.is_none());
    if (s.A.is_none() || positions_from_data || !c.replicate.empty() || !c.group.empty()) {
        std::vector<std::int64_t> table(2 * c.eff_idx.size());
        for (std::size_t i = 0; i < c.eff_idx.size(); ++i) {
            table[2 * i] = static_cast<std::int64_t>(i);
            table[2 * i + 1] = c.eff_idx[i];
        }
        py::object path = join(s, s.data_dir, file_name(s, reference_name(s, c, "covariates"), default_name(c, "-cov.dat")));
        s.call("write_trellan_file", pykit::to_matrix(table, c.eff_idx.size(), 2), path);
        c.file_cov = placeholder(s, path);
    }
    // Values that do not read as numbers leave the engine its own locations, as ever.
    py::object loc = py::none();
    guarded([&]() -> py::object {
        loc = np.attr("asarray")(c.location_vals, py::arg("dtype") = py::dtype::of<double>()).attr("reshape")(-1, 1);
        return py::none();
    });
    if (!loc.is_none()) {
        py::object path = join(s, s.data_dir, file_name(s, reference_name(s, c, "locations"), default_name(c, "-loc.dat")));
        s.call("write_trellan_file", loc, path);
        c.file_loc = placeholder(s, path);
    }
    write_weights(s, c);
    write_id_names(s, c, table_names);
}

}  // namespace velmor::ext::api
