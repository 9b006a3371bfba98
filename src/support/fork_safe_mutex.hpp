// A mutex that a forked child finds free. fork() copies a mutex that another
// thread holds as held, and no thread of the child will ever release it: the
// child's first lock() would wait for ever. Here the first lock() in a child
// replaces the inherited mutex with a fresh one (the inherited one is left
// as it is); within one process it is a plain std::mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace qf {

// Counts the forks in the line of processes that led to this one: the same
// within a process, different in a child.
uint64_t fork_generation() noexcept;

class ForkSafeMutex {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  // Throws std::bad_alloc when a child cannot make its mutex.
  void lock();
  void unlock() noexcept;

 private:
  struct Slot {
    std::mutex mutex;
    uint64_t generation;
  };
  Slot* renew(Slot* stale, uint64_t generation);

  std::atomic<Slot*> slot_;
  Slot* held_ = nullptr;  // the slot locked, read by the holder to unlock
};

}  // namespace qf
