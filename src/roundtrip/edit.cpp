#include "roundtrip/edit.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "roundtrip/anchors.hpp"
#include "roundtrip/emit.hpp"
#include "roundtrip/source_tag.hpp"
#include "roundtrip/walk.hpp"
#include "support/hash.hpp"

namespace qf {

namespace {

struct KeyedHash {
  uint64_t seed = process_hash_seed();
  size_t operator()(std::string_view s) const noexcept { return size_t(hash_bytes(s, seed)); }
};

// Keys a handle could not tell apart by how they were written: of one kind
// and text, both quoted or both plain, with one tag; collection keys alike.
bool keys_alike(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind || a.text != b.text || a.tag() != b.tag()) return false;
  if (a.is_collection()) return nodes_written_alike(a, b);
  return (a.scalar_style == ScalarStyle::Plain) == (b.scalar_style == ScalarStyle::Plain);
}

// The entries of `fresh` take the ids of the entries of `old` they stand
// for, so that a handle made before a replacement designates what stands
// where its node stood: the entry of a key alike (the last of several for
// the last), and below their values, and below items at the same place, the
// same again.
void carry_entry_ids(const YamlNode& old, YamlNode& fresh) {
  if (!old.is_collection() || !fresh.is_collection()) return;
  std::vector<std::pair<const YamlNode*, YamlNode*>> stack{{&old, &fresh}};
  // Per mapping, open addressing over the key texts of `old`: a slot holds
  // an entry of its text (1 + its place; 0: empty) and the last entry of
  // that text not yet taken; per entry, the one before it with that text.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> text_of, last, before;
  const std::hash<std::string_view> hash;
  while (!stack.empty()) {
    const auto [o, f] = stack.back();
    stack.pop_back();
    if (o->is_sequence() && f->is_sequence()) {
      for (size_t i = std::min(o->items.size(), f->items.size()); i-- > 0;)
        if (o->items[i].is_collection() && f->items[i].is_collection()) stack.push_back({&o->items[i], &f->items[i]});
      continue;
    }
    const size_t n = o->pairs.size();
    if (!o->is_mapping() || !f->is_mapping() || n == 0 || n >= kNone) continue;
    const MappingEntry* olds = o->pairs.begin();
    MappingEntry* entries = f->pairs.data();
    const size_t m = f->pairs.size();
    // Most often the keys stand where they stood, and a few new ones (of
    // other keys) follow them: each entry then takes the id of its place, as
    // the chains below would give it, without a look-up per entry.
    bool in_place = n <= m && m - n <= 8;
    for (size_t i = 0; in_place && i < n; ++i) in_place = keys_alike(olds[i].key, entries[i].key);
    for (size_t i = n; in_place && i < m; ++i)
      for (size_t j = 0; in_place && j < n; ++j) in_place = !keys_alike(olds[j].key, entries[i].key);
    if (in_place) {
      for (size_t i = 0; i < n; ++i) {
        entries[i].id = olds[i].id;
        if (olds[i].value.is_collection() && entries[i].value.is_collection())
          stack.push_back({&olds[i].value, &entries[i].value});
      }
      continue;
    }
    size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    text_of.assign(slots, 0);
    last.assign(slots, kNone);
    before.assign(n, kNone);
    // The slot of a text: its own, or the empty one where it would go.
    auto slot_of = [&](std::string_view text) {
      size_t s = hash(text) & (slots - 1);
      while (text_of[s] != 0 && std::string_view(olds[text_of[s] - 1].key.text) != text) s = (s + 1) & (slots - 1);
      return s;
    };
    for (uint32_t j = 0; j < n; ++j) {
      const size_t s = slot_of(std::string_view(olds[j].key.text));
      if (text_of[s] == 0) text_of[s] = j + 1;
      before[j] = std::exchange(last[s], j);
    }
    for (size_t i = m; i-- > 0;) {
      const size_t s = slot_of(std::string_view(entries[i].key.text));
      // Along the chain of that text, from the last; a match leaves it.
      for (uint32_t* link = &last[s]; *link != kNone; link = &before[*link]) {
        const MappingEntry& e = olds[*link];
        if (!keys_alike(e.key, entries[i].key)) continue;
        entries[i].id = e.id;
        if (e.value.is_collection() && entries[i].value.is_collection()) stack.push_back({&e.value, &entries[i].value});
        *link = before[*link];
        break;
      }
    }
  }
}

// The part of a document an edit can change the aliases of: the nodes of
// one scope (a file read at one place), which lie below `parent` (the
// directive or listing that reads them; none: the main text, from the
// root). An alias binds only within its own scope and a scope never lies
// below another's node twice, so no alias outside changes with the edit.
struct EditRegion {
  std::vector<const YamlNode*> prefix;  // the root .. parent, entered first
  AnchorScope scope;
};

// The anchor names an edit can change the bindings of: those of the
// definitions it removes or brings, and of the aliases it brings. A few
// names are compared in place; many go through a hash set.
class NameSet {
 public:
  void add(std::string_view name) {
    if (!many_.empty()) {
      many_.insert(name);
      return;
    }
    if (std::find(few_.begin(), few_.end(), name) != few_.end()) return;
    few_.push_back(name);
    if (few_.size() > 8) {
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
  }
  bool contains(std::string_view name) const {
    if (!many_.empty()) return many_.contains(name);
    return std::find(few_.begin(), few_.end(), name) != few_.end();
  }
  bool empty() const noexcept { return few_.empty() && many_.empty(); }

 private:
  std::vector<std::string_view> few_;
  std::unordered_set<std::string_view, KeyedHash> many_;
};

// Document order as the anchor resolver reads it: a node is entered before
// its children (keys before values) and its anchor takes effect once it is
// complete, within its own file (AnchorScope). The overlay substitutes or
// leaves out subtrees. `on_alias(node, target, fresh)` is called for every
// alias met, with the definition it binds to (nullptr: none; the replaced
// node stands for its replacement) and whether it lies in the replacement;
// it returns false to stop. With a region, only its scope is walked, and
// the replacement whole. With `names`, only definitions and aliases of
// those names are looked at.
template <class OnAlias>
void walk_aliases(const YamlNode& root, const TreeOverlay* overlay, OnAlias&& on_alias,
                  const EditRegion* region = nullptr, const NameSet* names = nullptr) {
  struct Frame {
    const YamlNode* node;
    size_t next;
    bool whole;  // inside the replacement: every scope is walked
  };
  // (name, scope) -> its latest complete definition
  std::unordered_map<ScopedName, const YamlNode*, ScopedNameHash> bound;
  auto define = [&](const YamlNode* n, const AnchorScope& own) {
    if (names && !names->contains(*n->anchor())) return;
    bound[ScopedName{*n->anchor(), own}] = overlay && n == overlay->replacement ? overlay->replaced : n;
  };
  std::vector<Frame> stack;
  ScopeTrail trail;
  std::unordered_set<const YamlNode*> removed_set;
  if (overlay && overlay->removed.size() > 8) removed_set.insert(overlay->removed.begin(), overlay->removed.end());
  auto resolve = [&](const YamlNode* n) -> const YamlNode* {
    if (!overlay) return n;
    if (n == overlay->replaced) return overlay->replacement;
    if (!removed_set.empty()) return removed_set.contains(n) ? nullptr : n;
    for (const YamlNode* r : overlay->removed)
      if (r == n) return nullptr;
    return n;
  };
  auto enter = [&](const YamlNode* n, bool whole) -> bool {
    const AnchorScope own = trail.enter(*n);
    whole = whole || (overlay && n == overlay->replacement);
    if (region && !whole && (own != region->scope || n->source())) {
      // Another scope's node, or a directive whose content is another
      // scope: only a directive's own anchor counts here.
      trail.leave();
      if (own == region->scope && n->anchor()) define(n, own);
      return true;
    }
    if (n->is_alias() && (!names || names->contains(n->text))) {
      auto it = bound.find(ScopedName{n->text, own});
      if (!on_alias(*n, it == bound.end() ? nullptr : it->second, whole)) return false;
    }
    stack.push_back({n, 0, whole});
    return true;
  };
  // From the region's parent (entered, not walked: its children are), or
  // from the root.
  const bool from_parent = region && !region->prefix.empty();
  if (from_parent) {
    for (const YamlNode* n : region->prefix) trail.enter(*n);
    stack.push_back({region->prefix.back(), 0, false});
  } else {
    const YamlNode* start = resolve(&root);
    if (!start || !enter(start, false)) return;
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    const YamlNode& n = *f.node;
    const size_t count = n.is_sequence() ? n.items.size() : n.is_mapping() ? 2 * n.pairs.size() : 0;
    if (f.next >= count) {
      if (from_parent && stack.size() == 1) break;
      const AnchorScope own = trail.leave();
      if (n.anchor()) define(&n, own);
      stack.pop_back();
      continue;
    }
    const size_t slot = f.next++;
    const YamlNode* child = n.is_sequence() ? &n.items[slot]
                            : slot % 2 == 0 ? &n.pairs[slot / 2].key
                                            : &n.pairs[slot / 2].value;
    const bool whole = f.whole;
    child = resolve(child);
    if (child && !enter(child, whole)) return;
  }
}

// The nodes from `root` down to `target`, both included; empty when
// `target` is not in that tree. A plain search, no scopes.
std::vector<const YamlNode*> chain_to(const YamlNode& root, const YamlNode& target) {
  struct Frame {
    const YamlNode* node;
    size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const YamlNode& n = *f.node;
    if (&n == &target) {
      std::vector<const YamlNode*> out;
      out.reserve(stack.size());
      for (const Frame& x : stack) out.push_back(x.node);
      return out;
    }
    const size_t count = n.is_sequence() ? n.items.size() : n.is_mapping() ? 2 * n.pairs.size() : 0;
    if (f.next >= count) {
      stack.pop_back();
      continue;
    }
    const size_t slot = f.next++;
    stack.push_back({n.is_sequence() ? &n.items[slot] : slot % 2 == 0 ? &n.pairs[slot / 2].key
                                                                       : &n.pairs[slot / 2].value,
                     0});
  }
  return {};
}

// The region of the edit the overlay describes (every edited node in one
// scope, below one parent), or nothing: the whole document is walked.
std::optional<EditRegion> edit_region(const YamlNode& root, const TreeOverlay& overlay) {
  const YamlNode* first = overlay.replaced ? overlay.replaced
                          : overlay.removed.empty() ? nullptr
                                                    : overlay.removed.front();
  if (!first) return std::nullopt;
  std::vector<const YamlNode*> chain = chain_to(root, *first);
  if (chain.empty()) return std::nullopt;
  ScopeTrail trail;
  std::vector<AnchorScope> owns;
  owns.reserve(chain.size());
  for (const YamlNode* n : chain) owns.push_back(trail.enter(*n));
  EditRegion region;
  region.scope = owns.back();
  // Removed siblings of another scope (entries of a listing): walk it all.
  if (overlay.removed.size() > 1) {
    if (chain.size() < 2) return std::nullopt;
    for (const YamlNode* r : overlay.removed)
      if (trail.leave(), trail.enter(*r) != region.scope) return std::nullopt;
  }
  size_t k = owns.size() - 1;
  while (k > 0 && owns[k - 1] == region.scope && !chain[k - 1]->source()) --k;
  region.prefix.assign(chain.begin(), chain.begin() + static_cast<ptrdiff_t>(k));
  return region;
}

std::string_view standard_suffix(std::string_view tag) {
  return tag.starts_with("!!") ? tag.substr(2) : tag.substr(std::string_view("tag:yaml.org,2002:").size());
}

bool same_resolution(const ResolvedScalar& a, const ResolvedScalar& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ResolvedKind::Null: return true;
    case ResolvedKind::Bool: return a.truth == b.truth;
    case ResolvedKind::Int: return a.int_value == b.int_value;
    case ResolvedKind::Float:
      return a.float_value == b.float_value || (a.float_value != a.float_value && b.float_value != b.float_value);
    case ResolvedKind::BigInt: return a.radix == b.radix && a.text == b.text;
    default: return a.text == b.text;
  }
}

bool has_anchor(const YamlNode& root) {
  return any_in_tree(root, [](const YamlNode& n) { return n.has_extra() && n.anchor(); });
}

// An edit that removes no definition and brings in no alias leaves every
// alias of the document bound as it was: the aliases that remain keep every
// definition before them, and new definitions only add to those. Told from
// the edited subtrees alone, whatever the size of the document.
bool keeps_every_alias_bound(const TreeOverlay& overlay) {
  for (const YamlNode* r : overlay.removed)
    if (has_anchor(*r)) return false;
  if (!overlay.replaced) return true;
  const YamlNode& old = *overlay.replaced;
  const YamlNode& fresh = *overlay.replacement;
  // The replacement stands where the old node stood: its own anchor, the
  // same name, is the same definition at the same place. Any other
  // definition it brings may be nearer to an alias after it.
  if (old.anchor() != fresh.anchor()) return false;
  auto below_has_anchor = [](const YamlNode& n) {
    for (const YamlNode& i : n.items)
      if (has_anchor(i)) return true;
    for (const MappingEntry& e : n.pairs)
      if (has_anchor(e.key) || has_anchor(e.value)) return true;
    return false;
  };
  return !below_has_anchor(old) && !any_in_tree(fresh, [&](const YamlNode& n) {
    return n.is_alias() || (&n != &fresh && n.has_extra() && n.anchor());
  });
}

// `slot` as it was loaded, when only its own anchor and comments were
// edited since (they are put back), or nothing was; moved out of `slot`.
// Nothing when an edit lies below it.
std::optional<YamlNode> loaded_form_of(YamlNode& slot) {
  const OwnFields* before = slot.fields_before_edit();
  if (slot.comments().modified && !before) return std::nullopt;
  for (const YamlNode& i : slot.items)
    if (subtree_is_modified(i)) return std::nullopt;
  for (const MappingEntry& e : slot.pairs)
    if (subtree_is_modified(e.key) || subtree_is_modified(e.value)) return std::nullopt;
  std::optional<YamlNode> out(std::move(slot));
  if (before) {
    OwnFields fields = *before;
    NodeExtra& x = out->extra();
    x.fields_before_edit.reset();
    x.anchor = std::move(fields.anchor);
    x.comments = std::move(fields.comments);
    x.comments.modified = false;
  }
  return out;
}

std::optional<EditError> check_overlay(const YamlNode& root, const TreeOverlay& overlay) {
  if (keeps_every_alias_bound(overlay)) return std::nullopt;
  if (auto name = rebound_alias(root, overlay)) return anchor_removal_error(*name);
  return std::nullopt;
}

}  // namespace

