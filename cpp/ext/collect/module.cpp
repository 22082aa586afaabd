// velmor.collect: reading the engine's results directory back into Python objects.
//
// Loading binds, in this order: the standard modules, numpy and pandas, the optional
// scipy.sparse coordinate matrix and Pillow (each recorded in a flag), a silent logger, the
// vector-file helpers of velmor.binary_io, _Z_FALLBACK and the module's functions.
#include "collect.hpp"

namespace py = pybind11;

PYBIND11_MODULE(collect, m) {
    m.doc() =
        "Collection of the engine's results.\n\n"
        "collect_keld_results(entry_dir, ...) finds the results directory of a run and reads it\n"
        "into one CollectedResults dictionary. The readers and shapers that the collectors share\n"
        "are module-level functions with a leading underscore; every call between the module's\n"
        "functions looks the callee up in the module when it is made.";
    pykit::Module mod(m);

    for (const char* name : {"os", "re", "struct", "logging"}) m.attr(name) = py::module_::import(name);
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Optional", "Dict", "Any", "List", "Tuple"}) m.attr(name) = typing.attr(name);

    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");

    py::object coo = pykit::optional_import("scipy.sparse", "coo_matrix");
    mod.set("_scipy_coo", coo);
    mod.set("_HAS_SCIPY", py::bool_(!coo.is_none()));
    py::object image = pykit::optional_import("PIL.Image");
    mod.set("Image", image);
    mod.set("_HAS_PIL", py::bool_(!image.is_none()));

    py::object logging = m.attr("logging");
    py::object log = logging.attr("getLogger")(m.attr("__name__"));
    log.attr("addHandler")(logging.attr("NullHandler")());
    m.attr("log") = log;

    pykit::import_from(mod, ".binary_io", {"keld_read_binary_file", "keld_interpret_vector", "keld_interpret_vector_list"});

    py::dict z;
    z[py::float_(0.025)] = py::float_(-1.959963984540054);
    z[py::float_(0.5)] = py::float_(0.0);
    z[py::float_(0.975)] = py::float_(1.959963984540054);
    m.attr("_Z_FALLBACK") = z;

    velmor::ext::collect::register_readers(mod);
    velmor::ext::collect::register_trellan(mod);
    velmor::ext::collect::register_shaping(mod);
    velmor::ext::collect::register_blocks(mod);
    velmor::ext::collect::register_directories(mod);
    velmor::ext::collect::register_summaries(mod);
    velmor::ext::collect::register_diagnostics(mod);
    velmor::ext::collect::register_driver(mod);
}
