// The loaded forms of nodes edits replaced, as the write-back reads them
// (rules 9 and 10 of assign_over.hpp).
//
// An edit that replaces a node that may read a directive keeps what it was
// as loaded on the new node (YamlNode::loaded_form). An alias in such a
// form is bound only where the form stood, so the form is read expanded:
// with a copy of what each alias in it read in the alias's place. Each of
// those copies remembers the alias it stands for ("realias"): written back
// where that alias's anchor still stands and reads the same, it is the
// alias again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ffi/convert/roundtrip_values.hpp"
#include "roundtrip/ast.hpp"

namespace qf::py {

// A node a directive produced (secret, environment value, included file,
// listing).
inline bool is_directive(const YamlNode& n) { return n.has_extra() && n.source(); }

// `n` with every anchor at or below it dropped (a copy standing after its
// original would define the names again).
void drop_anchors(YamlNode& n);

// For one assignment: the tree (`root`, read through `scope`) must not
// change while this lives; the forms it hands out live as long as it.
class LoadedForms {
 public:
  LoadedForms(const YamlNode& root, AliasScope& scope) : root_(root), scope_(scope) {}
  LoadedForms(const LoadedForms&) = delete;
  LoadedForms& operator=(const LoadedForms&) = delete;

  // What `n` read as loaded, kept by an edit that replaced it (a save since
  // included), expanded, where that may read a directive; else nullptr.
  const YamlNode* directives(const YamlNode& n);
  // The same, or, for a copy of what an alias read, a form without a
  // directive where an alias in it reads an anchor before it that no edit
  // replaced since: the copy keeps that alias.
  const YamlNode* copyable(const YamlNode& n);

  // Of the forms handed out so far: whether any copy stands for an alias;
  // the alias and its anchor a copy `n` stands for (nullptr: none); whether
  // that anchor is defined in the form itself (the anchor given is then the
  // node the form was).
  bool any_realias() const { return !realias_.empty(); }
  bool is_realias(const YamlNode& n) const { return !realias_.empty() && realias_.contains(&n); }
  const std::pair<const YamlNode*, const YamlNode*>* realias_of(const YamlNode& n) const {
    if (realias_.empty()) return nullptr;
    auto r = realias_.find(&n);
    return r == realias_.end() ? nullptr : &r->second;
  }
  bool defined_in_form(const YamlNode& n) const { return !realias_in_form_.empty() && realias_in_form_.contains(&n); }

  // Whether a directive record lies at or below `n`, through its aliases
  // and the loaded forms of nodes edits replaced. Where none does, `held`
  // tells whether an alias and an anchor lie there.
  bool reads_directive(const YamlNode& n, uint32_t level, bool* held = nullptr);

  static constexpr size_t kExpandBudget = 4096;

 private:
  [[gnu::noinline]] const YamlNode* read(const YamlNode& n, const YamlNode* was, bool aliases);
  bool expand(YamlNode& c, const YamlNode& o, const YamlNode& at,
              std::unordered_map<std::string_view, const YamlNode*>* defined, size_t& budget, uint32_t level);
  void anchored_copy(const YamlNode& c, const YamlNode& o);

  const YamlNode& root_;
  AliasScope& scope_;
  // Copies of what an alias of a form read: the alias, its anchor.
  using Realias = std::unordered_map<const YamlNode*, std::pair<const YamlNode*, const YamlNode*>>;
  Realias realias_, realias_pending_;
  // Those whose anchor the form defines: the second is then the node the form was.
  std::unordered_set<const YamlNode*> realias_in_form_, in_form_pending_;
  // A loaded form read with its aliases' reads copied in: whether it holds
  // a directive; its copies of aliases' reads until it is first handed out.
  struct Expanded {
    std::optional<YamlNode> copy;
    bool directives = false;
    Realias realias;
    std::unordered_set<const YamlNode*> in_form;
  };
  std::unordered_map<const YamlNode*, Expanded> expanded_;  // read()
  std::deque<YamlNode> anchor_aliases_;  // aliases of anchored nodes in those copies
  std::unordered_map<const YamlNode*, bool> reads_directive_;  // reads_directive() of alias targets
};

}  // namespace qf::py
