#include "ffi/assign_over.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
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

// Two values read alike (same_host_value) hold their keys in the same
// order at every level.
bool same_key_order(PyObject* a, PyObject* b) {
  if (PyDict_CheckExact(a) && PyDict_CheckExact(b)) {
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    while (PyDict_Next(a, &pa, &ka, &va)) {
      if (!PyDict_Next(b, &pb, &kb, &vb)) return false;
      PyRef hold[] = {PyRef::borrow(ka), PyRef::borrow(va), PyRef::borrow(kb), PyRef::borrow(vb)};
      if (!same_host_value(ka, kb) || !same_key_order(va, vb)) return false;
    }
    return true;
  }
  if (PyList_CheckExact(a) && PyList_CheckExact(b)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a) && i < PyList_GET_SIZE(b); ++i) {
      PyRef x = PyRef::borrow(PyList_GET_ITEM(a, i)), y = PyRef::borrow(PyList_GET_ITEM(b, i));
      if (!same_key_order(x.get(), y.get())) return false;
    }
  }
  return true;
}

// A node a directive produced (secret, environment value, included file,
// listing).
bool is_directive(const YamlNode& n) { return n.has_extra() && n.source(); }

// Whether a directive node, an alias or an anchor lies at or below `n`:
// what must stay with the item it is in, wherever that item moves.
bool holds_record(const YamlNode& n) {
  return any_in_tree(n, [](const YamlNode& x) { return x.is_alias() || is_directive(x) || (x.has_extra() && x.anchor()); });
}

// Whether the node as loaded, kept by an edit that replaced it (a save
// since included), may have read a directive: it holds one, or an alias.
bool loaded_may_read(const YamlNode& n) {
  const YamlNode* was = n.has_extra() ? n.loaded_form() : nullptr;
  return was && any_in_tree(*was, [](const YamlNode& x) { return x.is_alias() || is_directive(x); });
}

// Whether the walk has anything to keep at or below `n`: a directive node,
// an alias, or the loaded form of a node an edit replaced that may have
// read a directive.
bool walk_keeps_any(const YamlNode& n) {
  return any_in_tree(n, [](const YamlNode& x) { return x.is_alias() || is_directive(x) || loaded_may_read(x); });
}

// The first record of a directive's chain that reads a secret or an
// environment value, which no file may hold; none when there is none.
const IncludeSource* hidden_record(const IncludeSource& chain) {
  for (const IncludeSource* s = &chain;; s = &s->inner.front()) {
    if (s->tag == "!secret" || s->tag == "!env_var") return s;
    if (s->inner.empty()) return nullptr;
  }
}

