// Constant-time key lookup in large mappings: an index from a key's text
// to the entries whose keys have that text, kept by the mapping's block of
// entries (roundtrip/node_list.hpp), which drops it whenever the entries are
// reached for writing, adds to it the entries pushed at the end and tells it
// of an entry removed. Edits that leave every key's text, tag and kind and
// every entry's place (comments, values) do not reach the entries for
// writing: the index stays.
//
// It is built only where it pays: a lookup scans as long as the lookups
// since the block last dropped its index (or was written otherwise than by
// a push or a removal) have scanned fewer than kKeyIndexBuildAfter times its
// entries (what a build costs), so a mapping read once or a few times keeps
// nothing. Where writes keep dropping indexes before the scans they spared
// paid for them, each next build waits twice as long (NodeList's build
// level): lookups and such writes in any order then cost little more than
// the scans alone.
//
// What it keeps is a small fraction of what the entries themselves take (19
// bytes an entry at most when built, 27 after appends, and a few words,
// against 168), and a block has one at most.
//
// An index is only built while the thread reads a tree that nothing can
// change meanwhile (KeyIndexBuilds, opened by the host side's read calls
// under their document's shared borrow), never while an edit runs: a key
// node taken for writing during an edit cannot be changed under an index
// built after it was taken. An entry pushed during an edit is added to the
// index the block had before: nothing else holds its key.
//
// What a lookup through the index checks is what the scan checks: every
// entry the index names passes the caller's own test, so the index only
// spares the entries that cannot match. It names every entry whose key has
// the text asked for and every entry whose key is not an untagged scalar
// (aliases, empty and collection keys, tagged keys), which read as something
// other than their text: only an untagged scalar of another text is passed
// over.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "roundtrip/ast.hpp"

namespace qf {

// Mappings with fewer entries are scanned.
inline constexpr size_t kKeyIndexMinEntries = kReadStateMinRoom;
// An index is built once lookups scanned this many times the entries:
// what a build costs, measured at 7 to 10 scans (40 to 20,000 entries).
// Lookups between writes that drop the index so cost at most about twice
// their scans, and where a build pays it waits no longer than its cost.
inline constexpr size_t kKeyIndexBuildAfter = 8;
// An index pays off once the lookups it served spared this many times the
// entries in scans: a build and a quarter more, the most it might cost.
inline constexpr size_t kKeyIndexPaidAfter = 10;

// While one is open with `allow` true (and no inner one with false), key
// lookups on this thread may build indexes. Scopes nest.
class KeyIndexBuilds {
 public:
  explicit KeyIndexBuilds(bool allow) noexcept;
  ~KeyIndexBuilds();
  KeyIndexBuilds(const KeyIndexBuilds&) = delete;
  KeyIndexBuilds& operator=(const KeyIndexBuilds&) = delete;

 private:
  bool saved_;
};
bool key_index_builds_allowed() noexcept;
// Sets whether builds are allowed; returns what it was (for scopes that
// cannot be a KeyIndexBuilds).
bool exchange_key_index_builds(bool allow) noexcept;

class KeyIndex final : public ListIndex<MappingEntry> {
 public:
  // May throw std::bad_alloc.
  explicit KeyIndex(const NodeList<MappingEntry>& pairs);
  bool extend(const MappingEntry* items, size_t n) noexcept override;
  // In time linear in the entries, with no hashing: less than one scan.
  bool erase(size_t at) noexcept override;
  // Once the lookups it served spared scans of kKeyIndexPaidAfter times
  // its entries.
  bool paid_off() const noexcept override { return spared_.load(std::memory_order_relaxed) >= paid_at(); }
  // Counts the entries a lookup it served would have scanned, up to what
  // pays for it.
  void note_spared(size_t entries) const noexcept {
    if (spared_.load(std::memory_order_relaxed) < paid_at())
      spared_.fetch_add(uint32_t(entries), std::memory_order_relaxed);
  }
  // The bytes it holds.
  size_t bytes() const noexcept;

  // Calls test(i) from the last entry to the first over the entries whose
  // key has text `text` or is not an untagged scalar; the first i it
  // accepts, or nothing.
  template <class Test>
  std::optional<size_t> last_where(std::string_view text, Test&& test) const {
    uint32_t same = chain_start(text);
    size_t other = others_.size();
    for (;;) {
      const uint32_t o = other > 0 ? others_[other - 1] : kNone;
      uint32_t i;
      if (same != kNone && (o == kNone || same >= o)) {
        i = same;
        if (o == same) --other;
        same = keys_[same].previous;
      } else if (o != kNone) {
        i = o;
        --other;
      } else {
        return std::nullopt;
      }
      if (test(size_t(i))) return i;
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // (Bounded so that the count cannot wrap.)
  uint32_t paid_at() const noexcept { return uint32_t(std::min<uint64_t>(kKeyIndexPaidAfter * entries_, 1u << 30)); }
  static uint32_t hash(std::string_view text) noexcept;
  // The last entry whose key text hashes as `text` does, or kNone.
  uint32_t chain_start(std::string_view text) const noexcept;
  void add(const YamlNode& key);
  // Makes entry i the head of its hash's chain.
  void place(uint32_t i) noexcept;
  void grow_slots(size_t count);

  struct Key {
    uint32_t hash;
    uint32_t previous;  // the previous entry of its hash, or kNone
  };
  // First: it fills the padding after the base's members.
  mutable std::atomic<uint32_t> spared_{0};
  std::vector<uint32_t> slots_;  // open addressing, a power of two long: last entry + 1 of a hash, 0 empty
  std::vector<Key> keys_;        // per entry
  std::vector<uint32_t> others_;  // keys that are not untagged scalars, ascending
};

// The mapping's index: the one it carries, else one built now if the
// mapping is large, lookups since its last write scanned enough of it and
// builds are allowed, else nullptr.
const KeyIndex* key_index_of(const YamlNode& map);

// The last entry i of `map` that test(i) accepts, where the test can only
// accept entries whose key has text `text` or is not an untagged scalar.
template <class Test>
std::optional<size_t> last_entry_index_where(const YamlNode& map, std::string_view text, Test&& test) {
  const size_t n = map.pairs.size();
  if (n < kKeyIndexMinEntries) {
    for (size_t i = n; i-- > 0;)
      if (test(i)) return i;
    return std::nullopt;
  }
  if (const KeyIndex* index = key_index_of(map)) {
    const std::optional<size_t> found = index->last_where(text, test);
    index->note_spared(found ? n - *found : n);
    return found;
  }
  for (size_t i = n; i-- > 0;) {
    if (test(i)) {
      map.pairs.count_scanned(n - i);
      return i;
    }
  }
  map.pairs.count_scanned(n);
  return std::nullopt;
}

// The same, with test(key node).
template <class Test>
std::optional<size_t> last_entry_where(const YamlNode& map, std::string_view text, Test&& test) {
  const MappingEntry* pairs = map.pairs.begin();
  return last_entry_index_where(map, text, [&](size_t i) { return test(pairs[i].key); });
}

}  // namespace qf
