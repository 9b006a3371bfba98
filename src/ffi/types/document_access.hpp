// Reading services shared by the document and view classes: resolving a
// handle, item access by host key, key lists, membership, walks and ranges.
// Callers hold the document's borrow for the whole call.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ffi/convert/reading_objects.hpp"
#include "ffi/convert/roundtrip_values.hpp"
#include "ffi/errors.hpp"
#include "ffi/frame.hpp"
#include "ffi/py.hpp"
#include "roundtrip/document.hpp"
#include "roundtrip/paths.hpp"

namespace qf::py {

inline ValueSettings value_settings(const RoundTripDocument& d) {
  return ValueSettings{d.resolver_mode, d.resolve_timestamps, d.readings.empty() ? nullptr : &d.readings,
                       reading_objects(d)};
}

// The node a handle designates: from root number `root`, one step per
// segment; an alias met on the way stands for the node it refers to in its
// own document, and so does one at the end unless `follow_last` is false (a
// node handle can designate an alias). nullptr when the path does not
// resolve.
// `followed`, when given, tells whether an alias was followed (else the
// node lies path.size() levels below the root).
const YamlNode* resolve_handle(const RoundTripDocument& d, uint64_t root, std::span<const PathSegment> path,
                               AliasScope& scope, bool follow_last = true, bool* followed = nullptr);

// resolve_handle(d, root, path, scope, false) that also makes each key step
// of the path name the entry it reaches, so that a handle made with the path
// keeps designating that node whatever keys are renamed or added. The node
// (the one the pinned path resolves to), or nullptr when the path does not
// resolve.
const YamlNode* pin_handle_path(const RoundTripDocument& d, uint64_t root, NodePath& path, AliasScope& scope);

// The root a handle starts at, or nullptr when the stream has no such
// document.
inline const YamlNode* handle_root(const RoundTripDocument& d, uint64_t root) {
  return root < d.docs.size() ? &d.docs[root] : nullptr;
}

// IndexError "index out of range" under a sequence, else KeyError whose one
// argument is str(key). Returns nullptr.
PyObject* missing_child_error(NodeKind parent, PyObject* key);

// A non-negative 64-bit integer (anything with __index__, bool included)
// gives Index; else a str gives Key; else TypeError "mapping keys must be
// str or int". False with the exception set.
bool path_segment_from_py(PyObject* key, PathSegment& out);

// Matches mapping key nodes against one host key by host equality of the
// key as keys() and to_dict() read it. A str key against an untagged scalar
// is decided on the text without making objects. An error while comparing
// counts as a mismatch.
class KeyMatcher {
 public:
  KeyMatcher(PyObject* key, const ValueSettings& s, AliasScope& scope);
  bool operator()(const YamlNode& k) const { return !(is_str_ && other_bare_text(k, text_)) && compare(k); }
  // The last entry of `map` whose key matches.
  std::optional<size_t> last_in(const YamlNode& map) const;
  // Every entry of `map` whose key matches, ascending.
  std::vector<size_t> all_in(const YamlNode& map) const;
  // Whether the key is an exact str, and its text then.
  bool is_str() const { return is_str_; }
  std::string_view text() const { return text_; }

 private:
  // Most keys of a lookup by str are bare scalars (no tag, nothing in a
  // side record) of another text, which can read as no other str: told
  // apart in place.
  static bool other_bare_text(const YamlNode& k, std::string_view text) {
    return k.is_scalar() && k.text != text && !k.has_extra();
  }
  bool compare(const YamlNode& k) const;

  PyObject* key_;
  const ValueSettings& s_;
  AliasScope& scope_;
  std::string_view text_;
  bool is_str_ = false;
};

// Item access on `node`, which (root, path) designates: a new view for a
// collection child, the plain value otherwise; KeyError / IndexError /
// TypeError as the classes document.
PyObject* child_for_key(PyObject* document, uint64_t root, const NodePath& path, const YamlNode& node,
                        PyObject* key, AliasScope& scope, const ValueSettings& s);
// A view for a collection (or an alias of one), the plain value otherwise.
PyObject* make_document_view(PyObject* document, uint64_t root, NodePath path, const YamlNode& node,
                             AliasScope& scope, const ValueSettings& s);

// The plain values of the distinct keys of a mapping, in source order.
PyObject* distinct_keys_to_py(const YamlNode& mapping, const ValueSettings& s, AliasScope& scope);
// Their number; -1 with the exception set on failure.
Py_ssize_t distinct_key_count(const YamlNode& mapping, const ValueSettings& s, AliasScope& scope);
// len() of a node: distinct keys, items, or 1.
Py_ssize_t node_length(const YamlNode& node, const ValueSettings& s, AliasScope& scope);

// The last entry of the mapping whose key equals `key` (the entry whose
// value to_dict() keeps), if any.
std::optional<size_t> find_key(const YamlNode& map, PyObject* key, const ValueSettings& s, AliasScope& scope);
// `in`: a mapping with such an entry.
bool contains_key(const YamlNode& node, PyObject* key, const ValueSettings& s, AliasScope& scope);

// A list of (path tuple, value) for every leaf under the node.
PyObject* walk_to_py(const YamlNode& node, const ValueSettings& s, AliasScope& scope);

// (line, column, end line, end column), 1-based.
PyObject* range_to_py(const YamlNode& node);

const char* node_kind_name(NodeKind kind);

// get(key, default): the result of `access`, or `default` (None when None)
// in place of any error value. Internal failures are not caught.
template <class F>
PyObject* item_or_default(F&& access, PyObject* dflt);

void rethrow_internal_or_clear();

template <class F>
PyObject* item_or_default(F&& access, PyObject* dflt) {
  PyObject* r = nullptr;
  try {
    r = access();
  } catch (Error&) {
    r = nullptr;
    PyErr_Clear();
  } catch (ErrorAlreadySet&) {
    r = nullptr;
  }
  if (r) return r;
  rethrow_internal_or_clear();
  return Py_NewRef(dflt ? dflt : Py_None);
}

}  // namespace qf::py
