// velmor.utils: the keld_ helpers of the package (numbers and strings, lists and arguments,
// files and paths, random-walk structure matrices, dense and sparse linear algebra,
// distributions, worker processes). This file is the module's table of contents: what the
// module binds while it loads, in order, and the export list.
#include "common.hpp"

#include <cerrno>
#include <climits>

namespace velmor_utils {

// ---------------------------------------------------------------------------------------------
// Shared helpers (declared in common.hpp)

void Registry::add(const std::string& name, pykit::Signature sig, pykit::Body body, std::string doc) {
    if (defs_.count(name)) throw std::logic_error("velmor.utils: " + name + " defined twice");
    defs_.emplace(name, Definition{std::move(sig), std::move(body), std::move(doc)});
}

Registry::Definition Registry::take(const std::string& name) {
    auto it = defs_.find(name);
    if (it == defs_.end()) throw std::logic_error("velmor.utils: no definition of " + name);
    Definition d = std::move(it->second);
    defs_.erase(it);
    return d;
}

void raise_in_context(py::handle type, py::handle message, py::error_already_set& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    py::object context = cause.value();
    PyException_SetContext(exc.ptr(), context.release().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

void raise_text(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

py::str join_text(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object& p : parts) items.append(p);
    return py::str("").attr("join")(items);
}

void raise_os_error(const std::system_error& e, py::handle filename) {
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

void raise_linalg_error(const Args& a, const std::string& message) {
    pykit::raise(a.g("np").attr("linalg").attr("LinAlgError"), message);
}

DoubleArray as_float64(const Args& a, py::handle x) {
    py::object np = a.g("np");
    return DoubleArray(np.attr("asarray")(x, py::arg("dtype") = np.attr("float64")));
}

Int64Array as_int64(const Args& a, py::handle x) {
    py::object np = a.g("np");
    return Int64Array(np.attr("asarray")(x, py::arg("dtype") = np.attr("int64")));
}

long long saturating(py::handle integer) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

std::string fs_path(py::handle path) {
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) throw py::error_already_set();
    return encoded.cast<std::string>();
}

std::optional<py::module_> try_import(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return std::nullopt;
    }
}

}  // namespace velmor_utils

namespace {

using namespace velmor_utils;

// The module's functions, in the order they are bound.
const char* const kDefinitionOrder[] = {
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

// `module` bound to the optional library `name` (or its attribute `attr`), None when the
// import raises an ordinary error.
py::object optional_import(const char* name, const char* attr) {
    try {
        py::object m = py::module_::import(name);
        return attr ? py::object(m.attr(attr)) : m;
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return py::none();
    }
}

}  // namespace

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

    for (const char* name : {"os", "re", "sys", "math", "struct", "tempfile", "inspect", "warnings", "importlib"}) {
        m.attr(name) = py::module_::import(name);
    }
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("np") = py::module_::import("numpy");
    m.attr("sp") = optional_import("scipy.sparse", nullptr);
    m.attr("bessel_k") = optional_import("scipy.special", "kv");

    Tolerances tol{};
    py::object eps = m.attr("np").attr("finfo")(py::module_::import("builtins").attr("float")).attr("eps");
    tol.integer = py::float_(eps * py::float_(2.0)).cast<double>();
    tol.sqrt_eps =
        m.attr("math").attr("sqrt")(m.attr("sys").attr("float_info").attr("epsilon")).cast<double>();

    Registry reg;
    add_frame(reg);
    add_strings(reg);
    add_numbers(reg);
    add_arguments(reg);
    add_matrices(reg, tol);
    add_linalg(reg, tol);
    add_random_walk(reg);
    add_sparse(reg);
    add_files(reg);
    add_distributions(reg);
    add_paths(reg);
    add_processes(reg);
    add_evaluation(reg);

    pykit::Module mod(m);
    for (const char* name : kDefinitionOrder) {
        Registry::Definition d = reg.take(name);
        mod.def(name, std::move(d.sig), std::move(d.body), d.doc.empty() ? nullptr : d.doc.c_str());
    }
    if (!reg.empty()) throw std::logic_error("velmor.utils: " + reg.first_name() + " is not in the definition order");

    py::list all;
    for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        const std::string name = py::str(item.first).cast<std::string>();
        if (name.rfind("keld_", 0) == 0 || name == "match_arg_vector" || name == "pd_isna") all.append(item.first);
    }
    m.attr("__all__") = all;
}
