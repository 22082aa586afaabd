// velmor._api: run directories. Every run works in a directory of its own below one parent:
// "keld.model" or "keld.model-<n>" (the smallest free n) for kept runs, "keld.model-" and ten
// random characters for throw-away runs. Nothing here deletes anything.
#include "api.hpp"

#include <string>

namespace velmor::ext::api {

namespace {

using pykit::arg;

// Fresh throw-away names are drawn this many times before giving up: a collision of ten
// characters from 36 needs a crowded parent, so repeated collisions mean something else is
// wrong (for example a file system that reports every name as taken).
constexpr int kThrowAwayAttempts = 32;
constexpr int kThrowAwayLength = 10;
constexpr const char* kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

py::object resolve_work_parent(pykit::Args& a) {
    py::object Path = a.g("Path");
    const py::object& wd = a["working_directory"];
    // None and the empty text both mean "not given".
    py::object parent;
    if (pykit::truth(wd)) {
        parent = Path(wd).attr("expanduser")();
    } else {
        parent = Path(call(a, "_default_keld_path")) / py::str("work");
    }
    if (!pykit::truth(parent.attr("is_absolute")())) parent = Path.attr("cwd")() / parent;
    try {
        parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // The path may hold lone surrogates (a name on disk that is not UTF-8).
        py::object message =
            py::str("Failed to prepare Velmor working directory at '{}': {}").format(parent, e.value());
        raise_from_text(a.g("VelmorError"), message, e);
    }
    return parent.attr("resolve")();
}

py::object ensure_workdir(pykit::Args& a) {
    py::object parent = call(a, "_resolve_work_parent", a["working_directory"]);
    auto claim = [](const py::object& dir) { dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = false); };

    if (a.flag("keep")) {
        py::object candidate = parent / py::str("keld.model");
        for (long long counter = 1; pykit::truth(candidate.attr("exists")()); ++counter) {
            candidate = parent / py::str("keld.model-" + std::to_string(counter));
        }
        claim(candidate);
        return py::str(candidate);
    }

    py::object rng = a.g("_NAME_RANDOM");
    for (int attempt = 0; attempt < kThrowAwayAttempts; ++attempt) {
        py::object suffix =
            py::str("").attr("join")(rng.attr("choices")(kNameAlphabet, py::arg("k") = kThrowAwayLength));
        py::object candidate = parent / (py::str("keld.model-") + suffix);
        try {
            claim(candidate);
            return py::str(candidate);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
    raise_velmor_error(a, "Unable to allocate a unique Velmor working directory.");
}

py::object mk_subdirs(pykit::Args& a) {
    py::object path = a.g("os").attr("path");
    const py::object& keld_dir = a["keld_dir"];
    py::object data_dir = path.attr("join")(keld_dir, "data.files");
    a.g("os").attr("makedirs")(data_dir, py::arg("exist_ok") = true);
    return py::make_tuple(data_dir, path.attr("join")(keld_dir, "results.files-%10.10d"),
                          path.attr("join")(keld_dir, "Model.ini"));
}

}  // namespace

void register_rundir(pykit::Module& m) {
    py::object optional_str = py::str("Optional[str]");
    m.def("_resolve_work_parent",
          pykit::Signature{arg("working_directory").str().none_ok().annotate(optional_str)}.returns(py::str("Path")),
          resolve_work_parent,
          "The parent directory of run directories, created if missing and returned resolved:\n"
          "working_directory (a leading ~ expanded, relative to the current directory), or the\n"
          "engine directory's 'work' directory when it is None or ''.");
    m.def("_ensure_workdir",
          pykit::Signature{arg("keep").flag().annotate(py::str("bool")),
                           arg("working_directory").str().none_ok().annotate(optional_str)}
              .returns(py::str("str")),
          ensure_workdir,
          "Create one new run directory below the parent and return its path: the first free\n"
          "'keld.model' or 'keld.model-<n>' when keep is true, else 'keld.model-' and ten random\n"
          "characters.");
    m.def("_mk_subdirs",
          pykit::Signature{arg("keld_dir").str().annotate(py::str("str"))}.returns(py::str("Tuple[str, str, str]")),
          mk_subdirs,
          "Create keld_dir/data.files; return (data directory, results template, Model.ini path).");
}

}  // namespace velmor::ext::api
