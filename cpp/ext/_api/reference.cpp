// velmor._api: reuse of data-file names from an earlier run. _resolve_reference_path picks
// the reference (the caller's hint, else the newest run directory it can find);
// _parse_reference_model_ini reads that run's Model.ini into the names of its data files,
// sorted by role:
//   {"data": {"file.data", "file.weights", "file.attr", "file.lp.scale"},
//    "predictor": {"offset"}, "fixed": [names], "random": [component records]}.
//
// Model.ini, as read here: sections start at a line that begins and ends with "!" and end at
// the next header or at an empty line; key lines begin with the key, one blank and "=".
// Names become file names in the new run's data directory, so only bare file names are kept.
#include "api.hpp"

#include <array>
#include <string>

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

// The name of a key line: the text after the first "=", stripped, from its last "/" on.
py::object extract_name(const py::object& line) {
    py::object value = line.attr("split")("=", 1)[py::int_(1)].attr("strip")();
    if (pykit::truth(value.attr("__contains__")("/"))) return value.attr("rsplit")("/", 1)[py::int_(1)];
    return value;
}

// A name read from an earlier run is used as a file name inside the new run's data
// directory: only a bare file name may pass, never a path, "." or "..", or a name that would
// break a line of Model.ini.
bool is_bare_file_name(const py::object& name) {
    std::string s = name.cast<std::string>();
    if (s.empty() || s == "." || s == "..") return false;
    return s.find_first_of(std::string("/\\\n\r\0", 5)) == std::string::npos;
}

enum class Section { None, Data, Predictor, Component };

struct Reader {
    py::dict data;
    py::dict predictor;
    py::list fixed;
    py::list random;
    bool fixed_broken = false;  // a bad name ends the positional list of fixed-effect names
    Section kind = Section::None;
    py::object record = py::none();

    void close() {
        if (!record.is_none()) {
            py::object type = record.attr("get")("type");
            if (!type.is_none() && py::len(type) > 0 && !type.attr("lower")().equal(py::str("linear"))) {
                random.append(record);
            }
        }
        record = py::none();
    }

    void header(const py::object& line) {
        close();
        py::object name = line[py::slice(1, py::len(line) > 1 ? py::len(line) - 1 : 1, 1)];
        if (starts_with(name, "KELD.Data")) {
            kind = Section::Data;
        } else if (name.equal(py::str("Predictor"))) {
            kind = Section::Predictor;
        } else if (starts_with(name, "KELD.")) {
            kind = Section::None;
        } else {
            kind = Section::Component;
            py::dict r;
            r["name"] = name;
            record = r;
        }
    }

    static void set_name(py::dict target, const char* key, const py::object& line) {
        py::object name = extract_name(line);
        if (is_bare_file_name(name)) {
            target[key] = name;
        } else if (target.contains(key)) {
            PyDict_DelItemString(target.ptr(), key);  // the default name, not an earlier section's
        }
    }

    void key_line(const py::object& line) {
        switch (kind) {
            case Section::None: return;
            case Section::Data: {
                static constexpr std::array<std::pair<const char*, const char*>, 4> keys{{
                    {"filename =", "file.data"},
                    {"weights =", "file.weights"},
                    {"attributes =", "file.attr"},
                    {"lpscale =", "file.lp.scale"},
                }};
                for (const auto& [prefix, key] : keys) {
                    if (starts_with(line, prefix)) return set_name(data, key, line);
                }
                return;
            }
            case Section::Predictor:
                if (starts_with(line, "offset =")) set_name(predictor, "offset", line);
                return;
            case Section::Component: {
                py::dict r = record;
                if (starts_with(line, "type =")) {
                    r["type"] = line.attr("split")("=", 1)[py::int_(1)].attr("strip")().attr("lower")();
                    return;
                }
                if (starts_with(line, "covariates =")) {
                    if (r.attr("get")("type").equal(py::str("linear"))) {
                        py::object name = extract_name(line);
                        if (fixed_broken) return;
                        if (is_bare_file_name(name)) {
                            fixed.append(name);
                        } else {
                            // The list is read by position: one dropped name would shift
                            // every later column onto another column's file.
                            fixed_broken = true;
                        }
                    } else {
                        set_name(r, "covariates", line);
                    }
                    return;
                }
                static constexpr std::array<std::pair<const char*, const char*>, 4> keys{{
                    {"locations =", "locations"},
                    {"id.names =", "id.names"},
                    {"weights =", "weights"},
                    {"extraconstraint =", "extraconstraint"},
                }};
                for (const auto& [prefix, key] : keys) {
                    if (starts_with(line, prefix)) return set_name(r, key, line);
                }
                return;
            }
        }
    }
};

py::object parse_reference_model_ini(pykit::Args& a) {
    Reader reader;
    py::dict out;
    out["data"] = reader.data;
    out["predictor"] = reader.predictor;
    out["fixed"] = reader.fixed;
    out["random"] = reader.random;

    const py::object& reference = a["reference"];
    if (reference.is_none() || py::len(reference) == 0) return out;
    py::object path = a.g("os").attr("path");
    py::object file = reference;
    if (pykit::truth(path.attr("isdir")(file))) file = path.attr("join")(file, "Model.ini");
    if (!pykit::truth(path.attr("exists")(file))) return out;

    py::object handle = a.g("open")(file, "r", py::arg("encoding") = "utf-8", py::arg("errors") = "ignore");
    py::object lines;
    try {
        lines = handle.attr("readlines")();
    } catch (...) {
        handle.attr("close")();
        throw;
    }
    handle.attr("close")();

    for (py::handle raw : lines) {
        py::object line = raw.attr("strip")();
        if (py::len(line) == 0) {
            reader.close();
            reader.kind = Section::None;
        } else if (starts_with(line, "!") && pykit::truth(line.attr("endswith")("!"))) {
            reader.header(line);
        } else {
            reader.key_line(line);
        }
    }
    reader.close();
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
