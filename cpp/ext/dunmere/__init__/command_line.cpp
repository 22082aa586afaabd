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

// The --dpi value as an integer when the report saves at that resolution; else a usage error.
py::object dpi_option(pykit::Args& a) {
    py::object type_error = pykit::import("argparse").attr("ArgumentTypeError");
    py::object dpi;
    try {
        dpi = a.g("int")(a["value"]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // The parser's own wording for a value that is no integer.
        pykit::raise(type_error, py::str("invalid int value: ") + py::repr(a["value"]));
    }
    if (auto problem = dpi_error(dpi)) pykit::raise(type_error, *problem);
    return dpi;
}

py::object make_parser(const pykit::Args& a, const py::object& fmt_option, const py::object& dpi_type) {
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
    add("--dpi", py::arg("type") = dpi_type, py::arg("default") = 150, py::arg("help") = "DPI for saved images");
    add("--cols", py::arg("type") = a.g("int"), py::arg("default") = 3,
        py::arg("help") = "Columns in fixed marginals grid");
    return parser;
}

// A user error found after the options were read: one line on standard error, in the parser's
// form ("PROG: error: argument --out: ..."), and the exit status 1. The line is built as an
// interpreter text: paths may hold characters without a UTF-8 form.
py::object user_error(const pykit::Args& a, const py::object& prog, const char* option, py::error_already_set& e) {
    py::object text = py::str(e.value());
    if (!pykit::truth(text)) text = py::type::of(e.value()).attr("__name__");
    // One line, whatever the message holds.
    text = py::str(" ").attr("join")(text.attr("split")());
    py::object line = prog + py::str(": error: argument ") + py::str(option) + py::str(": ") + text;
    a.g("print")(line, py::arg("file") = pykit::import("sys").attr("stderr"));
    return py::int_(1);
}

// The report steps of the options `args`: the plots of the blocks in --which, then the tables.
void write_report(const pykit::Args& a, const py::object& args, const py::object& results, const py::object& out_dir) {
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
}

// Errors that end a report are reported against the option they come from: reading the run
// against --model, the output directory and every file written into it against --out, and
// results that cannot be drawn against --model again.
py::object main(pykit::Args& a, const py::object& fmt_option, const py::object& dpi_type) {
    py::object args = a.g("_parse_args")(a["argv"]);
    const py::object prog = make_parser(a, fmt_option, dpi_type).attr("prog");
    py::object results;
    try {
        results = a.g("ensure_results")(args.attr("model"));
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return user_error(a, prog, "--model", e);
    }
    py::object out_dir;
    try {
        out_dir = a.g("Path")(args.attr("out"));
        make_output_dir(a, out_dir);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return user_error(a, prog, "--out", e);
    }
    try {
        write_report(a, args, results, out_dir);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return user_error(a, prog, e.matches(PyExc_OSError) ? "--out" : "--model", e);
    }
    a.g("print")(py::str("Wrote reports to ").attr("__add__")(a.g("str")(out_dir)));
    return py::int_(0);
}

}  // namespace

void register_command_line(pykit::Module& mod, const Annotations& t) {
    py::object fmt_option = mod.function("_image_format", pykit::Signature{arg("value")}, image_format_option);
    py::object dpi_type = mod.function("_dpi", pykit::Signature{arg("value")}, dpi_option);
    mod.def("_parse_args",
            pykit::Signature{arg("argv").annotate(t.argv) = py::none()}.returns(t.any),
            [fmt_option, dpi_type](pykit::Args& a) {
                return make_parser(a, fmt_option, dpi_type).attr("parse_args")(a["argv"]);
            },
            "The options of the command line, parsed from `argv` (default: the process's own).");
    mod.def("main", pykit::Signature{arg("argv").annotate(t.argv) = py::none()}.returns(t.integer),
            [fmt_option, dpi_type](pykit::Args& a) { return main(a, fmt_option, dpi_type); },
            "Writes the report of the run named by --model into --out and returns 0.\n\n"
            "Options: --model (a run directory, or a directory of runs whose latest is read), --out\n"
            "(taken as written: a leading ~ is not expanded), --which (fixed, hyper; both by\n"
            "default), --fmt (png), --dpi (150, from 10 to 2400), --cols (3).\n\n"
            "A run that cannot be read or an output that cannot be written ends the report with one\n"
            "line on standard error naming --model or --out, and the status 1; files written\n"
            "before stay. Option errors end it with the usage and the status 2.");
}

}  // namespace velmor::ext::dunmere
