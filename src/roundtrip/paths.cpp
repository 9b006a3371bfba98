#include "roundtrip/paths.hpp"

#include <type_traits>

#include "roundtrip/anchors.hpp"
#include "roundtrip/key_index.hpp"

namespace qf {

namespace {

template <class Node>
Node* step(Node& node, const PathSegment& s) {
  switch (s.kind) {
    case PathSegment::Kind::Key:
    case PathSegment::Kind::KeyNode:
      if (!node.is_mapping()) return nullptr;
      if (std::optional<size_t> i = s.entry_in(node)) {
        // A value reached for writing leaves the index over the keys.
        if constexpr (std::is_const_v<Node>) {
          const MappingEntry& e = node.pairs[*i];
          return s.kind == PathSegment::Kind::Key ? &e.value : &e.key;
        } else {
          if (s.kind == PathSegment::Kind::Key) return &node.pairs.value_at(*i);
          return &node.pairs[*i].key;
        }
      }
      return nullptr;
    case PathSegment::Kind::Index:
      if (!node.is_sequence() || s.index >= node.items.size()) return nullptr;
      return &node.items[s.index];
  }
  return nullptr;
}

}  // namespace

std::optional<size_t> PathSegment::entry_in(const YamlNode& map) const {
  if (entry == 0)
    return last_entry_where(map, key, [&](const YamlNode& k) { return k.is_scalar() && k.text == key; });
  // Looked up by the text its key had (an index names the entries whose
  // key has it); on the way, the last entry made since the step with a key
  // of its text and form, for when the entry is gone.
  const MappingEntry* pairs = map.pairs.begin();
  const size_t n = map.pairs.size();
  const bool revives = form.kind != NodeKind::Sequence && form.kind != NodeKind::Mapping;
  size_t looked_at = 0;
  std::optional<size_t> newer;
  std::optional<size_t> found = last_entry_index_where(map, key, [&](size_t i) {
    ++looked_at;
    const MappingEntry& e = pairs[i];
    if (e.id == entry) return true;
    if (!newer && e.id >= made && revives && e.key.text == key && form.matches(e.key)) newer = i;
    return false;
  });
  if (found) return found;
  // An index passed over the entry if its key took another text since: the
  // rest are looked at one by one (as for a handle to a gone node).
  if (looked_at < n)
    for (size_t i = n; i-- > 0;)
      if (pairs[i].id == entry) return i;
  return newer;
}

const YamlNode* child_by_segment(const YamlNode& node, const PathSegment& segment) { return step(node, segment); }
YamlNode* child_by_segment(YamlNode& node, const PathSegment& segment) { return step(node, segment); }

const YamlNode* lookup_path(const std::vector<YamlNode>& roots, const NodePath& path, size_t doc_index,
                            const AnchorResolver* follow_aliases) {
  if (doc_index >= roots.size()) return nullptr;
  const YamlNode* n = &roots[doc_index];
  for (const PathSegment& s : path) {
    if (follow_aliases && n->is_alias()) {
      n = follow_aliases->final_target(*n);
      if (!n) return nullptr;
    }
    n = step(*n, s);
    if (!n) return nullptr;
  }
  return n;
}

YamlNode* lookup_path(std::vector<YamlNode>& roots, const NodePath& path, size_t doc_index) {
  if (doc_index >= roots.size()) return nullptr;
  YamlNode* n = &roots[doc_index];
  for (const PathSegment& s : path) {
    n = step(*n, s);
    if (!n) return nullptr;
  }
  return n;
}

bool mapping_has_str_key(const YamlNode& node, std::string_view text) {
  if (!node.is_mapping()) return false;
  return last_entry_where(node, text, [&](const YamlNode& k) { return k.is_scalar() && k.text == text; })
      .has_value();
}

NodeRange node_range(const YamlNode& n) {
  return NodeRange{n.span.line + 1, n.span.column + 1, n.end_line + 1, n.end_column + 1};
}

bool walk_scalar_leaves(const YamlNode& node,
                        const std::function<bool(const std::vector<WalkStep>&, const YamlNode&)>& visit) {
  // Frames of an explicit stack: the collection and the next child to visit.
  struct Frame {
    const YamlNode* node;
    size_t next;
  };
  std::vector<WalkStep> path;
  std::vector<Frame> stack;
  auto enter = [&](const YamlNode& n) -> bool {
    if (n.is_collection()) {
      stack.push_back({&n, 0});
      return true;
    }
    return visit(path, n);
  };
  if (!enter(node)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const YamlNode& n = *f.node;
    if (f.next > 0) path.pop_back();
    if (n.is_sequence()) {
      if (f.next >= n.items.size()) {
        stack.pop_back();
        continue;
      }
      size_t i = f.next++;
      path.push_back(WalkStep{true, i, nullptr});
      if (!enter(n.items[i])) return false;
    } else {
      while (f.next < n.pairs.size() && !n.pairs[f.next].key.is_scalar()) ++f.next;
      if (f.next >= n.pairs.size()) {
        stack.pop_back();
        continue;
      }
      size_t i = f.next++;
      path.push_back(WalkStep{false, 0, &n.pairs[i].key});
      if (!enter(n.pairs[i].value)) return false;
    }
  }
  return true;
}

}  // namespace qf
