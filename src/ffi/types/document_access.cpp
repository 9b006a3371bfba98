/*
 * Reading services for document and view objects: resolving a (root, path) handle to a node
 * through aliases, turning host keys into path segments, matching host keys against mapping key
 * nodes, and building key lists, lengths, membership answers, leaf walks and ranges. KeyMatcher is
 * the centre of lookup; find_key, contains_key and child_for_key build one per host key and search
 * a mapping from its end, so the last of duplicate keys wins as it does in to_dict(). The
 * distinct-key functions drop repeats by the hashable host value of each key. Failures leave a
 * host exception and return nullptr, false or -1; errors while comparing are cleared unless
 * internal.
 */
#include "ffi/types/document_access.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/pyref.hpp"
#include "ffi/types/document_view.hpp"
#include "resolver/timestamp.hpp"
#include "roundtrip/key_index.hpp"
#include "roundtrip/paths.hpp"

namespace qf::py {

const YamlNode* resolve_handle(const RoundTripDocument& d, uint64_t root, std::span<const PathSegment> path,
                               AliasScope& scope, bool follow_last, bool* followed) {
  // A root number past the stream's documents resolves to nothing instead of indexing out of
  // range.
  if (root >= d.docs.size()) return nullptr;
  const YamlNode* n = &d.docs[root];
  if (followed) *followed = false;
  for (const PathSegment& seg : path) {
    // An alias is followed before each step, because the step has to go into the node it names. A
    // dangling alias ends the walk with nullptr.
    if (n->is_alias()) {
      if (followed) *followed = true;
      n = scope.final_target(*n);
      if (!n) return nullptr;
    }
    n = child_by_segment(*n, seg);
    if (!n) return nullptr;
  }
  // follow_last is false for node handles, so that the handle can designate the alias itself
  // rather than its target.
  if (follow_last && n->is_alias()) {
    // A dangling alias stays what it is.
    if (const YamlNode* t = scope.final_target(*n)) {
      if (followed) *followed = true;
      n = t;
    }
  }
  return n;
}

const YamlNode* pin_handle_path(const RoundTripDocument& d, uint64_t root, NodePath& path, AliasScope& scope) {
  if (root >= d.docs.size()) return nullptr;
  const YamlNode* n = &d.docs[root];
  for (PathSegment& seg : path) {
    // The alias is replaced by its final target inside the condition; a dangling alias fails the
    // whole pin.
    if (n->is_alias() && !(n = scope.final_target(*n))) return nullptr;
    // Key and KeyNode steps into a mapping are rewritten in place by key_step_for to name the
    // entry actually found. A KeyNode step goes on into that entry's key node and a Key step into
    // its value. Index steps, and any step under a non-mapping, use the plain child lookup.
    if (seg.kind != PathSegment::Kind::Index && n->is_mapping()) {
      const std::optional<size_t> i = seg.entry_in(*n);
      if (!i) return nullptr;
      const MappingEntry& e = n->pairs[*i];
      seg = PathSegment::key_step_for(e, seg.kind == PathSegment::Kind::KeyNode);
      n = seg.kind == PathSegment::Kind::Key ? &e.value : &e.key;
    } else {
      n = child_by_segment(*n, seg);
    }
    if (!n) return nullptr;
  }
  return n;
}

bool path_segment_from_py(PyObject* key, PathSegment& out) {
  // Anything with __index__, bool included, is tried only as an unsigned 64-bit index. A negative
  // or oversized value fails there, its error is cleared, and the key falls through to the
  // TypeError without being tried as a str (-1 gives TypeError).
  if (PyIndex_Check(key)) {
    PyRef idx = PyRef::steal(PyNumber_Index(key));
    if (idx) {
      unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
      // -1 is both the error return and the valid value 2^64-1, so only a pending exception marks
      // a failure.
      if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = PathSegment::index_step(v);
        return true;
      }
    }
    PyErr_Clear();
  } else if (PyUnicode_Check(key)) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(key, &n);
    if (u) {
      // The UTF-8 text is copied so the segment does not depend on the str object staying alive.
      out = PathSegment::key_step(std::string(u, static_cast<size_t>(n)));
      return true;
    }
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_TypeError, "mapping keys must be str or int");
  return false;
}

