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
  }
  return e.invalid ? nullptr : &e;
}

bool PatternSet::search(const Entry* pattern, std::string_view text) {
  // The handle is this set's own entry: only its caches and place change.
  Entry& e = const_cast<Entry&>(*pattern);
  ++e.uses;
  if (e.place != Place::kKept) [[unlikely]] {
    if (e.place == Place::kReleased) {
      compile(e);
      if (!e.re) return false;
    } else {
      place(e);  // the spare is kept once used more than what it would displace
    }
  }
  // The lazy DFA's caches grow while searching: what they keep counts too.
  // Differences of the engine's count wrap like it, so a search that frees
  // some of its cache (the lazy DFA clears it when full) lowers what is held.
  size_t grown = 0;
  const bool found = e.re->search(text, &grown);
  if (grown != 0) [[unlikely]] {
    e.held += grown;
    e.room = std::max(e.room, e.held);
    if (e.place == Place::kKept) {
      held_ += grown;
      if (held_ > budget_ && !make_room(0, e)) {
        unkeep(e);
        place(e);
      }
    }
  }
  return found;
}

void PatternSet::compile(Entry& e) {
  // What it held when last compiled here or, the first time, what any
  // pattern may hold: when that may not fit, the spare goes first, so that
  // no more than the budget and one pattern are ever held.
  if (spare_ && held_ + (e.room ? e.room : unknown_room_) > budget_) release(*spare_);
  const size_t before = pattern_engine_heap();
  e.re = compile_schema_pattern(e.text);
  ++compilations_;
  if (!e.re) return;
  e.held = pattern_engine_heap() - before;
  e.room = std::max(e.room, e.held);
  place(e);
}

// Kept when it fits, or when the kept patterns used less often than it can
// make room; otherwise the spare.
void PatternSet::place(Entry& e) {
  if (held_ + e.held <= budget_ || make_room(e.held, e)) {
    keep(e);
  } else if (spare_ != &e) {
    if (spare_) release(*spare_);
    spare_ = &e;
    e.place = Place::kSpare;
  }
}

// Releases kept patterns searched with less often than `e`, the least used
// and then the largest first, until `wanted` more bytes fit the budget; none
// when they would not make that much room.
bool PatternSet::make_room(size_t wanted, const Entry& e) {
  const size_t over = held_ + wanted - budget_;
  size_t freeable = 0;
  for (const Entry* k : kept_)
    if (k != &e && k->uses < e.uses) freeable += k->held;
  if (freeable < over) return false;
  std::vector<Entry*> victims;
  for (Entry* k : kept_)
    if (k != &e && k->uses < e.uses) victims.push_back(k);
  std::sort(victims.begin(), victims.end(),
            [](const Entry* a, const Entry* b) { return a->uses != b->uses ? a->uses < b->uses : a->held > b->held; });
  for (Entry* v : victims) {
    if (held_ + wanted <= budget_) break;
    release(*v);
  }
  return true;
}

void PatternSet::keep(Entry& e) {
  if (spare_ == &e) spare_ = nullptr;
  kept_.push_back(&e);
  held_ += e.held;
  e.place = Place::kKept;
}

void PatternSet::unkeep(Entry& e) {
  kept_.erase(std::find(kept_.begin(), kept_.end(), &e));
  held_ -= e.held;
  e.place = Place::kReleased;
}

void PatternSet::release(Entry& e) {
  if (e.place == Place::kKept) unkeep(e);
  if (spare_ == &e) spare_ = nullptr;
  e.re.reset();
  e.held = 0;
  e.place = Place::kReleased;
}

std::string invalid_pattern_message(std::string_view pattern) {
  std::string m = "schema has an invalid regex pattern /";
  m.append(pattern);
  m += '/';
  return m;
}

}  // namespace qf
