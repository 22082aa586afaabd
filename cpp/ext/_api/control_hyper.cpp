// Hyperparameter overrides and the model registry's hyperparameter records.
//
// A user sets hyperparameters in a `hyper` entry (a dictionary keyed by name or theta number,
// or a list of records) and in the top-level `initial`, `fixed`, `prior` and `param`. The
// override is reduced to {key: record of those four fields}; the registry applies it to the
// model's own records, which replace `hyper` in place. Whatever fails in the registry leaves the
// user's dictionary exactly as it was.
#include "control.hpp"

#include <string>

namespace velmor::ext::api::control {

namespace {

using pykit::arg;

constexpr const char* kOverrideFields[] = {"initial", "fixed", "prior", "param"};

// The fields of `record` that an override keeps, in the record's order, values unchanged.
py::dict filtered(py::handle record, py::handle fields) {
    py::dict out;
    for (py::handle kv : items(record)) {
        py::handle key = kv[py::int_(0)];
        if (fields.contains(key)) out[key] = kv[py::int_(1)];
    }
    return out;
}

py::object filter_values(pykit::Args& a) { return filtered(a["entry"], a.g("_FAMILY_HYPER_KEYS")); }

// The key of the `number`-th record of a list override: its theta number, else its first true
// name field, else its position.
py::str list_item_key(py::handle record, std::size_t number) {
    py::object theta = get(record, "theta");
    if (!theta.is_none()) {
        py::object n;
        if (guarded([&] { n = pykit::to_int(theta); })) return py::str("theta" + pykit::str(n));
    }
    for (const char* field : {"name", "short_name", "id", "key"}) {
        py::object v = get(record, field);
        if (pykit::truth(v)) return py::str(v);
    }
    return py::str("theta" + std::to_string(number));
}

py::object normalize_family_hyper_override(pykit::Args& a) {
    py::object spec = a["hyper_spec"];
    if (!pykit::truth(spec)) return py::none();
    py::object fields = a.g("_FAMILY_HYPER_KEYS");
    py::dict out;
    if (is_dict(spec)) {
        for (py::handle kv : items(spec)) {
            py::handle value = kv[py::int_(1)];
            if (!is_dict(value)) continue;
            py::dict record = filtered(value, fields);
            if (!record.empty()) out[py::str(kv[py::int_(0)])] = record;
        }
    } else if (PyList_Check(spec.ptr()) || PyTuple_Check(spec.ptr())) {
        std::size_t number = 0;
        for (py::handle item : spec) {
            ++number;
            if (!is_dict(item)) continue;
            py::dict record = filtered(item, fields);
            if (!record.empty()) out[list_item_key(item, number)] = record;
        }
    } else {
        return py::none();
    }
    if (out.empty()) return py::none();
    return out;
}

// Replaces target["hyper"] by the registry's records of `model` in `section` with the user's
// settings applied. An unknown model or an ordinary error of the registry changes nothing.
void merge_registry_defaults(const pykit::Args& a, py::handle target, py::handle model, const char* section) {
    py::object registry, properties;
    if (!guarded([&] {
            registry = a.g("_MODELS_DB");
            properties = registry.attr("get_model_properties")(model, section, py::arg("stop_on_error") = false);
        })) {
        return;
    }
    if (!pykit::truth(properties)) return;

    py::object records;
    if (!guarded([&] {
            py::dict kwargs;
            kwargs["model"] = model;
            kwargs["section"] = section;
            kwargs["hyper"] = a.g("_normalize_family_hyper_override")(get(target, "hyper"));
            for (const char* field : kOverrideFields) kwargs[field] = get(target, field);
            records = registry.attr("set_hyper")(**kwargs);
        })) {
        return;
    }
    target[py::str("hyper")] = new_list(records.attr("values")());
}

py::object merge_family_hyper_defaults(pykit::Args& a) {
    py::object name = a["family_name"];
    if (name.is_none() || PyUnicode_GET_LENGTH(name.ptr()) == 0) return py::none();
    merge_registry_defaults(a, a["family_ctrl"], name, "likelihood");
    return py::none();
}

py::object merge_random_hyper_defaults(pykit::Args& a) {
    py::object spec = a["random_spec"];
    py::object model = get(spec, "model");
    if (!pykit::truth(model)) return py::none();
    py::object name = py::str(model).attr("lower")();
    merge_registry_defaults(a, spec, name, "latent");
    return py::none();
}

}  // namespace

void register_hyper(pykit::Module& m) {
    py::set fields;
    for (const char* field : kOverrideFields) fields.add(py::str(field));
    m.set("_FAMILY_HYPER_KEYS", fields);

    py::object control_dict = annotation("Dict[str, Any]");
    m.def("_filter_values", pykit::Signature{arg("entry").dict().annotate(control_dict)}.returns(control_dict),
          filter_values, "The fields of `entry` that a hyperparameter override keeps: initial, fixed, prior, param.");
    m.def("_normalize_family_hyper_override",
          pykit::Signature{arg("hyper_spec").annotate(annotation("Any"))}.returns(
              annotation("Optional[Dict[str, Dict[str, Any]]]")),
          normalize_family_hyper_override,
          "The user's hyperparameter settings as {key: {initial, fixed, prior, param}}, or None when none are "
          "left.");
    m.def("_merge_family_hyper_defaults",
          pykit::Signature{arg("family_ctrl").dict().annotate(control_dict),
                           arg("family_name").str().none_ok().annotate(annotation("Optional[str]"))}
              .returns(py::none()),
          merge_family_hyper_defaults,
          "Replaces family_ctrl['hyper'], in place, by the registry's records of the likelihood with the user's "
          "settings.");
    m.def("_merge_random_hyper_defaults",
          pykit::Signature{arg("random_spec").dict().annotate(control_dict)}.returns(py::none()),
          merge_random_hyper_defaults,
          "Replaces random_spec['hyper'], in place, by the registry's records of the latent model with the "
          "component's settings.");
}

}  // namespace velmor::ext::api::control