PyObject* missing_child_error(NodeKind parent, PyObject* key) {
  if (parent == NodeKind::Sequence) {
    PyErr_SetString(PyExc_IndexError, "index out of range");
    return nullptr;
  }
  // When str(key) itself fails, its exception is left set in place of the KeyError.
  PyRef s = PyRef::steal(PyObject_Str(key));
  if (!s) return nullptr;
  PyErr_SetObject(PyExc_KeyError, s.get());
  return nullptr;
}

KeyMatcher::KeyMatcher(PyObject* key, const ValueSettings& s, AliasScope& scope) : key_(key), s_(s), scope_(scope) {
  // Only an exact str takes the text fast path; a str subclass is compared by host equality. If
  // the text cannot be encoded as UTF-8, the error is cleared and is_str_ stays false.
  if (PyUnicode_CheckExact(key)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(key, &n)) {
      text_ = std::string_view(u, static_cast<size_t>(n));
      is_str_ = true;
    } else {
      PyErr_Clear();
    }
  }
}

bool KeyMatcher::compare(const YamlNode& k) const {
  // The fast path decides untagged scalar keys from their text alone, with no host objects built.
  if (is_str_ && !k.tag()) {
    switch (k.kind) {
      case NodeKind::Scalar: {
        if (k.text != text_) return false;
        // A non-plain scalar key always reads as a str, so equal text is a match.
        if (k.scalar_style != ScalarStyle::Plain) return true;
        // A key of an included file reads under that file's version.
        const ResolverMode mode = s_.readings ? s_.readings->mode_of(k, s_.mode) : s_.mode;
        // A plain key equals the str only when it resolves to Str or Merge and is not read as a
        // timestamp. A plain key whose text resolves to a number, for example, does not equal the
        // str of that text.
        Resolution r = resolve_scalar(mode, k.text, k.scalar_style);
        if (r.kind != ResolvedKind::Str && r.kind != ResolvedKind::Merge) return false;
        return !(s_.timestamps && parse_timestamp(k.text));
      }
      // Alias keys leave the fast path and are compared below as the value they name.
      case NodeKind::Alias:
        break;
      default:
        return false;  // null, or a tuple
    }
  }
  // The key as keys() and to_dict() read it: an empty key under its tag,
  // an alias as what it names, a collection as a tuple.
  AnchorObjectCache cache;
  // Each comparison gets a fresh cache, so no anchor objects are shared between key tests.
  PyRef v = PyRef::steal(node_to_hashable_python(k, s_, scope_, cache));
  if (!v) {
    rethrow_internal_or_clear();
    return false;
  }
  // Host equality may run __eq__ code. A failure here or in the conversion above counts as a
  // mismatch, and only internal errors propagate.
  int eq = PyObject_RichCompareBool(v.get(), key_, Py_EQ);
  if (eq < 0) {
    rethrow_internal_or_clear();
    return false;
  }
  return eq == 1;
}

// Internal errors are rethrown first; otherwise keep_memory_error runs before the pending
// exception is cleared.
void rethrow_internal_or_clear() {
  rethrow_if_internal_error();
  keep_memory_error();
  PyErr_Clear();
}

PyObject* make_document_view(PyObject* document, uint64_t root, NodePath path, const YamlNode& node,
                             AliasScope& scope, const ValueSettings& s) {
  const YamlNode* n = &node;
  // An alias is resolved to its final target; a dangling alias reads as None.
  if (n->is_alias()) {
    n = scope.final_target(node);
    if (!n) Py_RETURN_NONE;
  }
  // A collection gets a new view that keeps the unresolved path, so the view re-resolves on each
  // access; a scalar is converted now into a plain value.
  if (n->is_collection()) return new_document_view(document, root, std::move(path));
  AnchorObjectCache cache;
  return node_to_python(*n, s, scope, cache);
}

