#include "ffi/assign_over.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ffi/convert/roundtrip_values.hpp"
#include "ffi/convert/to_node.hpp"
#include "ffi/document_edits.hpp"
#include "ffi/errors.hpp"
#include "ffi/frame.hpp"
#include "ffi/pyref.hpp"
#include "ffi/types/document_access.hpp"
#include "roundtrip/edit.hpp"
#include "roundtrip/walk.hpp"
#include "support/stack_guard.hpp"

namespace qf::py {

namespace {

// Written alike: ".nan" whatever the NaN's payload, "-0.0" apart from "0.0".
bool same_float(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return x == y && std::signbit(x) == std::signbit(y);
}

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
      if (!keys_b) return false;
      Py_ssize_t p = 0;
      while (PyDict_Next(b, &p, &kb, &vb))
        if (PyDict_SetItem(keys_b.get(), kb, kb) < 0) return false;
      p = 0;
      while (PyDict_Next(a, &p, &ka, &va)) {
        PyRef k = PyRef::borrow(ka), v = PyRef::borrow(va);
        PyObject* other_key = PyDict_GetItemWithError(keys_b.get(), ka);
        if (!other_key) return false;
        PyRef ok = PyRef::borrow(other_key);
        PyObject* other_value = PyDict_GetItemWithError(b, ka);
        if (!other_value) return false;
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

// A node a directive produced (secret, environment value, included file,
// listing).
bool is_directive(const YamlNode& n) { return n.has_extra() && n.source(); }

// Whether a directive node or an alias lies at or below `n`.
bool holds_record(const YamlNode& n) {
  return any_in_tree(n, [](const YamlNode& x) { return x.is_alias() || is_directive(x); });
}

// The node as loaded, kept by an edit that replaced it, when it held a
// directive and holds no alias (whose binding only the tree knows).
const YamlNode* loaded_directives(const YamlNode& n) {
  const YamlNode* was = n.has_extra() ? n.loaded_before_edit() : nullptr;
  if (!was || any_in_tree(*was, [](const YamlNode& x) { return x.is_alias(); })) return nullptr;
  return any_in_tree(*was, is_directive) ? was : nullptr;
}

// Whether the walk has anything to keep at or below `n`: a directive node,
// an alias, or the loaded form of a node an edit replaced holding a
// directive.
bool walk_keeps_any(const YamlNode& n) {
  return any_in_tree(n, [](const YamlNode& x) { return x.is_alias() || is_directive(x) || loaded_directives(x); });
}

enum class Change : uint8_t { Kept, Replaced, Inside };

// How the value compares with a node: the same (the node stays as it is),
// a node in its place (Replaced), or one node below it to replace (Inside,
// reached through `steps`, the last step first).
struct Outcome {
  Change change = Change::Kept;
  YamlNode node;
  std::vector<uint32_t> steps;
};

constexpr size_t kNoEntry = std::numeric_limits<size_t>::max();

template <class Node>
Node& child_at(Node& n, uint32_t step) {
  if (n.is_sequence()) return n.items[step];
  if constexpr (std::is_const_v<Node>) return n.pairs[step].value;
  else return n.pairs.value_at(step);
}

class Walker {
 public:
  Walker(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot)
      : vs_(value_settings(d)), ts_(to_node_settings(d)), mode_(d.resolver_mode), scope_(root), slot_(slot) {}

  // `depth`: the level of `old`, where a new node for the value goes.
  Outcome over(const YamlNode& old, PyObject* value, uint32_t depth) {
    if (trust_inside_ && old.has_extra() && old.anchor() && inside_slot_set().contains(&old))
      future_[&old] = PyRef::borrow(value);
    return ensure_stack([&] { return over_level(old, value, depth); });
  }

  // Whether an alias or merge key with its anchor in the assigned node was
  // kept on what the walk gives that anchor; the plan must then be checked.
  bool assumed() const { return assumed_; }
  // Walks again counting every anchor in the assigned node as changing.
  void distrust_inside() {
    trust_inside_ = false;
    future_.clear();
  }

 private:
  Outcome over_level(const YamlNode& old, PyObject* value, uint32_t depth) {
    // A node an earlier edit replaced, given back what it read as loaded:
    // walked against its loaded form, so that its directives come back.
    if (const YamlNode* was = loaded_directives(old)) {
      Outcome now = over_node(old, value, depth);
      if (now.change == Change::Kept || any_in_tree(old, is_directive)) return now;
      return Outcome{Change::Replaced, materialize(*was, over_node(*was, value, depth)), {}};
    }
    return over_node(old, value, depth);
  }

  Outcome over_node(const YamlNode& old, PyObject* value, uint32_t depth) {
    if (old.is_alias()) {
      // An alias stays while it reads as the value: an alias of a node
      // outside this edit as it reads now, one of a node inside it as the
      // value makes that node read.
      const YamlNode* to = scope_.target(old);
      if (to && alias_stays(*to, old, value)) return {};
      // In its place a copy of what it reads, so the directives there that
      // read as their value are not written out as that value.
      if (to)
        if (std::optional<YamlNode> copy = copy_over(*to, value, depth))
          return Outcome{Change::Replaced, std::move(*copy), {}};
      return replaced(value, depth);
    }
    const bool merges = old.is_mapping() ? PyDict_Check(value) : old.is_sequence() && PyList_Check(value);
    if (const std::optional<IncludeSource>& s = old.source(); s && merges) {
      // An included file's or a listing's content is edited inside the
      // directive; a secret's is not held by any file written here.
      const IncludeSource& last = s->innermost();
      const bool content_in_files =
          (last.tag == "!include" && last.target_file_id) || last.tag.starts_with("!include_dir_");
      if (!content_in_files) return reads_same(old, value) ? Outcome{} : replaced_keeping(old, value, depth);
    }
    if (!merges) return reads_same(old, value) ? Outcome{} : replaced_keeping(old, value, depth);
    return old.is_mapping() ? over_mapping(old, value, depth) : over_sequence(old, value, depth);
  }

  Outcome over_mapping(const YamlNode& old, PyObject* dict, uint32_t depth) {
    std::vector<std::pair<PyRef, PyRef>> entries;
    entries.reserve(size_t(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) entries.emplace_back(PyRef::borrow(k), PyRef::borrow(v));
    const size_t n = old.pairs.size();
    // Nothing to keep in the assigned node but layout: keys added, removed
    // or moved rewrite the mapping as given, at the cost of a plain
    // assignment.
    if (entries.size() != n && plain()) return replaced(dict, depth);
    // The loaded keys as the value reads them. Mostly the keys come back in
    // their order; else the last entry of each key is looked up (keys read
    // alike there are repeated ones).
    std::vector<PyRef> keys(n);
    bool irregular = false;  // merge keys, aliases or tags on keys, repeated keys
    bool in_order = entries.size() == n;
    for (size_t j = 0; j < n; ++j) {
      const YamlNode& key = old.pairs[j].key;
      irregular = irregular || key.is_alias() || key.tag() || (key.is_scalar() && key.text == "<<");
      keys[j] = PyRef::steal(node_to_hashable_python(key, vs_, scope_, cache_));
      if (!keys[j]) throw ErrorAlreadySet{};
      if (in_order && !same_host_value(keys[j].get(), entries[j].first.get())) {
        in_order = false;
        if (!irregular && plain()) return replaced(dict, depth);
      }
    }
    PyRef index;
    if (!in_order) {
      index = PyRef::steal(PyDict_New());
      if (!index) throw ErrorAlreadySet{};
      for (size_t j = 0; j < n; ++j) {
        PyRef at = PyRef::steal(PyLong_FromSize_t(j));
        if (!at || PyDict_SetItem(index.get(), keys[j].get(), at.get()) < 0) throw ErrorAlreadySet{};
      }
      irregular = irregular || size_t(PyDict_GET_SIZE(index.get())) != n;
    }
    // Entries that do not read one by one as the mapping does: the same
    // value as a whole keeps them as they are.
    if (irregular)
      if (PyRef reads = reads_after(old, keys)) {
        if (same_host_value(reads.get(), dict)) return {};
        if (std::optional<Outcome> o = over_merges(old, dict, entries, keys, reads.get(), depth))
          return std::move(*o);
      }

    std::vector<size_t> match(entries.size(), kNoEntry);
    std::vector<bool> used(n, false);
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t j = in_order ? i : find_key(keys, index.get(), entries[i].first.get());
      if (j != kNoEntry && !used[j]) {
        used[j] = true;
        match[i] = j;
      }
    }
    std::vector<Outcome> outs(entries.size());
    size_t changed = 0, last = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (match[i] == kNoEntry) continue;
      outs[i] = over(old.pairs[match[i]].value, entries[i].second.get(), depth + 1);
      if (outs[i].change != Change::Kept) ++changed, last = i;
    }
    if (in_order && changed == 0) return {};
    if (in_order && changed == 1) return inside(std::move(outs[last]), uint32_t(last));

    // Loaded entries in their order and new ones after them: an edit in
    // place, whose new entries carry the marks an added entry does. Anything
    // else rewrites the mapping in the value's order.
    bool in_place = true;
    size_t previous = 0;
    bool added = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t j = match[i];
      if (j == kNoEntry) {
        added = true;
        continue;
      }
      in_place = in_place && !added && (i == 0 || j > previous);
      previous = j;
    }
    for (size_t j = 0; j < n; ++j) in_place = in_place && used[j];
    YamlNode out;
    out.copy_fields_from(old);
    out.pairs.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t j = match[i];
      if (j != kNoEntry) {
        out.pairs.push_back(
            MappingEntry{clone_node(old.pairs[j].key), materialize(old.pairs[j].value, std::move(outs[i]))});
        continue;
      }
      YamlNode key = python_to_node(entries[i].first.get(), ts_, depth + 1);
      // A key the merges brought, now an entry of its own: a copy of the
      // merged node, whose directives stay directives.
      std::optional<YamlNode> copy;
      if (irregular)
        if (const YamlNode* from = merged_value(old, entries[i].first.get(), 0, true))
          copy = copy_over(*from, entries[i].second.get(), depth + 1);
      YamlNode value = copy ? std::move(*copy) : python_to_node(entries[i].second.get(), ts_, depth + 1);
      if (in_place) {
        key.edit_comments().modified = true;
        key.extra().appended = true;
        value.edit_comments().modified = true;
      }
      out.pairs.push_back(MappingEntry{std::move(key), std::move(value)});
    }
    if (!in_place) mark_content_edited(out);
    return Outcome{Change::Replaced, std::move(out), {}};
  }

