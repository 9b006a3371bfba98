// What the anchored nodes inside an assigned node read after the assignment,
// as the write-back (assign_over.hpp) forecasts it while it plans.
//
// Words:
//  - forecast: for each anchored node inside the assigned node the script
//    changes, the value at its place afterwards (a replacement keeps the
//    anchor), or "gone" for one the script removes (foresee).
//  - placed: an anchored node the result puts before the place the plan's
//    walk is at, so that an alias kept there reads it.
//  - pass: the first trusts the forecast; the second (distrusting), after a
//    read-back of the plan that did not give the value, counts every anchor
//    in the assigned node as changing.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ffi/merge_reading.hpp"
#include "ffi/py.hpp"
#include "ffi/pyref.hpp"
#include "ffi/value_diff.hpp"
#include "roundtrip/ast.hpp"

namespace qf::py {

enum class Pass : uint8_t { Trusting, Distrusting };

// For one pass over the assigned node `slot`; the tree must not change while
// this lives. Throws ErrorAlreadySet.
class AnchorForecast {
 public:
  AnchorForecast(const YamlNode& slot, Pass pass, const TreeReader& reader)
      : slot_(slot), pass_(pass), reader_(reader) {}
  AnchorForecast(const AnchorForecast&) = delete;
  AnchorForecast& operator=(const AnchorForecast&) = delete;

  bool distrusts() const { return pass_ == Pass::Distrusting; }

  // Whether the script descends into `n` (`item`: as a sequence item) rather
  // than replacing it.
  using Descends = std::function<bool(const YamlNode& n, const ValueDiff& s, bool item)>;
  // Records the forecast of the anchored nodes at or below `n`, which reads
  // `oldv` and is given `value` by the script `s`.
  void foresee(const YamlNode& n, PyObject* oldv, const ValueDiff& s, PyObject* value, MergeReading& merges,
               const Descends& descends, bool item = false);

  // The anchored nodes in the assigned node; whether aliases lie there too.
  const std::unordered_set<const YamlNode*>& inside_anchors();
  bool aliases_inside() {
    inside_anchors();
    return aliases_inside_;
  }

  // What the anchored node `to` in the assigned node reads afterwards as
  // forecast (borrowed); nullptr where nothing is forecast. `gone(v)`: `v`
  // says it goes.
  PyObject* future(const YamlNode* to) const {
    auto f = future_.find(to);
    return f == future_.end() ? nullptr : f->second.get();
  }
  bool gone(PyObject* v) const { return v == gone_.get(); }
  // Whether the script removes any anchored node.
  bool any_gone() const { return static_cast<bool>(gone_); }
  // Whether the anchored node `to` in the assigned node goes.
  bool goes(const YamlNode* to);
  // Whether the anchored node `to` reads otherwise after the assignment
  // (every one in the assigned node, distrusting).
  bool changes(const YamlNode& to);
  // The anchored node `to` is not read as it reads now where an alias of
  // it is placed.
  bool stays_not(const YamlNode& to) {
    return inside_anchors().contains(&to) && (changes(to) || !placed_.contains(&to));
  }

  // The anchored node counts as placed from here on (one outside the
  // assigned node is always read as it stands).
  void place(const YamlNode& anchored) {
    if (inside_anchors().contains(&anchored)) placed_.insert(&anchored);
  }
  bool placed(const YamlNode* to) const { return placed_.contains(to); }
  // Every anchored node the script keeps counts as placed (the result
  // stands before every place outside the assigned node).
  void place_all_kept();

 private:
  void gone_below(const YamlNode& n, bool self);
  PyRef gone();

  const YamlNode& slot_;
  const Pass pass_;
  const TreeReader& reader_;
  std::optional<std::unordered_set<const YamlNode*>> anchored_;  // inside_anchors()
  bool aliases_inside_ = false;  // found with anchored_
  std::unordered_map<const YamlNode*, PyRef> future_;  // foresee()
  std::unordered_map<const YamlNode*, bool> changed_;  // changes()
  std::unordered_set<const YamlNode*> placed_;
  PyRef gone_;  // given to anchors that go: the same as no value
};

}  // namespace qf::py
