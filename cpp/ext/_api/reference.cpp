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

#include "velmor/core/io.hpp"
#include "velmor/core/sections/reference_names.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace velmor::ext::api {

namespace {

using pykit::arg;

constexpr const char* kRunPrefix = "keld.model";

// A reference Model.ini that holds more than this is no run's: a run writes its data to data
// files and keeps settings in Model.ini (a few kilobytes), with at most a vector of one value per
// row of the predictor (a million rows of twenty-five characters take less than half of it).
// The reader stops once it has read this much, whatever size the file reports; reading it takes
// a fraction of a second even when it is all line ends.
constexpr std::size_t kLargestReferenceBytes = std::size_t{64} << 20;

bool starts_with(const py::object& text, const char* prefix) {
    return pykit::truth(text.attr("startswith")(prefix));
}

// The directory entries of a search root. A root that exists but cannot be listed (a regular
// file, a directory without permission) raises the system's error, with a note that says where
// the search met it.
py::list root_entries(const pykit::Args& a, const py::object& root, bool from_environment) {
    try {
        return a.g("os").attr("listdir")(root);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object note =
            from_environment
                ? py::str("while listing VELMOR_REFERENCE_ROOT ('{}') for an earlier run whose data-file names to "
                          "reuse; set it to the directory that holds earlier runs, or unset it")
                      .format(root)
                : py::str("while listing '{}' for an earlier run whose data-file names to reuse (the parent of "
                          "run directories and its parent are searched); pass reuse_filenames_from to name one")
                      .format(root);
        e.value().attr("add_note")(note);
        throw;
    }
}

// A candidate of the search: the root it was found in, its entry name and its time.
struct Candidate {
    py::object root;
    py::object name;
    double mtime = 0.0;
};

// Whether the search may list and examine the roots itself: `os` and the functions of it that
// the search is written with (listdir, stat, path.exists, path.isdir) are still the ones the
// interpreter gave. Then one listing and one status per candidate give what the written
// calls would; once any of them has been replaced, the search calls them as written.
bool own_directory_access(const pykit::Args& a) {
    py::object os = a.g("os");
    if (!os.is(pykit::import("os"))) return false;
    py::object posix = pykit::import("posix");
    if (!os.attr("listdir").is(posix.attr("listdir")) || !os.attr("stat").is(posix.attr("stat"))) return false;
    py::object path = os.attr("path");
    py::object generic = pykit::import("genericpath");
    return path.attr("exists").is(generic.attr("exists")) && path.attr("isdir").is(generic.attr("isdir"));
}

// The run directories directly inside `root` as the written calls find them; nothing when the
// root cannot be opened as a directory (the written calls then decide what that means).
std::optional<std::vector<Candidate>> scan_root(const py::object& root) {
    std::string encoded;
    if (!pykit::guarded([&] { encoded = pykit::fs_path(root); })) return std::nullopt;
    if (encoded.find('\0') != std::string::npos) return std::nullopt;
    std::optional<std::vector<velmor::io::Subdirectory>> found;
    {
        pykit::ReleasedGil nogil;
        int error = 0;
        found = velmor::io::subdirectories(encoded, kRunPrefix, error);
    }
    if (!found) return std::nullopt;
    std::vector<Candidate> out;
    out.reserve(found->size());
    for (const auto& dir : *found) {
        // The name as os.listdir gives it for a text path, and the time as os.stat gives it.
        PyObject* name = PyUnicode_DecodeFSDefaultAndSize(dir.name.data(), static_cast<Py_ssize_t>(dir.name.size()));
        if (!name) throw py::error_already_set();
        const double mtime = static_cast<double>(dir.mtime_sec) + static_cast<double>(dir.mtime_nsec) * 1e-9;
        out.push_back({root, py::reinterpret_steal<py::object>(name), mtime});
    }
    return out;
}

// The run directories directly inside `root`, by the written calls.
std::vector<Candidate> list_root(const pykit::Args& a, const py::object& root, bool from_environment) {
    py::object os = a.g("os");
    py::object path = os.attr("path");
    std::vector<Candidate> out;
    if (!pykit::truth(path.attr("exists")(root))) return out;
    for (py::handle entry : root_entries(a, root, from_environment)) {
        py::object name = py::reinterpret_borrow<py::object>(entry);
        if (!starts_with(name, kRunPrefix)) continue;
        py::object candidate = path.attr("join")(root, name);
        if (!pykit::truth(path.attr("isdir")(candidate))) continue;
        try {
            out.push_back({root, name, os.attr("stat")(candidate).attr("st_mtime").cast<double>()});
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            // removed, or out of reach, since it was listed
        }
    }
    return out;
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

    std::vector<std::pair<py::object, bool>> roots;  // (root, named by VELMOR_REFERENCE_ROOT)
    roots.emplace_back(os.attr("environ").attr("get")("VELMOR_REFERENCE_ROOT"), true);
    if (!wd.is_none() && py::len(wd) > 0) {
        roots.emplace_back(wd, false);
        roots.emplace_back(py::str(a.g("Path")(wd).attr("parent")), false);  // "." for a single relative name
    }

    const bool own = own_directory_access(a);
    std::optional<Candidate> best;
    for (const auto& [root, from_environment] : roots) {
        if (root.is_none() || py::len(root) == 0) continue;
        std::optional<std::vector<Candidate>> found;
        if (own && PyUnicode_CheckExact(root.ptr())) found = scan_root(root);
        if (!found) found = list_root(a, root, from_environment);
        for (Candidate& candidate : *found) {
            if (!best || candidate.mtime > best->mtime) best = std::move(candidate);
        }
    }
    if (!best) return py::none();
    return py::str(path.attr("join")(best->root, best->name));
}

py::str text(const std::string& s) { return py::str(s.data(), s.size()); }

// Whether the system refuses to look `file` up for want of permission (EACCES: a directory on
// its way that this account may not search), as opposed to finding nothing there.
bool search_refused(const py::object& file) {
    std::string encoded;
    if (!pykit::guarded([&] { encoded = pykit::fs_path(file); }) || encoded.find('\0') != std::string::npos) {
        return false;
    }
    struct stat st;
    return ::stat(encoded.c_str(), &st) != 0 && errno == EACCES;
}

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
    if (!pykit::truth(path.attr("exists")(file))) {
        // Nothing there, or a directory on the way that this account cannot enter, which hides
        // whether there is: that is a reference that cannot be read, not a missing one.
        if (search_refused(file)) pykit::raise_os_error(EACCES, file);
        return out;
    }

