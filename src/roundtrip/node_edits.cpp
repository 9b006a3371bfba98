/*
 * Edits and checks on anchors and aliases in a source tree, each a walk over the tree through
 * walk_tree with aliases resolved by an AnchorResolver. Anchor names are vetted character by
 * character, with messages that quote the name with escapes; other walks find a name's first
 * carrier, anchors that removing a subtree would leave without a target for aliases outside it,
 * and why no alias can be made at a node. Renaming rewrites every alias that resolved to the node
 * before the node's anchor changes; turning a node into an alias clears its children, properties
 * and source. Copying an alias's target expands its aliases and refuses copies the composer could
 * not read back.
 */
#include "roundtrip/node_edits.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>
#include <vector>

#include "roundtrip/composer.hpp"
#include "roundtrip/edit.hpp"
#include "roundtrip/walk.hpp"
#include "support/utf8.hpp"

namespace qf {

namespace {

// Separator and Control lead to different wording in the error message.
enum class NameChar : uint8_t { Ok, Separator, Control };

NameChar classify_name_char(char32_t c) {
  switch (c) {
    // NUL, whitespace, line breaks and flow indicators end a name.
    case 0: case '\t': case '\n': case '\r': case ' ':
    case ',': case '[': case ']': case '{': case '}':
      return NameChar::Separator;
    default: break;
  }
  // C0 and C1 controls other than NEL, DEL and U+FFFE/U+FFFF are refused as control characters.
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F && c != 0x85) || c == 0xFFFE || c == 0xFFFF)
    return NameChar::Control;
  return NameChar::Ok;
}

// The Control set plus NEL: these are written as code escapes in messages.
bool escaped_as_code(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF; }

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (escaped_as_code(c)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  append_utf8(out, c);
}

// Calls f(code point) for each character; invalid bytes come as U+FFFD.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    unsigned len = 0;
    char32_t c = decode_utf8(p, end, &len);
    // A zero length is taken as one byte, so the loop always moves forward.
    if (len == 0) len = 1;
    if (!f(c)) return;
    p += len;
  }
}

}  // namespace

std::optional<std::string> anchor_name_error(std::string_view name) {
  if (name.empty()) return std::string("anchor name cannot be empty");
  NameChar kind = NameChar::Ok;
  char32_t found = 0;
  // Stops at the first character that is not Ok, leaving its class in kind and the character in
  // found.
  for_each_char(name, [&](char32_t c) {
    kind = classify_name_char(c);
    found = c;
    return kind == NameChar::Ok;
  });
  // "a b" stops at the space, giving the message "invalid anchor name "a b": cannot contain
  // whitespace, line breaks, or flow indicators (found ' ')".
  if (kind == NameChar::Ok) return std::nullopt;
  std::string quoted = "\"";
  for_each_char(name, [&](char32_t c) {
    append_escaped(quoted, c);
    return true;
  });
  quoted += '"';
  std::string ch = "'";
  append_escaped(ch, found);
  ch += '\'';
  return "invalid anchor name " + quoted + ": cannot contain " +
         (kind == NameChar::Separator ? "whitespace, line breaks, or flow indicators" : "control characters") +
         " (found " + ch + ")";
}

const YamlNode* first_anchor_carrier(const YamlNode& root, std::string_view name) {
  const YamlNode* found = nullptr;
  walk_tree(root, [&](const YamlNode& n) {
    // Stop ends the walk at the first carrier in walk_tree's visiting order.
    if (!n.anchor() || *n.anchor() != name) return Walk::Into;
    found = &n;
    return Walk::Stop;
  });
  return found;
}

std::optional<std::string> anchor_referenced_from_outside(const YamlNode& root, const YamlNode& subtree,
                                                          const AnchorResolver& resolver, AnchorsRemoved removed) {
  std::unordered_set<const YamlNode*> anchored;  // in the subtree
  walk_tree(subtree, [&](const YamlNode& n) {
    const bool is_root = &n == &subtree;
    // The subtree root's anchor counts unless removed is Below, anchors below it unless removed is
    // Root.
    if (n.anchor() && (is_root ? removed != AnchorsRemoved::Below : removed != AnchorsRemoved::Root))
      anchored.insert(&n);
  });
  if (anchored.empty()) return std::nullopt;
  std::optional<std::string> name;
  walk_tree(root, [&](const YamlNode& n) {
    if (&n == &subtree) return Walk::Over;  // its own aliases go with it
    if (!n.is_alias()) return Walk::Into;
    const YamlNode* t = resolver.target(n);
    // Returns the name of the first outside alias whose target is one of the counted anchors.
    if (!t || !anchored.count(t)) return Walk::Into;
    name = *t->anchor();
    return Walk::Stop;
  });
  return name;
}

