// velmor.surv: time-to-event responses as tagged dictionaries: building, checking,
// conversion, strata coding, printing and plotting.
#include "surv.hpp"

namespace py = pybind11;

// Runs once when the module is imported. The registered functions fetch names such as `np`, `plt`
// and `is_keld_surv` through `a.g(...)` when they are called, so the names bound here must keep
// their spelling.
PYBIND11_MODULE(surv, m) {
    m.doc() =
        "Time-to-event responses.\n\n"
        "A survival response is a dictionary tagged with \"_class\" = \"keld.surv\" that holds\n"
        "per observation a failure time, the lower and upper ends of a censoring interval, an\n"
        "event code (0 right censored, 1 observed failure, 2 left censored, 3 interval censored,\n"
        "4 failure inside an interval), a truncation time, optional cure covariates and, for\n"
        "event histories, the subject of each observation.";
    pykit::Module mod(m);

    mod.set("math", pykit::import("math"));
    mod.set("warnings", pykit::import("warnings"));
    py::module_ typing = pykit::import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"}) {
        mod.set(name, typing.attr(name));
    }
    mod.set("np", pykit::import("numpy"));

    // Plotting is optional: without matplotlib the module loads and only the plots refuse.
    py::object plt = pykit::optional_import("matplotlib.pyplot");
    // Without matplotlib no `plt` is bound at all, so a plot function has to test `_HAVE_MPL`
    // before it asks for `plt`; require_matplotlib does this.
    if (!plt.is_none()) mod.set("plt", plt);
    mod.set("_HAVE_MPL", py::bool_(!plt.is_none()));

    velmor::ext::surv::register_builders(mod);
    velmor::ext::surv::register_conversion(mod);
    velmor::ext::surv::register_text(mod);
    velmor::ext::surv::register_plots(mod);

    // A star import takes these six names. Underscored helpers such as `_plot_keld_surv_1` are
    // registered too, but are reached by name from the public functions.
    py::list all;
    for (const char* name :
         {"keld_surv", "is_keld_surv", "as_keld_surv", "plot_keld_surv", "print_keld_surv", "keld_strata"}) {
        all.append(name);
    }
    mod.set("__all__", all);
}
