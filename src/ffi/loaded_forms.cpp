#include "ffi/loaded_forms.hpp"

#include <utility>

#include "roundtrip/edit.hpp"
#include "roundtrip/walk.hpp"

namespace qf::py {

void drop_anchors(YamlNode& n) {
  walk_tree(n, [](YamlNode& x) {
    if (x.has_extra() && x.anchor()) x.set_anchor(std::nullopt);
  });
}

const YamlNode* LoadedForms::directives(const YamlNode& n) {
  const YamlNode* was = n.has_extra() ? n.loaded_form() : nullptr;
  return was ? read(n, was, false) : nullptr;
}

const YamlNode* LoadedForms::copyable(const YamlNode& n) {
  const YamlNode* was = n.has_extra() ? n.loaded_form() : nullptr;
  return was ? read(n, was, true) : nullptr;
}

bool LoadedForms::reads_directive(const YamlNode& n, uint32_t level, bool* held) {
  if (level > 64) return false;
  bool alias = false, anchor = false;
  const bool reads = any_in_tree(n, [&](const YamlNode& x) {
    if (is_directive(x) || directives(x)) return true;
    anchor = anchor || (x.has_extra() && x.anchor());
    if (!x.is_alias()) return false;
    alias = true;
    const YamlNode* to = scope_.target(x);
    if (!to) return false;
    auto [at, fresh] = reads_directive_.try_emplace(to, false);
    if (fresh) at->second = reads_directive(*to, level + 1);
    return at->second;
  });
  if (held) *held = alias && anchor;
  return reads;
}

const YamlNode* LoadedForms::read(const YamlNode& n, const YamlNode* was, bool aliases) {
  if (!any_in_tree(*was, [](const YamlNode& x) { return x.is_alias(); }))
    return any_in_tree(*was, is_directive) ? was : nullptr;
  auto [at, fresh] = expanded_.try_emplace(&n);
  Expanded& e = at->second;
  if (fresh) {
    YamlNode copy = clone_node(*was);
    std::unordered_map<std::string_view, const YamlNode*> defined;
    size_t budget = kExpandBudget;
    const bool whole = expand(copy, *was, n, &defined, budget, 0);
    e.directives = whole && any_in_tree(copy, is_directive);
    if (e.directives || (whole && !realias_pending_.empty())) {
      e.copy = std::move(copy);
      // The form's root moved (a replaced alias, kept as loaded).
      if (auto root = realias_pending_.extract(&copy)) {
        root.key() = &*e.copy;
        realias_pending_.insert(std::move(root));
      }
      e.realias.swap(realias_pending_);
      e.in_form.swap(in_form_pending_);
    }
    realias_pending_.clear();
    in_form_pending_.clear();
  }
  if (!e.copy || !(e.directives || aliases)) return nullptr;
  // Handed out: its copies of what aliases read are known from here on.
  if (!e.realias.empty()) realias_.merge(e.realias);
  if (!e.in_form.empty()) realias_in_form_.merge(e.in_form);
  return &*e.copy;
}

// Puts in `c`, a copy of `o`, a copy of what each alias read in its place,
// anchors dropped. `o` lies in the tree (`defined` none) or in the loaded
// form kept by `at`, whose aliases read the anchors defined before them
// there (`defined`), else the definition before `at`. False past the
// budget or at an alias that dangles.
bool LoadedForms::expand(YamlNode& c, const YamlNode& o, const YamlNode& at,
                         std::unordered_map<std::string_view, const YamlNode*>* defined, size_t& budget,
                         uint32_t level) {
  if (budget == 0 || level > 64) return false;
  --budget;
  if (o.is_alias()) {
    const YamlNode* to = nullptr;
    bool in_form = false;
    if (!defined) {
      to = scope_.target(o);
    } else if (auto f = defined->find(std::string_view(o.text)); f != defined->end()) {
      to = f->second;
      in_form = true;
    } else {
      to = AnchorResolver::target_at(root_, at, o.text);
    }
    // A replaced alias kept as loaded keeps what it read then
    // (keep_loaded), as does an alias of a kept form whose anchor may go.
    const YamlNode* then = defined && !in_form && o.has_extra() ? o.loaded_form() : nullptr;
    if (!to && !then) return false;
    const YamlNode& from = then ? *then : *to;
    YamlNode copy = clone_node(from);
    // Inside an anchored node of the form, the form's earlier definitions
    // still stand.
    std::unordered_map<std::string_view, const YamlNode*> inner;
    if (in_form) inner = *defined;
    if (!expand(copy, from, at, in_form || then ? &inner : nullptr, budget, level + 1)) return false;
    drop_anchors(copy);
    copy.set_comments(o.comments());
    c = std::move(copy);
    // An anchor outside the form that no edit replaced since.
    if (defined && !in_form && to && !(to->has_extra() && to->loaded_form())) realias_pending_[&c] = {&o, to};
    // One defined in the form, by the node the form was (`at`).
    if (in_form) {
      realias_pending_[&c] = {&o, &at};
      in_form_pending_.insert(&c);
    }
    return true;
  }
  for (size_t i = 0; i < o.items.size(); ++i) {
    if (!expand(c.items[i], o.items[i], at, defined, budget, level + 1)) return false;
    if (!defined) anchored_copy(c.items[i], o.items[i]);
  }
  for (size_t i = 0; i < o.pairs.size(); ++i) {
    if (!expand(c.pairs[i].key, o.pairs[i].key, at, defined, budget, level + 1)) return false;
    if (!expand(c.pairs[i].value, o.pairs[i].value, at, defined, budget, level + 1)) return false;
    if (!defined) anchored_copy(c.pairs[i].value, o.pairs[i].value);
  }
  if (defined && o.has_extra() && o.anchor()) (*defined)[std::string_view(*o.anchor())] = &o;
  return true;
}

// `c` copies `o`, an anchored node inside what an alias read: an alias
// of `o` stands for it where `o` still reads the same (rule 10).
void LoadedForms::anchored_copy(const YamlNode& c, const YamlNode& o) {
  if (o.is_alias() || !o.has_extra() || !o.anchor() || o.loaded_form()) return;
  YamlNode& alias = anchor_aliases_.emplace_back();
  alias.kind = NodeKind::Alias;
  alias.text = *o.anchor();
  realias_pending_[&c] = {&alias, &o};
}

}  // namespace qf::py
