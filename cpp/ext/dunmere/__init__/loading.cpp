// From what a user hands in (a result object, a run directory or a directory of runs) to the
// dictionary of collected results that every table and plot reads.
#include "dunmere.hpp"

namespace velmor::ext::dunmere {

namespace {

using pykit::arg;
using pykit::kwarg;

constexpr const char* kNoSource = "Result object has no collected results and no keld_dir to collect from.";
constexpr const char* kNothingCollected = "collect_keld_results returned no results.";

// The attribute `name` of `obj`, or nothing when looking it up raises AttributeError; any
// other error of the look-up propagates.
std::optional<py::object> optional_attr(py::handle obj, const char* name) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttrString(obj.ptr(), name, &value);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return std::nullopt;
    return py::reinterpret_steal<py::object>(value);
}

// The collector, imported from the package (never by a bare name that a file in the current
// directory could shadow).
py::object collector() {
    py::module_ collect = pykit::import("velmor.collect");
    if (auto f = optional_attr(collect, "collect_keld_results")) return *f;
    PyErr_SetString(PyExc_ImportError, "cannot import name 'collect_keld_results' from 'velmor.collect'");
    throw py::error_already_set();
}

py::object checked(py::object collected) {
    if (!PyDict_Check(collected.ptr())) pykit::raise(PyExc_RuntimeError, kNothingCollected);
    return collected;
}

// args.get("keld_dir") of a result object; None when reading it fails with an ordinary error.
py::object stored_run_dir(py::handle entry) {
    try {
        return entry.attr("args").attr("get")("keld_dir");
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        return py::none();
    }
}

py::object is_result_like(pykit::Args& a) {
    py::handle obj = a["obj"];
    for (const char* name : {"results", "summary_fixed", "marginals_fixed"}) {
        if (optional_attr(obj, name)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object ensure_results(pykit::Args& a) {
    py::handle entry = a["entry"];
    const bool debug = a.flag("debug");
    if (pykit::truth(a.g("_is_result_like")(entry))) {
        py::object stored = optional_attr(entry, "results").value_or(py::none());
        if (!stored.is_none()) return a.g("dict")(stored);  // a new dictionary, never the stored one
        py::object run_dir = stored_run_dir(entry);
        if (!pykit::truth(run_dir)) pykit::raise(PyExc_ValueError, kNoSource);
        return checked(collector()(run_dir, py::arg("allow_parent") = false, py::arg("debug") = debug));
    }
    return checked(collector()(a.g("str")(entry), py::arg("allow_parent") = true, py::arg("debug") = debug));
}

}  // namespace

void register_loading(pykit::Module& mod, const Annotations& t) {
    mod.def("_is_result_like", pykit::Signature{arg("obj").annotate(t.any)}.returns(t.boolean), is_result_like,
            "True when `obj` looks like a result object: it has `results`, `summary_fixed` or\n"
            "`marginals_fixed` (whatever their values).");

    mod.def("ensure_results",
            pykit::Signature{arg("entry").annotate(t.entry),
                             kwarg("debug").flag().annotate(t.boolean) = false}
                .returns(t.collected),
            ensure_results,
            "The collected results of `entry` as a dictionary.\n\n"
            "`entry` is a result object or the path of a run directory (or of a directory of runs,\n"
            "whose latest run is read). A result object that carries results gives a shallow copy\n"
            "of them; one without gives the collection of its stored run directory. `debug` makes\n"
            "the collector print its steps. Nothing is written and the result object is not changed.");
}

}  // namespace velmor::ext::dunmere
