// The one walk from source trees to host objects behind every conversion
// (plain values, directive-loaded values, annotated results), so their alias,
// merge-key, complex-key, tag and anchor-cache rules cannot drift apart. A
// build policy decides only how containers and scalars are made:
//
//   static constexpr bool kTags;          // custom tags go through the tag handlers
//   PyObject* new_list(const YamlNode&);  // an empty list for a sequence
//   PyObject* new_dict(const YamlNode&);  // an empty dict for a mapping
//   PyObject* scalar(const YamlNode&, ScalarTag);  // a Scalar or Null node under
//                                                  // its tag, before the tag step
//
// Every function returns a new reference, or nullptr with the host exception
// set. Lists are filled by appending, so host code (tag handlers) never meets
// a container with empty slots.
#pragma once
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "decode/merge_source.hpp"
#include "ffi/convert/decode.hpp"
#include "ffi/convert/reading_objects.hpp"
#include "ffi/convert/roundtrip_values.hpp"
#include "ffi/errors.hpp"
#include "ffi/py.hpp"
#include "ffi/pyref.hpp"
#include "roundtrip/key_reading.hpp"
#include "roundtrip/source_tag.hpp"
#include "roundtrip/tag_handles.hpp"
#include "support/stack_guard.hpp"

namespace qf::py {

template <class Build>
class NodeWalk {
 public:
  // Tags are read with the document's %TAG handles expanded, as the value
  // loader reads them: `handles`, else those of the scope's document.
  NodeWalk(Build& build, const ValueSettings& s, const TagContext* tags, AliasScope& scope, AnchorObjectCache& cache,
           const TagHandles* handles = nullptr)
      : build_(build), s_(s), tags_(tags), scope_(scope), cache_(cache),
        handles_(handles ? handles : scope.handles()) {}

  PyObject* convert(const YamlNode& n) {
    return stack_.run([&]() -> PyObject* { return convert_here(n); });
  }

  // A value usable as a dict key: collections become tuples (a mapping a
  // tuple of (key, value) 2-tuples), scalars their plain values; aliases are
  // followed through their expanded copies.
  PyObject* hashable(const YamlNode& n) {
    key_depth_ = 0;
    return hashable_at(n, 0);
  }

 private:
  PyObject* convert_here(const YamlNode& n) {
    if (n.is_alias()) {
      const YamlNode* t = scope_.target(n);
      if (!t) Py_RETURN_NONE;
      if (PyObject* hit = cache_.find(t)) return Py_NewRef(hit);
      if (!convert_dependencies(*t)) return nullptr;
      return convert_target(n, *t);
    }
    // Converted already through an alias: the same object.
    if (n.anchor())
      if (PyObject* hit = cache_.find(&n)) return Py_NewRef(hit);
    if (n.is_sequence()) return finish(n, sequence(n));
    if (n.is_mapping()) return finish(n, mapping(n));
    std::string scratch;
    const Reading r = reading(n);
    PyObject* out = build_.scalar(n, read_tag(n, r.handles, scratch), r.s);
    // A directive reading: the object handed out for it on every read.
    if (s_.objects && n.has_extra() && n.reading_number()) [[unlikely]]
      out = s_.objects->hand_out(n, out);
    return finish(n, out);
  }

  // An alias's anchored node, converted in place of the alias; its result
  // is cached (the anchored node's own finishing step), so later aliases of
  // it give this very object. Depth counts the alias conversions in progress
  // here: an anchor already converted in this read answers without counting.
  PyObject* convert_target(const YamlNode& alias, const YamlNode& target) {
    if (alias_depth_ >= kMaxAliasExpansionDepth) return scope_.depth_error(alias), nullptr;
    ++alias_depth_;
    PyObject* out = convert(target);
    --alias_depth_;
    if (out) cache_.store(&target, out);
    return out;
  }

  // A read that starts below the anchors (a view, a walk, one node) meets an
  // alias whose anchored node is not converted yet. The anchored nodes that
  // node needs through its aliases are converted first, each after those it
  // needs itself: every read converts an anchor as a read of the whole
  // document does, after the anchors it names, so a chain of anchors never
  // nests. Anchors within the node are left to its own conversion, and
  // converted nodes are not walked again: the work stays that of converting
  // each node once.
  bool convert_dependencies(const YamlNode& target) { return dependencies<false>(target); }

