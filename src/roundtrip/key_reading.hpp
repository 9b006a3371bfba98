// How the value loader reads a source-tree node that stands as a mapping key
// or carries a tag, for every reader of source trees (host values, the
// duplicate-key policy, the validation view): tags through the document's
// %TAG handles, the merge key by its resolution under the document's rules,
// and an empty node under its tag. One reading, so the roads cannot drift.
#pragma once
#include <string>
#include <string_view>

#include "resolver/resolver.hpp"
#include "roundtrip/ast.hpp"
#include "roundtrip/tag_handles.hpp"

namespace qf {

// The node's tag with a declared handle expanded (as written without
// `handles` or without a matching handle); nullopt when untagged.
inline ScalarTag read_tag(const YamlNode& n, const TagHandles* handles, std::string& scratch) {
  if (!n.tag()) return std::nullopt;
  return handles ? handles->expand(*n.tag(), scratch) : std::string_view(*n.tag());
}

// What a scalar or empty node resolves to under its tag: an empty node reads
// as the empty plain scalar does under that tag (`!!str` an empty string,
// `!!null` null, a custom tag the empty string), an untagged one as null.
inline Resolution resolve_node(const YamlNode& n, ResolverMode mode, ScalarTag tag) noexcept {
  if (n.is_null()) {
    if (!tag) {
      Resolution null;
      null.kind = ResolvedKind::Null;
      return null;
    }
    return resolve_scalar(mode, std::string_view(), ScalarStyle::Plain, tag);
  }
  return resolve_scalar(mode, n.text, n.scalar_style, tag);
}

// Whether a node that is not an alias is a merge key: a scalar or empty node
// that resolves to the merge key under its (expanded) tag and the rules of
// `mode`. So `!!merge x` is one under 1.1 only, a collection never is, and
// `!!merge` under a %TAG that redefines `!!` is not.
inline bool reads_as_merge_key(const YamlNode& key, ResolverMode mode, const TagHandles* handles) {
  if (!key.tag()) return key.is_scalar() && key.scalar_style == ScalarStyle::Plain && key.text == "<<";
  if (key.is_collection() || key.is_alias()) return false;
  std::string scratch;
  return resolve_node(key, mode, read_tag(key, handles, scratch)).kind == ResolvedKind::Merge;
}

}  // namespace qf
