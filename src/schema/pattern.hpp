// Schema patterns on the Rust `regex` crate (regex_ffi/): its syntax, linear
// search, a 10 MiB compiled-size limit and a nesting limit of 250.
// Nothing is kept between validations: a PatternSet lives for one call.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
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
// What a compiled pattern holds from which it keeps its answers while kept,
// and how many.
inline constexpr size_t kHeavyPatternRoom = size_t{4} << 20;
inline constexpr size_t kKeptAnswers = 16384;

// The patterns of one validation. Each distinct text is compiled when it is
// first asked for and kept while the kept ones fit the budget; kept patterns
// stay for the set's life. One that does not fit is held beside them, alone,
// as the spare, until the next one that does not fit takes its place; once
// the spare is taken, a pattern asked for for the first time is not compiled
// until its answers are settled.
//
// A pattern outside the budget answers from what it has answered before (the
// answers of those patterns alone are kept, by text). A search it cannot
// answer, with the pattern neither kept nor the spare, is noted and answered
// provisionally (a match; an unknown pattern is taken as valid), and noted()
// tells the caller that its pass rests on such answers. settle() then
// compiles each noted pattern once and answers all its noted texts, each one
// the spare in turn, so a caller that runs its pass again until a pass notes
// nothing has every pattern compiled a bounded number of times however the
// searches interleave. With deferring off, a search that cannot be answered compiles
// its pattern in the spare's place instead. At most the budget and one
// pattern are held; everything is released with the set, and the memory the
// engine used goes back to the system then (see regex_ffi/src/heap.rs).
//
// A heavy pattern (one whose program leaves its lazy DFA no room, searched
// at microseconds a text) keeps its answers while kept too, up to
// kKeptAnswers texts, so that repeated texts are searched once. Such a
// pattern loses nothing it answered when released, so a pattern asked for
// for the first time that does not fit takes the place of the heavy ones
// searched with least recently whose answers are all kept: patterns asked
// about one value and not again (a property's allOf) give way to those a
// document asks about at every level, which then answer at once instead of
// provisionally. Released, they answer from what they answered and are
// noted for a text not seen, like any pattern outside the budget.
//
// The texts searched with are kept by reference: they must outlive the set.
class PatternSet {
 public:
  enum class Place : unsigned char { kReleased, kKept, kSpare };
  enum class Validity : unsigned char { kUnknown, kValid, kInvalid };
  enum class Answer : unsigned char { kNo, kYes, kPending };
  struct Entry {
    std::string_view text;                // the set's key
    std::unique_ptr<CompiledPattern> re;  // null while released, or when invalid
    Validity validity = Validity::kUnknown;
    Place place = Place::kReleased;
    bool noted = false;  // in the list of patterns to settle
    bool heavy = false;  // compiled, it held the set's heavy room (kHeavyPatternRoom) or more
    uint64_t last_use = 0;  // the set's count of searches at its last one
    size_t held = 0;     // what `re` holds now
    size_t room = 0;     // the most it held: what compiling it again takes
    unsigned compilations = 0;
    // Outside the budget, or heavy: what each text searched with gave; the
    // texts noted since the last settle().
    std::unordered_map<std::string_view, Answer> answers;
    std::vector<std::string_view> pending;
  };

  explicit PatternSet(size_t budget = kPatternBudget, size_t unknown_room = kUnknownPatternRoom,
                      size_t heavy_room = kHeavyPatternRoom)
      : budget_(budget), unknown_room_(unknown_room), heavy_room_(heavy_room) {}
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // A handle that stays valid for the set's life.
  const Entry* get(std::string_view pattern);
  // Whether the pattern compiles within its limits (provisionally true).
  bool valid(const Entry* pattern) {
    if (pattern->validity != Validity::kUnknown) [[likely]]
      return pattern->validity == Validity::kValid;
    return settle_validity(const_cast<Entry&>(*pattern));
  }
  // Unanchored search with a valid pattern this set returned: true when it
  // matches anywhere in `text` (UTF-8), or provisionally.
  bool search(const Entry* pattern, std::string_view text);

  // Whether an answer was given provisionally since the last settle().
  bool noted() const { return !noted_.empty(); }
  // Whether every search noted since the last settle() has been answered
  // since: what rested on them is best checked again from the start.
  bool caught_up() {
    return caught_up_ || (catch_up_at_ != 0 && searches_ >= catch_up_at_ && check_caught_up());
  }
  // How many answers were given provisionally: a change tells that one was.
  size_t provisional() const { return provisional_; }
  // Answers every noted search; false when there was none.
  bool settle();
  // Whether searches that cannot be answered are noted (the default) or
  // compiled for at once.
  void set_deferring(bool on) { deferring_ = on; }

  size_t compiled() const { return entries_.size(); }  // distinct texts asked for
  size_t compilations() const { return compilations_; }
  size_t held() const { return held_ + (spare_ ? spare_->held : 0); }  // what the engine holds for the set now
  size_t kept() const { return held_; }                                 // the spare left out
  size_t peak() const { return peak_; }                                 // the most the set held at once

 private:
  bool settle_validity(Entry& e);
  void compile(Entry& e);
  bool search_compiled(Entry& e, std::string_view text);
  void to_spare(Entry& e);
  void note(Entry& e);
  void release(Entry& e);
  void answer_pending(Entry& e);
  bool check_caught_up();
  uint64_t idle_searches() const { return std::max<uint64_t>(uint64_t{4} * entries_.size(), searches_ / 2); }
  bool idle(const Entry& e) const;
  bool make_room(size_t wanted);

  size_t budget_;
  size_t unknown_room_;
  size_t heavy_room_;
  size_t held_ = 0;  // by the kept entries
  size_t compilations_ = 0;
  size_t peak_ = 0;
  size_t provisional_ = 0;
  uint64_t searches_ = 0;
  bool deferring_ = true;
  bool caught_up_ = false;
  uint64_t catch_up_at_ = 0;  // the search from which caught_up() looks again; none when 0
  Entry* spare_ = nullptr;
  std::vector<Entry*> noted_;
  std::vector<Entry*> heavy_;  // every entry found heavy, kept or not
  std::unordered_map<std::string, Entry> entries_;
};

// "schema has an invalid regex pattern /{}/"
std::string invalid_pattern_message(std::string_view pattern);

}  // namespace qf
