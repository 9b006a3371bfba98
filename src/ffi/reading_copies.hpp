// Readings the user moved or copied. Where an assigned value holds, at any
// depth, the very object a read of the document handed out for a !secret or
// !env_var reading (convert/reading_objects.hpp), the value's node for it is
// that directive again: an alias of its node where that is anchored, still
// stands and an alias at the place would read it, else a copy of the
// directive (tag and argument, without anchor and comments), also where an
// earlier assignment removed its node. A value that only equals a reading is
// the user's own and stays as given.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ffi/convert/reading_objects.hpp"
#include "ffi/py.hpp"
#include "roundtrip/anchors.hpp"
#include "roundtrip/ast.hpp"

namespace qf::py {

// Where a node made of a value goes: in place of `node`, or (`into`) among
// its children. An alias there binds only to an anchor of the file it is
// written in (an included file's content is one apart).
struct ReadingPlace {
  const YamlNode* node = nullptr;
  bool into = false;
};

class StandingReadings {
 public:
  // Readings of the document whose tree is `root`; `objects` may be null
  // (nothing is recognised then). Borrows the tree, which must not change
  // while this lives.
  StandingReadings(ReadingObjects* objects, const YamlNode& root) : objects_(objects), root_(root) {}
  StandingReadings(const StandingReadings&) = delete;
  StandingReadings& operator=(const StandingReadings&) = delete;

  // `node`, made of `value` (python_to_node), with its nodes for readings
  // the value holds put back as their directives. `at` is the node the
  // value goes in place of, or the collection it is added to, in the tree.
  // `inside`, where given, says whether an anchored directive inside `at`
  // stands before the place and reads as loaded there (an alias of it is
  // then written).
  using InsideAnchor = std::function<bool(const YamlNode&)>;
  // With `no_alias`, `node` itself (not a part of it) is never an alias: it
  // takes the anchor or tag of the node it replaces.
  // `place`, where given, is where `node` goes (ReadingPlace).
  using Place = ReadingPlace;
  void restore(const YamlNode& at, PyObject* value, YamlNode& node, const InsideAnchor* inside = nullptr,
               bool no_alias = false, Place place = Place{});

  // The standing node of the reading `o` is, where one still reads it (the
  // anchored one first), else the directive it was handed out for; nullptr
  // when `o` is no reading.
  const YamlNode* standing(PyObject* o);

 private:
  void restore_at(const YamlNode& at, PyObject* value, YamlNode& node, uint32_t level);
  YamlNode directive_for(const YamlNode& at, const YamlNode& dir, bool alias_allowed);

  // Whether an alias in place of `dir` would be written in the scope of its
  // anchor at place_.
  bool same_scope(const YamlNode& dir);

  const InsideAnchor* inside_ = nullptr;
  bool no_alias_ = false;
  Place place_;
  std::optional<AnchorScope> place_scope_;

  ReadingObjects* objects_;
  const YamlNode& root_;
  bool indexed_ = false;
  std::unordered_map<uint32_t, std::vector<const YamlNode*>> by_number_;
};

}  // namespace qf::py
