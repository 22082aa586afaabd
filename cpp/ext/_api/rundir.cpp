// velmor._api: run directories. Every run works in a directory of its own below one parent:
// "keld.model" or "keld.model-<n>" (the smallest free n) for kept runs, "keld.model-" and ten
// random characters for throw-away runs. Nothing here deletes anything.
//
// A name is claimed by creating its directory, which fails when the name is taken: runs in
// several threads or processes that share a parent never get one directory, and a kept run
// whose first free name was taken meanwhile takes the next one.
//
// The default parent is "work" beside the engine, inside the installed package. Where that tree
// cannot be written (an installation of another account, a read-only image), runs go to a
// directory of the account's own under the system's temporary directory instead; the first
// such run of a process says so.
#include "api.hpp"

#include "velmor/core/held_path.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <sys/types.h>

namespace velmor::ext::api {

namespace {

using pykit::arg;

// Fresh throw-away names are drawn this many times before giving up: a collision of ten
// characters from 36 needs a crowded parent, so repeated collisions mean something else is
// wrong (for example a file system that reports every name as taken).
constexpr int kThrowAwayAttempts = 32;
constexpr int kThrowAwayLength = 10;
constexpr const char* kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// Creates `parent` with its missing ancestors; VelmorError naming it when the system refuses.
void prepare_parent(pykit::Args& a, const py::object& parent) {
    try {
        parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // The path may hold lone surrogates (a name on disk that is not UTF-8).
        py::object message =
            py::str("Failed to prepare Velmor working directory at '{}': {}").format(parent, e.value());
        raise_from_text(a.g("VelmorError"), message, e);
    }
}

// Whether this process can make its run directories in `dir`, creating it when missing.
bool writable_directory(const pykit::Args& a, const py::object& dir) {
    py::object os = a.g("os");
    try {
        dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    py::object mode = py::object(os.attr("W_OK")) | py::object(os.attr("X_OK"));
    return pykit::truth(os.attr("access")(dir, mode));
}

// The temporary directory, resolved once with every step of the way judged (held_path.hpp): a
// directory that others may write without the sticky bit, a directory of another account (its
// owner may rename what it holds whatever its mode) or a link that another account may replace
// would let that account rename velmor-<uid>, or a directory or link on its way, and put its own
// in its place while runs use it. The directories judged are those the path runs through as
// given, the directory of each link included; the rest of the work uses the resolved path, whose
// every step only this account and the superuser may change, so it leads where it was judged.
py::object held_temporary_directory(pykit::Args& a, const py::object& tmp, const py::object& home, uid_t account) {
    const std::string given = pykit::fs_path(tmp);
    velmor::io::HeldPath held;
    int error = 0;
    {
        pykit::ReleasedGil nogil;
        try {
            if (given.find('\0') != std::string::npos) throw velmor::Error::os(EINVAL, given);
            held = velmor::io::resolve_held_path(given, account);
        } catch (const velmor::Error& e) {
            error = e.kind() == velmor::Error::Kind::OS ? e.os_errno() : EIO;
        }
    }
    if (error != 0) pykit::raise_os_error(error, py::str(tmp));
    if (held.refusal) {
        const std::string& step = held.refusal->path;
        py::object where = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(step.data(), static_cast<Py_ssize_t>(step.size())));
        if (!where) throw py::error_already_set();
        const char* why = "";
        switch (held.refusal->fault) {
            case velmor::io::HolderFault::SharedNotSticky:
                why = "may be written by other accounts and is not sticky";
                break;
            case velmor::io::HolderFault::OtherOwner:
                why = "belongs to another account, which may rename what it holds";
                break;
            case velmor::io::HolderFault::OtherOwnersLink:
                why = "is a link of another account, which may replace it";
                break;
        }
        raise_velmor_error(a, py::str("Failed to prepare Velmor working directory at '{}': '{}' {}; set TMPDIR to a "
                                      "directory of this account, or pass working_directory to choose another "
                                      "parent of run directories.")
                                  .format(home, where, why));
    }
    py::object resolved = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(held.resolved.data(), static_cast<Py_ssize_t>(held.resolved.size())));
    if (!resolved) throw py::error_already_set();
    return a.g("Path")(resolved);
}

// The account's own parent under the system's temporary directory: <tmp>/velmor-<uid>/work. The
// directory velmor-<uid> is made private; one that another account made, or that others may
// write to, is refused, since its runs' files would be theirs to change, and so is one in a
// directory that others may change (held_temporary_directory). Messages name the directory as
// the temporary directory's path gives it.
py::object account_parent(pykit::Args& a) {
    py::object os = a.g("os");
    py::object Path = a.g("Path");
    py::object uid = os.attr("getuid")();
    py::str name = py::str("velmor-") + py::str(uid);
    py::object tmp = Path(pykit::import("tempfile").attr("gettempdir")());
    if (!pykit::truth(tmp.attr("is_absolute")())) tmp = Path.attr("cwd")() / tmp;
    py::object home = tmp / name;
    try {
        py::object own = held_temporary_directory(a, tmp, home, uid.cast<uid_t>()) / name;
        own.attr("mkdir")(py::arg("mode") = 0700, py::arg("exist_ok") = true);
        py::object st = os.attr("lstat")(own);
        py::object stat = pykit::import("stat");
        py::object mode = st.attr("st_mode"), owner = st.attr("st_uid");
        const bool mine = pykit::truth(stat.attr("S_ISDIR")(mode)) && owner.equal(uid) && (mode.cast<long long>() & 022) == 0;
        if (!mine) {
            raise_velmor_error(a, py::str("Failed to prepare Velmor working directory at '{}': it is not a private "
                                          "directory of this account; pass working_directory to choose another "
                                          "parent of run directories.")
                                      .format(home));
        }
        return own / py::str("work");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object message = py::str("Failed to prepare Velmor working directory at '{}': {}").format(home, e.value());
        raise_from_text(a.g("VelmorError"), message, e);
    }
}

// Whether this process has said that its runs go to the account's parent.
std::atomic<bool> told_account_parent{false};

py::object resolve_work_parent(pykit::Args& a) {
    py::object Path = a.g("Path");
    const py::object& wd = a["working_directory"];
    // None and the empty text both mean "not given".
    if (pykit::truth(wd)) {
        py::object parent = Path(wd).attr("expanduser")();
        if (!pykit::truth(parent.attr("is_absolute")())) parent = Path.attr("cwd")() / parent;
        prepare_parent(a, parent);
        return parent.attr("resolve")();
    }
    py::object parent = Path(call(a, "_default_keld_path")) / py::str("work");
    if (!pykit::truth(parent.attr("is_absolute")())) parent = Path.attr("cwd")() / parent;
    if (writable_directory(a, parent)) return parent.attr("resolve")();

    py::object fallback = account_parent(a);
    prepare_parent(a, fallback);
    if (!told_account_parent.exchange(true)) {
        py::object message = py::str("The engine's run directory '{}' cannot be created or written; runs go to '{}' "
                                     "instead. Pass working_directory to choose the parent of run directories.")
                                 .format(parent, fallback);
        pykit::import("warnings").attr("warn")(message, py::handle(PyExc_RuntimeWarning), 1);
    }
    return fallback.attr("resolve")();
}

py::object ensure_workdir(pykit::Args& a) {
    py::object parent = call(a, "_resolve_work_parent", a["working_directory"]);
    auto claim = [](const py::object& dir) { dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = false); };

