#include "ffi/value_diff.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "ffi/convert/reading_objects.hpp"
#include "ffi/errors.hpp"
#include "ffi/frame.hpp"
#include "ffi/pyref.hpp"
#include "support/hash.hpp"

namespace qf::py {

namespace {

// Written alike: ".nan" whatever the NaN's payload, "-0.0" apart from "0.0".
bool same_float(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return x == y && std::signbit(x) == std::signbit(y);
}

// One level deeper into host values; a RecursionError is raised and thrown.
struct Deeper {
  Deeper() {
    if (Py_EnterRecursiveCall(" while comparing values")) throw ErrorAlreadySet{};
  }
  ~Deeper() { Py_LeaveRecursiveCall(); }
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;
};

bool same_dicts(PyObject* a, PyObject* b) {
  if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
  // Pair by pair while the orders agree (a value read and written back).
  Py_ssize_t pa = 0, pb = 0;
  PyObject *ka, *va, *kb, *vb;
  while (PyDict_Next(a, &pa, &ka, &va)) {
    if (!PyDict_Next(b, &pb, &kb, &vb)) return false;
    PyRef hold[] = {PyRef::borrow(ka), PyRef::borrow(va), PyRef::borrow(kb), PyRef::borrow(vb)};
    if (!same_host_value(ka, kb)) {
      // Another order: each key against the key of `b` it equals.
      PyRef keys_b = PyRef::steal(PyDict_New());
      if (!keys_b) throw ErrorAlreadySet{};
      Py_ssize_t p = 0;
      while (PyDict_Next(b, &p, &kb, &vb))
        if (PyDict_SetItem(keys_b.get(), kb, kb) < 0) throw ErrorAlreadySet{};
      p = 0;
      while (PyDict_Next(a, &p, &ka, &va)) {
        PyRef k = PyRef::borrow(ka), v = PyRef::borrow(va);
        PyObject* other_key = PyDict_GetItemWithError(keys_b.get(), ka);
        if (!other_key) {
          if (PyErr_Occurred()) throw ErrorAlreadySet{};
          return false;
        }
        PyRef ok = PyRef::borrow(other_key);
        PyObject* other_value = PyDict_GetItemWithError(b, ka);
        if (!other_value) {
          if (PyErr_Occurred()) throw ErrorAlreadySet{};
          return false;
        }
        PyRef ov = PyRef::borrow(other_value);
        if (!same_host_value(ka, other_key) || !same_host_value(va, other_value)) return false;
      }
      return true;
    }
    // Keys are unique: the values of one key must be the same.
    if (!same_host_value(va, vb)) return false;
  }
  return true;
}

bool same_items(PyObject* a, PyObject* b) {
  const bool list = PyList_CheckExact(a);
  auto size = [list](PyObject* s) { return list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s); };
  auto item = [list](PyObject* s, Py_ssize_t i) { return list ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i); };
  if (size(a) != size(b)) return false;
  // A list may change under a comparison that runs host code.
  for (Py_ssize_t i = 0; i < size(a) && i < size(b); ++i) {
    PyRef x = PyRef::borrow(item(a, i)), y = PyRef::borrow(item(b, i));
    if (!same_host_value(x.get(), y.get())) return false;
  }
  return size(a) == size(b);
}

// The same value with its keys in the same order at every level: what
// the script keeps as it is.
bool same_in_order(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_CheckExact(a)) return same_float(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
  if (PyDict_CheckExact(a)) {
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    const Deeper deeper;
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    bool same = true;
    while (same && PyDict_Next(a, &pa, &ka, &va)) {
      if (!PyDict_Next(b, &pb, &kb, &vb)) {
        same = false;
        break;
      }
      PyRef hold[] = {PyRef::borrow(ka), PyRef::borrow(va), PyRef::borrow(kb), PyRef::borrow(vb)};
      same = same_host_value(ka, kb) && same_in_order(va, vb);
    }
    return same;
  }
  if (PyList_CheckExact(a)) {
    if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
    const Deeper deeper;
    bool same = true;
    for (Py_ssize_t i = 0; same && i < PyList_GET_SIZE(a) && i < PyList_GET_SIZE(b); ++i) {
      PyRef x = PyRef::borrow(PyList_GET_ITEM(a, i)), y = PyRef::borrow(PyList_GET_ITEM(b, i));
      same = same_in_order(x.get(), y.get());
    }
    return same && PyList_GET_SIZE(a) == PyList_GET_SIZE(b);
  }
  return same_host_value(a, b);
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// A hash the same for two values same_host_value finds the same (a dict's
// regardless of its order); a value of an unhashable type (its hash raises
// TypeError) counts by its type. Throws ErrorAlreadySet where a hash raises
// anything else.
uint64_t host_hash(PyObject* o, uint32_t level) {
  const uint64_t type = reinterpret_cast<uintptr_t>(Py_TYPE(o));
  if (PyFloat_CheckExact(o)) {
    const double x = PyFloat_AS_DOUBLE(o);
    if (std::isnan(x)) return mix(type, 1);
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return mix(type, bits);
  }
  if (PyUnicode_CheckExact(o)) {
    // The text's own hash: a string a read just made has no hash cached,
    // and this costs a fraction of computing the interpreter's. Equal
    // strings have one form (kind and data), so one hash.
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) throw ErrorAlreadySet{};
#endif
    const auto kind = size_t(PyUnicode_KIND(o));
    const std::string_view text(static_cast<const char*>(PyUnicode_DATA(o)), size_t(PyUnicode_GET_LENGTH(o)) * kind);
    return mix(type + kind, hash_bytes(text));
  }
  if (level > 32) return type;
  if (PyDict_CheckExact(o)) {
    uint64_t sum = uint64_t(PyDict_GET_SIZE(o));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) sum += mix(host_hash(k, level + 1), host_hash(v, level + 1));
    return mix(type, sum);
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool list = PyList_CheckExact(o);
    const Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
    uint64_t h = mix(type, uint64_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) h = mix(h, host_hash(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i), level + 1));
    return h;
  }
  const Py_hash_t h = PyObject_Hash(o);
  if (h == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    return type;
  }
  return mix(type, uint64_t(h));
}

