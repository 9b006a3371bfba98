// Replaces this test binary's operator new with one that can be made to fail
// on demand, to show what allocates while a failed allocation unwinds.
// Include it from one source file of a binary only: it defines the global
// operators.
#pragma once
#include <atomic>
#include <cstdlib>
#include <new>

namespace qf::test {
inline std::atomic<bool> g_refuse_new{false};
inline std::atomic<long> g_refused{0};

// Runs `fn` with every operator new failing; the count of attempts.
template <class F>
long attempts_while_refused(F fn) {
  g_refused = 0;
  g_refuse_new = true;
  fn();
  g_refuse_new = false;
  return g_refused.load();
}
}  // namespace qf::test

void* operator new(std::size_t n) {
  if (qf::test::g_refuse_new.load(std::memory_order_relaxed)) {
    qf::test::g_refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (qf::test::g_refuse_new.load(std::memory_order_relaxed)) {
    qf::test::g_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::malloc(n ? n : 1);
}
// Out of line: inlined, the compiler would pair the free with a new it does
// not know is this one.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
