// Releasing the interpreter lock around work that touches no host object:
// no reference may be created or dropped while a ReleaseGil is alive.
#pragma once
#include "ffi/py.hpp"

namespace qf::py {

// Whether the interpreter is finalizing (callable without the lock).
bool interpreter_finalizing() noexcept;

// Takes the lock back. A thread that finds finalization begun since it let
// the lock go (`finalizing_before` false) never returns into the
// interpreter: it parks until the process ends (support/thread_exit.hpp), as
// it does when the interpreter ends it during the call. The thread that
// finalizes held the lock when it began and takes it back as usual.
void restore_thread(PyThreadState* state, bool finalizing_before) noexcept;

class ReleaseGil {
 public:
  ReleaseGil() noexcept : finalizing_(interpreter_finalizing()), state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { restore_thread(state_, finalizing_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  bool finalizing_;
  PyThreadState* state_;
};

// Runs fn() with the lock released and returns its result; exceptions thrown
// by fn propagate after the lock is taken again.
template <class F>
decltype(auto) without_gil(F&& fn) {
  ReleaseGil released;
  return std::forward<F>(fn)();
}

}  // namespace qf::py
