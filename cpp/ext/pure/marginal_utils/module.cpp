// velmor.pure.marginal_utils: computations on marginal densities given as (x, y) tables.
//
// Loading binds numpy as `np`, pandas as `pd` (None without it), collections.abc.Mapping and
// the module's functions; every function looks these names up when it is called.
#include "marginal_utils.hpp"

namespace py = pybind11;

namespace {

// Assembles the Python module: it binds the outside names the functions rely on, has each group of
// functions register itself, and publishes the list of public names. The names in this array go
// into __all__ and are kept by hand, separately from the registrations. A function registered but
// not listed is left out of a star import, and a name listed but not registered makes a star
// import fail.
const char* const kExports[] = {
    "keld_dmarginal", "keld_pmarginal", "keld_qmarginal", "keld_rmarginal", "keld_hpdmarginal",
    "keld_emarginal", "keld_mmarginal", "keld_smarginal", "keld_sfmarginal", "keld_tmarginal",
    "keld_zmarginal", "keld_spline",    "keld_marginal_fix", "keld_marginal_transform",
};

}  // namespace

PYBIND11_MODULE(marginal_utils, m) {
    m.doc() =
        "Marginal densities given as tables of (x, y) points.\n\n"
        "A marginal is an (n, 2) array of points, a mapping with the keys 'x' and 'y', or a\n"
        "data frame with the columns x and y (the form in which collected results hold them);\n"
        "y is the density at x up to a constant factor. The log density is interpolated by a\n"
        "cubic spline and normalised over the table's range.\n\n"
        "keld_dmarginal, keld_pmarginal, keld_qmarginal, keld_rmarginal: density, distribution\n"
        "function, quantiles and random draws.\n"
        "keld_hpdmarginal, keld_emarginal, keld_mmarginal, keld_zmarginal: highest-density\n"
        "intervals, expectations, the mode and summary statistics.\n"
        "keld_smarginal, keld_sfmarginal, keld_spline: smoothed tables and the log-density\n"
        "spline.\n"
        "keld_tmarginal, keld_marginal_transform: the marginal of a monotone function of the\n"
        "variable.\n"
        "keld_marginal_fix: a cleaned and normalised table.";
    pykit::Module mod(m);

    mod.set("np", pykit::import("numpy"));
    // A missing pandas leaves None here, which table_argument tests for, so arrays and mappings
    // work without it. numpy has no such fallback.
    mod.set("pd", pykit::optional_import("pandas"));
    mod.set("Mapping", pykit::import("collections.abc").attr("Mapping"));

    namespace mu = velmor::ext::marginal_utils;
    mu::register_density(mod);
    mu::register_sampling(mod);
    mu::register_summaries(mod);
    mu::register_tables(mod);
    mu::register_transforms(mod);

    // Without __all__ a star import would also bring in np, pd and Mapping, as they have no
    // leading underscore.
    py::list all;
    for (const char* name : kExports) all.append(name);
    mod.set("__all__", all);
}
