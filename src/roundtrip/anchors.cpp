/*
 * Binds YAML aliases to anchors by scope and copies aliased content out. Scopes come from
 * ScopeTrail as walk_document enters and leaves nodes: a node with an include source opens a new
 * content scope, and an alias binds only to a definition in its own scope that was completed
 * before the alias is entered. AnchorResolver records those bindings once per document; expand and
 * build_expanded_anchor_map then copy the targets under an alias-depth limit and a node budget
 * owned by the caller. walk_with_paths serves the path lookups at the end, and it reaches only
 * entries under scalar keys.
 */
#include "roundtrip/anchors.hpp"

#include <algorithm>
#include <unordered_set>

#include "roundtrip/document_order.hpp"
#include "support/hash.hpp"

namespace qf {

namespace {

// The seed is read once per hasher; first_unbound_alias uses this for its per-name map.
struct KeyedHash {
  uint64_t seed = process_hash_seed();
  size_t operator()(std::string_view s) const noexcept { return size_t(hash_bytes(s, seed)); }
};

// Pre-order with paths: only entries with scalar keys, KeyNode before Key.
// `visit(node, path)` returns false to stop.
template <class Visit>
void walk_with_paths(const YamlNode& root, Visit&& visit) {
  struct Frame {
    const YamlNode* node;
    size_t next;
    bool pushed;  // a path step for the current child is on the path
  };
  NodePath path;
  std::vector<Frame> stack;
  // The root is visited with an empty path, and returning false there stops the walk before any
  // child.
  if (!visit(root, path)) return;
  stack.push_back({&root, 0, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    // The path step for the child visited last is popped only when its frame is back on top, which
    // happens after that child's whole subtree is done.
    if (f.pushed) {
      path.pop_back();
      f.pushed = false;
    }
    const YamlNode& n = *f.node;
    const YamlNode* child = nullptr;
    if (n.is_sequence()) {
      if (f.next < n.items.size()) {
        path.push_back(PathSegment::index_step(f.next));
        child = &n.items[f.next++];
      }
    } else if (n.is_mapping()) {
      while (f.next < 2 * n.pairs.size() && !n.pairs[f.next / 2].key.is_scalar()) f.next += 2;
      if (f.next < 2 * n.pairs.size()) {
        const MappingEntry& e = n.pairs[f.next / 2];
        if (f.next % 2 == 0) {
          // The key is visited before its value, under a step made with the flag set; the value's
          // step is made without it.
          path.push_back(PathSegment::key_step_for(e, true));
          child = &e.key;
        } else {
          path.push_back(PathSegment::key_step_for(e));
          child = &e.value;
        }
        ++f.next;
      }
    }
    // With no children left the frame is dropped; its own step is popped by the parent frame on
    // the next round.
    if (!child) {
      stack.pop_back();
      continue;
    }
    f.pushed = true;
    // `f` is not used after the push, which may move the stack's storage.
    if (!visit(*child, path)) return;
    stack.push_back({child, 0, false});
  }
}

// Document order (walk_document) with each node's own scope.
template <class Enter, class Leave>
void walk_scoped(const YamlNode& root, Enter&& enter, Leave&& leave) {
  ScopeTrail trail;
  walk_document(
      root, [&](const YamlNode& n) { enter(n, trail.enter(n)); }, [&](const YamlNode& n) { leave(n, trail.leave()); });
}

// A dangling alias becomes a null node at the alias's place.
YamlNode placeholder(const YamlNode& of) { return YamlNode::null_at(of.span); }

// A secret or an environment value, directly or through included files: no
// file holds its value, so a copy written anywhere must be its directive.
bool stands_for_a_value(const YamlNode& n) {
  if (!n.source()) return false;
  // The walk follows the first inner source at each level down to the innermost, and a matching
  // tag at any level counts.
  for (const IncludeSource* s = &*n.source();; s = &s->inner.front()) {
    if (s->tag == "!secret" || s->tag == "!env_var") return true;
    if (s->inner.empty()) return false;
  }
}

// Builds an iterative deep copy of `root` into result.node. Every node written costs one unit of
// budget, dangling placeholders included. On the first error, the partly built node is returned
// together with that error. `detach` makes a copy meant as new text: comments, style and tag are
// carried over, and each end is collapsed to its start.
ExpansionResult expand(const YamlNode& root, const AnchorResolver& resolver, ExpansionBudget& budget, bool detach) {
  ExpansionResult result;
  struct Job {
    const YamlNode* src;
    YamlNode* dst;
    // Depth is passed to the children, so nested aliases add up along a path. For example, alias A
    // targets a mapping holding alias B, which targets a scalar: B's target is reached at depth 2.
    uint32_t depth;  // alias expansions between the start and src
  };
  std::vector<Job> stack;
  stack.push_back({&root, &result.node, 0});
  while (!stack.empty()) {
    Job job = stack.back();
    stack.pop_back();
    const YamlNode* src = job.src;
    uint32_t depth = job.depth;
    // Follows a chain of aliases to its end; an alias with no recorded target stops the chain and
    // is copied as dangling.
    while (src->is_alias()) {
      const YamlNode* t = resolver.target(*src);
      if (!t) break;
      if (depth + 1 > kMaxAliasExpansionDepth) {
        result.error = ExpansionError{"alias expansion exceeded the maximum alias depth of " +
                                          std::to_string(kMaxAliasExpansionDepth),
                                      src->span};
        return result;
      }
      ++depth;
      src = t;
    }
    // The budget is checked only after the alias chain is resolved, so hops cost nothing; only
    // nodes written consume it.
    if (budget.remaining == 0) {
      result.error = ExpansionError{expansion_budget_message(), src->span};
      return result;
    }
    --budget.remaining;
    YamlNode& d = *job.dst;
    if (src->is_alias()) {  // dangling
      d = placeholder(*src);
      if (detach) {
        d.set_comments(src->comments());
        d.set_tag(src->tag());
      }
      continue;
    }
    d.kind = src->kind;
    d.span = src->span;
    // A copy for conversion keeps the whole location of what it copies (a
    // value made from it reports where its node ends); a detached copy is
    // new text, so its end is its start.
    d.end_offset = detach ? src->span.offset : src->end_offset;
    d.end_line = detach ? src->span.line : src->end_line;
    d.end_column = detach ? src->span.column : src->end_column;
    d.set_tag(src->tag());
    if (src->is_scalar()) {
      d.text = src->text;
      d.scalar_style = src->scalar_style;
      // For a conversion copy, a scalar keeps only its raw comment text.
      if (!detach && src->comments().raw) d.edit_comments().raw = src->comments().raw;
    }
    if (detach) {
      d.set_comments(src->comments());
      d.style = src->style;
      if (stands_for_a_value(*src)) {
        // Its directive's fields are those it is copied with.
        IncludeSource record = *src->source();
        record.directive_fields = IncludedRootFields{};
        record.directive_fields->comments = d.comments();
        d.set_source(std::move(record));
      }
    } else if (src->is_scalar() || src->is_null()) {
      d.style = src->style;
    }
    if (!src->items.empty()) {
      d.items.resize(src->items.size());
      // Children are pushed in reverse so they pop in document order; each key is pushed after its
      // value, so the key is copied first.
      for (size_t i = src->items.size(); i-- > 0;) stack.push_back({&src->items[i], &d.items[i], depth});
    }
    if (!src->pairs.empty()) {
      d.pairs.resize(src->pairs.size());
      for (size_t i = src->pairs.size(); i-- > 0;) {
        stack.push_back({&src->pairs[i].value, &d.pairs[i].value, depth});
        stack.push_back({&src->pairs[i].key, &d.pairs[i].key, depth});
      }
    }
  }
  return result;
}

}  // namespace

// Combines the inclusion pointer's identity with the file id, so equal scopes hash alike.
size_t AnchorScopeHash::operator()(const AnchorScope& s) const noexcept {
  return size_t(hash_detail::mix(reinterpret_cast<uintptr_t>(s.inclusion) ^ 0x9e3779b97f4a7c15ull,
                                 uint64_t(s.file) + 0xa0761d6478bd642full));
}

size_t ScopedNameHash::operator()(const ScopedName& k) const noexcept {
  return size_t(hash_bytes(k.name, seed) ^ AnchorScopeHash{}(k.scope));
}

// The own scope is the parent's content scope, unless the parent places children by position; then
// it is this node's file with the parent's inclusion. A node with a source opens a content scope
// keyed by itself and the innermost target file. With no target file, it falls back to its own
// file and marks its children as placed by position.
NodeScopes node_scopes(const NodeScopes* parent, const YamlNode& node) {
  NodeScopes s;
  if (parent)
    s.own = parent->children_by_position ? AnchorScope{node.span.file_id, parent->content.inclusion} : parent->content;
  s.content = s.own;
  if (const std::optional<IncludeSource>& source = node.source()) {
    // The directive is written in the enclosing file; what it stands for is
    // the included file's text, read at this place.
    const IncludeSource& inner = source->innermost();
    s.content = AnchorScope{inner.target_file_id.value_or(node.span.file_id), &node};
    s.children_by_position = !inner.target_file_id;
  }
  return s;
}

// A node with no source under a level not placed by position pushes no level. It only raises the
// enclosing level's `open` count, so leave_scoped can pair it. With no level at all, the main-text
// scope is returned and nothing is recorded.
AnchorScope ScopeTrail::enter_scoped(const YamlNode& node) {
  static const NodeScopes kMainText{};
  const NodeScopes& around = levels_.empty() ? kMainText : levels_.back().scopes;
  if (!around.children_by_position && !node.source()) {
    if (!levels_.empty()) ++levels_.back().open;
    return around.content;
  }
  NodeScopes scopes = node_scopes(&around, node);
  levels_.push_back(Level{scopes, 0});
  return scopes.own;
}

// Mirrors enter_scoped. A nonzero `open` means a plain node is leaving, so the level's content
// scope is given back; at zero, the level's own node leaves and the level is popped. This needs
// leaves to match enters one for one.
AnchorScope ScopeTrail::leave_scoped() {
  Level& level = levels_.back();
  if (level.open > 0) {
    --level.open;
    return level.scopes.content;
  }
  const AnchorScope own = level.scopes.own;
  levels_.pop_back();
  return own;
}

std::string expansion_budget_message() {
  return "alias expansion exceeded the budget of " + std::to_string(kAliasExpansionBudget) + " nodes";
}

AnchorResolver::AnchorResolver(const std::vector<YamlNode>& roots) {
  for (const YamlNode& r : roots) add_document(r);
}

void AnchorResolver::add_document(const YamlNode& root) {
  // Per name and scope, the latest complete definition: an alias binds
  // within the file whose text holds it, never to an anchor of content that
  // a directive brought in from another file.
  std::unordered_map<ScopedName, const YamlNode*, ScopedNameHash> bound;
  walk_scoped(
      root,
      [&](const YamlNode& n, const AnchorScope& own) {
        // An alias is resolved when entered, so a definition that encloses it or comes after it
        // never binds. An unbound alias gets no entry in targets_.
        if (!n.is_alias() || bound.empty()) return;
        auto it = bound.find(ScopedName{n.text, own});
        if (it != bound.end()) targets_[&n] = it->second;
      },
      [&](const YamlNode& n, const AnchorScope& own) {
        // A definition takes effect once its node is complete.
        if (n.anchor()) bound[ScopedName{*n.anchor(), own}] = &n;
      });
}

const YamlNode* AnchorResolver::target(const YamlNode& alias) const {
  auto it = targets_.find(&alias);
  return it == targets_.end() ? nullptr : it->second;
}

const YamlNode* AnchorResolver::final_target(const YamlNode& node) const {
  const YamlNode* n = &node;
  for (uint32_t i = 0; n && n->is_alias(); ++i) {
    // Returns null when a hop has no target or the chain runs past the depth limit.
    if (i > kMaxAliasExpansionDepth) return nullptr;
    n = target(*n);
  }
  return n;
}

// Returns null when `at` is not in `root` or no definition of the name in its scope completes
// first. Definitions after `at` are ignored through `reached`, although the walk still runs to the
// end.
const YamlNode* AnchorResolver::target_at(const YamlNode& root, const YamlNode& at, std::string_view name) {
  // The last definition of the name in the scope of `at`, complete before
  // `at` is entered.
  std::unordered_map<AnchorScope, const YamlNode*, AnchorScopeHash> defs;  // latest per scope
  const YamlNode* bound = nullptr;
  bool reached = false;
  walk_scoped(
      root,
      [&](const YamlNode& n, const AnchorScope& own) {
        if (reached || &n != &at) return;
        reached = true;
        auto it = defs.find(own);
        if (it != defs.end()) bound = it->second;
      },
      [&](const YamlNode& n, const AnchorScope& own) {
        if (reached || !n.anchor() || *n.anchor() != name) return;
        defs[own] = &n;
      });
  return bound;
}

std::optional<AnchorResolver::OtherScopeDefinition> AnchorResolver::other_scope_definition_at(
    const YamlNode& root, const YamlNode& at, std::string_view name) {
  if (target_at(root, at, name)) return std::nullopt;
  // None in the alias's scope: the latest one complete before it is another's.
  std::optional<OtherScopeDefinition> last;
  std::optional<AnchorScope> at_scope;
  walk_scoped(
      root,
      [&](const YamlNode& n, const AnchorScope& own) {
        if (!at_scope && &n == &at) at_scope = own;
      },
      [&](const YamlNode& n, const AnchorScope& own) {
        // Any scope counts here. The third field is only a placeholder until it is set to the
        // alias's scope below.
        if (!at_scope && n.anchor() && *n.anchor() == name) last = OtherScopeDefinition{&n, own, own};
      });
  // Empty when `at` is never reached or no definition of the name completes before it.
  if (!at_scope || !last) return std::nullopt;
  last->alias_scope = *at_scope;
  return last;
}

// Finds the first alias, in document order, with no completed definition of its name in its own
// scope. As a hint, it reports the scope of the latest completed definition of that name in any
// scope.
std::optional<UnboundAlias> first_unbound_alias(const YamlNode& root) {
  std::unordered_set<ScopedName, ScopedNameHash> bound;
  // Per name, the scope of its latest completed definition.
  std::unordered_map<std::string_view, AnchorScope, KeyedHash> latest;
  std::optional<UnboundAlias> found;
  walk_scoped(
      root,
      [&](const YamlNode& n, const AnchorScope& own) {
        if (found || !n.is_alias()) return;
        if (bound.contains(ScopedName{n.text, own})) return;
        auto it = latest.find(n.text);
        found = UnboundAlias{&n, own, it == latest.end() ? std::nullopt : std::optional<AnchorScope>(it->second)};
      },
      [&](const YamlNode& n, const AnchorScope& own) {
        if (found || !n.anchor()) return;
        bound.insert(ScopedName{*n.anchor(), own});
        latest[*n.anchor()] = own;
      });
  return found;
}

ExpansionResult expand_aliases(const YamlNode& node, const AnchorResolver& resolver, ExpansionBudget& budget) {
  return expand(node, resolver, budget, false);
}

ExpansionResult expand_aliases_for_detach(const YamlNode& node, const AnchorResolver& resolver,
                                          ExpansionBudget& budget) {
  return expand(node, resolver, budget, true);
}

const YamlNode* ExpandedAnchorMap::expanded(const YamlNode& alias) const {
  // Copies are keyed by final target, so every alias ending at the same node shares one copy.
  const YamlNode* t = resolver_.final_target(alias);
  if (!t) return nullptr;
  auto it = copies_.find(t);
  return it == copies_.end() ? nullptr : &it->second;
}

// A single budget covers all roots and targets, and each distinct final target is expanded once.
// On the first failure, the map built so far is returned with the error.
ExpandedAnchorMapBuild build_expanded_anchor_map(const std::vector<YamlNode>& roots) {
  ExpandedAnchorMapBuild b;
  b.map.resolver_ = AnchorResolver(roots);
  ExpansionBudget budget;
  for (const YamlNode& root : roots) {
    std::vector<const YamlNode*> targets;
    walk_document(
        root,
        [&](const YamlNode& n) {
          // An alias with no final target, whether dangling or with too long a chain, gets no
          // copy.
          if (n.is_alias())
            if (const YamlNode* t = b.map.resolver_.final_target(n)) targets.push_back(t);
        },
        [](const YamlNode&) {});
    for (const YamlNode* t : targets) {
      if (b.map.copies_.count(t)) continue;
      ExpansionResult r = expand_aliases(*t, b.map.resolver_, budget);
      if (!r.ok()) {
        b.error = std::move(r.error);
        return b;
      }
      b.map.copies_.emplace(t, std::move(r.node));
    }
  }
  return b;
}

std::optional<NodePath> find_anchor_definition(const YamlNode& root, std::string_view name, const YamlNode* alias) {
  // Without an alias, returns the first node in pre-order carrying the name, whatever its scope.
  if (!alias) {
    std::optional<NodePath> found;
    walk_with_paths(root, [&](const YamlNode& n, const NodePath& path) {
      if (n.anchor() && *n.anchor() == name) {
        found = path;
        return false;
      }
      return true;
    });
    return found;
  }
  // The definition the alias refers to, then its path.
  AnchorResolver resolver;
  // This resolver covers `root` alone, so the alias must lie inside it to resolve.
  resolver.add_document(root);
  const YamlNode* target = resolver.target(*alias);
  if (!target) return std::nullopt;
  // Yields nullopt when the target sits where walk_with_paths does not go, such as under a
  // non-scalar key.
  return path_of_node(root, *target);
}

std::optional<NodePath> path_of_node(const YamlNode& root, const YamlNode& node) {
  std::optional<NodePath> found;
  walk_with_paths(root, [&](const YamlNode& n, const NodePath& path) {
    if (&n == &node) {
      found = path;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<NodePath> collect_aliases_with_paths(const YamlNode& root, std::string_view name) {
  std::vector<NodePath> out;
  walk_with_paths(root, [&](const YamlNode& n, const NodePath& path) {
    // Matches by name only, ignoring scope and binding.
    if (n.is_alias() && n.text == name) out.push_back(path);
    return true;
  });
  return out;
}

std::vector<NodePath> collect_aliases_of(const YamlNode& root, const YamlNode& anchored,
                                         const AnchorResolver& resolver) {
  std::vector<NodePath> out;
  walk_with_paths(root, [&](const YamlNode& n, const NodePath& path) {
    // Only aliases the resolver bound directly to `anchored` match; an alias reaching it through a
    // chain does not.
    if (n.is_alias() && resolver.target(n) == &anchored) out.push_back(path);
    return true;
  });
  return out;
}

std::vector<std::pair<std::string, NodePath>> collect_anchors_with_paths(const YamlNode& root) {
  std::vector<std::pair<std::string, NodePath>> out;
  walk_with_paths(root, [&](const YamlNode& n, const NodePath& path) {
    // Listed in pre-order; a name defined twice appears twice.
    if (n.anchor()) out.emplace_back(*n.anchor(), path);
    return true;
  });
  return out;
}

}  // namespace qf
