/*
 * Converts source node trees into host objects and supplies the parts the shared walk relies on:
 * alias resolution under a size budget, a per-conversion cache of objects made for anchored nodes,
 * scalar resolution, and merge-key handling on dicts already built. AliasScope builds its resolver
 * and tag handles only when first asked. It memoizes the expanded sizes of anchored nodes, so
 * charge can bill each alias use without walking the tree again. Each public entry point builds a
 * PlainBuild and hands it, with the scope and cache, to NodeWalk. document_tree_to_python makes a
 * fresh scope, cache and handles for one root.
 */
#include "ffi/convert/roundtrip_values.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "decode/merge_source.hpp"
#include "ffi/convert/decode.hpp"
#include "ffi/convert/node_walk.hpp"
#include "ffi/errors.hpp"
#include "resolver/big_int.hpp"
#include "resolver/timestamp.hpp"
#include "support/hash.hpp"
#include "support/stack_guard.hpp"

namespace qf::py {

// ---- alias scope ----

const AnchorResolver& AliasScope::resolver() {
  // The resolver is built once, on first use, so conversions that meet no alias never walk the
  // document. Without a root it is left with no document added.
  if (!resolver_) {
    resolver_.emplace();
    if (root_) resolver_->add_document(*root_);
  }
  return *resolver_;
}

const YamlNode* AliasScope::target(const YamlNode& alias) {
  // Checked before resolver(), so a scope with no root never builds a resolver at all.
  if (!root_) return nullptr;
  return resolver().target(alias);
}

const YamlNode* AliasScope::final_target(const YamlNode& node) {
  // A node that is not an alias is its own final target, even in a scope with no document.
  if (!node.is_alias()) return &node;
  if (!root_) return nullptr;
  return resolver().final_target(node);
}

const TagHandles* AliasScope::handles() {
  if (!root_) return nullptr;
  if (!handles_) handles_.emplace(*root_);
  // The handles are read once. An empty set is reported as nullptr, so callers test one pointer
  // instead of also checking for emptiness.
  return handles_->empty() ? nullptr : &*handles_;
}

bool AliasScope::charge(const YamlNode& alias) {
  const YamlNode* t = target(alias);
  // A dangling alias is not charged anything.
  if (!t) return true;
  const uint64_t size = expanded_size(*t);
  // Compared before subtracting so remaining cannot wrap. With remaining 10, a size of 12 raises,
  // while a size of 4 leaves 6.
  if (size > budget_.remaining) return budget_error(alias);
  budget_.remaining -= size;
  return true;
}

bool AliasScope::depth_error(const YamlNode& alias) {
  raise(position_error(ExcClass::ParseError,
                       "alias expansion exceeded the maximum alias depth of " + std::to_string(kMaxAliasExpansionDepth),
                       alias.span.line, alias.span.column));
  return false;
}

bool AliasScope::budget_error(const YamlNode& at) {
  raise(position_error(ExcClass::ParseError, expansion_budget_message(), at.span.line, at.span.column));
  return false;
}

uint64_t AliasScope::expanded_size(const YamlNode& node) {
  // Only anchored nodes are stored in sizes_ (see finish), so a second alias to the same target is
  // answered here without a walk.
  if (auto it = sizes_.find(&node); it != sizes_.end()) return it->second;
  // Post-order over the node and, through their aliases, the targets not
  // sized yet (a target precedes its aliases, so there are no cycles).
  constexpr uint64_t kSaturated = ~uint64_t{0} / 2;
  struct Frame {
    const YamlNode* node;
    size_t next;  // next child slot: items, then key and value per pair
    uint64_t size;
  };
  std::vector<Frame> stack;
  uint64_t result = 0;
  // Stores sizes only for anchored nodes and adds each finished child to its parent, capped at
  // kSaturated. Both addends are at most kSaturated, so their sum fits in 64 bits before the min.
  auto finish = [&](const YamlNode* n, uint64_t size) {
    if (n->anchor()) sizes_[n] = size;
    if (stack.empty()) result = size;
    else stack.back().size = std::min(kSaturated, stack.back().size + size);
  };
  auto enter = [&](const YamlNode* n) {
    // Follows a chain of aliases. If a target on the way is already sized, that memoized size is
    // used instead of entering it.
    while (n->is_alias()) {
      const YamlNode* t = resolver().target(*n);
      if (!t) break;  // a dangling alias copies as one null
      if (auto it = sizes_.find(t); it != sizes_.end()) return finish(n, it->second);
      n = t;
    }
    // A dangling alias, a scalar and an empty collection each count as one node.
    if (n->is_alias() || (n->items.empty() && n->pairs.empty())) return finish(n, 1);
    // A collection counts 1 for itself plus its children, so a sequence of two scalars sizes 3.
    stack.push_back({n, 0, 1});
  };
  enter(&node);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const YamlNode& n = *f.node;
    if (f.next < n.items.size()) {
      enter(&n.items[f.next++]);
    } else if (f.next < n.items.size() + 2 * n.pairs.size()) {
      // k runs key0, value0, key1, value1… With 1 item and 2 pairs, next 1 gives k 0 (key of pair
      // 0) and next 4 gives k 3 (value of pair 1).
      const size_t k = f.next++ - n.items.size();
      enter(k % 2 == 0 ? &n.pairs[k / 2].key : &n.pairs[k / 2].value);
    } else {
      // Copied before pop_back, because f refers into the vector.
      Frame done = f;
      stack.pop_back();
      finish(done.node, done.size);
    }
  }
  return result;
}