  // `Keys`: the same order for the hashable forms keys are made of, so a
  // chain of anchors used as a key never nests either.
  template <bool Keys>
  bool dependencies(const YamlNode& target) {
    auto done = [&](const YamlNode* t) {
      size_t below = 0;
      return Keys ? cache_.find_hashable(t, below) != nullptr : cache_.find(t) != nullptr;
    };
    std::unordered_set<const YamlNode*> seen{&target};
    auto needs_of = [&](const YamlNode& root) {
      std::vector<const YamlNode*> needs;
      std::unordered_set<const YamlNode*> inside;  // anchored nodes met in root
      std::vector<const YamlNode*> stack{&root};
      while (!stack.empty()) {
        const YamlNode* n = stack.back();
        stack.pop_back();
        if (n->is_alias()) {
          const YamlNode* t = scope_.target(*n);
          if (t && !inside.count(t) && !done(t) && seen.insert(t).second) needs.push_back(t);
          continue;
        }
        if (n->anchor()) {
          if (n != &root && done(n)) continue;
          inside.insert(n);
        }
        for (size_t i = n->pairs.size(); i-- > 0;) {
          stack.push_back(&n->pairs[i].value);
          stack.push_back(&n->pairs[i].key);
        }
        for (size_t i = n->items.size(); i-- > 0;) stack.push_back(&n->items[i]);
      }
      return needs;
    };
    struct Frame {
      const YamlNode* node;
      std::vector<const YamlNode*> needs;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({&target, needs_of(target)});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.needs.size()) {
        const YamlNode* t = f.needs[f.next++];
        if (!done(t)) stack.push_back({t, needs_of(*t)});
        continue;
      }
      const YamlNode* ready = f.node;
      stack.pop_back();
      if (stack.empty() || done(ready)) continue;  // the target itself is the caller's
      PyRef out = PyRef::steal(Keys ? anchored_hashable(*ready, 0) : convert(*ready));
      if (!out) return false;
    }
    return true;
  }

  // How a node reads: as the included document it stands in reads alone
  // (its file's version, its own %TAG handles), else as the main text.
  struct Reading {
    ValueSettings s;
    const TagHandles* handles;
  };
  Reading reading(const YamlNode& n) {
    if (!s_.readings) [[likely]]
      return Reading{s_, handles_};
    const auto [file, offset] = SourceReadings::place_of(n);
    if (file != here_file_ || offset < here_begin_ || offset >= here_end_) {
      uint64_t end = 0;
      here_file_ = file;
      if (const DocumentReading* d = s_.readings->find(file, offset, end)) {
        here_begin_ = d->begin;
        here_end_ = end;
        here_ = Reading{ValueSettings{d->mode, s_.timestamps, s_.readings}, d->handles.empty() ? nullptr : &d->handles};
      } else {
        here_begin_ = 0;
        here_end_ = ~uint64_t{0};
        here_ = Reading{s_, handles_};
      }
    }
    return here_;
  }

  ScalarTag tag_of(const YamlNode& n, std::string& scratch) { return read_tag(n, reading(n).handles, scratch); }

  // The tag step, then the cache entry of an anchored node (after the tag
  // step, so aliases yield what the handlers made).
  PyObject* finish(const YamlNode& n, PyObject* out) {
    out = tag_step(n, out);
    if (out && n.anchor()) cache_.store(&n, out);
    return out;
  }

  PyObject* tag_step(const YamlNode& n, PyObject* out) {
    if (!out) return nullptr;
    if constexpr (Build::kTags) {
      std::string scratch;
      if (const ScalarTag tag = tag_of(n, scratch); tag && !is_standard_tag(*tag))
        return apply_tag_handlers(*tag, out, *tags_);
    }
    return out;
  }

  // Merge keys as the value loader reads them, an alias key by the node it
  // names.
  bool is_merge(const YamlNode& key) {
    const YamlNode* k = key.is_alias() ? scope_.final_target(key) : &key;
    if (!k) return false;
    const Reading r = reading(*k);
    return reads_as_merge_key(*k, r.s.mode, r.handles);
  }
  bool has_merge_key(const YamlNode& n) {
    for (const MappingEntry& e : n.pairs)
      if (is_merge(e.key)) return true;
    return false;
  }

  PyObject* sequence(const YamlNode& n) {
    PyRef list = PyRef::steal(build_.new_list(n));
    if (!list) return nullptr;
    for (const YamlNode& item : n.items) {
      PyRef v = PyRef::steal(convert(item));
      if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
    }
    return list.release();
  }

