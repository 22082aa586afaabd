// velmor._api: a random component's size, id and index vectors, its value set, and its
// replicate and group numbers. The index work itself (sorting and de-duplicating values, the
// nearest-value rule, rounding, checking) runs in the core on whole arrays without the GIL.
//
// An id, replicate or group that the user gave must be usable: an id column that is not in the
// data, ids that cannot be read as numbers (text labels among them), an id vector of another
// length than the predictor, ids that are all missing, distinct ids that rounding would make
// one, and replicate or group numbers that are missing, below 1 or above an explicit ngroup are
// refused with an error naming the component, instead of giving a component without effect,
// rows of different ids on one value, or values outside its latent vector. A missing entry of a
// vector, however marked (NaN, a masked entry, None, pandas' NA), is missing.
#include "driver_random.hpp"

#include "data.hpp"

#include "velmor/core/random/index.hpp"

#include <cmath>
#include <optional>

namespace velmor::ext::api {

namespace vr = velmor::random;

namespace {

py::object f64() { return py::dtype::of<double>(); }

py::object int_range(const DriverState& s, long long from, long long to) {
    return s.g("np").attr("arange")(from, to, py::arg("dtype") = py::dtype::of<std::int64_t>());
}

bool in_table(const DriverState& s, const py::object& name) {
    return s.df.attr("__contains__")(name).cast<bool>();
}

constexpr std::size_t kShownEntries = 5;

// Whether `entry` is text that stands for a missing value: what float() reads as NaN ("nan",
// "NaN", " -nan "), as a float column turned to text holds where it held NaN, and the texts of
// pandas' NA and of None ("<NA>", "None"), as a nullable or object column turned to text holds.
bool reads_as_missing(py::handle entry) {
    if (!PyUnicode_Check(entry.ptr())) return false;
    py::str trimmed = py::reinterpret_borrow<py::object>(entry).attr("strip")();
    for (const char* marker : {"<NA>", "None"}) {
        if (PyUnicode_CompareWithASCIIString(trimmed.ptr(), marker) == 0) return true;
    }
    bool nan = false;
    pykit::guarded([&] { nan = std::isnan(pykit::to_float(entry).cast<double>()); });
    return nan;
}

// The distinct labels at the rows that `candidate_rows` marks (entries that are there but have
// no number), text that stands for a missing value left out, each as repr() shows it: up to
// kShownEntries of them, and one more when there are more. Empty when every candidate stands
// for a missing value.
py::list distinct_labels(const DriverState& s, const py::object& labels, const py::object& candidate_rows) {
    py::object found = s.g("pd").attr("unique")(labels[candidate_rows]);
    py::list shown;
    const std::size_t count = py::len(found);
    for (std::size_t k = 0; k < count && py::len(shown) <= kShownEntries; ++k) {
        py::object label = found[py::int_(k)];
        if (!reads_as_missing(label)) shown.append(py::repr(label));
    }
    return shown;
}

// How to give labels the ids that the model means. A model on a graph places the k-th smallest
// id on node k, so each label needs the number of its own node: a numbering by first
// appearance, or by sorted label, would put regions on other regions' nodes. Elsewhere any
// numbering of the labels serves; a sorted one keeps the values in the labels' order.
py::str numbering_advice(const Component& c, const py::object& labels, bool missing) {
    const bool column = py::isinstance<py::str>(c.id_obj);
    if (lives_on_graph(c.model_lower)) {
        return text("ids are numbers, and on the graph of model '", c.model_name,
                    "' the k-th smallest id lies on node k. Give each label the number of its node in the graph "
                    "(from 1), for example with ",
                    column ? py::object(text("data[", py::repr(c.id_obj), "].map(node_of)"))
                           : py::object(py::str("[node_of[label] for label in ids]")),
                    ", node_of a dictionary from each label to its node number.");
    }
    py::object numbering = !column ? py::object(py::str("pd.factorize(ids, sort=True)[0] + 1"))
                           : py::hasattr(labels, "cat")
                               ? py::object(text("data[", py::repr(c.id_obj), "].cat.codes + 1"))
                               : py::object(text("pd.factorize(data[", py::repr(c.id_obj), "], sort=True)[0] + 1"));
    // The numbering gives a missing label the id 0 unless the user keeps it missing.
    py::str missing_note = missing ? py::str(" (a missing label then gets the id 0: set those ids to NaN to keep the "
                                             "rows without an effect)")
                                   : py::str("");
    return text("ids are numbers, one value of the component per distinct id. Number the labels, for example with ",
                numbering, missing_note, ".");
}

// Ids given as labels (text) have no number: every one would read as missing, and the component
// would have no effect. The message shows the labels and how to number them.
[[noreturn]] void refuse_text_ids(const DriverState& s, const Component& c, const py::object& labels,
                                  py::list shown, const py::object& missing_rows) {
    const bool more = py::len(shown) > kShownEntries;
    if (more) shown = shown[py::slice(0, kShownEntries, 1)];
    py::str rest = text(" holds text (", py::str(", ").attr("join")(shown), more ? ", ..." : "",
                        "), which cannot be ids: ",
                        numbering_advice(c, labels, pykit::truth(s.g("np").attr("any")(missing_rows))));
    if (py::isinstance<py::str>(c.id_obj)) component_error(s, c, text("': id column '", c.id_obj, "'", rest));
    pykit::raise(s.g("VelmorError"), text("Random component ", c.ridx, ": its id vector", rest));
}

// Refuses ids that are labels: an entry that is there (not missing) but has no number once
// read as one (`numbers`, NaN where an entry is no number). Numbers written as text count as
// numbers, and text that stands for a missing value ("nan", "<NA>", "None") as a missing id.
void refuse_text_entries(const DriverState& s, const Component& c, const py::object& labels, const py::object& numbers) {
    py::object np = s.g("np"), pd = s.g("pd");
    if (pd.is_none()) return;
    // A column of booleans or numbers holds no text.
    py::object kind = py::getattr(py::getattr(labels, "dtype", py::none()), "kind", py::none());
    if (PyUnicode_Check(kind.ptr())) {
        const std::string k = kind.cast<std::string>();
        if (k == "b" || k == "i" || k == "u" || k == "f") return;
    }
    py::object missing = np.attr("asarray")(pd.attr("isna")(labels), py::arg("dtype") = py::dtype::of<bool>());
    py::object candidates = np.attr("logical_and")(np.attr("logical_not")(missing), np.attr("isnan")(numbers));
    if (!pykit::truth(np.attr("any")(candidates))) return;
    py::list shown = distinct_labels(s, labels, candidates);
    if (!shown.empty()) refuse_text_ids(s, c, labels, shown, missing);
}

// An id vector that does not read as floats: refused as text when it holds labels; otherwise,
// when its texts are numbers or stand for missing values ("<NA>", "None"), its ids as floats
// (NaN where missing). None when it cannot be read entry by entry.
py::object ids_of_text_vector(const DriverState& s, const Component& c) {
    py::object np = s.g("np"), pd = s.g("pd");
    if (pd.is_none()) return py::none();
    py::object labels;
    if (!pykit::guarded([&] { labels = np.attr("asarray")(c.id_obj, py::arg("dtype") = py::dtype("O")).attr("reshape")(-1); })) {
        return py::none();
    }
    py::object numbers = numeric_column(s, pd.attr("Series")(labels, py::arg("dtype") = py::dtype("O")));
    refuse_text_entries(s, c, labels, numbers);
    py::object ids = py::none();
    pykit::guarded([&] { ids = np.attr("asarray")(numbers, py::arg("dtype") = f64()); });
    return ids;
}

// The user's ids as floats, one per predictor row, or None when the component has no id of its
// own (or only a name for a model that does not index by id).
void read_ids(DriverState& s, Component& c, bool uses_ids) {
    py::object np = s.g("np");
    const py::object& id = c.id_obj;
    if (id.is_none()) return;
    if (is_stratum_levels(s, c)) {
        c.id_values = s.stratum_level_ids;
        return;
    }
    if (py::isinstance<py::str>(id)) {
        if (!in_table(s, id)) {
            if (uses_ids) component_error(s, c, text("': id column '", id, "' not found in data."));
            return;
        }
        try {
            c.id_values = numeric_column(s, s.df[id]);
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            if (!uses_ids) return;
            component_error(s, c, text("': unable to read id column '", id, "' as numbers."), e);
        }
        if (uses_ids) refuse_text_entries(s, c, s.df[id], c.id_values);
        const long long size = c.id_values.attr("size").cast<long long>();
        if (uses_ids && size != s.n) {
            component_error(s, c, text("': id column '", id, "' has ", size, " values; expected ", s.n,
                                       s.A.is_none() ? " (one per data row)."
                                                     : " (one per column of the observation matrix A)."));
        }
        return;
    }
    py::object tv;
    try {
        tv = np.attr("asarray")(data::missing_as_nan(s.a, id), py::arg("dtype") = f64());
        if (tv.attr("ndim").cast<long long>() != 1) tv = tv.attr("reshape")(-1);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        if (!uses_ids) return;
        tv = ids_of_text_vector(s, c);
        if (tv.is_none()) {
            raise_error_from(s, text("Random component ", c.ridx, ": its id (",
                                     py::object(id.attr("__class__").attr("__name__")), ") cannot be read as numbers."),
                             e);
        }
    }
    const long long size = tv.attr("size").cast<long long>();
    if (size != s.n) {
        if (!uses_ids) return;
        raise_velmor_error(s.a, "Random component " + std::to_string(c.ridx) + ": its id vector has " +
                                    std::to_string(size) + " values; expected " + std::to_string(s.n) + ".");
    }
    c.id_values = tv;
    c.r["id"] = "random" + std::to_string(c.ridx);
}

py::object covariate_of_clinear(DriverState& s, Component& c) {
    py::object source = entry(c.r, "covariate");
    if (source.is_none()) {
        py::object id = entry(c.r, "id");
        if (py::isinstance<py::str>(id)) source = id;
    }
    if (source.is_none()) {
        raise_velmor_error(s.a, "Random component with model='clinear' requires 'covariate' or 'id' to specify the "
                                "covariate column.");
    }
    return covariate_values(s, c.label(), source);
}

// The whole number of the component's entry `key` (`value`), as int() gives it.
long long whole_number(DriverState& s, Component& c, const py::object& value, const char* key) {
    try {
        return py::int_(value).cast<long long>();
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        component_error(s, c, text("': ", key, " must be a whole number, got ", py::repr(value), "."), e);
    } catch (const py::cast_error&) {
        component_error(s, c, text("': ", key, " must be a whole number, got ", py::repr(value), "."));
    }
}

// Rows whose id matches no entry of the component's `values` carry no effect of it: such a row
// may be there only to be predicted, but a mistyped value set would leave the component without
// data unseen, so the rows are counted in one warning naming the first few ids.
void warn_unmatched_ids(const Component& c, std::span<const double> ids, const std::vector<std::int64_t>& positions) {
    constexpr std::size_t kShown = 5;
    std::size_t count = 0;
    py::list shown;
    for (std::size_t i = 0; i < ids.size() && i < positions.size(); ++i) {
        if (!std::isfinite(ids[i]) || positions[i] >= 0) continue;
        if (count++ < kShown) shown.append(py::repr(py::float_(ids[i])));
    }
    if (count == 0) return;
    py::str message = text("Random component '", c.label(), "': ", static_cast<long long>(count),
                           count == 1 ? " row has an id" : " rows have ids", " that match no entry of its 'values' (",
                           count > kShown ? "first: " : "", py::str(", ").attr("join")(shown),
                           "); these rows get no effect of this component.");
    py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_RuntimeWarning), 1);
}

