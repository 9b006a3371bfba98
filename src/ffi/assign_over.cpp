#include "ffi/assign_over.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ffi/anchor_forecast.hpp"
#include "ffi/convert/roundtrip_values.hpp"
#include "ffi/convert/to_node.hpp"
#include "ffi/document_edits.hpp"
#include "ffi/errors.hpp"
#include "ffi/frame.hpp"
#include "ffi/loaded_forms.hpp"
#include "ffi/merge_reading.hpp"
#include "ffi/pyref.hpp"
#include "ffi/reading_copies.hpp"
#include "ffi/types/document_access.hpp"
#include "ffi/value_diff.hpp"
#include "roundtrip/edit.hpp"
#include "roundtrip/emit.hpp"
#include "roundtrip/key_reading.hpp"
#include "roundtrip/walk.hpp"
#include "support/stack_guard.hpp"

namespace qf::py {

namespace {



// Whether a directive node, an alias or an anchor lies at or below `n`.
bool holds_record(const YamlNode& n) {
  return any_in_tree(n, [](const YamlNode& x) { return x.is_alias() || is_directive(x) || (x.has_extra() && x.anchor()); });
}

// Whether the node as loaded, kept by an edit that replaced it (a save
// since included), may have read a directive: it holds one, or an alias.
bool loaded_may_read(const YamlNode& n) {
  const YamlNode* was = n.has_extra() ? n.loaded_form() : nullptr;
  return was && any_in_tree(*was, [](const YamlNode& x) { return x.is_alias() || is_directive(x); });
}

// Whether an assignment over `n` has anything to keep but layout.
bool walk_keeps_any(const YamlNode& n) {
  return any_in_tree(n, [](const YamlNode& x) { return x.is_alias() || is_directive(x) || loaded_may_read(x); });
}

enum class Change : uint8_t { Kept, Replaced, Inside, Splice };

// What becomes of a node: the same (it stays as it is), a node in its place
// (Replaced), one node below it to replace (Inside, reached through
// `steps`, the last step first), or entries or items of it or of a node
// below it removed and new ones put in, the rest as it is (Splice).
struct Outcome {
  Change change = Change::Kept;
  YamlNode node;
  std::vector<uint32_t> steps;
  std::vector<size_t> removed;
  std::vector<std::pair<size_t, YamlNode>> items;
  std::vector<MappingEntry> entries;
  std::vector<size_t> order;
};

// `list` without its children at `removed` (ascending), each given to
// `drop`, with room for `more`.
template <class T, class Drop>
void drop_children(NodeList<T>& list, const std::vector<size_t>& removed, size_t more, Drop&& drop) {
  NodeList<T> kept;
  kept.reserve(list.size() - removed.size() + more);
  for (size_t j = 0, r = 0; j < list.size(); ++j) {
    if (r < removed.size() && removed[r] == j) {
      ++r;
      drop(list[j]);
      continue;
    }
    kept.push_back(std::move(list[j]));
  }
  list = std::move(kept);
}

// The splice done on `n`: removed children dropped, new items put at their
// places (ascending), new entries after the last; then, with an `order`, the
// entries moved to the places it gives (each the place of the new one
// there).
void splice_into(YamlNode& n, std::vector<size_t>& removed, std::vector<std::pair<size_t, YamlNode>>& items,
                 std::vector<MappingEntry>& entries, const std::vector<size_t>& order = {}) {
  if (n.is_sequence()) {
    // Each item put where one goes (items swapped or replaced): in place.
    bool in_place = removed.size() == items.size();
    for (size_t k = 0; k < items.size() && in_place; ++k) in_place = removed[k] == items[k].first;
    if (in_place) {
      for (auto& [at, node] : items) {
        drop_node_tree(std::move(n.items[at]));
        n.items[at] = std::move(node);
      }
    } else if (items.size() <= 8) {
      if (!removed.empty())
        drop_children(n.items, removed, items.size(), [](YamlNode& item) { drop_node_tree(std::move(item)); });
      for (auto& [at, node] : items) n.items.insert(n.items.begin() + at, std::move(node));
    } else {
      // Many put in: one pass, the items kept move once.
      NodeList<YamlNode> out;
      out.reserve(n.items.size() - removed.size() + items.size());
      size_t j = 0, r = 0;
      auto next_kept = [&]() {
        for (; r < removed.size() && removed[r] == j; ++r, ++j) drop_node_tree(std::move(n.items[j]));
        return j < n.items.size();
      };
      for (auto& [at, node] : items) {
        while (out.size() < at && next_kept()) out.push_back(std::move(n.items[j++]));
        out.push_back(std::move(node));
      }
      while (next_kept()) out.push_back(std::move(n.items[j++]));
      n.items = std::move(out);
    }
  } else {
    // Only entries added since the load gone: the entries are those loaded.
    bool only_added = !n.comments().modified;
    for (size_t j : removed) only_added = only_added && n.pairs[j].key.has_extra() && n.pairs[j].key.added_after_load();
    if (only_added && !removed.empty()) {
      for (size_t r = removed.size(); r-- > 0;) {
        MappingEntry e = n.pairs.remove_at(removed[r]);
        drop_node_tree(std::move(e.key));
        drop_node_tree(std::move(e.value));
      }
      removed.clear();
    }
    if (!removed.empty())
      drop_children(n.pairs, removed, entries.size(), [](MappingEntry& e) {
        drop_node_tree(std::move(e.key));
        drop_node_tree(std::move(e.value));
      });
    for (MappingEntry& e : entries) n.pairs.push_back(std::move(e));
    if (!order.empty()) {
      NodeList<MappingEntry> moved;
      moved.reserve(order.size());
      for (size_t at : order) moved.push_back(std::move(n.pairs[at]));
      n.pairs = std::move(moved);
      mark_content_edited(n);
    }
  }
  if (!removed.empty() || n.is_sequence()) mark_content_edited(n);
}

template <class Node>
Node& child_at(Node& n, uint32_t step) {
  if (n.is_sequence()) return n.items[step];
  if constexpr (std::is_const_v<Node>) return n.pairs[step].value;
  else return n.pairs.value_at(step);
}

// The script that keeps every part of `v` where it is.
ValueDiff identity_script(PyObject* v) {
  ValueDiff s;
  const Py_ssize_t n = PyDict_Check(v) ? PyDict_GET_SIZE(v) : PyList_Check(v) ? PyList_GET_SIZE(v) : -1;
  if (n < 0) return s;
  s.kind = ValueDiff::Kind::Edit;
  s.children.resize(size_t(n));
  for (size_t i = 0; i < size_t(n); ++i) s.children[i].from = i;
  return s;
}

// What a node is rebuilt as: part of the assigned value (the default), a
// copy of what an alias or merge key read (`copying`, rule 3; a copy made
// inside a copy too), or a place outside the assigned node (`outside`,
// rule 4).
struct Mode {
  bool copying = false;
  bool outside = false;
  Mode copy() const { return Mode{true, outside}; }
};

// Applies the edit script of what a node reads against an assigned value
// onto the node, by the rules and in the words of assign_over.hpp.
class Applier {
 public:
  Applier(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot)
      : files_(d.files), vs_(value_settings(d)), ts_(to_node_settings(d)), mode_(d.resolver_mode), root_(root), scope_(root),
        slot_(slot), forms_(root, scope_), standing_(vs_.objects, root) {}

  // One pass (assign_over.hpp): its forecast is made anew.
  Outcome run(PyObject* value, uint32_t depth, Pass pass) {
    forecast_.emplace(slot_, pass, reader_);
    PyRef now = read(slot_);
    const ValueDiff s = diff_values(now.get(), value, vs_.objects);
    if (!inside_anchors().empty()) {
      const AnchorForecast::Descends descends = [this](const YamlNode& n, const ValueDiff& d, bool item) {
        return this->descends(n, d, Mode{}, item);
      };
      forecast_->foresee(slot_, now.get(), s, value, merges_, descends);
    }
    return ensure_stack([&] { return apply(slot_, now.get(), s, value, depth, Mode{}); });
  }

  // Whether an alias or a merge key was kept on what the plan gives an
  // anchor in the assigned node: the plan must then be read back.
  bool assumed() const { return assumed_; }
  // Whether anchors and aliases lie in the assigned node (a plan that
  // moves nodes may put an alias before its anchor).
  bool anchors_inside() { return !inside_anchors().empty() && aliases_inside(); }