  // Collections (also through an alias) become tuples; with tags a scalar
  // key is converted like a value, so it meets the same handlers.
  PyObject* key_object(const YamlNode& k) {
    if constexpr (Build::kTags)
      if (!resolves_to_collection(k, scope_)) return convert(k);
    return hashable(k);
  }

  PyObject* mapping(const YamlNode& n) {
    if (has_merge_key(n)) return merged_mapping(n);
    PyRef dict = PyRef::steal(build_.new_dict(n));
    if (!dict) return nullptr;
    // Values before keys wherever a key may meet host code: an alias in a
    // value never sees a cache entry made by its own key.
    for (const MappingEntry& e : n.pairs) {
      PyRef k;
      size_t depth = 0;
      if constexpr (!Build::kTags) {
        k = PyRef::steal(hashable(e.key));
        if (!k) return nullptr;
        depth = key_depth_;
      }
      PyRef v = PyRef::steal(convert(e.value));
      if (!v) return nullptr;
      if (!k) {
        key_depth_ = 0;
        k = PyRef::steal(key_object(e.key));
        if (!k) return nullptr;
        depth = key_depth_;
      }
      if (!set_mapping_item(dict.get(), k.get(), v.get(), depth)) return nullptr;
    }
    return dict.release();
  }

  // ---- merge keys ----
  //
  // A mapping with merge keys is read as the value loader reads it: its
  // entries are settled first, keys made and each value of a node left in
  // its place as a deferred value; then the values that remain are made, in
  // the order of the result. A value a later key overrides, or a merged one
  // an earlier key keeps out, is never made, so its failures (an unhashable
  // key in it) and its tag handlers never happen, as on the plain road. A
  // scalar that no handler sees cannot fail: it is made at once, which
  // spares the deferral where most values are.

  static const char* deferred_name() {
    static const char name[] = "quillfern deferred value";
    return name;
  }
  // The value node in a capsule, with the key's depth for the last store.
  static PyObject* deferred(const YamlNode& value, size_t depth) {
    PyObject* c = PyCapsule_New(const_cast<YamlNode*>(&value), deferred_name(), nullptr);
    if (c && PyCapsule_SetContext(c, reinterpret_cast<void*>(depth)) < 0) Py_CLEAR(c);
    return c;
  }
  static const YamlNode* deferred_node(PyObject* v, size_t& depth) {
    if (!PyCapsule_CheckExact(v) || PyCapsule_GetName(v) != deferred_name()) return nullptr;
    depth = reinterpret_cast<size_t>(PyCapsule_GetContext(v));
    return static_cast<const YamlNode*>(PyCapsule_GetPointer(v, deferred_name()));
  }

