#include "pykit/gil.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace pykit {

namespace py = pybind11;

namespace {

// How long the end of the program waits for calls in progress on other threads to return or to
// reach a release of the lock. The calls that it waits for are the interpreter work of a fit or
// of a collection (a fraction of a second for ordinary sizes); an engine run or a long
// computation waits without the lock and does not hold the end up. Past this time the program
// ends regardless, as it would without the wait.
constexpr std::chrono::milliseconds kEndWait{5000};
constexpr std::chrono::milliseconds kEndPoll{1};

constexpr const char* kCapsuleName = "velmor.pykit.interpreter_end.v1";

// The process's one record (see gil.hpp); made by the first module that loads and never freed.
struct InterpreterEnd {
    Py_tss_t calls = Py_tss_NEEDS_INIT;  // per thread: kit calls in progress, as a number
    std::atomic<bool> ending{false};
    std::atomic<unsigned long> ending_thread{0};
    std::atomic<long long> busy{0};  // threads inside a kit call that hold (or wait for) the lock
};

// This module's handle on it.
InterpreterEnd* shared = nullptr;

std::uintptr_t calls_here() { return reinterpret_cast<std::uintptr_t>(PyThread_tss_get(&shared->calls)); }

void set_calls_here(std::uintptr_t n) { PyThread_tss_set(&shared->calls, reinterpret_cast<void*>(n)); }

// Whether the program is ending and this thread is not the one that ends it. The counter is
// changed before this is read, and the ending thread sets the flag before it reads the
// counter, so either this thread sees the flag or the ending thread sees this thread.
bool ending_elsewhere() {
    return shared->ending.load() && shared->ending_thread.load() != PyThread_get_thread_ident();
}

// Run by the interpreter when the program ends, on the thread that ends it, with the lock.
void end_of_program() {
    shared->ending_thread.store(PyThread_get_thread_ident());
    shared->ending.store(true);
    const long long own = calls_here() > 0 ? 1 : 0;
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    while (shared->busy.load() > own && std::chrono::steady_clock::now() < deadline) {
        PyThreadState* state = PyEval_SaveThread();
        std::this_thread::sleep_for(kEndPoll);
        PyEval_RestoreThread(state);
    }
}

// In a child made by fork only the forking thread goes on; it holds the lock.
void after_fork_in_child() {
    if (!shared) return;
    shared->ending.store(false);
    shared->ending_thread.store(0);
    shared->busy.store(calls_here() > 0 ? 1 : 0);
}

}  // namespace

namespace detail {

void wait_forever() {
    for (;;) ::pause();
}

KitCall::KitCall() {
    if (!shared) return;
    outer_ = calls_here();
    if (outer_ == 0) {
        shared->busy.fetch_add(1);
        counted_ = true;
        if (ending_elsewhere()) {
            shared->busy.fetch_sub(1);
            PyEval_SaveThread();
            wait_forever();
        }
    }
    set_calls_here(outer_ + 1);
}

KitCall::~KitCall() {
    if (!shared) return;
    set_calls_here(outer_);
    if (counted_) shared->busy.fetch_sub(1);
}

void watch_interpreter_end() {
    if (shared) return;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the interpreter offers no state dictionary");
        throw py::error_already_set();
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(dict, kCapsuleName, &found) < 0) throw py::error_already_set();
    if (found) {
        py::object capsule = py::reinterpret_steal<py::object>(found);
        auto* state = static_cast<InterpreterEnd*>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
        if (!state) throw py::error_already_set();
        shared = state;
        return;
    }
    auto* state = new InterpreterEnd();
    if (PyThread_tss_create(&state->calls) != 0) {
        delete state;
        throw py::error_already_set();
    }
    py::capsule capsule(state, kCapsuleName);
    if (PyDict_SetItemString(dict, kCapsuleName, capsule.ptr()) < 0) throw py::error_already_set();
    shared = state;
    py::module_::import("atexit").attr("register")(py::cpp_function([] { end_of_program(); }));
    ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

}  // namespace detail

ReleasedGil::ReleasedGil() : in_call_(shared && calls_here() > 0) {
    state_ = PyEval_SaveThread();
    if (in_call_) shared->busy.fetch_sub(1);
}

ReleasedGil::~ReleasedGil() {
    if (in_call_) {
        shared->busy.fetch_add(1);
        if (ending_elsewhere()) {
            shared->busy.fetch_sub(1);
            detail::wait_forever();
        }
    } else if (shared && ending_elsewhere() && Py_IsFinalizing()) {
        detail::wait_forever();
    }
    // The interpreter ends a thread that asks for the lock once it has begun to stop by
    // unwinding it from inside this call; that unwind stops here, before any frame above could
    // touch the interpreter.
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
        detail::wait_forever();
    }
}

}  // namespace pykit