std::string anchor_removal_message(std::string_view name) {
  std::string m = "deleting this node would remove anchor '&";
  m.append(name);
  m.append("', still referenced by an alias '*");
  m.append(name);
  m.append("' elsewhere; the result would not re-parse. Remove or rewrite the alias first.");
  return m;
}

EditError anchor_removal_error(std::string_view name) {
  return EditError{EditErrorKind::ValueError, anchor_removal_message(name)};
}

std::optional<std::string> rebound_alias(const YamlNode& root, const TreeOverlay& overlay) {
  // Only an alias of a name whose definitions change, or one the edit
  // brings, can come to refer to another definition.
  NameSet names;
  bool brings_alias = false;
  auto add_names = [&](const YamlNode& subtree, bool with_root, bool with_aliases) {
    walk_tree(subtree, [&](const YamlNode& n) {
      if (with_aliases && n.is_alias()) {
        names.add(n.text);
        brings_alias = true;
      } else if (n.has_extra() && n.anchor() && (with_root || &n != &subtree)) {
        names.add(*n.anchor());
      }
    });
  };
  for (const YamlNode* r : overlay.removed) add_names(*r, true, false);
  if (overlay.replaced) {
    // The replacement's own anchor, the same name, is the same definition.
    const bool own_kept = overlay.replaced->anchor() == overlay.replacement->anchor();
    add_names(*overlay.replaced, !own_kept, false);
    add_names(*overlay.replacement, !own_kept, true);
  }
  if (names.empty()) return std::nullopt;
  const std::optional<EditRegion> region = edit_region(root, overlay);
  const EditRegion* within = region ? &*region : nullptr;
  struct Binding {
    const YamlNode* alias;
    const YamlNode* target;
  };
  std::vector<Binding> before;
  walk_aliases(
      root, nullptr,
      [&](const YamlNode& a, const YamlNode* target, bool) {
        before.push_back({&a, target});
        return true;
      },
      within, &names);
  // Without such an alias before, none can change its binding.
  if (before.empty() && !brings_alias) return std::nullopt;
  // A definition inside the replacement at the place of one inside the
  // replaced node is that definition (the node kept there, or given anew);
  // so is one elsewhere in it written as that one was (the node moved), or,
  // where the replacement holds only the replaced node's own definitions,
  // the only one of its name where the replaced node held only that one
  // (the node moved or renamed, and edited).
  auto only_one = [](const YamlNode& tree, const YamlNode& def) {
    size_t count = 0;
    walk_tree(tree, [&](const YamlNode& n) {
      count += n.has_extra() && n.anchor() && *n.anchor() == *def.anchor();
      return count > 1 ? Walk::Stop : Walk::Into;
    });
    return count == 1;
  };
  auto same_place = [&](const YamlNode* was, const YamlNode* now) {
    if (!overlay.replaced || !was || !now) return false;
    std::optional<NodePath> a = path_of_node(*overlay.replaced, *was);
    if (!a) return false;
    std::optional<NodePath> b = path_of_node(*overlay.replacement, *now);
    return b && (a == b || nodes_written_alike(*was, *now) ||
                 (overlay.own_definitions && only_one(*overlay.replaced, *was) &&
                  only_one(*overlay.replacement, *now)));
  };
  // The aliases that stay are met in the same order after the edit.
  size_t next = 0;
  std::optional<std::string> found;
  walk_aliases(
      root, &overlay,
      [&](const YamlNode& a, const YamlNode* target, bool fresh) {
        if (fresh) {
          if (target) return true;
        } else {
          while (next < before.size() && before[next].alias != &a) ++next;
          if (next == before.size()) return true;
          const YamlNode* was = before[next++].target;
          if (!was || was == target || same_place(was, target)) return true;
        }
        found = a.text;
        return false;
      },
      within, &names);
  return found;
}

