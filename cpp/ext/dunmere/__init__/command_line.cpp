// The command line: python -m velmor.dunmere --model RUN_DIR --out DIR [--which ...] [--fmt ...]
// [--dpi ...] [--cols ...]. `main` only sequences the library functions of the module.
#include "dunmere.hpp"

namespace velmor::ext::dunmere {

namespace {

using pykit::arg;

// The --fmt value unchanged when matplotlib writes that format; else a usage error (exit 2).
py::object image_format_option(pykit::Args& a) {
    if (auto problem = image_format_error(a, a["value"])) {
        pykit::raise(pykit::import("argparse").attr("ArgumentTypeError"), *problem);
    }
    return a["value"];
}

py::object parse_args(pykit::Args& a, const py::object& fmt_option) {
    py::module_ argparse = pykit::import("argparse");
    py::object parser = argparse.attr("ArgumentParser")(
        py::arg("description") = "Create plots/tables for Velmor results without altering original outputs.");
    py::object add = parser.attr("add_argument");
    add("--model", py::arg("required") = true,
        py::arg("help") = "Path to keld.model* directory or its parent (latest will be used)");
    add("--out", py::arg("required") = true, py::arg("help") = "Output directory for reports");
    py::list both;
    both.append("fixed");
    both.append("hyper");
    add("--which", py::arg("nargs") = "*", py::arg("default") = both,
        py::arg("choices") = py::make_tuple("fixed", "hyper"), py::arg("help") = "Which blocks to export");
    add("--fmt", py::arg("default") = "png", py::arg("type") = fmt_option,
        py::arg("help") = "Image format for plots (default: png)");
    add("--dpi", py::arg("type") = a.g("int"), py::arg("default") = 150, py::arg("help") = "DPI for saved images");
    add("--cols", py::arg("type") = a.g("int"), py::arg("default") = 3,
        py::arg("help") = "Columns in fixed marginals grid");
    return parser.attr("parse_args")(a["argv"]);
}

py::object main(pykit::Args& a) {
    py::object args = a.g("_parse_args")(a["argv"]);
    py::object results = a.g("ensure_results")(args.attr("model"));
    py::object out_dir = a.g("Path")(args.attr("out"));
    make_output_dir(a, out_dir);

    py::object which = args.attr("which"), fmt = args.attr("fmt"), dpi = args.attr("dpi");
    if (member(py::str("fixed"), which)) {
        // A run without fixed effects has no grid to draw; its per-element files are none either.
        if (is_filled_mapping(a, mapping_entry(a, results, "marginals.fixed"))) {
            a.g("save_fixed_marginals_grid")(results, py::arg("out_dir") = out_dir,
                                             py::arg("ncols") = args.attr("cols"), py::arg("fmt") = fmt,
                                             py::arg("dpi") = dpi);
        }
        a.g("save_fixed_marginals_individual")(results, py::arg("out_dir") = out_dir, py::arg("fmt") = fmt,
                                               py::arg("dpi") = dpi);
    }
    if (member(py::str("hyper"), which)) {
        a.g("save_hyper_marginals_individual")(results, py::arg("out_dir") = out_dir, py::arg("fmt") = fmt,
                                               py::arg("dpi") = dpi);
    }
    a.g("save_summary_tables")(results, py::arg("out_dir") = out_dir, py::arg("include") = which);
    a.g("print")(py::str("Wrote reports to ").attr("__add__")(a.g("str")(out_dir)));
    return py::int_(0);
}

}  // namespace

void register_command_line(pykit::Module& mod, const Annotations& t) {
    py::object fmt_option = mod.function("_image_format", pykit::Signature{arg("value")}, image_format_option);
    mod.def("_parse_args",
            pykit::Signature{arg("argv").annotate(t.argv) = py::none()}.returns(t.any),
            [fmt_option](pykit::Args& a) { return parse_args(a, fmt_option); },
            "The options of the command line, parsed from `argv` (default: the process's own).");
    mod.def("main", pykit::Signature{arg("argv").annotate(t.argv) = py::none()}.returns(t.integer), main,
            "Writes the report of the run named by --model into --out and returns 0.\n\n"
            "Options: --model (a run directory, or a directory of runs whose latest is read), --out,\n"
            "--which (fixed, hyper; both by default), --fmt (png), --dpi (150), --cols (3).");
}

}  // namespace velmor::ext::dunmere
