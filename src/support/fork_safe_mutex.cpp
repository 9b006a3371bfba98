#include "support/fork_safe_mutex.hpp"

#include <pthread.h>

namespace qf {

namespace {

std::atomic<uint64_t> g_generation{0};

// Runs in the child, which has one thread then.
void count_fork() { g_generation.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const int g_fork_hook = pthread_atfork(nullptr, nullptr, &count_fork);

}  // namespace

uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

ForkSafeMutex::ForkSafeMutex() : slot_(new Slot{{}, fork_generation()}) {}

ForkSafeMutex::~ForkSafeMutex() {
  Slot* s = slot_.load(std::memory_order_relaxed);
  // An inherited mutex may be held by a thread this process does not have:
  // it is never destroyed.
  if (s->generation == fork_generation()) delete s;
}

ForkSafeMutex::Slot* ForkSafeMutex::renew(Slot* stale, uint64_t generation) {
  auto* fresh = new Slot{{}, generation};
  // Threads of the child that find the inherited slot at once all take the
  // one that was stored first.
  if (slot_.compare_exchange_strong(stale, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return stale;
}

void ForkSafeMutex::lock() {
  Slot* s = slot_.load(std::memory_order_acquire);
  const uint64_t generation = fork_generation();
  if (s->generation != generation) [[unlikely]]
    s = renew(s, generation);
  s->mutex.lock();
  held_ = s;
}

void ForkSafeMutex::unlock() noexcept { held_->mutex.unlock(); }

}  // namespace qf
