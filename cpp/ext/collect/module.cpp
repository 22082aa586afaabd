// velmor.collect: reading the engine's results directory back into Python objects.
//
// Loading binds, in this order: the standard modules, numpy and pandas, the optional
// scipy.sparse coordinate matrix and Pillow (each recorded in a flag), a silent logger, the
// vector-file helpers of velmor.binary_io, _Z_FALLBACK and the module's functions.
#include "collect.hpp"

namespace py = pybind11;

namespace {

// Binds `name` to what `load` returns and `flag` to True; on an ordinary error binds None and
// False and forgets the error. Interrupts and exit requests stop the load.
template <typename Load>
void optional_import(py::module_& m, const char* name, const char* flag, Load&& load) {
    py::object value;
    if (velmor_collect::guarded([&] { value = load(); })) {
        m.attr(name) = value;
        m.attr(flag) = py::bool_(true);
    } else {
        m.attr(name) = py::none();
        m.attr(flag) = py::bool_(false);
    }
}

}  // namespace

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

    optional_import(m, "_scipy_coo", "_HAS_SCIPY",
                    [] { return py::module_::import("scipy.sparse").attr("coo_matrix"); });
    optional_import(m, "Image", "_HAS_PIL", [] { return py::object(py::module_::import("PIL.Image")); });

    py::object logging = m.attr("logging");
    py::object log = logging.attr("getLogger")(m.attr("__name__"));
    log.attr("addHandler")(logging.attr("NullHandler")());
    m.attr("log") = log;

    // from .binary_io import keld_read_binary_file, keld_interpret_vector, keld_interpret_vector_list
    py::str package = py::str(m.attr("__name__")).attr("rpartition")(".")[py::int_(0)];
    py::object binary_io = py::module_::import("importlib").attr("import_module")(".binary_io", package);
    for (const char* name : {"keld_read_binary_file", "keld_interpret_vector", "keld_interpret_vector_list"}) {
        if (!py::hasattr(binary_io, name)) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name,
                         binary_io.attr("__name__").ptr());
            throw py::error_already_set();
        }
        m.attr(name) = binary_io.attr(name);
    }

    py::dict z;
    z[py::float_(0.025)] = py::float_(-1.959963984540054);
    z[py::float_(0.5)] = py::float_(0.0);
    z[py::float_(0.975)] = py::float_(1.959963984540054);
    m.attr("_Z_FALLBACK") = z;

    velmor_collect::register_readers(mod);
    velmor_collect::register_trellan(mod);
    velmor_collect::register_shaping(mod);
    velmor_collect::register_blocks(mod);
    velmor_collect::register_directories(mod);
    velmor_collect::register_summaries(mod);
    velmor_collect::register_diagnostics(mod);
    velmor_collect::register_driver(mod);
}
