/*
 * Answers merge-key questions for one assignment over a round-trip tree, reading keys through a
 * TreeReader into host values and comparing them with same_host_value. is_merge_entry decides
 * which entries are merge keys; merged_value and own_value find the node a key reads from;
 * entries_of and shadowed_by map what a mapping reads back to its own entries. Where an edit
 * replaced a merged mapping, LoadedForms supplies the form as loaded, which merged_value and
 * merged_as_loaded also search. Plain keys of small mappings are cached by text in plain_keys_ for
 * the object's life.
 */
#include "ffi/merge_reading.hpp"

#include <algorithm>

#include "ffi/frame.hpp"
#include "ffi/value_diff.hpp"
#include "roundtrip/key_reading.hpp"
#include "roundtrip/source_tag.hpp"
#include "roundtrip/source_readings.hpp"

namespace qf::py {

// Copies every pair in the dict's iteration order, so an index here is the dict's position of that
// item.
std::vector<std::pair<PyRef, PyRef>> Items::take() const {
  std::vector<std::pair<PyRef, PyRef>> out;
  out.reserve(size_t(PyDict_GET_SIZE(d_)));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d_, &pos, &k, &v)) out.emplace_back(PyRef::borrow(k), PyRef::borrow(v));
  return out;
}

PyRef TreeReader::read(const YamlNode& n) const {
  // A null result means the host exception is already set; it is raised as ErrorAlreadySet for
  // callers to propagate.
  PyRef r = PyRef::steal(node_to_python(n, vs, scope, cache));
  if (!r) throw ErrorAlreadySet{};
  return r;
}

PyRef TreeReader::hashable(const YamlNode& k) const {
  PyRef r = PyRef::steal(node_to_hashable_python(k, vs, scope, cache));
  if (!r) throw ErrorAlreadySet{};
  return r;
}

bool MergeReading::is_merge_key(const YamlNode& key) {
  const YamlNode* k = &key;
  // An untagged, unaliased key is a merge key only as a plain "<<"; a quoted "<<" is an own key.
  if (!k->tag() && !k->is_alias()) return k->is_scalar() && k->scalar_style == ScalarStyle::Plain && k->text == "<<";
  // An alias whose name resolves to nothing is an own key.
  if (k->is_alias() && !(k = reader_.scope.final_target(*k))) return false;
  const auto [mode, handles] = reading_of(*k);
  return reads_as_merge_key(*k, mode, handles);
}

std::pair<ResolverMode, const TagHandles*> MergeReading::reading_of(const YamlNode& n) {
  if (reader_.vs.readings) {
    uint64_t end = 0;
    const auto [file, offset] = SourceReadings::place_of(n);
    // Found by the node's file and offset; a document with no %TAG handles reads with none, not
    // with the scope's.
    if (const DocumentReading* d = reader_.vs.readings->find(file, offset, end))
      return {d->mode, d->handles.empty() ? nullptr : &d->handles};
  }
  // Without a recorded reading, or outside every recorded document, the assignment's mode and the
  // scope's handles apply.
  return {mode_, reader_.scope.handles()};
}

bool MergeReading::custom_tag(const YamlNode& n) {
  std::string scratch;
  const ScalarTag tag = read_tag(n, reading_of(n).second, scratch);
  // An untagged node, or one under a standard tag, is not custom.
  return tag && !is_standard_tag(*tag);
}

bool MergeReading::has_merge(const YamlNode& m) {
  return std::any_of(m.pairs.begin(), m.pairs.end(), [&](const MappingEntry& e) { return is_merge_entry(e); });
}

