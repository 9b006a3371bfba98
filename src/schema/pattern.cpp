#include "schema/pattern.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" {
QfRegex* qf_regex_compile(const char* pattern, size_t len);
int32_t qf_regex_is_match(const QfRegex* re, const char* text, size_t len, size_t* grown);
void qf_regex_free(QfRegex* re);
size_t qf_regex_heap();
}

namespace qf {

CompiledPattern::~CompiledPattern() { qf_regex_free(re_); }

// A failed search (never expected) counts as no match.
bool CompiledPattern::search(std::string_view text, size_t* grown) const {
  return qf_regex_is_match(re_, text.data(), text.size(), grown) == 1;
}

std::unique_ptr<CompiledPattern> compile_schema_pattern(std::string_view pattern) {
  QfRegex* re = qf_regex_compile(pattern.data(), pattern.size());
  if (!re) return nullptr;
  return std::make_unique<CompiledPattern>(re);
}

size_t pattern_engine_heap() { return qf_regex_heap(); }

const PatternSet::Entry* PatternSet::get(std::string_view pattern) {
  auto [it, fresh] = entries_.try_emplace(std::string(pattern));
  Entry& e = it->second;
  if (fresh) {
    e.text = it->first;
    compile(e);
    e.invalid = !e.re;
  } else if (e.re) {
    unlink(e);
    link_newest(e);
  }
  return e.invalid ? nullptr : &e;
}

bool PatternSet::search(const Entry* pattern, std::string_view text) {
  // The handle is this set's own entry: only its caches and place change.
  Entry& e = const_cast<Entry&>(*pattern);
  if (!e.re) [[unlikely]] {
    compile(e);
    if (!e.re) return false;
  } else if (newest_ != &e) {
    unlink(e);
    link_newest(e);
  }
  // The lazy DFA's caches grow while searching: what they keep counts too.
  size_t grown = 0;
  const bool found = e.re->search(text, &grown);
  if (grown != 0) [[unlikely]] {
    account(e, grown);
    if (held_ > budget_) make_room(0, &e);
  }
  return found;
}

void PatternSet::compile(Entry& e) {
  // Room for what the pattern held when it was last compiled here or, the
  // first time, for what any pattern may hold.
  make_room(e.room ? e.room : unknown_room_, &e);
  const size_t before = pattern_engine_heap();
  e.re = compile_schema_pattern(e.text);
  ++compilations_;
  if (!e.re) return;
  link_newest(e);
  account(e, pattern_engine_heap() - before);
  if (held_ > budget_) make_room(0, &e);
}

// Differences of the engine's count wrap like it, so a search that frees
// some of its cache (the lazy DFA clears it when full) lowers what is held.
void PatternSet::account(Entry& e, size_t delta) {
  e.held += delta;
  held_ += delta;
  e.room = std::max(e.room, e.held);
}

// Releases the least recently used patterns, never `keep`, until `wanted`
// more bytes fit the budget or nothing else is left to release.
void PatternSet::make_room(size_t wanted, const Entry* keep) {
  Entry* e = oldest_;
  while (e && held_ + wanted > budget_) {
    Entry* next = e->newer;
    if (e != keep) release(*e);
    e = next;
  }
}

void PatternSet::release(Entry& e) {
  unlink(e);
  e.re.reset();
  held_ -= e.held;
  e.held = 0;
}

void PatternSet::link_newest(Entry& e) {
  e.older = newest_;
  e.newer = nullptr;
  (newest_ ? newest_->newer : oldest_) = &e;
  newest_ = &e;
}

void PatternSet::unlink(Entry& e) {
  (e.older ? e.older->newer : oldest_) = e.newer;
  (e.newer ? e.newer->older : newest_) = e.older;
  e.older = e.newer = nullptr;
}

std::string invalid_pattern_message(std::string_view pattern) {
  std::string m = "schema has an invalid regex pattern /";
  m.append(pattern);
  m += '/';
  return m;
}

}  // namespace qf
