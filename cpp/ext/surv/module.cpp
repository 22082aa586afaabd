// velmor.surv: time-to-event responses as tagged dictionaries: building, checking,
// conversion, strata coding, printing and plotting.
#include "surv_module.hpp"

namespace py = pybind11;

namespace velmor_surv {

F64 zeros(py::ssize_t n) {
    F64 out(n);
    std::fill_n(out.mutable_data(), n, 0.0);
    return out;
}

void require_length(const char* name, const py::array& arr, py::ssize_t n, const char* reference) {
    if (arr.ndim() == 1 && arr.shape(0) == n) return;
    std::string what = arr.ndim() == 1 ? "length " + std::to_string(arr.shape(0))
                                       : "shape " + pykit::repr(arr.attr("shape"));
    pykit::raise(PyExc_ValueError,
                 "'" + std::string(name) + "' has " + what + ", but '" + reference + "' has length " + std::to_string(n));
}

void require_vector(const char* name, const py::array& arr) {
    if (arr.ndim() == 1) return;
    pykit::raise(PyExc_ValueError,
                 "'" + std::string(name) + "' must be one-dimensional, got shape " + pykit::repr(arr.attr("shape")));
}

}  // namespace velmor_surv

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
    bool have_mpl = false;
    try {
        mod.set("plt", pykit::import("matplotlib.pyplot"));
        have_mpl = true;
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
    }
    mod.set("_HAVE_MPL", py::bool_(have_mpl));

    velmor_surv::register_builders(mod);
    velmor_surv::register_conversion(mod);
    velmor_surv::register_text(mod);
    velmor_surv::register_plots(mod);

    py::list all;
    for (const char* name :
         {"keld_surv", "is_keld_surv", "as_keld_surv", "plot_keld_surv", "print_keld_surv", "keld_strata"}) {
        all.append(name);
    }
    mod.set("__all__", all);
}
