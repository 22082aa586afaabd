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

py::object make_parser(const pykit::Args& a, const py::object& fmt_option) {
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
    add("--dpi", py::arg("type") = a.g("int"), py::arg("default") = kDefaultDpi, py::arg("help") = "DPI for saved images");
    add("--cols", py::arg("type") = a.g("int"), py::arg("default") = 3,
        py::arg("help") = "Columns in fixed marginals grid");
    return parser;
}

// The text of an error, or its type's name when it has none.
py::object describe(py::handle error) {
    py::object text = py::str(error);
    if (!pykit::truth(text)) text = py::type::of(error).attr("__name__");
    return text;
}

// The text of an error followed by those of the errors that caused it, each after ": "
// ("initialization failed: No module named 'x'"): the cause the error names, else the error
// being handled when it was raised, unless it hides that one.
py::object error_text(py::handle error) {
    py::object text = describe(error), last = text;
    py::object current = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 16; ++depth) {  // a chain that loops ends somewhere
        py::object cause = current.attr("__cause__");
        if (cause.is_none() && !pykit::truth(current.attr("__suppress_context__"))) cause = current.attr("__context__");
        if (cause.is_none()) break;
        py::object more = describe(cause);
        if (!more.equal(last)) text = text + py::str(": ") + more;
        last = more;
        current = cause;
    }
    return text;
}

// A user error found after the options were read: one line on standard error, in the parser's
// form ("PROG: error: argument --out: ..."; without an option, "PROG: error: ..."), and the exit
// status 1. The line is built as an interpreter text: paths may hold characters without a UTF-8
// form.
py::object user_error(const pykit::Args& a, const py::object& prog, const char* option, const py::object& text) {
    // One line, whatever the message holds.
    py::object line = prog + py::str(": error: ");
    if (option) line = line + py::str("argument ") + py::str(option) + py::str(": ");
    line = line + py::str(" ").attr("join")(text.attr("split")());
    a.g("print")(line, py::arg("file") = pykit::import("sys").attr("stderr"));
    return py::int_(1);
}

py::object refusal_text(const Refusal& refusal) {
    py::object text = refusal.sentence;
    if (!refusal.cause.is_none()) text = text + py::str(": ") + error_text(refusal.cause);
    return text;
}

const char* option_name(const Refusal& refusal) { return refusal.option == Refusal::Option::Cols ? "--cols" : "--dpi"; }

// Whether the options ask for images.
bool draws(const py::object& args) {
    return member(py::str("fixed"), args.attr("which")) || member(py::str("hyper"), args.attr("which"));
}

// The options of `argv`; a --dpi at which matplotlib cannot draw the per-element images in the
// format of --fmt is a usage error, as a value of the wrong kind is.
py::object parse_args(pykit::Args& a, const py::object& fmt_option) {
    py::object parser = make_parser(a, fmt_option);
    py::object args = parser.attr("parse_args")(a["argv"]);
    if (!a.g("plt").is_none() && draws(args)) {
        if (auto refusal = element_refusal(args.attr("fmt"), args.attr("dpi"))) {
            parser.attr("error")(py::str("argument --dpi: ") + refusal_text(*refusal));
        }
    }
    return args;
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

// The option that an error of writing the report concerns: --out for a file error, --dpi for
// images too large for the memory, none for a library that is missing or cannot be loaded, and
// --model for the rest (results that cannot be drawn or tabled).
const char* write_option(const py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return "--out";
    if (e.matches(PyExc_MemoryError)) return "--dpi";
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_RuntimeError)) return nullptr;
    return "--model";
}

// Errors that end a report are reported against the option they concern, with the text of
// their causes: reading the run against --model (a package that cannot be loaded against none),
// a grid that matplotlib cannot lay out or draw against --cols or --dpi, the output directory
// against --out, and what fails while the files are written as write_option says. Nothing is
// written before the output directory is made.
py::object main(pykit::Args& a, const py::object& fmt_option) {
    py::object args = a.g("_parse_args")(a["argv"]);
    const py::object prog = make_parser(a, fmt_option).attr("prog");
    py::object results;
    try {
        results = a.g("ensure_results")(args.attr("model"));
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return user_error(a, prog, e.matches(PyExc_ImportError) ? nullptr : "--model", error_text(e.value()));
    }
    if (!a.g("plt").is_none() && member(py::str("fixed"), args.attr("which"))) {
        py::object margs = mapping_entry(a, results, "marginals.fixed");
        if (is_filled_mapping(a, margs)) {
            if (auto refusal = grid_refusal(py::len(margs), args.attr("cols"), args.attr("fmt"), args.attr("dpi"))) {
                return user_error(a, prog, option_name(*refusal), refusal_text(*refusal));
            }
        }
    }
    py::object out_dir;
    try {
        out_dir = a.g("Path")(args.attr("out"));
        make_output_dir(a, out_dir);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return user_error(a, prog, "--out", error_text(e.value()));
    }
    try {
        write_report(a, args, results, out_dir);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return user_error(a, prog, write_option(e), error_text(e.value()));
    }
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
    mod.def("main", pykit::Signature{arg("argv").annotate(t.argv) = py::none()}.returns(t.integer),
            [fmt_option](pykit::Args& a) { return main(a, fmt_option); },
            "Writes the report of the run named by --model into --out and returns 0.\n\n"
            "Options: --model (a run directory, or a directory of runs whose latest is read), --out\n"
            "(taken as written: a leading ~ is not expanded), --which (fixed, hyper; both by\n"
            "default), --fmt (png), --dpi (150), --cols (3).\n\n"
            "A run that cannot be read, a grid or images that matplotlib cannot draw, or an output\n"
            "that cannot be written ends the report with one line on standard error naming the\n"
            "option concerned and the cause, and the status 1; files written before stay. Option\n"
            "errors, a --dpi at which no image can be drawn among them, end it with the usage and\n"
            "the status 2.");
}

}  // namespace velmor::ext::dunmere
