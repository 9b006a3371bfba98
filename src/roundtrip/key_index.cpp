#include "roundtrip/key_index.hpp"

#include <bit>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace qf {

namespace {

// Indexes are rare (large mappings that were looked up in), so one table
// for all; its lock covers blocks released on any thread.
std::mutex g_indexes_lock;
std::unordered_map<const void*, std::unique_ptr<ListIndex>> g_indexes;

thread_local bool t_builds_allowed = false;

}  // namespace

namespace list_indexes {

const ListIndex* find(const void* block) noexcept {
  std::lock_guard<std::mutex> hold(g_indexes_lock);
  auto it = g_indexes.find(block);
  return it == g_indexes.end() ? nullptr : it->second.get();
}

const ListIndex* attach(const void* block, std::unique_ptr<ListIndex> index) {
  std::unique_ptr<ListIndex> old;  // released outside the lock
  std::lock_guard<std::mutex> hold(g_indexes_lock);
  std::unique_ptr<ListIndex>& slot = g_indexes[block];
  if (slot && slot->entries() == index->entries()) return slot.get();
  old = std::move(slot);
  slot = std::move(index);
  return slot.get();
}

void detach(const void* block) noexcept {
  std::unique_ptr<ListIndex> old;
  std::lock_guard<std::mutex> hold(g_indexes_lock);
  auto it = g_indexes.find(block);
  if (it == g_indexes.end()) return;
  old = std::move(it->second);
  g_indexes.erase(it);
}

}  // namespace list_indexes

KeyIndexBuilds::KeyIndexBuilds(bool allow) noexcept : saved_(t_builds_allowed) { t_builds_allowed = allow; }
KeyIndexBuilds::~KeyIndexBuilds() { t_builds_allowed = saved_; }
bool key_index_builds_allowed() noexcept { return t_builds_allowed; }
bool exchange_key_index_builds(bool allow) noexcept {
  const bool was = t_builds_allowed;
  t_builds_allowed = allow;
  return was;
}

uint64_t KeyIndex::hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

KeyIndex::KeyIndex(const NodeList<MappingEntry>& pairs) : ListIndex(pairs.size()) {
  const size_t n = entries();
  slots_.resize(std::bit_ceil(n * 2 < 8 ? size_t(8) : n * 2));
  previous_.resize(n);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    const YamlNode& k = pairs[i].key;
    if (!k.is_scalar() || k.tag()) others_.push_back(uint32_t(i));
    const uint64_t h = hash(k.text);
    size_t s = size_t(h) & mask;
    while (slots_[s].last != UINT32_MAX && slots_[s].hash != h) s = (s + 1) & mask;
    previous_[i] = slots_[s].last;
    slots_[s] = Slot{h, uint32_t(i)};
  }
}

uint32_t KeyIndex::chain_start(std::string_view text) const noexcept {
  const uint64_t h = hash(text);
  const size_t mask = slots_.size() - 1;
  for (size_t s = size_t(h) & mask;; s = (s + 1) & mask) {
    if (slots_[s].last == UINT32_MAX) return UINT32_MAX;
    if (slots_[s].hash == h) return slots_[s].last;
  }
}

const KeyIndex* key_index_of(const YamlNode& map) {
  const size_t n = map.pairs.size();
  if (n < kKeyIndexMinEntries) return nullptr;
  if (const ListIndex* have = map.pairs.index()) {
    const auto* index = dynamic_cast<const KeyIndex*>(have);
    if (index && index->entries() == n) return index;
  }
  if (!t_builds_allowed || n >= UINT32_MAX) return nullptr;
  return dynamic_cast<const KeyIndex*>(map.pairs.attach_index(std::make_unique<KeyIndex>(map.pairs)));
}

}  // namespace qf
