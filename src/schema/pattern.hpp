// Schema patterns on the Rust `regex` crate (regex_ffi/): its syntax, linear
// search, a 10 MiB compiled-size limit and a nesting limit of 250.
// Nothing is kept between validations: a PatternSet lives for one call.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

extern "C" {
struct QfRegex;
}

namespace qf {

class CompiledPattern {
 public:
  explicit CompiledPattern(QfRegex* re) : re_(re) {}
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // Unanchored: true when the pattern matches anywhere in `text` (UTF-8).
  // `grown`, when given, receives what the search added to the engine's
  // heap (see pattern_engine_heap).
  bool search(std::string_view text, size_t* grown = nullptr) const;

 private:
  QfRegex* re_;
};

// The compiled pattern, nullptr when the pattern is invalid or over a limit.
std::unique_ptr<CompiledPattern> compile_schema_pattern(std::string_view pattern);

// What the pattern engine holds, modulo 2^64: the difference between two
// readings is what the engine kept in between. One count for the process:
// the engine is used by one thread at a time.
size_t pattern_engine_heap();

// The most one call's patterns hold, compiled programs and search caches.
inline constexpr size_t kPatternBudget = size_t{64} << 20;
// Room made before compiling a pattern not compiled before in the set: about
// what the largest pattern within the 10 MiB limit holds once compiled (three
// programs near the limit and the lazy DFA's working sets).
inline constexpr size_t kUnknownPatternRoom = size_t{52} << 20;

// The patterns of one validation. Each distinct text is compiled when it is
// first asked for; when compiling would take the set past its budget, the
// least recently used patterns are released first and compiled again when
// they are next searched with. Everything is released with the set.
class PatternSet {
 public:
  struct Entry {
    std::string_view text;                // the set's key
    std::unique_ptr<CompiledPattern> re;  // null while released, or when invalid
    bool invalid = false;
    size_t held = 0;  // what `re` holds now
    size_t room = 0;  // the most it held: the room made before compiling it again
    Entry* older = nullptr;
    Entry* newer = nullptr;
  };

  explicit PatternSet(size_t budget = kPatternBudget, size_t unknown_room = kUnknownPatternRoom)
      : budget_(budget), unknown_room_(unknown_room) {}
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // nullptr when the pattern is invalid; otherwise a handle that stays valid
  // for the set's life.
  const Entry* get(std::string_view pattern);
  // Unanchored search with a pattern this set returned: true when it matches
  // anywhere in `text` (UTF-8).
  bool search(const Entry* pattern, std::string_view text);

  size_t compiled() const { return entries_.size(); }  // distinct texts asked for
  size_t compilations() const { return compilations_; }
  size_t held() const { return held_; }  // what the engine holds for the set now

 private:
  void compile(Entry& e);
  void make_room(size_t wanted, const Entry* keep);
  void release(Entry& e);
  void link_newest(Entry& e);
  void unlink(Entry& e);
  void account(Entry& e, size_t delta);

  size_t budget_;
  size_t unknown_room_;
  size_t held_ = 0;
  size_t compilations_ = 0;
  // The compiled entries, least recently used first.
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
  std::unordered_map<std::string, Entry> entries_;
};

// "schema has an invalid regex pattern /{}/"
std::string invalid_pattern_message(std::string_view pattern);

}  // namespace qf
