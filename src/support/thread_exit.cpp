#include "support/thread_exit.hpp"

#include <pthread.h>
#include <unistd.h>

#include "support/thread_state.hpp"

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <unwind.h>

// The C library's cleanup records (the form older programs use for
// pthread_cleanup_push). When a thread is told to end, the unwind calls a
// record as soon as it leaves the frames above the record's address, before
// that frame's own cleanups run. A record outside the thread's stack (the C
// library counts it as below every frame) or at the bottom of a separately
// mapped stack is thus called at the very start of the unwind.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* record, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* record, int execute);
#endif

namespace qf::thread_exit {

void park() noexcept {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) pause();
}

#if defined(__GLIBC__)

static_assert(sizeof(_pthread_cleanup_buffer) <= kStackRecordSize);
static_assert(sizeof(ThreadState::exit_record) >= sizeof(_pthread_cleanup_buffer));

namespace {

// The unwind starts in the routines below and the C library's; past those,
// any frame of this module means quillfern code is on the stack.
struct Scan {
  const void* base;
  bool left_own = false;
  bool found = false;
};

_Unwind_Reason_Code scan_frame(_Unwind_Context* ctx, void* arg) {
  auto* scan = static_cast<Scan*>(arg);
  const uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_NO_REASON;
  Dl_info info;
  const bool own = dladdr(reinterpret_cast<void*>(ip - 1), &info) != 0 && info.dli_fbase == scan->base;
  if (!own) {
    scan->left_own = true;
  } else if (scan->left_own) {
    scan->found = true;
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

void park_if_inside(void*) {
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&park_if_inside), &self) == 0) return;
  Scan scan{self.dli_fbase};
  _Unwind_Backtrace(&scan_frame, &scan);
  if (scan.found) park();
  // No quillfern frame: the thread ends as it would have without us.
}

void park_always(void*) { park(); }

}  // namespace

void watch() noexcept {
  ThreadState* s = thread_state::current();
  if (!s || s->exit_watched) [[likely]]
    return;
  s->exit_watched = true;
  _pthread_cleanup_push(reinterpret_cast<_pthread_cleanup_buffer*>(s->exit_record), &park_if_inside, nullptr);
}

void push_stack_record(void* at) noexcept {
  _pthread_cleanup_push(static_cast<_pthread_cleanup_buffer*>(at), &park_always, nullptr);
}

void pop_stack_record(void* at) noexcept { _pthread_cleanup_pop(static_cast<_pthread_cleanup_buffer*>(at), 0); }

void detail::forget(void* record) noexcept { _pthread_cleanup_pop(static_cast<_pthread_cleanup_buffer*>(record), 0); }

#else

void watch() noexcept {}
void push_stack_record(void*) noexcept {}
void pop_stack_record(void*) noexcept {}
void detail::forget(void*) noexcept {}

#endif

}  // namespace qf::thread_exit
