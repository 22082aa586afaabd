// velmor.utils: the keld_ helpers of the package (numbers and strings, lists and arguments,
// files and paths, random-walk structure matrices, dense and sparse linear algebra,
// distributions, worker processes). This file is the module's table of contents: what the
// module binds while it loads, in order, and the export list.
#include "common.hpp"

namespace {

using namespace velmor::ext::utils;

// The module's functions, in the order they are bound.
const std::vector<std::string> kDefinitionOrder = {
    "keld_numlen", "keld_num", "keld_trim", "keld_namefix", "keld_nameunfix", "keld_strcmp", "keld_strncmp",
    "keld_strcasecmp", "keld_strncasecmp", "keld_pause", "keld_paste", "keld_my_update", "keld_remove",
    "keld_ifelse", "_require_scipy", "_as_coo", "keld_sparse_matrix_pattern", "keld_scale", "keld_trim_family",
    "keld_is_list_of_lists", "keld_as_list_of_lists", "keld_replicate_list", "keld_tictac", "keld_2list",
    "keld_even", "keld_odd", "keld_divisible", "keld_one_of", "keld_get_HOME", "keld_get_USER", "keld_eval",
    "keld_tempfile", "keld_tempdir", "keld_formula2character", "keld_unique_rows", "keld_is_dir", "keld_dirname",
    "keld_affirm_integer", "keld_affirm_double", "keld_matrix2list", "keld_dir_create", "keld_is_element",
    "keld_get_element", "keld_require_inherits", "keld_function2source", "keld_source2function",
    "keld_writeLines", "keld_readLines", "keld_is_matrix", "pd_isna", "keld_factor2matrix", "keld_require",
    "keld_keldprogram_has_crashed", "keld_keldprogram_timeout", "keld_eval_dots", "match_arg_vector",
    "keld_get_var", "keld_ginv", "keld_gdet", "keld_rw1", "keld_rw2", "keld_rw", "keld_mclapply", "keld_cmpfun",
    "keld_sn_reparam", "keld_runjags2dataframe", "keld_check_location", "keld_dynload_workaround",
    "keld_matern_cf", "keld_sn_par", "keld_ensure_spd", "keld_read_state", "keld_toeplitz",
    "keld_anyMultibyteUTF8Characters", "keld_sparse_write_mtx",
};

}  // namespace

// Loading runs in one fixed sequence: imported modules and typing names, then tolerances, then the
// functions, and the export list last. The helpers reach their tools by name through a.g, so np,
// sp, os and re have to be attributes of this module, and replacing such an attribute changes what
// the helpers use.
PYBIND11_MODULE(utils, m) {
    m.doc() =
        "General helpers of velmor, equivalents of the utility helpers of the engine family's\n"
        "companion helper library.\n\n"
        "Numeric and string helpers: keld_numlen, keld_num, keld_trim, keld_namefix, keld_strcmp,\n"
        "keld_paste, keld_2list, keld_even, keld_odd, keld_one_of, ...\n"
        "Matrix helpers: keld_sparse_matrix_pattern, keld_scale, keld_unique_rows, keld_factor2matrix,\n"
        "keld_matrix2list, keld_toeplitz, keld_sparse_write_mtx, ...\n"
        "Files and paths: keld_tempfile, keld_tempdir, keld_dir_create, keld_writeLines,\n"
        "keld_readLines, keld_read_state, ...\n"
        "Linear algebra: keld_ginv, keld_gdet, keld_ensure_spd, keld_rw, keld_rw1, keld_rw2.\n"
        "Miscellany: keld_mclapply, keld_eval, keld_matern_cf, keld_sn_par, keld_sn_reparam, ...\n\n"
        "Notes:\n"
        "- Helpers that act on the companion library's namespaces are provided as stubs or\n"
        "  best-effort analogues.\n"
        "- The sparse-matrix helpers rely on scipy.sparse and raise ImportError when it is\n"
        "  unavailable.";

    // Dropping os, re, math or tempfile from this list would not stop the load; it would make the
    // path, string, number and temporary-file helpers fail when they are called.
    for (const char* name : {"os", "re", "sys", "math", "struct", "tempfile", "inspect", "warnings", "importlib"}) {
        m.attr(name) = py::module_::import(name);
    }
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("np") = py::module_::import("numpy");
    // scipy is optional at import. keld_rw and keld_sparse_write_mtx call _require_scipy before
    // they touch sp, so a missing scipy shows up there as an ImportError rather than while the
    // module loads.
    m.attr("sp") = pykit::optional_import("scipy.sparse");
    m.attr("bessel_k") = pykit::optional_import("scipy.special", "kv");

    Tolerances tol{};
    // The machine epsilon of a double is 2^-52, about 2.22e-16, so tol.integer comes to about
    // 4.44e-16 and tol.sqrt_eps, its square root, to about 1.49e-8.
    py::object eps = m.attr("np").attr("finfo")(py::module_::import("builtins").attr("float")).attr("eps");
    tol.integer = py::float_(eps * py::float_(2.0)).cast<double>();
    tol.sqrt_eps =
        m.attr("math").attr("sqrt")(m.attr("sys").attr("float_info").attr("epsilon")).cast<double>();

    pykit::Module mod(m);
    // The order is handed over before any function is registered, because the calls below are
    // grouped by topic and do not follow it: keld_pause is tenth in the list, yet
    // register_processes comes near the end.
    mod.bind_in_order(kDefinitionOrder);
    register_frame(mod);
    register_strings(mod);
    register_numbers(mod);
    register_arguments(mod);
    // This call and the next take the tolerances, so both fields of tol must be filled before this
    // point.
    register_matrices(mod, tol);
    register_linalg(mod, tol);
    register_random_walk(mod);
    register_sparse(mod);
    register_files(mod);
    register_distributions(mod);
    register_paths(mod);
    register_processes(mod);
    register_evaluation(mod);
    mod.finish();

    py::list all;
    // The list is read from the module's dictionary and therefore has to be built after finish().
    // Its order is the dictionary's insertion order.
    for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        const std::string name = py::str(item.first).cast<std::string>();
        // rfind with start 0 can match at position 0 alone, so this is a prefix test. Helpers with
        // a leading underscore, such as _as_coo, and the imported modules and typing names stay
        // out of a star import.
        if (name.rfind("keld_", 0) == 0 || name == "match_arg_vector" || name == "pd_isna") all.append(item.first);
    }
    // Assigned after the loop, since adding a key to the dictionary while it is being iterated
    // would disturb the iteration.
    m.attr("__all__") = all;
}