  PyObject* merged_mapping(const YamlNode& n) {
    PyRef dict = PyRef::steal(build_.new_dict(n));
    const uint64_t deferred_before = deferred_made_;
    if (!dict || !settle(dict.get(), n)) return nullptr;
    // Nothing deferred (values of scalars and of aliases are made at once):
    // no walk for them.
    if (deferred_made_ == deferred_before) return dict.release();
    // Replacing a value keeps the dict's keys as they are: the walk goes on.
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.get(), &pos, &k, &v)) {
      size_t depth = 0;
      const YamlNode* node = deferred_node(v, depth);
      if (!node) continue;
      PyRef key = PyRef::borrow(k);
      PyRef made = PyRef::steal(convert(*node));
      if (!made || !set_mapping_item(dict.get(), key.get(), made.get(), depth)) return nullptr;
    }
    return dict.release();
  }

  // Settles the entries of mapping `n` into `dict`, in order: its own keys
  // (a repeated one keeps its first place and takes the last value), and
  // what its merge keys bring.
  bool settle(PyObject* dict, const YamlNode& n) {
    return ensure_stack([&] { return settle_here(dict, n); });
  }
  bool settle_here(PyObject* dict, const YamlNode& n) {
    MergeSlot slot;
    for (const MappingEntry& e : n.pairs) {
      if (is_merge(e.key)) {
        PyRef left;
        bool collected = false;
        if (!merge_source(dict, e.value, left, collected)) return false;
        if (!left) continue;
        PyRef k = PyRef::steal(Build::kTags ? convert(e.key) : hashable(e.key));
        if (!k || !keep_unmerged_under_merge_key(dict, k.get(), left.get(), collected, slot)) return false;
        continue;
      }
      // Made at once, the value comes before its key: an alias in it never
      // sees a cache entry made by its own key.
      PyRef v;
      const bool at_once = !Build::kTags && e.value.is_scalar() && !custom_tagged(&e.value);
      if (at_once && !(v = PyRef::steal(convert(e.value)))) return false;
      key_depth_ = 0;
      PyRef k = PyRef::steal(key_object(e.key));
      if (!k) return false;
      const size_t depth = key_depth_;
      if (!at_once) {
        if (!(v = PyRef::steal(deferred(e.value, depth)))) return false;
        ++deferred_made_;
      }
      if (!set_mapping_item(dict, k.get(), v.get(), depth)) return false;
      // Any key that reads as the string "<<" (quoted, tagged, through an
      // alias) replaces the kept leftovers; later ones are then dropped.
      if (slot.kept && PyUnicode_Check(k.get()) && PyUnicode_CompareWithASCIIString(k.get(), "<<") == 0) slot.clear();
    }
    return true;
  }

  bool custom_tagged(const YamlNode* n) {
    std::string scratch;
    const ScalarTag tag = n ? tag_of(*n, scratch) : std::nullopt;
    return tag && !is_standard_tag(*tag);
  }

  // Merges the value of a merge key as the value loader does: a mapping's
  // entries (its own merges applied), a sequence's items in order; a
  // custom-tagged collection or scalar, also as an item of a merged sequence
  // at any nesting, is not merged but kept whole (the handlers may have made
  // it anything), as is any other scalar but null. What is not merged comes
  // back in `left`; `collected` when it is a list made by the merge. What
  // the document holds in place is merged as nodes, its values deferred;
  // what an alias names is made whole first, once for all its uses (as the
  // walk makes every anchor), and merged from its object.
  bool merge_source(PyObject* dict, const YamlNode& node, PyRef& left, bool& collected) {
    return ensure_stack([&] { return merge_source_here(dict, node, left, collected); });
  }
  bool merge_source_here(PyObject* dict, const YamlNode& node, PyRef& left, bool& collected) {
    left.reset();
    collected = false;
    const YamlNode* n = scope_.final_target(node);
    if (!n) return true;  // a dangling alias is null
    // A null is told by its value, made on the way below.
    const MergeSource kind = qf::merge_source(custom_tagged(n), n->is_mapping(), n->is_sequence(), false);
    if (node.is_alias() || (n->anchor() && cache_.find(n)) || kind == MergeSource::Kept) {
      PyRef v = PyRef::steal(convert(node));
      if (!v || !merge_value(dict, node, v.get(), left)) return false;
      // A leftover other than the value itself is a list made by the merge.
      collected = left && left.get() != v.get();
      return true;
    }
    if (kind == MergeSource::Mapping) {
      PyRef own = PyRef::steal(PyDict_New());
      if (!own || !settle(own.get(), *n)) return false;
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(own.get(), &pos, &k, &v)) {
        size_t depth = 0;
        deferred_node(v, depth);
        bool refused = false;
        if (find_mapping_item(dict, k, depth, refused) || refused) {
          if (refused) return false;
          continue;
        }
        if (!set_mapping_item(dict, k, v, depth)) return false;
      }
      return true;
    }
    PyRef rest;
    for (const YamlNode& item : n->items) {
      PyRef l;
      bool c = false;
      if (!merge_source(dict, item, l, c)) return false;
      if (!l) continue;
      if (!rest) rest = PyRef::steal(PyList_New(0));
      if (!rest || PyList_Append(rest.get(), l.get()) < 0) return false;
    }
    collected = static_cast<bool>(rest);
    left = std::move(rest);
    return true;
  }

  // Merges a merge value made already.
  bool merge_value(PyObject* dict, const YamlNode& node, PyObject* value, PyRef& left) {
    return ensure_stack([&] { return merge_here(dict, node, value, left); });
  }
  bool merge_here(PyObject* dict, const YamlNode& node, PyObject* value, PyRef& left) {
    const YamlNode* n = scope_.final_target(node);
    if (custom_tagged(n)) {
      left = PyRef::borrow(value);
      return true;
    }
    if (n && n->is_sequence() && PyList_Check(value) && size_t(PyList_GET_SIZE(value)) == n->items.size()) {
      PyRef rest;
      for (size_t i = 0; i < n->items.size() && i < size_t(PyList_GET_SIZE(value)); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(value, Py_ssize_t(i)));
        PyRef l;
        if (!merge_value(dict, n->items[i], item.get(), l)) return false;
        if (!l) continue;
        if (!rest) rest = PyRef::steal(PyList_New(0));
        if (!rest || PyList_Append(rest.get(), l.get()) < 0) return false;
      }
      left = std::move(rest);
      return true;
    }
    return merge_into_dict(dict, value, left);
  }

  PyObject* hashable_at(const YamlNode& start, size_t level) {
    return ensure_stack([&]() -> PyObject* { return hashable_here(start, level); });
  }

  // An alias's hashable form is made once per anchor, after those of the
  // anchors it names (as values are), so a chain of anchors never nests.
  // Hashing a key walks all of the form: every use in a key is charged the
  // size of its expansion against the node budget, before anything is made.
  PyObject* hashable_here(const YamlNode& start, size_t level) {
    if (!start.is_alias()) return hashable_form(&start, level);
    const YamlNode* t = scope_.target(start);
    if (!t) Py_RETURN_NONE;
    if (anchored_keys_ == 0 && !scope_.charge(start)) return nullptr;
    size_t below = 0;
    if (PyObject* hit = cache_.find_hashable(t, below)) {
      key_depth_ = std::max(key_depth_, level + below);
      return Py_NewRef(hit);
    }
    if (!dependencies<true>(*t)) return nullptr;
    return anchored_hashable(*t, level);
  }

  // The hashable form of an anchored node, cached with the nesting below it.
  // Its aliases are not charged again: the use that reached it paid for
  // its whole expansion.
  PyObject* anchored_hashable(const YamlNode& t, size_t level) {
    const size_t outer = key_depth_;
    key_depth_ = level;
    ++anchored_keys_;
    PyObject* out = hashable_form(&t, level);
    --anchored_keys_;
    if (out) cache_.store_hashable(&t, out, key_depth_ - level);
    key_depth_ = std::max(outer, key_depth_);
    return out;
  }

  PyObject* hashable_form(const YamlNode* n, size_t level) {
    key_depth_ = std::max(key_depth_, level);
    std::string scratch;
    const ScalarTag tag = tag_of(*n, scratch);
    // The value of a scalar, not cached as the anchor's value: a key's form
    // is kept apart.
    if (!n->is_collection()) return tag_step(*n, scalar_node_to_python(*n, reading(*n).s, tag));
    // As on the plain road, a custom-tagged collection in a key is handed to
    // its tag like any value (a dict or list result is then refused as key);
    // where tags are dropped it stays a list or dict, which no dict takes.
    if (tag && !is_standard_tag(*tag)) {
      if constexpr (Build::kTags) return convert(*n);
      raise(decode_error_from_message("mapping key is not hashable in Python"));
      return nullptr;
    }
    std::vector<PyRef> parts;
    parts.reserve(n->size());
    if (n->is_sequence()) {
      for (const YamlNode& item : n->items) {
        parts.push_back(PyRef::steal(hashable_at(item, level + 1)));
        if (!parts.back()) return nullptr;
      }
    } else {
      for (const MappingEntry& e : n->pairs) {
        PyRef k = PyRef::steal(hashable_at(e.key, level + 2));
        if (!k) return nullptr;
        PyRef v = PyRef::steal(hashable_at(e.value, level + 2));
        if (!v) return nullptr;
        parts.push_back(PyRef::steal(PyTuple_Pack(2, k.get(), v.get())));
        if (!parts.back()) return nullptr;
      }
    }
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(parts.size()));
    if (!t) return nullptr;
    for (size_t i = 0; i < parts.size(); ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), parts[i].release());
    return t;
  }

  Build& build_;
  const ValueSettings& s_;
  const TagContext* tags_;  // required when Build::kTags
  AliasScope& scope_;
  AnchorObjectCache& cache_;
  const TagHandles* handles_;
  StackWatch stack_;  // convert() checks at every node
  // The included document last read (reading()).
  Reading here_{};
  uint32_t here_file_ = ~uint32_t{0};
  uint64_t here_begin_ = 0;
  uint64_t here_end_ = 0;
  size_t key_depth_ = 0;  // nesting of the last key made by hashable()
  uint32_t alias_depth_ = 0;  // alias conversions in progress
  uint32_t anchored_keys_ = 0;  // anchored hashable forms in progress
  uint64_t deferred_made_ = 0;  // deferred values settled so far
};

}  // namespace qf::py
