// Linear combinations: the first block directory whose name begins with "lincomb" (plain), or
// with "lincomb" and contains "derived.all" (derived).
#include "summaries_shared.hpp"

#include <algorithm>

namespace velmor::ext::collect {

namespace {

using pykit::arg;
namespace core = velmor::summaries;

// The lines of NAMES with a leading "lincomb." removed, cut to `rows`; None without NAMES.
py::object combination_names(const pykit::Args& a, py::handle block, py::ssize_t rows) {
    // None and an empty list are returned as they are. The caller compares the length with the
    // number of rows, so neither becomes an index for a table that has rows.
    py::object lines = call(a, "_read_lines", join(a, block, "NAMES"));
    if (lines.is_none() || py::len(lines) == 0) return lines;
    static constexpr char kPrefix[] = "lincomb.";
    py::list names;
    for (py::handle line : lines) {
        // Stopping at the row count lets a NAMES file with surplus lines still match: 5 lines for
        // 3 rows give 3 names. With only 2 lines the list stays short and the caller does not use
        // it as the index.
        if (static_cast<py::ssize_t>(py::len(names)) == rows) break;
        const std::string text = name_bytes(line);
        // sizeof counts the terminating null, so the slice starts at 8 and "lincomb.age" becomes
        // "age". The prefix is tested on bytes but cut in characters, which agree because it is
        // plain ASCII.
        if (text.rfind(kPrefix, 0) == 0) names.append(line[py::slice(sizeof kPrefix - 1, PY_SSIZE_T_MAX, 1)]);
        else names.append(line);
    }
    return names;
}

// Picks one block directory, builds its summary from summary.dat or, failing that, from N, and
// then reads densities and size the same way in both cases. The row names found with the summary
// also label the marginals.
py::object collect_lincomb(pykit::Args& a) {
    const py::object& results_dir = a["results_dir"];
    const bool derived = a.flag("derived");
    py::object chosen = py::none();
    for (py::handle name : sorted_listing(a, results_dir)) {
        const std::string text = name_bytes(name);
        if (text.rfind("lincomb", 0) != 0) continue;
        // Comparing the two truth values covers both modes: a name containing "derived.all" is
        // accepted only when derived is true, and one without it only when derived is false. The
        // first match in sorted order ends the search.
        if ((text.find("derived.all") != std::string::npos) == derived) {
            chosen = py::reinterpret_borrow<py::object>(name);
            break;
        }
    }
    const std::string tail = derived ? ".derived" : "";
    const std::string keys[3] = {"summary.lincomb" + tail, "marginals.lincomb" + tail, "size.lincomb" + tail};
    py::dict result;
    if (chosen.is_none()) {
        // The keys are present even when nothing was found, so callers can index the result
        // without testing for them.
        for (const auto& k : keys) result[py::str(k)] = py::none();
        return result;
    }
    py::object block = join(a, results_dir, chosen);

    // names stays None on the path without summary values, which makes the marginals below fall
    // back to index labels.
    py::object summary, names = py::none(), size;
    Densities densities;
    py::object raw = call(a, "keld_read_binary_file", join(a, block, "summary.dat"));
    if (raw.is_none() || value_count(raw) == 0) {
        // No summary values: as many NaN rows as N counts.
        py::object n_path = join(a, block, "N");
        std::int64_t count = 0;
        // The count passes its check before it is used as an array size. Without a readable count
        // it stays 0 and the table has no rows.
        if (const auto value = count_text(a, n_path)) count = accepted_count(core::check_count(*value), n_path);
        // A negative count becomes 0 and gives an empty table, because numpy rejects negative
        // dimensions.
        count = std::max<std::int64_t>(count, 0);
        py::list columns;
        for (const char* n : {"mean", "sd", "kld"}) columns.append(n);
        summary = data_frame(a, a.g("np").attr("full")(py::make_tuple(count, 3), a.g("np").attr("nan")), columns,
                             py::none());
    } else {
        py::object triples = call(a, "_reshape_matrix_rowwise", raw, 3);
        SummaryColumns columns = triple_columns(a, block, triples);
        const py::ssize_t k = columns.rows();
        names = combination_names(a, block, k);
        py::tuple ordered = columns.assemble(a);
        summary = data_frame(a, ordered[0], ordered[1], py::none());
        // The index is replaced only when there is exactly one name per row; otherwise the table
        // keeps its default labels.
        if (!names.is_none() && py::len(names) == py::len(summary)) summary.attr("index") = names;
    }
    densities = read_densities(a, block);
    size = size_record(a, block);

    py::object margs = py::none();
    if (!densities.list.is_none()) {
        const py::ssize_t count = py::len(densities.list);
        // Here there may be more names than densities. With 3 names, 2 densities take the first
        // two, while 4 densities get index labels throughout, so real names and index labels are
        // never mixed.
        const bool named = !names.is_none() && py::len(names) >= 1 && static_cast<py::ssize_t>(py::len(names)) >= count;
        margs = marginal_tables(a, densities, named ? py::object(names[py::slice(0, count, 1)])
                                                    : py::object(index_labels(count)));
    }
    result[py::str(keys[0])] = summary;
    result[py::str(keys[1])] = margs;
    result[py::str(keys[2])] = size;
    return result;
}

}  // namespace

void register_summaries_lincomb(pykit::Module& mod) {
    mod.def("_collect_lincomb", {arg("results_dir").str(), arg("derived").flag()}, collect_lincomb,
            "_collect_lincomb(results_dir, derived)\n\n"
            "One linear-combination block: the first entry (code-point order) whose name begins with\n"
            "'lincomb' and, when `derived` is true, contains 'derived.all' (when false, does not).\n"
            "Returns {'summary.lincomb', 'marginals.lincomb', 'size.lincomb'} (with '.derived'\n"
            "appended to each key when derived), all None when no entry qualifies.\n\n"
            "The summary holds the columns ID, mean, sd, quantiles, mode, cdf values and kld that the\n"
            "block's files give, its rows labelled by NAMES (a leading 'lincomb.' removed) when NAMES\n"
            "names every row. Without summary values it has N rows of NaN mean, sd and kld; an N\n"
            "beyond the engine's 2147483647 elements raises RuntimeError instead of being allocated.");
}

}  // namespace velmor::ext::collect
