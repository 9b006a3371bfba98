// Schema patterns on the Rust `regex` crate (regex_ffi/): its syntax, linear
// search, a 10 MiB compiled-size limit and a nesting limit of 250.
// Nothing is kept between validations: a PatternSet lives for one call.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The most one call keeps compiled, programs and search caches, as the
// engine's heap count gives them (a tenth above what they add to the
// resident set: nearly every page counted is written, and all of it is
// address space). About ten of the heavy patterns public schemas write
// (identifiers, names, tags: counted repetitions of large Unicode classes,
// 12 to 32 MiB each) fit.
inline constexpr size_t kPatternBudget = size_t{256} << 20;
// What a pattern not compiled before may hold once compiled: about what the
// largest pattern within the 10 MiB limit holds (three programs near the
// limit and the lazy DFA's working sets).
inline constexpr size_t kUnknownPatternRoom = size_t{52} << 20;

// The patterns of one validation. Each distinct text is compiled when it is
// first asked for and kept while the kept ones fit the budget. One that does
// not fit is held beside them, alone, as the spare: the next pattern that
// does not fit takes its place. A kept pattern is released for another only
// when the other has been searched with more often, and the least used go
// first, so patterns checked in turn keep the same ones compiled instead of
// each pushing out the next one needed. At most the budget and one pattern
// are held; everything is released with the set.
class PatternSet {
 public:
  enum class Place : unsigned char { kReleased, kKept, kSpare };
  struct Entry {
    std::string_view text;                // the set's key
    std::unique_ptr<CompiledPattern> re;  // null while released, or when invalid
    bool invalid = false;
    Place place = Place::kReleased;
    size_t held = 0;  // what `re` holds now
    size_t room = 0;  // the most it held: what compiling it again takes
    size_t uses = 0;  // searches with it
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
  size_t held() const { return held_ + (spare_ ? spare_->held : 0); }  // what the engine holds for the set now
  size_t kept() const { return held_; }                                 // the spare left out

 private:
  void compile(Entry& e);
  void place(Entry& e);
  bool make_room(size_t wanted, const Entry& e);
  void keep(Entry& e);
  void unkeep(Entry& e);
  void release(Entry& e);

  size_t budget_;
  size_t unknown_room_;
  size_t held_ = 0;  // by the kept entries
  size_t compilations_ = 0;
  std::vector<Entry*> kept_;
  Entry* spare_ = nullptr;
  std::unordered_map<std::string, Entry> entries_;
};

// "schema has an invalid regex pattern /{}/"
std::string invalid_pattern_message(std::string_view pattern);

}  // namespace qf
