// The merge keys of a round-trip document's mappings, as the write-back
// (assign_over.hpp) reads them: which entries are merge keys, what a merge
// brings for a key, which own entry each key of a mapping's value is read
// from.
//
// What a merge key brings is read as every road reads it
// (decode/merge_source.hpp): a mapping, or what the items of a sequence
// bring, at any nesting, each named by an alias or not; a source under a
// tag of the user's brings nothing (it is kept whole under the merge key,
// and an assignment over a mapping whose merges keep one writes them out).
// The mapping's own entries win over every merge; among the merge keys in
// their order, and the items of a sequence in theirs, the first source that
// has a key gives it; within a source, its own entries (the last of a
// repeated key) come before what its own merge keys bring.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ffi/convert/roundtrip_values.hpp"
#include "ffi/loaded_forms.hpp"
#include "ffi/py.hpp"
#include "ffi/pyref.hpp"
#include "roundtrip/ast.hpp"

namespace qf::py {

// No entry, item or place (as ValueDiff::kInserted is for the script).
inline constexpr size_t kNone = std::numeric_limits<size_t>::max();

// A host dict's parts, held, taken out when first asked for.
class Items {
 public:
  explicit Items(PyObject* d) : d_(d) {}
  size_t size() const { return v_ ? v_->size() : size_t(PyDict_GET_SIZE(d_)); }
  const std::pair<PyRef, PyRef>& operator[](size_t i) const {
    if (!v_) v_ = take();
    return (*v_)[i];
  }

 private:
  std::vector<std::pair<PyRef, PyRef>> take() const;
  PyObject* d_;
  mutable std::optional<std::vector<std::pair<PyRef, PyRef>>> v_;
};

// Reads the nodes of one tree as values, for one assignment: an anchor is
// made once however many reads meet it. Throws ErrorAlreadySet.
struct TreeReader {
  const ValueSettings& vs;
  AliasScope& scope;
  AnchorObjectCache& cache;
  PyRef read(const YamlNode& n) const;
  PyRef hashable(const YamlNode& k) const;
};

// For one assignment; the tree must not change while this lives. Throws
// ErrorAlreadySet with the host error of a key that cannot be read or
// compared.
class MergeReading {
 public:
  MergeReading(const TreeReader& reader, ResolverMode mode, LoadedForms& forms)
      : reader_(reader), mode_(mode), forms_(forms) {}
  MergeReading(const MergeReading&) = delete;
  MergeReading& operator=(const MergeReading&) = delete;

  // Whether an entry's key is a merge key as the document reads it: a tagged
  // key under its file's version and %TAG handles (so `!!merge <<` is the
  // own key "<<" under 1.2), an alias key by the node it names.
  bool is_merge_entry(const MappingEntry& e) {
    const YamlNode& k = e.key;
    // Most keys: scalars with nothing to them but their text.
    if (k.is_scalar() && !k.has_extra()) [[likely]]
      return k.scalar_style == ScalarStyle::Plain && k.text == "<<";
    return is_merge_key(k);
  }
  bool has_merge(const YamlNode& m);

  // The value node a merge key of `m` brings for `key`, by the order above.
  // With `loaded_forms`, a merged mapping an edit replaced is also looked up
  // as it was loaded: the node to copy for a value read from there.
  const YamlNode* merged_value(const YamlNode& m, PyObject* key, uint32_t level, bool loaded_forms = false);
  // The value of the last entry of `m` (not a merge key) whose key reads as
  // `key`.
  const YamlNode* own_value(const YamlNode& m, PyObject* key);
  // What the merge keys of the mapping `n` read as loaded, where an earlier
  // edit replaced a merged mapping; else nothing.
  PyRef merged_as_loaded(const YamlNode& n);

  // For each part of `olds` (what the mapping `m` reads, in its order), the
  // own entry it is read from (the last of its key); kNone for a key a
  // merge brings.
  std::vector<size_t> entries_of(const YamlNode& m, const Items& olds);
  // For each own entry of `m` that reads nothing, a later entry of its key
  // being the one read (`entry`, from entries_of), that later entry; kNone
  // for the others; empty where there is none (most mappings). Such an
  // entry stays where it is while the one that shadows it does: the mapping
  // reads the same with it, and an anchor on it may be read elsewhere
  // (rule 7).
  std::vector<size_t> shadowed_by(const YamlNode& m, const std::vector<size_t>& entry);

  // A key as the value reads it. A plain key with nothing else to it reads
  // by its text alone: in a small mapping (`small`: the items of a list,
  // whose keys repeat from item to item) made once per text.
  static constexpr size_t kSmall = 16;
  PyRef hashable_key(const YamlNode& k, bool small);

  // Calls `f` with each source the merge keys of `m` bring, in the order
  // they are read (above), until it returns true: where a merge value or an
  // item of it is a sequence (named by an alias too), its items, at any
  // nesting; else the node as written (one kept_whole() included).
  template <class F>
  bool each_source(const YamlNode& m, F&& f) {
    for (const MappingEntry& e : m.pairs)
      if (is_merge_entry(e) && sources_of(e.value, true, f)) return true;
    return false;
  }
  // The same for one merge value; without `through_alias` a sequence an
  // alias names is a source as written (what a loaded form read is looked
  // up there).
  template <class F>
  bool sources_of(const YamlNode& value, bool through_alias, F&& f, uint32_t level = 0) {
    const YamlNode* v = value.is_alias() ? (through_alias ? reader_.scope.target(value) : nullptr) : &value;
    if (!v || !v->is_sequence() || custom_tagged(*v) || level > 64) return f(value);
    for (const YamlNode& item : v->items)
      if (sources_of(item, through_alias, f, level + 1)) return true;
    return false;
  }
  // Whether a source (named by an alias or not) is kept whole under the
  // merge key, bringing no key: one under a tag of the user's.
  bool kept_whole(const YamlNode& source) {
    const YamlNode* to = source.is_alias() ? reader_.scope.target(source) : &source;
    return to && custom_tagged(*to);
  }

 private:
  bool is_merge_key(const YamlNode& key);
  // Whether `n` holds a tag of the user's, read under its file's %TAG handles.
  bool custom_tagged(const YamlNode& n) {
    if (!n.tag()) [[likely]]
      return false;
    return custom_tag(n);
  }
  bool custom_tag(const YamlNode& n);
  // The rules and %TAG handles of the document that holds `n`.
  std::pair<ResolverMode, const TagHandles*> reading_of(const YamlNode& n);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view t) const noexcept { return std::hash<std::string_view>{}(t); }
  };

  const TreeReader& reader_;
  ResolverMode mode_;
  LoadedForms& forms_;
  std::unordered_map<std::string, PyRef, TextHash, std::equal_to<>> plain_keys_;  // hashable_key()
};

}  // namespace qf::py