const YamlNode* MergeReading::merged_value(const YamlNode& m, PyObject* key, uint32_t level, bool loaded_forms) {
  // Past 64 nested merges nothing is found, which bounds the recursion.
  if (level > 64) return nullptr;
  // A source as the mapping it merges (as loaded, where an edit replaced it
  // by something else); nullptr for one that merges nothing here.
  auto mapping = [&](const YamlNode& n) -> const YamlNode* {
    const YamlNode* to = n.is_alias() ? reader_.scope.target(n) : &n;
    if (!to || custom_tagged(*to)) return nullptr;
    if (to->is_mapping()) return to;
    const YamlNode* was = loaded_forms ? forms_.directives(*to) : nullptr;
    return was && was->is_mapping() ? was : nullptr;
  };
  std::vector<const YamlNode*> sources;
  auto add = [&](const YamlNode& n) {
    sources.push_back(mapping(n));
    // Returning false makes sources_of visit every source; a null entry marks a source that merges
    // nothing.
    return false;
  };
  for (const MappingEntry& e : m.pairs) {
    if (!is_merge_entry(e)) continue;
    const YamlNode* v = e.value.is_alias() ? reader_.scope.target(e.value) : &e.value;
    if (!v) continue;
    // Each merge key's sources are all taken before any is searched.
    sources.clear();
    sources_of(e.value, true, add);
    // A merged value an edit replaced: its sources as loaded too.
    if (const YamlNode* was = loaded_forms && !v->is_mapping() ? forms_.directives(*v) : nullptr)
      sources_of(*was, false, add);
    // Per source: its own entries, then its merges, then its loaded copy, before the next source
    // is tried.
    for (const YamlNode* src : sources) {
      if (!src) continue;
      if (const YamlNode* own = own_value(*src, key)) {
        // Replaced by an edit that kept the mapping as loaded: the value
        // read from there is copied from there.
        if (loaded_forms && !forms_.reads_directive(*own, 0))
          if (const YamlNode* was = forms_.directives(*src)) {
            if (const YamlNode* loaded_own = own_value(*was, key)) return loaded_own;
            if (const YamlNode* deeper = merged_value(*was, key, level + 1, true)) return deeper;
          }
        return own;
      }
      // Reached only when the source has no own entry for the key, so its own entries beat what it
      // merges.
      if (const YamlNode* deeper = merged_value(*src, key, level + 1, loaded_forms)) return deeper;
      // A key an earlier edit took from the source: what it read there as
      // loaded, aliases kept where they still read the same (rule 10).
      if (const YamlNode* was = loaded_forms ? forms_.copyable(*src) : nullptr) {
        if (const YamlNode* own = own_value(*was, key)) return own;
        if (const YamlNode* deeper = merged_value(*was, key, level + 1, true)) return deeper;
      }
    }
  }
  return nullptr;
}

const YamlNode* MergeReading::own_value(const YamlNode& m, PyObject* key) {
  // Walks backwards so the last of a repeated key wins: with a: 1 then a: 2, the node for 2 is
  // returned.
  for (size_t j = m.pairs.size(); j-- > 0;) {
    if (is_merge_entry(m.pairs[j])) continue;
    PyRef read = hashable_key(m.pairs[j].key, m.pairs.size() <= kSmall);
    if (same_host_value(read.get(), key)) return &m.pairs[j].value;
  }
  return nullptr;
}

PyRef MergeReading::merged_as_loaded(const YamlNode& n) {
  if (!n.is_mapping() || !has_merge(n)) return PyRef();
  PyRef out;
  auto add = [&](const YamlNode& source) {
    const YamlNode* to = source.is_alias() ? reader_.scope.target(source) : nullptr;
    // Only an alias to a replaced node counts, and not one kept whole under a user's tag.
    const YamlNode* was = to && !kept_whole(source) ? forms_.directives(*to) : nullptr;
    if (!was) return false;
    PyRef r = reader_.read(*was);
    if (!PyDict_Check(r.get())) return false;
    if (!out && !(out = PyRef::steal(PyDict_New()))) throw ErrorAlreadySet{};
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(r.get(), &pos, &k, &v))
      if (PyDict_SetDefault(out.get(), k, v) == nullptr) throw ErrorAlreadySet{};
    return false;
  };
  // (A sequence an alias names is not walked here: that alias is a source
  // read as loaded only where an edit replaced the sequence itself.)
  for (const MappingEntry& e : n.pairs)
    if (is_merge_entry(e)) sources_of(e.value, false, add);
  // Stays null when no source contributed a dict.
  return out;
}

