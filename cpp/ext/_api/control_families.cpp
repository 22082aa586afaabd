// Family names and per-family controls.
//
// The `family` argument becomes a list of canonical likelihood names, checked against the model
// registry; the control tree's `family` section becomes one control dictionary per likelihood,
// each completed with the family defaults and the registry's hyperparameter records.
#include "control.hpp"

#include <string>

namespace velmor::ext::api::control {

namespace {

using pykit::arg;

// Alias spellings of family names (after trimming and lower-casing) -> the family name.
constexpr const char* kFamilyAliases[][2] = {
    {"normal", "gaussian"},
    {"stdnormal", "stdgaussian"},
    {"bcnormal", "bcgaussian"},
    {"gennormal", "exppower"},
    {"gengaussian", "exppower"},
};

// Expects a key already trimmed and lower-cased, since the alias comparison is exact: "normal"
// gives "gaussian", "Normal" would come back unchanged. A name without an alias, known or not,
// passes through; _validate_families decides whether it exists.
py::object family_name(py::object key) {
    if (!PyUnicode_Check(key.ptr())) return key;
    for (const auto& [alias, name] : kFamilyAliases) {
        if (PyUnicode_CompareWithASCIIString(key.ptr(), alias) == 0) return py::str(name);
    }
    return key;
}

// An exact list is returned as the same object, not a copy, so callers must not modify the result.
// A tuple counts as a single item and ends up whole inside a one-item list.
py::object as_list(pykit::Args& a) {
    py::object x = a["x"];
    if (x.is_none()) return py::list();
    if (PyList_CheckExact(x.ptr())) return x;
    // A list subclass is refused here; otherwise it would fall through and be wrapped as one item.
    if (PyList_Check(x.ptr())) pykit::raise_arg_type("x", "list", x, true);
    py::list out;
    out.append(x);
    return out;
}

// Builds a new list, leaving the caller's untouched, and keeps order and duplicates: [" Normal ",
// "poisson"] becomes ["gaussian", "poisson"].
py::object normalize_family(pykit::Args& a) {
    py::object names = a.g("_as_list")(a["fam"]);
    py::list out;
    for (py::handle item : names) out.append(family_name(item.attr("strip")().attr("lower")()));
    return out;
}

py::object validate_families(pykit::Args& a) {
    py::list fams = a["fams"];
    // The size is read again on each pass because the registry lookup runs interpreter code, which
    // could change the list.
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(PyList_GET_SIZE(fams.ptr())); ++i) {
        py::object name = fams[i];
        py::object known;
        // An ordinary error in the lookup counts as an unknown name, so the caller gets the same
        // VelmorError in both cases.
        bool asked = guarded([&] {
            known = a.g("_MODELS_DB").attr("get_model_properties")(name, "likelihood", py::arg("stop_on_error") = false);
        });
        if (asked && pykit::truth(known)) continue;
        // The message keeps the name as given, whatever characters it holds.
        py::object message = py::str("Unknown family '") + py::str(name) +
                             py::str("'. Use names(keld.models()$likelihood) in R-KELD or the Python registry to "
                                     "list available families.");
        pykit::raise(a.g("VelmorError"), message);
    }
    return py::none();
}

// Changes control_resolved in place and also returns it. Names are checked first, so an unknown
// family raises before the section is touched.
py::object finalize_and_validate_families(pykit::Args& a) {
    py::list fams = a["fams"];
    py::dict control = a["control_resolved"];
    a.g("_validate_families")(fams);
    const py::ssize_t n_family = static_cast<py::ssize_t>(PyList_GET_SIZE(fams.ptr()));

    // A missing section, or one that is neither list nor dictionary, ends up as an empty
    // dictionary for each likelihood.
    py::object section = control.contains("family") ? py::object(control["family"]) : py::object(py::dict());
    const bool per_family = is_list(section);
    py::list entries;
    if (per_family) {
        const py::ssize_t given = py::len(section);
        if (given != n_family) {
            raise_velmor_error(a, "Argument 'control.family' has length " + std::to_string(given) +
                                      " but length(family) = " + std::to_string(n_family) + ". They must match.");
        }
        py::object normalize_keys = a.g("_normalize_keys");
        for (py::handle item : section) entries.append(is_dict(item) ? normalize_keys(item) : py::dict());
    } else {
        py::object base = is_dict(section) ? section : py::dict();
        // Each likelihood needs its own deep copy, because the hyperparameter merge below writes
        // into the entry and would otherwise show up in the others.
        py::object deepcopy = a.g("copy").attr("deepcopy");
        for (py::ssize_t i = 0; i < n_family; ++i) entries.append(deepcopy(base));
    }

    for (py::ssize_t i = 0; i < n_family; ++i) {
        py::object e = entries[i];
        // Only the list form is merged with the family defaults here. The merge result is a new
        // binding of `e`, hence the store back into `entries` below.
        if (per_family) e = a.g("_recursive_merge")(a.g("control_family_default")(), e);
        py::object name = fams[i];
        // An ordinary failure here is swallowed and the entry stays without registry records.
        guarded([&] { a.g("_merge_family_hyper_defaults")(e, name); });
        entries[i] = e;
    }
    control["family"] = entries;
    return py::make_tuple(fams, control, n_family);
}

// The length alone decides: with n_family 2, [1, 2] is spread as it is, while [1, 2, 3] is
// repeated as [[1, 2, 3], [1, 2, 3]].
py::object normalize_per_family_spec(pykit::Args& a) {
    py::object value = a["value"];
    const long long n_family = a.integer("n_family");
    if ((PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) && static_cast<long long>(py::len(value)) == n_family) {
        return new_list(value);
    }
    // Must precede PyList_New, which rejects a negative size.
    if (n_family <= 0) return py::list();
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(n_family));
    if (!out) throw py::error_already_set();
    // PyList_SET_ITEM takes over a reference, so each slot needs a new one. All slots share one
    // object; changing it through one slot changes it for all.
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(n_family); ++i) PyList_SET_ITEM(out, i, Py_NewRef(value.ptr()));
    return py::reinterpret_steal<py::list>(out);
}

}  // namespace