  // The aliases outside the assigned node that read an anchor the script
  // removes, and the mappings outside it whose merge key does, each with a
  // copy of what it read to take its place, as an alias or a merging
  // mapping inside the node gets one (rule 4). Not a key nor the root (their
  // refusal stands). Run after the plan: the tree is the caller's to edit.
  std::vector<std::pair<YamlNode*, YamlNode>> outside() {
    std::vector<std::pair<YamlNode*, YamlNode>> out;
    if (!forecast_->any_gone() || inside_anchors().empty()) return out;
    auto removed = [&](const YamlNode* to) { return goes(to); };
    if (std::none_of(inside_anchors().begin(), inside_anchors().end(), removed)) return out;
    auto reads_removed = [&](const YamlNode& x) { return x.is_alias() && removed(scope_.target(x)); };
    std::vector<std::pair<const YamlNode*, uint32_t>> places;
    std::unordered_set<const YamlNode*> passed;  // keys and merge keys' values: not places of their own
    walk_tree(root_, [&](const YamlNode& x, uint32_t depth) {
      if (&x == &slot_) return Walk::Over;
      const bool own = !passed.contains(&x);
      if (x.is_mapping()) {
        bool merges_removed = false;
        for (const MappingEntry& e : x.pairs) {
          passed.insert(&e.key);
          if (!is_merge_entry(e)) continue;
          passed.insert(&e.value);
          for (const YamlNode& i : e.value.items) passed.insert(&i);
          merges_removed = merges_removed || reads_removed(e.value) ||
                           std::any_of(e.value.items.begin(), e.value.items.end(), reads_removed);
        }
        // (Not a mapping around the assigned node: its copy would hold it.)
        if (merges_removed && own && &x != &root_ && !any_in_tree(x, [&](const YamlNode& y) { return &y == &slot_; })) {
          places.emplace_back(&x, depth);
          return Walk::Over;
        }
      } else if (own && reads_removed(x)) {
        places.emplace_back(&x, depth);
      }
      return Walk::Into;
    });
    if (places.empty()) return out;
    // Every anchor the script keeps stands before these places.
    forecast_->place_all_kept();
    for (const auto& [x, depth] : places) {
      PyRef v = read(*x);
      Outcome o = ensure_stack([&] { return kept(*x, v.get(), depth, Mode{.outside = true}); });
      if (o.change == Change::Kept) continue;
      out.emplace_back(const_cast<YamlNode*>(x), materialize(*x, std::move(o)));
    }
    return out;
  }

 private:
  // ---- The forecast (anchor_forecast.hpp) ----

  const std::unordered_set<const YamlNode*>& inside_anchors() { return forecast_->inside_anchors(); }
  bool aliases_inside() { return forecast_->aliases_inside(); }
  bool goes(const YamlNode* to) { return forecast_->goes(to); }
  bool changes(const YamlNode& to) { return forecast_->changes(to); }
  bool stays_not(const YamlNode& to) { return forecast_->stays_not(to); }
  // A node made in a copy stands for no anchored node of the assigned one.
  void place(const YamlNode& anchored, Mode mode) {
    if (!mode.copying) forecast_->place(anchored);
  }

  PyRef read(const YamlNode& n) { return reader_.read(n); }

  // ---- Merge keys (merge_reading.hpp) ----

  static constexpr size_t kSmall = MergeReading::kSmall;
  bool is_merge_entry(const MappingEntry& e) { return merges_.is_merge_entry(e); }
  std::vector<size_t> entries_of(const YamlNode& m, const Items& olds) { return merges_.entries_of(m, olds); }
  std::vector<size_t> shadowed_by(const YamlNode& m, const std::vector<size_t>& entry) {
    return merges_.shadowed_by(m, entry);
  }
  PyRef hashable_key(const YamlNode& k, bool small) { return merges_.hashable_key(k, small); }
  const YamlNode* merged_value(const YamlNode& m, PyObject* key, uint32_t level, bool loaded_forms = false) {
    return merges_.merged_value(m, key, level, loaded_forms);
  }
  PyRef merged_as_loaded(const YamlNode& n) { return merges_.merged_as_loaded(n); }

  // ---- What the anchors in the assigned node read afterwards ----

  // Whether an alias at or below `n`, kept where the result places it,
  // reads otherwise after the assignment: its anchor in the assigned node
  // changes, or is not placed before it. The anchors of `n` count as
  // placed from here on.
  bool affected(const YamlNode& n, Mode mode) {
    bool hit = false;
    if (forms_.any_realias())
      walk_tree(n, [&](const YamlNode& a) { hit = hit || (&a != &n && forms_.is_realias(a)); });
    if (inside_anchors().empty()) return hit;
    walk_tree(n, [&](const YamlNode& a) {
      if (a.has_extra() && a.anchor()) place(a, mode);
      if (!a.is_alias()) return;
      const YamlNode* to = scope_.target(a);
      // Outside the assigned node, an alias whose anchor stands reads it
      // as it reads afterwards: only one whose anchor goes needs a copy
      // (rule 4).
      hit = hit || (to && (mode.outside && !mode.copying ? goes(to) : stays_not(*to)));
    });
    return hit;
  }
  // ---- The application ----

  // Whether the script descends into `n`: an included file's (or a
  // listing's) content is edited in its files where the script pairs it by
  // its place (the assigned node, the value of a key), or, as a sequence
  // item (`item`: paired by the alignment) or in a copy (whose content stays
  // the original's), where the value keeps some of it; else the node is
  // replaced in the file that holds it. A secret's content is in no file
  // written here. (Rule 5.)
  bool descends(const YamlNode& n, const ValueDiff& s, Mode mode, bool item = false) {
    if (s.kind != ValueDiff::Kind::Edit) return false;
    const std::optional<IncludeSource>& src = n.source();
    if (!n.has_extra() || !src) return true;
    const IncludeSource& last = src->innermost();
    const bool content_in_files = (last.tag == "!include" && last.target_file_id) || last.tag.starts_with("!include_dir_");
    if (!content_in_files) return false;
    if (mode.copying) return keeps_any(s);
    // An item whose file is included elsewhere too: only where the value
    // keeps some of it or only removes from it (else the other places would
    // read the new value, or the save refuse the conflicting edits).
    return !item || keeps_any(s) || !adds_any(s) || !(last.target_file_id && included_elsewhere(*last.target_file_id));
  }

  // Whether the script puts anything of the new value in, at any depth.
  static bool adds_any(const ValueDiff& s) {
    if (s.kind != ValueDiff::Kind::Edit) return s.kind == ValueDiff::Kind::Replace;
    for (const ValueDiff::Child& c : s.children)
      if (c.from == ValueDiff::kInserted || adds_any(c.diff)) return true;
    return false;
  }

  // Whether the file `id` is included at more than one place of the document.
  bool included_elsewhere(uint32_t id) {
    auto [at, fresh] = shared_.try_emplace(id, false);
    if (fresh) {
      size_t count = 0;
      walk_tree(root_, [&](const YamlNode& x) {
        if (!is_directive(x)) return;
        for (const IncludeSource* src = &*x.source();; src = &src->inner.front()) {
          count += src->tag == "!include" && src->target_file_id &&
                   (*src->target_file_id == id || (id < files_.size() && *src->target_file_id < files_.size() &&
                                                   files_[*src->target_file_id] == files_[id]));
          if (src->inner.empty()) break;
        }
      });
      at->second = count > 1;
    }
    return at->second;
  }

  Outcome apply(const YamlNode& n, PyObject* oldv, const ValueDiff& s, PyObject* value, uint32_t depth, Mode mode,
                bool item = false) {
    if (s.same()) return kept(n, oldv, depth, mode);  // rule 1
    if (n.has_extra() && n.anchor()) place(n, mode);
    // A node an earlier edit replaced, given back some of what it read as
    // loaded: applied to its loaded form, so that its directives come back
    // (rule 9).
    if (const YamlNode* was = forms_.directives(n)) {
      PyRef then = read(*was);
      const ValueDiff back = diff_values(then.get(), value, vs_.objects);
      if (keeps_any(back) && (mode.copying || !any_in_tree(n, is_directive))) {
        YamlNode node = materialize(*was, apply(*was, then.get(), back, value, depth, mode));
        return Outcome{Change::Replaced, std::move(node), {}};
      }
    }
    // An alias reads its anchor's key order: one that reads the value but
    // for that order stays (rule 1).
    // Copied (its anchor changes or moves past it), the copy is the value's
    // (rule 3).
    if (n.is_alias()) {
      if (!same_host_value(oldv, value)) return over_alias(n, value, depth, mode);
      if (const YamlNode* alias = realiased(n)) return Outcome{Change::Replaced, clone_node(*alias), {}};
      return affected(n, mode) ? over_alias(n, value, depth, mode) : Outcome{};
    }
    if (!descends(n, s, mode, item)) {
      // A directive whose content no file written here holds reads as the
      // value whatever the order of its keys (rule 1).
      if (is_directive(n) && same_host_value(oldv, value)) return kept(n, oldv, depth, mode);
      return replaced(n, value, depth, mode);  // rule 2
    }
    return n.is_mapping() ? over_mapping(n, oldv, s, value, depth, mode) : over_sequence(n, oldv, s, value, depth, mode);
  }

  // Whether a node the script keeps stays as it is whatever it holds: no
  // anchor in the assigned node changes, no loaded form is copied.
  bool nothing_follows() { return !forms_.any_realias() && inside_anchors().empty(); }

  // The alias whose read `n` (in a loaded form) is a copy of, where that
  // alias reads the same at the assigned place; else none (rule 10).
  const YamlNode* realiased(const YamlNode& n) {
    const auto* r = forms_.realias_of(n);
    if (!r) return nullptr;
    auto [alias, to] = *r;
    // An anchor of the form itself: its definition in the node the form
    // was, where it still stands there.
    if (forms_.defined_in_form(n)) {
      const YamlNode* now = AnchorResolver::target_at(root_, slot_, alias->text);
      if (!now || !any_in_tree(*to, [&](const YamlNode& x) { return &x == now; })) return nullptr;
      to = now;
    }
    // The anchor may have been edited since, in place: it must read what the copy read.
    return !stays_not(*to) && AnchorResolver::target_at(root_, slot_, alias->text) == to &&
                   same_host_value(read(*to).get(), read(n).get())
               ? alias
               : nullptr;
  }
  // A merge key's value kept: the aliases it was read through again.
  YamlNode merged_as_is(const YamlNode& v) {
    if (const YamlNode* alias = realiased(v)) return clone_node(*alias);
    YamlNode out = clone_node(v);
    for (size_t i = 0; i < v.items.size() && forms_.any_realias(); ++i)
      if (const YamlNode* alias = realiased(v.items[i])) out.items[i] = clone_node(*alias);
    return out;
  }