std::vector<std::string> dangling_alias_names(const YamlNode& root) {
  std::vector<std::string> out;
  std::unordered_map<std::string_view, bool, KeyedHash> seen;
  walk_aliases(root, nullptr, [&](const YamlNode& a, const YamlNode* target, bool) {
    if (!target && seen.emplace(a.text, true).second) out.push_back(a.text.str());
    return true;
  });
  return out;
}

bool contains_aliases(const YamlNode& root) {
  bool any = false;
  walk_aliases(root, nullptr, [&](const YamlNode&, const YamlNode*, bool) {
    any = true;
    return false;
  });
  return any;
}

std::optional<uint32_t> node_depth(const YamlNode& root, const YamlNode& target) {
  std::optional<uint32_t> found;
  walk_tree(root, [&](const YamlNode& n, uint32_t depth) {
    if (&n != &target) return Walk::Into;
    found = depth;
    return Walk::Stop;
  });
  return found;
}

bool tag_keeps_value(std::string_view tag, const YamlNode& node, ResolverMode mode) {
  if (!is_standard_tag(tag)) return true;
  const std::string_view suffix = standard_suffix(tag);
  const bool collection_tag =
      suffix == "seq" || suffix == "map" || suffix == "omap" || suffix == "set" || suffix == "pairs";
  switch (node.kind) {
    case NodeKind::Sequence: return suffix == "seq";
    case NodeKind::Mapping: return suffix == "map";
    case NodeKind::Alias: return false;
    case NodeKind::Scalar:
    case NodeKind::Null: {
      if (collection_tag || suffix == "merge") return false;
      // A Null is written as nothing: it reads as the empty plain text.
      std::string_view text = node.is_scalar() ? std::string_view(node.text) : std::string_view();
      ScalarStyle style = node.is_scalar() ? node.scalar_style : ScalarStyle::Plain;
      ResolvedScalar tagged = resolve_scalar_owned(mode, text, style, tag);
      ResolvedScalar untagged = resolve_scalar_owned(mode, text, style, std::nullopt);
      if (node.is_null()) return tagged.kind == ResolvedKind::Null;
      // A type tag over text of another type ("!!int x") reads back only
      // because this loader is lenient; other processors refuse it.
      if ((suffix == "int" && tagged.kind != ResolvedKind::Int && tagged.kind != ResolvedKind::BigInt) ||
          (suffix == "float" && tagged.kind != ResolvedKind::Float) ||
          (suffix == "bool" && tagged.kind != ResolvedKind::Bool) ||
          (suffix == "null" && tagged.kind != ResolvedKind::Null))
        return false;
      return same_resolution(tagged, untagged);
    }
  }
  return false;
}