PyObject* child_for_key(PyObject* document, uint64_t root, const NodePath& path, const YamlNode& node,
                        PyObject* key, AliasScope& scope, const ValueSettings& s) {
  PathSegment seg;
  const YamlNode* child = nullptr;
  // Mapping children are found by host equality of the key rather than by a path segment, so int,
  // tuple and null keys can be reached.
  if (node.is_mapping()) {
    std::optional<size_t> match = find_key(node, key, s, scope);
    if (!match) return missing_child_error(NodeKind::Mapping, key);
    // That entry, though others share its key's text (1 and "1").
    seg = PathSegment::key_step_at(node, *match);
    child = &node.pairs[*match].value;
  } else {
    // Under a sequence or a scalar the key must convert to a segment. A scalar parent has no
    // children, so it raises KeyError because its kind is not Sequence.
    if (!path_segment_from_py(key, seg)) return nullptr;
    child = child_by_segment(node, seg);
    if (!child) return missing_child_error(node.kind, key);
  }
  NodePath p;
  p.reserve(path.size() + 1);
  p = path;
  p.push_back(std::move(seg));
  return make_document_view(document, root, std::move(p), *child, scope, s);
}

namespace {

// Calls visit(key object) for each distinct key of the mapping, in order.
template <class Visit>
bool for_each_distinct_key(const YamlNode& m, const ValueSettings& s, AliasScope& scope, Visit&& visit) {
  // The dict serves as a set of keys already seen, so the first occurrence fixes each key's place
  // in the order: keys a, b, a visit a then b.
  PyRef seen = PyRef::steal(PyDict_New());
  if (!seen) return false;
  AnchorObjectCache cache;
  for (const MappingEntry& e : m.pairs) {
    PyRef h = PyRef::steal(node_to_hashable_python(e.key, s, scope, cache));
    if (!h) return false;
    int has = PyDict_Contains(seen.get(), h.get());
    if (has < 0) return false;
    if (has) continue;
    if (PyDict_SetItem(seen.get(), h.get(), Py_None) < 0) return false;
    if (!visit(e.key, h)) return false;
  }
  return true;
}

}  // namespace

PyObject* distinct_keys_to_py(const YamlNode& m, const ValueSettings& s, AliasScope& scope) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  AnchorObjectCache objects;  // collection keys share the values of their aliases
  bool ok = for_each_distinct_key(m, s, scope, [&](const YamlNode& k, PyRef& h) {
    // Scalar and null keys reuse their hashable object. Collection keys are converted again so the
    // list holds their plain value rather than the tuple used for hashing, and the shared cache
    // gives aliases of one anchor the same object.
    if (k.is_scalar() || k.is_null()) return PyList_Append(list.get(), h.get()) == 0;
    PyRef v = PyRef::steal(node_to_python(k, s, scope, objects));
    return v && PyList_Append(list.get(), v.get()) == 0;
  });
  return ok ? list.release() : nullptr;
}

Py_ssize_t distinct_key_count(const YamlNode& m, const ValueSettings& s, AliasScope& scope) {
  Py_ssize_t n = 0;
  // Counting still builds each key's hashable object, because duplicates can only be found by host
  // equality.
  bool ok = for_each_distinct_key(m, s, scope, [&](const YamlNode&, PyRef&) {
    ++n;
    return true;
  });
  return ok ? n : -1;
}

Py_ssize_t node_length(const YamlNode& node, const ValueSettings& s, AliasScope& scope) {
  if (node.is_mapping()) return distinct_key_count(node, s, scope);
  if (node.is_sequence()) return static_cast<Py_ssize_t>(node.items.size());
  // A scalar, null or alias node counts as 1.
  return 1;
}

std::optional<size_t> KeyMatcher::last_in(const YamlNode& map) const {
  const MappingEntry* pairs = map.pairs.begin();
  // Bare scalars of another text are rejected without calling compare; the remaining keys go
  // through the full test.
  if (is_str_) {
    // An untagged scalar of another text reads as no other str.
    const std::string_view text = text_;
    return last_entry_where(map, text,
                            [&](const YamlNode& k) { return !other_bare_text(k, text) && compare(k); });
  }
  // Without a str, every key is tested from the end, and the first hit is the last matching entry.
  for (size_t i = map.pairs.size(); i-- > 0;)
    if (compare(pairs[i].key)) return i;
  return std::nullopt;
}

std::vector<size_t> KeyMatcher::all_in(const YamlNode& map) const {
  std::vector<size_t> out;
  const MappingEntry* pairs = map.pairs.begin();
  if (is_str_) {
    // The callback returns false so the search never stops early and every candidate is tested.
    // The result is then reversed into the ascending order that all_in promises.
    last_entry_index_where(map, text_, [&](size_t i) {
      if ((*this)(pairs[i].key)) out.push_back(i);
      return false;
    });
    std::reverse(out.begin(), out.end());
    return out;
  }
  for (size_t i = 0; i < map.pairs.size(); ++i)
    if (compare(pairs[i].key)) out.push_back(i);
  return out;
}