template <typename T>
void take(Component& c, vr::ValueIndex<T>&& index) {
    c.location_vals = pykit::to_array(index.locations);
    c.component_n = static_cast<long long>(index.locations.size());
    c.eff_idx = std::move(index.positions);
}

void value_rules(DriverState& s, Component& c) {
    if (c.is_clinear && !c.clinear_cov.is_none()) {
        pykit::F64Array cov = pykit::flat<double>(c.clinear_cov);
        vr::ValueIndex<double> index;
        {
            auto v = pykit::view(cov);
            pykit::ReleasedGil nogil;
            index = vr::index_covariate(v);
        }
        take(c, std::move(index));
        return;
    }
    // A user's values: a missing entry, however marked, is no value.
    py::object values = entry(c.r, "values");
    if (!values.is_none()) {
        py::object user_values;
        try {
            user_values = s.g("np").attr("asarray")(data::missing_as_nan(s.a, values), py::arg("dtype") = f64());
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            component_error(s, c, text("': values cannot be read as numbers (", e.value(), ")."), e);
        }
        pykit::F64Array user = pykit::flat<double>(user_values);
        std::optional<pykit::F64Array> ids;
        if (!c.id_values.is_none()) ids = pykit::flat<double>(c.id_values);
        vr::ValueIndex<double> index;
        {
            auto v = pykit::view(user);
            std::optional<std::span<const double>> id_view;
            if (ids) id_view = pykit::view(*ids);
            pykit::ReleasedGil nogil;
            index = vr::index_values(v, id_view, static_cast<std::size_t>(s.n));
        }
        if (ids) warn_unmatched_ids(c, pykit::view(*ids), index.positions);
        take(c, std::move(index));
        return;
    }
    if (!c.id_values.is_none()) {
        pykit::F64Array ids = pykit::flat<double>(c.id_values);
        vr::ValueIndex<std::int64_t> index;
        std::optional<vr::NumberProblem> problem;
        std::optional<vr::MergedIds> merged;
        bool whole_up_to_rounding = false;
        {
            auto v = pykit::view(ids);
            pykit::ReleasedGil nogil;
            problem = vr::index_ids(v, index);
            if (!problem) merged = vr::merged_ids(v, index);
            if (merged) whole_up_to_rounding = vr::whole_up_to_rounding(v);
        }
        const py::object where = py::isinstance<py::str>(c.id_obj) ? py::object(text("id column '", c.id_obj, "'"))
                                                                   : py::object(py::str("id"));
        if (problem) {
            component_error(s, c, text("': ", where, " holds ", py::float_(problem->value), " in row ",
                                       static_cast<long long>(problem->row),
                                       "; ids are rounded to whole numbers, which must lie within +-2^53."));
        }
        // Rounding is meant for ids that are whole numbers up to rounding error: distinct ids that
        // it makes one would put rows of different ids on one value of the component. Where every
        // id lies within the rounding of arithmetic of a whole number (times built by repeated
        // addition beside the same times written exactly), the two are one id computed two ways,
        // and numbering the distinct values would make them two: they are to be rounded instead.
        if (merged) {
            py::object holder = py::isinstance<py::str>(c.id_obj) ? where : py::object(py::str("its id vector"));
            py::str pair = text("': ", holder, " holds the ids ", py::float_(merged->first), " (row ",
                                static_cast<long long>(merged->first_row), ") and ", py::float_(merged->second), " (row ",
                                static_cast<long long>(merged->second_row), "), which both round to ",
                                static_cast<long long>(merged->whole));
            if (whole_up_to_rounding) {
                component_error(s, c, text(pair, ": they look like one id up to rounding, as every id lies within the "
                                                 "rounding error of arithmetic of a whole number (ids computed in "
                                                 "floating point, such as times built by repeated addition). Round "
                                                 "the ids before the fit, with np.rint(ids), so that each whole "
                                                 "number is one id."));
            }
            component_error(s, c, text(pair, ": ids are rounded to whole numbers, and their rows would share one "
                                             "value of the component. Give whole ids, one per value (for example "
                                             "pd.factorize(ids, sort=True)[0] + 1), or list the ids in 'values'."));
        }
        if (index.locations.empty()) {
            component_error(s, c, py::isinstance<py::str>(c.id_obj)
                                      ? text("': ", where, " holds no number (all ids are missing).")
                                      : text("': its ids are all missing."));
        }
        take(c, std::move(index));
        return;
    }
    // No covariate, values or ids: one value per predictor row, or the given size when larger.
    long long candidate = s.n;
    long long largest = -1;
    for (std::int64_t e : c.eff_idx) largest = std::max<long long>(largest, e);
    if (largest >= 0) candidate = largest + 1;
    c.component_n = candidate;
    if (!c.inferred_n.is_none()) c.component_n = std::max(candidate, whole_number(s, c, c.inferred_n, "n"));
    c.location_vals = int_range(s, 1, c.component_n + 1);
    // Under A, element j of the predictor carries value j: what the engine reads without an index
    // file, and what the index file says once replicates or groups move the values into blocks.
    if (!s.A.is_none()) {
        for (long long j = 0; j < s.n; ++j) c.eff_idx[static_cast<std::size_t>(j)] = j;
    }
}