  // A mapping with merge keys ("<<") whose merged keys all stay: the merges
  // stay, a merged value that changes is overridden by an entry of its own,
  // the mapping's own entries are walked. Nothing when the mapping is not
  // that simple (other irregular keys, repeated keys) or a merged key goes.
  std::optional<Outcome> over_merges(const YamlNode& old, PyObject* dict,
                                     const std::vector<std::pair<PyRef, PyRef>>& entries,
                                     const std::vector<PyRef>& keys, PyObject* reads, uint32_t depth) {
    const size_t n = old.pairs.size();
    PyRef own = PyRef::steal(PyDict_New());
    if (!own) throw ErrorAlreadySet{};
    std::vector<bool> merge(n, false);
    for (size_t j = 0; j < n; ++j) {
      const YamlNode& key = old.pairs[j].key;
      if (key.is_alias() || key.tag()) return std::nullopt;
      merge[j] = key.is_scalar() && key.scalar_style == ScalarStyle::Plain && key.text == "<<";
      if (merge[j]) continue;
      PyRef at = PyRef::steal(PyLong_FromSize_t(j));
      if (!at || PyDict_SetItem(own.get(), keys[j].get(), at.get()) < 0) throw ErrorAlreadySet{};
    }
    size_t own_count = 0;
    for (size_t j = 0; j < n; ++j) own_count += merge[j] ? 0 : 1;
    if (size_t(PyDict_GET_SIZE(own.get())) != own_count) return std::nullopt;
    // Every key the merges bring must stay.
    PyRef read_keys = PyRef::steal(PyDict_New());
    if (!read_keys) throw ErrorAlreadySet{};
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(reads, &pos, &k, &v)) {
      if (PyDict_SetItem(read_keys.get(), k, k) < 0) throw ErrorAlreadySet{};
      const int own_key = PyDict_Contains(own.get(), k);
      if (own_key < 0) throw ErrorAlreadySet{};
      if (own_key) continue;
      PyObject* now = PyDict_GetItemWithError(dict, k);
      if (!now) {
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        return std::nullopt;
      }
    }
    std::vector<Outcome> outs(n);
    std::vector<bool> kept(n, true);
    std::vector<MappingEntry> added;
    size_t changed = 0, last = 0;
    for (const auto& [key, value] : entries) {
      PyObject* at = PyDict_GetItemWithError(own.get(), key.get());
      if (!at && PyErr_Occurred()) throw ErrorAlreadySet{};
      const size_t j = at ? PyLong_AsSize_t(at) : kNoEntry;
      if (j != kNoEntry && same_host_value(keys[j].get(), key.get())) {
        outs[j] = over(old.pairs[j].value, value.get(), depth + 1);
        if (outs[j].change != Change::Kept) ++changed, last = j;
        continue;
      }
      if (j != kNoEntry) return std::nullopt;  // equal to an own key of another type
      // A merged value that stays needs nothing.
      PyObject* merged_key = PyDict_GetItemWithError(read_keys.get(), key.get());
      if (!merged_key && PyErr_Occurred()) throw ErrorAlreadySet{};
      if (merged_key) {
        if (!same_host_value(merged_key, key.get())) return std::nullopt;
        PyObject* merged = PyDict_GetItemWithError(reads, key.get());
        if (!merged) throw ErrorAlreadySet{};
        if (same_host_value(merged, value.get())) continue;
      }
      YamlNode key_node = python_to_node(key.get(), ts_, depth + 1);
      // A copy of the merged node, whose directives stay directives.
      std::optional<YamlNode> copy;
      if (const YamlNode* from = merged_value(old, key.get(), 0, true)) copy = copy_over(*from, value.get(), depth + 1);
      YamlNode value_node = copy ? std::move(*copy) : python_to_node(value.get(), ts_, depth + 1);
      key_node.edit_comments().modified = true;
      key_node.extra().appended = true;
      value_node.edit_comments().modified = true;
      added.push_back(MappingEntry{std::move(key_node), std::move(value_node)});
    }
    bool removed = false;
    for (size_t j = 0; j < n; ++j) {
      if (merge[j]) continue;
      const int present = PyDict_Contains(dict, keys[j].get());
      if (present < 0) throw ErrorAlreadySet{};
      kept[j] = present == 1;
      // A merged value of the key would show through where it goes.
      if (!kept[j] && merged_value(old, keys[j].get(), 0)) return std::nullopt;
      removed = removed || !kept[j];
    }
    if (!removed && added.empty() && changed == 0) return Outcome{};
    if (!removed && added.empty() && changed == 1) return inside(std::move(outs[last]), uint32_t(last));
    YamlNode out;
    out.copy_fields_from(old);
    out.pairs.reserve(n + added.size());
    for (size_t j = 0; j < n; ++j) {
      if (!kept[j]) continue;
      out.pairs.push_back(
          MappingEntry{clone_node(old.pairs[j].key), materialize(old.pairs[j].value, std::move(outs[j]))});
    }
    for (MappingEntry& e : added) out.pairs.push_back(std::move(e));
    if (removed) mark_content_edited(out);
    return Outcome{Change::Replaced, std::move(out), {}};
  }

  // The value node a merge key ("<<") of `m` brings for `key`: the first
  // merged mapping that has the key, its own entries before its merges.
  // With `loaded_forms`, a merged mapping an edit replaced is also looked
  // up as it was loaded: the node to copy for a value read from there.
  const YamlNode* merged_value(const YamlNode& m, PyObject* key, uint32_t level, bool loaded_forms = false) {
    if (level > 64) return nullptr;
    auto mapping = [&](const YamlNode& n) -> const YamlNode* {
      const YamlNode* to = n.is_alias() ? scope_.target(n) : &n;
      return to && to->is_mapping() ? to : nullptr;
    };
    for (const MappingEntry& e : m.pairs) {
      const YamlNode& k = e.key;
      if (!(k.is_scalar() && k.scalar_style == ScalarStyle::Plain && k.text == "<<")) continue;
      std::vector<const YamlNode*> sources;
      const YamlNode* v = e.value.is_alias() ? scope_.target(e.value) : &e.value;
      if (!v) continue;
      if (v->is_sequence())
        for (const YamlNode& item : v->items) sources.push_back(mapping(item));
      else
        sources.push_back(mapping(*v));
      for (const YamlNode* s : sources) {
        if (!s) continue;
        if (const YamlNode* own = own_value(*s, key)) return own;
        if (const YamlNode* deeper = merged_value(*s, key, level + 1, loaded_forms)) return deeper;
        if (const YamlNode* was = loaded_forms ? loaded_directives(*s) : nullptr)
          if (const YamlNode* own = own_value(*was, key)) return own;
      }
    }
    return nullptr;
  }

  // The value of the last entry of `m` (not a merge key) whose key reads
  // as `key`.
  const YamlNode* own_value(const YamlNode& m, PyObject* key) {
    for (size_t j = m.pairs.size(); j-- > 0;) {
      const YamlNode& k = m.pairs[j].key;
      if (k.is_scalar() && k.scalar_style == ScalarStyle::Plain && k.text == "<<") continue;
      PyRef read = PyRef::steal(node_to_hashable_python(k, vs_, scope_, cache_));
      if (!read) throw ErrorAlreadySet{};
      if (same_host_value(read.get(), key)) return &m.pairs[j].value;
    }
    return nullptr;
  }

  // A node that reads as `value`, made from `from` (a node read elsewhere:
  // an alias's anchored node, a merged value) by the same walk, so the
  // directives there that read as their value are copied, not written out
  // as their values; an alias there stays where its anchor does and reads
  // as the value, else it is followed. Nothing when no directive record
  // would be copied (the value's own node does then). A copy keeps no
  // anchor; one that would hold an included file's content cannot be made,
  // and the value, which would write out what its directives read, is
  // refused (with `refuse`; else nothing).
  std::optional<YamlNode> copy_over(const YamlNode& from, PyObject* value, uint32_t depth, bool refuse = true) {
    if (!reads_directive(from, 0)) return std::nullopt;
    copying_.push_back(&from);
    YamlNode copy;
    try {
      copy = materialize(from, over(from, value, depth));
    } catch (...) {
      copying_.pop_back();
      throw;
    }
    copying_.pop_back();
    bool directive = false;
    const IncludeSource *hidden = nullptr, *uncopyable = nullptr;
    walk_tree(copy, [&](const YamlNode& n) {
      // An alias kept in the copy reads its directives where they are; a
      // value given over a directive keeps it as loaded, for what reads
      // it later.
      directive = directive || n.is_alias() || loaded_directives(n);
      if (!is_directive(n)) return;
      directive = true;
      for (const IncludeSource* s = &*n.source();; s = &s->inner.front()) {
        if (!uncopyable && (s->tag == "!include" || s->tag.starts_with("!include_dir_"))) uncopyable = s;
        if (!hidden && (s->tag == "!secret" || s->tag == "!env_var")) hidden = s;
        if (s->inner.empty()) break;
      }
    });
    if (!directive) return std::nullopt;
    if (uncopyable) {
      // Written out, the value would inline what the directives read.
      if (!refuse) return std::nullopt;
      if (!hidden) hidden = uncopyable;
      std::string m = "cannot assign this value: it would write what '";
      m.append(hidden->tag).append(" ").append(hidden->target);
      m.append("' reads into the file, and the node it comes from cannot be copied; assign the changed "
               "settings one by one");
      PyRef exc = new_exception(ExcClass::IncludeError, m);
      PyErr_SetObject(exception_class(ExcClass::IncludeError), exc.get());
      throw ErrorAlreadySet{};
    }
    // The copy stands after its original: an anchor there would be another
    // definition of the name (the slot's own anchor is put back by the
    // replacement).
    walk_tree(copy, [](YamlNode& n) {
      if (n.has_extra() && n.anchor()) n.set_anchor(std::nullopt);
    });
    return copy;
  }

  // Whether a directive record lies at or below `n`, through its aliases
  // and the loaded forms of nodes edits replaced.
  bool reads_directive(const YamlNode& n, uint32_t level) {
    if (level > 64) return false;
    return any_in_tree(n, [&](const YamlNode& x) {
      if (is_directive(x) || loaded_directives(x)) return true;
      if (!x.is_alias()) return false;
      const YamlNode* to = scope_.target(x);
      if (!to) return false;
      auto [at, fresh] = reads_directive_.try_emplace(to, false);
      if (fresh) at->second = reads_directive(*to, level + 1);
      return at->second;
    });
  }

  // The entry whose key reads as `key` (the last of a repeated one).
  size_t find_key(const std::vector<PyRef>& keys, PyObject* index, PyObject* key) {
    PyObject* at = PyDict_GetItemWithError(index, key);
    if (!at) {
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
      return kNoEntry;
    }
    const size_t j = PyLong_AsSize_t(at);
    if (j == size_t(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    if (same_host_value(keys[j].get(), key)) return j;
    // Equal but of another type (True and 1): another key may be the same.
    for (size_t i = keys.size(); i-- > 0;)
      if (same_host_value(keys[i].get(), key)) return i;
    return kNoEntry;
  }

  Outcome over_sequence(const YamlNode& old, PyObject* list, uint32_t depth) {
    std::vector<PyRef> items;
    items.reserve(size_t(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) items.push_back(PyRef::borrow(PyList_GET_ITEM(list, i)));
    const size_t n_old = old.items.size(), n_new = items.size();
    if (n_old != n_new && plain()) return replaced(list, depth);  // as for a mapping
    YamlNode out;
    out.copy_fields_from(old);
    out.items.reserve(n_new);
    if (n_old == n_new) {
      std::vector<Outcome> outs(n_new);
      size_t changed = 0, last = 0;
      for (size_t i = 0; i < n_new; ++i) {
        outs[i] = over(old.items[i], items[i].get(), depth + 1);
        if (outs[i].change != Change::Kept) ++changed, last = i;
      }
      // An item holding a directive or an alias replaced as a whole may
      // have moved (one item removed, another added): aligned as below.
      bool moved = false;
      for (size_t i = 0; i < n_new && !moved; ++i)
        moved = outs[i].change == Change::Replaced && holds_record(old.items[i]);
      if (!moved) {
        if (changed == 0) return {};
        if (changed == 1) return inside(std::move(outs[last]), uint32_t(last));
        for (size_t i = 0; i < n_new; ++i) out.items.push_back(materialize(old.items[i], std::move(outs[i])));
        return Outcome{Change::Replaced, std::move(out), {}};
      }
    }
    // Items added, removed or moved: the items the same at both ends stay
    // in place; those between are matched as below.
    const size_t shorter = std::min(n_old, n_new);
    size_t head = 0, tail = 0;
    while (head < shorter && over(old.items[head], items[head].get(), depth + 1).change == Change::Kept) ++head;
    while (tail < shorter - head &&
           over(old.items[n_old - 1 - tail], items[n_new - 1 - tail].get(), depth + 1).change == Change::Kept)
      ++tail;
    for (size_t i = 0; i < head; ++i) out.items.push_back(clone_node(old.items[i]));
    // Between them, an old item that reads as a new item is that item,
    // where it moved (looked for among scalars and items holding a
    // directive or an alias, a bounded number of comparisons); each other
    // new item goes over an old one left of its kind, in order (partner);
    // old items left over go.
    const size_t old_end = n_old - tail, new_end = n_new - tail;
    std::vector<bool> taken(n_old, false);
    std::vector<size_t> match(n_new, kNoEntry);
    // Looked for near its place: a few items either way, and as far as the
    // items added or removed reach.
    constexpr size_t kNear = 16;
    const size_t grown = n_new > n_old ? n_new - n_old : 0, shrunk = n_old > n_new ? n_old - n_new : 0;
    size_t budget = 1024;
    for (size_t j = head; j < old_end && budget > 0; ++j) {
      if (!old.items[j].is_scalar() && !holds_record(old.items[j])) continue;
      const size_t from = std::max(head, j > kNear + shrunk ? j - kNear - shrunk : 0);
      const size_t to = std::min(new_end, j + kNear + grown + 1);
      for (size_t i = from; i < to && budget > 0; ++i) {
        if (match[i] != kNoEntry) continue;
        --budget;
        if (over(old.items[j], items[i].get(), depth + 1).change == Change::Kept) {
          match[i] = j;
          taken[j] = true;
          break;
        }
      }
    }
    size_t at = head;  // old items before it are taken
    for (size_t i = head; i < new_end; ++i) {
      if (match[i] != kNoEntry) {
        out.items.push_back(clone_node(old.items[match[i]]));
        continue;
      }
      while (at < old_end && taken[at]) ++at;
      const size_t j = partner(old, taken, at, old_end, items[i].get());
      if (j != kNoEntry) {
        taken[j] = true;
        out.items.push_back(materialize(old.items[j], over(old.items[j], items[i].get(), depth + 1)));
      } else {
        // None left: a copy of an old item, so the directives there that
        // read as their value stay directives.
        std::optional<YamlNode> copy;
        for (size_t k = head; k < old_end && k < head + 16 && !copy; ++k) {
          const YamlNode* from = old.items[k].is_alias() ? scope_.target(old.items[k]) : &old.items[k];
          if (from) copy = copy_over(*from, items[i].get(), depth + 1, false);
        }
        out.items.push_back(copy ? std::move(*copy) : python_to_node(items[i].get(), ts_, depth + 1));
      }
    }
    for (size_t i = n_old - tail; i < n_old; ++i) out.items.push_back(clone_node(old.items[i]));
    mark_content_edited(out);
    return Outcome{Change::Replaced, std::move(out), {}};
  }

  // The old item not taken among [from, to) (a few of them) a new item goes
  // over: the first of its kind (mapping, sequence, scalar), for a dict the
  // mapping sharing the most keys with it, for a list the sequence whose
  // first scalar items read the most alike (one holding a directive or an
  // alias only with something alike); nothing when none is of its kind.
  size_t partner(const YamlNode& old, const std::vector<bool>& taken, size_t from, size_t to, PyObject* value) {
    constexpr size_t kLookAhead = 16;
    to = std::min(to, from + kLookAhead);
    const bool dict = PyDict_Check(value), list = PyList_Check(value);
    size_t best = kNoEntry;
    Py_ssize_t best_shared = -1;
    for (size_t j = from; j < to; ++j) {
      if (taken[j]) continue;
      const YamlNode* read = old.items[j].is_alias() ? scope_.target(old.items[j]) : &old.items[j];
      if (!read) continue;
      const YamlNode& o = *read;
      const bool o_scalar = !o.is_mapping() && !o.is_sequence();
      if (dict ? !o.is_mapping() : list ? !o.is_sequence() : !o_scalar) continue;
      if (!dict && !list) return j;
      Py_ssize_t shared = 0;
      if (dict) {
        for (const MappingEntry& e : o.pairs) {
          PyRef k = PyRef::steal(node_to_hashable_python(e.key, vs_, scope_, cache_));
          if (!k) throw ErrorAlreadySet{};
          const int in = PyDict_Contains(value, k.get());
          if (in < 0) throw ErrorAlreadySet{};
          shared += in;
        }
      } else {
        // The first items that read alike.
        const size_t n = std::min({o.items.size(), size_t(PyList_GET_SIZE(value)), size_t(8)});
        for (size_t k = 0; k < n; ++k) {
          PyRef item = PyRef::borrow(PyList_GET_ITEM(value, Py_ssize_t(k)));
          shared += o.items[k].is_collection() ? 0 : reads_same(o.items[k], item.get());
        }
      }
      // Nothing alike: a directive or alias there is better kept for
      // another item.
      if (shared == 0 && holds_record(old.items[j])) continue;
      // All its keys, or all its first items: none can be more alike.
      if (shared == Py_ssize_t(dict ? o.pairs.size() : std::min<size_t>(o.items.size(), 8))) return j;
      if (shared > best_shared) best = j, best_shared = shared;
    }
    return best;
  }

  // The node that stands for `old` in a new collection.
  YamlNode materialize(const YamlNode& old, Outcome&& o) {
    switch (o.change) {
      case Change::Kept: return clone_node(old);
      case Change::Replaced: return replacement_node(old, std::move(o.node), mode_);
      case Change::Inside: break;
    }
    YamlNode copy = clone_node(old);
    YamlNode* at = &copy;
    const YamlNode* was = &old;
    for (auto it = o.steps.rbegin(); it != o.steps.rend(); ++it) {
      at = &child_at(*at, *it);
      was = &child_at(*was, *it);
    }
    *at = replacement_node(*was, std::move(o.node), mode_);
    return copy;
  }

  static Outcome inside(Outcome o, uint32_t step) {
    o.change = Change::Inside;
    o.steps.push_back(step);
    return o;
  }

  Outcome replaced(PyObject* value, uint32_t depth) {
    return Outcome{Change::Replaced, python_to_node(value, ts_, depth), {}};
  }

  // The value's own node in place of `old`, keeping what `old` was as
  // loaded while that held directives: an alias or a merge key that read
  // them, written back later, copies them from there.
  Outcome replaced_keeping(const YamlNode& old, PyObject* value, uint32_t depth) {
    Outcome o = replaced(value, depth);
    const YamlNode* was = loaded_directives(old);
    if (!was && any_in_tree(old, is_directive) && !any_in_tree(old, [](const YamlNode& x) { return x.is_alias(); }))
      was = &old;
    if (was) o.node.extra().loaded.set(clone_node(*was));
    return o;
  }

  bool reads_same(const YamlNode& n, PyObject* value) {
    if (n.is_collection() && !aliases_stay(n)) return false;
    PyRef reads = PyRef::steal(node_to_python(n, vs_, scope_, cache_));
    if (!reads) throw ErrorAlreadySet{};
    return same_host_value(reads.get(), value);
  }

  // A subtree read as a whole stays only while its aliases keep reading
  // what they read: none of their anchors changes in this edit.
  bool aliases_stay(const YamlNode& n) {
    return !any_in_tree(n, [&](const YamlNode& a) {
      if (!a.is_alias()) return false;
      const YamlNode* to = scope_.target(a);
      if (!to || in_copy(*to)) return true;
      if (!inside_slot_set().contains(to)) return false;
      if (!trust_inside_) return true;
      // An anchor in the assigned node: kept while the value at its place
      // reads as it does (assumed where the walk has not reached it).
      assumed_ = true;
      auto f = future_.find(to);
      if (f == future_.end()) return false;
      PyRef reads = PyRef::steal(node_to_python(*to, vs_, scope_, cache_));
      if (!reads) throw ErrorAlreadySet{};
      return !same_host_value(reads.get(), f->second.get());
    });
  }

  // What the mapping `m` (its keys read as `keys`) reads once the walk is
  // carried out, its aliases kept: as now, but a merged mapping whose anchor
  // lies in the assigned node reads as the walk gives it (changed the same
  // way, the merge stays). Nothing when an alias there may read otherwise.
  PyRef reads_after(const YamlNode& m, const std::vector<PyRef>& keys) {
    std::unordered_set<const YamlNode*> sources;  // merge values and their items
    for (const MappingEntry& e : m.pairs) {
      if (!is_merge_entry(e)) continue;
      sources.insert(&e.value);
      for (const YamlNode& item : e.value.items) sources.insert(&item);
    }
    bool merged_changes = false;
    const bool stay = !any_in_tree(m, [&](const YamlNode& a) {
      if (!a.is_alias()) return false;
      const YamlNode* to = scope_.target(a);
      if (!to || in_copy(*to)) return true;
      if (!inside_slot_set().contains(to)) return false;
      if (!trust_inside_) return true;
      assumed_ = true;
      auto f = future_.find(to);
      if (f == future_.end()) return false;
      PyRef now = PyRef::steal(node_to_python(*to, vs_, scope_, cache_));
      if (!now) throw ErrorAlreadySet{};
      if (same_host_value(now.get(), f->second.get())) return false;
      // Changed: a merged mapping reads as its new value, any other alias
      // stands for a value that changes.
      if (!sources.contains(&a) || !PyDict_Check(f->second.get())) return true;
      merged_changes = true;
      return false;
    });
    if (!stay) return PyRef();
    PyRef reads = PyRef::steal(node_to_python(m, vs_, scope_, cache_));
    if (!reads) throw ErrorAlreadySet{};
    if (!merged_changes || !PyDict_Check(reads.get())) return reads;
    // Own entries as they read, then what each merged mapping brings in
    // turn, as the loader merges them.
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) throw ErrorAlreadySet{};
    for (size_t j = 0; j < m.pairs.size(); ++j) {
      if (is_merge_entry(m.pairs[j])) continue;
      PyObject* v = PyDict_GetItemWithError(reads.get(), keys[j].get());
      if (!v) {
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        return PyRef();
      }
      if (PyDict_SetItem(out.get(), keys[j].get(), v) < 0) throw ErrorAlreadySet{};
    }
    auto merge = [&](const YamlNode& source) -> bool {
      const YamlNode* to = source.is_alias() ? scope_.target(source) : &source;
      if (!to) return false;
      PyRef read;
      if (auto f = future_.find(to); f != future_.end()) read = f->second;
      else read = PyRef::steal(node_to_python(*to, vs_, scope_, cache_));
      if (!read) throw ErrorAlreadySet{};
      if (!PyDict_Check(read.get())) return false;
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(read.get(), &pos, &k, &v))
        if (PyDict_SetDefault(out.get(), k, v) == nullptr) throw ErrorAlreadySet{};
      return true;
    };
    for (const MappingEntry& e : m.pairs) {
      if (!is_merge_entry(e)) continue;
      const YamlNode* v = e.value.is_alias() ? scope_.target(e.value) : &e.value;
      if (!v) return PyRef();
      if (v->is_sequence()) {
        for (const YamlNode& item : v->items)
          if (!merge(item)) return PyRef();
      } else if (!merge(e.value)) {
        return PyRef();
      }
    }
    return out;
  }

  static bool is_merge_entry(const MappingEntry& e) {
    return e.key.is_scalar() && e.key.scalar_style == ScalarStyle::Plain && e.key.text == "<<";
  }

  // Whether nothing but layout is kept in the assigned node: no directive
  // record, alias or anchor (nor a loaded form holding a directive) lies in
  // it.
  bool plain() {
    if (!plain_)
      plain_ = !any_in_tree(slot_, [](const YamlNode& x) {
        return x.is_alias() || (x.has_extra() && (x.source() || x.anchor() || loaded_directives(x)));
      });
    return *plain_;
  }

  // Whether the alias `a` of `to` stays as the value at its place.
  bool alias_stays(const YamlNode& to, const YamlNode& a, PyObject* value) {
    if (in_copy(to)) return false;
    if (!inside_slot_set().contains(&to)) return reads_same(a, value);
    if (!trust_inside_) return false;
    // Its anchor in the assigned node: what the walk gives that node, or
    // (not reached yet) as it reads now.
    assumed_ = true;
    auto f = future_.find(&to);
    if (f == future_.end()) return reads_same(a, value);
    return same_host_value(f->second.get(), value);
  }

  // Whether an anchored node lies in a node being copied, whose anchors the
  // copy does not keep.
  bool in_copy(const YamlNode& anchored) {
    for (const YamlNode* from : copying_)
      if (any_in_tree(*from, [&](const YamlNode& x) { return &x == &anchored; })) return true;
    return false;
  }

  // The anchored nodes that lie in the assigned node (and may change).
  const std::unordered_set<const YamlNode*>& inside_slot_set() {
    if (!anchored_) {
      anchored_.emplace();
      walk_tree(slot_, [&](const YamlNode& n) {
        if (n.has_extra() && n.anchor()) anchored_->insert(&n);
      });
    }
    return *anchored_;
  }

  ValueSettings vs_;
  ToNodeSettings ts_;
  ResolverMode mode_;
  AliasScope scope_;
  AnchorObjectCache cache_;
  const YamlNode& slot_;
  std::optional<bool> plain_;  // plain(), once asked
  std::optional<std::unordered_set<const YamlNode*>> anchored_;
  // First walk: an anchor in the assigned node reads as the value the walk
  // gave its place (`future_`); `assumed_` once that decided anything.
  bool trust_inside_ = true;
  bool assumed_ = false;
  std::unordered_map<const YamlNode*, PyRef> future_;
  std::vector<const YamlNode*> copying_;  // the nodes being copied, innermost last
  std::unordered_map<const YamlNode*, bool> reads_directive_;
};

}  // namespace