  // A node the script keeps: as it is (rule 1), but where an alias in it
  // reads an anchor the assignment changes (rule 3).
  Outcome kept(const YamlNode& n, PyObject* oldv, uint32_t depth, Mode mode) {
    // In a loaded form, the copy of what an alias read whose anchor still
    // stands where the copy goes: that alias again.
    if (const YamlNode* alias = realiased(n)) return Outcome{Change::Replaced, clone_node(*alias), {}};
    if (!affected(n, mode)) return {};
    if (n.is_alias()) return over_alias(n, oldv, depth, mode);
    if (!(n.is_mapping() && PyDict_Check(oldv)) && !(n.is_sequence() && PyList_Check(oldv))) return {};
    const ValueDiff same = identity_script(oldv);
    return n.is_mapping() ? over_mapping(n, oldv, same, oldv, depth, mode) : over_sequence(n, oldv, same, oldv, depth, mode);
  }

  // An alias whose place reads otherwise: it stays where its anchor in the
  // assigned node changes the same way; else its place gets a copy of
  // what it read (rule 3; as loaded, where an earlier edit replaced the
  // anchor: rule 9).
  Outcome over_alias(const YamlNode& a, PyObject* value, uint32_t depth, Mode mode) {
    const YamlNode* to = scope_.target(a);
    if (!to) return replaced(a, value, depth, mode);
    if (!forecast_->distrusts() && inside_anchors().contains(to) && forecast_->placed(to)) {
      PyObject* f = forecast_->future(to);
      if (f && same_host_value(f, value)) {
        assumed_ = true;
        return {};
      }
    }
    const YamlNode* was = forms_.copyable(*to);
    std::optional<YamlNode> copy = was ? copy_of(*was, value, depth, mode) : std::nullopt;
    if (!copy) copy = copy_of(*to, value, depth, mode);
    if (copy) return Outcome{Change::Replaced, std::move(*copy), {}};
    // A scalar it read, still read: copied as written (its quoting), as an
    // alias in a loaded form is expanded, so the roads agree (rule 3).
    if (to->is_scalar() && same_host_value(read(*to).get(), value)) {
      YamlNode same = clone_node(*to);
      drop_anchors(same);
      same.set_comments(a.comments());
      return Outcome{Change::Replaced, std::move(same), {}};
    }
    return replaced(a, value, depth, mode);
  }

  // A copy of `from` (a node an alias or a merge key read) carrying
  // `value`: the script of what it reads applied to it, so its directives
  // and aliases stay where the value keeps them. Nothing where the copy
  // would keep no directive or alias (the value's own node is as good); an
  // included file's content cannot be copied: refused. (Rule 3.)
  std::optional<YamlNode> copy_of(const YamlNode& from, PyObject* value, uint32_t depth, Mode mode) {
    // (A copy in a loaded form of what an alias read counts as that alias.)
    if (!forms_.reads_directive(from, 0) &&
        !any_in_tree(from, [&](const YamlNode& x) { return x.is_alias() || forms_.is_realias(x); }))
      return std::nullopt;
    PyRef then = read(from);
    const ValueDiff s = diff_values(then.get(), value, vs_.objects);
    YamlNode copy = materialize(from, apply(from, then.get(), s, value, depth, mode.copy()));
    bool keeps = false;
    const IncludeSource* uncopyable = nullptr;
    const IncludeSource* hidden = nullptr;
    walk_tree(copy, [&](const YamlNode& n) {
      keeps = keeps || n.is_alias();
      if (!is_directive(n)) return;
      keeps = true;
      for (const IncludeSource* src = &*n.source();; src = &src->inner.front()) {
        if (!uncopyable && (src->tag == "!include" || src->tag.starts_with("!include_dir_"))) uncopyable = src;
        if (!hidden && (src->tag == "!secret" || src->tag == "!env_var")) hidden = src;
        if (src->inner.empty()) break;
      }
    });
    if (!keeps) return std::nullopt;
    if (uncopyable) refuse(hidden ? *hidden : *uncopyable);
    // The copy stands after its original: an anchor there would be another
    // definition of the name.
    drop_anchors(copy);
    return copy;
  }

  Outcome over_mapping(const YamlNode& m, PyObject* oldv, const ValueDiff& s, PyObject* value, uint32_t depth,
                       Mode mode) {
    const Items olds(oldv), news(value);
    const std::vector<size_t> entry = entries_of(m, olds);
    const bool merges = std::any_of(m.pairs.begin(), m.pairs.end(), [&](const MappingEntry& e) { return is_merge_entry(e); });
    // What the merge keys bring afterwards, where they stay (rule 8).
    PyRef brought;
    bool expand = false;
    if (merges) {
      brought = brought_after(m);
      expand = !brought;
    }
    auto by_merge = [&](PyObject* key, PyObject* v) {
      if (!brought) return false;
      PyObject* b = PyDict_GetItemWithError(brought.get(), key);
      if (!b && PyErr_Occurred()) throw ErrorAlreadySet{};
      return b && same_host_value(b, v);
    };
    // Per new entry: the own entry it comes from (kNone: none), renamed or
    // not; what comes of its value.
    const size_t n = m.pairs.size();
    std::vector<size_t> own(news.size(), kNone);
    std::vector<bool> used(n, false);
    std::vector<bool> skip(news.size(), false);  // read through a merge key
    for (size_t i = 0; i < news.size() && !expand; ++i) {
      const size_t j = s.children[i].from;
      if (j != kNone && entry[j] != kNone) {
        own[i] = entry[j];
        used[entry[j]] = true;
      } else if (merges && by_merge(news[i].first.get(), news[i].second.get())) {
        skip[i] = true;
      }
    }
    // Entries shadowed by a kept entry of their key stay as they are (rule 7).
    const std::vector<size_t> shadow = shadowed_by(m, entry);
    bool held = false;
    // The first entry of each key read, where it is another.
    std::vector<size_t> first;
    for (size_t e = 0; e < shadow.size(); ++e)
      if (shadow[e] != kNone && used[shadow[e]]) {
        used[e] = held = true;
        if (first.empty()) first.assign(n, kNone);
        if (first[shadow[e]] == kNone) first[shadow[e]] = e;
      }
    auto held_before = [&](size_t j, NodeList<MappingEntry>& out) {
      for (size_t e = 0; e < j && held; ++e)
        if (shadow[e] == j) out.push_back(MappingEntry{clone_node(m.pairs[e].key), clone_node(m.pairs[e].value)});
    };
    // An own entry that goes, or a merged key the value lacks, would show
    // what a merge brings: the merges are written out as own entries (rule 8).
    for (size_t e = 0; e < n && merges && !expand; ++e) {
      if (used[e] || is_merge_entry(m.pairs[e])) continue;
      PyRef k = hashable_key(m.pairs[e].key, n <= kSmall);
      const int has = PyDict_Contains(brought.get(), k.get());
      if (has < 0) throw ErrorAlreadySet{};
      expand = has == 1;
    }
    if (merges && !expand) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (!expand && PyDict_Next(brought.get(), &pos, &k, &v)) {
        const int has = PyDict_Contains(value, k);
        if (has < 0) throw ErrorAlreadySet{};
        expand = !has;
      }
    }
    if (expand) return over_expanded(m, olds, news, s, depth, mode);