// ---- object cache ----

AnchorObjectCache::PtrHash::PtrHash() : seed(process_hash_seed()) {}

size_t AnchorObjectCache::PtrHash::operator()(const YamlNode* p) const noexcept {
  // Mixes the address with the process seed, then shifts and multiplies so the address's high bits
  // reach the low bits that pick a bucket.
  uint64_t x = reinterpret_cast<uintptr_t>(p) ^ seed;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return size_t(x);
}

PyObject* AnchorObjectCache::find(const YamlNode* anchored) const {
  // An empty map is answered without hashing the pointer.
  if (objects_.empty()) return nullptr;
  auto it = objects_.find(anchored);
  return it == objects_.end() ? nullptr : it->second.get();
}

void AnchorObjectCache::store(const YamlNode* anchored, PyObject* value) {
  // Overwrites any earlier entry for the node. The cache keeps a strong reference until it is
  // destroyed.
  objects_[anchored] = PyRef::borrow(value);
}

PyObject* AnchorObjectCache::find_hashable(const YamlNode* anchored, size_t& depth) const {
  if (hashables_.empty()) return nullptr;
  auto it = hashables_.find(anchored);
  if (it == hashables_.end()) return nullptr;
  // depth is written only on a hit; on a miss the caller's value is left untouched.
  depth = it->second.depth;
  return it->second.value.get();
}

void AnchorObjectCache::store_hashable(const YamlNode* anchored, PyObject* value, size_t depth) {
  hashables_[anchored] = Hashable{PyRef::borrow(value), depth};
}

// ---- scalars ----

PyObject* resolved_to_python(const Resolution& r, std::string_view text) {
  // Each kind maps to one host type. BigInt reparses the owned text in its radix, Merge becomes
  // the string "<<", and Str falls out of the switch to plain text.
  switch (r.kind) {
    case ResolvedKind::Null: Py_RETURN_NONE;
    case ResolvedKind::Bool: return PyBool_FromLong(r.truth);
    case ResolvedKind::Int: return PyLong_FromLongLong(r.int_value);
    case ResolvedKind::Float: return PyFloat_FromDouble(r.float_value);
    case ResolvedKind::BigInt: {
      ResolvedScalar owned = make_resolved_scalar(r, text);
      return big_int_to_python(owned.text, owned.radix);
    }
    case ResolvedKind::Merge: return PyUnicode_FromString("<<");
    case ResolvedKind::Str: break;
  }
  return text_to_str(text);
}

PyObject* scalar_timestamp(const YamlNode& n, const ValueSettings& s) {
  // Only plain, untagged scalars with the switch on are tried, so a quoted or tagged date-like
  // text keeps its usual resolution.
  if (!s.timestamps || n.scalar_style != ScalarStyle::Plain || n.tag() || !n.is_scalar()) return nullptr;
  std::optional<YamlTimestamp> ts = parse_timestamp(n.text);
  if (!ts) return nullptr;
  if (PyObject* d = timestamp_to_datetime(*ts)) return d;
  keep_memory_error();
  PyErr_Clear();  // outside the host's date range: resolve as usual
  return nullptr;
}

PyObject* scalar_node_to_python(const YamlNode& n, const ValueSettings& s, ScalarTag tag) {
  if (n.is_null()) {
    // An untagged null is None without resolving. A tagged one resolves empty text under its tag.
    if (!tag) Py_RETURN_NONE;
    return resolved_to_python(resolve_scalar(s.mode, std::string_view(), ScalarStyle::Plain, tag), std::string_view());
  }
  // Timestamps are tried before ordinary resolution, so with the switch on a plain date becomes a
  // date object, not a string.
  if (PyObject* d = scalar_timestamp(n, s)) return d;
  return resolved_to_python(resolve_scalar(s.mode, n.text, n.scalar_style, tag), n.text);
}

bool resolves_to_collection(const YamlNode& node, AliasScope& scope) {
  // A dangling alias has no final target and so is not a collection.
  const YamlNode* r = scope.final_target(node);
  return r && r->is_collection();
}

// ---- merge keys ----

bool is_merge_key(const YamlNode& key) {
  // A tagged key counts only under one of the two merge spellings. An untagged key must also be
  // plain, so a quoted "<<" is an ordinary key.
  if (key.tag()) return *key.tag() == "!!merge" || *key.tag() == "tag:yaml.org,2002:merge";
  return key.is_scalar() && key.scalar_style == ScalarStyle::Plain && key.text == "<<";
}

