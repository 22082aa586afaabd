// velmor._api: a random component's latent layout and data files: each row's position moved
// into the block of its replicate and group, then the covariates, locations, weights and id-names
// files, each under the reference run's name for it when there is one.
#include "driver_random.hpp"

#include "velmor/core/random/index.hpp"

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

void write_weights(DriverState& s, Component& c) {
    py::object spec = entry(c.r, "weights");
    if (spec.is_none()) return;
    py::object np = s.g("np");
    py::object w;
    if (py::isinstance<py::str>(spec)) {
        if (!s.df.attr("__contains__")(spec).cast<bool>()) {
            component_error(s, c, "': weights column '" + pykit::str(spec) + "' not found in data.");
        }
        w = numeric_column(s, s.df[spec]);
    } else {
        w = np.attr("asarray")(spec, py::arg("dtype") = py::dtype::of<double>()).attr("reshape")(-1);
    }
    const long long size = w.attr("size").cast<long long>();
    if (size != s.n) {
        component_error(s, c, "': weights length mismatch (expected " + std::to_string(s.n) + ", got " +
                                  std::to_string(size) + ").");
    }
    py::object id = entry(c.r, "id");
    py::object label = py::isinstance<py::str>(id) ? id : py::str("rand" + std::to_string(c.ridx));
    py::object check = pykit::import("velmor.safety").attr("enforce_random_weights_values");
    check(w, label);
    w = np.attr("where")(np.attr("isfinite")(w), w, 0.0);
    py::object rows = np.attr("arange")(s.n, py::arg("dtype") = py::dtype::of<double>());
    py::object table = np.attr("column_stack")(py::make_tuple(rows, w)).attr("astype")(py::dtype::of<double>());
    py::object ref = reference_name(s, c, "weights");
    py::object path = join(s, s.data_dir, ref.is_none() ? default_name(c, "-weights.dat") : ref);
    s.call("write_trellan_file", table, path);
    c.file_weights = placeholder(s, path);
}

// Names of the id's categories (a categorical column) or of its distinct text values (a column
// of objects), or None.
py::object names_from_table(DriverState& s, const Component& c) {
    if (!py::isinstance<py::str>(c.id_obj) || !s.df.attr("__contains__")(c.id_obj).cast<bool>()) return py::none();
    py::object column = s.df[c.id_obj];
    py::object names = py::none();
    if (py::hasattr(column, "cat")) {
        names = guarded([&]() -> py::object {
            py::list out;
            for (py::handle v : column.attr("cat").attr("categories")) out.append(py::str(v));
            return out;
        });
    } else if (py::object(column.attr("dtype")).equal(s.g("np").attr("dtype")("O"))) {
        names = guarded([&]() -> py::object {
            return py::module_::import("builtins").attr("sorted")(column.attr("dropna")().attr("unique")());
        });
    }
    return names;
}

void write_id_names(DriverState& s, Component& c) {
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
        c.file_id_names = write(user, ref.is_none() ? default_name(c, "-id-names.dat") : ref);
        return;
    }
    if (!ref.is_none() && pykit::truth(s.reference_path)) {
        py::object path_mod = s.g("os").attr("path");
        py::object source = path_mod.attr("join")(path_mod.attr("join")(s.reference_path, "data.files"), ref);
        if (!path_mod.attr("isfile")(source).cast<bool>()) return;
        c.file_id_names = guarded([&]() -> py::object {
            py::object target = join(s, s.data_dir, ref);
            s.g("shutil").attr("copy2")(source, target);
            return placeholder(s, target);
        });
        return;
    }
    py::object names = names_from_table(s, c);
    if (py::isinstance<py::list>(names) && py::len(names) > 0) {
        c.file_id_names = write(names, default_name(c, "-id-names.dat"));
    }
}

}  // namespace

void write_component_files(DriverState& s, Component& c) {
    py::object np = s.g("np");
    const py::object props = c.model_props;
    if (pykit::truth(props.attr("get")("augmented", false))) {
        c.aug_factor = py::int_(props.attr("get")("aug_factor", 1)).cast<long long>();
    }
    if (c.nrep > 1 || c.ngroup > 1) {
        const std::int64_t block = c.block(), ngroup = c.ngroup;
        std::span<std::int64_t> positions(c.eff_idx);
        py::gil_scoped_release nogil;
        vr::shift_into_blocks(positions, c.replicate, c.group, block, ngroup);
    }

    if (s.A.is_none()) {
        c.file_cov = guarded([&]() -> py::object {
            std::vector<std::int64_t> table(2 * c.eff_idx.size());
            for (std::size_t i = 0; i < c.eff_idx.size(); ++i) {
                table[2 * i] = static_cast<std::int64_t>(i);
                table[2 * i + 1] = c.eff_idx[i];
            }
            py::object ref = reference_name(s, c, "covariates");
            py::object path = join(s, s.data_dir, ref.is_none() ? default_name(c, "-cov.dat") : ref);
            s.call("write_trellan_file", pykit::to_matrix(table, c.eff_idx.size(), 2), path);
            return placeholder(s, path);
        });
    }
    c.file_loc = guarded([&]() -> py::object {
        py::object loc = np.attr("asarray")(c.location_vals, py::arg("dtype") = py::dtype::of<double>()).attr("reshape")(-1, 1);
        py::object ref = reference_name(s, c, "locations");
        py::object path = join(s, s.data_dir, ref.is_none() ? default_name(c, "-loc.dat") : ref);
        s.call("write_trellan_file", loc, path);
        return placeholder(s, path);
    });
    write_weights(s, c);
    write_id_names(s, c);
}

}  // namespace velmor::ext::api