    // Own entries in their order with new ones after them: an edit in
    // place, whose new entries carry the marks an added entry does.
    bool in_place = true;
    size_t previous = 0, changed = 0, last = 0;
    bool seen = false, added = false, renamed = false;
    std::vector<std::unique_ptr<Outcome>> outs(news.size());  // none: kept
    bool quiet = nothing_follows();
    for (size_t i = 0; i < news.size(); ++i) {
      if (skip[i]) continue;
      if (own[i] == kNone) {
        added = true;
        continue;
      }
      // A key's place in the value is that of its first entry.
      const size_t at = held && first[own[i]] != kNone ? first[own[i]] : own[i];
      in_place = in_place && !added && (!seen || at > previous);
      seen = true;
      previous = at;
    }
    // The keys merges bring are read where the merge key is: own entries
    // stay in their order, but where placing them around the merge key
    // reads the value's order (rule 8).
    const size_t split = merges ? merge_split(m, s, news, own, skip, brought.get()) : kNone;
    // Walked in the order the result places them, so an alias meets its
    // anchor placed before it: own entries of a merging mapping that stay
    // in their order do whatever order the value reads them in (a key the
    // merge brings, overridden, reads where the merge key is).
    std::vector<size_t> walk_order;
    walk_order.reserve(news.size());
    for (size_t i = 0; i < news.size(); ++i)
      if (!skip[i] && own[i] != kNone) walk_order.push_back(i);
    if (merges && split == kNone)
      std::stable_sort(walk_order.begin(), walk_order.end(), [&](size_t a, size_t b) { return own[a] < own[b]; });
    for (const size_t i : walk_order) {
      const ValueDiff::Child& c = s.children[i];
      renamed = renamed || c.renamed;
      if (c.diff.same() && quiet) continue;
      Outcome o = c.old_part ? apply(m.pairs[own[i]].value, c.old_part.get(), c.diff, c.new_part.get(), depth + 1, mode)
                             : apply(m.pairs[own[i]].value, olds[c.from].second.get(), c.diff, news[i].second.get(), depth + 1,
                                     mode);
      quiet = nothing_follows();
      if (o.change != Change::Kept) ++changed, last = own[i], outs[i] = std::make_unique<Outcome>(std::move(o));
    }
    bool removed = false;
    for (size_t e = 0; e < n && !removed; ++e) removed = !used[e] && !is_merge_entry(m.pairs[e]);
    // A new own entry over a key the merges bring: what the key read goes
    // as a removed entry's does.
    bool shadows = false;
    for (size_t i = 0; i < news.size() && merges && !shadows; ++i)
      if (!skip[i] && own[i] == kNone) {
        const int has = PyDict_Contains(brought.get(), news[i].first.get());
        if (has < 0) throw ErrorAlreadySet{};
        shadows = has == 1;
      }
    if (merges) in_place = split == kNone;
    // A merge key's value copied from a loaded form: the alias it was read
    // through again (rule 10).
    bool realiased_merge = false;
    for (size_t e = 0; e < n && merges && forms_.any_realias() && !realiased_merge; ++e) {
      if (!is_merge_entry(m.pairs[e])) continue;
      const YamlNode& v = m.pairs[e].value;
      realiased_merge = realiased(v) || std::any_of(v.items.begin(), v.items.end(), [&](const YamlNode& x) { return realiased(x); });
    }
    if (in_place && !added && !removed && !renamed && !realiased_merge) {
      if (changed == 0) return {};
      if (changed == 1)
        for (size_t i = 0; i < news.size(); ++i)
          if (own[i] == last) return inside(std::move(*outs[i]), uint32_t(last));
    }
    // Only entries removed or added: removed as `del` removes them, added as
    // a new key is (rule 2).
    if (in_place && !renamed && changed == 0 && !mode.copying) {
      Outcome o{Change::Splice, {}, {}};
      for (size_t e = 0; e < n; ++e)
        if (!used[e] && !is_merge_entry(m.pairs[e])) o.removed.push_back(e);
      for (size_t i = 0; i < news.size(); ++i)
        if (!skip[i] && own[i] == kNone) o.entries.push_back(new_entry_of(m, merges, news[i], depth, mode));
      if (!o.removed.empty() || shadows) loaded_before_splice(m);
      return o;
    }
    // Entries moved as they are, where no alias can read another anchor for
    // it (rule 2).
    if (!renamed && changed == 0 && !mode.copying && !merges && !held &&
        (&m == &slot_ ? inside_anchors().empty() && !aliases_inside()
                      : !any_in_tree(m, [](const YamlNode& x) { return x.is_alias() || (x.has_extra() && x.anchor()); }))) {
      Outcome o{Change::Splice, {}, {}};
      std::vector<size_t> rank(n, kNone);
      size_t kept = 0;
      for (size_t e = 0; e < n; ++e) {
        if (!used[e]) o.removed.push_back(e);
        else rank[e] = kept++;
      }
      o.order.reserve(news.size());
      for (size_t i = 0; i < news.size(); ++i) {
        if (own[i] != kNone) {
          o.order.push_back(rank[own[i]]);
          continue;
        }
        o.order.push_back(kept + o.entries.size());
        o.entries.push_back(MappingEntry{python_to_node(news[i].first.get(), ts_, depth + 1),
                                         new_value(m, false, news[i].first.get(), news[i].second.get(), depth + 1, mode)});
      }
      if (!o.removed.empty()) loaded_before_splice(m);
      return o;
    }
    YamlNode out;
    out.copy_fields_from(m);
    out.pairs.reserve(news.size() + n);
    std::vector<size_t> at_entry(n, kNone);  // the new entry of each own entry
    for (size_t i = 0; i < news.size(); ++i)
      if (own[i] != kNone) at_entry[own[i]] = i;
    auto own_entry = [&](size_t i) {
      const MappingEntry& e = m.pairs[own[i]];
      YamlNode key = !s.children[i].renamed
                         ? clone_node(e.key)
                         : replacement_node(e.key, python_to_node(news[i].first.get(), ts_, depth + 1), mode_);
      return MappingEntry{std::move(key), materialize(e.value, outs[i] ? std::move(*outs[i]) : Outcome{})};
    };
    auto new_entry = [&](size_t i, bool mark) {
      if (mark) return new_entry_of(m, merges, news[i], depth, mode);
      YamlNode key = python_to_node(news[i].first.get(), ts_, depth + 1);
      YamlNode v = new_value(m, merges, news[i].first.get(), news[i].second.get(), depth + 1, mode);
      return MappingEntry{std::move(key), std::move(v)};
    };
    if (in_place) {
      for (size_t e = 0; e < n; ++e) {
        if (is_merge_entry(m.pairs[e])) out.pairs.push_back(MappingEntry{clone_node(m.pairs[e].key), merged_as_is(m.pairs[e].value)});
        else if (at_entry[e] != kNone) out.pairs.push_back(own_entry(at_entry[e]));
        else if (held && shadow[e] != kNone && used[e]) out.pairs.push_back(MappingEntry{clone_node(m.pairs[e].key), clone_node(m.pairs[e].value)});
      }
      for (size_t i = 0; i < news.size(); ++i)
        if (!skip[i] && own[i] == kNone) out.pairs.push_back(new_entry(i, true));
      if (removed) mark_content_edited(out);
    } else {
      auto merge_entry = [&] {
        for (const MappingEntry& e : m.pairs)
          if (is_merge_entry(e)) out.pairs.push_back(MappingEntry{clone_node(e.key), merged_as_is(e.value)});
      };
      for (size_t i = 0; i < news.size(); ++i) {
        if (i == split) merge_entry();
        if (!skip[i] && own[i] != kNone) held_before(own[i], out.pairs);
        if (!skip[i]) out.pairs.push_back(own[i] != kNone ? own_entry(i) : new_entry(i, false));
      }
      if (split == news.size()) merge_entry();
      mark_content_edited(out);
    }
    if (removed || shadows) keep_loaded(out, m, mode);  // rule 9
    return Outcome{Change::Replaced, std::move(out), {}};
  }

  // For a mapping with one merge key whose keys the value puts in another
  // order than they read: how many of the value's first entries, as own
  // entries before the merge key (the others after it), read the value's
  // order. A mapping reads its own entries before the merge key, then the
  // keys the merge brings that none of them holds, in the merge's order,
  // then the own entries after it that it did not bring. kNone where the
  // order read is the value's or no placement reads it, or where the value
  // keeps the order of the keys read now and adds keys only after them
  // (they go last, as keys assigned on their own do). (Rule 8.)
  size_t merge_split(const YamlNode& m, const ValueDiff& s, const Items& news, const std::vector<size_t>& own,
                     const std::vector<bool>& skip, PyObject* brought) {
    if (std::count_if(m.pairs.begin(), m.pairs.end(), [&](const MappingEntry& e) { return is_merge_entry(e); }) != 1) return kNone;
    // The keys read now that the value keeps (renamed or not), in the value's order.
    bool reordered = false;
    for (size_t i = 0, last = 0; i < news.size() && !reordered; ++i) {
      const size_t j = s.children[i].from;
      if (j == kNone) continue;
      reordered = j < last;
      last = j;
    }
    // A key added before an own entry goes where the value puts it, as in a
    // mapping without a merge key: so a key the merge no longer brings,
    // written out, reads where the merge read it.
    bool added = false;
    for (size_t i = 0; i < news.size() && !reordered; ++i) {
      if (skip[i]) continue;
      if (own[i] == kNone) added = true;
      else reordered = added;
    }
    if (!reordered) return kNone;
    // Whether the layout (the value's entries by index, kNone: the merge key) reads the value's order.
    auto reads_value_order = [&](const std::vector<size_t>& layout) {
      PyRef seen = PyRef::steal(PySet_New(nullptr));
      if (!seen) throw ErrorAlreadySet{};
      size_t at = 0;
      bool ok = true;
      auto next = [&](PyObject* k) {
        const int has = PySet_Contains(seen.get(), k);
        if (has < 0 || (!has && PySet_Add(seen.get(), k) < 0)) throw ErrorAlreadySet{};
        if (has) return;
        const int eq = at < news.size() ? PyObject_RichCompareBool(news[at].first.get(), k, Py_EQ) : 0;
        if (eq < 0) throw ErrorAlreadySet{};
        ok = ok && eq == 1;
        ++at;
      };
      for (size_t x : layout) {
        if (x != kNone) {
          next(news[x].first.get());
          continue;
        }
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (ok && PyDict_Next(brought, &pos, &k, &v)) next(k);
        if (!ok) return false;
      }
      return ok && at == news.size();
    };
    std::vector<size_t> layout;
    std::vector<size_t> at_entry(m.pairs.size(), kNone);
    for (size_t i = 0; i < news.size(); ++i)
      if (own[i] != kNone) at_entry[own[i]] = i;
    for (size_t e = 0; e < m.pairs.size(); ++e)
      if (is_merge_entry(m.pairs[e])) layout.push_back(kNone);
      else if (at_entry[e] != kNone) layout.push_back(at_entry[e]);
    for (size_t i = 0; i < news.size(); ++i)
      if (!skip[i] && own[i] == kNone) layout.push_back(i);
    if (reads_value_order(layout)) return kNone;
    // The keys the merge brings read as one run in its order: the longest
    // such run of the value's keys ending at the last key it brings; the
    // entries before it go before the merge key.
    PyRef rank = PyRef::steal(PyDict_New());
    if (!rank) throw ErrorAlreadySet{};
    {
      Py_ssize_t pos = 0, r = 0;
      PyObject *k, *v;
      while (PyDict_Next(brought, &pos, &k, &v)) {
        PyRef n = PyRef::steal(PyLong_FromSsize_t(r++));
        if (!n || PyDict_SetItem(rank.get(), k, n.get()) < 0) throw ErrorAlreadySet{};
      }
    }
    auto rank_of = [&](size_t i) -> Py_ssize_t {
      PyObject* r = PyDict_GetItemWithError(rank.get(), news[i].first.get());
      if (!r && PyErr_Occurred()) throw ErrorAlreadySet{};
      return r ? PyLong_AsSsize_t(r) : -1;
    };
    size_t end = 0;
    for (size_t i = 0; i < news.size(); ++i)
      if (rank_of(i) >= 0) end = i + 1;
    size_t first = end;
    for (Py_ssize_t below = PY_SSIZE_T_MAX; first > 0;) {
      const Py_ssize_t r = rank_of(first - 1);
      if (r < 0 || r >= below) break;
      below = r;
      --first;
    }
    layout.clear();
    for (size_t i = 0; i < news.size(); ++i) {
      if (i == first) layout.push_back(kNone);
      if (!skip[i]) layout.push_back(i);
      else if (i < first) return kNone;  // a key only the merge brings, before it
    }
    if (first == news.size()) layout.push_back(kNone);
    return reads_value_order(layout) ? first : kNone;
  }