void register_families(pykit::Module& m) {
    py::object text_list = annotation("List[str]");
    py::object control_dict = annotation("Dict[str, Any]");
    m.def("_as_list",
          pykit::Signature{arg("x").annotate(annotation("Union[None, str, List[str]]"))}.returns(text_list), as_list,
          "[] for None, the list itself for a list, else a new one-item list holding x.");
    m.def("_normalize_family",
          pykit::Signature{arg("fam").annotate(annotation("Union[str, List[str]]"))}.returns(text_list),
          normalize_family, "The family names of `fam`: trimmed, lower-cased, aliases resolved.");
    // The list() declaration matters: validate_families reads the size with PyList_GET_SIZE, which
    // does no type check of its own.
    m.def("_validate_families", pykit::Signature{arg("fams").list().annotate(text_list)}.returns(py::none()),
          validate_families, "Raises VelmorError for the first family name that the model registry does not know.");
    m.def("_finalize_and_validate_families",
          pykit::Signature{arg("fams").list().annotate(text_list), arg("control_resolved").dict().annotate(control_dict)}
              .returns(annotation("Tuple[List[str], Dict[str, Any], int]")),
          finalize_and_validate_families,
          "Checks the family names and replaces the control's family section by one control per family.");
    m.def("_normalize_per_family_spec",
          pykit::Signature{arg("value").annotate(annotation("Any")), arg("n_family").integer()}.returns(
              annotation("List[Any]")),
          normalize_per_family_spec, "One entry of `value` per likelihood, or `value` itself for every likelihood.");
}

}  // namespace velmor::ext::api::control