    if (a.flag("keep")) {
        for (long long counter = 0;; ++counter) {
            py::object candidate =
                parent / py::str(counter == 0 ? std::string("keld.model") : "keld.model-" + std::to_string(counter));
            try {
                claim(candidate);
                return py::str(candidate);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileExistsError)) throw;
            }
        }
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
          "engine directory's 'work' directory when it is None or ''. Where that cannot be\n"
          "created or written, <tempdir>/velmor-<uid>/work, said once per process in a\n"
          "RuntimeWarning; VelmorError where another account could change the way to it.");
    m.def("_ensure_workdir",
          pykit::Signature{arg("keep").flag().annotate(py::str("bool")),
                           arg("working_directory").str().none_ok().annotate(optional_str)}
              .returns(py::str("str")),
          ensure_workdir,
          "Create one new run directory below the parent and return its path: the first\n"
          "'keld.model' or 'keld.model-<n>' that can be created when keep is true, else\n"
          "'keld.model-' and ten random characters.");
    m.def("_mk_subdirs",
          pykit::Signature{arg("keld_dir").str().annotate(py::str("str"))}.returns(py::str("Tuple[str, str, str]")),
          mk_subdirs,
          "Create keld_dir/data.files; return (data directory, results template, Model.ini path).");
}

}  // namespace velmor::ext::api
