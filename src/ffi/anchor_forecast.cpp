/*
 * Forecasts, for one pass of the write-back, what each anchored node inside the assigned node
 * reads after the assignment. foresee walks the edit script, the node tree and the old and new
 * host values together, recording in future_ either the new value at an anchored node's place or
 * the shared gone() object for anchored nodes under a replaced or removed part. inside_anchors
 * finds every anchored node under the slot once and then reuses that set. goes, changes, placed
 * and place_all_kept answer from these records, and changes keeps each answer in changed_ after
 * computing it once.
 */
#include "ffi/anchor_forecast.hpp"

#include <vector>

#include "ffi/frame.hpp"
#include "roundtrip/walk.hpp"

namespace qf::py {

// The value at each changed anchored node's place afterwards (a replacement
// keeps the anchor), or `gone()` where it goes: the forecast rule 3 keeps
// aliases on.
void AnchorForecast::foresee(const YamlNode& n, PyObject* oldv, const ValueDiff& s, PyObject* value,
                             MergeReading& merges, const Descends& descends, bool item) {
  // Nothing is forecast where the script keeps the value or where n is an alias.
  if (s.same() || n.is_alias()) return;
  // The anchored node itself gets the new value, even when it is replaced.
  if (n.has_extra() && n.anchor()) future_[&n] = PyRef::borrow(value);
  // Where n is replaced or not descended into, the anchors strictly below it go, while n keeps the
  // value recorded just above.
  if (s.kind == ValueDiff::Kind::Replace || !descends(n, s, item)) {
    gone_below(n, false);
    return;
  }
  if (n.is_sequence()) {
    // children[i].from is the old index that new item i comes from, or kNone for an inserted item.
    std::vector<bool> used(n.items.size(), false);
    for (size_t i = 0; i < s.children.size(); ++i) {
      const size_t j = s.children[i].from;
      if (j == kNone) continue;
      used[j] = true;
      // Pairs old item j with new item i, as a sequence item.
      foresee(n.items[j], PyList_GET_ITEM(oldv, Py_ssize_t(j)), s.children[i].diff,
              PyList_GET_ITEM(value, Py_ssize_t(i)), merges, descends, true);
    }
    // Old items no new item takes go, together with their own anchors.
    for (size_t j = 0; j < n.items.size(); ++j)
      if (!used[j]) gone_below(n.items[j], true);
    return;
  }
  const Items olds(oldv), news(value);
  // entry[j] is the pair of n that old entry j comes from, or kNone where n holds no pair for it.
  const std::vector<size_t> entry = merges.entries_of(n, olds);
  std::vector<bool> used(n.pairs.size(), false);
  for (size_t i = 0; i < s.children.size(); ++i) {
    const size_t j = s.children[i].from;
    if (j == kNone || entry[j] == kNone) continue;
    used[entry[j]] = true;
    foresee(n.pairs[entry[j]].value, olds[j].second.get(), s.children[i].diff, news[i].second.get(), merges,
            descends);
  }
  // A pair shadowed by a kept pair of its key counts as kept too.
  const std::vector<size_t> shadow = merges.shadowed_by(n, entry);
  for (size_t e = 0; e < shadow.size(); ++e)
    if (shadow[e] != kNone && used[shadow[e]]) used[e] = true;
  // Any other pair that goes, except a merge entry, takes the anchors in its key and value with
  // it.
  for (size_t e = 0; e < n.pairs.size(); ++e)
    if (!used[e] && !merges.is_merge_entry(n.pairs[e]))
      gone_below(n.pairs[e].key, true), gone_below(n.pairs[e].value, true);
}

void AnchorForecast::gone_below(const YamlNode& n, bool self) {
  walk_tree(n, [&](const YamlNode& x) {
    // With self false, n itself keeps whatever foresee recorded for it.
    if ((self || &x != &n) && x.has_extra() && x.anchor()) future_[&x] = gone();
  });
}

PyRef AnchorForecast::gone() {
  // The marker is one plain object made on first use; only its identity marks a removal, so a
  // non-null gone_ means some anchor goes.
  if (!gone_ && !(gone_ = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))))
    throw ErrorAlreadySet{};
  return gone_;
}

const std::unordered_set<const YamlNode*>& AnchorForecast::inside_anchors() {
  if (!anchored_) {
    anchored_.emplace();
    // A plain loop: the assigned node may be large and hold no anchor.
    std::vector<const YamlNode*> stack{&slot_};
    while (!stack.empty()) {
      const YamlNode& n = *stack.back();
      stack.pop_back();
      if (n.has_extra() && n.anchor()) anchored_->insert(&n);
      aliases_inside_ = aliases_inside_ || n.is_alias();
      auto look = [&](const YamlNode& x) {
        // Only collections and nodes that have extra data or are aliases are pushed; plain scalars
        // hold neither anchors nor aliases.
        if (x.is_collection() || x.has_extra() || x.is_alias()) stack.push_back(&x);
      };
      for (const YamlNode& i : n.items) look(i);
      for (const MappingEntry& e : n.pairs) look(e.key), look(e.value);
    }
  }
  return *anchored_;
}

bool AnchorForecast::goes(const YamlNode* to) {
  // False before any removal has been forecast, and for nodes outside the assigned node.
  if (!to || !gone_ || !inside_anchors().contains(to)) return false;
  auto f = future_.find(to);
  return f != future_.end() && f->second.get() == gone_.get();
}

bool AnchorForecast::changes(const YamlNode& to) {
  if (!inside_anchors().contains(&to)) return false;
  // The distrusting pass counts every anchor inside as changing.
  if (distrusts()) return true;
  auto f = future_.find(&to);
  if (f == future_.end()) return false;
  auto [at, fresh] = changed_.try_emplace(&to, false);
  // Computed once per node: changed if it goes, or if what it reads now differs from the forecast
  // value.
  if (fresh) at->second = f->second.get() == gone_.get() || !same_host_value(reader_.read(to).get(), f->second.get());
  return at->second;
}

void AnchorForecast::place_all_kept() {
  // Each anchor inside that is not forecast to go counts as placed.
  for (const YamlNode* a : inside_anchors())
    if (!goes(a)) placed_.insert(a);
}

}  // namespace qf::py