YamlNode replacement_node(const YamlNode& old, YamlNode fresh, ResolverMode mode) {
  const Comments& oc = old.comments();
  Comments& c = fresh.edit_comments();
  c.head = oc.head;
  c.foot = oc.foot;
  c.inline_ = oc.inline_;
  c.inline_spaces = oc.inline_spaces;
  fresh.value_pad = old.value_pad;
  c.inline_before_value = oc.inline_before_value;
  c.inline_after_value = oc.inline_after_value;
  c.inline_after_spaces = oc.inline_after_spaces;
  c.modified = true;
  fresh.set_anchor(old.anchor());
  fresh.set_tag(old.tag() && tag_keeps_value(*old.tag(), fresh, mode) ? old.tag() : std::nullopt);
  return fresh;
}

YamlNode placed_copy(const YamlNode& n) {
  YamlNode copy = clone_node(n);
  walk_tree(copy, [](YamlNode& x) {
    if (x.has_extra() && x.anchor()) x.set_anchor(std::nullopt);
  });
  if (copy.has_extra()) copy.set_comments(Comments{});
  if (copy.source()) copy.extra().source->placed = true;  // see directive_fields_edited
  copy.edit_comments().modified = true;
  return copy;
}

std::optional<EditError> replace_node(YamlNode& root, YamlNode& slot, YamlNode fresh, ResolverMode mode,
                                      bool own_definitions) {
  // The replacement keeps the replaced node's anchor (and a tag that keeps
  // its value), which an alias cannot carry: a copy of what the alias reads
  // there takes its place.
  if (fresh.is_alias() && slot.has_extra() && (slot.anchor() || slot.tag())) {
    if (const YamlNode* to = AnchorResolver::target_at(root, slot, fresh.text)) fresh = placed_copy(*to);
  }
  YamlNode node = replacement_node(slot, std::move(fresh), mode);
  if (&slot == &root) keep_document_fields(slot, node);
  // As it was: no edit, so no mark (which a save inside content that no
  // file holds would refuse).
  if (nodes_written_alike(node, slot)) return std::nullopt;
  // Back to the node as loaded: that node again, with no mark, so the file
  // is not written (nor a save refused) for an edit that was undone.
  const YamlNode* loaded = slot.loaded_before_edit();
  const bool restores = loaded && nodes_written_alike(node, *loaded);
  // Before the alias rule, which finds a definition of the replacement at
  // the place of one it replaces by its path.
  if (!restores) carry_entry_ids(slot, node);
  TreeOverlay overlay;
  overlay.replaced = &slot;
  overlay.replacement = restores ? loaded : &node;
  overlay.own_definitions = own_definitions && !restores;
  if (auto err = check_overlay(root, overlay)) return err;
  if (restores) {
    YamlNode back = slot.extra().loaded.take();
    carry_entry_ids(slot, back);
    YamlNode old = std::move(slot);
    slot = std::move(back);
    drop_node_tree(std::move(old));
    drop_node_tree(std::move(node));
    return std::nullopt;
  }
  if (&slot != &root) {
    if (loaded) node.extra().loaded = std::move(slot.extra().loaded);
    // An alias's loaded form given by the caller (what it read) is kept.
    else if (slot.is_alias() && node.loaded_form()) {
      // What the slot read before a save wrote over it: still what a merge
      // or an alias that read it was given.
    } else if (slot.loaded_form()) node.extra().loaded = std::move(slot.extra().loaded);
    else if (auto as_loaded = loaded_form_of(slot)) node.extra().loaded.set(std::move(*as_loaded));
  }
  YamlNode old = std::move(slot);
  slot = std::move(node);
  drop_node_tree(std::move(old));
  return std::nullopt;
}