  // The node of a key `m` did not hold: in a copy of what an alias read,
  // a copy of what the key read as loaded where an earlier edit took it
  // away (rule 9); else of what the merges bring (rule 8). (Where the user
  // sets the key itself, their value is a literal.)
  YamlNode new_value(const YamlNode& m, bool merges, PyObject* key, PyObject* value, uint32_t depth, Mode mode) {
    if (const YamlNode* was = mode.copying && m.has_extra() && m.loaded_form() ? forms_.directives(m) : nullptr) {
      const YamlNode* from = merges_.own_value(*was, key);
      if (!from) from = merged_value(*was, key, 0, true);
      if (from)
        if (std::optional<YamlNode> copy = copy_of(*from, value, depth, mode)) return std::move(*copy);
    }
    return merges ? merged_copy(m, key, value, depth, mode) : fresh(value, depth, nullptr, &m);
  }

  // A new entry of `m` after its last, marked as an added key is.
  MappingEntry new_entry_of(const YamlNode& m, bool merges, const std::pair<PyRef, PyRef>& kv, uint32_t depth,
                            Mode mode) {
    YamlNode key = python_to_node(kv.first.get(), ts_, depth + 1);
    YamlNode v = new_value(m, merges, kv.first.get(), kv.second.get(), depth + 1, mode);
    key.edit_comments().modified = true;
    key.extra().appended = true;
    v.edit_comments().modified = true;
    return MappingEntry{std::move(key), std::move(v)};
  }

  // Entries or items of `n` that go may have read directives, or held
  // aliases, an alias or a merge key written back later reads: `n` as
  // loaded is kept, as a replacement keeps it (rule 9).
  void loaded_before_splice(const YamlNode& n) {
    if (n.has_extra() && n.loaded_form()) return;
    bool held = false;
    if (!forms_.reads_directive(n, 0, &held) && !held) return;
    keep_on_.emplace_back(&n, clone_node(n));
  }

  // A mapping whose merge keys cannot stay: every entry its own, the keys
  // the merges brought as copies of the merged nodes (rule 8).
  Outcome over_expanded(const YamlNode& m, const Items& olds, const Items& news, const ValueDiff& s, uint32_t depth,
                        Mode mode) {
    const std::vector<size_t> entry = entries_of(m, olds);
    YamlNode out;
    out.copy_fields_from(m);
    out.pairs.reserve(news.size());
    std::vector<bool> taken(olds.size(), false);
    for (const ValueDiff::Child& ch : s.children)
      if (ch.from != kNone) taken[ch.from] = true;
    const std::vector<size_t> shadow = shadowed_by(m, entry);
    for (size_t i = 0; i < news.size(); ++i) {
      size_t j = s.children[i].from;
      PyObject* k = news[i].first.get();
      PyObject* v = news[i].second.get();
      // A new key reading what a merged key the value drops read as loaded,
      // where an earlier edit changed it since: that key renamed (rule 9).
      for (size_t o = 0; o < olds.size() && j == kNone; ++o) {
        if (taken[o] || entry[o] != kNone) continue;
        const YamlNode* from = merged_value(m, olds[o].first.get(), 0, true);
        const YamlNode* was = from ? forms_.directives(*from) : nullptr;
        if (!was) continue;
        PyRef then = read(*was);
        if (same_host_value(then.get(), v)) j = o, taken[o] = true;
      }
      if (j != kNone && entry[j] != kNone) {
        const MappingEntry& e = m.pairs[entry[j]];
        for (size_t h = 0; h < entry[j] && !shadow.empty(); ++h)
          if (shadow[h] == entry[j]) out.pairs.push_back(MappingEntry{clone_node(m.pairs[h].key), clone_node(m.pairs[h].value)});
        YamlNode key = same_host_value(olds[j].first.get(), k) ? clone_node(e.key) : python_to_node(k, ts_, depth + 1);
        out.pairs.push_back(
            MappingEntry{std::move(key), materialize(e.value, apply(e.value, olds[j].second.get(), s.children[i].diff, v, depth + 1, mode))});
        continue;
      }
      // A key the diff calls renamed from one no merge brought (a merge key
      // that reads no mapping now) may still be one the merges brought as loaded.
      out.pairs.push_back(MappingEntry{python_to_node(k, ts_, depth + 1),
                                       merged_copy(m, j != kNone ? olds[j].first.get() : k, v, depth + 1, mode, k)});
    }
    mark_content_edited(out);
    keep_loaded(out, m, mode);
    return Outcome{Change::Replaced, std::move(out), {}};
  }

  // The node of a key the merges of `m` brought (as this place read it,
  // as loaded where an earlier edit replaced the merged mapping), now an
  // entry of its own carrying `value` (rules 8, 3 and 9).
  YamlNode merged_copy(const YamlNode& m, PyObject* key, PyObject* value, uint32_t depth, Mode mode,
                       PyObject* or_key = nullptr) {
    const YamlNode* from = merged_value(m, key, 0, true);
    if (!from && or_key && or_key != key) from = merged_value(m, or_key, 0, true);
    if (from) {
      if (const YamlNode* alias = replaced_alias(*from, value)) return clone_node(*alias);
      // A merged node an earlier edit replaced: what it was as loaded first.
      if (const YamlNode* was = forms_.directives(*from))
        if (std::optional<YamlNode> copy = copy_of(*was, value, depth, mode)) return std::move(*copy);
      if (std::optional<YamlNode> copy = copy_of(*from, value, depth, mode)) return std::move(*copy);
    }
    return fresh(value, depth, nullptr, &m);
  }

  // The alias `n` was as loaded, where an earlier edit replaced it and its
  // anchor still stands here, unchanged, reading `value`; else none
  // (rule 10).
  const YamlNode* replaced_alias(const YamlNode& n, PyObject* value) {
    const YamlNode* was = n.has_extra() ? n.loaded_form() : nullptr;
    if (!was || !was->is_alias()) return nullptr;
    const YamlNode* to = AnchorResolver::target_at(root_, slot_, was->text);
    if (!to || stays_not(*to) || (to->has_extra() && to->loaded_form())) return nullptr;
    return same_host_value(read(*to).get(), value) ? was : nullptr;
  }

  // Whether the anchored node `to` lies in an own entry of `m` before its
  // first merge key.
  bool defined_before_merge(const YamlNode& m, const YamlNode& to) {
    for (const MappingEntry& e : m.pairs) {
      if (is_merge_entry(e)) return false;
      bool hit = false;
      walk_tree(e.key, [&](const YamlNode& x) { hit = hit || &x == &to; });
      walk_tree(e.value, [&](const YamlNode& x) { hit = hit || &x == &to; });
      if (hit) return true;
    }
    return false;
  }

