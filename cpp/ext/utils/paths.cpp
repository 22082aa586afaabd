// Paths, directories and the user's environment, through the module's `os` and `tempfile`.
#include "common.hpp"

namespace velmor::ext::utils {

namespace {

// Backslashes become "/" only where they separate path components; on POSIX systems a
// backslash is an ordinary file-name character and the path must stay the one created.
py::object forward_slashes(const Args& a, py::object path) {
    py::object os = a.g("os");
    // os.sep is a backslash on Windows, where C:\tmp\x becomes C:/tmp/x. The home directory and
    // the temporary names made here pass through this step, while keld_dirname and keld_dir_create
    // return their paths as they are.
    if (py::str(os.attr("sep")).equal(py::str("\\"))) return path.attr("replace")("\\", "/");
    return path;
}

// An unset variable comes back as an empty text, not None, so callers can call string methods on
// it or test its truth without a separate check.
py::object environment_value(const Args& a, const char* name) {
    return a.g("os").attr("environ").attr("get")(name, "");
}

// The permission bits of an octal mode text such as "0777" or "0755".
long long mode_bits(py::handle mode) {
    // Two kinds of bad input end in the one ValueError below: a text that int(mode, 8) rejects,
    // such as '9', and a number that parses but lies out of range. '0755' gives 7*64 + 5*8 + 5 =
    // 493.
    try {
        py::object bits = py::module_::import("builtins").attr("int")(mode, 8);
        const long long v = saturating(bits);
        // The upper bound is octal, 4095 in decimal: the nine permission bits plus setuid, setgid
        // and sticky. '10000' parses to 4096 and is refused.
        if (v >= 0 && v <= 07777) return v;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    pykit::raise(PyExc_ValueError,
               join_text({text("Invalid mode "), py::repr(mode),
                          text(": expected octal permission bits such as '0777' or '0755'.")}));
}

py::object dir_create(Args& a) {
    // The mode is checked before the directory is looked up, so a bad mode raises even when there
    // is nothing to create. An existing directory is returned as it is, without a change to its
    // permissions.
    const long long mode = mode_bits(a["mode"]);
    py::object path = a["dir_path"];
    if (pykit::truth(a.g("keld_is_dir")(path))) return path;
    try {
        // With exist_ok true, a directory that another process creates between the test above and
        // this call is not an error.
        a.g("os").attr("makedirs")(path, py::arg("mode") = mode, py::arg("exist_ok") = a.flag("recursive"));
        return path;
    } catch (py::error_already_set& e) {
        // This test comes before StopOnError is read, so an exception that is_ordinary turns down
        // propagates even when the caller asked for None on failure.
        if (!pykit::is_ordinary(e)) throw;
        if (!a.flag("StopOnError")) return py::none();
        pykit::raise_in_context(PyExc_RuntimeError, join_text({text("Failed to create directory ["), path, text("]. Stop.")}), e);
    }
}

}  // namespace

void register_paths(pykit::Module& mod) {
    mod.def("keld_get_HOME", {}, [](Args& a) -> py::object {
        const bool windows = py::str(a.g("os").attr("name")).equal(py::str("nt"));
        return forward_slashes(a, environment_value(a, windows ? "USERPROFILE" : "HOME"));
    }, "keld_get_HOME()\n\nThe home directory (USERPROFILE on Windows, else HOME), or '' when unset.");

    mod.def("keld_get_USER", {}, [](Args& a) -> py::object {
        // The first non-empty value wins. USER set to an empty text is passed over, and USERNAME
        // is tried next.
        for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
            py::object v = environment_value(a, name);
            if (pykit::truth(v)) return v;
        }
        return py::str("UnknownUserName");
    }, "keld_get_USER()\n\nThe login name from USER, USERNAME or LOGNAME, else 'UnknownUserName'.");

    mod.def("keld_tempfile", {arg("pattern").str() = "file", arg("tmpdir").str().none_ok() = py::none()},
          [](Args& a) -> py::object {
              py::object tempfile = a.g("tempfile");
              py::object dir = a["tmpdir"];
              // An empty `tmpdir` means the same as None; passed on as it stands, it would not
              // name the temporary directory.
              if (dir.is_none() || !pykit::truth(dir)) dir = tempfile.attr("gettempdir")();
              py::tuple made = tempfile.attr("mkstemp")(py::arg("prefix") = a["pattern"], py::arg("dir") = dir);
              // mkstemp returns an open descriptor along with the path. Only the path is handed
              // back, so without this close each call would leak a descriptor. The file stays on
              // disk until the caller removes it.
              a.g("os").attr("close")(made[0]);
              return forward_slashes(a, made[1]);
          },
          "keld_tempfile(pattern='file', tmpdir=None)\n\nCreate a new empty file whose name begins with\n"
          "`pattern` in `tmpdir` (default: the temporary directory) and return its absolute path.");

    mod.def("keld_tempdir", {}, [](Args& a) -> py::object {
        // mkdtemp leaves removal to the caller; nothing here deletes the directory later.
        return forward_slashes(a, a.g("tempfile").attr("mkdtemp")());
    }, "keld_tempdir()\n\nCreate a new empty directory in the temporary directory and return its absolute path.");

    mod.def("keld_is_dir", {arg("dir_path").str()},
          [](Args& a) -> py::object { return a.g("os").attr("path").attr("isdir")(a["dir_path"]); },
          "keld_is_dir(dir_path)\n\nWhether `dir_path` names an existing directory.");

    mod.def("keld_dirname", {arg("path").str()}, [](Args& a) -> py::object {
        py::object os = a.g("os");
        py::object path = a["path"];
        // The two outcomes are alternatives, not steps: 'a/b/' gives 'a/b', 'a/b' gives 'a', and
        // 'a/b//' loses one separator and gives 'a/b/'. A bare name such as 'file' gives an empty
        // text.
        if (pykit::truth(path.attr("endswith")(os.attr("sep")))) {
            return path[py::slice(py::none(), py::int_(-1), py::none())];
        }
        return os.attr("path").attr("dirname")(path);
    }, "keld_dirname(path)\n\nThe path without one trailing separator, or else its directory part.");

    mod.def("keld_dir_create",
          {arg("dir_path").str(), arg("showWarnings").flag() = true, arg("recursive").flag() = true,
           arg("mode").str() = "0777", arg("StopOnError").flag() = true},
          dir_create,
          "keld_dir_create(dir_path, showWarnings=True, recursive=True, mode='0777', StopOnError=True)\n\n"
          "Make sure the directory exists, creating it and any missing parents; the new directory gets\n"
          "the octal permission bits of `mode` (less the process's file-creation mask). Returns\n"
          "`dir_path`; on failure RuntimeError, or None when `StopOnError` is false.");
}

}  // namespace velmor::ext::utils