// A str's text; throws with the host error set where it has none.
std::string_view utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (!utf8) throw ErrorAlreadySet{};
  return {utf8, size_t(size)};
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
  // How far from its place a moved item is looked for.
  static constexpr size_t kNear = 16;

 public:
  Walker(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot)
      : vs_(value_settings(d)), ts_(to_node_settings(d)), mode_(d.resolver_mode), root_(root), scope_(root),
        slot_(slot) {}

  // `depth`: the level of `old`, where a new node for the value goes.
  Outcome over(const YamlNode& old, PyObject* value, uint32_t depth) {
    // A copy keeps no anchor: what it gives an anchored node is not what
    // the node's place reads.
    if (trust_inside_ && copying_.empty() && old.has_extra() && old.anchor() && trials_ == 0 &&
        inside_slot_set().contains(&old))
      give(&old, PyRef::borrow(value));
    return ensure_stack([&] { return over_level(old, value, depth); });
  }

  // Whether an alias or merge key with its anchor in the assigned node was
  // kept on what the walk gives that anchor; the plan must then be checked.
  bool assumed() const { return assumed_; }
  // Walks again counting every anchor in the assigned node as changing.
  void distrust_inside() {
    trust_inside_ = false;
    future_.clear();
    given_.clear();
  }

 private:
  // Whether `old` reads as `value`, asked while items are matched: what
  // is given to anchors there is not yet what the walk gives them.
  bool trial_kept(const YamlNode& old, PyObject* value, uint32_t depth) {
    ++trials_;
    struct Done {
      uint32_t& n;
      ~Done() { --n; }
    } done{trials_};
    return over(old, value, depth).change == Change::Kept;
  }

  // The anchors below `old`, which goes as a whole: an alias of one cannot
  // stay (the value given them reads as nothing else).
  // With `self`, `old`'s own anchor goes too.
  void gone_below(const YamlNode& old, bool self = false) {
    if (!trust_inside_ || !copying_.empty() || trials_ > 0 || (!self && !old.is_collection()) ||
        inside_slot_set().empty())
      return;
    walk_tree(old, [&](const YamlNode& x) {
      if ((self || &x != &old) && x.has_extra() && x.anchor() && inside_slot_set().contains(&x)) give(&x, gone());
    });
  }
  PyRef gone() {
    if (!gone_ && !(gone_ = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))))
      throw ErrorAlreadySet{};
    return gone_;
  }

  void give(const YamlNode* anchored, PyRef value) {
    auto [at, fresh] = future_.try_emplace(anchored);
    given_.emplace_back(anchored, fresh ? PyRef() : at->second);
    at->second = std::move(value);
  }

  // What was given to anchors since `mark` taken back; returned in the
  // order given, to be given again.
  std::vector<std::pair<const YamlNode*, PyRef>> take_back_given(size_t mark) {
    std::vector<std::pair<const YamlNode*, PyRef>> back;
    while (given_.size() > mark) {
      auto& [node, was] = given_.back();
      auto at = future_.find(node);
      back.emplace_back(node, std::move(at->second));
      if (was) at->second = std::move(was);
      else future_.erase(at);
      given_.pop_back();
    }
    std::reverse(back.begin(), back.end());
    return back;
  }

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
      return replaced_keeping(old, value, depth);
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
    // Nothing to keep in the assigned node but layout: keys removed or
    // moved rewrite the mapping as given, at the cost of a plain assignment.
    // Keys only added are appended, as a key set through a view is.
    if (entries.size() < n && plain(old)) return replaced(dict, depth);
    // The loaded keys as the value reads them. Mostly the keys come back in
    // their order; else the last entry of each key is looked up (keys read
    // alike there are repeated ones).
    std::vector<PyRef> keys(n);
    bool irregular = false;  // merge keys, aliases or tags on keys, repeated keys
    bool in_order = entries.size() == n;
    bool merges = false;
    for (size_t j = 0; j < n; ++j) {
      const YamlNode& key = old.pairs[j].key;
      merges = merges || (key.is_scalar() && key.text == "<<");
      irregular = irregular || merges || key.is_alias() || key.tag();
      keys[j] = hashable_key(key, n <= kSmall);
      if (in_order && !same_host_value(keys[j].get(), entries[j].first.get())) {
        in_order = false;
        if (!irregular && plain(old)) return replaced(dict, depth);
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
        // Keys in another order are an edit, but for the keys merges bring.
        if (same_host_value(reads.get(), dict) && (merges || same_key_order(reads.get(), dict))) return {};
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
    // Entries that change places: an alias in one that comes before the
    // entry holding its anchor cannot stay (its anchor is not defined yet
    // there). Walked in the new order with the anchors of the entries still
    // to come pending.
    std::vector<std::vector<const YamlNode*>> anchors;
    if (!in_order && !inside_slot_set().empty()) {
      bool reordered = false;
      for (size_t i = 0, previous = 0, seen = 0; i < entries.size() && !reordered; ++i) {
        if (match[i] == kNoEntry) continue;
        reordered = seen++ > 0 && match[i] < previous;
        previous = match[i];
      }
      if (reordered) {
        anchors.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
          if (match[i] == kNoEntry) continue;
          walk_tree(old.pairs[match[i]].value, [&](const YamlNode& x) {
            if (x.has_extra() && x.anchor() && pending_.insert(&x).second) anchors[i].push_back(&x);
          });
        }
      }
    }
    for (size_t j = 0; j < n; ++j)
      if (!used[j]) gone_below(old.pairs[j].key, true), gone_below(old.pairs[j].value, true);
    std::vector<Outcome> outs(entries.size());
    size_t changed = 0, last = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (match[i] == kNoEntry) continue;
      if (!anchors.empty())
        for (const YamlNode* a : anchors[i]) pending_.erase(a);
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
      YamlNode value = copy ? std::move(*copy) : fresh(entries[i].second.get(), depth + 1);
      if (in_place) {
        key.edit_comments().modified = true;
        key.extra().appended = true;
        value.edit_comments().modified = true;
      }
      out.pairs.push_back(MappingEntry{std::move(key), std::move(value)});
    }
    if (!in_place) mark_content_edited(out);
    // An entry gone: a merge key or alias that read it copies it from the
    // mapping as loaded.
    if (std::find(used.begin(), used.end(), false) != used.end()) keep_loaded(out, old);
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
    // Own entries that go take their anchors with them.
    for (size_t j = 0; j < n; ++j) {
      if (merge[j]) continue;
      const int present = PyDict_Contains(dict, keys[j].get());
      if (present < 0) throw ErrorAlreadySet{};
      if (!present) gone_below(old.pairs[j].key, true), gone_below(old.pairs[j].value, true);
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
      YamlNode value_node = copy ? std::move(*copy) : fresh(value.get(), depth + 1);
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
    if (removed) {
      mark_content_edited(out);
      keep_loaded(out, old);
    }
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
      if (!to) return nullptr;
      if (to->is_mapping()) return to;
      // A mapping an edit replaced by another kind of node: as loaded.
      const YamlNode* was = loaded_forms ? loaded_directives(*to) : nullptr;
      return was && was->is_mapping() ? was : nullptr;
    };
    for (const MappingEntry& e : m.pairs) {
      const YamlNode& k = e.key;
      if (!(k.is_scalar() && k.scalar_style == ScalarStyle::Plain && k.text == "<<")) continue;
      std::vector<const YamlNode*> sources;
      const YamlNode* v = e.value.is_alias() ? scope_.target(e.value) : &e.value;
      if (!v) continue;
      auto add = [&](const YamlNode& from) {
        if (from.is_sequence())
          for (const YamlNode& item : from.items) sources.push_back(mapping(item));
        else
          sources.push_back(mapping(from));
      };
      add(*v);
      // What an edit replaced the merged node with may merge less: the
      // node as loaded after it.
      if (const YamlNode* was = loaded_forms && !v->is_mapping() ? loaded_directives(*v) : nullptr) add(*was);
      for (const YamlNode* s : sources) {
        if (!s) continue;
        if (const YamlNode* own = own_value(*s, key)) {
          // Replaced by an edit that kept the mapping as loaded: the value
          // read from there is copied from there.
          if (loaded_forms && !reads_directive(*own, 0))
            if (const YamlNode* was = loaded_directives(*s))
              if (const YamlNode* loaded_own = own_value(*was, key)) return loaded_own;
          return own;
        }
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
      PyRef read = hashable_key(k, m.pairs.size() <= kSmall);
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
  // refused (with `uncopied` given, nothing is returned and the directive
  // it names is kept there instead).
  std::optional<YamlNode> copy_over(const YamlNode& from, PyObject* value, uint32_t depth,
                                    std::optional<std::string>* uncopied = nullptr) {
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
      // An alias kept in the copy reads its directives where they are. A
      // value given over a directive (kept as loaded) keeps nothing here.
      directive = directive || n.is_alias();
      if (!is_directive(n)) return;
      directive = true;
      for (const IncludeSource* s = &*n.source();; s = &s->inner.front()) {
        if (!uncopyable && (s->tag == "!include" || s->tag.starts_with("!include_dir_"))) uncopyable = s;
        if (s->inner.empty()) break;
      }
      if (!hidden) hidden = hidden_record(*n.source());
    });
    if (!directive) return std::nullopt;
    if (uncopyable) {
      // Written out, the value would inline what the directives read.
      if (!hidden) hidden = uncopyable;
      std::string name = hidden->tag + " " + hidden->target;
      if (!uncopied) refuse(name);
      *uncopied = std::move(name);
      return std::nullopt;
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

  // Refuses the assignment: it would write what `directive` reads.
  [[noreturn]] static void refuse(const std::string& directive) {
    std::string m = "cannot assign this value: it would write what '";
    m.append(directive);
    m.append("' reads into the file, and the node it comes from cannot be copied; assign the changed "
             "settings one by one");
    PyRef exc = new_exception(ExcClass::IncludeError, m);
    PyErr_SetObject(exception_class(ExcClass::IncludeError), exc.get());
    throw ErrorAlreadySet{};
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
    if (n_old != n_new && plain(old)) return replaced(list, depth);  // as for a mapping
    YamlNode out;
    out.copy_fields_from(old);
    out.items.reserve(n_new);
    // Item by item, while no item moves.
    std::vector<Outcome> outs;
    std::vector<std::pair<const YamlNode*, PyRef>> given_in_place;
    auto in_place = [&]() -> Outcome {
      size_t changed = 0, last = 0;
      for (size_t i = 0; i < n_new; ++i)
        if (outs[i].change != Change::Kept) ++changed, last = i;
      if (changed == 0) return {};
      if (changed == 1) return inside(std::move(outs[last]), uint32_t(last));
      for (size_t i = 0; i < n_new; ++i) out.items.push_back(materialize(old.items[i], std::move(outs[i])));
      return Outcome{Change::Replaced, std::move(out), {}};
    };
    if (n_old == n_new) {
      outs.resize(n_new);
      const size_t mark = given_.size();
      for (size_t i = 0; i < n_new; ++i) outs[i] = over(old.items[i], items[i].get(), depth + 1);
      // An item holding a directive, an alias or an anchor replaced as a
      // whole may have moved (one item removed, another added, two
      // swapped): aligned as below.
      bool moved = false;
      for (size_t i = 0; i < n_new && !moved; ++i)
        moved = outs[i].change != Change::Kept && holds_record(old.items[i]);
      if (!moved) return in_place();
      // Anchored items may go elsewhere: given their values below (or
      // again, should every item stay in place after all).
      given_in_place = take_back_given(mark);
    }
    // Items added, removed or moved: the items the same at both ends stay
    // in place; those between are matched as below.
    const size_t shorter = std::min(n_old, n_new);
    size_t head = 0, tail = 0;
    // (Items walked above in place are not walked again.)
    auto kept = [&](size_t j, size_t i) {
      if (!outs.empty()) return outs[i].change == Change::Kept;
      // Kept in place: what it gives anchors stands; else taken back.
      const size_t mark = given_.size();
      if (over(old.items[j], items[i].get(), depth + 1).change == Change::Kept) return true;
      take_back_given(mark);
      return false;
    };
    while (head < shorter && kept(head, head)) ++head;
    while (tail < shorter - head && kept(n_old - 1 - tail, n_new - 1 - tail)) ++tail;
    // Between them, an old item that reads as a new item is that item,
    // where it moved (looked for among scalars and items holding a
    // directive, an alias or an anchor, a bounded number of comparisons); each other
    // new item goes over an old one left of its kind, in order (partner);
    // old items left over go.
    const size_t old_end = n_old - tail, new_end = n_new - tail;
    std::vector<bool> taken(n_old, false);
    std::vector<size_t> match(n_new, kNoEntry), partnered(n_new, kNoEntry), near(n_new, 0);
    // Looked for near its place: a few items either way, and as far as the
    // items added or removed reach.
    const size_t grown = n_new > n_old ? n_new - n_old : 0, shrunk = n_old > n_new ? n_old - n_new : 0;
    size_t budget = 1024;
    std::vector<size_t> placed;                    // the new place of a found old item, once one is
    size_t first_free = head;                      // the first new item not found (it only grows)
    std::optional<std::unordered_map<const YamlNode*, size_t>> anchor_items;  // anchored nodes by item
    for (size_t j = head; j < old_end && budget > 0; ++j) {
      if (!old.items[j].is_scalar() && !holds_record(old.items[j])) continue;
      const size_t from = std::max(head, j > kNear + shrunk ? j - kNear - shrunk : 0);
      const size_t to = std::min(new_end, j + kNear + grown + 1);
      // After the new place of an earlier item holding an anchor it reads:
      // where that item is not found (it goes over a new item later), after
      // the first new item it can go over.
      size_t after = from;
      if (const size_t k = earlier_anchor_item(old, j, head, anchor_items); k != kNoEntry) {
        while (first_free < new_end && match[first_free] != kNoEntry) ++first_free;
        after = std::max(after, (!placed.empty() && placed[k] != kNoEntry ? placed[k] : first_free) + 1);
      }
      for (size_t i = after; i < to && budget > 0; ++i) {
        if (match[i] != kNoEntry) continue;
        --budget;
        if (trial_kept(old.items[j], items[i].get(), depth + 1)) {
          match[i] = j;
          if (placed.empty()) placed.assign(n_old, kNoEntry);
          placed[j] = i;
          taken[j] = true;
          break;
        }
      }
    }
    // Partners alike in something first; then an item alike in nothing
    // takes an old item of its kind that no other one was like.
    for (const bool spare : {false, true}) {
      size_t at = head;  // old items before it are taken
      for (size_t i = head; i < new_end; ++i) {
        if (match[i] != kNoEntry || partnered[i] != kNoEntry) continue;
        while (at < old_end && taken[at]) ++at;
        const size_t j = partner(old, taken, at, old_end, items[i].get(), spare);
        if (j != kNoEntry) {
          taken[j] = true;
          partnered[i] = j;
        }
        near[i] = at;
      }
    }
    // Old items left over go, and their anchors with them.
    for (size_t j = head; j < old_end; ++j)
      if (!taken[j]) gone_below(old.items[j], true);
    // Each new item over the old item of its place: none moved after all.
    bool aligned = !outs.empty();
    for (size_t i = head; aligned && i < new_end; ++i)
      aligned = match[i] == i || (match[i] == kNoEntry && partnered[i] == i);
    if (aligned) {
      for (auto& [anchored, value] : given_in_place) give(anchored, std::move(value));
      return in_place();
    }
    // Items walked in their new order: an alias in one cannot stay where the
    // item holding its anchor comes later or goes (pending until placed).
    std::vector<std::vector<const YamlNode*>> waiting;
    if (!inside_slot_set().empty()) {
      waiting.resize(old_end - head);
      for (size_t j = head; j < old_end; ++j)
        walk_tree(old.items[j], [&](const YamlNode& x) {
          if (x.has_extra() && x.anchor() && pending_.insert(&x).second) waiting[j - head].push_back(&x);
        });
    }
    auto placing = [&](size_t j) {
      if (waiting.empty()) return;
      for (const YamlNode* a : waiting[j - head]) pending_.erase(a);
      waiting[j - head].clear();
    };
    for (size_t i = 0; i < head; ++i) out.items.push_back(clone_node(old.items[i]));
    for (size_t i = head; i < new_end; ++i) {
      if (const size_t j = match[i]; j != kNoEntry) {
        placing(j);
        if (rewalk(old.items[j]))
          out.items.push_back(materialize(old.items[j], over(old.items[j], items[i].get(), depth + 1)));
        else
          out.items.push_back(clone_node(old.items[j]));
      } else if (const size_t j = partnered[i]; j != kNoEntry) {
        placing(j);
        out.items.push_back(materialize(old.items[j], over(old.items[j], items[i].get(), depth + 1)));
      } else {
        out.items.push_back(unpartnered(old, near[i], items[i].get(), depth + 1));
      }
    }
    for (size_t j = head; j < old_end && !waiting.empty(); ++j) placing(j);
    for (size_t j = n_old - tail; j < n_old; ++j) {
      if (rewalk(old.items[j])) {
        PyObject* value = items[n_new - (n_old - j)].get();
        out.items.push_back(materialize(old.items[j], over(old.items[j], value, depth + 1)));
      } else {
        out.items.push_back(clone_node(old.items[j]));
      }
    }
    mark_content_edited(out);
    if (std::find(taken.begin() + head, taken.begin() + old_end, false) != taken.begin() + old_end)
      keep_loaded(out, old);
    return Outcome{Change::Replaced, std::move(out), {}};
  }

  // The value's own node, where a string that a secret or an environment
  // value the assigned node reads (through its aliases and the forms edits
  // replaced, too) reads is a copy of that directive: the walk never writes
  // out what a directive reads, wherever the value moved it. Not in a copy,
  // which is kept only for the directives it copies itself (else refused).
  YamlNode fresh(PyObject* value, uint32_t depth) {
    YamlNode node = python_to_node(value, ts_, depth);
    if (copying_.empty()) hide(node, value, 0);
    return node;
  }

  void hide(YamlNode& node, PyObject* value, uint32_t level) {
    // Nothing to stand for in a node known to hold no directive.
    if (!hidden_ && plain_ && *plain_) hidden_.emplace();
    if (level > 64 || (hidden_ && hidden_->empty())) return;
    if (PyUnicode_CheckExact(value)) {
      if (!node.is_scalar()) return;
      if (!hidden_) collect_hidden();
      if (hidden_->empty()) return;
      auto at = hidden_->find(utf8_of(value));
      if (at == hidden_->end()) return;
      YamlNode copy = clone_node(*at->second);
      walk_tree(copy, [](YamlNode& x) {
        if (x.has_extra() && x.anchor()) x.set_anchor(std::nullopt);
      });
      node = std::move(copy);
      return;
    }
    if (PyDict_Check(value) && node.is_mapping() && size_t(PyDict_GET_SIZE(value)) == node.pairs.size()) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      for (size_t i = 0; PyDict_Next(value, &pos, &k, &v); ++i) hide(node.pairs[i].value, v, level + 1);
    } else if (PyList_Check(value) && node.is_sequence() && size_t(PyList_GET_SIZE(value)) == node.items.size()) {
      for (size_t i = 0; i < node.items.size(); ++i) hide(node.items[i], PyList_GET_ITEM(value, Py_ssize_t(i)), level + 1);
    }
  }

  // The secrets and environment values read at or below the assigned node,
  // by the string each reads (looked for once a string is written).
  void collect_hidden() {
    hidden_.emplace();
    std::unordered_set<const YamlNode*> seen;
    auto visit = [&](const YamlNode& n, auto& self, uint32_t level) -> void {
      if (level > 64 || !seen.insert(&n).second) return;
      walk_tree(n, [&](const YamlNode& x) {
        if (is_directive(x) && x.is_scalar() && hidden_record(*x.source())) {
          PyRef read = PyRef::steal(node_to_python(x, vs_, scope_, cache_));
          if (!read) throw ErrorAlreadySet{};
          if (PyUnicode_CheckExact(read.get())) hidden_->try_emplace(std::string(utf8_of(read.get())), &x);
        }
        if (x.is_alias())
          if (const YamlNode* to = scope_.target(x)) self(*to, self, level + 1);
        if (const YamlNode* was = loaded_directives(x)) self(*was, self, level + 1);
      });
    };
    visit(slot_, visit, 0);
  }

  // Whether an item found to stay as it is must be walked again as placed:
  // it was found while other items were not yet walked, and an alias in it
  // may read what they give its anchor since (or an anchor that went).
  bool rewalk(const YamlNode& item) {
    return !inside_slot_set().empty() && any_in_tree(item, [](const YamlNode& a) { return a.is_alias(); });
  }

  // The last item of `old` before `j` (from `head`) holding an anchor that
  // an alias in item `j` reads; none when there is none. `anchor_items`:
  // the anchored nodes of the items from `head`, by item, once looked for.
  size_t earlier_anchor_item(const YamlNode& old, size_t j, size_t head,
                             std::optional<std::unordered_map<const YamlNode*, size_t>>& anchor_items) {
    size_t last = kNoEntry;
    any_in_tree(old.items[j], [&](const YamlNode& a) {
      if (!a.is_alias()) return false;
      const YamlNode* to = scope_.target(a);
      if (!to) return false;
      if (!anchor_items) {
        anchor_items.emplace();
        for (size_t k = head; k < old.items.size(); ++k)
          walk_tree(old.items[k], [&](const YamlNode& n) {
            if (n.has_extra() && n.anchor()) anchor_items->emplace(&n, k);
          });
      }
      auto f = anchor_items->find(to);
      if (f != anchor_items->end() && f->second < j && (last == kNoEntry || f->second > last)) last = f->second;
      return false;
    });
    return last;
  }

  // The node of a new item that no old item goes over: a copy of an old
  // item near its place `at` (kept, moved or gone), so the directives there
  // that read as their value stay directives. Where none can be copied but
  // one would be written out as what it reads, the assignment is refused.
  YamlNode unpartnered(const YamlNode& old, size_t at, PyObject* value, uint32_t depth) {
    const size_t n = old.items.size();
    const size_t lo = std::min(at > kNear / 2 ? at - kNear / 2 : 0, n > kNear ? n - kNear : 0);
    const size_t hi = std::min(n, lo + kNear);
    std::optional<std::string> refused;
    for (size_t k = lo; k < hi; ++k) {
      const YamlNode* src = old.items[k].is_alias() ? scope_.target(old.items[k]) : &old.items[k];
      if (!src) continue;
      if (std::optional<YamlNode> copy = copy_over(*src, value, depth, &refused))
        return std::move(*copy);
    }
    if (refused) refuse(*refused);
    return fresh(value, depth);
  }

  // The old item not taken among [from, to) (a few of them) a new item goes
  // over: the first of its kind (mapping, sequence, scalar) alike in every
  // key (a dict) or in every first item (a list), else the most alike of
  // its kind (likeness); one holding a directive, an alias or an anchor
  // only with something alike, or (with `spare_ok`) when no other is of its
  // kind. Nothing when none is.
  size_t partner(const YamlNode& old, const std::vector<bool>& taken, size_t from, size_t to, PyObject* value,
                 bool spare_ok) {
    constexpr size_t kLookAhead = 16;
    to = std::min(to, from + kLookAhead);
    const bool dict = PyDict_Check(value), list = PyList_Check(value);
    size_t best = kNoEntry, best_score = 0, spare = kNoEntry;
    for (size_t j = from; j < to; ++j) {
      if (taken[j]) continue;
      const YamlNode* read = old.items[j].is_alias() ? scope_.target(old.items[j]) : &old.items[j];
      if (!read) continue;
      const YamlNode& o = *read;
      const bool o_scalar = !o.is_mapping() && !o.is_sequence();
      if (dict ? !o.is_mapping() : list ? !o.is_sequence() : !o_scalar) continue;
      if (!dict && !list) return j;
      size_t budget = kLikenessBudget;
      const Likeness l = likeness(o, value, budget);
      // Nothing alike: a directive, alias or anchor there is better kept
      // for another item (an empty collection is alike in all it holds);
      // the first such one when none other is of its kind.
      if (l.parts > 0 && l.score == 0 && holds_record(old.items[j])) {
        if (spare == kNoEntry) spare = j;
        continue;
      }
      // None can be more alike at its first level: it holds what the value
      // holds there and no more (an empty one only an empty value).
      if (l.alike == l.parts && l.parts == size_t(dict ? PyDict_GET_SIZE(value) : PyList_GET_SIZE(value))) return j;
      if (best == kNoEntry || l.score > best_score) best = j, best_score = l.score;
    }
    return best != kNoEntry ? best : spare_ok ? spare : kNoEntry;
  }

  // How alike a collection and a value of its kind are: of its keys (a
  // mapping) or first items (a sequence), how many the value has alike
  // (`alike` of `parts`), and a score of everything alike below them at any
  // depth (a key held, an item or value read alike, collections inside
  // collections). At most `budget` nodes are looked at.
  struct Likeness {
    size_t parts = 0, alike = 0, score = 0;
  };
  static constexpr size_t kLikenessBudget = 32, kFirstItems = 8;


  Likeness likeness(const YamlNode& o, PyObject* value, size_t& budget, bool top = true) {
    Likeness l;
    if (o.is_mapping()) {
      std::vector<std::pair<const YamlNode*, PyRef>> held;  // values under the keys the value has
      // The keys it reads: its own, then those its merge keys bring.
      PyRef seen;
      auto look = [&](const YamlNode& m, auto& self, uint32_t level) -> void {
        for (const bool merged : {false, true})
        for (const MappingEntry& e : m.pairs) {
          if (merged && !seen) return;  // no merge keys
          if (!top && budget == 0) return;
          if (is_merge_entry(e) != merged) continue;
          if (merged) {
            const YamlNode* v = e.value.is_alias() ? scope_.target(e.value) : &e.value;
            if (!v || level > 8) continue;
            if (v->is_sequence()) {
              for (const YamlNode& item : v->items) {
                const YamlNode* to = item.is_alias() ? scope_.target(item) : &item;
                if (to && to->is_mapping()) self(*to, self, level + 1);
              }
            } else if (v->is_mapping()) {
              self(*v, self, level + 1);
            }
            continue;
          }
          PyRef k = hashable_key(e.key, m.pairs.size() <= kSmall);
          if (level > 0 || seen) {
            if (!seen && !(seen = PyRef::steal(PyDict_New()))) throw ErrorAlreadySet{};
            const int had = PyDict_Contains(seen.get(), k.get());
            if (had < 0 || PyDict_SetItem(seen.get(), k.get(), Py_None) < 0) throw ErrorAlreadySet{};
            if (had) continue;
          }
          ++l.parts;
          PyObject* v = PyDict_GetItemWithError(value, k.get());
          if (!v) {
            if (PyErr_Occurred()) throw ErrorAlreadySet{};
            continue;
          }
          ++l.alike;
          held.emplace_back(&e.value, PyRef::borrow(v));
        }
      };
      // Own keys first: a merged key they override is not counted again.
      if (std::any_of(o.pairs.begin(), o.pairs.end(), is_merge_entry) && !(seen = PyRef::steal(PyDict_New())))
        throw ErrorAlreadySet{};
      held.reserve(o.pairs.size());
      look(o, look, 0);
      l.score = l.alike;
      // Every key held, and no other: none can be more alike at the first
      // level, and what lies below is not needed.
      if (top && l.alike == l.parts && l.parts == size_t(PyDict_GET_SIZE(value))) return l;
      for (const auto& [node, v] : held) l.score += likeness_below(*node, v.get(), budget);
      return l;
    }
    // Each first item against the new items a few places either way, so
    // that an item added or removed in front does not hide the likeness.
    constexpr size_t kShift = 2;
    l.parts = std::min(o.items.size(), kFirstItems);
    uint32_t used = 0;  // new items already found alike, by place
    for (size_t k = 0; k < l.parts; ++k) {
      for (size_t m = k > kShift ? k - kShift : 0; m <= k + kShift && m < size_t(PyList_GET_SIZE(value)); ++m) {
        if (used & (1u << m)) continue;
        PyRef item = PyRef::borrow(PyList_GET_ITEM(value, Py_ssize_t(m)));
        if (const size_t s = likeness_below(o.items[k], item.get(), budget)) {
          used |= 1u << m;
          ++l.alike;
          l.score += s;
          break;
        }
      }
    }
    return l;
  }

  // The score of `n` against `value`: a scalar read alike counts one, a
  // collection of the value's kind what it holds alike.
  size_t likeness_below(const YamlNode& n, PyObject* value, size_t& budget) {
    if (budget == 0) return 0;
    --budget;
    const YamlNode* read = n.is_alias() ? scope_.target(n) : &n;
    if (!read) return 0;
    if (read->is_mapping()) return PyDict_Check(value) ? likeness(*read, value, budget, false).score : 0;
    if (read->is_sequence()) return PyList_Check(value) ? likeness(*read, value, budget, false).score : 0;
    if (PyDict_Check(value) || PyList_Check(value)) return 0;
    return reads_same(*read, value) ? 1 : 0;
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
    return Outcome{Change::Replaced, fresh(value, depth), {}};
  }

  // The value's own node in place of `old`, keeping what `old` was as
  // loaded while that held directives: an alias or a merge key that read
  // them, written back later, copies them from there.
  Outcome replaced_keeping(const YamlNode& old, PyObject* value, uint32_t depth) {
    gone_below(old);
    Outcome o = replaced(value, depth);
    keep_loaded(o.node, old);
    return o;
  }

  // Keeps on `node`, which replaces `old` or drops some of its entries or
  // items, what `old` was as loaded (what it read, for an alias) while that
  // held directives.
  void keep_loaded(YamlNode& node, const YamlNode& old) {
    const YamlNode* read = old.is_alias() ? scope_.target(old) : &old;
    if (!read) return;
    const YamlNode* was = loaded_directives(*read);
    if (!was && any_in_tree(*read, is_directive) && !any_in_tree(*read, [](const YamlNode& x) { return x.is_alias(); }))
      was = read;
    if (!was) return;
    YamlNode loaded = clone_node(*was);
    // Another definition of the anchor an alias read, were it ever put back.
    if (old.is_alias())
      walk_tree(loaded, [](YamlNode& n) {
        if (n.has_extra() && n.anchor()) n.set_anchor(std::nullopt);
      });
    // Taken from a form a save wrote over, it is no more what the file holds.
    node.extra().loaded.set(std::move(loaded), was != read && read->loaded_written_over());
  }

  // What `n` read as loaded, kept by an edit that replaced it (a save since
  // included), when that held a directive. An alias there is bound only
  // where the form stood: its form is read with what each alias read
  // copied in its place.
  const YamlNode* loaded_directives(const YamlNode& n) {
    const YamlNode* was = n.has_extra() ? n.loaded_form() : nullptr;
    return was ? loaded_read(n, was) : nullptr;
  }
  [[gnu::noinline]] const YamlNode* loaded_read(const YamlNode& n, const YamlNode* was) {
    if (!any_in_tree(*was, [](const YamlNode& x) { return x.is_alias(); }))
      return any_in_tree(*was, is_directive) ? was : nullptr;
    auto [at, fresh] = expanded_.try_emplace(&n);
    if (fresh) {
      YamlNode copy = clone_node(*was);
      std::unordered_map<std::string_view, const YamlNode*> defined;
      size_t budget = kExpandBudget;
      if (expand(copy, *was, n, &defined, budget, 0) && any_in_tree(copy, is_directive)) at->second = std::move(copy);
    }
    return at->second ? &*at->second : nullptr;
  }

  static constexpr size_t kExpandBudget = 4096;

  // Puts in `c`, a copy of `o`, a copy of what each alias read in its place,
  // anchors dropped. `o` lies in the tree (`defined` none) or in the loaded
  // form kept by `at`, whose aliases read the anchors defined before them
  // there (`defined`), else the definition before `at`. False past the
  // budget or at an alias that dangles.
  bool expand(YamlNode& c, const YamlNode& o, const YamlNode& at,
              std::unordered_map<std::string_view, const YamlNode*>* defined, size_t& budget, uint32_t level) {
    if (budget == 0 || level > 64) return false;
    --budget;
    if (o.is_alias()) {
      const YamlNode* to = nullptr;
      bool in_form = false;
      if (!defined) {
        to = scope_.target(o);
      } else if (auto f = defined->find(std::string_view(o.text)); f != defined->end()) {
        to = f->second;
        in_form = true;
      } else {
        to = AnchorResolver::target_at(root_, at, o.text);
      }
      if (!to) return false;
      YamlNode copy = clone_node(*to);
      // The anchors a copy inside the form defined are its own: not looked
      // up by its later aliases.
      std::unordered_map<std::string_view, const YamlNode*> inner;
      if (!expand(copy, *to, at, in_form ? &inner : nullptr, budget, level + 1)) return false;
      walk_tree(copy, [](YamlNode& x) {
        if (x.has_extra() && x.anchor()) x.set_anchor(std::nullopt);
      });
      c = std::move(copy);
      return true;
    }
    for (size_t i = 0; i < o.items.size(); ++i)
      if (!expand(c.items[i], o.items[i], at, defined, budget, level + 1)) return false;
    for (size_t i = 0; i < o.pairs.size(); ++i) {
      if (!expand(c.pairs[i].key, o.pairs[i].key, at, defined, budget, level + 1)) return false;
      if (!expand(c.pairs[i].value, o.pairs[i].value, at, defined, budget, level + 1)) return false;
    }
    if (defined && o.has_extra() && o.anchor()) (*defined)[std::string_view(*o.anchor())] = &o;
    return true;
  }

  // A key as the value reads it. A plain key with nothing else to it reads
  // by its text alone: in a small mapping (`small`: the items of a list,
  // whose keys repeat from item to item) made once per text.
  static constexpr size_t kSmall = 16;
  PyRef hashable_key(const YamlNode& k, bool small) {
    if (small && k.is_scalar() && !k.has_extra() && k.scalar_style == ScalarStyle::Plain && k.text.size() <= 64) {
      const std::string_view text(k.text);
      auto at = plain_keys_.find(text);
      if (at != plain_keys_.end()) return at->second;
      PyRef read = PyRef::steal(node_to_hashable_python(k, vs_, scope_, cache_));
      if (!read) throw ErrorAlreadySet{};
      plain_keys_.emplace(std::string(text), read);
      return read;
    }
    PyRef read = PyRef::steal(node_to_hashable_python(k, vs_, scope_, cache_));
    if (!read) throw ErrorAlreadySet{};
    return read;
  }
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view t) const noexcept { return std::hash<std::string_view>{}(t); }
  };

  bool reads_same(const YamlNode& n, PyObject* value) {
    if (n.is_collection() && !aliases_stay(n)) return false;
    PyRef reads = PyRef::steal(node_to_python(n, vs_, scope_, cache_));
    if (!reads) throw ErrorAlreadySet{};
    return same_host_value(reads.get(), value);
  }

  // What an alias reads once the walk is carried out: the same, perhaps
  // otherwise (its anchor is being copied or not reached in order, or trust
  // in the walk's values is off), or `*value`, the value the walk gives its
  // anchor in the assigned node.
  enum class AliasAfter : uint8_t { Same, Unsure, Changed };
  AliasAfter alias_after(const YamlNode& a, PyObject** value) {
    const YamlNode* to = scope_.target(a);
    if (!to || in_copy(*to) || pending_.contains(to)) return AliasAfter::Unsure;
    if (!inside_slot_set().contains(to)) return AliasAfter::Same;
    if (!trust_inside_) return AliasAfter::Unsure;
    // An anchor in the assigned node: kept while the value at its place
    // reads as it does (assumed where the walk has not reached it).
    assumed_ = true;
    auto f = future_.find(to);
    if (f == future_.end()) return AliasAfter::Same;
    PyRef now = PyRef::steal(node_to_python(*to, vs_, scope_, cache_));
    if (!now) throw ErrorAlreadySet{};
    if (same_host_value(now.get(), f->second.get())) return AliasAfter::Same;
    *value = f->second.get();
    return AliasAfter::Changed;
  }

  // A subtree read as a whole stays only while its aliases keep reading
  // what they read: none of their anchors changes in this edit.
  bool aliases_stay(const YamlNode& n) {
    return !any_in_tree(n, [&](const YamlNode& a) {
      PyObject* value = nullptr;
      return a.is_alias() && alias_after(a, &value) != AliasAfter::Same;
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
    // Own entries whose value reads otherwise after: as the value given the
    // anchor of an alias there (the entry's value itself), else as nothing
    // known (an alias below it: the entry is walked on its own).
    std::vector<PyObject*> own_after(m.pairs.size(), nullptr);
    bool own_changes = false;
    bool stay = true;
    for (size_t j = 0; j < m.pairs.size() && stay; ++j) {
      const MappingEntry& e = m.pairs[j];
      const bool merge = is_merge_entry(e);
      stay = !any_in_tree(e.key, [&](const YamlNode& a) {
        PyObject* value = nullptr;
        return a.is_alias() && alias_after(a, &value) != AliasAfter::Same;
      });
      if (!stay) break;
      stay = !any_in_tree(e.value, [&](const YamlNode& a) {
        if (!a.is_alias()) return false;
        PyObject* value = nullptr;
        const AliasAfter after = alias_after(a, &value);
        if (after == AliasAfter::Same) return false;
        if (merge) {
          // A merged mapping reads as its new value.
          if (after == AliasAfter::Unsure || !sources.contains(&a) || !PyDict_Check(value)) return true;
          merged_changes = true;
          return false;
        }
        own_changes = true;
        if (&a == &e.value && after == AliasAfter::Changed) own_after[j] = value;
        else own_after[j] = gone().get();
        return own_after[j] == gone_.get();  // nothing more to learn there
      });
      // An own entry read as nothing known is walked on its own: the rest
      // still reads as said.
      if (!stay && !merge && own_after[j] == gone_.get()) stay = true;
    }
    if (!stay) return PyRef();
    PyRef reads = PyRef::steal(node_to_python(m, vs_, scope_, cache_));
    if (!reads) throw ErrorAlreadySet{};
    if (!merged_changes && !own_changes) return reads;
    if (!PyDict_Check(reads.get())) return own_changes ? PyRef() : reads;
    // Own entries as they read, then what each merged mapping brings in
    // turn, as the loader merges them.
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) throw ErrorAlreadySet{};
    for (size_t j = 0; j < m.pairs.size(); ++j) {
      if (is_merge_entry(m.pairs[j])) continue;
      PyObject* v = own_after[j] ? own_after[j] : PyDict_GetItemWithError(reads.get(), keys[j].get());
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

  // Whether nothing but layout is kept in `n`: no directive record, alias
  // or anchor (nor a loaded form holding a directive) lies in it. Asked of
  // the node itself, not of the assigned one, so that assigning it through
  // a view or as part of its section gives the same text.
  bool plain(const YamlNode& n) {
    auto holds = [](const YamlNode& x) {
      return x.is_alias() || (x.has_extra() && (x.source() || x.anchor() || loaded_may_read(x)));
    };
    if (&n != &slot_) return !any_in_tree(n, holds);
    if (!plain_) plain_ = !any_in_tree(slot_, holds);
    return *plain_;
  }

  // Whether the alias `a` of `to` stays as the value at its place.
  bool alias_stays(const YamlNode& to, const YamlNode& a, PyObject* value) {
    if (in_copy(to) || pending_.contains(&to)) return false;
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
  const YamlNode& root_;
  AliasScope scope_;
  // Loaded forms holding aliases, with what each alias read copied in its
  // place (none: not to be had); by the node that keeps the form.
  std::unordered_map<const YamlNode*, std::optional<YamlNode>> expanded_;
  std::unordered_map<std::string, PyRef, TextHash, std::equal_to<>> plain_keys_;  // hashable_key()
  std::optional<std::unordered_map<std::string, const YamlNode*, TextHash, std::equal_to<>>> hidden_;  // fresh()
  AnchorObjectCache cache_;
  const YamlNode& slot_;
  std::optional<bool> plain_;  // plain(slot_), once asked
  std::optional<std::unordered_set<const YamlNode*>> anchored_;
  // First walk: an anchor in the assigned node reads as the value the walk
  // gave its place (`future_`); `assumed_` once that decided anything.
  bool trust_inside_ = true;
  bool assumed_ = false;
  std::unordered_map<const YamlNode*, PyRef> future_;
  PyRef gone_;  // given to anchors that go: equal to no value
  // Each value given in `future_`, with the one it replaced (none: not
  // given before), so that what a walk given up gave can be taken back.
  std::vector<std::pair<const YamlNode*, PyRef>> given_;
  uint32_t trials_ = 0;  // nested trial_kept()
  std::vector<const YamlNode*> copying_;  // the nodes being copied, innermost last
  // Anchored nodes of entries the walk moves after the one it is in.
  std::unordered_set<const YamlNode*> pending_;
  std::unordered_map<const YamlNode*, bool> reads_directive_;
};

}  // namespace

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
  // Only loads with directive options keep files to write back to; in
  // those every collection is walked, so a setting written back as it
  // reads is no edit whatever it holds and one change rewrites only that
  // setting. A scalar holding nothing to keep is replaced as it is
  // (scalar_reads_as).
  if (d.files.empty()) return std::nullopt;
  if (!slot.is_collection() && !holds_record(slot) && !walk_keeps_any(slot)) return std::nullopt;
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

bool scalar_reads_as(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot, PyObject* value,
                     const YamlNode& fresh) {
  if (d.files.empty() || slot.is_collection() || slot.is_alias() || fresh.is_collection()) return false;
  // Told apart by their texts alone: two plain untagged texts, where the
  // new one is a string written as it is, or the old one a decimal integer
  // and the value one too.
  if (slot.is_scalar() && fresh.is_scalar() && !slot.tag() && !fresh.tag() &&
      slot.scalar_style == ScalarStyle::Plain && fresh.scalar_style == ScalarStyle::Plain && slot.text != fresh.text) {
    if (PyUnicode_CheckExact(value)) return false;
    const std::string_view t = slot.text;
    const std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
    const bool decimal = !digits.empty() && (digits == "0" || digits.front() != '0') &&
                         digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (decimal && PyLong_CheckExact(value)) return false;
  }
  AliasScope scope(root);
  AnchorObjectCache cache;
  PyRef reads = PyRef::steal(node_to_python(slot, value_settings(d), scope, cache));
  if (!reads) throw ErrorAlreadySet{};
  return same_host_value(reads.get(), value);
}

}  // namespace qf::py