bool same_host_value(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_CheckExact(a)) return same_float(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
  if (Py_EnterRecursiveCall(" while comparing values")) {
    PyErr_Clear();
    return false;
  }
  bool same = false;
  if (PyDict_CheckExact(a)) same = same_dicts(a, b);
  else if (PyList_CheckExact(a) || PyTuple_CheckExact(a)) same = same_items(a, b);
  else same = PyObject_RichCompareBool(a, b, Py_EQ) == 1;
  Py_LeaveRecursiveCall();
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return same;
}

namespace {

// Whether `slot` reads as `value` with `node` dressed in place of `target`
// (a node at or below it; none: as it is); the tree is as it was after.
// Only `slot`'s subtree changes meanwhile, and no host code runs but the
// comparison.
bool reads_after(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot, YamlNode* target,
                 YamlNode* node, PyObject* value) {
  struct Swapped {
    YamlNode *a, *b;
    Swapped(YamlNode* x, YamlNode* y) : a(x), b(y) {
      if (a) std::swap(*a, *b);
    }
    ~Swapped() {
      if (a) std::swap(*a, *b);
    }
  } swapped(target, node);
  AliasScope scope(root);
  AnchorObjectCache cache;
  PyRef reads = PyRef::steal(node_to_python(slot, value_settings(d), scope, cache));
  if (!reads) {
    PyErr_Clear();
    return false;
  }
  return same_host_value(reads.get(), value);
}

}  // namespace

