#include "ffi/document_edits.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/assign_over.hpp"
#include "ffi/borrow.hpp"
#include "ffi/convert/roundtrip_values.hpp"
#include "ffi/convert/to_node.hpp"
#include "ffi/frame.hpp"
#include "ffi/pyref.hpp"
#include "ffi/reading_copies.hpp"
#include "ffi/types/document.hpp"
#include "ffi/types/document_access.hpp"
#include "ffi/types/document_view.hpp"
#include "ffi/types/tree_node.hpp"
#include "roundtrip/comment_text.hpp"
#include "roundtrip/composer.hpp"
#include "roundtrip/edit.hpp"
#include "roundtrip/emit.hpp"
#include "roundtrip/key_index.hpp"
#include "roundtrip/walk.hpp"

namespace qf::py {

int raise_edit_error(const EditError& e) {
  PyObject* cls = PyExc_ValueError;
  switch (e.kind) {
    case EditErrorKind::TypeError: cls = PyExc_TypeError; break;
    case EditErrorKind::IndexError: cls = PyExc_IndexError; break;
    case EditErrorKind::KeyError: cls = PyExc_KeyError; break;
    case EditErrorKind::ValueError: cls = PyExc_ValueError; break;
  }
  PyErr_SetString(cls, e.message.c_str());
  return -1;
}

namespace {

// The node of `value` going at `at` (in place of it, or, with `after`, right
// after it): readings the user moved or copied into it are their directives
// again. After `at`, an anchored one inside it stands before the new node,
// unchanged, so an alias reads it there.
YamlNode own_node(const RoundTripDocument& d, const YamlNode& root, const YamlNode& at, PyObject* value,
                  uint32_t depth, StandingReadings::Place place, bool after = false) {
  YamlNode fresh = python_to_node(value, to_node_settings(d), depth);
  const StandingReadings::InsideAnchor before = [](const YamlNode&) { return true; };
  StandingReadings(reading_objects(d), root).restore(at, value, fresh, after ? &before : nullptr, false, place);
  return fresh;
}

}  // namespace

int assign_node(RoundTripDocument& d, YamlNode& root, YamlNode& slot, PyObject* value, uint32_t depth) {
  std::optional<EditError> err;
  if (std::optional<AssignmentPlan> plan = plan_assignment(d, root, slot, value, depth)) {
    if (!plan->target) return 0;
    err = carry_out_plan(root, *plan, d.resolver_mode);
  } else {
    YamlNode fresh = own_node(d, root, slot, value, depth, {&slot, false});
    if (scalar_reads_as(d, root, slot, value, fresh)) return 0;
    err = replace_node(root, slot, std::move(fresh), d.resolver_mode);
  }
  return err ? raise_edit_error(*err) : 0;
}

namespace {

// KeyError whose single argument is the key object itself (a tuple key is
// not unpacked into several arguments).
int raise_key_error(PyObject* key) {
  PyRef exc = PyRef::steal(PyObject_CallOneArg(PyExc_KeyError, key));
  if (!exc) return -1;
  PyErr_SetObject(PyExc_KeyError, exc.get());
  return -1;
}

// The key as an unsigned 64-bit index by the host's integer conversion; its
// own error (TypeError, OverflowError) is left raised.
std::optional<uint64_t> index_from_key(PyObject* key) {
  PyRef i = PyRef::steal(PyNumber_Index(key));
  if (!i) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return v;
}

// The converted value counts its levels from where it is put, so that the
// edited document stays within the loader's nesting limit and reloads.
static_assert(kMaxAssignDepth + 1 == kMaxComposeDepth);

// An assignment walked against the node it replaces (assign_over.hpp).
int carry_out(RoundTripDocument& d, YamlNode& root, AssignmentPlan& plan) {
  if (!plan.target) return 0;
  auto err = carry_out_plan(root, plan, d.resolver_mode);
  return err ? raise_edit_error(*err) : 0;
}

// A key that is no entry of `map` (a node `depth` levels below `root`),
// given `value`, where `map` has merge keys: the mapping as it reads with
// that value, walked against the mapping, so the merge stays while the
// merged value does, and a value it brought (or brought as loaded) becomes
// an entry of its own that keeps the directives of the merged node. Nothing
// without merge keys or when the walk has nothing to keep (a plain new
// entry then).
std::optional<int> assign_merged_key(RoundTripDocument& d, YamlNode& root, YamlNode& map, PyObject* key,
                                     PyObject* value, uint32_t depth) {
  // Most mappings have no merge key: their plain keys are passed by their
  // text, without counting as lookups (a scan counted here would build the
  // key index anew after every key added).
  auto merge_key = [](const YamlNode& k) {
    if (k.is_scalar() && !k.tag()) return k.scalar_style == ScalarStyle::Plain && k.text == "<<";
    return is_merge_key(k);
  };
  // (Read through a const view: a write access would drop the key index.)
  const NodeList<MappingEntry>& pairs = std::as_const(map).pairs;
  const ListIndex<MappingEntry>* have = pairs.size() >= kKeyIndexMinEntries ? pairs.index() : nullptr;
  if (const KeyIndex* index = have && have->entries() == pairs.size() ? static_cast<const KeyIndex*>(have) : nullptr) {
    if (!index->last_where("<<", [&](size_t i) { return merge_key(pairs[i].key); })) return std::nullopt;
  } else if (std::none_of(pairs.begin(), pairs.end(), [&](const MappingEntry& e) { return merge_key(e.key); })) {
    return std::nullopt;
  }
  PyRef reads;
  {
    AliasScope scope(root);
    AnchorObjectCache cache;
    reads = PyRef::steal(node_to_python(map, value_settings(d), scope, cache));
  }
  if (!reads) return -1;
  if (!PyDict_Check(reads.get())) return std::nullopt;
  // Only a key a merge brings has a merged value to keep: a new key is a
  // plain new entry. Not where a key equal to it of another type is read
  // (1 for True).
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  bool merged = false;
  while (PyDict_Next(reads.get(), &pos, &k, &v)) {
    if (same_host_value(k, key)) {
      merged = true;
      continue;
    }
    int eq = PyObject_RichCompareBool(k, key, Py_EQ);
    if (eq < 0) return -1;
    if (eq == 1) return std::nullopt;
  }
  if (!merged) return std::nullopt;
  PyRef with = PyRef::steal(PyDict_Copy(reads.get()));
  if (!with || PyDict_SetItem(with.get(), key, value) < 0) return -1;
  std::optional<AssignmentPlan> plan = plan_assignment(d, root, map, with.get(), depth);
  if (!plan) return std::nullopt;
  return carry_out(d, root, *plan);
}

// Assignment (value) or deletion (nullptr) under `key` of `node`, a node
// inside the tree of `root` at `node_level` levels below it when known.
int edit_at_node(RoundTripDocument& d, YamlNode& root, YamlNode& node, PyObject* key, PyObject* value,
                 std::optional<uint32_t> node_level = std::nullopt) {
  const ValueSettings vs = value_settings(d);
  // The depth of the node's children, where the new nodes go.
  const uint32_t depth =
      &node == &root ? 1 : (node_level ? *node_level : node_depth(root, node).value_or(0)) + 1;
  if (node.is_sequence()) {
    std::optional<uint64_t> index = index_from_key(key);
    if (!index) return -1;
    if (*index >= node.items.size()) {
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return -1;
    }
    if (value) return assign_node(d, root, node.items[*index], value, depth);
    auto err = delete_sequence_item(root, node, *index);
    return err ? raise_edit_error(*err) : 0;
  }
  if (node.is_mapping()) {
    if (value) {
      std::optional<size_t> hit;
      {
        AliasScope scope(root);
        hit = KeyMatcher(key, vs, scope).last_in(node);
      }
      if (hit) return assign_node(d, root, node.pairs.value_at(*hit), value, depth);
      if (std::optional<int> merged = assign_merged_key(d, root, node, key, value, depth - 1)) return *merged;
      // After the last entry: an alias there reads what one in place of its value does.
      // (Read through a const view: a write access would drop the key index.)
      const YamlNode& last = std::as_const(node).pairs.empty() ? node : std::as_const(node).pairs.back().value;
      YamlNode fresh = own_node(d, root, last, value, depth, {&node, true}, &last != &node);
      YamlNode key_node = python_to_node(key, to_node_settings(d), depth);
      append_mapping_entry(node, std::move(key_node), std::move(fresh));
      return 0;
    }
    std::vector<size_t> hits;
    {
      AliasScope scope(root);
      hits = KeyMatcher(key, vs, scope).all_in(node);
    }
    if (hits.empty()) return raise_key_error(key);
    // A directive that goes leaves the mapping as loaded behind, for a merge
    // key or an alias that read it and is written back later.
    auto directive = [](const YamlNode& n) { return n.has_extra() && n.source(); };
    std::optional<YamlNode> as_loaded;
    if (&node != &root && !node.loaded_form() && !subtree_is_modified(node))
      for (size_t h : hits)
        if (!as_loaded && any_in_tree(node.pairs[h].value, directive)) as_loaded = clone_node(node);
    auto err = delete_mapping_entries(root, node, hits);
    if (err) return raise_edit_error(*err);
    if (as_loaded) node.extra().loaded.set(std::move(*as_loaded));
    return 0;
  }
  PyErr_SetString(PyExc_TypeError, "node is not a mapping or sequence");
  return -1;
}

}  // namespace

int document_set_or_delete_item(PyObject* document, PyObject* key, PyObject* value) {
  return guarded_status([&]() -> int {
    ExclusiveBorrow b(document_borrow(document));
    if (!b) return -1;
    edits_after_writes(document);
    RoundTripDocument& d = document_content(document);
    if (d.docs.size() == 1) return edit_at_node(d, d.docs[0], d.docs[0], key, value);
    // No document or several: the key is a document index.
    std::optional<uint64_t> index = index_from_key(key);
    if (!index) return -1;
    if (*index >= d.docs.size()) {
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return -1;
    }
    std::optional<EditError> err;
    if (value) {
      YamlNode fresh = python_to_node(value, to_node_settings(d));
      err = replace_document(d.docs, *index, std::move(fresh));
    } else {
      err = delete_document(d, *index);
    }
    return err ? raise_edit_error(*err) : 0;
  });
}

int view_set_or_delete_item(PyObject* view, PyObject* key, PyObject* value) {
  return guarded_status([&]() -> int {
    auto* v = reinterpret_cast<DocumentViewObject*>(view);
    ExclusiveBorrow vb(v->borrow);
    if (!vb) return -1;
    PyObject* document = v->handle.document;
    ExclusiveBorrow db(document_borrow(document));
    if (!db) return -1;
    edits_after_writes(document);
    RoundTripDocument& d = document_content(document);
    const YamlNode* found;
    bool followed = true;
    {
      AliasScope scope(handle_root(d, v->handle.root));
      found = resolve_handle(d, v->handle.root, v->handle.path, scope, true, &followed);
    }
    if (!found) {
      PyErr_SetString(PyExc_KeyError, "stale view");
      return -1;
    }
    // The node lies inside the tree of its root document (an alias on the
    // way resolves within that document), which this edit holds exclusively.
    YamlNode& node = const_cast<YamlNode&>(*found);
    // Found through an alias, the node lies where its anchor does.
    std::optional<uint32_t> level;
    if (!followed) level = uint32_t(v->handle.path.size());
    return edit_at_node(d, d.docs[v->handle.root], node, key, value, level);
  });
}

PyObject* document_to_tree(PyObject* document, PyObject*) {
  return with_shared_borrow(document_borrow(document), [&]() -> PyObject* {
    const RoundTripDocument& d = document_content(document);
    if (d.docs.size() > 1) {
      PyErr_SetString(PyExc_ValueError, "to_tree() requires one document; use loads_all(option=OPT_ROUND_TRIP)");
      return nullptr;
    }
    if (d.docs.empty()) Py_RETURN_NONE;
    const YamlNode& root = d.docs[0];
    return snapshot_node(root, value_settings(d), head_comment_text(root.comments().head, HeadCommentFilter::All));
  });
}

}  // namespace qf::py
