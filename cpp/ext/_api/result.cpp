// velmor._api: VelmorResult, the record that one model fit returns. A data class of 32 fields
// (six required run facts, the collected results, and the result blocks lifted out of them)
// that also reads as a mapping over its collected results.
#include "api.hpp"

#include <array>

namespace velmor::ext::api {

namespace {

using pykit::arg;

// Carried by the KeyError that ensure_results raises. Indexing, get, keys, items and values let it
// reach the caller; only contains catches it, so a membership test on a result without collected
// results is False instead of an error.
constexpr const char* kNoResults =
    "No collected KELD results are attached to this object. Run with collect=True (default) or call "
    "collect_keld_results manually.";

// Both members become Python strings at registration. Annotations therefore stay unevaluated text,
// and names such as np.ndarray need not resolve when the class is built.
struct Field {
    const char* name;
    const char* annotation;
};

// These names get an annotation but no class attribute, which is what makes dataclass treat them
// as required. Their order is the positional order of the constructor, and they must stay ahead of
// kOptional: dataclass rejects a field without a default after one that has a default.
constexpr std::array<Field, 6> kRequired{{
    {"cpu_used", "Dict[str, float]"},
    {"call", "str"},
    {"model_matrix", "Optional[np.ndarray]"},
    {"args", "Dict[str, Any]"},
    {"keld_dir", "str"},
    {"all_hyper", "Dict[str, Any]"},
}};

// Each of these also gets a class attribute of None, which dataclass takes as the default.
// Inserting or moving an entry shifts the positional constructor arguments after it, so new fields
// belong at the end.
constexpr std::array<Field, 26> kOptional{{
    {"logfile", "Optional[List[str]]"},
    {"results", "Optional[Dict[str, Any]]"},
    {"collector_error", "Optional[str]"},
    {"summary_fixed", "Optional[Any]"},
    {"marginals_fixed", "Optional[Any]"},
    {"summary_random", "Optional[Any]"},
    {"marginals_random", "Optional[Any]"},
    {"summary_hyperpar", "Optional[Any]"},
    {"marginals_hyperpar", "Optional[Any]"},
    {"summary_linear_predictor", "Optional[Any]"},
    {"marginals_linear_predictor", "Optional[Any]"},
    {"summary_fitted_values", "Optional[Any]"},
    {"marginals_fitted_values", "Optional[Any]"},
    {"summary_lincomb", "Optional[Any]"},
    {"marginals_lincomb", "Optional[Any]"},
    {"selection", "Optional[Any]"},
    {"dic", "Optional[Any]"},
    {"cpo", "Optional[Any]"},
    {"po", "Optional[Any]"},
    {"residuals", "Optional[Any]"},
    {"waic", "Optional[Any]"},
    {"mlik", "Optional[Any]"},
    {"neffp", "Optional[Any]"},
    {"mode", "Optional[Any]"},
    {"formula", "Optional[Any]"},
    {"nhyper", "Optional[int]"},
}};

py::object ensure_results(pykit::Args& a) {
    py::object results = a["self"].attr("results");
    // Only None counts as absent: an empty dictionary passes and then behaves as a mapping without
    // keys. The type is not checked here but in collected.
    if (results.is_none()) pykit::raise(PyExc_KeyError, kNoResults);
    return results;
}

// The collected results through _ensure_results, which must be a dictionary.
py::dict collected(const pykit::Args& a) {
    // The call goes through the Python attribute, not straight to ensure_results, so an override
    // on a subclass takes part in every mapping method.
    py::object results = a["self"].attr("_ensure_results")();
    // Subclasses of dict pass too. The check has to come before the cast below, which verifies
    // nothing itself.
    if (!PyDict_Check(results.ptr())) {
        pykit::raise(PyExc_TypeError, py::str("VelmorResult.results must be a dict or None, not {}")
                                          .format(py::type::of(results).attr("__name__")));
    }
    return py::reinterpret_borrow<py::dict>(results);
}

// The lookup runs as the accessor turns into the returned object, while the temporary dictionary
// is still alive. An absent key raises Python's own KeyError.
py::object getitem(pykit::Args& a) { return collected(a)[a["key"]]; }

py::object result_get(pykit::Args& a) {
    // The default does not cover missing results: with results None, this line raises KeyError
    // even when the caller passed a default.
    py::dict results = collected(a);
    // Returns a borrowed reference, or null both for an absent key and for a failed lookup such as
    // an unhashable key. The error indicator tells the two apart, so the default is returned only
    // for a key that is truly absent.
    PyObject* value = PyDict_GetItemWithError(results.ptr(), a["key"].ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return a["default"];
}

py::object keys(pykit::Args& a) { return collected(a).attr("keys")(); }
py::object items(pykit::Args& a) { return collected(a).attr("items")(); }
py::object values(pykit::Args& a) { return collected(a).attr("values")(); }

py::object contains(pykit::Args& a) {
    py::dict results;
    try {
        results = collected(a);
    } catch (py::error_already_set& e) {
        // Only the KeyError for missing results turns into False; the TypeError for results of a
        // wrong type still reaches the caller.
        if (!e.matches(PyExc_KeyError)) throw;
        return py::bool_(false);
    }
    // Tests the key, not its value: a block stored as None under "dic" still counts as contained.
    return py::bool_(results.contains(a["key"]));
}

// Hands back keld_dir as stored, after checking that it is a str or None; no path is resolved
// here.
py::object directory(pykit::Args& a) {
    py::object dir = a["self"].attr("keld_dir");
    if (!dir.is_none() && !PyUnicode_Check(dir.ptr())) {
        pykit::raise(PyExc_TypeError,
                     py::str("VelmorResult.keld_dir must be a str, not {}").format(py::type::of(dir).attr("__name__")));
    }
    return dir;
}

}  // namespace

void register_result(pykit::Module& m) {
    pykit::ClassBuilder cls(m, "VelmorResult");
    py::dict annotations;
    // dataclass takes its field order from the order of this dictionary, so the required loop must
    // run before the optional one.
    for (const Field& f : kRequired) annotations[py::str(f.name)] = py::str(f.annotation);
    for (const Field& f : kOptional) annotations[py::str(f.name)] = py::str(f.annotation);
    cls.attr("__annotations__", annotations);
    for (const Field& f : kOptional) cls.attr(f.name, py::none());

    py::str any("Any");
    py::object str_key = py::str("str");
    cls.def("_ensure_results", pykit::Signature{arg("self")}.returns(py::str("Dict[str, Any]")), ensure_results);
    cls.def("__getitem__", pykit::Signature{arg("self"), arg("key").str().annotate(str_key)}.returns(any), getitem);
    cls.def("get",
            pykit::Signature{arg("self"), arg("key").str().annotate(str_key), arg("default").annotate(any) = py::none()}
                .returns(any),
            result_get);
    cls.def("keys", pykit::Signature{arg("self")}.returns(py::str("Iterable[str]")), keys);
    cls.def("items", pykit::Signature{arg("self")}, items);
    cls.def("values", pykit::Signature{arg("self")}, values);
    cls.def("__contains__", pykit::Signature{arg("self"), arg("key").annotate(py::str("object"))}.returns(py::str("bool")),
            contains);
    cls.property("directory", directory, "Absolute path of the working directory used for this run.");

    // The decorator runs on the finished class because it reads the annotations and the None
    // defaults set above. It generates the constructor and a field-by-field equality; with that
    // equality and no freezing, instances are not hashable.
    m.set("VelmorResult", m.g("dataclass")(cls.finish(false)));
}

}  // namespace velmor::ext::api
