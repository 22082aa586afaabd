#include "pykit/gil.hpp"

#include <cxxabi.h>
#include <memory>
#include <unistd.h>

#if defined(__GLIBC__)
// The thread library's registration of a clean-up handler as C code without exceptions makes
// it; run at a thread's exit or cancellation, by the stop function of the unwind, for every
// record whose frame the unwind leaves.
extern "C" {
void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute);
}
#endif

namespace pykit {

namespace detail {

void wait_forever() {
    for (;;) ::pause();
}

#if defined(__GLIBC__)

namespace {

// Kit calls in progress on this thread, in this module.
thread_local unsigned depth = 0;
// The handler's record, one per thread, made at the thread's first kit call. It must not lie on
// the thread's stack: the library compares a record's address with each frame's to tell whether
// the unwind leaves the record's frame, and a record beyond the stack counts as left at the
// first frame already.
thread_local std::unique_ptr<_pthread_cleanup_buffer> record;

void stop_thread_here(void*) { wait_forever(); }

}  // namespace

KitCall::KitCall() {
    if (depth++ > 0) return;
    if (!record) record = std::make_unique<_pthread_cleanup_buffer>();
    handler_ = record.get();
    _pthread_cleanup_push(handler_, stop_thread_here, nullptr);
}

KitCall::~KitCall() {
    --depth;
    if (handler_) _pthread_cleanup_pop(handler_, 0);
}

#else

KitCall::KitCall() = default;
KitCall::~KitCall() = default;

#endif

}  // namespace detail

ReleasedGil::ReleasedGil() : state_(PyEval_SaveThread()) {}

ReleasedGil::~ReleasedGil() {
    // Once the interpreter finalises, it ends any other thread from inside this request.
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
        detail::wait_forever();
    }
}

}  // namespace pykit
