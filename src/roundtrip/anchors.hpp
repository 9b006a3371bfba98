// Anchors and aliases of source trees. An alias refers to the nearest
// preceding complete definition of its name within its own document (as the
// loaders read it); the resolver records that link for every alias, and
// expansion copies a subtree with every alias replaced by a copy of what it
// refers to, under an alias-depth limit and a node budget that fail loudly.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "roundtrip/ast.hpp"
#include "roundtrip/paths.hpp"
#include "scanner/token.hpp"
#include "support/hash.hpp"

namespace qf {

inline constexpr uint32_t kMaxAliasExpansionDepth = 100;
inline constexpr uint64_t kAliasExpansionBudget = 1'000'000;

// Where a node's anchor or alias name is written: a file of the tree, read
// at one place (each inclusion reads its file anew). An alias binds only to
// an anchor of its own scope, as the loaders read each file alone.
struct AnchorScope {
  uint32_t file = 0;                    // index into the document's file table
  const YamlNode* inclusion = nullptr;  // the directive node that read it; none: the main text
  friend bool operator==(const AnchorScope&, const AnchorScope&) = default;
};

// An anchor name within one scope: the key of the lookups that bind aliases,
// so that a name every file defines (`&defaults`) costs no search.
struct ScopedName {
  std::string_view name;
  AnchorScope scope;
  friend bool operator==(const ScopedName&, const ScopedName&) = default;
};
struct ScopedNameHash {
  uint64_t seed = process_hash_seed();
  size_t operator()(const ScopedName& k) const noexcept;
};
struct AnchorScopeHash {
  size_t operator()(const AnchorScope& s) const noexcept;
};

// The scopes of one node: its own fields' (`own`) and its children's. Below
// a directive that reads no file as a whole (a secret, a directory listing)
// each child lies in the file it was read from.
struct NodeScopes {
  AnchorScope own;
  AnchorScope content;
  bool children_by_position = false;
};
NodeScopes node_scopes(const NodeScopes* parent, const YamlNode& node);

// The own scope of each node along a walk in document order. Only nodes
// that change scope (directive nodes, the children of a listing) cost a
// record, so a tree without directives is walked as before.
class ScopeTrail {
 public:
  // Enters `node`, a child of the node entered last and not yet left (or a
  // document root); returns its own scope.
  AnchorScope enter(const YamlNode& node) {
    if (levels_.empty() && !node.has_extra()) return AnchorScope{};  // the main text, no directive
    return enter_scoped(node);
  }
  // Leaves the node entered last; returns its own scope.
  AnchorScope leave() { return levels_.empty() ? AnchorScope{} : leave_scoped(); }

 private:
  AnchorScope enter_scoped(const YamlNode& node);
  AnchorScope leave_scoped();
  struct Level {
    NodeScopes scopes;  // of the node that made it
    uint32_t open = 0;  // nodes entered inside it that made no level and are not yet left
  };
  std::vector<Level> levels_;  // none: the main text
};

// For every alias node of the given roots (each root one document), the node
// it refers to. Borrows the trees: rebuild after any edit.
class AnchorResolver {
 public:
  AnchorResolver() = default;
  explicit AnchorResolver(const std::vector<YamlNode>& roots);
  void add_document(const YamlNode& root);

  // The anchored node an alias refers to; nullptr when its name has no
  // earlier definition in its document (or the node is not an alias of
  // these trees).
  const YamlNode* target(const YamlNode& alias) const;
  // Follows aliases until a non-alias node; nullptr on a dangling alias.
  const YamlNode* final_target(const YamlNode& node) const;
  // The node an alias `*name` standing in place of `at` (a node of the
  // document `root`) would refer to, in the scope of `at`, or nullptr.
  static const YamlNode* target_at(const YamlNode& root, const YamlNode& at, std::string_view name);
  // The last complete definition of `name` before `at` in another scope than
  // `at`'s, when none precedes it in its own; with both scopes.
  struct OtherScopeDefinition {
    const YamlNode* node;
    AnchorScope scope;
    AnchorScope alias_scope;
  };
  static std::optional<OtherScopeDefinition> other_scope_definition_at(const YamlNode& root, const YamlNode& at,
                                                                       std::string_view name);

 private:
  std::unordered_map<const YamlNode*, const YamlNode*> targets_;
};

// The first alias of the document, in document order, that no complete
// definition of its own scope precedes: a file holding it would not load.
// `definition`: the latest definition complete before it in another scope.
struct UnboundAlias {
  const YamlNode* alias;
  AnchorScope scope;
  std::optional<AnchorScope> definition;
};
std::optional<UnboundAlias> first_unbound_alias(const YamlNode& root);

struct ExpansionError {
  std::string message;
  Span span;
};

struct ExpansionBudget {
  uint64_t remaining = kAliasExpansionBudget;
};
// "alias expansion exceeded the budget of 1000000 nodes"
std::string expansion_budget_message();

// A copy of `node` in which every alias is replaced by the expanded copy of
// the node it refers to. Copies keep scalar text and style, tag and the whole
// location (start and end); anchors, comments, collection style and include
// sources are dropped. A dangling alias becomes a Null keeping the alias's position.
// Fails when aliases nest deeper than 100 or the copy exceeds the budget.
struct ExpansionResult {
  YamlNode node;
  std::optional<ExpansionError> error;
  bool ok() const noexcept { return !error.has_value(); }
};
ExpansionResult expand_aliases(const YamlNode& node, const AnchorResolver& resolver, ExpansionBudget& budget);
// The copy that replaces an alias when it is detached: keeps comments
// (modified mark included) and collection style, drops anchors. A secret or
// an environment value keeps its directive record: its copy is written as
// the directive, never as the value.
ExpansionResult expand_aliases_for_detach(const YamlNode& node, const AnchorResolver& resolver,
                                          ExpansionBudget& budget);

// Expanded copies of every node some alias of the roots refers to, built with
// one shared budget; lookups go through the alias node.
struct ExpandedAnchorMap {
  const YamlNode* expanded(const YamlNode& alias) const;
  const AnchorResolver& resolver() const noexcept { return resolver_; }

  AnchorResolver resolver_;
  std::unordered_map<const YamlNode*, YamlNode> copies_;  // target -> copy
};
struct ExpandedAnchorMapBuild {
  ExpandedAnchorMap map;
  std::optional<ExpansionError> error;
  bool ok() const noexcept { return !error.has_value(); }
};
ExpandedAnchorMapBuild build_expanded_anchor_map(const std::vector<YamlNode>& roots);

// Path of the definition an alias at `alias` would refer to (the nearest
// complete definition before it), or, without an alias, of the first
// definition of the name in the document. Only entries with scalar keys are
// searched; an anchored scalar key is reached with a KeyNode step.
std::optional<NodePath> find_anchor_definition(const YamlNode& root, std::string_view name,
                                               const YamlNode* alias = nullptr);
// The path of `node` (by identity) from `root`, or nothing when no path
// reaches it (it lies below an entry whose key is not a scalar).
std::optional<NodePath> path_of_node(const YamlNode& root, const YamlNode& node);
// Paths of the aliases with that name, in document order.
std::vector<NodePath> collect_aliases_with_paths(const YamlNode& root, std::string_view name);
// Paths of the aliases that refer to this anchored node.
std::vector<NodePath> collect_aliases_of(const YamlNode& root, const YamlNode& anchored,
                                         const AnchorResolver& resolver);
// Every anchored node with its path, in document order (a name defined twice
// gives two pairs).
std::vector<std::pair<std::string, NodePath>> collect_anchors_with_paths(const YamlNode& root);

}  // namespace qf
