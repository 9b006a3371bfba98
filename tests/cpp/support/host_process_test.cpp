// A thread told to end inside the library parks instead of unwinding; a
// forked child finds the library's mutexes free.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fork_safe_mutex.hpp"
#include "support/stack_guard.hpp"
#include "support/thread_exit.hpp"

namespace {

#if defined(__GLIBC__)

struct Exit {
  std::atomic<bool> reached{false};
  std::atomic<bool> unwound{false};
  bool fresh_stack = false;
};

struct MarksUnwind {
  Exit* e;
  ~MarksUnwind() { e->unwound = true; }
};

[[gnu::noinline]] void end_thread_here(Exit* e) {
  MarksUnwind mark{e};
  e->reached = true;
  pthread_exit(nullptr);
}

void* exiting_thread(void* arg) {
  auto* e = static_cast<Exit*>(arg);
  qf::thread_exit::watch();
  if (e->fresh_stack)
    qf::run_on_fresh_stack([](void* p) { end_thread_here(static_cast<Exit*>(p)); }, e);
  else
    end_thread_here(e);
  return nullptr;
}

TEST(ThreadExit, ThreadEndedInsideParksBeforeAnyFrameIsLeft) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "on a fresh stack" : "on the thread's stack");
    auto* e = new Exit;  // the parked thread keeps using it until the process ends
    e->fresh_stack = fresh;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, &exiting_thread, e), 0);
    while (!e->reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(e->unwound);
    EXPECT_EQ(pthread_tryjoin_np(t, nullptr), EBUSY);  // still there
    pthread_detach(t);
  }
}

#endif

TEST(ForkSafeMutex, ChildForkedWhileAnotherThreadHoldsItCanLockIt) {
  qf::ForkSafeMutex m;
  std::mutex gate;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    std::lock_guard<qf::ForkSafeMutex> hold(m);
    std::unique_lock<std::mutex> g(gate);
    held = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> g(gate);
    cv.wait(g, [&] { return held; });
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a child that waits for ever ends by the alarm
    m.lock();
    m.unlock();
    m.lock();  // again, now the child's own mutex
    m.unlock();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  {
    std::lock_guard<std::mutex> g(gate);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // The parent goes on with the mutex it had.
  m.lock();
  m.unlock();
}

}  // namespace
