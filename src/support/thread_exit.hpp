// A thread told to end while quillfern code is on its stack.
//
// The interpreter (3.11 to 3.13) ends a thread through pthread_exit when the
// thread wants the interpreter lock back after finalization began; the same
// forced unwind comes from pthread_cancel. Unwinding our frames would run
// destructors that drop host references without the lock, meet frames that
// must not throw (std::terminate), or reach the bottom of a separately mapped
// stack. So such a thread is parked instead: it sleeps until the process
// ends, as later interpreters do with these threads themselves.
//
// The park happens at the start of the unwind, before any frame is left,
// through a cleanup record of the C library's: one per thread, registered on
// the thread's first call into the module, and one at the bottom of every
// separately mapped stack. Elsewhere than with glibc pthread_exit does not
// unwind C++ frames, and these are no-ops.
#pragma once
#include <cstddef>

namespace qf::thread_exit {

// Sleeps until the process ends.
[[noreturn]] void park() noexcept;

// From the calling thread's first call on: when it is told to end while a
// quillfern frame is on its stack, it parks rather than unwinds (when no
// quillfern frame is on it, the thread ends as it would have). Call at every
// entry from the host; costs a thread-local read after the first call.
void watch() noexcept;

// The record that parks a thread told to end while it runs on a separately
// mapped stack (every frame there is quillfern's). It must lie below every
// frame of that stack: at the bottom of its mapping.
inline constexpr size_t kStackRecordSize = 64;
void push_stack_record(void* at) noexcept;
void pop_stack_record(void* at) noexcept;

namespace detail {
// Called by the thread's state when the thread ends normally.
void forget(void* record) noexcept;
}  // namespace detail

}  // namespace qf::thread_exit