void keep_document_fields(const YamlNode& old_root, YamlNode& fresh) {
  fresh.explicit_start = old_root.explicit_start;
  fresh.set_directives(old_root.directives());
  fresh.leading_bom = old_root.leading_bom;
  fresh.explicit_end = old_root.explicit_end;
  fresh.set_empty_documents(old_root.empty_documents());
  // Texts of the new root may have been taken from the old tree.
  if (old_root.kept_text()) fresh.keep_text(old_root.kept_text());
}

void replace_whole_node(YamlNode& root, YamlNode& slot, YamlNode fresh) {
  if (&slot == &root) keep_document_fields(slot, fresh);
  fresh.edit_comments().modified = true;
  carry_entry_ids(slot, fresh);
  YamlNode old = std::move(slot);
  slot = std::move(fresh);
  drop_node_tree(std::move(old));
}

std::optional<EditError> assign_sequence_item(YamlNode& root, YamlNode& seq, uint64_t index, YamlNode fresh,
                                              ResolverMode mode) {
  if (!seq.is_sequence()) return EditError{EditErrorKind::TypeError, std::string(kNotCollectionMessage)};
  if (index >= seq.items.size()) return EditError{EditErrorKind::IndexError, std::string(kIndexOutOfRangeMessage)};
  return replace_node(root, seq.items[index], std::move(fresh), mode);
}