bool merge_into_dict(PyObject* target, PyObject* value, PyRef& leftover) {
  // Cleared first, so a leftover from an earlier call cannot leak into this one.
  leftover.reset();
  // A value made already: what a tag of the user's made was kept before it
  // came here.
  const MergeSource kind = merge_source(false, PyDict_Check(value), PyList_Check(value), value == Py_None);
  if (kind == MergeSource::Nothing) return true;
  if (kind == MergeSource::Mapping) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // Keys already in the target win: target {a: 1} merged with {a: 2, b: 3} gives {a: 1, b: 3}.
    while (PyDict_Next(value, &pos, &k, &v)) {
      int has = PyDict_Contains(target, k);
      if (has < 0) return false;
      if (!has && PyDict_SetItem(target, k, v) < 0) return false;
    }
    return true;
  }
  if (kind == MergeSource::Items) {
    PyRef rest;
    // Items merge in order, so an earlier dict's key beats a later one's. Each nested merge runs
    // under ensure_stack, since a list may hold lists.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(value, i));
      PyRef left;
      bool ok = ensure_stack([&] { return merge_into_dict(target, item.get(), left); });
      if (!ok) return false;
      if (!left) continue;
      // The list of leftovers is made only when the first one appears. If every item merged,
      // leftover stays empty.
      if (!rest) {
        rest = PyRef::steal(PyList_New(0));
        if (!rest) return false;
      }
      if (PyList_Append(rest.get(), left.get()) < 0) return false;
    }
    leftover = std::move(rest);
    return true;
  }
  // Any other value cannot be merged and is handed back whole.
  leftover = PyRef::borrow(value);
  return true;
}

bool keep_unmerged_under_merge_key(PyObject* target, PyObject* key, PyObject* leftover, bool collected,
                                   MergeSlot& slot) {
  PyObject* cur = nullptr;  // borrowed
  // Once leftovers are kept, the entry is read so it can be extended. Before that, an existing
  // entry under the key blocks keeping anything.
  if (slot.kept) {
    cur = PyDict_GetItemWithError(target, key);
    if (!cur && PyErr_Occurred()) return false;
  } else {
    int has = PyDict_Contains(target, key);
    if (has < 0) return false;
    if (has) return true;
  }
  if (!cur) {
    // The first leftover (or the entry is gone: start afresh).
    if (PyDict_SetItem(target, key, leftover) < 0) return false;
    slot.kept = true;
    // The leftover is remembered as the slot's list only when merge_into_dict made it. Any other
    // object may be shared and must never be appended to.
    slot.list = collected ? PyRef::borrow(leftover) : PyRef();
    return true;
  }
  // A first leftover of 5 sits in the entry as is. A second leftover of 6 wraps it in a new list,
  // giving [5, 6].
  if (cur != slot.list.get()) {
    PyRef list = PyRef::steal(PyList_New(1));
    if (!list) return false;
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(cur));
    if (PyDict_SetItem(target, key, list.get()) < 0) return false;
    slot.list = std::move(list);
  }
  // A single leftover is appended as one item; a collected list is spliced in item by item.
  if (!collected) return PyList_Append(slot.list.get(), leftover) == 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(leftover); ++i)
    if (PyList_Append(slot.list.get(), PyList_GET_ITEM(leftover, i)) < 0) return false;
  return true;
}

// ---- conversion ----

namespace {

// Plain lists, dicts and scalars; with kTags custom tags are applied.
template <bool Tags>
struct PlainBuild {
  static constexpr bool kTags = Tags;
  PyObject* new_list(const YamlNode&) { return PyList_New(0); }
  PyObject* new_dict(const YamlNode&) { return PyDict_New(); }
  PyObject* scalar(const YamlNode& n, ScalarTag tag, const ValueSettings& s) { return scalar_node_to_python(n, s, tag); }
};

}  // namespace

PyObject* node_to_python(const YamlNode& node, const ValueSettings& s, AliasScope& scope, AnchorObjectCache& cache) {
  // Tags off and no tag context: custom tags play no part beyond scalar resolution.
  PlainBuild<false> b;
  return NodeWalk(b, s, nullptr, scope, cache).convert(node);
}

PyObject* node_to_hashable_python(const YamlNode& node, const ValueSettings& s, AliasScope& scope,
                                  AnchorObjectCache& cache) {
  PlainBuild<false> b;
  return NodeWalk(b, s, nullptr, scope, cache).hashable(node);
}

PyObject* node_to_loaded_python(const YamlNode& node, const ValueSettings& s, const TagContext& ctx,
                                AliasScope& scope, AnchorObjectCache& cache, const TagHandles* handles) {
  // Tags on, with the tag context and optional %TAG handles passed through to the walk.
  PlainBuild<true> b;
  return NodeWalk(b, s, &ctx, scope, cache, handles).convert(node);
}

PyObject* document_tree_to_python(const YamlNode& root, const ValueSettings& s, const TagContext& ctx) {
  AliasScope scope(root);
  AnchorObjectCache cache;
  const TagHandles handles(root);
  // Scoped to this call, so it is held for the whole conversion.
  CollectorPause pause(ctx);
  // Handles are passed only when the document declares any.
  return node_to_loaded_python(root, s, ctx, scope, cache, handles.empty() ? nullptr : &handles);
}

}  // namespace qf::py
