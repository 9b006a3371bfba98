// Assigning a host value over a node that holds directive nodes (secrets,
// environment values, included files, listings) or aliases.
//
// What the node reads is diffed against the value (value_diff.hpp) and the
// script applied to the node: what the script keeps stays as loaded
// (directive, alias, anchor, merge key, comments, quoting); what it deletes
// goes as `del` removes it; what it inserts or replaces is the value's own
// node, as a plain assignment makes it; what it moves or renames moves as
// it is. An included file's content is edited in its file where the script
// pairs it by its place (see descends() for sequence items).
//
// An alias or merge key stays while what it reads after the assignment is
// what the value holds at its place: its anchor outside the assigned node,
// or inside it and kept, or changed the same way (the planned result is then
// read back before it is taken). Otherwise its place gets a copy of what it
// read there, as loaded where an earlier edit replaced its anchor, with the
// script applied, so a directive there is written as the directive; where
// no copy can keep it (an included file's content), the assignment is
// refused.
// An alias or merge key outside the assigned node whose anchor the script
// removes gets the same copy in its place, so that assigning a section's
// entries one by one writes what assigning the section does.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ffi/py.hpp"
#include "roundtrip/ast.hpp"
#include "roundtrip/document.hpp"
#include "roundtrip/edit.hpp"
#include "ffi/value_diff.hpp"

namespace qf::py {

// What the assignment changes: `target` (the assigned node or one below it)
// is to be replaced by `node` (through replace_node, which dresses it as the
// replacement of `target`); no target: the node already reads as the value
// and nothing changes.
struct AssignmentPlan {
  YamlNode* target = nullptr;
  YamlNode node;
  // Or, with `splice`, entries or items of `target` (a collection) removed
  // (ascending) and new ones put in: items at their new places, entries
  // after the last, as `del` and an added key do; nothing else changes.
  bool splice = false;
  bool keeps_loaded = false;  // `node` is the target as loaded, to keep on it
  std::vector<size_t> removed;
  std::vector<std::pair<size_t, YamlNode>> items;
  std::vector<MappingEntry> entries;
  std::vector<size_t> order;  // the entries' new places (see splice_into)
  // Aliases, and mappings with a merge key, outside the assigned node that
  // read an anchor the assignment removes, each with the copy of what it
  // read that takes its place (put in before the target's change, taken out
  // again where that is refused).
  std::vector<std::pair<YamlNode*, YamlNode>> outside;
};

// Carries out a plan with a target. Refused by the alias rule before
// anything changes.
std::optional<EditError> carry_out_plan(YamlNode& root, AssignmentPlan& plan, ResolverMode mode);

// The plan for assigning `value` to `slot`, a node `depth` levels below
// `root` in a tree of `d`; nothing for a document loaded without directive
// options, or a scalar slot with no directive record or alias at it (a
// plain replacement then). Throws ErrorAlreadySet with
// the host error of a value that cannot be converted or compared; nothing
// changes before the plan is carried out.
std::optional<AssignmentPlan> plan_assignment(const RoundTripDocument& d, const YamlNode& root, YamlNode& slot,
                                              PyObject* value, uint32_t depth);

// Whether a scalar node holding no directive record or alias (`slot`, in
// the tree of `root`) already reads as `value`, whose node `fresh` is: an
// assignment of it is then no edit, whatever the two are written like.
// Only in documents loaded with directives; throws ErrorAlreadySet.
bool scalar_reads_as(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot, PyObject* value,
                     const YamlNode& fresh);


}  // namespace qf::py
