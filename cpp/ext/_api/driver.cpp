// velmor._api: the model driver _core. Its interface binds the 27 keywords; its body runs the
// stages of driver.hpp over one DriverState and guards the run's resources.
//
// Resources: once the run directory exists, every way out of the run removes it again (unless
// keep is true), and once the controlled environment variables have been changed, every way
// out gives them back first. Only a failing restore leaves the directory, since the error that
// it raises is then the one the caller sees, and the directory may help to understand it.
#include "driver.hpp"

#include <cstdio>
#include <string>

namespace velmor::ext::api {

// The clock is looked up through the record on every call, so the stages' timings are differences
// of wall-clock seconds.
double now(const DriverState& s) { return s.g("time").attr("time")().cast<double>(); }

py::object mask_data_dir(const DriverState& s, const py::object& path) {
    // The path goes through str first, so path objects work as well as text. data_dir_abs starts
    // as None, which str.replace refuses with a TypeError, so a stage must have set it before this
    // is called.
    return py::str(path).attr("replace")(s.data_dir_abs, "$kelddatadir");
}

long long design_column_count(const DriverState& s) {
    py::object shape = s.X.attr("shape");
    // A one-dimensional X has no second extent and counts as zero columns. An X of shape (100, 3)
    // beside two stratum labels gives 5.
    const long long columns = py::len(shape) > 1 ? py::int_(shape[py::int_(1)]).cast<long long>() : 0;
    return columns + static_cast<long long>(py::len(s.stratum_labels));
}

py::list design_labels(const DriverState& s) {
    py::list labels;
    // No names means that X contributes no labels. X's labels must come before the strata's,
    // because the linear sections are numbered in this order.
    if (!s.fixed_cols.is_none()) {
        for (py::handle label : s.fixed_cols) labels.append(label);
    }
    for (py::handle label : s.stratum_labels) labels.append(label);
    return labels;
}

py::object get_or(const py::object& mapping, const char* key, py::object fallback) {
    // The fallback stands in for a missing mapping or a missing key only: a key that is present
    // with the value None gives None, which callers must still handle.
    if (mapping.is_none()) return fallback;
    return mapping.attr("get")(key, fallback);
}

py::str result_label(const char* kind, long long number) {
    // A 64-bit number takes at most 20 characters with its sign, so 32 bytes suffice. The ten
    // digits are a minimum width: "fixed.effect" and 12 give "fixed.effect0000000012", while a
    // longer number is written in full.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%010lld", number);
    return py::str(std::string(kind) + digits);
}

py::object row_value_table(const DriverState& s, const py::object& values) {
    py::object np = s.g("np");
    py::object column = np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
    py::object shape = column.attr("shape");
    // Values that are not a vector keep all their columns behind the row number: shape (5, 2)
    // becomes (5, 3).
    if (py::len(shape) != 1) {
        return np.attr("column_stack")(py::make_tuple(np.attr("arange")(py::len(column), py::arg("dtype") = np.attr("float64")),
                                                      column));
    }
    py::object rows = shape[py::int_(0)];
    // The memory is uninitialised, so both assignments below are needed to fill it. The values
    // [7.5, 8] become the rows (0, 7.5) and (1, 8).
    py::object table = np.attr("empty")(py::make_tuple(rows, 2), py::arg("dtype") = np.attr("float64"),
                                        py::arg("order") = "F");
    py::object all = py::slice(py::none(), py::none(), py::none());
    table[py::make_tuple(all, 0)] = np.attr("arange")(rows, py::arg("dtype") = np.attr("float64"));
    table[py::make_tuple(all, 1)] = column;
    return table;
}

py::object numbers_in(const DriverState& s, const py::object& values) {
    auto numeric = [](const py::object& array) {
        // The kinds are boolean, signed, unsigned and float; complex numbers, texts, dates and
        // objects fall outside.
        const char kind = py::array(array).dtype().kind();
        return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    };
    try {
        py::object np = s.g("np");
        py::object array = np.attr("asarray")(values);
        // The caller's own object is returned rather than the converted array, so a pandas column
        // stays one.
        if (numeric(array)) return values;
        if (py::array(array).dtype().kind() != 'O') return py::none();
        // Objects: each must be a number (not a text that reads as one); their own types decide
        // the array's, so that booleans stay a mask and integers stay positions.
        py::object scalar_types = py::make_tuple(np.attr("number"), np.attr("bool_"));
        // Flattening first lets one loop check an array of any number of dimensions. A single None
        // or text among the items rejects the whole input.
        for (py::handle item : array.attr("reshape")(-1).attr("tolist")()) {
            if (!PyBool_Check(item.ptr()) && !PyLong_Check(item.ptr()) && !PyFloat_Check(item.ptr()) &&
                !py::isinstance(item, scalar_types)) {
                return py::none();
            }
        }
        // The array is rebuilt from the unflattened lists, which keeps its shape: the objects
        // [True, False] give a boolean array and [1, 2.5] a float one.
        py::object own = np.attr("asarray")(array.attr("tolist")());
        // The kind is tested again because passing the item check is not enough: complex NumPy
        // scalars count as numbers there, and a Python integer beyond 64 bits leaves the array one
        // of objects.
        return numeric(own) ? own : py::object(py::none());
    } catch (py::error_already_set& e) {
        // An ordinary failure to convert means "not numbers"; other exceptions must pass through
        // to the caller.
        if (!pykit::is_ordinary(e)) throw;
        return py::none();
    }
}

void require_model_ini_text(const DriverState& s, py::handle name, py::handle what) {
    // Labels that are not text are let through unchecked.
    if (!PyUnicode_Check(name.ptr())) return;
    try {
        name.attr("encode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        // The name is formatted with !r, which escapes a lone surrogate, so the message itself can
        // be encoded and printed.
        raise_velmor_error(s.a, py::str("{}{!r} cannot be written to Model.ini, which holds UTF-8 text; rename it.")
                                    .format(what, name));
    }
}

namespace {

using pykit::kwarg;

void clean_up(DriverState& s) {
    leave_engine_environment(s);
    // There is nothing to remove while keld_dir is None, which is the case when write_problem
    // fails before creating it. Errors in the removal are ignored, so that they replace neither a
    // finished result nor the error already on its way out.
    if (s.keep || s.keep_after_collection || s.keld_dir.is_none()) return;
    s.g("shutil").attr("rmtree")(s.keld_dir, py::arg("ignore_errors") = true);
}

py::object run_driver(DriverState& s) {
    // These two stages stay outside the try because they come before the run directory and the
    // environment changes, so a failure here has nothing to undo.
    prepare_inputs(s);
    build_fixed_design(s);
    py::object result;
    try {
        write_problem(s);
        write_likelihood_data(s);
        write_offsets(s);
        write_predictor(s);
        write_fixed_effects(s);
        write_random_components(s);
        write_closing_sections(s);
        set_engine_environment(s);
        result = run_engine(s);
        // A result from run_engine is the dry run's and is final; None means that the engine ran
        // and its output is still to be collected. That has to happen before clean_up removes the
        // directory.
        if (result.is_none()) result = assemble_result(s);
    } catch (...) {
        // If clean_up throws here, its error replaces the one being handled and the rethrow is not
        // reached.
        clean_up(s);
        throw;
    }
    // This call stands after the try block, so that an error raised by it does not lead to a
    // second clean-up.
    clean_up(s);
    return result;
}

// A family control with its hyperparameter records copied (the record containers and each
// record dictionary); anything else as it is.
py::object with_own_records(py::handle element) {
    // The copy is shallow: a record's entries can be replaced without touching the caller's, but a
    // mutable value inside a record is still shared.
    auto copied = [](py::handle x) { return x.attr("copy")(); };
    if (!PyDict_Check(element.ptr())) return py::reinterpret_borrow<py::object>(element);
    py::object hyper = element.attr("get")("hyper");
    py::object records;
    if (PyList_Check(hyper.ptr())) {
        py::list list;
        for (py::handle record : hyper) list.append(PyDict_Check(record.ptr()) ? copied(record) : py::reinterpret_borrow<py::object>(record));
        records = list;
    } else if (PyDict_Check(hyper.ptr())) {
        py::dict dict;
        for (auto kv : py::reinterpret_borrow<py::dict>(hyper)) {
            dict[kv.first] = PyDict_Check(kv.second.ptr()) ? copied(kv.second) : py::reinterpret_borrow<py::object>(kv.second);
        }
        records = dict;
    } else {
        return py::reinterpret_borrow<py::object>(element);
    }
    // The family control is copied as well, since putting the new records into the caller's
    // dictionary would change it.
    py::object own = copied(element);
    own[py::str("hyper")] = records;
    return own;
}

// The run's own copy of what the control normalisation changes in place: the records of the
// family controls, whose prior names it rewrites. Taken once, where the call enters, so that
// the caller's dictionaries stay as they were given.
py::object own_control(const py::object& control) {
    if (!PyDict_Check(control.ptr()) || !control.contains("family")) return control;
    py::object family = control[py::str("family")];
    py::object own_family;
    // Only a list is taken apart. Any other container, such as a tuple, reaches with_own_records
    // whole and comes back as the same object.
    if (PyList_Check(family.ptr())) {
        py::list list;
        for (py::handle element : family) list.append(with_own_records(element));
        own_family = list;
    } else {
        own_family = with_own_records(family);
    }
    // Only "family" is replaced in this shallow copy; the other sections remain the caller's
    // objects, so later stages must not change them in place.
    py::object own = control.attr("copy")();
    own[py::str("family")] = own_family;
    return own;
}

py::object core(pykit::Args& a) {
    // The record holds a reference to the arguments, not a copy, so it must not outlive this call.
    DriverState s(a);
    s.model = a["model"];
    s.family = a["family"];
    s.data = a["data"];
    s.quantiles = a["quantiles"];
    s.E = a["E"];
    s.offset = a["offset"];
    s.scale = a["scale"];
    s.weights = a["weights"];
    s.Ntrials = a["Ntrials"];
    s.strata = a["strata"];
    s.lp_scale = a["lp_scale"];
    s.link_covariates = a["link_covariates"];
    s.verbose = a.flag("verbose");
    s.lincomb = a["lincomb"];
    s.selection = a["selection"];
    s.control = own_control(a["control"]);
    s.keld_call = a["keld_call"];
    s.keld_arg = a["keld_arg"];
    s.num_threads = a["num_threads"];
    s.keep = a.flag("keep");
    s.working_directory = a["working_directory"];
    s.silent = a["silent"];
    s.keld_mode = a["keld_mode"];
    s.debug = a.flag("debug");
    s.reuse_filenames_from = a["reuse_filenames_from"];
    s.dry_run = a.flag("dry_run");
    s.collect_results = a.flag("collect_results");
    return run_driver(s);
}

}  // namespace

void register_driver(pykit::Module& m) {
    py::object none = py::none();
    // Shorthand for an optional keyword that defaults to None and whose annotation is descriptive
    // text.
    auto any = [](const char* name, const char* annotation) {
        return kwarg(name).annotate(py::str(annotation)) = py::none();
    };
    py::list quantiles;
    for (double q : {0.025, 0.5, 0.975}) quantiles.append(q);
    // The names here must match those that core looks up. Only model and family have no default.
    pykit::Signature sig{
        kwarg("model").dict().annotate(py::str("Dict[str, Any]")),
        kwarg("family").annotate(py::str("Union[str, List[str]]")),
        any("data", "Union[Dict[str, Any], 'pd.DataFrame', None]"),
        kwarg("quantiles").list().annotate(py::str("List[float]")) = quantiles,
        any("E", "Optional[Any]"),
        any("offset", "Optional[Any]"),
        any("scale", "Optional[Any]"),
        any("weights", "Optional[Any]"),
        any("Ntrials", "Optional[Any]"),
        any("strata", "Optional[Any]"),
        any("lp_scale", "Optional[Any]"),
        any("link_covariates", "Optional[Any]"),
        kwarg("verbose").flag().annotate(py::str("bool")) = false,
        any("lincomb", "Optional[Any]"),
        any("selection", "Optional[Any]"),
        kwarg("control").dict().none_ok().annotate(py::str("Optional[Dict[str, Any]]")) = none,
        kwarg("keld_call").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("keld_arg").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("num_threads").annotate(py::str("Union[str, int]")) = py::str("0:1"),
        kwarg("keep").flag().annotate(py::str("bool")) = false,
        kwarg("working_directory").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("silent").annotate(py::str("Union[int, bool]")) = 0,
        kwarg("keld_mode").str().annotate(py::str("str")) = py::str("compact"),
        kwarg("debug").flag().annotate(py::str("bool")) = false,
        kwarg("reuse_filenames_from").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("dry_run").flag().annotate(py::str("bool")) = false,
        kwarg("collect_results").flag().annotate(py::str("bool")) = true,
    };
    m.def("_core", sig.returns(py::str("VelmorResult")), core,
          "Fit one model: write Model.ini and its data files into a new run directory, run the\n"
          "engine (unless dry_run), collect its results (when collect_results) and return a\n"
          "VelmorResult. The run directory is removed afterwards unless keep is true.");
}

}  // namespace velmor::ext::api