    // Only a regular file is read: a FIFO or a device (which anyone may leave in a shared parent
    // of run directories) is refused at once, never waited on, and counts as no reference; so does
    // one larger than any Model.ini that a run writes. A reference that vanished since it was
    // found (another run's directory, removed at the end of that run) is no reference either,
    // without a word: no reference was found. One that cannot be opened or read raises the
    // system's error.
    auto no_reference = [&](py::object why) {
        py::object message = py::str("The reference model '{}' {}; no data-file names are reused from it.").format(file, why);
        py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_RuntimeWarning), 1);
        return out;
    };
    std::string encoded;
    if (!pykit::guarded([&] { encoded = pykit::fs_path(file); }) || encoded.find('\0') != std::string::npos) {
        return no_reference(py::str("cannot be opened"));
    }
    std::optional<velmor::sections::ReferenceNames> read;
    int error = 0;
    {
        pykit::ReleasedGil nogil;
        try {
            read = velmor::sections::read_reference_names_file(encoded, kLargestReferenceBytes);
        } catch (const velmor::Error& e) {
            error = e.kind() == velmor::Error::Kind::OS ? e.os_errno() : EIO;
        }
    }
    if (error == ENOENT || error == ENOTDIR) return out;
    if (error == EINVAL) return no_reference(py::str("is not a regular file"));
    if (error != 0) pykit::raise_os_error(error, file);
    if (!read) return no_reference(py::str("is larger than any Model.ini of a run"));
    const velmor::sections::ReferenceNames& names = *read;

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
          "names are kept. A reference that is not a regular file (a FIFO, a device) or holds more\n"
          "than any run's Model.ini gives the empty mapping and a RuntimeWarning; one that vanished\n"
          "since it was found gives the empty mapping; one that cannot be opened or read, or that\n"
          "lies in a directory this account may not enter, raises the system's OSError.");
    m.def("_resolve_reference_path",
          pykit::Signature{arg("reuse_hint").str().none_ok().annotate(optional_str),
                           arg("working_directory").str().none_ok().annotate(optional_str)}
              .returns(optional_str),
          resolve_reference_path,
          "The reference to read: the hint (its keld.model run when it holds only that), else the\n"
          "newest directory named keld.model* in VELMOR_REFERENCE_ROOT, working_directory or its\n"
          "parent; None when there is none. A root that exists but cannot be listed raises its\n"
          "OSError.");
}

}  // namespace velmor::ext::api