std::vector<size_t> MergeReading::shadowed_by(const YamlNode& m, const std::vector<size_t>& entry) {
  const size_t n = m.pairs.size();
  size_t reads = 0;
  for (size_t j : entry) reads += j != kNone;
  // Every entry read, or as many read as there are own entries, leaves none shadowed.
  if (reads == n) return {};
  size_t own = 0;
  for (size_t e = 0; e < n; ++e) own += !is_merge_entry(m.pairs[e]);
  if (reads == own) return {};
  std::vector<size_t> out(n, kNone);
  std::vector<bool> read(n, false);
  for (size_t j : entry)
    if (j != kNone) read[j] = true;
  PyRef index = PyRef::steal(PyDict_New());
  if (!index) throw ErrorAlreadySet{};
  std::vector<PyRef> keys(n);
  for (size_t e = 0; e < n; ++e) {
    if (!read[e]) continue;
    keys[e] = hashable_key(m.pairs[e].key, n <= kSmall);
    PyRef at = PyRef::steal(PyLong_FromSize_t(e));
    // Only read entries are indexed, so a lookup finds the read entry of the same key.
    if (!at || PyDict_SetItem(index.get(), keys[e].get(), at.get()) < 0) throw ErrorAlreadySet{};
  }
  for (size_t e = 0; e < n; ++e) {
    if (read[e] || is_merge_entry(m.pairs[e])) continue;
    PyRef k = hashable_key(m.pairs[e].key, n <= kSmall);
    PyObject* at = PyDict_GetItemWithError(index.get(), k.get());
    if (!at) {
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
      continue;
    }
    const size_t j = PyLong_AsSize_t(at);
    // The dict lookup may match keys the host treats as equal; same_host_value decides, and only a
    // later entry counts. Example: a:1, b:2, a:3 with entries 2 and 1 read gives out[0] = 2.
    if (j > e && same_host_value(keys[j].get(), k.get())) out[e] = j;
  }
  return out;
}

std::vector<size_t> MergeReading::entries_of(const YamlNode& m, const Items& olds) {
  const size_t n = m.pairs.size();
  std::vector<size_t> out(olds.size(), kNone);
  // As many distinct keys as entries, none a merge key and no tag to read
  // the mapping otherwise: the reading holds them in their order.
  if (n == olds.size() && !m.tag() && !has_merge(m)) {
    for (size_t j = 0; j < n; ++j) out[j] = j;
    return out;
  }
  bool in_order = n == olds.size();
  for (size_t j = 0; j < n && in_order; ++j) {
    if (is_merge_entry(m.pairs[j])) {
      in_order = false;
      break;
    }
    PyRef k = hashable_key(m.pairs[j].key, n <= kSmall);
    // A key out of place, or a merge entry, drops to the indexed lookup below.
    in_order = same_host_value(k.get(), olds[j].first.get());
    if (in_order) out[j] = j;
  }
  if (in_order) return out;
  PyRef index = PyRef::steal(PyDict_New());
  if (!index) throw ErrorAlreadySet{};
  std::vector<PyRef> keys(n);
  for (size_t j = 0; j < n; ++j) {
    if (is_merge_entry(m.pairs[j])) continue;
    keys[j] = hashable_key(m.pairs[j].key, n <= kSmall);
    PyRef at = PyRef::steal(PyLong_FromSize_t(j));
    // SetItem replaces an earlier index of the same key, so a repeated key maps to its last entry.
    if (!at || PyDict_SetItem(index.get(), keys[j].get(), at.get()) < 0) throw ErrorAlreadySet{};
  }
  for (size_t i = 0; i < olds.size(); ++i) {
    PyObject* at = PyDict_GetItemWithError(index.get(), olds[i].first.get());
    if (!at) {
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
      // A key the index lacks is left kNone: a merge brought it.
      continue;
    }
    const size_t j = PyLong_AsSize_t(at);
    if (same_host_value(keys[j].get(), olds[i].first.get())) out[i] = j;
  }
  return out;
}

PyRef MergeReading::hashable_key(const YamlNode& k, bool small) {
  // Only short plain keys with nothing else to them are cached, and only in mappings of up to
  // kSmall entries.
  if (small && k.is_scalar() && !k.has_extra() && k.scalar_style == ScalarStyle::Plain && k.text.size() <= 64) {
    const std::string_view text(k.text);
    // The transparent hash lets the lookup take the string_view without building a string.
    auto at = plain_keys_.find(text);
    if (at != plain_keys_.end()) return at->second;
    PyRef read = reader_.hashable(k);
    plain_keys_.emplace(std::string(text), read);
    return read;
  }
  return reader_.hashable(k);
}

}  // namespace qf::py
