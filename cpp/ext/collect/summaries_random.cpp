// Random effects and SPDE blocks: one directory per component, whose name begins with the
// block kind's prefix, each holding a block of elements.
#include "summaries_shared.hpp"

namespace velmor::ext::collect {

namespace {

using pykit::arg;
namespace core = velmor::summaries;

// The first `count` lines of `lines` when there are at least that many (and at least one).
py::object leading_lines(py::handle lines, py::ssize_t count) {
    // The answer is all or nothing: 5 lines with a count of 3 give the first 3, while 2 lines give
    // None. Callers can therefore use a result that is not None as a complete set of labels
    // without checking its length again.
    if (lines.is_none() || py::len(lines) == 0 || static_cast<py::ssize_t>(py::len(lines)) < count) return py::none();
    return lines[py::slice(0, count, 1)];
}

// The summary of a component without summary.dat: `N` rows of NaN mean, sd and kld, labelled
// "index.1" onwards.
py::object placeholder(const pykit::Args& a, py::handle base, py::handle size) {
    py::object n_path = join(a, base, "N");
    const auto value = count_text(a, n_path);
    std::int64_t count = 0;
    // Without a count the placeholder has no rows. A count is checked before the array is
    // allocated, and a negative one is reported with the path of its file instead of reaching
    // numpy.
    if (value) {
        count = accepted_count(core::check_count(*value), n_path);
        if (count < 0) {
            pykit::raise(PyExc_ValueError, "Invalid N: " + pykit::str(n_path) + " counts " + std::to_string(count) +
                                               " elements");
        }
    }
    py::object values = a.g("np").attr("full")(py::make_tuple(count, 3), a.g("np").attr("nan"));
    py::list labels = index_labels(count);
    py::list columns;
    for (const char* n : {"mean", "sd", "kld"}) columns.append(n);
    py::object out;
    // If the data frame cannot be built, the same parts go into the fallback form. The argument
    // order differs: data_frame takes columns before row labels, fallback_table takes row labels
    // before columns.
    if (!guarded([&] { out = data_frame(a, values, columns, labels); })) out = fallback_table(values, labels, columns);
    return out;
}

// Handles each matching directory as one component and files its results under the component's
// name in three parallel dictionaries, while model names go into a plain list in directory order.
// The key order in keys (model, summary, marginals, size) is relied on by index at the end.
py::object collect_random_like(pykit::Args& a) {
    const py::object& results_dir = a["results_dir"];
    const py::object& prefix = a["prefix"];
    const std::string prefix_bytes = name_bytes(prefix);
    py::list kept;
    for (py::handle name : sorted_listing(a, results_dir)) {
        if (name_bytes(name).rfind(prefix_bytes, 0) == 0) kept.append(name);
    }
    py::str p(prefix);
    py::object keys[4] = {py::str("model.") + p, py::str("summary.") + p, py::str("marginals.") + p, py::str("size.") + p};
    py::dict result;
    if (kept.empty()) {
        for (auto& k : keys) result[k] = py::none();
        return result;
    }

    py::list models;
    py::dict summaries, marginals, sizes;
    for (py::handle entry : kept) {
        py::object base = join(a, results_dir, entry);
        // This name is the key in all three dictionaries. If two directories carry the same tag,
        // or both lack one, the later replaces the earlier there, although models still gains an
        // entry for each.
        py::object name = first_line(a, base, "TAG", "missing NAME");
        models.append(first_line(a, base, "MODEL", "NoModelName"));

        py::object summary_path = join(a, base, "summary.dat");
        // A component without the file gets its rows from N alone. Its densities are not read and
        // its marginals are set to None, so every component still has an entry in each dictionary.
        if (!exists(a, summary_path)) {
            py::object size = size_record(a, base);
            summaries[name] = placeholder(a, base, size);
            marginals[name] = py::none();
            sizes[name] = size;
            continue;
        }

        // Both are reset for each component. If summary.dat exists but holds no values, the
        // summary stays None and any marginals are labelled by index.
        py::object summary = py::none();
        py::object element_names = py::none();
        py::object raw = call(a, "keld_read_binary_file", summary_path);
        if (!raw.is_none() && value_count(raw) > 0) {
            py::object triples = call(a, "_reshape_matrix_rowwise", raw, 3);
            py::tuple ordered = triple_columns(a, base, triples).assemble(a);
            py::object mat = ordered[0], colnames = ordered[1];
            const py::ssize_t n_rows = py::int_(triples.attr("shape")[py::int_(0)]).cast<py::ssize_t>();
            py::object id_names = call(a, "_read_lines", join(a, base, "id-names.dat"));
            // Whether a frame could be built is remembered, because the ID column below can be
            // assigned by name only on a frame. The fallback form keeps the ID values already in
            // its matrix.
            const bool is_frame = guarded([&] { summary = data_frame(a, mat, colnames, py::none()); });
            if (!is_frame) summary = fallback_table(mat, py::none(), colnames);
            // The names are kept even when the summary took the fallback form, since the marginals
            // use them too. A file with fewer names than rows is ignored as a whole.
            element_names = leading_lines(id_names, n_rows);
            if (is_frame && !element_names.is_none()) summary.attr("__setitem__")("ID", element_names);
        }

        Densities densities = read_densities(a, base);
        py::object margs = py::none();
        if (!densities.list.is_none()) {
            const py::ssize_t count = py::len(densities.list);
            // The names were cut to the number of rows and are now cut to the number of densities.
            // With 10 names, 4 densities take the first 4, and 12 densities are labelled by index
            // instead.
            py::object labels = leading_lines(element_names, count);
            margs = marginal_tables(a, densities, labels.is_none() ? py::object(index_labels(count)) : labels);
        }
        summaries[name] = summary;
        marginals[name] = margs;
        sizes[name] = size_record(a, base);
    }

    // The marginals collapse to a single None when no component has any. The summaries dictionary
    // is returned as it is, even if some of its entries are None.
    bool any_marginals = false;
    for (auto item : marginals) any_marginals = any_marginals || !item.second.is_none();
    result[keys[0]] = models;
    result[keys[1]] = summaries;
    result[keys[2]] = any_marginals ? py::object(marginals) : py::object(py::none());
    result[keys[3]] = sizes;
    return result;
}

// One of the entry points: the generic result under the entry point's own keys.
py::object renamed(const pykit::Args& a, const char* prefix, const char* out_prefix) {
    // The work goes through the module function _collect_random_like, called by name, so that
    // function has to be registered under exactly this name and must build its keys from the same
    // prefix.
    py::dict generic = call(a, "_collect_random_like", a["results_dir"], prefix);
    py::dict out;
    // Only the part after the kind changes: with the prefix "random.effect" and the output prefix
    // "random", "summary.random.effect" becomes "summary.random". A key absent from the generic
    // result would come through as None, because get is used.
    for (const char* kind : {"model.", "summary.", "marginals.", "size."}) {
        py::object v = generic.attr("get")(std::string(kind) + prefix);
        out[py::str(std::string(kind) + out_prefix)] = v;
    }
    return out;
}

}  // namespace

void register_summaries_random(pykit::Module& mod) {
    mod.def("_collect_random_like", {arg("results_dir").str(), arg("prefix").str()}, collect_random_like,
            "_collect_random_like(results_dir, prefix)\n\n"
            "The components of one kind of block: every entry of results_dir whose name begins with\n"
            "`prefix`, in code-point order. Returns {'model.'+prefix: the model names (MODEL, one per\n"
            "directory), 'summary.'+prefix, 'marginals.'+prefix, 'size.'+prefix: dictionaries keyed\n"
            "by component name (TAG)}; all four None when no entry matches.\n\n"
            "A component's summary has the columns ID, mean, sd, quantiles, mode, cdf values and kld\n"
            "that its files give, one row per element (ID: the names of id-names.dat when it names\n"
            "every row); its marginals are keyed by those names or 'index.k'. A component without\n"
            "summary.dat gets N rows of NaN mean, sd and kld labelled 'index.k', N read from its N\n"
            "file; an N beyond the engine's 2147483647 elements raises RuntimeError instead of\n"
            "being allocated.");
    mod.def("_collect_random", {arg("results_dir").str()},
            [](pykit::Args& a) { return renamed(a, "random.effect", "random"); },
            "_collect_random(results_dir)\n\n"
            "The random effects: {'model.random', 'summary.random', 'marginals.random',\n"
            "'size.random'} from the directories beginning 'random.effect'.");
    // For the SPDE blocks the directory prefix and the output prefix are the same, so the keys
    // keep their generic form.
    mod.def("_collect_spde2_blc", {arg("results_dir").str()},
            [](pykit::Args& a) { return renamed(a, "spde2.blc", "spde2.blc"); },
            "_collect_spde2_blc(results_dir)\n\n"
            "The SPDE2 blocks: {'model.spde2.blc', 'summary.spde2.blc', 'marginals.spde2.blc',\n"
            "'size.spde2.blc'}.");
    mod.def("_collect_spde3_blc", {arg("results_dir").str()},
            [](pykit::Args& a) { return renamed(a, "spde3.blc", "spde3.blc"); },
            "_collect_spde3_blc(results_dir)\n\n"
            "The SPDE3 blocks: {'model.spde3.blc', 'summary.spde3.blc', 'marginals.spde3.blc',\n"
            "'size.spde3.blc'}.");
}

}  // namespace velmor::ext::collect