std::optional<size_t> find_key(const YamlNode& map, PyObject* key, const ValueSettings& s, AliasScope& scope) {
  return KeyMatcher(key, s, scope).last_in(map);
}

bool contains_key(const YamlNode& node, PyObject* key, const ValueSettings& s, AliasScope& scope) {
  if (!node.is_mapping()) return false;
  // A str that is the text of a scalar key stays a member, as it always was
  // ("1" of the key 1), though item access reads that key as its value.
  const KeyMatcher matches(key, s, scope);
  // For an exact str, a scalar key with the same text counts as a member even when item access
  // reads that key as another value: "1" is in a mapping whose key is the plain 1.
  if (matches.is_str()) {
    // Both tests in one pass: a miss scans the entries once.
    const std::string_view text = matches.text();
    return last_entry_where(node, text, [&](const YamlNode& k) {
             return (k.is_scalar() && k.text == text) || matches(k);
           }).has_value();
  }
  if (matches.last_in(node)) return true;
  // A str subclass that failed equality is given the same text rule through mapping_has_str_key.
  if (!PyUnicode_Check(key)) return false;
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(key, &n);
  if (!u) {
    PyErr_Clear();
    return false;
  }
  return mapping_has_str_key(node, std::string_view(u, static_cast<size_t>(n)));
}

PyObject* walk_to_py(const YamlNode& node, const ValueSettings& s, AliasScope& scope) {
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  // Path objects of the previous leaf, reused while the steps agree.
  struct Cached {
    WalkStep step;
    PyRef obj;
  };
  std::vector<Cached> cached;
  // One cache for the whole walk: alias leaves of one anchor share its value,
  // so the result stays as small as the document however many aliases it has.
  AnchorObjectCache objects;
  bool ok = walk_scalar_leaves(node, [&](const std::vector<WalkStep>& steps, const YamlNode& leaf) -> bool {
    // keep counts the leading steps shared with the previous leaf. For leaves at (a, 0) and then
    // (a, 1), keep is 1 and only the object for index 1 is built again.
    size_t keep = 0;
    while (keep < cached.size() && keep < steps.size() && cached[keep].step.is_index == steps[keep].is_index &&
           cached[keep].step.index == steps[keep].index && cached[keep].step.key == steps[keep].key)
      ++keep;
    cached.resize(keep);
    for (size_t i = keep; i < steps.size(); ++i) {
      PyRef o;
      if (steps[i].is_index) {
        o = PyRef::steal(PyLong_FromUnsignedLongLong(steps[i].index));
      } else {
        o = PyRef::steal(node_to_python(*steps[i].key, s, scope, objects));
      }
      if (!o) return false;
      cached.push_back({steps[i], std::move(o)});
    }
    PyRef path = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(steps.size())));
    if (!path) return false;
    for (size_t i = 0; i < steps.size(); ++i)
      PyTuple_SET_ITEM(path.get(), static_cast<Py_ssize_t>(i), Py_NewRef(cached[i].obj.get()));
    PyRef value = PyRef::steal(node_to_python(leaf, s, scope, objects));
    if (!value) return false;
    PyRef pair = PyRef::steal(PyTuple_Pack(2, path.get(), value.get()));
    return pair && PyList_Append(out.get(), pair.get()) == 0;
  });
  return ok ? out.release() : nullptr;
}

PyObject* range_to_py(const YamlNode& node) {
  NodeRange r = node_range(node);
  return Py_BuildValue("(kkkk)", static_cast<unsigned long>(r.line), static_cast<unsigned long>(r.column),
                       static_cast<unsigned long>(r.end_line), static_cast<unsigned long>(r.end_column));
}

const char* node_kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Scalar: return "scalar";
    case NodeKind::Sequence: return "sequence";
    case NodeKind::Mapping: return "mapping";
    case NodeKind::Alias: return "alias";
    case NodeKind::Null: return "null";
  }
  // Reached only for a value outside the enumerators.
  return "null";
}

}  // namespace qf::py