std::optional<AssignmentPlan> plan_assignment(const RoundTripDocument& d, const YamlNode& root, YamlNode& slot,
                                              PyObject* value, uint32_t depth) {
  // Directive records come only from loads with directive options. There a
  // collection is walked even with none below it, so a value it already
  // reads is no edit and one change rewrites only that setting.
  if (d.files.empty() || (!slot.is_collection() && !walk_keeps_any(slot))) return std::nullopt;
  Walker walker(d, root, slot);
  Outcome o = walker.over(slot, value, depth);
  YamlNode* at = &slot;
  for (auto it = o.steps.rbegin(); it != o.steps.rend(); ++it) at = &child_at(*at, *it);
  if (walker.assumed()) {
    // Aliases and merge keys kept on what the walk gave their anchors: the
    // result must read as the value, else every such anchor counts as
    // changing.
    if (o.change != Change::Kept) o.node = replacement_node(*at, std::move(o.node), d.resolver_mode);
    const bool kept = o.change == Change::Kept;
    if (!reads_after(d, root, slot, kept ? nullptr : at, kept ? nullptr : &o.node, value)) {
      walker.distrust_inside();
      o = walker.over(slot, value, depth);
      at = &slot;
      for (auto it = o.steps.rbegin(); it != o.steps.rend(); ++it) at = &child_at(*at, *it);
    }
  }
  AssignmentPlan plan;
  if (o.change == Change::Kept) return plan;
  plan.target = at;
  plan.node = std::move(o.node);
  return plan;
}

}  // namespace qf::py
