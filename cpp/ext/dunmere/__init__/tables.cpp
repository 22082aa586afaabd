// Summary tables of the fixed effects and hyperparameters, handed out as data frames and
// written as CSV and HTML through pandas.
#include "dunmere.hpp"

namespace velmor::ext::dunmere {

namespace {

using pykit::arg;
using pykit::kwarg;

struct Block {
    const char* include_name;  // entry of `include` that selects the block
    const char* getter;        // module function that hands out its table
    const char* key;           // key of the collected results
    const char* file_stem;     // output files: stem + ".csv" and stem + ".html"
};

constexpr Block kFixed{"fixed", "summary_fixed_df", "summary.fixed", "summary_fixed"};
constexpr Block kHyper{"hyper", "summary_hyper_df", "summary.hyperpar", "summary_hyperpar"};

py::object fmt_df(pykit::Args& a) {
    // `digits` is checked as an integer but shapes nothing: the copies and the files keep the
    // stored values at full precision.
    if (a.g("pd").is_none()) return a["df"];
    return a["df"].attr("copy")();
}

py::object summary_df(pykit::Args& a, const Block& block) {
    py::object df = mapping_entry(a, a["results"], block.key);
    if (df.is_none() || a.g("pd").is_none()) return df;
    return a.g("_fmt_df")(df, py::arg("digits") = a["digits"]);
}

// writer(file) on `path` opened for writing as UTF-8 text, the file closed however writing ends.
// The table library is handed the open file, not the path: given a path it would expand a
// leading "~", and the tables would land elsewhere than the plots of the same `out_dir`.
void write_through(const pykit::Args& a, const py::object& writer, const py::object& path, const py::object& newline) {
    py::object file = a.g("open")(path, "w", py::arg("encoding") = "utf-8", py::arg("newline") = newline);
    try {
        writer(file);
    } catch (py::error_already_set&) {
        try {
            file.attr("close")();
        } catch (...) {
        }
        throw;
    }
    file.attr("close")();
}

py::object save_summary_tables(pykit::Args& a) {
    py::handle out_dir = a["out_dir"];
    make_output_dir(a, out_dir);
    if (a.g("pd").is_none()) pykit::raise(PyExc_RuntimeError, kNeedPandas);
    py::list outs;
    for (const Block& block : {kFixed, kHyper}) {
        if (!member(py::str(block.include_name), a["include"])) continue;
        py::object df = a.g(block.getter)(a["results"], py::arg("digits") = a["digits"]);
        if (df.is_none()) continue;
        py::object csv = output_path(a, out_dir, std::string(block.file_stem) + ".csv");
        py::object html = output_path(a, out_dir, std::string(block.file_stem) + ".html");
        write_through(a, df.attr("to_csv"), csv, py::str(""));
        write_through(a, df.attr("to_html"), html, py::none());
        outs.append(csv);
        outs.append(html);
    }
    return outs;
}

pykit::Signature getter_signature(const Annotations& t) {
    return pykit::Signature{arg("results").annotate(t.results), kwarg("digits").integer().annotate(t.integer) = 3}
        .returns(t.optional_frame);
}

}  // namespace

void register_tables(pykit::Module& mod, const Annotations& t) {
    mod.def("_fmt_df",
            pykit::Signature{arg("df").annotate(t.frame), kwarg("digits").integer().annotate(t.integer) = 3}
                .returns(t.frame),
            fmt_df, "A copy of the data frame `df` (`df` itself without pandas).");

    mod.def("summary_fixed_df", getter_signature(t), [](pykit::Args& a) { return summary_df(a, kFixed); },
            "A copy of the fixed-effect summary table of `results`, or None when there is none.");
    mod.def("summary_hyper_df", getter_signature(t), [](pykit::Args& a) { return summary_df(a, kHyper); },
            "A copy of the hyperparameter summary table of `results`, or None when there is none.");

    py::tuple both = py::make_tuple("fixed", "hyper");
    mod.def("save_summary_tables",
            pykit::Signature{arg("results").annotate(t.results), kwarg("out_dir").annotate(t.out_dir),
                             kwarg("include").annotate(t.include) = both,
                             kwarg("digits").integer().annotate(t.integer) = 3}
                .returns(t.paths),
            save_summary_tables,
            "Writes the summary tables of the blocks named in `include` (\"fixed\", \"hyper\") into\n"
            "`out_dir`, as summary_fixed.csv and .html and summary_hyperpar.csv and .html, and\n"
            "returns the paths written. Blocks without a table are skipped.");
}

}  // namespace velmor::ext::dunmere