std::optional<EditError> delete_sequence_item(YamlNode& root, YamlNode& seq, uint64_t index) {
  if (!seq.is_sequence()) return EditError{EditErrorKind::TypeError, std::string(kNotCollectionMessage)};
  if (index >= seq.items.size()) return EditError{EditErrorKind::IndexError, std::string(kIndexOutOfRangeMessage)};
  TreeOverlay overlay;
  overlay.removed.push_back(&seq.items[index]);
  if (auto err = check_overlay(root, overlay)) return err;
  YamlNode old = std::move(seq.items[index]);
  seq.items.erase(seq.items.begin() + static_cast<ptrdiff_t>(index));
  mark_content_edited(seq);
  drop_node_tree(std::move(old));
  return std::nullopt;
}

std::optional<size_t> find_last_matching_entry(const YamlNode& map, const KeyPredicate& matches) {
  if (!map.is_mapping()) return std::nullopt;
  for (size_t i = map.pairs.size(); i-- > 0;)
    if (matches(map.pairs[i].key)) return i;
  return std::nullopt;
}

std::vector<size_t> find_matching_entries(const YamlNode& map, const KeyPredicate& matches) {
  std::vector<size_t> out;
  if (!map.is_mapping()) return out;
  for (size_t i = 0; i < map.pairs.size(); ++i)
    if (matches(map.pairs[i].key)) out.push_back(i);
  return out;
}