bool is_dict(PyObject* o) { return PyDict_Check(o); }
bool is_list(PyObject* o) { return PyList_Check(o); }

ValueDiff diff_any(PyObject* old, PyObject* value);

// Old parts by hash: the one left that is the same as a given value, the
// nearest to a place where one is given, else the first in order. All parts
// are added before the first is taken; a table by hash is then built once,
// each hash's parts side by side in their order (no allocation per part).
class Buckets {
 public:
  static constexpr size_t kAnywhere = ValueDiff::kInserted;
  // Added in ascending places.
  void add(PyObject* o, size_t at) { parts_.push_back({host_hash(o, 0), at}); }
  void add(uint64_t hash, size_t at) { parts_.push_back({hash, at}); }
  // The part not yet taken that is the same as `value`, taken; the very
  // object first (of two equal parts, the one the user moved), else the
  // one nearest to `near`.
  template <class Get>
  size_t take(PyObject* value, const Get& get, size_t near = kAnywhere) {
    Part* p = find(value, get, near);
    if (!p) return ValueDiff::kInserted;
    p->taken = true;
    return p->at;
  }
  // The part take() would take, left where it is.
  template <class Get>
  size_t peek(PyObject* value, const Get& get, size_t near = kAnywhere) {
    Part* p = find(value, get, near);
    return p ? p->at : ValueDiff::kInserted;
  }

 private:
  struct Part {
    uint64_t hash;
    size_t at;
    bool taken = false;
  };
  struct Group {
    uint64_t hash;
    uint32_t begin, end;  // its parts in `grouped_`, in their order
  };

  template <class Get>
  Part* find(PyObject* value, const Get& get, size_t near) {
    if (slots_.empty()) index();
    Group* g = group(host_hash(value, 0));
    if (!g) return nullptr;
    while (g->begin != g->end && grouped_[g->begin]->taken) ++g->begin;  // taken in order, mostly
    Part* const* first = grouped_.data() + g->begin;
    Part* const* last = grouped_.data() + g->end;
    for (auto p = first; p != last; ++p)
      if (!(*p)->taken && get((*p)->at) == value) return *p;
    if (near == kAnywhere) {
      for (auto p = first; p != last; ++p)
        if (!(*p)->taken && same_in_order(get((*p)->at), value)) return *p;
      return nullptr;
    }
    // Outwards from `near`, the earlier of two as near.
    auto after = std::lower_bound(first, last, near, [](const Part* x, size_t at) { return x->at < at; });
    auto before = after;
    while (before != first || after != last) {
      const bool back = before != first && (after == last || near - (*(before - 1))->at <= (*after)->at - near);
      Part* p = back ? *--before : *after++;
      if (!p->taken && same_in_order(get(p->at), value)) return p;
    }
    return nullptr;
  }

  // Groups by hash (open addressing), then each group's parts side by side.
  void index() {
    size_t size = 16;
    shift_ = 60;
    while (size < 2 * parts_.size()) size *= 2, --shift_;
    slots_.assign(size, 0);
    std::vector<uint32_t> of(parts_.size());
    for (size_t p = 0; p < parts_.size(); ++p) {
      size_t at = slot(parts_[p].hash);
      while (slots_[at] && groups_[slots_[at] - 1].hash != parts_[p].hash) at = (at + 1) & (size - 1);
      if (!slots_[at]) {
        groups_.push_back({parts_[p].hash, 0, 0});
        slots_[at] = uint32_t(groups_.size());
      }
      of[p] = slots_[at] - 1;
      ++groups_[of[p]].end;
    }
    uint32_t sum = 0;
    for (Group& g : groups_) {
      g.begin = sum;
      sum += g.end;
      g.end = g.begin;
    }
    grouped_.resize(parts_.size());
    for (size_t p = 0; p < parts_.size(); ++p) grouped_[groups_[of[p]].end++] = &parts_[p];
  }
  // Spread, as hashes of small integers are close together.
  size_t slot(uint64_t h) const { return size_t((h * 0x9e3779b97f4a7c15ULL) >> shift_); }
  Group* group(uint64_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = slot(h); slots_[at]; at = (at + 1) & mask)
      if (groups_[slots_[at] - 1].hash == h) return &groups_[slots_[at] - 1];
    return nullptr;
  }

  std::vector<Part> parts_;  // in the order added: ascending places
  std::vector<Group> groups_;
  std::vector<Part*> grouped_;
  std::vector<uint32_t> slots_;  // group index + 1 by hash, 0 for none
  unsigned shift_ = 60;
};

constexpr size_t kLookAhead = 16;

// The old items between the ends kept in place, for new items to take:
// each takes the untaken old item the same as it, the very object first,
// else the one nearest to its place (the earlier of two as near). Most new
// items of a list edited in place are no old item's very object and equal
// the old item at their own place, or one of a few moved: those are found
// without hashing every item. The rest go through the hash table, built on
// first need from the items still untaken, and used from then on.
class OldItems {
  struct Get {
    const std::vector<PyRef>& olds;
    PyObject* operator()(size_t at) const { return olds[at].get(); }
  };