// Replicate or group numbers: a column name or a vector of one number per predictor row, each
// 1 or more (and, for groups with an explicit ngroup, at most ngroup).
std::vector<std::int64_t> block_numbers(DriverState& s, Component& c, const char* key,
                                        std::optional<long long> largest) {
    py::object np = s.g("np");
    py::object spec = entry(c.r, key);
    py::object vec;
    const bool column = py::isinstance<py::str>(spec);
    if (column) {
        if (!in_table(s, spec)) component_error(s, c, text("': ", key, " column '", spec, "' not found in data."));
        vec = np.attr("asarray")(s.df[spec]);
    } else {
        vec = np.attr("asarray")(data::missing_as_nan(s.a, spec)).attr("reshape")(-1);
    }
    const long long size = vec.attr("size").cast<long long>();
    if (size != s.n) {
        component_error(s, c, text("': ", key, " length mismatch (expected ", s.n, ", got ", size, ")."));
    }
    py::object as_floats;
    try {
        as_floats = vec.attr("astype")(f64());
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        py::object what = column ? py::object(text(key, " column '", spec, "'")) : py::object(py::str(key));
        component_error(s, c, text("': ", what, " cannot be read as numbers (", e.value(), ")."), e);
    }
    pykit::F64Array numbers = pykit::flat<double>(as_floats);
    std::vector<std::int64_t> out;
    std::optional<vr::NumberProblem> problem;
    {
        auto v = pykit::view(numbers);
        pykit::ReleasedGil nogil;
        problem = vr::round_numbers(v, largest, out);
    }
    if (problem) {
        std::string rule = largest ? " (numbers run from 1 to ngroup = " + std::to_string(*largest) + ")"
                                   : " (numbers run from 1)";
        component_error(s, c, text("': ", key, " number ", py::float_(problem->value), " in row ",
                                   static_cast<long long>(problem->row), " is not usable", rule, "."));
    }
    return out;
}

}  // namespace