std::optional<EditError> assign_mapping_value(YamlNode& root, YamlNode& map, size_t entry, YamlNode fresh,
                                              ResolverMode mode) {
  if (!map.is_mapping()) return EditError{EditErrorKind::TypeError, std::string(kNotCollectionMessage)};
  if (entry >= map.pairs.size()) return EditError{EditErrorKind::KeyError, {}};
  return replace_node(root, map.pairs.value_at(entry), std::move(fresh), mode);
}

void append_mapping_entry(YamlNode& map, YamlNode key, YamlNode value) {
  key.edit_comments().modified = true;
  key.extra().appended = true;
  value.edit_comments().modified = true;
  map.pairs.push_back(MappingEntry{std::move(key), std::move(value)});
}

std::optional<EditError> delete_mapping_entries(YamlNode& root, YamlNode& map, std::span<const size_t> entries) {
  if (!map.is_mapping()) return EditError{EditErrorKind::TypeError, std::string(kNotCollectionMessage)};
  TreeOverlay overlay;
  overlay.removed.reserve(2 * entries.size());
  const NodeList<MappingEntry>& pairs = map.pairs;  // read alone: the key index stays
  for (size_t i : entries) {
    if (i >= pairs.size()) return EditError{EditErrorKind::KeyError, {}};
    overlay.removed.push_back(&pairs[i].key);
    overlay.removed.push_back(&pairs[i].value);
  }
  if (auto err = check_overlay(root, overlay)) return err;
  if (entries.empty()) return std::nullopt;
  std::vector<MappingEntry> dropped;
  if (entries.size() == 1) {
    // One entry, the usual case: the index over the keys is told, not dropped.
    dropped.push_back(map.pairs.remove_at(entries[0]));
  } else {
    NodeList<MappingEntry> kept;
    kept.reserve(map.pairs.size() - std::min(entries.size(), map.pairs.size()));
    size_t next = 0;
    for (size_t i = 0; i < map.pairs.size(); ++i) {
      if (next < entries.size() && entries[next] == i) {
        dropped.push_back(std::move(map.pairs[i]));
        while (next < entries.size() && entries[next] == i) ++next;
      } else {
        kept.push_back(std::move(map.pairs[i]));
      }
    }
    map.pairs = std::move(kept);
  }
  // Only entries added since loading gone: the entries are those loaded.
  bool only_added = !map.comments().modified;
  for (const MappingEntry& e : dropped) only_added = only_added && e.key.has_extra() && e.key.added_after_load();
  if (!only_added) mark_content_edited(map);
  for (MappingEntry& e : dropped) {
    drop_node_tree(std::move(e.key));
    drop_node_tree(std::move(e.value));
  }
  return std::nullopt;
}