  // What the merge keys of `m` bring after the assignment (the anchors
  // they read in the assigned node as the plan gives them: an assumption,
  // rule 3); nothing where one of them goes or reads no mapping.
  PyRef brought_after(const YamlNode& m) {
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) throw ErrorAlreadySet{};
    auto merge = [&](const YamlNode& source) -> bool {
      const YamlNode* to = source.is_alias() ? scope_.target(source) : &source;
      if (!to || merges_.kept_whole(source)) return false;
      PyRef r;
      if (source.is_alias() && inside_anchors().contains(to)) {
        if (forecast_->distrusts()) return false;
        if (!forecast_->placed(to)) {
          // An anchor in an own entry before the merge key stays before it
          // where the result keeps the entries' order: assumed, so the plan
          // is read back (rule 8).
          if (!defined_before_merge(m, *to)) return false;
          assumed_ = true;
        }
        if (PyObject* f = forecast_->future(to)) {
          if (forecast_->gone(f)) return false;
          r = PyRef::borrow(f);
          assumed_ = true;
        }
      }
      if (!r) r = read(*to);
      // A list merges its mappings, as a merge key reading a list does.
      if (PyList_Check(r.get()) && source.is_alias() && to->is_mapping()) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(r.get()); ++i) {
          PyObject* m = PyList_GET_ITEM(r.get(), i);
          if (!PyDict_Check(m)) return false;
          Py_ssize_t pos = 0;
          PyObject *k, *v;
          while (PyDict_Next(m, &pos, &k, &v))
            if (PyDict_SetDefault(out.get(), k, v) == nullptr) throw ErrorAlreadySet{};
        }
        return true;
      }
      if (!PyDict_Check(r.get())) return false;
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(r.get(), &pos, &k, &v))
        if (PyDict_SetDefault(out.get(), k, v) == nullptr) throw ErrorAlreadySet{};
      return true;
    };
    if (merges_.each_source(m, [&](const YamlNode& source) { return !merge(source); })) return PyRef();
    return out;
  }

  Outcome over_sequence(const YamlNode& q, PyObject* oldv, const ValueDiff& script, PyObject* value, uint32_t depth,
                        Mode mode) {
    // An alias item whose anchor an earlier edit replaced read it as loaded:
    // paired with a new item that changes it while another new item keeps
    // some of what it read, it is that other item's (see `moved` below;
    // rule 9).
    std::optional<ValueDiff> repaired;
    for (size_t j = 0; j < q.items.size() && !mode.copying; ++j) {
      const YamlNode* to = q.items[j].is_alias() ? scope_.target(q.items[j]) : nullptr;
      const YamlNode* was = to ? forms_.directives(*to) : nullptr;
      if (!was) continue;
      const ValueDiff& now = repaired ? *repaired : script;
      size_t paired = kNone;
      for (size_t i = 0; i < now.children.size() && paired == kNone; ++i)
        if (now.children[i].from == j && !now.children[i].diff.same()) paired = i;
      if (paired == kNone) continue;
      PyRef then = read(*was);
      for (size_t i = 0; i < now.children.size(); ++i) {
        if (now.children[i].from != kNone || !keeps_any(diff_values(then.get(), PyList_GET_ITEM(value, Py_ssize_t(i)))))
          continue;
        if (!repaired) repaired = script;
        repaired->children[paired] = ValueDiff::Child{};
        repaired->children[paired].diff.kind = ValueDiff::Kind::Replace;
        break;
      }
    }
    const ValueDiff& s = repaired ? *repaired : script;
    const size_t n_old = q.items.size(), n_new = s.children.size();
    std::vector<std::unique_ptr<Outcome>> outs(n_new);  // none: kept
    // New items made in their order among the others, so that an alias in
    // one reads only anchors the result places before it.
    std::vector<std::optional<YamlNode>> made;  // sized where there are anchors
    auto made_at = [&](size_t i) {
      PyObject* v = PyList_GET_ITEM(value, Py_ssize_t(i));
      YamlNode n = !made.empty() && made[i] ? std::move(*made[i]) : fresh(v, depth + 1, nullptr, &q);
      if (s.children[i].wraps) keep_wrapped(q, oldv, s.children[i], v, n, mode);
      return n;
    };
    bool in_place = n_old == n_new;
    size_t changed = 0, last = 0;
    bool quiet = nothing_follows();  // read again after each call that may change it
    for (size_t i = 0; i < n_new; ++i) {
      const size_t j = s.children[i].from;
      in_place = in_place && j == i;
      if (j == kNone) {
        if (!inside_anchors().empty()) {
          made.resize(n_new);
          made[i] = fresh(PyList_GET_ITEM(value, Py_ssize_t(i)), depth + 1, nullptr, &q);
          quiet = nothing_follows();
        }
        continue;
      }
      if (s.children[i].diff.same() && quiet) continue;
      Outcome o = apply(q.items[j], PyList_GET_ITEM(oldv, Py_ssize_t(j)), s.children[i].diff,
                        PyList_GET_ITEM(value, Py_ssize_t(i)), depth + 1, mode, true);
      quiet = nothing_follows();
      if (o.change != Change::Kept) ++changed, last = i, outs[i] = std::make_unique<Outcome>(std::move(o));
    }
    if (in_place && changed == 0) return {};
    if (in_place && changed == 1) return inside(std::move(*outs[last]), uint32_t(last));
    // Only items removed or added, the rest in their order as they are (rule 2).
    bool only_splice = changed == 0 && !mode.copying;
    for (size_t i = 0, previous = 0, seen = 0; i < n_new && only_splice; ++i) {
      const size_t j = s.children[i].from;
      if (j == kNone) continue;
      only_splice = !seen++ || j > previous;
      previous = j;
    }
    if (only_splice) {
      std::vector<bool> used(n_old, false);
      for (size_t i = 0; i < n_new; ++i)
        if (s.children[i].from != kNone) used[s.children[i].from] = true;
      Outcome o{Change::Splice, {}, {}};
      for (size_t j = 0; j < n_old; ++j)
        if (!used[j]) o.removed.push_back(j);
      // A dropped alias item may come back as what it read as loaded.
      const bool provenance = std::any_of(o.removed.begin(), o.removed.end(), [&](size_t j) {
        const YamlNode* to = q.items[j].is_alias() ? scope_.target(q.items[j]) : nullptr;
        return (to && forms_.directives(*to)) || merged_as_loaded(q.items[j]);
      });
      if (!provenance) {
        for (size_t i = 0; i < n_new; ++i)
          if (s.children[i].from == kNone) o.items.emplace_back(i, made_at(i));
        if (!o.removed.empty()) loaded_before_splice(q);
        return o;
      }
    }
    std::vector<bool> used(n_old, false);
    for (size_t i = 0; i < n_new; ++i)
      if (s.children[i].from != kNone) used[s.children[i].from] = true;
    // An alias item the script drops whose anchor an earlier edit replaced
    // read that anchor as loaded: a new item keeping some of what it read
    // is that item moved, a copy of what it read with the value's changes.
    // So is a mapping item whose merge source an earlier edit replaced: the
    // item moved, its merges written out from what they read as loaded.
    // (Rule 9.)
    std::vector<std::optional<YamlNode>> moved(n_new);
    for (size_t j = 0; j < n_old && !in_place; ++j) {
      if (used[j]) continue;
      const YamlNode* to = q.items[j].is_alias() ? scope_.target(q.items[j]) : nullptr;
      const YamlNode* was = to ? forms_.directives(*to) : nullptr;
      PyRef then = was ? read(*was) : merged_as_loaded(q.items[j]);
      if (!then) continue;
      for (size_t i = 0; i < n_new; ++i) {
        PyObject* v = PyList_GET_ITEM(value, Py_ssize_t(i));
        if (s.children[i].from != kNone || moved[i] || !keeps_any(diff_values(then.get(), v))) continue;
        if (was) {
          moved[i] = copy_of(*was, v, depth + 1, mode);
        } else {
          PyObject* now = PyList_GET_ITEM(oldv, Py_ssize_t(j));
          moved[i] = materialize(q.items[j], apply(q.items[j], now, diff_values(now, v, vs_.objects), v, depth + 1, mode, true));
        }
        if (moved[i]) break;
      }
    }
    auto item = [&](size_t i) {
      const size_t j = s.children[i].from;
      if (j == kNone) return moved[i] ? std::move(*moved[i]) : made_at(i);
      return materialize(q.items[j], outs[i] ? std::move(*outs[i]) : Outcome{});
    };
    // Items moved, or several changed, in a list that holds no record: the
    // items that stay in their order as they are stay, the rest go and come
    // back at their new places (a splice, rule 2). So a long list with a few
    // changes costs those few, where a copy of it costs every item.
    if (!mode.copying && !any_in_tree(q, [](const YamlNode& x) {
          return x.is_alias() || is_directive(x) || (x.has_extra() && (x.anchor() || x.loaded_form()));
        })) {
      std::vector<size_t> js(n_new, kNone);
      for (size_t i = 0; i < n_new; ++i)
        if (!outs[i]) js[i] = s.children[i].from;
      const std::vector<char> stays = increasing_run(js);
      std::vector<char> kept(n_old, false);
      for (size_t i = 0; i < n_new; ++i)
        if (stays[i]) kept[js[i]] = true;
      Outcome o{Change::Splice, {}, {}};
      for (size_t j = 0; j < n_old; ++j)
        if (!kept[j]) o.removed.push_back(j);
      for (size_t i = 0; i < n_new; ++i)
        if (!stays[i]) o.items.emplace_back(i, item(i));
      return o;
    }
    YamlNode out;
    out.copy_fields_from(q);
    out.items.reserve(n_new);
    for (size_t i = 0; i < n_new; ++i) out.items.push_back(item(i));
    if (in_place) return Outcome{Change::Replaced, std::move(out), {}};
    mark_content_edited(out);
    if (std::find(used.begin(), used.end(), false) != used.end()) keep_loaded(out, q, mode);
    return Outcome{Change::Replaced, std::move(out), {}};
  }

  // Refuses the assignment: it would write what `directive` reads.
  [[noreturn]] static void refuse(const IncludeSource& directive) {
    std::string m = "cannot assign this value: it would write what '";
    m.append(directive.tag);
    m.append(" ");
    m.append(directive.target);
    m.append("' reads into the file, and the node it comes from cannot be copied; assign the changed "
             "settings one by one");
    PyRef exc = new_exception(ExcClass::IncludeError, m);
    PyErr_SetObject(exception_class(ExcClass::IncludeError), exc.get());
    throw ErrorAlreadySet{};
  }

  // The node that stands for `old` in a new collection.
  YamlNode materialize(const YamlNode& old, Outcome&& o) {
    switch (o.change) {
      case Change::Kept: return clone_node(old);
      case Change::Replaced: return replacement_node(old, std::move(o.node), mode_);
      case Change::Inside:
      case Change::Splice: break;
    }
    YamlNode copy = clone_node(old);
    YamlNode* at = &copy;
    const YamlNode* was = &old;
    for (auto it = o.steps.rbegin(); it != o.steps.rend(); ++it) {
      at = &child_at(*at, *it);
      was = &child_at(*was, *it);
    }
    if (o.change == Change::Splice) {
      splice_into(*at, o.removed, o.items, o.entries, o.order);
      for (auto& [n, loaded] : keep_on_)
        if (n == was && !at->loaded_form()) at->extra().loaded.set(clone_node(loaded));
    } else {
      *at = replacement_node(*was, std::move(o.node), mode_);
    }
    return copy;
  }

  static Outcome inside(Outcome o, uint32_t step) {
    if (o.change != Change::Splice) o.change = Change::Inside;
    o.steps.push_back(step);
    return o;
  }

  // The value's own node (rule 2); readings the user moved or copied into
  // it are their directives again (rule 6). `over`: the node it goes in
  // place of, whose anchor and tag it takes (an alias cannot carry them: a
  // copy of the directive goes there).
  // The lists in the assigned node with no anchor or loaded form on them
  // or around them: an alias's copy of an anchored node, and an earlier
  // edit's work, are made in different steps on each road. Made on first
  // use.
  const std::unordered_set<const YamlNode*>& plain_lists() {
    if (!plain_lists_) {
      plain_lists_.emplace();
      struct Job {
        const YamlNode* n;
        bool blocked, inside;
      };
      std::vector<Job> stack{{&root_, false, false}};
      while (!stack.empty()) {
        const Job j = stack.back();
        stack.pop_back();
        const YamlNode& n = *j.n;
        const bool blocked = j.blocked || (n.has_extra() && (n.anchor() || n.loaded_form()));
        const bool inside = j.inside || &n == &slot_;
        if (inside && !blocked && n.is_sequence()) plain_lists_->insert(&n);
        for (const YamlNode& i : n.items) stack.push_back({&i, blocked, inside});
        for (const MappingEntry& e : n.pairs) stack.push_back({&e.value, blocked, inside});
      }
    }
    return *plain_lists_;
  }

  // A new item that wraps an old one of the list `q` (holds it whole as a
  // part, one level deeper) holds it as written, its quoting, tags, style
  // and comments moved with it (rule 2), where nothing in it reads
  // elsewhere or is read from elsewhere: no anchor, alias, directive or
  // loaded form (which every road would place alike). `node` is the item
  // made of `wrapper`.
  void keep_wrapped(const YamlNode& q, PyObject* oldv, const ValueDiff::Child& c, PyObject* wrapper, YamlNode& node,
                    Mode mode) {
    const size_t j = c.wrapped;
    if (!c.new_part || mode.copying || j >= q.items.size() || j >= size_t(PyList_GET_SIZE(oldv)) ||
        !plain_lists().contains(&q))
      return;
    const YamlNode* old = &q.items[j];
    PyObject* was = PyList_GET_ITEM(oldv, Py_ssize_t(j));
    if (any_in_tree(*old, [](const YamlNode& x) {
          return x.is_alias() || is_directive(x) || (x.has_extra() && (x.anchor() || x.loaded_form()));
        }))
      return;
    // The part, where no other part is the same value (which of two the
    // user typed cannot be told).
    YamlNode* at = nullptr;
    size_t same = 0;
    auto look = [&](PyObject* v, YamlNode& n) {
      if (v == c.new_part.get() && !at) at = &n;
      same += same_host_value(v, was);
    };
    if (PyDict_Check(wrapper) && node.is_mapping() && size_t(PyDict_GET_SIZE(wrapper)) == node.pairs.size()) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      for (size_t p = 0; PyDict_Next(wrapper, &pos, &k, &v); ++p) {
        PyRef hold = PyRef::borrow(v);
        look(v, node.pairs.value_at(p));
      }
    } else if (PyList_Check(wrapper) && node.is_sequence() && size_t(PyList_GET_SIZE(wrapper)) == node.items.size()) {
      for (size_t p = 0; p < node.items.size() && p < size_t(PyList_GET_SIZE(wrapper)); ++p) {
        PyRef hold = PyRef::borrow(PyList_GET_ITEM(wrapper, Py_ssize_t(p)));
        look(hold.get(), node.items[p]);
      }
    }
    if (at && same == 1) *at = clone_node(*old);
  }

  YamlNode fresh(PyObject* value, uint32_t depth, const YamlNode* over = nullptr, const YamlNode* into = nullptr) {
    YamlNode n = python_to_node(value, ts_, depth);
    // An anchored directive in the assigned node placed before, unchanged:
    // an alias of it, assumed, so the plan is read back.
    const StandingReadings::InsideAnchor inside = [&](const YamlNode& dir) {
      if (forecast_->distrusts() || !forecast_->placed(&dir) || changes(dir)) return false;
      assumed_ = true;
      return true;
    };
    standing_.restore(slot_, value, n, &inside, over && over->has_extra() && (over->anchor() || over->tag()),
                      StandingReadings::Place{over ? over : into, !over && into});
    return n;
  }

  // The value's own node in place of `old`, keeping what `old` was as
  // loaded while that may read directives or holds an alias another alias
  // may read it through: an alias or a merge key that read it, written
  // back later, copies them from there.
  Outcome replaced(const YamlNode& old, PyObject* value, uint32_t depth, Mode mode) {
    Outcome o{Change::Replaced, fresh(value, depth, &old), {}};
    keep_loaded(o.node, old, mode);
    return o;
  }

  // Keeps on `node`, which replaces `old` or drops some of its entries or
  // items, what `old` was as loaded (what it read, for an alias) while that
  // may read directives, or, for a node not an alias, while it holds an
  // alias and an anchor (a copy of what an alias of it read keeps that
  // alias). (Rule 9.)
  void keep_loaded(YamlNode& node, const YamlNode& old, Mode mode) {
    if (mode.copying) return;
    const YamlNode* read = old.is_alias() ? scope_.target(old) : &old;
    if (!read) return;
    const YamlNode* was = forms_.directives(*read);
    bool held = false;
    if (!was && forms_.reads_directive(*read, 0, &held)) was = read;
    if (!was && held && !old.is_alias()) was = read;
    if (!was) return;
    YamlNode loaded = clone_node(*was);
    if (was == read) {
      size_t budget = LoadedForms::kExpandBudget;
      keep_alias_readings(loaded, *was, budget, 0);
    }
    if (old.is_alias()) {
      // The alias itself, with what it read: a copy of that is written as
      // the alias again where its anchor still stands and reads the same.
      drop_anchors(loaded);
      YamlNode alias = clone_node(old);
      alias.extra().loaded.set(std::move(loaded));
      loaded = std::move(alias);
    }
    // Taken from a form a save wrote over, it is no more what the file holds.
    node.extra().loaded.set(std::move(loaded), was != read && read->loaded_written_over());
  }

  // An alias in a kept form whose anchor a later edit removes has nothing
  // left to read: each alias of `o` (in the tree) that reads a directive
  // keeps on its copy in `c` what it read, aliases in that expanded
  // (rule 9).
  void keep_alias_readings(YamlNode& c, const YamlNode& o, size_t& budget, uint32_t level) {
    if (budget == 0 || level > 64) return;
    --budget;
    if (o.is_alias()) {
      const YamlNode* to = scope_.target(o);
      if (!to || !forms_.reads_directive(*to, 0)) return;
      YamlNode read = clone_node(*to);
      if (!expand_tree(read, *to, budget, level + 1)) return;
      drop_anchors(read);
      c.extra().loaded.set(std::move(read), true);
      return;
    }
    for (size_t i = 0; i < o.items.size(); ++i) keep_alias_readings(c.items[i], o.items[i], budget, level + 1);
    for (size_t i = 0; i < o.pairs.size(); ++i) {
      keep_alias_readings(c.pairs[i].key, o.pairs[i].key, budget, level + 1);
      keep_alias_readings(c.pairs[i].value, o.pairs[i].value, budget, level + 1);
    }
  }
  // `c`, a copy of `o` in the tree, with each alias replaced by a copy of
  // what it reads. False past the budget or at an alias that dangles.
  bool expand_tree(YamlNode& c, const YamlNode& o, size_t& budget, uint32_t level) {
    if (budget == 0 || level > 64) return false;
    --budget;
    if (o.is_alias()) {
      const YamlNode* to = scope_.target(o);
      if (!to) return false;
      YamlNode copy = clone_node(*to);
      if (!expand_tree(copy, *to, budget, level + 1)) return false;
      drop_anchors(copy);
      copy.set_comments(o.comments());
      c = std::move(copy);
      return true;
    }
    for (size_t i = 0; i < o.items.size(); ++i)
      if (!expand_tree(c.items[i], o.items[i], budget, level + 1)) return false;
    for (size_t i = 0; i < o.pairs.size(); ++i)
      if (!expand_tree(c.pairs[i].key, o.pairs[i].key, budget, level + 1) ||
          !expand_tree(c.pairs[i].value, o.pairs[i].value, budget, level + 1))
        return false;
    return true;
  }

  const std::vector<std::string>& files_;  // the path of each file id
  ValueSettings vs_;
  ToNodeSettings ts_;
  ResolverMode mode_;
  const YamlNode& root_;
  AliasScope scope_;
  AnchorObjectCache cache_;
  const YamlNode& slot_;
  LoadedForms forms_;
  TreeReader reader_{vs_, scope_, cache_};
  MergeReading merges_{reader_, mode_, forms_};
  std::optional<AnchorForecast> forecast_;  // of the pass run() is in
  std::unordered_map<uint32_t, bool> shared_;  // included_elsewhere()
  std::optional<std::unordered_set<const YamlNode*>> plain_lists_;  // plain_lists()
  bool assumed_ = false;

 public:
  // Nodes a splice removes children of, as loaded, to keep on them.
  std::vector<std::pair<const YamlNode*, YamlNode>> keep_on_;

 private:
  StandingReadings standing_;  // fresh()
};

