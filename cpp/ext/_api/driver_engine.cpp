// velmor._api: the engine's environment and the engine run.
//
// The command line is run through the shell, so the pieces that come from data (the located
// engine's path, the path of Model.ini, which holds the working directory, and the thread
// argument) are quoted for it; keld_call and keld_arg are commands the caller wrote and go in
// as written. When the whole line is the driver's own (the located engine, or "keld", with the
// driver's flags), the shell is asked to exec it: the shell then becomes the engine instead of
// starting it as a second child and waiting for it, and the line means the same.
// The engine runs in a session of its own: an interrupt of the interpreter, or any error while
// it waits, stops the whole process group of the engine, not only the shell, before the run's
// clean-up. An error while it waits is a crash of the run (and so retried by the safe entry);
// an interrupt stays an interrupt.
//
// A crashed run's message shows the end of the engine's log, read from the end of the file within
// a bounded window: an engine that floods its output costs the message no more than that window.
#include "driver.hpp"

#include "velmor/core/engine_io/log_tail.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace velmor::ext::api {

// The process environment is one for all runs, and runs may go on in several threads at once
// (the engine is a child process, so a thread pool of fits is a natural use). The controlled
// variables are therefore set by the first run that needs them and given back by the last one
// that leaves, all under one lock; the engine is started under the same lock, so that it inherits
// the process's environment (whatever set it: os.environ, os.putenv or a native library) as its
// run left it, never while another run changes it. While runs hold them, the run's values are in
// os.environ and given to the engine; the process's environment block, which other children
// started by exec inherit, keeps the values from before (environment.cpp).
//
// A process forked while another thread holds the lock (directly, or by multiprocessing) has only
// the forking thread: its child starts with a record of its own, a free lock and no run, and
// gives the variables that runs of the parent had set back to the values before them. The fork
// may come while the first run hands the variables out or the last one gives them back, which
// change os.environ step by step in interpreter code: the values before the runs are therefore
// recorded before the first change and kept until the last one is done.
namespace {

struct SharedRunEnvironment {
    std::mutex lock;
    long long runs = 0;  // runs between set_engine_environment and their clean-up
    py::object saved;    // the values before them; set while any variable may differ from them
};

// Never destroyed: it holds an interpreter object, which must not be released after the
// interpreter has ended; a fork's child replaces it and leaves the parent's as it is, since its
// lock may be held by a thread that the child does not have.
SharedRunEnvironment*& shared_record() {
    static SharedRunEnvironment* shared = new SharedRunEnvironment();
    return shared;
}

SharedRunEnvironment& shared_environment() { return *shared_record(); }

// The lock, taken without holding the interpreter, so that a run that holds it can go on.
std::unique_lock<std::mutex> environment_lock() {
    std::unique_lock<std::mutex> held(shared_environment().lock, std::defer_lock);
    pykit::ReleasedGil nogil;
    held.lock();
    return held;
}

// In the child of a fork, with the interpreter lock, before it runs anything else.
void start_child_environment(const pykit::Args& a) {
    py::object saved = shared_record()->saved;
    shared_record() = new SharedRunEnvironment();
    if (saved) call(a, "_keld_run_environment_unset", saved);
}

// The engine output kept in the message of a crashed run: its last lines, and of them no more
// than the last bytes below (a hundred lines of ordinary output are a few kilobytes; the limit
// only bites on runaway lines).
constexpr std::size_t kCrashLogLines = 100;
constexpr std::size_t kCrashLogBytes = std::size_t{1} << 20;

py::object mode_flag(const py::object& keld_mode) {
    const std::string mode = pykit::str(keld_mode);
    if (mode == "classic") return py::str("-P classic");
    if (mode == "twostage") return py::str("-P twostage");
    return py::str("-P compact");
}


// The engine's command line. A program the caller wrote (keld_call) goes in as written; the
// located engine is a path from the environment or the package's place on disk, which may hold
// blanks or shell syntax, and is quoted like the other pieces that come from data.
py::object command_line(DriverState& s, bool own_program) {
    py::object quote = pykit::import("shlex").attr("quote");
    std::vector<py::object> flags;
    if (s.keld_arg.is_none()) {
        if (s.silent.equal(py::int_(1))) flags.push_back(py::str("-s"));
        flags.push_back(py::str("-v"));
        flags.push_back(py::str("-t") + quote(py::str(s.call("_num_threads_to_arg", s.num_threads))));
    } else {
        flags.push_back(s.keld_arg);
    }
    flags.push_back(mode_flag(s.keld_mode));

    py::object program = (!s.keld_call.is_none() && py::len(s.keld_call) > 0) ? s.keld_call : py::str("keld");
    py::list pieces;
    pieces.append(own_program && !s.keld_call.is_none() ? quote(program) : program.attr("strip")());
    for (auto& flag : flags) {
        if (py::len(flag) > 0) pieces.append(flag);
    }
    pieces.append(quote(s.file_ini));
    return py::str(" ").attr("join")(pieces);
}

// The text handed to the shell: the command line, behind "exec " when the line is the driver's
// own (`own_program`: the program is the located engine, quoted, or "keld", and keld_arg was
// not given).
py::object shell_command(DriverState& s, bool own_program) {
    if (!own_program || !s.keld_arg.is_none()) return s.call_str;
    return py::str("exec ") + s.call_str;
}

// The last lines of the log as text: decoded as UTF-8 with undecodable bytes dropped and line
// endings read as a text file reads them ("\r\n" and "\r" become "\n"); "[...]" marks output
// left out before the window.
py::str crash_log_tail(const py::object& path) {
    const std::string fs = pykit::fs_path(path);
    velmor::engine_io::LogTail tail;
    {
        pykit::ReleasedGil nogil;
        tail = velmor::engine_io::read_log_tail(fs, kCrashLogLines, kCrashLogBytes);
    }
    py::object text = py::bytes(tail.bytes).attr("decode")("utf-8", "ignore");
    text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
    if (tail.cut && py::len(text) > 0) text = py::str("[...]") + text;
    return text;
}

// The lines of the log after a successful run; None when there is no log file (the engine's
// command may have removed it). The open tells, and only when it fails is the path's
// existence asked, so that a log that exists and cannot be read stays an error.
py::object read_log(const DriverState& s, const py::object& path) {
    py::object file;
    try {
        file = s.g("open")(path, "r", py::arg("encoding") = "utf-8", py::arg("errors") = "ignore");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) || pykit::truth(s.g("os").attr("path").attr("exists")(path))) throw;
        return py::none();
    }
    py::list lines;
    try {
        lines = file.attr("readlines")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return lines;
}

