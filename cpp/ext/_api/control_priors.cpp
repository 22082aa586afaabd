// Prior aliases in the family controls, and the predictor's compute flag.
//
// Both passes change the control tree in place and return None; the prior pass rewrites the
// hyperparameter records themselves. The flag is switched on when the run asks for something that
// needs the predictor: a criterion (cpo, dic, po, waic), group CPO, a link assignment or the
// variational correction.
#include "control.hpp"

#include "velmor/core/control/link.hpp"

#include <pykit/arrays.hpp>

#include <cmath>
#include <optional>

namespace velmor::ext::api::control {

namespace {

using pykit::arg;

// Alias spellings of prior names -> the prior name, in this order.
constexpr const char* kPriorAliases[][2] = {
    {"pc.mgamma", "pcmgamma"},
    {"pc.dof", "pcdof"},
    {"pc.alphaw", "pcalphaw"},
};

py::object normalize_prior_name(pykit::Args& a) {
    py::object name = a["name"];
    if (!PyUnicode_Check(name.ptr())) return name;
    py::object key = name.attr("strip")().attr("lower")();
    py::object aliases = a.g("_PRIOR_ALIASES");
    if (aliases.contains(key)) return aliases[key];
    return name;
}

// The family section with every prior name in canonical form, rewritten in the records
// themselves. The driver hands this pass a tree whose records are its own copies (driver.cpp).
py::object normalize_control_priors(pykit::Args& a) {
    py::object control = a["control"];
    py::object family = get(control, "family");
    if (family.is_none()) return py::none();
    py::object rename = a.g("_normalize_prior_name");
    auto rewrite = [&](py::handle record) {
        if (is_dict(record) && record.contains("prior")) record[py::str("prior")] = rename(record[py::str("prior")]);
    };
    auto walk = [&](py::handle element) {
        if (!is_dict(element)) return;
        py::object hyper = get(element, "hyper");
        if (is_list(hyper)) {
            for (py::handle record : py::list(hyper)) rewrite(record);
        } else if (is_dict(hyper)) {
            for (py::handle kv : items(hyper)) rewrite(kv[py::int_(1)]);
        }
    };
    // A tuple is one element here, not a sequence of family controls.
    if (is_list(family)) {
        for (py::handle element : py::list(family)) walk(element);
    } else {
        walk(family);
    }
    return py::none();
}

py::object is_true(pykit::Args& a) { return py::bool_(a["value"].ptr() == Py_True); }

// The answer for a numeric array, read from its buffer: NaN entries of a floating array assign
// nothing, any entry of an integer, boolean or complex array assigns. No answer for arrays of
// objects, texts or dates, whose plain values are walked instead.
std::optional<bool> numeric_array_has_assignment(const py::array& arr, py::handle np) {
    const char kind = arr.dtype().kind();
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'c') return arr.size() > 0;
    if (kind != 'f') return std::nullopt;
    // The values in float64, copied only when the array does not hold them that way already.
    pykit::F64Array values = pykit::asarray<double>(np, arr);
    pykit::ReleasedGil nogil;
    return velmor::control::has_assignment(pykit::view(values));
}

py::object link_has_assignments(pykit::Args& a) {
    py::object link = a["link"];
    if (link.is_none()) return py::bool_(false);

    py::object np = a.g("np");
    py::list values;
    if (py::isinstance(link, np.attr("ndarray"))) {
        py::array arr = py::reinterpret_borrow<py::array>(link);
        if (auto answer = numeric_array_has_assignment(arr, np)) return py::bool_(*answer);
        values = py::list(arr.attr("ravel")().attr("tolist")());
    } else if (PyList_Check(link.ptr()) || PyTuple_Check(link.ptr()) || PySet_Check(link.ptr())) {
        values = py::list(link);
    } else {
        return py::bool_(true);
    }

    py::object floating;
    for (py::handle v : values) {
        if (v.is_none()) continue;
        if (PyFloat_Check(v.ptr())) {
            if (std::isnan(PyFloat_AS_DOUBLE(v.ptr()))) continue;
            return py::bool_(true);
        }
        if (!floating) floating = np.attr("floating");
        if (py::isinstance(v, floating)) {
            const double x = PyFloat_AsDouble(v.ptr());
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (std::isnan(x)) continue;
        }
        return py::bool_(true);
    }
    return py::bool_(false);
}

// A section of the tree, or a new empty dictionary when it is missing or false.
py::object section_or_empty(py::handle control, const char* key) {
    py::object s = get(control, key);
    return pykit::truth(s) ? s : py::dict();
}

bool needs_predictor(pykit::Args& a, py::handle compute, py::handle predictor, py::handle keld) {
    py::object strict = a.g("_is_true");
    for (const char* k : {"cpo", "dic", "po", "waic"}) {
        if (pykit::truth(strict(compute.attr("get")(k)))) return true;
    }
    py::object gcpo = compute.attr("get")("control_gcpo");
    if (!pykit::truth(gcpo)) gcpo = py::dict();
    if (is_dict(gcpo) && pykit::truth(strict(gcpo.attr("get")("enable")))) return true;

    if (pykit::truth(a.g("_link_has_assignments")(predictor.attr("get")("link")))) return true;

    py::object vb = keld.attr("get")("control_vb");
    if (!pykit::truth(vb)) vb = py::dict();
    py::object enable = is_dict(vb) ? vb.attr("get")("enable") : vb;
    if (PyUnicode_Check(enable.ptr())) return true;
    return PyBool_Check(enable.ptr()) && enable.ptr() == Py_True;
}

py::object ensure_predictor_compute(pykit::Args& a) {
    py::object control = a["control"];
    py::object compute = section_or_empty(control, "compute");
    py::object predictor = section_or_empty(control, "predictor");
    py::object keld = section_or_empty(control, "keld");
    if (needs_predictor(a, compute, predictor, keld)) {
        predictor[py::str("compute")] = py::bool_(true);
        control[py::str("predictor")] = predictor;
    }
    return py::none();
}

}  // namespace

void register_priors(pykit::Module& m) {
    py::dict aliases;
    for (const auto& [alias, name] : kPriorAliases) aliases[py::str(alias)] = py::str(name);
    m.set("_PRIOR_ALIASES", aliases);

    py::object none = py::none();
    py::object control_dict = annotation("Dict[str, Any]");
    m.def("_normalize_prior_name",
          pykit::Signature{arg("name").annotate(annotation("Any"))}.returns(annotation("Any")),
          normalize_prior_name, "The prior name of an alias spelling, else `name` unchanged.");
    m.def("_normalize_control_priors",
          pykit::Signature{arg("control").dict().annotate(control_dict)}.returns(none), normalize_control_priors,
          "Rewrites alias prior names in the hyperparameter records of the family section, in place.");
    m.def("_is_true", pykit::Signature{arg("value").annotate(annotation("Any"))}.returns(annotation("bool")),
          is_true, "True only for the boolean True itself.");
    m.def("_link_has_assignments",
          pykit::Signature{arg("link").annotate(annotation("Any"))}.returns(annotation("bool")),
          link_has_assignments, "Whether the predictor's link entry assigns a likelihood to any prediction.");
    m.def("_ensure_predictor_compute",
          pykit::Signature{arg("control").dict().annotate(control_dict)}.returns(none), ensure_predictor_compute,
          "Switches the predictor's compute flag on, in place, when the run needs the predictor.");
}

}  // namespace velmor::ext::api::control