// Whether `slot` reads as `value` with `node` dressed in place of `target`
// (a node at or below it; none: as it is); the tree is as it was after. A
// plan that does not read as a document (an alias past the expansion
// limits: a decode error) does not read as the value; any other error is
// thrown (ErrorAlreadySet).
bool reads_after(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot, YamlNode* target,
                 YamlNode* node, PyObject* value) {
  struct Swapped {
    YamlNode *a, *b;
    Swapped(YamlNode* x, YamlNode* y) : a(x), b(y) {
      if (a) std::swap(*a, *b);
    }
    ~Swapped() {
      if (a) std::swap(*a, *b);
    }
  } swapped(target, node);
  AliasScope scope(root);
  AnchorObjectCache cache;
  PyRef reads = PyRef::steal(node_to_python(slot, value_settings(d), scope, cache));
  if (!reads) {
    if (!PyErr_ExceptionMatches(exception_class(ExcClass::DecodeError))) throw ErrorAlreadySet{};
    PyErr_Clear();
    return false;
  }
  return same_host_value(reads.get(), value);
}

YamlNode* target_of(YamlNode& slot, const Outcome& o) {
  YamlNode* at = &slot;
  for (auto it = o.steps.rbegin(); it != o.steps.rend(); ++it) at = &child_at(*at, *it);
  return at;
}

}  // namespace