void index_component(DriverState& s, Component& c) {
    c.inferred_n = entry(c.r, "n");
    c.id_obj = entry(c.r, "id");
    c.is_clinear = c.model_lower == "clinear";
    c.is_spde = c.model_lower == "spde" || c.model_lower == "spde2" || c.model_lower == "spde3" ||
                !entry(c.r, "A.local").is_none();
    c.is_z = c.model_lower == "z";
    c.is_iidkd = c.model_lower == "iidkd";
    c.indexed_by_id = !(c.is_spde || c.is_z || c.is_clinear);
    read_ids(s, c, c.indexed_by_id);

    if (!c.r.contains("id")) {
        py::object cov = entry(c.r, "covariate");
        py::str name(c.model_name + std::to_string(c.ridx));
        if (py::isinstance<py::str>(cov)) {
            py::str stripped = cov.attr("strip")();
            if (py::len(stripped) > 0) name = stripped;
        }
        c.r["id"] = name;
    }
    if (c.inferred_n.is_none() && !c.id_values.is_none()) {
        py::object np = s.g("np");
        py::object finite = c.id_values[np.attr("isfinite")(c.id_values)];
        if (finite.attr("size").cast<long long>() > 0) c.inferred_n = py::int_(finite.attr("max")());
    }
    if (c.is_clinear) c.clinear_cov = covariate_of_clinear(s, c);

    c.eff_idx.assign(static_cast<std::size_t>(s.n), -1);
    if (c.is_spde) {
        if (c.inferred_n.is_none()) component_error(s, c, text("' with SPDE model requires 'n' to be set."));
        c.component_n = whole_number(s, c, c.inferred_n, "n");
        c.location_vals = int_range(s, 1, c.component_n + 1);
    } else if (c.is_z) {
        py::object Z = entry(c.r, "Z");
        if (Z.is_none()) component_error(s, c, text("' with model='z' requires 'Z' design matrix."));
        py::object shape;
        if (is_sparse(s, Z)) {
            shape = Z.attr("shape");
        } else {
            py::object Z_arr = s.g("np").attr("asarray")(Z);
            if (Z_arr.attr("ndim").cast<long long>() != 2) component_error(s, c, text("': Z must be a 2D matrix."));
            shape = Z_arr.attr("shape");
        }
        c.z_rows = py::int_(shape[py::int_(0)]).cast<long long>();
        c.z_cols = py::int_(shape[py::int_(1)]).cast<long long>();
        c.component_n = c.z_rows + c.z_cols;
        for (long long i = 0; i < s.n; ++i) c.eff_idx[static_cast<std::size_t>(i)] = i;
        c.location_vals = int_range(s, 1, c.component_n + 1);
    } else {
        value_rules(s, c);
    }

    if (!entry(c.r, "replicate").is_none()) {
        c.replicate = block_numbers(s, c, "replicate", std::nullopt);
        for (std::int64_t v : c.replicate) c.nrep = std::max<long long>(c.nrep, v);
    }
    if (!entry(c.r, "group").is_none()) {
        py::object explicit_ngroup = entry(c.r, "ngroup");
        std::optional<long long> largest;
        if (!explicit_ngroup.is_none()) largest = whole_number(s, c, explicit_ngroup, "ngroup");
        c.group = block_numbers(s, c, "group", largest);
        if (largest) {
            c.ngroup = *largest;
        } else {
            for (std::int64_t v : c.group) c.ngroup = std::max<long long>(c.ngroup, v);
        }
    }
}

}  // namespace velmor::ext::api
