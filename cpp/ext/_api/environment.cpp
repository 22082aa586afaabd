// velmor._api: what the engine finds around it. The engine directory and the six KELD_
// variables (left set after a run), the threading and allocator variables that are put under
// control for one run and given back afterwards, the `environment` file that records the
// engine's environment in the run directory, and the engine's thread argument.
//
// Every change goes through os.environ, so Python, the file and the child process agree.
#include "driver.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>

namespace velmor::ext::api {

namespace {

using pykit::arg;

py::object environ_mapping(const pykit::Args& a) { return a.g("os").attr("environ"); }
py::object ospath(const pykit::Args& a) { return a.g("os").attr("path"); }

// Variables saved, removed or set, and restored around one run, in that order.
constexpr std::array<const char*, 11> kControlledVars{
    "OMP_NUM_THREADS",          "OMP_SCHEDULE",        "OMP_MAX_ACTIVE_LEVELS", "MIMALLOC_ARENA_EAGER_COMMIT",
    "MIMALLOC_PURGE_DELAY",     "MIMALLOC_PURGE_DECOMMITS", "MIMALLOC_SHOW_STATS", "MIMALLOC_VERBOSE",
    "MIMALLOC_SHOW_ERRORS",     "MALLOC_CONF",         "TSAN_OPTIONS",
};

static_assert(std::tuple_size_v<InheritedValues> == kControlledVars.size());

// The allocator and sanitizer settings in force while the engine runs: commit arenas eagerly
// and never give memory back during the run (the engine allocates and frees large blocks in
// every iteration), and keep the allocators quiet on the engine's output.
constexpr std::array<std::pair<const char*, const char*>, 8> kAllocatorDefaults{{
    {"MIMALLOC_ARENA_EAGER_COMMIT", "1"},
    {"MIMALLOC_PURGE_DELAY", "-1"},
    {"MIMALLOC_PURGE_DECOMMITS", "0"},
    {"MIMALLOC_SHOW_STATS", "0"},
    {"MIMALLOC_VERBOSE", "0"},
    {"MIMALLOC_SHOW_ERRORS", "0"},
    {"MALLOC_CONF", "abort_conf:true,metadata_thp:always,dirty_decay_ms:-1,percpu_arena:percpu"},
    {"TSAN_OPTIONS", "ignore_noninstrumented_modules=1"},
}};

py::object package_root(pykit::Args& a) {
    py::object path = ospath(a);
    return path.attr("dirname")(path.attr("abspath")(a.g("__file__")));
}

py::object default_keld_path(pykit::Args& a) {
    py::object path = ospath(a);
    py::object configured = environ_mapping(a).attr("get")("KELD_PATH");
    if (pykit::truth(configured) && pykit::truth(path.attr("isdir")(configured))) return configured;
    py::object root = call(a, "_package_root");
    py::object bin = path.attr("join")(root, "bin");
    if (pykit::truth(path.attr("isdir")(bin))) return bin;
    return root;
}

py::object keld_set_environment(pykit::Args& a) {
    py::object env = environ_mapping(a);
    // All six values are computed before any variable is set.
    std::array<std::pair<const char*, py::object>, 6> values{{
        {"KELD_PATH", call(a, "_default_keld_path")},
        {"KELD_OS", call(a, "keld_os_type")},
        {"KELD_VERSION", call(a, "keld_version", "version")},
        {"KELD_RVERSION", py::str("Python ") + py::str(a.g("platform").attr("python_version")())},
        {"KELD_RHOME", env.attr("get")("KELD_RHOME", a.g("sys").attr("prefix"))},
        {"KELD_MALLOC_LIB", env.attr("get")("KELD_MALLOC_LIB", "mi")},
    }};
    for (auto& [name, value] : values) {
        if (!value.is_none()) env[py::str(name)] = py::str(value);
    }
    return py::none();
}

py::object keld_run_environment_set(pykit::Args& a) {
    py::object env = environ_mapping(a);
    py::dict saved = controlled_values(a);
    for (const char* name : kControlledVars) env.attr("pop")(name, py::none());
    py::dict defaults = a.g("_MIMALLOC_DEFAULTS");
    for (auto item : defaults) env[item.first] = item.second;
    return saved;
}

py::object keld_run_environment_unset(pykit::Args& a) {
    py::object env = environ_mapping(a);
    py::dict saved = a["saved"];
    for (auto item : saved) {
        if (pykit::truth(item.second)) {
            env[item.first] = item.second;
        } else {
            env.attr("pop")(item.first, py::none());
        }
    }
    return py::none();
}

// The value between single quotes as a POSIX shell reads it back: a quote inside the value
// closes the quoting, is written escaped and reopens it.
py::object shell_quoted(py::handle value) {
    return py::str("'") + py::str(value).attr("replace")("'", "'\\''") + py::str("'");
}

py::object write_environment_file(pykit::Args& a) {
    py::object env = environ_mapping(a);
    py::object path = ospath(a).attr("join")(a["keld_dir"], "environment");
    py::object pattern = a.g("_ENV_EXPORT_PATTERN");
    // Only names that a shell takes as a plain variable name reach the file: the file is
    // meant to be sourced, and a name is outside input that must not become a command.
    py::object shell_name = a.g("re").attr("compile")("[A-Za-z_][A-Za-z0-9_]*");
    py::object out = a.g("open")(path, "w", py::arg("encoding") = "utf-8");
    try {
        py::list names = a.g("sorted")(env.attr("keys")());
        for (py::handle name : names) {
            if (!pykit::truth(pattern.attr("match")(name))) continue;
            if (!pykit::truth(shell_name.attr("fullmatch")(name))) continue;
            py::object value = env.attr("get")(name, "");
            out.attr("write")(py::str("export ") + py::str(name) + py::str("=") + shell_quoted(value) +
                              py::str("\n"));
        }
    } catch (...) {
        out.attr("close")();
        throw;
    }
    out.attr("close")();
    return path;
}

// Whole numbers only: digits as str.isdigit knows them.
bool all_digits(const py::object& text) { return pykit::truth(text.attr("isdigit")()); }

py::object num_threads_to_arg(pykit::Args& a) {
    const py::object& value = a["num_threads"];
    if (value.is_none()) return py::str("0:1");
    py::object s = py::str(value).attr("replace")("L", "").attr("strip")();
    const py::ssize_t n = py::len(s);
    if (n == 0) return py::str("0:1");

    try {
        py::object threads = pykit::to_int(s);
        if (threads > py::int_(0)) return py::str(threads) + py::str(":1");
        return py::str("0:1");
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
    }

    if (pykit::truth(s.attr("startswith")(":"))) {
        py::object rest = s[py::slice(1, n, 1)];
        if (py::len(rest) > 0 && all_digits(rest)) {
            py::object processors = py::int_(0);
            try {
                py::object count = a.g("os").attr("cpu_count")();
                if (!count.is_none()) processors = count;
            } catch (py::error_already_set& e) {
                if (!pykit::is_ordinary(e)) throw;
            }
            return py::str(processors) + py::str(":") + rest;
        }
    }
    if (pykit::truth(s.attr("endswith")(":"))) {
        py::object head = s[py::slice(0, n - 1, 1)];
        if (py::len(head) > 0 && all_digits(head)) return s + py::str("1");
    }
    if (all_digits(s)) return s + py::str(":1");
    return s;
}

}  // namespace

py::dict controlled_values(const pykit::Args& a) {
    py::object env = environ_mapping(a);
    py::dict values;
    for (const char* name : kControlledVars) values[py::str(name)] = env.attr("get")(name, "");
    return values;
}

// The process's environment block (`environ`) is what a child started by exec without an
// environment of its own inherits: a worker of multiprocessing's spawn and forkserver methods, a
// forkserver and every worker it forks later, a shell of os.system. The Python mapping
// os.environ is what the caller's code reads. While runs hold the controlled variables, the
// mapping shows the run's values, as _keld_run_environment_set leaves them, and the block keeps
// the values it had before, so that such children get the caller's values; only the engine is
// started with the run's (engine_environment). The block is read and written here without the
// interpreter (getenv, setenv): os.environ's own writes run interpreter code, during which
// another thread could start a child. That is also why the first run's hand-out, which writes
// through os.environ, leaves a moment of some microseconds in which a child started by another
// thread sees part of the run's values; the block has the caller's again before the run goes on.
InheritedValues inherited_controlled_values() {
    InheritedValues values;
    for (std::size_t k = 0; k < kControlledVars.size(); ++k) {
        if (const char* value = ::getenv(kControlledVars[k])) values[k] = std::string(value);
    }
    return values;
}

void restore_inherited_controlled_values(const InheritedValues& values) noexcept {
    for (std::size_t k = 0; k < kControlledVars.size(); ++k) {
        const char* now = ::getenv(kControlledVars[k]);
        if (!values[k]) {
            if (now) ::unsetenv(kControlledVars[k]);
        } else if (!now || *values[k] != now) {
            ::setenv(kControlledVars[k], values[k]->c_str(), 1);
        }
    }
}

py::dict engine_environment(const pykit::Args& a) {
    py::dict env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr || equals == *entry) continue;
        py::bytes name(*entry, static_cast<std::size_t>(equals - *entry));
        if (!env.contains(name)) env[name] = py::bytes(equals + 1);  // getenv reads the first
    }
    py::object mapping = environ_mapping(a);
    py::object fsencode = a.g("os").attr("fsencode");
    for (const char* name : kControlledVars) {
        py::bytes key(name);
        py::object value = mapping.attr("get")(name);
        if (!value.is_none()) {
            env[key] = fsencode(value);
        } else if (env.contains(key)) {
            env.attr("pop")(key);
        }
    }
    return env;
}