std::optional<AssignmentPlan> plan_assignment(const RoundTripDocument& d, const YamlNode& root, YamlNode& slot,
                                              PyObject* value, uint32_t depth) {
  // Only loads with directive options keep files to write back to; in
  // those every collection is diffed, so a setting written back as it
  // reads is no edit whatever it holds and one change rewrites only that
  // setting. A scalar holding nothing to keep is replaced as it is
  // (scalar_reads_as).
  // A scalar with nothing but its text (most) holds nothing to keep.
  if (!slot.is_collection() && ((slot.is_scalar() && !slot.has_extra()) || (!holds_record(slot) && !walk_keeps_any(slot))))
    return std::nullopt;
  // The two passes of assign_over.hpp: first trusting the forecast.
  Applier applier(d, root, slot);
  Outcome o = applier.run(value, depth, Pass::Trusting);
  YamlNode* at = target_of(slot, o);
  // Checked as a whole replacement where it is checked.
  auto whole = [&](Outcome& x, YamlNode* target) {
    if (x.change != Change::Splice) return;
    YamlNode copy = clone_node(*target);
    splice_into(copy, x.removed, x.items, x.entries, x.order);
    x = Outcome{Change::Replaced, std::move(copy), std::move(x.steps)};
    applier.keep_on_.clear();
  };
  if (applier.assumed() || (o.change != Change::Kept && applier.anchors_inside())) {
    // Aliases and merge keys kept on what the plan gives their anchors, or
    // moved past them: the result must read as the value, else every
    // anchor in the slot counts as changing. A splice is read on a copy and
    // stays a splice: as a whole replacement, an anchored child it moves
    // would count as another definition for the aliases that read it.
    const bool kept = o.change == Change::Kept;
    std::optional<YamlNode> spliced;
    if (o.change == Change::Splice) {
      spliced.emplace(clone_node(*at));
      std::vector<size_t> removed = o.removed, order = o.order;
      std::vector<std::pair<size_t, YamlNode>> items;
      std::vector<MappingEntry> entries;
      for (const auto& [i, node] : o.items) items.emplace_back(i, clone_node(node));
      for (const MappingEntry& e : o.entries) entries.push_back(MappingEntry{clone_node(e.key), clone_node(e.value)});
      splice_into(*spliced, removed, items, entries, order);
    } else if (!kept) {
      o.node = replacement_node(*at, std::move(o.node), d.resolver_mode);
    }
    YamlNode* planned = spliced ? &*spliced : &o.node;
    if (!reads_after(d, root, slot, kept ? nullptr : at, kept ? nullptr : planned, value)) {
      o = applier.run(value, depth, Pass::Distrusting);
      at = target_of(slot, o);
      whole(o, at);
      if (o.change != Change::Kept) o.node = replacement_node(*at, std::move(o.node), d.resolver_mode);
    }
  }
  AssignmentPlan plan;
  if (o.change == Change::Kept) return plan;
  plan.target = at;
  if (o.change == Change::Splice) {
    plan.splice = true;
    plan.removed = std::move(o.removed);
    plan.items = std::move(o.items);
    plan.entries = std::move(o.entries);
    plan.order = std::move(o.order);
    // What a removal kept as loaded goes on the node itself.
    for (auto& [n, loaded] : applier.keep_on_)
      if (n == at) plan.node = std::move(loaded), plan.keeps_loaded = true;
  } else {
    plan.node = std::move(o.node);
  }
  plan.outside = applier.outside();  // rule 4
  return plan;
}

namespace {

std::optional<EditError> carry_out_target(YamlNode& root, AssignmentPlan& plan, ResolverMode mode) {
  // The plan's anchors are the target's own, kept, moved or renamed.
  if (!plan.splice) return replace_node(root, *plan.target, std::move(plan.node), mode, true);
  YamlNode& n = *plan.target;
  if (!plan.removed.empty()) {
    TreeOverlay overlay;
    for (size_t j : plan.removed) {
      if (n.is_sequence()) {
        overlay.removed.push_back(&n.items[j]);
      } else {
        overlay.removed.push_back(&n.pairs[j].key);
        overlay.removed.push_back(&n.pairs[j].value);
      }
    }
    if (auto name = rebound_alias(root, overlay)) return anchor_removal_error(*name);
  }
  splice_into(n, plan.removed, plan.items, plan.entries, plan.order);
  if (plan.keeps_loaded && !(n.has_extra() && n.loaded_form())) n.extra().loaded.set(std::move(plan.node));
  return std::nullopt;
}

}  // namespace

std::optional<EditError> carry_out_plan(YamlNode& root, AssignmentPlan& plan, ResolverMode mode) {
  if (plan.outside.empty()) return carry_out_target(root, plan, mode);
  // The copies go in first, so the alias rule finds no alias left on what
  // the target's change removes; refused, the places get their nodes back.
  for (auto& [at, node] : plan.outside) std::swap(*at, node);
  if (auto err = carry_out_target(root, plan, mode)) {
    for (auto& [at, node] : plan.outside) std::swap(*at, node);
    return err;
  }
  // Each copy keeps the node as loaded, as a replacement does.
  for (auto& [at, old] : plan.outside) {
    if (old.loaded_before_edit() || (!(old.is_alias() && at->loaded_form()) && old.loaded_form()))
      at->extra().loaded = std::move(old.extra().loaded);
    else if (!at->loaded_form() && !subtree_is_modified(old))
      at->extra().loaded.set(std::move(old));
    drop_node_tree(std::move(old));
  }
  plan.outside.clear();
  return std::nullopt;
}

bool scalar_reads_as(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot, PyObject* value,
                     const YamlNode& fresh) {
  if (slot.is_collection() || slot.is_alias() || fresh.is_collection()) return false;
  // Told apart by their texts alone: two plain untagged texts, where the
  // new one is a string written as it is, or the old one a decimal integer
  // and the value one too.
  if (slot.is_scalar() && fresh.is_scalar() && !slot.tag() && !fresh.tag() &&
      slot.scalar_style == ScalarStyle::Plain && fresh.scalar_style == ScalarStyle::Plain && slot.text != fresh.text) {
    if (PyUnicode_CheckExact(value)) return false;
    const std::string_view t = slot.text;
    const std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
    const bool decimal = !digits.empty() && (digits == "0" || digits.front() != '0') &&
                         digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (decimal && PyLong_CheckExact(value)) return false;
  }
  AliasScope scope(root);
  AnchorObjectCache cache;
  PyRef reads = PyRef::steal(node_to_python(slot, value_settings(d), scope, cache));
  if (!reads) throw ErrorAlreadySet{};
  return same_host_value(reads.get(), value);
}

}  // namespace qf::py
