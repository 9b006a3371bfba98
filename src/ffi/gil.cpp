#include "ffi/gil.hpp"

#include "support/thread_exit.hpp"

namespace qf::py {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

void restore_thread(PyThreadState* state, bool finalizing_before) noexcept {
  // Only the finalizing thread holds the lock once finalization has begun:
  // a thread that let it go before then is not that thread.
  if (!finalizing_before && interpreter_finalizing()) [[unlikely]]
    thread_exit::park();
  PyEval_RestoreThread(state);
}

}  // namespace qf::py