void mark_content_edited(YamlNode& node) {
  NodeExtra& x = node.extra();
  x.comments.modified = true;
  x.fields_before_edit.reset();
  if (x.source) x.source->content_edited = true;
}

void begin_own_fields_edit(YamlNode& node) {
  if (node.comments().modified) return;  // kept at an earlier edit, or not restorable
  NodeExtra& x = node.extra();
  x.fields_before_edit.set(OwnFields{x.anchor, x.comments});
}

void end_own_fields_edit(YamlNode& node) {
  NodeExtra& x = node.extra();
  x.comments.modified = false;
  const OwnFields* before = x.fields_before_edit.get();
  if (before && x.anchor == before->anchor && x.comments == before->comments) {
    x.fields_before_edit.reset();
    return;
  }
  x.comments.modified = true;
  // A replaced node whose fields are now those of the node it replaced.
  if (const YamlNode* loaded = x.loaded.restorable(); loaded && nodes_written_alike(node, *loaded)) {
    YamlNode back = x.loaded.take();
    YamlNode old = std::move(node);
    node = std::move(back);
    drop_node_tree(std::move(old));
  }
}

void forget_loaded_forms(std::vector<YamlNode>& roots) {
  auto directive = [](const YamlNode& n) { return n.has_extra() && n.source(); };
  for (YamlNode& root : roots)
    walk_tree(root, [&](YamlNode& n) {
      if (!n.has_extra() || (!n.loaded_before_edit() && !n.fields_before_edit() && !n.added_after_load())) return;
      NodeExtra& x = n.extra();
      // What a directive read stays known, so that a merge or alias that read
      // it is never written out as its value; so does a form holding an
      // alias, which may have read one.
      auto reads = [&](const YamlNode& m) { return directive(m) || m.is_alias(); };
      if (const YamlNode* loaded = x.loaded.get(); loaded && any_in_tree(*loaded, reads))
        x.loaded.mark_written_over();
      else
        x.loaded.reset();
      x.fields_before_edit.reset();
      x.appended = false;
    });
}

std::optional<EditError> replace_document(std::vector<YamlNode>& roots, uint64_t index, YamlNode fresh) {
  if (index >= roots.size()) return EditError{EditErrorKind::IndexError, std::string(kIndexOutOfRangeMessage)};
  replace_whole_node(roots[index], roots[index], std::move(fresh));
  return std::nullopt;
}

std::optional<EditError> delete_document(RoundTripDocument& document, uint64_t index) {
  if (index >= document.docs.size())
    return EditError{EditErrorKind::IndexError, std::string(kIndexOutOfRangeMessage)};
  YamlNode gone = std::move(document.docs[index]);
  // A byte-order mark belongs to the stream, not to its first document.
  const bool bom = index == 0 && gone.leading_bom;
  document.docs.erase(document.docs.begin() + static_cast<ptrdiff_t>(index));
  // Without its kept text the document is re-emitted from the trees from now
  // on: this is the change mark of a removed document.
  if (bom && !document.docs.empty()) document.docs.front().leading_bom = true;
  document.source.reset();
  drop_node_tree(std::move(gone));
  return std::nullopt;
}

}  // namespace qf