// Waits until the engine has ended, without reaping it: Popen.wait() then reaps it at once and
// keeps its own account of it. This wait releases the lock through the kit's guard, so that a
// daemon thread that waits for an engine when the interpreter finalises never takes the lock
// back (pykit/gil.hpp). A signal that interrupts it is raised as Popen.wait()
// raises it; any other failure is left to Popen.wait() to meet and report.
void await_engine_end(const py::object& process) {
    const auto pid = process.attr("pid").cast<pid_t>();
    for (;;) {
        int failed, error;
        {
            pykit::ReleasedGil nogil;
            siginfo_t info{};
            failed = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            error = errno;
        }
        if (!failed || error != EINTR) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// Runs the command line through the shell and waits without the interpreter lock. Any
// interruption of the wait (Ctrl-C included) kills the engine's process group first; an
// ordinary error of the start or the wait becomes the crash of the run, with that error as cause.
int run_child(DriverState& s, const py::object& command, const py::object& log) {
    py::object subprocess = s.g("subprocess");
    py::object process;
    try {
        auto held = environment_lock();
        py::dict env = engine_environment(s.a);
        if (log.is_none()) {
            process = subprocess.attr("Popen")(command, py::arg("shell") = true, py::arg("start_new_session") = true,
                                               py::arg("env") = env);
        } else {
            process = subprocess.attr("Popen")(command, py::arg("shell") = true, py::arg("stdout") = log,
                                               py::arg("stderr") = log, py::arg("start_new_session") = true,
                                               py::arg("env") = env);
        }
    } catch (py::error_already_set& e) {
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(s.g("VelmorCrashError"), "The KELD program call crashed.", e);
    }
    try {
        await_engine_end(process);
        return process.attr("wait")().cast<int>();
    } catch (py::error_already_set& e) {
        py::object os = s.g("os");
        try {
            os.attr("killpg")(process.attr("pid"), pykit::import("signal").attr("SIGKILL"));
        } catch (py::error_already_set& gone) {
            if (!gone.matches(PyExc_ProcessLookupError)) throw;
        }
        try {
            process.attr("wait")();
        } catch (py::error_already_set& again) {
            if (!pykit::is_ordinary(again)) throw;  // the first error is reported below
        }
        if (!pykit::is_ordinary(e)) throw;
        pykit::raise_from(s.g("VelmorCrashError"), "The KELD program call crashed.", e);
    }
}

}  // namespace

void watch_forks_for_run_environment(pykit::Module& m) {
    static bool watching = false;
    if (watching) return;
    py::object restart = m.function("_start_child_run_environment", pykit::Signature{}, [](pykit::Args& a) -> py::object {
        start_child_environment(a);
        return py::none();
    });
    m.g("os").attr("register_at_fork")(py::arg("after_in_child") = restart);
    watching = true;
}

void set_engine_environment(DriverState& s) {
    auto held = environment_lock();
    SharedRunEnvironment& shared = shared_environment();
    s.call("_keld_set_environment");
    if (shared.runs == 0) {
        // Children that other threads start by exec keep the caller's values: the process's
        // environment block gets them back at once, and the engine is started with the run's.
        struct KeepInherited {
            InheritedValues values = inherited_controlled_values();
            ~KeepInherited() { restore_inherited_controlled_values(values); }
        } keep_inherited;
        shared.saved = controlled_values(s.a);
        try {
            shared.saved = s.call("_keld_run_environment_set");
        } catch (...) {
            py::object before = std::exchange(shared.saved, py::object());
            try {
                s.call("_keld_run_environment_unset", before);
            } catch (py::error_already_set& again) {
                if (!pykit::is_ordinary(again)) throw;  // the first error is raised below
            }
            throw;
        }
    }
    ++shared.runs;
    s.env_saved = shared.saved;
    s.env_file = s.call("_write_environment_file", s.keld_dir);
    s.t1 = now(s);
}

void leave_engine_environment(DriverState& s) {
    if (s.env_saved.is_none()) return;
    s.env_saved = py::none();
    auto held = environment_lock();
    SharedRunEnvironment& shared = shared_environment();
    if (--shared.runs > 0) return;
    // A run that began in the parent of a fork ends in a child whose record knows no run: the
    // child gave the variables back when it started.
    shared.runs = 0;
    if (!shared.saved) return;
    struct Forget {
        py::object& saved;
        ~Forget() { saved = py::object(); }
    } forget{shared.saved};
    s.call("_keld_run_environment_unset", py::object(shared.saved));
}

py::object run_engine(DriverState& s) {
    s.call_str = py::str("");
    s.logfile = py::none();
    const bool own_program = s.keld_call.is_none() && s.keld_arg.is_none();
    if (!s.dry_run && own_program) {
        py::object located = locate_engine(s.a);
        if (!located.is_none() && !PyUnicode_Check(located.ptr())) {
            pykit::raise(PyExc_TypeError, "keld_call_builtin() returned " + pykit::repr(py::type::of(located).attr("__name__")) +
                                              ", expected the engine's path as str or None");
        }
        s.keld_call = located;
    }
    s.selection = py::none();

    if (s.dry_run) {
        py::dict cpu;
        cpu["Pre"] = s.t1 - s.t0;
        cpu["Running"] = 0.0;
        cpu["Post"] = 0.0;
        cpu["Total"] = s.t1 - s.t0;
        return s.g("VelmorResult")(py::arg("cpu_used") = cpu,
                                   py::arg("call") = "(dry run: built Model.ini and data files)",
                                   py::arg("model_matrix") = s.X, py::arg("args") = run_arguments(s),
                                   py::arg("keld_dir") = s.keld_dir, py::arg("all_hyper") = s.all_hyper,
                                   py::arg("logfile") = py::none(), py::arg("results") = py::none(),
                                   py::arg("collector_error") = py::none());
    }

    s.call_str = command_line(s, own_program);
    const py::object command = shell_command(s, own_program);
    if (s.debug) pykit::print_line("[velmor] Running: " + pykit::str(s.call_str), true);
    py::object file_log = py::none();
    if (!s.verbose) file_log = s.g("os").attr("path").attr("join")(s.keld_dir, "Logfile.txt");

    s.t2 = now(s);
    int rc = 0;
    if (file_log.is_none()) {
        rc = run_child(s, command, py::none());
    } else {
        py::object log;
        try {
            log = s.g("open")(file_log, "w", py::arg("encoding") = "utf-8");
        } catch (py::error_already_set& e) {
            if (!pykit::is_ordinary(e)) throw;
            pykit::raise_from(s.g("VelmorCrashError"), "The KELD program call crashed.", e);
        }
        try {
            rc = run_child(s, command, log);
        } catch (...) {
            log.attr("close")();
            throw;
        }
        log.attr("close")();
    }
    s.t3 = now(s);

    if (rc != 0) {
        py::str message("The KELD program exited with non-zero status.");
        if (!file_log.is_none() && pykit::truth(s.g("os").attr("path").attr("exists")(file_log))) {
            py::str content = crash_log_tail(file_log);
            if (py::len(content) > 0) message = message + py::str("\n\n=== KELD Output (last 100 lines) ===\n") + content;
        }
        pykit::raise(s.g("VelmorCrashError"), message);
    }
    if (!file_log.is_none()) s.logfile = read_log(s, file_log);
    return py::none();
}

}  // namespace velmor::ext::api
