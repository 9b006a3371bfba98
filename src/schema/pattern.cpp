#include "schema/pattern.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" {
QfRegex* qf_regex_compile(const char* pattern, size_t len);
int32_t qf_regex_is_match(const QfRegex* re, const char* text, size_t len, size_t* grown);
void qf_regex_free(QfRegex* re);
size_t qf_regex_heap();
void qf_regex_release();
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

// The engine keeps what its patterns freed for the next ones to take; with
// the set's patterns gone, it goes back to the system.
PatternSet::~PatternSet() {
  entries_.clear();
  qf_regex_release();
}

const PatternSet::Entry* PatternSet::get(std::string_view pattern) {
  auto [it, fresh] = entries_.try_emplace(std::string(pattern));
  Entry& e = it->second;
  if (fresh) {
    e.text = it->first;
    // Compiling it would release the spare, which may still answer: it
    // waits to be settled instead, unless heavy patterns that lose nothing
    // make room.
    if (!deferring_ || !spare_ || held_ + unknown_room_ <= budget_ || make_room(unknown_room_)) compile(e);
  }
  return &e;
}

// The handles are this set's own entries: only their caches and places
// change.
bool PatternSet::settle_validity(Entry& e) {
  if (deferring_) {
    note(e);
    ++provisional_;
    return true;
  }
  compile(e);
  return e.validity == Validity::kValid;
}

bool PatternSet::search(const Entry* pattern, std::string_view text) {
  Entry& e = const_cast<Entry&>(*pattern);
  e.last_use = ++searches_;
  if (e.place == Place::kKept) [[likely]] {
    if (!e.heavy) [[likely]]
      return search_compiled(e, text);
    if (auto it = e.answers.find(text); it != e.answers.end()) return it->second == Answer::kYes;
    const bool found = search_compiled(e, text);
    if (e.answers.size() < kKeptAnswers) e.answers.emplace(text, found ? Answer::kYes : Answer::kNo);
    return found;
  }
  // Outside the budget: every answer is kept, so that the pattern is
  // compiled again only for texts it has not seen.
  auto [it, fresh] = e.answers.try_emplace(text, Answer::kPending);
  if (!fresh && it->second != Answer::kPending) return it->second == Answer::kYes;
  if (e.place == Place::kReleased) {
    if (fresh) e.pending.push_back(text);
    // One never compiled (it waited when first asked for) is compiled as
    // soon as idle patterns make room, and answers from then on.
    if (deferring_ && !(e.compilations == 0 && (held_ + unknown_room_ <= budget_ || make_room(unknown_room_)))) {
      note(e);
      ++provisional_;
      return true;
    }
    compile(e);
    answer_pending(e);
    if (deferring_) catch_up_at_ = searches_;
    return it->second == Answer::kYes;
  }
  const bool found = search_compiled(e, text);
  it->second = found ? Answer::kYes : Answer::kNo;
  return found;
}

bool PatternSet::search_compiled(Entry& e, std::string_view text) {
  // The lazy DFA's caches grow while searching: what they keep counts too.
  // Differences of the engine's count wrap like it, so a search that frees
  // some of its cache (the lazy DFA clears it when full) lowers what is held.
  size_t grown = 0;
  const bool found = e.re->search(text, &grown);
  if (grown != 0) [[unlikely]] {
    e.held += grown;
    e.room = std::max(e.room, e.held);
    peak_ = std::max(peak_, held());
    if (e.place == Place::kKept) {
      held_ += grown;
      if (held_ > budget_) {
        // Outside the budget from now on; what it answered so far is not
        // kept, and is asked again if needed.
        held_ -= e.held;
        e.place = Place::kReleased;
        to_spare(e);
      }
    }
  }
  return found;
}

bool PatternSet::settle() {
  caught_up_ = false;
  catch_up_at_ = 0;
  if (noted_.empty()) return false;
  for (Entry* e : noted_) {
    e->noted = false;
    if (e->place == Place::kReleased) {
      // Idle patterns make room rather than the spare, which may answer
      // texts the next pass asks.
      const size_t need = e->room ? e->room : unknown_room_;
      if (held_ + need > budget_) make_room(need);
      compile(*e);
    }
    answer_pending(*e);
  }
  noted_.clear();
  return true;
}