py::object locate_engine(const pykit::Args& a) {
    try {
        return call(a, "keld_call_builtin");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_RuntimeError)) throw;
        pykit::raise_from(a.g("VelmorError"),
                          "KELD binary not found and auto-download failed.\n"
                          "Set KELD_PATH to the directory that holds the keld program, or pass "
                          "keld_call='/path/to/keld'.",
                          e);
    }
}

void register_environment(pykit::Module& m) {
    m.set("_ENV_EXPORT_PATTERN",
          m.g("re").attr("compile")("^(KELD_|(OPENBLAS|MKL|BLIS)_NUM_THREADS|OMP_|MIMALLOC_|MALLOC_CONF|TSAN_OPTIONS)"));
    py::list controlled;
    for (const char* name : kControlledVars) controlled.append(name);
    m.set("_ENV_CONTROLLED_VARS", controlled);
    py::dict defaults;
    for (const auto& [name, value] : kAllocatorDefaults) defaults[py::str(name)] = py::str(value);
    m.set("_MIMALLOC_DEFAULTS", defaults);
    watch_forks_for_run_environment(m);

    py::str text("str");
    m.def("_package_root", pykit::Signature{}.returns(text), package_root,
          "The directory that holds this module's file, as an absolute path.");
    m.def("_default_keld_path", pykit::Signature{}.returns(text), default_keld_path,
          "The engine directory: KELD_PATH when it names a directory, else the package's bin\n"
          "directory when there is one, else the package directory.");
    m.def("_keld_set_environment", pykit::Signature{}.returns(py::none()), keld_set_environment,
          "Set KELD_PATH, KELD_OS, KELD_VERSION, KELD_RVERSION, KELD_RHOME and KELD_MALLOC_LIB.");
    m.def("_keld_run_environment_set", pykit::Signature{}.returns(py::str("Dict[str, str]")), keld_run_environment_set,
          "Save the controlled variables, remove them and set the allocator defaults; return\n"
          "the saved values ('' for a variable that was absent).");
    m.def("_keld_run_environment_unset",
          pykit::Signature{arg("saved").dict().annotate(py::str("Dict[str, str]"))}.returns(py::none()),
          keld_run_environment_unset,
          "Give the saved variables back; an empty saved value removes the variable.");
    m.def("_write_environment_file", pykit::Signature{arg("keld_dir").str().annotate(text)}.returns(text),
          write_environment_file,
          "Write keld_dir/environment, one `export NAME='value'` line per engine variable, sorted\n"
          "by name; return its path.");
    m.def("_num_threads_to_arg",
          pykit::Signature{arg("num_threads").annotate(py::str("Union[str, int]"))}.returns(text),
          num_threads_to_arg, "Port of keld.parse.num.threads for simple cases.");
}

}  // namespace velmor::ext::api
