// The control tree: the user's control dictionary merged section by section over the defaults.
//
// Keys written with dots are stored with underscores. Each merged section records its own name
// under "__control__" (unless the defaults bring one) and, under "__user_keys__", the sorted
// tuple of the keys that the user set in it. The tree and every merged dictionary are new; the
// values in them are the user's or the defaults' own objects, never copies.
#include "control.hpp"

#include <string_view>

namespace velmor::ext::api::control {

namespace {

using pykit::arg;

bool is_control_key(py::handle key) {
    int eq = PyObject_RichCompareBool(key.ptr(), py::str("__control__").ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

py::object normalize_keys(pykit::Args& a) {
    py::dict out;
    for (py::handle kv : items(a["d"])) {
        py::handle key = kv[py::int_(0)];
        if (is_control_key(key)) continue;
        out[underscored_key(key)] = kv[py::int_(1)];
    }
    return out;
}

py::object recursive_merge(pykit::Args& a) {
    py::dict result = py::reinterpret_steal<py::dict>(PyDict_Copy(a["default"].ptr()));
    if (!result) throw py::error_already_set();
    for (py::handle kv : items(a["user"])) {
        py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
        if (is_control_key(key)) continue;
        if (is_dict(value)) {
            PyObject* current = PyDict_GetItemWithError(result.ptr(), key.ptr());
            if (!current && PyErr_Occurred()) throw py::error_already_set();
            if (current && PyDict_Check(current)) {
                py::object base = py::reinterpret_borrow<py::object>(current);
                result[key] = a.g("_recursive_merge")(base, a.g("_normalize_keys")(value));
                continue;
            }
        }
        result[key] = value;
    }
    return result;
}

// The key that `fixed` derives in `keld`: a true correlation_matrix asks the engine for the
// correlations of the fixed effects. Any ordinary error leaves the tree as it was.
void derive_correlation_flag(py::object& tree) {
    guarded([&] {
        py::object fixed = get(tree, "fixed");
        if (!pykit::truth(fixed)) fixed = py::dict();
        py::object c = fixed.attr("get")("correlation_matrix", false);
        if (!pykit::truth(c)) return;
        py::object keld = get(tree, "keld");
        if (!pykit::truth(keld)) keld = py::dict();
        keld[py::str("lincomb_derived_correlation_matrix")] = py::bool_(true);
        tree[py::str("keld")] = keld;
    });
}

py::object apply_control_defaults(pykit::Args& a) {
    py::object control = a["control"];
    py::object normalize_keys = a.g("_normalize_keys");
    py::object tree = normalize_keys(pykit::truth(control) ? control : py::dict());

    // One section over a fresh result of its factory.
    auto merge = [&](const char* factory, const char* key) {
        py::object raw = tree.contains(key) ? py::object(tree[key]) : py::object(py::dict());
        py::object user = is_dict(raw) ? normalize_keys(raw) : py::dict();
        py::object merged = a.g("_recursive_merge")(a.g(factory)(), user);
        if (!merged.contains("__control__")) merged[py::str("__control__")] = py::str(key);
        py::list user_keys(user);
        if (PyList_Sort(user_keys.ptr()) < 0) throw py::error_already_set();
        merged[py::str("__user_keys__")] = py::tuple(user_keys);
        return merged;
    };

    for (std::size_t i = 0; i < kMergedControlSections; ++i) {
        const char* key = kControlSections[i];
        // A per-family list stays as the user gave it, until the families are known.
        if (std::string_view(key) == "family" && tree.contains(key) && is_list(py::object(tree[key]))) continue;
        tree[py::str(key)] = merge(control_default_factory(key).c_str(), key);
    }
    for (const char* key : {"lincomb", "update"}) {
        if (!tree.contains(key)) tree[py::str(key)] = py::dict();
    }
    for (const char* key : {"debug", "only_hyperparam"}) {
        if (!tree.contains(key)) tree[py::str(key)] = py::bool_(false);
    }
    derive_correlation_flag(tree);

    py::object family = tree["family"];
    if (is_dict(family)) a.g("_merge_family_hyper_defaults")(family, a["primary_family"]);
    return tree;
}

}  // namespace

}  // namespace velmor::ext::api::control

namespace velmor::ext::api {

py::object underscored_key(py::handle key) {
    if (PyUnicode_CheckExact(key.ptr())) {
        PyObject* r = PyUnicode_Replace(key.ptr(), py::str(".").ptr(), py::str("_").ptr(), -1);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    // Where the interpreter would meet a key without replace(): its own error type, with a
    // message that says what the key should be.
    if (!PyUnicode_Check(key.ptr())) {
        pykit::raise(PyExc_AttributeError, py::str("control keys must be texts (str), not {}: {!r}")
                                          .format(py::type::of(key).attr("__name__"), key));
    }
    return key.attr("replace")(".", "_");
}

}  // namespace velmor::ext::api

namespace velmor::ext::api::control {

void register_tree(pykit::Module& m) {
    py::object control_dict = annotation("Dict[str, Any]");
    m.def("_normalize_keys", pykit::Signature{arg("d").dict().annotate(control_dict)}.returns(control_dict),
          normalize_keys, "A new dictionary: the keys of `d` with '.' replaced by '_', '__control__' dropped.");
    m.def("_recursive_merge",
          pykit::Signature{arg("default").dict().annotate(control_dict), arg("user").dict().annotate(control_dict)}
              .returns(control_dict),
          recursive_merge, "A new dictionary: `user` merged over `default`, nested dictionaries merged in turn.");
    m.def("_apply_control_defaults",
          pykit::Signature{arg("control").dict().none_ok().annotate(annotation("Optional[Dict[str, Any]]")),
                           (arg("primary_family").str().none_ok().annotate(annotation("Optional[str]")) = py::none())}
              .returns(control_dict),
          apply_control_defaults,
          "The complete control tree of a run: every section merged over its defaults, with the keys the user "
          "set.");
}

}  // namespace velmor::ext::api::control
