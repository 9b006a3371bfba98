// Constant-time key lookup in large mappings: an index from a key's text
// to the entries whose keys have that text, built at the first lookup and
// kept by the mapping's block of entries (roundtrip/node_list.hpp), which
// drops it whenever the entries are reached for writing.
//
// An index is only built while the thread reads a tree that nothing can
// change meanwhile (KeyIndexBuilds, opened by the host side's read calls
// under their document's shared borrow), never while an edit runs: a key
// node taken for writing during an edit cannot be changed under an index
// built after it was taken.
//
// What a lookup through the index checks is what the scan checks: every
// entry the index names passes the caller's own test, so the index only
// spares the entries that cannot match. It names every entry whose key has
// the text asked for and every entry whose key is not an untagged scalar
// (aliases, empty and collection keys, tagged keys), which read as something
// other than their text: only an untagged scalar of another text is passed
// over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "roundtrip/ast.hpp"

namespace qf {

// Mappings with fewer entries are scanned.
inline constexpr size_t kKeyIndexMinEntries = 32;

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

class KeyIndex final : public ListIndex {
 public:
  explicit KeyIndex(const NodeList<MappingEntry>& pairs);

  // Calls test(i) from the last entry to the first over the entries whose
  // key has text `text` or is not an untagged scalar; the first i it
  // accepts, or nothing.
  template <class Test>
  std::optional<size_t> last_where(std::string_view text, Test&& test) const {
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t same = chain_start(text);
    size_t other = others_.size();
    for (;;) {
      const uint32_t o = other > 0 ? others_[other - 1] : kNone;
      uint32_t i;
      if (same != kNone && (o == kNone || same >= o)) {
        i = same;
        if (o == same) --other;
        same = previous_[same];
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
  static uint64_t hash(std::string_view text) noexcept;
  // The last entry whose key text hashes as `text` does, or UINT32_MAX.
  uint32_t chain_start(std::string_view text) const noexcept;

  struct Slot {
    uint64_t hash = 0;
    uint32_t last = UINT32_MAX;  // UINT32_MAX: empty
  };
  std::vector<Slot> slots_;         // open addressing, a power of two long
  std::vector<uint32_t> previous_;  // per entry: the previous entry of its hash
  std::vector<uint32_t> others_;    // keys that are not untagged scalars, ascending
};

// The mapping's index: the one it carries when it still covers every entry,
// else one built now if the mapping is large and builds are allowed, else
// nullptr.
const KeyIndex* key_index_of(const YamlNode& map);

// The last entry i of `map` that test(i) accepts, where the test can only
// accept entries whose key has text `text` or is not an untagged scalar.
template <class Test>
std::optional<size_t> last_entry_index_where(const YamlNode& map, std::string_view text, Test&& test) {
  if (const KeyIndex* index = key_index_of(map)) return index->last_where(text, test);
  for (size_t i = map.pairs.size(); i-- > 0;)
    if (test(i)) return i;
  return std::nullopt;
}

// The same, with test(key node).
template <class Test>
std::optional<size_t> last_entry_where(const YamlNode& map, std::string_view text, Test&& test) {
  const MappingEntry* pairs = map.pairs.begin();
  return last_entry_index_where(map, text, [&](size_t i) { return test(pairs[i].key); });
}

}  // namespace qf
