#include "ffi/reading_copies.hpp"

#include <algorithm>

#include "roundtrip/anchors.hpp"
#include "roundtrip/edit.hpp"
#include "roundtrip/walk.hpp"

namespace qf::py {

namespace {

constexpr uint32_t kMaxLevel = 1000;

// The scopes of `target`, a node of the tree of `root`; none when it is not
// in it.
std::optional<NodeScopes> scopes_of(const YamlNode& root, const YamlNode& target) {
  std::vector<const YamlNode*> path;  // the nodes from the root to the one visited
  bool found = false;
  walk_tree(root, [&](const YamlNode& n, uint32_t depth) {
    path.resize(depth);
    path.push_back(&n);
    found = &n == &target;
    return found ? Walk::Stop : Walk::Into;
  });
  if (!found) return std::nullopt;
  NodeScopes s = node_scopes(nullptr, *path.front());
  for (size_t i = 1; i < path.size(); ++i) s = node_scopes(&s, *path[i]);
  return s;
}

}  // namespace

bool StandingReadings::same_scope(const YamlNode& dir) {
  if (!place_.node) return true;
  if (!place_scope_) {
    const std::optional<NodeScopes> s = scopes_of(root_, *place_.node);
    if (!s) {  // a place outside the tree (a node as loaded): no file to tell
      place_.node = nullptr;
      return true;
    }
    place_scope_ = place_.into ? s->content : s->own;
  }
  const std::optional<NodeScopes> d = scopes_of(root_, dir);
  return d && d->own == *place_scope_;
}

const YamlNode* StandingReadings::standing(PyObject* o) {
  if (!objects_) return nullptr;
  const uint32_t number = objects_->number_of(o);
  if (number == 0) return nullptr;
  if (!indexed_) {
    indexed_ = true;
    walk_tree(root_, [&](const YamlNode& n) {
      if (n.has_extra() && n.reading_number() && n.source()) by_number_[n.reading_number()].push_back(&n);
    });
    // The anchored nodes of a number first: an alias of one can stand for it.
    for (auto& [_, nodes] : by_number_)
      std::stable_partition(nodes.begin(), nodes.end(), [](const YamlNode* n) { return bool(n->anchor()); });
  }
  if (auto it = by_number_.find(number); it != by_number_.end())
    for (const YamlNode* n : it->second)
      if (objects_->reads_handed_out(*n)) return n;
  // Its node went (an earlier assignment of the loop moved the reading
  // out of its section): the directive as it was handed out.
  return objects_->directive(number);
}

YamlNode StandingReadings::directive_for(const YamlNode& at, const YamlNode& dir, bool alias_allowed) {
  // An alias where it reads the directive at `at` and no definition of the
  // name inside `at` could come between.
  if (const std::optional<std::string>& name = dir.anchor(); name && alias_allowed && same_scope(dir)) {
    auto defines = [&](const YamlNode& x) { return x.has_extra() && x.anchor() == name; };
    if (any_in_tree(at, [&](const YamlNode& x) { return &x == &dir; })) {
      // Inside the assigned node: where the plan places it before, unchanged,
      // and no other definition of the name is there.
      if (inside_ && (*inside_)(dir) && !any_in_tree(at, [&](const YamlNode& x) { return &x != &dir && defines(x); }))
        return YamlNode::alias(*name);
    } else if (AnchorResolver::target_at(root_, at, *name) == &dir && !any_in_tree(at, defines)) {
      return YamlNode::alias(*name);
    }
  }
  // The copy stands after its original: an anchor there would be another
  // definition of the name; its comments stay with the original.
  return placed_copy(dir);
}

void StandingReadings::restore_at(const YamlNode& at, PyObject* value, YamlNode& node, uint32_t level) {
  if (level > kMaxLevel) return;
  if (PyDict_Check(value)) {
    if (!node.is_mapping() || size_t(PyDict_GET_SIZE(value)) != node.pairs.size()) return;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (size_t i = 0; PyDict_Next(value, &pos, &k, &v); ++i) restore_at(at, v, node.pairs.value_at(i), level + 1);
    return;
  }
  if (PyList_Check(value)) {
    if (!node.is_sequence() || size_t(PyList_GET_SIZE(value)) != node.items.size()) return;
    for (size_t i = 0; i < node.items.size(); ++i) restore_at(at, PyList_GET_ITEM(value, Py_ssize_t(i)), node.items[i], level + 1);
    return;
  }
  if (const YamlNode* dir = standing(value)) node = directive_for(at, *dir, level > 0 || !no_alias_);
}

void StandingReadings::restore(const YamlNode& at, PyObject* value, YamlNode& node, const InsideAnchor* inside,
                               bool no_alias, Place place) {
  if (!objects_ || !objects_->any()) return;
  inside_ = inside;
  no_alias_ = no_alias;
  place_ = place;
  place_scope_.reset();
  restore_at(at, value, node, 0);
  inside_ = nullptr;
  no_alias_ = false;
  place_ = Place{};
}

}  // namespace qf::py