 public:
  OldItems(const std::vector<PyRef>& olds, size_t begin, size_t end, const std::vector<bool>& used)
      : olds_(olds), begin_(begin), end_(end), used_(used), budget_(4 * (end - begin) + 64) {}

  // The old item `value` takes, nearest to `near` (the caller marks it used).
  size_t nearest(PyObject* value, size_t near) {
    if (!table_ && !very(value)) {
      // Only a built-in scalar is compared out of hash order: no user code runs.
      if (near >= begin_ && near < end_ && !used_[near] && builtin_scalar(value) && same_scalar(olds_[near].get(), value))
        return near;
      if (const std::optional<size_t> j = scan(value, near)) return *j;
    }
    return table().take(value, get(), near);
  }
  size_t peek(PyObject* value) { return table().peek(value, get()); }
  size_t take(PyObject* value) { return table().take(value, get()); }

 private:
  Get get() const { return Get{olds_}; }
  // same_in_order for a built-in scalar `v`, compact ASCII texts inline.
  static bool same_scalar(PyObject* old, PyObject* v) {
    if (PyUnicode_CheckExact(v) && PyUnicode_CheckExact(old) && PyUnicode_IS_COMPACT_ASCII(v) && PyUnicode_IS_COMPACT_ASCII(old)) {
      const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
      return n == PyUnicode_GET_LENGTH(old) &&
             std::memcmp(PyUnicode_DATA(old), PyUnicode_DATA(v), size_t(n)) == 0;
    }
    return same_in_order(old, v);
  }
  static bool builtin_scalar(PyObject* v) {
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) || v == Py_None;
  }
  // Whether `value` may be an old item's very object (an object shared by
  // value, or a reading handed out before).
  bool very(PyObject* value) {
    if (objects_.empty()) {
      size_t size = 16;
      shift_ = 60;
      while (size < 2 * (end_ - begin_)) size *= 2, --shift_;
      objects_.assign(size, nullptr);
      for (size_t j = begin_; j < end_; ++j) {
        PyObject* o = olds_[j].get();
        size_t at = slot(o);
        while (objects_[at] && objects_[at] != o) at = (at + 1) & (objects_.size() - 1);
        objects_[at] = o;
      }
    }
    for (size_t at = slot(value); objects_[at]; at = (at + 1) & (objects_.size() - 1))
      if (objects_[at] == value) return true;
    return false;
  }
  size_t slot(PyObject* o) const {
    return size_t(((uint64_t(reinterpret_cast<uintptr_t>(o)) >> 4) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  // Outwards from `near` by hash; nothing once the scans have cost a few
  // passes over the items (the table then does the rest).
  std::optional<size_t> scan(PyObject* value, size_t near) {
    if (scanned_ >= budget_) return std::nullopt;
    if (hashes_.empty()) {
      hashes_.reserve(end_ - begin_);
      for (size_t j = begin_; j < end_; ++j) hashes_.push_back(host_hash(olds_[j].get(), 0));
    }
    const uint64_t h = host_hash(value, 0);
    const uint64_t* hs = hashes_.data() - begin_;
    size_t left = budget_ - scanned_;
    auto match = [&](size_t c) { return hs[c] == h && !used_[c] && same_in_order(olds_[c].get(), value); };
    // `before` counts down from just below the place, `after` up from it;
    // of two as near, the earlier.
    size_t before = std::min(near, end_), after = std::max(near, begin_);
    while (before > begin_ && after < end_) {
      if (left < 2) return scanned_ = budget_, std::nullopt;
      left -= 2;
      if (near - (before - 1) <= after - near) {
        if (match(--before)) return scanned_ = budget_ - left, before;
      } else if (match(after++)) {
        return scanned_ = budget_ - left, after - 1;
      }
    }
    for (; before > begin_; --left) {
      if (!left) return scanned_ = budget_, std::nullopt;
      if (match(--before)) return scanned_ = budget_ - left, before;
    }
    for (; after < end_; --left) {
      if (!left) return scanned_ = budget_, std::nullopt;
      if (match(after++)) return scanned_ = budget_ - left, after - 1;
    }
    scanned_ = budget_ - left;
    return ValueDiff::kInserted;
  }
  Buckets& table() {
    if (!table_) {
      table_.emplace();
      for (size_t j = begin_; j < end_; ++j) {
        if (used_[j]) continue;
        if (hashes_.empty())
          table_->add(olds_[j].get(), j);
        else
          table_->add(hashes_[j - begin_], j);
      }
    }
    return *table_;
  }

  const std::vector<PyRef>& olds_;
  const size_t begin_, end_;
  const std::vector<bool>& used_;
  const size_t budget_;
  size_t scanned_ = 0;
  std::vector<PyObject*> objects_;  // the old items' objects (open addressing)
  unsigned shift_ = 60;
  std::vector<uint64_t> hashes_;
  std::optional<Buckets> table_;
};


// A mapping of more than one key none of whose keys stays under its key is
// the user's new value, not an edit of the old one: only what is equal to
// an old entry comes from it (renamed), and it is like the old one in
// nothing (else a value that happens to equal an old one would carry the
// old collection's directives onto the user's literals).
bool new_mapping(const ValueDiff& d, PyObject* old, PyObject* value) {
  if (PyDict_GET_SIZE(old) == 1 && PyDict_GET_SIZE(value) == 1) return false;  // a key renamed
  for (const ValueDiff::Child& ch : d.children)
    if (ch.from != ValueDiff::kInserted && !ch.renamed) return false;
  return true;
}

// How much of an old collection `was` the script of a new one `v` over it
// keeps: a part kept counts two, a key paired with another value, a value
// kept under another key, an item descended into or one wrapped one (an
// item merely in the place of another nothing). So a mapping that keeps a
// key with its value is likelier than one whose value only reads the same
// elsewhere.
size_t likeness(const ValueDiff& d, PyObject* was, PyObject* v) {
  if (is_dict(v) && new_mapping(d, was, v)) return 0;
  size_t n = 0;
  for (const ValueDiff::Child& ch : d.children)
    if (ch.from != ValueDiff::kInserted)
      n += keeps_any(ch.diff) && !ch.renamed ? 2 : (is_dict(v) || ch.diff.kind == ValueDiff::Kind::Edit) ? 1 : 0;
    else
      n += ch.wraps ? 1 : 0;
  return n;
}

ValueDiff diff_dicts(PyObject* old, PyObject* value) {
  const size_t n_old = size_t(PyDict_GET_SIZE(old)), n_new = size_t(PyDict_GET_SIZE(value));
  ValueDiff d;
  d.kind = ValueDiff::Kind::Edit;
  d.children.resize(n_new);
  bool all_same = Py_TYPE(old) == Py_TYPE(value) && n_old == n_new;
  // Keys in their order while they are (a value read and written back).
  size_t first = 0;
  {
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    while (first < n_new && PyDict_Next(old, &pa, &ka, &va) && PyDict_Next(value, &pb, &kb, &vb)) {
      PyRef hold[] = {PyRef::borrow(ka), PyRef::borrow(va), PyRef::borrow(kb), PyRef::borrow(vb)};
      if (!same_host_value(ka, kb)) break;
      ValueDiff::Child& c = d.children[first];
      c.from = first;
      c.diff = diff_any(va, vb);
      if (!c.diff.same()) c.old_part = hold[1], c.new_part = hold[3];
      all_same = all_same && c.diff.same();
      ++first;
    }
  }
  if (first == n_new && n_old == n_new) return all_same ? ValueDiff{} : d;
  all_same = false;
  std::vector<std::pair<PyRef, PyRef>> olds, news;
  olds.reserve(n_old);
  news.reserve(n_new);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(old, &pos, &k, &v)) olds.emplace_back(PyRef::borrow(k), PyRef::borrow(v));
  pos = 0;
  while (PyDict_Next(value, &pos, &k, &v)) news.emplace_back(PyRef::borrow(k), PyRef::borrow(v));
  if (olds.size() != n_old || news.size() != n_new) {  // changed under a comparison
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during comparison");
    throw ErrorAlreadySet{};
  }
  std::vector<bool> used(olds.size(), false);
  for (size_t i = 0; i < first; ++i) used[i] = true;
  // Then each key where the keys before it lead (the old key after the last
  // one paired, or one of the next few: a key inserted or removed), else
  // looked up by hash (open addressing over the old keys), built only where
  // keys are left that no place led to.
  std::vector<size_t> from(news.size(), ValueDiff::kInserted);
  std::vector<size_t> pending;
  size_t next = first;
  for (size_t i = first; i < news.size(); ++i) {
    for (size_t p = next; p < olds.size() && p < next + 3; ++p) {
      if (used[p] || !same_host_value(olds[p].first.get(), news[i].first.get())) continue;
      from[i] = p;
      used[p] = true;
      next = p + 1;
      break;
    }
    if (from[i] == ValueDiff::kInserted) pending.push_back(i);
  }
  if (!pending.empty() && std::find(used.begin(), used.end(), false) != used.end()) {
    size_t size = 16;
    while (size < 2 * olds.size()) size *= 2;
    std::vector<size_t> table(size, 0);  // 1 + an old key's place; 0: empty
    const size_t mask = size - 1;
    std::vector<Py_hash_t> hashes(olds.size());
    for (size_t o = 0; o < olds.size(); ++o) {
      if (used[o]) continue;
      const Py_hash_t h = PyObject_Hash(olds[o].first.get());
      if (h == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
      hashes[o] = h;
      size_t at = size_t(h) & mask;
      while (table[at]) at = (at + 1) & mask;
      table[at] = o + 1;
    }
    for (size_t i : pending) {
      const Py_hash_t h = PyObject_Hash(news[i].first.get());
      if (h == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
      // A key equal to it of another type (1 for True) is another key.
      for (size_t at = size_t(h) & mask; table[at] && from[i] == ValueDiff::kInserted; at = (at + 1) & mask) {
        const size_t o = table[at] - 1;
        if (hashes[o] == h && !used[o] && same_host_value(olds[o].first.get(), news[i].first.get())) from[i] = o;
      }
      if (from[i] != ValueDiff::kInserted) used[from[i]] = true;
    }
  }
  std::vector<size_t> added;
  for (size_t i = first; i < news.size(); ++i) {
    const size_t j = from[i];
    d.children[i].from = j;
    if (j == ValueDiff::kInserted) {
      added.push_back(i);
      continue;
    }
    d.children[i].diff = diff_any(olds[j].second.get(), news[i].second.get());
    all_same = all_same && d.children[i].diff.same();
  }
  if (all_same) return ValueDiff{};
  // A new key whose value an old key that goes held: that entry renamed.
  if (!added.empty() && std::find(used.begin(), used.end(), false) != used.end()) {
    Buckets gone;
    for (size_t o = 0; o < olds.size(); ++o)
      if (!used[o]) gone.add(olds[o].second.get(), o);
    for (size_t i : added) {
      const size_t o = gone.take(news[i].second.get(), [&](size_t at) { return olds[at].second.get(); });
      if (o != ValueDiff::kInserted) {
        d.children[i].from = o;
        d.children[i].renamed = true;
        used[o] = true;
      }
    }
    // A new key whose collection keeps some of what an old key that goes
    // held: that entry renamed and edited (a few looked at); not in a new
    // mapping.
    if (new_mapping(d, old, value)) return d;
    for (size_t i : added) {
      PyObject* v = news[i].second.get();
      if (d.children[i].from != ValueDiff::kInserted || !(is_dict(v) || is_list(v))) continue;
      size_t best = ValueDiff::kInserted, best_kept = 0, looked = 0;
      ValueDiff best_diff;
      for (size_t o = 0; o < olds.size() && looked < kLookAhead; ++o) {
        PyObject* was = olds[o].second.get();
        if (used[o] || (is_dict(v) ? !is_dict(was) : !is_list(was))) continue;
        ++looked;
        ValueDiff cd = diff_any(was, v);
        size_t kept = likeness(cd, was, v);
        if (kept > best_kept) best = o, best_kept = kept, best_diff = std::move(cd);
      }
      if (best != ValueDiff::kInserted) {
        d.children[i].from = best;
        d.children[i].renamed = true;
        d.children[i].diff = std::move(best_diff);
        used[best] = true;
      }
    }
  }
  return d;
}

ValueDiff diff_lists(PyObject* old, PyObject* value) {
  std::vector<PyRef> olds, news;
  olds.reserve(size_t(PyList_GET_SIZE(old)));
  news.reserve(size_t(PyList_GET_SIZE(value)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old); ++i) olds.push_back(PyRef::borrow(PyList_GET_ITEM(old, i)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) news.push_back(PyRef::borrow(PyList_GET_ITEM(value, i)));
  const size_t n_old = olds.size(), n_new = news.size();
  ValueDiff d;
  d.kind = ValueDiff::Kind::Edit;
  d.children.resize(n_new);
  // The items the same at both ends stay in place.
  const size_t shorter = std::min(n_old, n_new);
  size_t head = 0, tail = 0;
  auto same = [](PyObject* a, PyObject* b) { return same_in_order(a, b); };
  while (head < shorter && same(olds[head].get(), news[head].get())) d.children[head].from = head, ++head;
  while (tail < shorter - head && same(olds[n_old - 1 - tail].get(), news[n_new - 1 - tail].get())) {
    d.children[n_new - 1 - tail].from = n_old - 1 - tail;
    ++tail;
  }
  if (head + tail == n_old && n_old == n_new) {
    if (Py_TYPE(old) == Py_TYPE(value)) return ValueDiff{};
    return d;
  }
  const size_t old_end = n_old - tail, new_end = n_new - tail;
  // Between them, each new item the same as an old one comes from it,
  // wherever it moved (the first of several in order).
  std::vector<size_t> js(n_new, ValueDiff::kInserted);
  std::vector<bool> used(n_old, false);
  std::vector<bool> wraps(n_new, false);
  if (head < old_end && head < new_end) {
    OldItems buckets(olds, head, old_end, used);
    for (size_t i = head; i < new_end; ++i) {
      const size_t j = buckets.nearest(news[i].get(), i);
      if (j == ValueDiff::kInserted) continue;
      js[i] = j;
      used[j] = true;
    }
    // A new collection that holds an old item left as one of its parts and
    // is like no old item of its kind near it is that item wrapped (one
    // level deeper): the item went there, and neither is paired with
    // anything else (else the wrapper would take another item's directives
    // onto the user's values). An empty collection holds nothing to move.
    for (size_t i = head; i < new_end; ++i) {
      PyObject* v = news[i].get();
      if (js[i] != ValueDiff::kInserted || !(is_dict(v) || is_list(v))) continue;
      size_t j = ValueDiff::kInserted;
      const Py_ssize_t n = is_dict(v) ? PyDict_GET_SIZE(v) : PyList_GET_SIZE(v);
      Py_ssize_t pos = 0;
      PyObject *key, *part;
      PyRef holder;  // the part that is the old item
      for (Py_ssize_t p = 0; p < n && j == ValueDiff::kInserted; ++p) {
        if (is_dict(v)) {
          if (!PyDict_Next(v, &pos, &key, &part)) break;
        } else {
          part = PyList_GET_ITEM(v, p);
        }
        holder = PyRef::borrow(part);
        j = buckets.peek(part);
        if (j == ValueDiff::kInserted) continue;
        PyObject* was = olds[j].get();
        if ((is_dict(was) && PyDict_GET_SIZE(was) == 0) || (is_list(was) && PyList_GET_SIZE(was) == 0))
          j = ValueDiff::kInserted;
      }
      if (j == ValueDiff::kInserted) continue;
      bool like = false;
      size_t looked = 0;
      for (size_t step = 0; !like && looked < kLookAhead && (step <= i - head || i + step < old_end); ++step) {
        for (const size_t c : {i >= step + head ? i - step : ValueDiff::kInserted, step ? i + step : ValueDiff::kInserted}) {
          if (c == ValueDiff::kInserted || c < head || c >= old_end || used[c] || like) continue;
          PyObject* was = olds[c].get();
          if (is_dict(v) ? !is_dict(was) : !is_list(was)) continue;
          ++looked;
          like = likeness(diff_any(was, v), was, v) > 0;
        }
      }
      // Nor where another new item keeps some of the old one in place (an
      // edit of it, which the user may have copied whole into the wrapper).
      PyObject* held = olds[j].get();
      looked = 0;
      for (size_t m = head; !like && m < new_end && looked < kLookAhead && (is_dict(held) || is_list(held)); ++m) {
        PyObject* w = news[m].get();
        if (m == i || js[m] != ValueDiff::kInserted || wraps[m] || (is_dict(held) ? !is_dict(w) : !is_list(w))) continue;
        ++looked;
        like = likeness(diff_any(held, w), held, w) >= 2;
      }
      if (like) continue;
      buckets.take(olds[j].get());
      used[j] = true;
      wraps[i] = true;
      d.children[i].wraps = true;
      if (j < ValueDiff::Child::kNoPlace) d.children[i].wrapped = uint32_t(j);
      d.children[i].new_part = std::move(holder);
    }
  }
  // Those in order stay; between two of them (or the ends), the new items
  // left go over the old items left there, in order.
  const std::vector<char> stays = increasing_run(js);
  std::vector<std::pair<size_t, size_t>> gap(n_new, {0, 0});  // the old items between the same kept neighbours
  size_t i = head, j = head;
  while (i < new_end || j < old_end) {
    size_t i_end = i, j_end = old_end;
    while (i_end < new_end && !stays[i_end]) ++i_end;
    if (i_end < new_end) j_end = js[i_end];
    size_t o = j;
    for (size_t k = i; k < i_end; ++k) {
      if (js[k] != ValueDiff::kInserted) {
        d.children[k].from = js[k];  // moved
        continue;
      }
      if (wraps[k]) continue;
      while (o < j_end && used[o]) ++o;
      // A scalar over the first old scalar left; a collection over the old
      // one of its kind left that keeps most of it (a few looked at).
      PyObject* v = news[k].get();
      const bool collection = is_dict(v) || is_list(v);
      size_t best = ValueDiff::kInserted, best_kept = 0;
      ValueDiff best_diff;
      size_t looked = 0;
      for (size_t c = o; c < j_end && looked < kLookAhead; ++c) {
        if (used[c]) continue;
        PyObject* was = olds[c].get();
        const bool kind = is_dict(v) ? is_dict(was) : is_list(v) ? is_list(was) : !is_dict(was) && !is_list(was);
        if (!kind) continue;
        ++looked;
        if (!collection) {
          best = c;
          best_diff = diff_any(was, v);
          break;
        }
        ValueDiff cd = diff_any(was, v);
        const size_t kept = likeness(cd, was, v);
        if (kept <= best_kept) continue;
        // A later new item of the gap that keeps more of it is its own.
        bool theirs = false;
        for (size_t m = k + 1; m < i_end && !theirs; ++m) {
          PyObject* w = news[m].get();
          if (js[m] != ValueDiff::kInserted || wraps[m] || (is_dict(v) ? !is_dict(w) : !is_list(w))) continue;
          theirs = likeness(diff_any(was, w), was, w) > kept;
        }
        if (!theirs) best = c, best_kept = kept, best_diff = std::move(cd);
      }
      // An old item left outside the gap that keeps more of it is where it
      // moved from (the next pass finds it).
      if (best != ValueDiff::kInserted && collection) {
        size_t seen = 0;
        for (size_t step = 0; seen < kLookAhead && best != ValueDiff::kInserted && (step <= k - head || k + step < old_end); ++step) {
          for (const size_t c : {k >= step + head ? k - step : ValueDiff::kInserted, step ? k + step : ValueDiff::kInserted}) {
            if (c == ValueDiff::kInserted || c < head || c >= old_end || used[c] || (c >= j && c < j_end)) continue;
            PyObject* was = olds[c].get();
            if (is_dict(v) ? !is_dict(was) : !is_list(was)) continue;
            ++seen;
            if (likeness(diff_any(was, v), was, v) > best_kept) {
              best = ValueDiff::kInserted;
              break;
            }
          }
        }
      }
      gap[k] = {j, j_end};
      if (best != ValueDiff::kInserted) {
        d.children[k].from = best;
        d.children[k].diff = std::move(best_diff);
        used[best] = true;
      }
    }
    if (i_end >= new_end) break;
    d.children[i_end].from = js[i_end];
    i = i_end + 1;
    j = j_end + 1;
  }
  // A new collection left that keeps some of an old one left elsewhere:
  // that item moved and edited (the nearest few looked at).
  for (size_t k = head; k < new_end; ++k) {
    PyObject* v = news[k].get();
    if (d.children[k].from != ValueDiff::kInserted || wraps[k] || !(is_dict(v) || is_list(v))) continue;
    size_t best = ValueDiff::kInserted, best_kept = 0, looked = 0;
    ValueDiff best_diff;
    for (size_t step = 0; looked < kLookAhead && (step <= k - head || k + step < old_end); ++step) {
      for (const size_t c : {k >= step + head ? k - step : ValueDiff::kInserted, step ? k + step : ValueDiff::kInserted}) {
        if (c == ValueDiff::kInserted || c < head || c >= old_end || used[c]) continue;
        PyObject* was = olds[c].get();
        if (is_dict(v) ? !is_dict(was) : !is_list(was)) continue;
        ++looked;
        ValueDiff cd = diff_any(was, v);
        const size_t kept = likeness(cd, was, v);
        if (kept > best_kept) best = c, best_kept = kept, best_diff = std::move(cd);
      }
    }
    if (best != ValueDiff::kInserted) {
      d.children[k].from = best;
      d.children[k].diff = std::move(best_diff);
      used[best] = true;
    }
  }
  // The collections still left go over the old ones of their kind left
  // between the same kept neighbours, in order; where more new ones than
  // old are left there, the last new ones take them.
  struct Left {
    size_t news = 0, olds = 0, next = 0;
  };
  std::map<std::tuple<size_t, size_t, bool>, Left> left;  // by gap and kind (a mapping or not)
  auto unpaired = [&](size_t k) {
    PyObject* v = news[k].get();
    return d.children[k].from == ValueDiff::kInserted && !wraps[k] && (is_dict(v) || is_list(v));
  };
  auto of_kind = [](bool dict, PyObject* x) { return dict ? is_dict(x) : is_list(x); };
  for (size_t k = head; k < new_end; ++k) {
    if (!unpaired(k)) continue;
    const bool dict = is_dict(news[k].get());
    Left& l = left[{gap[k].first, gap[k].second, dict}];
    if (l.news++ > 0) continue;
    l.next = gap[k].first;
    for (size_t c = gap[k].first; c < gap[k].second; ++c) l.olds += !used[c] && of_kind(dict, olds[c].get());
  }
  for (size_t k = head; k < new_end && !left.empty(); ++k) {
    if (!unpaired(k)) continue;
    PyObject* v = news[k].get();
    const bool dict = is_dict(v);
    Left& l = left[{gap[k].first, gap[k].second, dict}];
    if (l.olds <= --l.news) continue;
    while (used[l.next] || !of_kind(dict, olds[l.next].get())) ++l.next;
    d.children[k].from = l.next;
    d.children[k].diff = diff_any(olds[l.next].get(), v);
    used[l.next] = true;
    --l.olds;
  }
  // The one collection of its kind left on each side, in different gaps, is
  // that item moved and emptied of all it kept (the gaps are only those of
  // the run chosen to stay).
  for (const bool dict : {true, false}) {
    if (left.empty()) break;  // no collection was left after the first passes
    size_t one_new = ValueDiff::kInserted, one_old = ValueDiff::kInserted, n_news = 0, n_olds = 0;
    for (size_t k = head; k < new_end && n_news < 2; ++k)
      if (unpaired(k) && of_kind(dict, news[k].get())) one_new = k, ++n_news;
    if (n_news != 1) continue;
    for (size_t c = head; c < old_end && n_olds < 2; ++c)
      if (!used[c] && of_kind(dict, olds[c].get())) one_old = c, ++n_olds;
    if (n_olds != 1) continue;
    d.children[one_new].from = one_old;
    d.children[one_new].diff = diff_any(olds[one_old].get(), news[one_new].get());
    used[one_old] = true;
  }
  return d;
}

ValueDiff diff_any(PyObject* old, PyObject* value) {
  const bool dicts = is_dict(old) && is_dict(value), lists = is_list(old) && is_list(value);
  if (dicts || lists) {
    const Deeper deeper;
    ValueDiff d = dicts ? diff_dicts(old, value) : diff_lists(old, value);
    for (ValueDiff::Child& c : d.children)
      if (c.from == ValueDiff::kInserted) c.diff.kind = ValueDiff::Kind::Replace;
    return d;
  }
  ValueDiff d;
  if (!same_host_value(old, value)) d.kind = ValueDiff::Kind::Replace;
  return d;
}

// How many of the readings `old` holds `value` holds as the very objects, at
// the same places; the two are the same value in the same order.
size_t readings_held(PyObject* old, PyObject* value, const ReadingObjects& readings, uint32_t level) {
  if (old == value) return PyUnicode_CheckExact(value) && readings.number_of(value) ? 1 : 0;
  if (level > 64) return 0;
  size_t n = 0;
  if (PyDict_CheckExact(old) && PyDict_CheckExact(value)) {
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    while (PyDict_Next(old, &pa, &ka, &va) && PyDict_Next(value, &pb, &kb, &vb)) n += readings_held(va, vb, readings, level + 1);
  } else if (PyList_CheckExact(old) && PyList_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old) && i < PyList_GET_SIZE(value); ++i)
      n += readings_held(PyList_GET_ITEM(old, i), PyList_GET_ITEM(value, i), readings, level + 1);
  }
  return n;
}

// Whether `value` holds a reading the document handed out, at any depth.
bool holds_reading(PyObject* value, const ReadingObjects& readings, uint32_t level) {
  if (PyUnicode_CheckExact(value)) return readings.number_of(value) != 0;
  if (level > 64) return false;
  if (PyDict_CheckExact(value)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(value, &pos, &k, &v))
      if (holds_reading(v, readings, level + 1)) return true;
  } else if (PyList_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
      if (holds_reading(PyList_GET_ITEM(value, i), readings, level + 1)) return true;
  }
  return false;
}

// Of list items the same as one old item, the one holding more of its very
// readings comes from it (see diff_values); the script's edited parts are
// walked, nothing else.
void settle_by_readings(ValueDiff& d, PyObject* old, PyObject* value, const ReadingObjects& readings) {
  if (d.kind != ValueDiff::Kind::Edit) return;
  const Deeper deeper;
  if (is_dict(old) && is_dict(value)) {
    std::vector<PyObject*> olds;
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (PyDict_Next(old, &pos, &k, &v)) olds.push_back(v);
    pos = 0;
    while (PyDict_Next(value, &pos, &k, &v) && size_t(i) < d.children.size()) {
      ValueDiff::Child& c = d.children[size_t(i++)];
      if (c.from != ValueDiff::kInserted && c.from < olds.size()) {
        PyRef hold = PyRef::borrow(v);
        settle_by_readings(c.diff, olds[c.from], v, readings);
      }
    }
    return;
  }
  if (!is_list(old) || !is_list(value)) return;
  const size_t n_old = size_t(PyList_GET_SIZE(old));
  std::vector<size_t> by_old;  // the new item each old item is kept as, where one is
  for (size_t k = 0; k < d.children.size() && k < size_t(PyList_GET_SIZE(value)); ++k) {
    ValueDiff::Child& c = d.children[k];
    PyRef item = PyRef::borrow(PyList_GET_ITEM(value, Py_ssize_t(k)));
    if (c.from != ValueDiff::kInserted) {
      if (c.from < n_old) settle_by_readings(c.diff, PyList_GET_ITEM(old, Py_ssize_t(c.from)), item.get(), readings);
      continue;
    }
    if (!holds_reading(item.get(), readings, 0)) continue;
    if (by_old.empty()) {
      by_old.assign(n_old, ValueDiff::kInserted);
      for (size_t m = 0; m < d.children.size(); ++m)
        if (d.children[m].from < n_old && d.children[m].diff.same()) by_old[d.children[m].from] = m;
    }
    for (size_t j = 0; j < n_old; ++j) {
      const size_t m = by_old[j];
      if (m == ValueDiff::kInserted) continue;
      PyRef was = PyRef::borrow(PyList_GET_ITEM(old, Py_ssize_t(j)));
      if (!same_in_order(was.get(), item.get())) continue;
      PyRef kept = PyRef::borrow(PyList_GET_ITEM(value, Py_ssize_t(m)));
      if (readings_held(was.get(), item.get(), readings, 0) <= readings_held(was.get(), kept.get(), readings, 0)) continue;
      c.from = j;
      c.diff = ValueDiff{};
      d.children[m].from = ValueDiff::kInserted;
      d.children[m].diff = ValueDiff{};
      d.children[m].diff.kind = ValueDiff::Kind::Replace;
      by_old[j] = k;
      break;
    }
  }
}

}  // namespace

