/*
 * Indexes a mapping's keys by text: a power-of-two table of slots, each heading a backward chain
 * of the entries whose key text has one 32-bit hash, plus an ascending list of entries whose keys
 * are not untagged scalars. Entries are added in order through add, which grows the table at
 * three-quarters load and puts each new entry at the head of its hash's chain; erase renumbers
 * chains, slots and that list in one pass. A thread-local flag, set by scoped KeyIndexBuilds
 * objects, gates key_index_of, which builds an index only once scans have cost about as much as
 * one.
 */
#include "roundtrip/key_index.hpp"

#include <algorithm>
#include <functional>
#include <new>

namespace qf {

namespace {

thread_local bool t_builds_allowed = false;

// Slots per entry: at most three quarters of them in use.
bool too_full(size_t entries, size_t slots) noexcept { return entries * 4 > slots * 3; }

}  // namespace

// Saves the thread's flag and restores it on destruction, so nested scopes unwind to the outer
// setting.
KeyIndexBuilds::KeyIndexBuilds(bool allow) noexcept : saved_(t_builds_allowed) { t_builds_allowed = allow; }
KeyIndexBuilds::~KeyIndexBuilds() { t_builds_allowed = saved_; }
bool key_index_builds_allowed() noexcept { return t_builds_allowed; }
bool exchange_key_index_builds(bool allow) noexcept {
  const bool was = t_builds_allowed;
  t_builds_allowed = allow;
  return was;
}

uint32_t KeyIndex::hash(std::string_view text) noexcept {
  const uint64_t h = std::hash<std::string_view>{}(text);
  // Folds the high half into the low so that every bit of the hash can affect the slot picked by
  // the mask.
  return uint32_t(h ^ (h >> 32));
}

KeyIndex::KeyIndex(const NodeList<MappingEntry>& pairs) : ListIndex(0) {
  const size_t n = pairs.size();
  keys_.reserve(n);
  // Doubles until n fits under three quarters: 12 entries fit 16 slots, 13 need 32.
  size_t slots = 16;
  while (too_full(n, slots)) slots *= 2;
  grow_slots(slots);
  for (size_t i = 0; i < n; ++i) add(pairs[i].key);
}

bool KeyIndex::extend(const MappingEntry* items, size_t n) noexcept {
  // Entry numbers must stay below kNone, which marks a chain's end.
  if (n >= kNone) return false;
  try {
    while (entries_ < n) add(items[entries_].key);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool KeyIndex::erase(size_t at) noexcept {
  if (at >= entries_) return false;
  const uint32_t gone = uint32_t(at);
  // Its chain goes on at the entry before it of its hash: a later entry of
  // the hash, or the slot it heads, takes that one.
  const uint32_t before = keys_[gone].previous;
  keys_.erase(keys_.begin() + ptrdiff_t(gone));
  for (Key& k : keys_) {
    const uint32_t p = k.previous;
    // Later entries move down one place, so links to them drop by one and kNone stays: erasing
    // entry 2 turns a link 5 into 4 and a link 2 into the erased entry's own previous.
    k.previous = p == gone ? before : p - uint32_t(p > gone && p != kNone);
  }
  // Slots hold an entry + 1, so kNone + 1 is an empty slot.
  const uint32_t head = gone + 1;
  size_t emptied = slots_.size();
  for (size_t s = 0; s < slots_.size(); ++s) {
    const uint32_t v = slots_[s];
    if (v == head) {
      slots_[s] = before + 1;
      if (before == kNone) emptied = s;
    } else {
      slots_[s] = v - uint32_t(v > head);
    }
  }
  if (emptied < slots_.size()) {
    // Open addressing without tombstones: later slots of the probe run move
    // back into the hole where their own probe passes it.
    const size_t mask = slots_.size() - 1;
    size_t hole = emptied;
    // Backward-shift deletion: an entry moves into the hole unless its home slot lies cyclically
    // after the hole and at or before its own slot.
    for (size_t s = (hole + 1) & mask; slots_[s] != 0; s = (s + 1) & mask) {
      const size_t home = keys_[slots_[s] - 1].hash & mask;
      if (((s - home) & mask) >= ((s - hole) & mask)) {
        slots_[hole] = slots_[s];
        slots_[s] = 0;
        hole = s;
      }
    }
  }
  // The erased entry leaves the ascending list and every later number drops by one.
  auto other = std::lower_bound(others_.begin(), others_.end(), gone);
  if (other != others_.end() && *other == gone) other = others_.erase(other);
  for (; other != others_.end(); ++other) --*other;
  --entries_;
  return true;
}

size_t KeyIndex::bytes() const noexcept {
  return sizeof(*this) + slots_.capacity() * sizeof(uint32_t) + keys_.capacity() * sizeof(Key) +
         others_.capacity() * sizeof(uint32_t);
}

void KeyIndex::add(const YamlNode& key) {
  const uint32_t i = uint32_t(entries_);
  if (!key.is_scalar() || key.tag()) others_.push_back(i);
  keys_.push_back(Key{hash(key.text), kNone});
  // Grows before placing, so the new entry never lands in a table past three-quarters full.
  if (too_full(size_t(i) + 1, slots_.size())) grow_slots(slots_.size() * 2);
  place(i);
  ++entries_;
}

void KeyIndex::place(uint32_t i) noexcept {
  const uint32_t h = keys_[i].hash;
  const size_t mask = slots_.size() - 1;
  size_t s = h & mask;
  while (slots_[s] != 0 && keys_[slots_[s] - 1].hash != h) s = (s + 1) & mask;
  keys_[i].previous = slots_[s] != 0 ? slots_[s] - 1 : kNone;
  slots_[s] = i + 1;
}

void KeyIndex::grow_slots(size_t count) {
  std::vector<uint32_t> slots(count < 16 ? 16 : count, 0);
  slots_.swap(slots);
  // The chains stay; each hash's last entry heads its slot again.
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < entries_; ++i) {
    const uint32_t h = keys_[i].hash;
    size_t s = h & mask;
    while (slots_[s] != 0 && keys_[slots_[s] - 1].hash != h) s = (s + 1) & mask;
    // Entries are placed in ascending order, so each hash's last entry ends up heading its slot.
    slots_[s] = uint32_t(i) + 1;
  }
}

uint32_t KeyIndex::chain_start(std::string_view text) const noexcept {
  const uint32_t h = hash(text);
  const size_t mask = slots_.size() - 1;
  for (size_t s = h & mask;; s = (s + 1) & mask) {
    const uint32_t head = slots_[s];
    if (head == 0) return kNone;
    // Equal hashes of different texts share a chain; the caller's test tells them apart.
    if (keys_[head - 1].hash == h) return head - 1;
  }
}

const KeyIndex* key_index_of(const YamlNode& map) {
  const size_t n = map.pairs.size();
  if (n < kKeyIndexMinEntries) return nullptr;
  if (const ListIndex<MappingEntry>* have = map.pairs.index())  // KeyIndex is the only kind
    return have->entries() == n ? static_cast<const KeyIndex*>(have) : nullptr;
  // With 100 entries a build waits for 800 scanned entries at build level 0, 1600 at level 1.
  if (!t_builds_allowed || n >= UINT32_MAX || map.pairs.scanned() < (kKeyIndexBuildAfter << map.pairs.build_level()) * n)
    return nullptr;
  try {
    return static_cast<const KeyIndex*>(map.pairs.attach_index(std::make_unique<KeyIndex>(map.pairs)));
  } catch (const std::bad_alloc&) {
    return nullptr;  // scanned instead
  }
}

}  // namespace qf
