// The children of a source-tree node: one pointer in the node (null when
// there are none) to a block holding the count, the room and the entries.
//
// Entries are relocated by their bytes (nodes and their texts hold no
// pointers into themselves), so growing is one realloc and a finished
// collection gives its spare room back with shrink_to_fit().
//
// A block of mapping entries with room for kReadStateMinRoom entries or more
// also holds, after the room, one word of what readers learnt about it: how
// many entries lookups have scanned since it was last written, or an index
// over the keys they built once that cost was paid (roundtrip/key_index.hpp),
// and how often writes dropped such an index before it paid off. A bit of the
// header says the word is in use, so writers test the header alone. Every
// member that gives write access to an entry or changes the block drops the
// index and the count (not that level), before the caller can change
// anything; push_back() keeps them (the index takes the new entry in),
// remove_at() too (the index is told), and value_at() reaches an entry's
// value without dropping them (a value holds no way back to its key).
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace qf {

// Blocks of mapping entries with less room carry no read state.
inline constexpr size_t kReadStateMinRoom = 32;
// The most a build level rises (NodeList::build_level()).
inline constexpr unsigned kMaxBuildLevel = 3;

// An index a reader keeps over a list's entries.
template <class T>
class ListIndex {
 public:
  explicit ListIndex(size_t entries) noexcept : entries_(uint32_t(entries)) {}
  virtual ~ListIndex() = default;
  ListIndex(const ListIndex&) = delete;
  ListIndex& operator=(const ListIndex&) = delete;
  // The entries it covers: the list's first entries().
  size_t entries() const noexcept { return entries_; }
  // Takes in entries [entries(), n) of `items`, appended since; false when
  // it cannot (the list then drops it).
  virtual bool extend(const T* items, size_t n) noexcept = 0;
  // Takes in that entry `at` of the entries it covers went, the later ones
  // moving one place down; false when it cannot.
  virtual bool erase(size_t at) noexcept = 0;
  // Whether the lookups it served paid for building it; asked when a write
  // drops it.
  virtual bool paid_off() const noexcept = 0;

 protected:
  uint32_t entries_;  // a list holds fewer than 2^31
};

template <class T>
class NodeList {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;

  NodeList() noexcept = default;
  NodeList(NodeList&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }  // the index comes along
  NodeList& operator=(NodeList&& o) noexcept {
    if (this != &o) {
      destroy();
      block_ = o.block_;
      o.block_ = nullptr;
    }
    return *this;
  }
  NodeList(const NodeList& o) { append_copies(o.begin(), o.end()); }
  NodeList& operator=(const NodeList& o) {
    if (this != &o) {
      NodeList copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  NodeList(std::initializer_list<T> init) { append_copies(init.begin(), init.end()); }
  ~NodeList() { destroy(); }

  size_t size() const noexcept { return block_ ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  size_t capacity() const noexcept { return block_ ? block_->capacity & kCapacityBits : 0; }
  T* data() noexcept {
    forget_index();
    return block_ ? block_->items() : nullptr;
  }
  const T* data() const noexcept { return block_ ? block_->items() : nullptr; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size(); }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  T& operator[](size_t i) noexcept { return data()[i]; }
  const T& operator[](size_t i) const noexcept { return data()[i]; }
  // The value of entry `i` of a list of mapping entries, for writing; the
  // index over the keys stays.
  auto& value_at(size_t i) noexcept
    requires requires(T& t) { t.value; }
  {
    return block_->items()[i].value;
  }
  T& at(size_t i) {
    if (i >= size()) throw std::out_of_range("NodeList::at");
    return data()[i];
  }
  const T& at(size_t i) const {
    if (i >= size()) throw std::out_of_range("NodeList::at");
    return data()[i];
  }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size() - 1]; }
  const T& back() const noexcept { return data()[size() - 1]; }

  // The index a reader attached, if any.
  const ListIndex<T>* index() const noexcept {
    if (!reads_kept()) return nullptr;
    const uint64_t w = state().load(std::memory_order_acquire);
    return w & kCountTag ? nullptr : index_in(w);
  }
  // The entries lookups scanned since the block was last written; 0 in a
  // block that cannot hold an index or has one.
  size_t scanned() const noexcept {
    if (!reads_kept()) return 0;
    const uint64_t w = state().load(std::memory_order_relaxed);
    return w & kCountTag ? size_t(w >> kCountShift) : 0;
  }
  // How many indexes in a row writes dropped before the lookups they served
  // paid for them, at most kMaxBuildLevel: a build waits for 2^level times
  // the usual scans, so writes that keep dropping an index soon stop its
  // builds. It outlives writes; an index that pays off sets it back to 0.
  unsigned build_level() const noexcept {
    if (!reads_kept()) return 0;
    return unsigned((state().load(std::memory_order_relaxed) & kLevelBits) >> 1);
  }
  // Adds `entries` to that count.
  void count_scanned(size_t entries) const noexcept {
    if (!holds_state()) return;
    std::atomic_ref<uint64_t> word = state();
    uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      if (w != 0 && !(w & kCountTag)) return;  // indexed
      const uint64_t sum = std::min<uint64_t>((w >> kCountShift) + entries, kMaxCount);
      if (word.compare_exchange_weak(w, sum << kCountShift | (w & kLevelBits) | kCountTag,
                                     std::memory_order_relaxed))
        break;
    }
    mark_reads_kept();
  }
  // Attaches `index`, over the entries as they are now, unless another
  // reader attached one first; the one attached (none when the block
  // cannot hold one).
  const ListIndex<T>* attach_index(std::unique_ptr<ListIndex<T>> index) const {
    if (!holds_state()) return nullptr;
    std::atomic_ref<uint64_t> word = state();
    uint64_t w = word.load(std::memory_order_acquire);
    const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(index.get()));
    for (;;) {
      if (w != 0 && !(w & kCountTag)) return index_in(w);  // the first
      if (word.compare_exchange_weak(w, address | (w & kLevelBits), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        break;
    }
    mark_reads_kept();
    return index.release();
  }
  void forget_index() noexcept {
    if (!reads_kept()) return;
    const uint64_t w = state_word();
    uint64_t level = (w & kLevelBits) >> 1;
    if (w != 0 && !(w & kCountTag)) {
      const ListIndex<T>* index = index_in(w);
      level = index->paid_off() ? 0 : std::min<uint64_t>(level + 1, kMaxBuildLevel);
      delete index;
    }
    // The count starts again; the level stays.
    state_word() = level == 0 ? 0 : level << 1 | kCountTag;
    if (level == 0) block_->capacity &= kCapacityBits;
  }

  void reserve(size_t n) {
    forget_index();
    if (n > capacity()) regrow(n);
  }
  // Gives spare room back: the entries move to a block of their exact size
  // and the old block is freed whole, where the next list to grow takes it
  // at once (shrinking in place would split it, the slower road in malloc).
  void shrink_to_fit() {
    forget_index();
    if (!block_ || block_->size == block_->capacity) return;
    if (block_->size == 0) {
      std::free(block_);
      block_ = nullptr;
      return;
    }
    const size_t n = block_->size;
    const size_t bytes = block_bytes(n);
    // (A large block shrinks in place: no second copy of it at once.)
    void* p = bytes <= kFreshShrinkLimit ? std::malloc(bytes) : nullptr;
    if (!p) {
      regrow(n);
      return;
    }
    std::memcpy(p, static_cast<const void*>(block_), sizeof(Block) + n * sizeof(T));
    std::free(block_);
    block_ = static_cast<Block*>(p);
    block_->capacity = uint32_t(n);
    clear_state();
  }

  // Moves every entry of `from` into this list, which is cleared first, and
  // leaves `from` empty: a short list is copied by bytes into a block of its
  // exact size (`from` keeps its room for the next use), a long one takes
  // over `from`'s block trimmed to size (no second copy of a large block).
  void take_entries(NodeList& from) {
    destroy();
    from.forget_index();
    const size_t n = from.size();
    if (n == 0) return;
    if (n > kCopyLimit) {
      from.shrink_to_fit();
      std::swap(block_, from.block_);
      return;
    }
    regrow(n);
    std::memcpy(static_cast<void*>(block_->items()), static_cast<const void*>(from.block_->items()), n * sizeof(T));
    block_->size = uint32_t(n);
    from.block_->size = 0;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    forget_index();
    if (size() == capacity()) {
      // The arguments may live in this block: build the entry before it moves.
      T entry{std::forward<Args>(args)...};
      make_room(1);
      return place_back(std::move(entry));
    }
    return place_back(std::forward<Args>(args)...);
  }
  // Unlike emplace_back(), gives no write access to the entry: what readers
  // learnt stays, an index taking the new entry in.
  void push_back(T&& v) {
    if (!reads_kept()) {
      emplace_back(std::move(v));
      return;
    }
    if (size() == capacity()) {
      T entry(std::move(v));  // `v` may live in this block
      regrow_keeping_reads(size() + size() / 2);
      new (block_->items() + block_->size) T(std::move(entry));
    } else {
      new (block_->items() + block_->size) T(std::move(v));
    }
    ++block_->size;
    if (ListIndex<T>* kept = const_cast<ListIndex<T>*>(index()); kept && !kept->extend(block_->items(), size()))
      forget_index();
  }
  void push_back(const T& v) {
    if (!reads_kept()) {
      emplace_back(v);
      return;
    }
    push_back(T(v));
  }
  // Moves entry `at` out and closes the gap. Unlike erase(), what readers
  // learnt stays: an index is told the entry went, a count goes on.
  T remove_at(size_t at) {
    T* p = block_->items() + at;
    T out(std::move(*p));
    p->~T();
    std::memmove(static_cast<void*>(p), static_cast<const void*>(p + 1), (block_->size - at - 1) * sizeof(T));
    --block_->size;
    if (ListIndex<T>* kept = const_cast<ListIndex<T>*>(index()); kept && !kept->erase(at)) forget_index();
    return out;
  }
  void pop_back() noexcept {
    forget_index();
    back().~T();
    --block_->size;
  }

  // By value: `v` may live in this block.
  T* insert(const T* pos, T v) {
    forget_index();
    size_t at = size_t(pos - begin());
    make_room(1);
    T* p = data() + at;
    std::memmove(static_cast<void*>(p + 1), static_cast<const void*>(p), (block_->size - at) * sizeof(T));
    new (p) T(std::move(v));
    ++block_->size;
    return p;
  }
  T* erase(const T* pos) { return erase(pos, pos + 1); }
  T* erase(const T* first, const T* last) {
    forget_index();
    size_t at = size_t(first - begin());
    size_t n = size_t(last - first);
    if (n == 0) return data() + at;
    T* p = data() + at;
    for (size_t i = 0; i < n; ++i) p[i].~T();
    std::memmove(static_cast<void*>(p), static_cast<const void*>(p + n), (block_->size - at - n) * sizeof(T));
    block_->size -= uint32_t(n);
    return data() + at;
  }
  void resize(size_t n) {
    while (size() > n) pop_back();
    reserve(n);
    while (size() < n) emplace_back();
  }
  void clear() noexcept { destroy(); }
  // Frees the block of entries that were destroyed one by one already (a
  // walk that releases a tree in place does so).
  void free_destroyed_entries() noexcept {
    forget_index();
    std::free(block_);
    block_ = nullptr;
  }
  void swap(NodeList& o) noexcept { std::swap(block_, o.block_); }  // each index stays with its block

 private:
  static constexpr size_t kCopyLimit = 256;
  // The top bit of the capacity field: the read state is in use.
  static constexpr uint32_t kReadsKept = 0x80000000u;
  static constexpr uint32_t kCapacityBits = 0x7FFFFFFFu;
  static constexpr size_t kFreshShrinkLimit = 64 * 1024;

  struct Block {
    uint32_t size;
    uint32_t capacity;
    T* items() noexcept { return reinterpret_cast<T*>(this + 1); }
  };

  Block* block_ = nullptr;

  // The read state word: the build level in bits 1 and 2, above it the
  // address of an index (aligned to 8) or, tagged by the low bit, a count of
  // scanned entries (0: nothing yet).
  static constexpr uint64_t kCountTag = 1;
  static constexpr uint64_t kLevelBits = 6;
  static constexpr int kCountShift = 3;
  static constexpr uint64_t kMaxCount = uint64_t(1) << 60;
  static_assert(kMaxBuildLevel <= (kLevelBits >> 1));
  static const ListIndex<T>* index_in(uint64_t w) noexcept {
    static_assert(alignof(ListIndex<T>) >= 8, "an index's address leaves the low bits free");
    return reinterpret_cast<const ListIndex<T>*>(uintptr_t(w & ~(kLevelBits | kCountTag)));
  }

  static constexpr bool can_hold_state() noexcept {
    return requires(const T& t) { t.key; };
  }
  static constexpr bool holds_state_at(size_t room) noexcept { return can_hold_state() && room >= kReadStateMinRoom; }
  static size_t block_bytes(size_t room) noexcept {
    return sizeof(Block) + room * sizeof(T) + (holds_state_at(room) ? sizeof(uint64_t) : 0);
  }
  bool holds_state() const noexcept { return block_ && holds_state_at(capacity()); }
  uint64_t& state_word() const noexcept {
    static_assert(sizeof(T) % alignof(uint64_t) == 0, "the word after the entries is aligned");
    return *reinterpret_cast<uint64_t*>(block_->items() + capacity());
  }
  std::atomic_ref<uint64_t> state() const noexcept { return std::atomic_ref<uint64_t>(state_word()); }
  void clear_state() noexcept {
    if (holds_state()) state_word() = 0;
  }
  bool reads_kept() const noexcept {
    return block_ && (std::atomic_ref<uint32_t>(block_->capacity).load(std::memory_order_relaxed) & kReadsKept);
  }
  void mark_reads_kept() const noexcept {
    std::atomic_ref<uint32_t> cap(block_->capacity);
    // Readers on other threads may set the bit too; no writer runs meanwhile.
    if (!(cap.load(std::memory_order_relaxed) & kReadsKept)) cap.fetch_or(kReadsKept, std::memory_order_relaxed);
  }

  template <class... Args>
  T& place_back(Args&&... args) {
    T* slot = new (block_->items() + block_->size) T{std::forward<Args>(args)...};
    ++block_->size;
    return *slot;
  }
  void make_room(size_t extra) {
    size_t need = size() + extra;
    if (need > capacity()) regrow(need < 4 ? 4 : need + need / 2);
  }
  void regrow(size_t cap) {
    forget_index();
    resize_block(cap);
    clear_state();
  }
  // Grows the room of a block whose read state is in use, the state moving
  // to the end of the new room.
  void regrow_keeping_reads(size_t cap) {
    const uint64_t kept = state_word();
    resize_block(cap);
    state_word() = kept;
    block_->capacity |= kReadsKept;
  }
  void resize_block(size_t cap) {
    static_assert(alignof(T) <= 8, "entries start 8 bytes into a block");
    if (cap > kCapacityBits) throw std::bad_alloc();
    void* p = std::realloc(static_cast<void*>(block_), block_bytes(cap));
    if (!p) throw std::bad_alloc();
    bool fresh = block_ == nullptr;
    block_ = static_cast<Block*>(p);
    if (fresh) block_->size = 0;
    block_->capacity = uint32_t(cap);
  }
  void destroy() noexcept {
    if (!block_) return;
    forget_index();
    T* p = block_->items();
    for (uint32_t i = 0; i < block_->size; ++i) p[i].~T();
    std::free(block_);
    block_ = nullptr;
  }
  template <class It>
  void append_copies(It first, It last) {
    reserve(size_t(last - first));
    for (; first != last; ++first) emplace_back(*first);
  }
};

}  // namespace qf
