// Releasing the interpreter lock, and the end of the interpreter.
//
//   pykit::ReleasedGil nogil;   releases the interpreter lock for its scope, as
//                               py::gil_scoped_release does; every body that works without the
//                               interpreter releases it through this guard
//
// When the program ends while another thread is inside a call of the package, that thread must
// not come back to the interpreter once the interpreter has begun to stop: the interpreter ends
// such a thread from inside the call that takes its lock back, by unwinding its stack, and the
// C++ frames of the call would then release Python objects without the lock (or, in a destructor
// that may not throw, end the whole process). The kit therefore keeps kit frames off the stack
// of such a thread:
//   - When the program ends (a hook that the interpreter runs after it has joined the
//     non-daemon threads and before it stops the others), calls of kit functions in progress
//     on other threads get a short time to return or to reach a release of the lock; a thread
//     that is inside a release then counts as done. A call that begins on another thread after
//     that moment does not run: its thread waits for ever, as the interpreter's own threads
//     wait from then on.
//   - ReleasedGil does not take the lock back on another thread once the program is ending: its
//     thread waits for ever there, holding nothing of the interpreter, and the process ends
//     around it. If the interpreter ends the thread while it waits for the lock, the guard
//     stops that unwind in place in the same way.
// The threads that wait are the ones the interpreter abandons at exit anyway (daemon threads);
// the thread that ends the program, and every thread before that moment, run as usual.
//
// The state behind this (kit calls in progress per thread, the threads inside such calls that
// hold the lock, whether the program is ending) is one for the process, shared by every module
// of the package; a child made by fork starts with its own thread's share only.
#pragma once

#include <Python.h>

#include <cstdint>

namespace pykit {

class ReleasedGil {
public:
    ReleasedGil();
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
    bool in_call_;
};

namespace detail {

// Marks one call of a kit function on this thread for its lifetime (the function objects'
// vectorcall makes one). The outermost call on a thread other than the one that ends the
// program, begun once the program is ending, waits for ever without the lock instead.
class KitCall {
public:
    KitCall();
    ~KitCall();
    KitCall(const KitCall&) = delete;
    KitCall& operator=(const KitCall&) = delete;

private:
    std::uintptr_t outer_ = 0;
    bool counted_ = false;
};

// Waits for ever without touching the interpreter (the thread holds no interpreter lock).
[[noreturn]] void wait_forever();

// Makes (or finds) the process's shared state and installs the program-end hook and the
// fork handler once; pykit::Module's constructor calls it.
void watch_interpreter_end();

}  // namespace detail

}  // namespace pykit