void PatternSet::answer_pending(Entry& e) {
  for (std::string_view text : e.pending) {
    const bool found = e.re && search_compiled(e, text);
    e.answers.find(text)->second = found ? Answer::kYes : Answer::kNo;
  }
  std::vector<std::string_view>().swap(e.pending);
}

void PatternSet::compile(Entry& e) {
  // What it held when last compiled here or, the first time, what any
  // pattern may hold: when that may not fit, the spare goes first, so that
  // no more than the budget and one pattern are ever held.
  if (spare_ && spare_ != &e && held_ + (e.room ? e.room : unknown_room_) > budget_) release(*spare_);
  const size_t before = pattern_engine_heap();
  e.re = compile_schema_pattern(e.text);
  ++compilations_;
  ++e.compilations;
  e.validity = e.re ? Validity::kValid : Validity::kInvalid;
  if (!e.re) return;
  e.held = pattern_engine_heap() - before;
  peak_ = std::max(peak_, held() + e.held);
  e.room = std::max(e.room, e.held);
  if (!e.heavy && e.held >= heavy_room_) {
    e.heavy = true;
    heavy_.push_back(&e);
  }
  if (held_ + e.held <= budget_) {
    held_ += e.held;
    e.place = Place::kKept;
  } else {
    to_spare(e);
  }
}

void PatternSet::to_spare(Entry& e) {
  if (spare_ && spare_ != &e) release(*spare_);
  spare_ = &e;
  e.place = Place::kSpare;
}

void PatternSet::note(Entry& e) {
  if (e.noted) return;
  e.noted = true;
  noted_.push_back(&e);
}

void PatternSet::release(Entry& e) {
  if (e.place == Place::kKept) held_ -= e.held;
  if (spare_ == &e) spare_ = nullptr;
  e.re.reset();
  e.held = 0;
  e.place = Place::kReleased;
}

// The provisional answers not answered since belong to idle patterns (asked
// about a value or two, early); otherwise, when they would be idle if not
// asked for again.
bool PatternSet::check_caught_up() {
  if (noted_.empty()) {  // nothing rested on a provisional answer
    catch_up_at_ = 0;
    return false;
  }
  uint64_t at = 0;
  for (const Entry* n : noted_)
    if ((!n->pending.empty() || n->validity == Validity::kUnknown) && !idle(*n))
      at = std::max(at, n->last_use + idle_searches() + 1);
  catch_up_at_ = at;
  caught_up_ = at == 0;
  return caught_up_;
}

// Not searched with while every pattern asked for so far could have been,
// several times over (patterns checked in turn, item after item, never
// are), nor in the later half of the searches so far: a pattern that gives
// way and is asked again later did so at most once each time the count of
// searches doubled.
bool PatternSet::idle(const Entry& e) const { return searches_ - e.last_use > idle_searches(); }

// Releases kept heavy patterns whose answers are all kept, those searched
// with least recently first, until `wanted` more bytes fit the budget; none
// when they would not make that much room.
bool PatternSet::make_room(size_t wanted) {
  std::vector<Entry*> victims;
  size_t freeable = 0;
  for (Entry* k : heavy_)
    if (k->place == Place::kKept && k->answers.size() < kKeptAnswers && idle(*k)) {
      victims.push_back(k);
      freeable += k->held;
    }
  if (victims.empty() || held_ - freeable + wanted > budget_) return false;
  std::sort(victims.begin(), victims.end(), [](const Entry* a, const Entry* b) { return a->last_use < b->last_use; });
  for (Entry* v : victims) {
    if (held_ + wanted <= budget_) break;
    release(*v);
  }
  return true;
}

std::string invalid_pattern_message(std::string_view pattern) {
  std::string m = "schema has an invalid regex pattern /";
  m.append(pattern);
  m += '/';
  return m;
}

}  // namespace qf
