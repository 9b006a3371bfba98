#include "roundtrip/comment_slot.hpp"

#include <utility>

#include "roundtrip/edit.hpp"

namespace qf {

namespace {

bool first_in_block(const YamlNode& parent, size_t position) {
  return position == 0 && parent.style == CollectionStyle::Block;
}

template <class Node>
std::optional<BasicHeadCommentSlot<Node>> slot_of(Node& root, const NodePath& path, const AliasFollower& follow) {
  // The nodes down the path; `first[i]`: chain[i] is the first child of
  // chain[i - 1] in a block collection, so lines above it are kept there.
  std::vector<Node*> chain{&root};
  std::vector<bool> first{false};
  for (size_t s = 0; s < path.size(); ++s) {
    Node* n = chain.back();
    if (n->is_alias()) {
      // The definition lives elsewhere: its lines are its own.
      const YamlNode* t = follow(*n);
      if (!t) return std::nullopt;
      n = const_cast<Node*>(t);
      chain.back() = n;
      first.back() = false;
    }
    const PathSegment& seg = path[s];
    const bool last = s + 1 == path.size();
    if (seg.kind == PathSegment::Kind::Index) {
      Node* item = child_by_segment(*n, seg);
      if (!item) return std::nullopt;
      chain.push_back(item);
      first.push_back(first_in_block(*n, seg.index));
      continue;
    }
    if (!n->is_mapping()) return std::nullopt;
    const std::optional<size_t> entry = seg.entry_in(*n);
    if (!entry) return std::nullopt;
    const size_t i = *entry;
    // A value's lines stand above its entry, which its key node starts.
    const bool key = seg.kind == PathSegment::Kind::KeyNode || last;
    chain.push_back(key ? &n->pairs[i].key : &n->pairs[i].value);
    first.push_back(key && first_in_block(*n, i));
  }
  size_t at = chain.size() - 1;
  HeadCommentFilter part = HeadCommentFilter::All;
  if (!path.empty() && path.back().kind == PathSegment::Kind::Index && chain[at]->comments().inline_before_value)
    part = HeadCommentFilter::Above;  // the lines above its "-" line
  while (part != HeadCommentFilter::Below && first[at]) {
    --at;
    part = chain[at]->comments().inline_before_value ? HeadCommentFilter::Below : HeadCommentFilter::All;
  }
  return BasicHeadCommentSlot<Node>{chain[at], part, at};
}

}  // namespace

std::optional<HeadCommentSlot> head_comment_slot(const YamlNode& root, const NodePath& path,
                                                 const AliasFollower& follow) {
  return slot_of(root, path, follow);
}

std::optional<MutableHeadCommentSlot> head_comment_slot(YamlNode& root, const NodePath& path,
                                                        const AliasFollower& follow) {
  return slot_of(root, path, follow);
}

std::vector<HeadComment> head_with_part(const std::vector<HeadComment>& head, HeadCommentFilter part,
                                        std::vector<std::string> lines) {
  std::vector<HeadComment> out;
  out.reserve(head.size() + lines.size());
  const bool below = part == HeadCommentFilter::Below;
  // The lines of the other part stay: those below the dash after new lines
  // above it, those above the dash before new lines below it.
  if (below)
    for (const HeadComment& h : head)
      if (!h.below_introducer) out.push_back(h);
  for (std::string& l : lines) out.push_back(HeadComment{std::move(l), below});
  if (part == HeadCommentFilter::Above)
    for (const HeadComment& h : head)
      if (h.below_introducer) out.push_back(h);
  return out;
}

bool write_head_comment_part(const MutableHeadCommentSlot& slot, std::vector<std::string> lines) {
  std::vector<HeadComment> out = head_with_part(slot.node->comments().head, slot.part, std::move(lines));
  if (out == slot.node->comments().head) return false;  // as it was: no edit
  begin_own_fields_edit(*slot.node);
  slot.node->edit_comments().head = std::move(out);
  end_own_fields_edit(*slot.node);
  return true;
}

}  // namespace qf