bool same_host_value(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_CheckExact(a)) return same_float(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
  if (PyUnicode_CheckExact(a) && PyUnicode_IS_READY(a) && PyUnicode_IS_READY(b)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), size_t(n) * PyUnicode_KIND(a)) == 0;
  }
  if (PyLong_CheckExact(a)) {
    int oa = 0, ob = 0;
    const long long x = PyLong_AsLongLongAndOverflow(a, &oa), y = PyLong_AsLongLongAndOverflow(b, &ob);
    if (oa == 0 && ob == 0) return x == y;
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw ErrorAlreadySet{};
    return eq == 1;
  }
  const Deeper deeper;
  if (PyDict_CheckExact(a)) return same_dicts(a, b);
  if (PyList_CheckExact(a) || PyTuple_CheckExact(a)) return same_items(a, b);
  const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  if (eq < 0) throw ErrorAlreadySet{};
  return eq == 1;
}

ValueDiff diff_values(PyObject* old, PyObject* value, const ReadingObjects* readings) {
  ValueDiff d = diff_any(old, value);
  if (readings && readings->any()) settle_by_readings(d, old, value, *readings);
  return d;
}

std::vector<char> increasing_run(const std::vector<size_t>& js) {
  const size_t n = js.size();
  std::vector<size_t> tails;  // entry ending the best run of each length
  tails.reserve(n);
  // Read only along the chain from the last tail, each set before it is read.
  std::unique_ptr<size_t[]> before(new size_t[n]);
  size_t last = 0;  // js of the longest run's end, while there is one
  for (size_t i = 0; i < n; ++i) {
    const size_t j = js[i];
    if (j == ValueDiff::kInserted) continue;
    // Mostly in order: an entry past the longest run's end extends it.
    if (tails.empty() || last < j) {
      before[i] = tails.empty() ? ValueDiff::kInserted : tails.back();
      tails.push_back(i);
      last = j;
      continue;
    }
    auto at = std::lower_bound(tails.begin(), tails.end(), j, [&](size_t t, size_t x) { return js[t] < x; });
    before[i] = at != tails.begin() ? *(at - 1) : ValueDiff::kInserted;
    if (at == tails.end() - 1) last = j;
    *at = i;
  }
  std::vector<char> in(n, false);
  for (size_t i = tails.empty() ? ValueDiff::kInserted : tails.back(); i != ValueDiff::kInserted; i = before[i]) in[i] = true;
  return in;
}


