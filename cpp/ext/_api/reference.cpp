// velmor._api: reuse of data-file names from an earlier run. _resolve_reference_path picks
// the reference (the caller's hint, else the newest run directory it can find);
// _parse_reference_model_ini reads that run's Model.ini into the names of its data files,
// sorted by role:
//   {"data": {"file.data", "file.weights", "file.attr", "file.lp.scale"},
//    "predictor": {"offset"}, "fixed": [names], "random": [component records]}.
//
// The file's rules are those of velmor/core/sections/reference_names.hpp; names become file
// names in the new run's data directory, so only bare file names are kept.
#include "api.hpp"

#include "velmor/core/sections/reference_names.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmor::ext::api {

namespace {

using pykit::arg;

constexpr const char* kRunPrefix = "keld.model";

bool starts_with(const py::object& text, const char* prefix) {
    return pykit::truth(text.attr("startswith")(prefix));
}

py::object resolve_reference_path(pykit::Args& a) {
    py::object os = a.g("os");
    py::object path = os.attr("path");
    const py::object& hint = a["reuse_hint"];
    const py::object& wd = a["working_directory"];

    if (!hint.is_none() && py::len(hint) > 0) {
        if (!pykit::truth(path.attr("isdir")(hint))) return hint;
        if (pykit::truth(path.attr("exists")(path.attr("join")(hint, "Model.ini")))) return hint;
        py::object run = path.attr("join")(hint, kRunPrefix);
        if (pykit::truth(path.attr("isdir")(run)) && pykit::truth(path.attr("exists")(path.attr("join")(run, "Model.ini")))) {
            return py::str(run);
        }
        return hint;
    }

    py::list roots;
    roots.append(os.attr("environ").attr("get")("VELMOR_REFERENCE_ROOT"));
    if (!wd.is_none() && py::len(wd) > 0) {
        roots.append(wd);
        roots.append(py::str(a.g("Path")(wd).attr("parent")));  // "." for a single relative name
    }

    py::object best = py::none();
    double best_time = 0.0;
    for (py::handle root_handle : roots) {
        py::object root = py::reinterpret_borrow<py::object>(root_handle);
        if (root.is_none() || py::len(root) == 0 || !pykit::truth(path.attr("exists")(root))) continue;
        py::list entries = os.attr("listdir")(root);
        for (py::handle entry : entries) {
            py::object name = py::reinterpret_borrow<py::object>(entry);
            if (!starts_with(name, kRunPrefix)) continue;
            py::object candidate = path.attr("join")(root, name);
            if (!pykit::truth(path.attr("isdir")(candidate))) continue;
            double mtime = os.attr("stat")(candidate).attr("st_mtime").cast<double>();
            if (best.is_none() || mtime > best_time) {
                best = candidate;
                best_time = mtime;
            }
        }
    }
    return best.is_none() ? best : py::str(best);
}

py::str text(const std::string& s) { return py::str(s.data(), s.size()); }

py::dict entries_dict(const velmor::sections::NamedEntries& entries) {
    py::dict out;
    for (const auto& [key, value] : entries) out[text(key)] = text(value);
    return out;
}

py::object parse_reference_model_ini(pykit::Args& a) {
    py::dict out;
    out["data"] = py::dict();
    out["predictor"] = py::dict();
    out["fixed"] = py::list();
    out["random"] = py::list();

    const py::object& reference = a["reference"];
    if (reference.is_none() || py::len(reference) == 0) return out;
    py::object path = a.g("os").attr("path");
    py::object file = reference;
    if (pykit::truth(path.attr("isdir")(file))) file = path.attr("join")(file, "Model.ini");
    if (!pykit::truth(path.attr("exists")(file))) return out;

    // Text mode reads LF, CR LF and a lone CR as line ends; undecodable bytes are dropped.
    py::object handle = a.g("open")(file, "r", py::arg("encoding") = "utf-8", py::arg("errors") = "ignore");
    py::list lines;
    try {
        lines = handle.attr("read")().attr("split")("\n");
    } catch (...) {
        handle.attr("close")();
        throw;
    }
    handle.attr("close")();

    std::vector<std::string> storage;
    storage.reserve(lines.size());
    for (py::handle line : lines) storage.push_back(line.cast<std::string>());
    std::vector<std::string_view> views(storage.begin(), storage.end());
    const velmor::sections::ReferenceNames names = velmor::sections::read_reference_names(views);

    out["data"] = entries_dict(names.data);
    py::dict predictor;
    if (names.offset) predictor["offset"] = text(*names.offset);
    out["predictor"] = predictor;
    py::list fixed;
    for (const std::string& name : names.fixed) fixed.append(text(name));
    out["fixed"] = fixed;
    py::list random;
    for (const auto& component : names.random) {
        py::dict record;
        record["name"] = text(component.name);
        py::dict entries = entries_dict(component.entries);
        entries["type"] = entries["type"].attr("lower")();  // the interpreter's lower case
        record.attr("update")(entries);
        random.append(record);
    }
    out["random"] = random;
    return out;
}

}  // namespace

void register_reference(pykit::Module& m) {
    py::object optional_str = py::str("Optional[str]");
    m.def("_parse_reference_model_ini",
          pykit::Signature{arg("reference").str().none_ok().annotate(optional_str)}.returns(py::str("Dict[str, Any]")),
          parse_reference_model_ini,
          "Read the data-file names of an earlier run's Model.ini (`reference`: the file, or a\n"
          "directory holding it) into {'data', 'predictor', 'fixed', 'random'}; only bare file\n"
          "names are kept.");
    m.def("_resolve_reference_path",
          pykit::Signature{arg("reuse_hint").str().none_ok().annotate(optional_str),
                           arg("working_directory").str().none_ok().annotate(optional_str)}
              .returns(optional_str),
          resolve_reference_path,
          "The reference to read: the hint (its keld.model run when it holds only that), else the\n"
          "newest directory named keld.model* in VELMOR_REFERENCE_ROOT, working_directory or its\n"
          "parent; None when there is none.");
}

}  // namespace velmor::ext::api
