// Releasing the interpreter lock, and the end of the interpreter.
//
//   pykit::ReleasedGil nogil;   releases the interpreter lock for its scope, as
//                               py::gil_scoped_release does; every body that works without the
//                               interpreter releases it through this guard
//
// Once the interpreter finalises (after the program's exit hooks have run), it ends every other
// thread where that thread next asks for the interpreter lock: in the caller's code that a call
// of the package runs, in library code that the call uses, or where the call takes the lock back
// after a release. With the system's thread library this is an unwind of the thread's stack,
// and the C++ frames of a call would then release Python objects without the lock while the
// interpreter tears itself down (or, in a destructor that may not throw, end the whole process).
// The kit keeps such an unwind from running any frame of the package:
//   - While a kit function runs (or a module of the package loads), its thread holds a handler
//     that the thread library runs at the first step of that unwind, before any frame's clean-up
//     (the handler's record lies outside the thread's stack, so the library takes every frame
//     as one that leaves it). The handler waits for ever, holding nothing of the interpreter,
//     and the process ends around the thread, as it does around the interpreter's own threads.
//   - Where no such handler exists, ReleasedGil stops the unwind in the lock's request itself,
//     and a kit function where the call's frames have been unwound, in the same way.
// Nothing else changes before the interpreter finalises: exit hooks may still wait for threads
// that call the package, and those calls run as usual.
#pragma once

#include <Python.h>

#include <pthread.h>

namespace pykit {

class ReleasedGil {
public:
    ReleasedGil();
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

namespace detail {

// Marks one call of a kit function, or one module load, on this thread for its lifetime: the
// outermost one installs the handler described above and removes it at its end.
class KitCall {
public:
    KitCall();
    ~KitCall();
    KitCall(const KitCall&) = delete;
    KitCall& operator=(const KitCall&) = delete;

private:
#if defined(__GLIBC__)
    _pthread_cleanup_buffer* handler_ = nullptr;
#endif
};

// Waits for ever without touching the interpreter (the thread holds no interpreter lock).
[[noreturn]] void wait_forever();

}  // namespace detail

}  // namespace pykit