bool keeps_any(const ValueDiff& d) {
  if (d.kind != ValueDiff::Kind::Edit) return d.same();
  for (const ValueDiff::Child& c : d.children)
    if (c.from != ValueDiff::kInserted && keeps_any(c.diff)) return true;
  return false;
}

PyObject* value_diff_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "_value_diff(old, new) takes two arguments");
      return nullptr;
    }
    return value_diff_to_python(diff_values(args[0], args[1]));
  });
}

PyObject* value_diff_to_python(const ValueDiff& d) {
  if (d.kind == ValueDiff::Kind::Same) return PyUnicode_FromString("same");
  if (d.kind == ValueDiff::Kind::Replace) return PyUnicode_FromString("replace");
  PyRef children = PyRef::steal(PyList_New(Py_ssize_t(d.children.size())));
  if (!children) return nullptr;
  for (size_t i = 0; i < d.children.size(); ++i) {
    const ValueDiff::Child& c = d.children[i];
    PyRef from = c.from == ValueDiff::kInserted ? PyRef::borrow(Py_None) : PyRef::steal(PyLong_FromSize_t(c.from));
    PyRef sub = PyRef::steal(value_diff_to_python(c.diff));
    if (!from || !sub) return nullptr;
    PyObject* pair = PyTuple_Pack(2, from.get(), sub.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(children.get(), Py_ssize_t(i), pair);
  }
  return Py_BuildValue("(sO)", "edit", children.get());
}

}  // namespace qf::py