void rename_anchor(const YamlNode& root, YamlNode& node, std::string name, const AnchorResolver& resolver) {
  std::vector<YamlNode*> referring;
  // The aliases are found while the old name still resolves to the node, and only when the name
  // changes.
  if (node.anchor() && *node.anchor() != name) {
    walk_tree(root, [&](const YamlNode& n) {
      if (n.is_alias() && resolver.target(n) == &node) referring.push_back(const_cast<YamlNode*>(&n));
    });
  }
  for (YamlNode* a : referring) {
    // An alias keeps its anchor's name as its text.
    a->text = name;
    mark_content_edited(*a);
  }
  begin_own_fields_edit(node);
  node.set_anchor(std::move(name));
  end_own_fields_edit(node);
}

MakeAliasOutcome make_alias_outcome(const YamlNode& root, const YamlNode& node, std::string_view name) {
  // The cheap check first; the walk below only explains a failure.
  if (AnchorResolver::target_at(root, node, name)) return MakeAliasOutcome::Ok;
  // Why not: no carrier at all, one around the node, or only later ones.
  bool any = false;
  bool cycle = false;
  std::vector<const YamlNode*> path;  // the nodes from the root to the one visited
  walk_tree(root, [&](const YamlNode& n, uint32_t depth) {
    // Cutting the path to the depth drops finished branches, so at the node it holds the node and
    // its ancestors; a carrier among them is a cycle.
    path.resize(depth);
    path.push_back(&n);
    if (n.anchor() && *n.anchor() == name) any = true;
    if (&n == &node)
      for (const YamlNode* a : path)
        if (a->anchor() && *a->anchor() == name) cycle = true;
  });
  if (!any) return MakeAliasOutcome::NoAnchor;
  if (cycle) return MakeAliasOutcome::Cycle;
  // Checked in this order, so a cycle is reported before another file's definition.
  if (AnchorResolver::other_scope_definition_at(root, node, name)) return MakeAliasOutcome::OtherFile;
  return MakeAliasOutcome::Order;
}

std::string other_file_anchor_message(std::string_view name, std::string_view anchor_file,
                                      std::string_view alias_file, bool same_file) {
  std::string m = "anchor '&";
  m.append(name);
  if (same_file) {
    m.append("' is defined where ").append(anchor_file).append(" is included at another place");
  } else {
    m.append("' is defined in ").append(anchor_file).append(", but the alias would be written in ");
    m.append(alias_file);
  }
  m.append("; an alias can only refer to an anchor of its own file");
  return m;
}

void make_alias_in_place(YamlNode& node, std::string name) {
  // The old children go to a scratch node, dropped only after the node has become an alias.
  YamlNode gone;
  gone.items = std::move(node.items);
  gone.pairs = std::move(node.pairs);
  node.items.clear();
  node.pairs.clear();
  node.kind = NodeKind::Alias;
  node.text = std::move(name);
  node.scalar_style = ScalarStyle::Plain;
  node.set_anchor(std::nullopt);
  node.set_tag(std::nullopt);
  if (node.comments().raw) node.edit_comments().raw.reset();
  // An alias in place of a directive is written where the directive was,
  // in the including file: nothing is read for it any more.
  node.set_source(std::nullopt);
  mark_content_edited(node);
  drop_node_tree(std::move(gone));
}

void place_detached_copy(YamlNode& root, YamlNode& slot, YamlNode copy) {
  replace_whole_node(root, slot, std::move(copy));
  if (!slot.source()) return;
  // The slot's own mark is cleared; each node that holds the slot as an item, key or value is
  // marked instead.
  slot.edit_comments().modified = false;
  walk_tree(root, [&](YamlNode& n) {
    for (YamlNode& item : n.items)
      if (&item == &slot) mark_content_edited(n);
    for (MappingEntry& e : n.pairs)
      if (&e.key == &slot || &e.value == &slot) mark_content_edited(n);
  });
}

uint32_t subtree_height(const YamlNode& node) {
  uint32_t best = 0;
  // The deepest depth walk_tree reports under the node.
  walk_tree(node, [&](const YamlNode&, uint32_t depth) { best = std::max(best, depth); });
  return best;
}

DetachCopy detach_copy(const YamlNode& alias, const AnchorResolver& resolver, uint32_t alias_depth) {
  DetachCopy out;
  const YamlNode* target = resolver.target(alias);
  if (!target) {
    out.status = DetachCopy::Status::NoDefinition;
    return out;
  }
  ExpansionBudget budget;
  // The target's own aliases are expanded into the copy, within the budget's limits.
  ExpansionResult r = expand_aliases_for_detach(*target, resolver, budget);
  if (!r.ok()) {
    out.status = DetachCopy::Status::ExpansionFailed;
    out.expansion_error = std::move(r.error);
    return out;
  }
  // The composer reads at most kMaxComposeDepth levels; the root is level 1.
  if (uint64_t(alias_depth) + subtree_height(r.node) + 1 > kMaxComposeDepth) {
    out.status = DetachCopy::Status::TooDeep;
    return out;
  }
  out.node = std::move(r.node);
  return out;
}

}  // namespace qf
