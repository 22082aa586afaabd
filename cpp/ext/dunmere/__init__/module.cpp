// velmor.dunmere: the report tool; this file is its table of contents.
//
// The module is the package velmor.dunmere itself (this folder builds its __init__), so that
// `python -m velmor.dunmere` finds the package's plain __main__.py, which calls `main`.
//
// Loading binds, in this order: os, Path and the typing names; numpy as np; pandas as pd and
// matplotlib.pyplot as plt, each None when its import fails; then the functions.
#include "dunmere.hpp"

namespace dunmere = velmor::ext::dunmere;
namespace py = pybind11;

PYBIND11_MODULE(dunmere, m) {
    m.doc() =
        "Reports of a fit: summary tables and marginal-density plots.\n\n"
        "Everything is written into an output directory that the caller names; run directories\n"
        "and result objects are only read.\n\n"
        "From Python:\n\n"
        "    from velmor.dunmere import ensure_results, save_fixed_marginals_grid, save_summary_tables\n"
        "    results = ensure_results(result)      # a result object, or a kept run directory\n"
        "    save_fixed_marginals_grid(results, out_dir=\"reports\")\n"
        "    save_summary_tables(results, out_dir=\"reports\")\n\n"
        "From the command line:\n\n"
        "    python -m velmor.dunmere --model RUN_DIR --out reports --which fixed hyper\n\n"
        "Tables need pandas and plots need matplotlib; the module loads without either.";
    pykit::Module mod(m);

    mod.set("os", pykit::import("os"));
    mod.set("Path", pykit::import("pathlib").attr("Path"));
    py::module_ typing = pykit::import("typing");
    for (const char* name :
         {"Any", "Dict", "Iterable", "List", "Mapping", "Optional", "Sequence", "Tuple", "Union"}) {
        mod.set(name, typing.attr(name));
    }
    mod.set("np", pykit::import("numpy"));
    mod.set("pd", pykit::optional_import("pandas"));
    mod.set("plt", pykit::optional_import("matplotlib.pyplot"));

    const dunmere::Annotations types = dunmere::make_annotations(mod);
    dunmere::register_loading(mod, types);
    dunmere::register_tables(mod, types);
    dunmere::register_plots(mod, types);
    dunmere::register_element_files(mod, types);
    dunmere::register_command_line(mod, types);
}
