// Assigning a host value over a node that holds directive nodes (secrets,
// environment values, included files, listings) or aliases.
//
// What the node reads is diffed against the value (value_diff.hpp) and the
// script applied to the node by these rules (cited in the code and in the
// tests as "rule N"):
//
//  1. Kept as loaded. What the script keeps stays as loaded: directive,
//     alias, anchor, merge key, comments, quoting. A secret or environment
//     value, and an alias, that read the value but for the order of a
//     mapping's keys stay too.
//  2. Changed as a plain edit. What the script inserts or replaces is the
//     value's own node, as a plain assignment makes it; what it deletes goes
//     as `del` removes it; what it moves or renames moves as it is. Where
//     entries or items only go or come, the rest stays where it is (a
//     splice).
//  3. Aliases and merge keys. An alias or merge key stays while what it
//     reads after the assignment is what the value holds at its place: its
//     anchor outside the assigned node, or inside it and kept, or changed
//     the same way (the plan is then read back: plan_assignment). Otherwise
//     its place gets a copy of what it read with the script applied, so a
//     directive there is written as the directive and an alias there whose
//     anchor still stands stays. Where no copy can keep a directive's
//     content off disk (an included file's content), the assignment is
//     refused.
//  4. Outside the assigned node. An alias, or a mapping with a merge key,
//     outside the assigned node whose anchor the script removes gets the
//     copy of rule 3 in its place, so that assigning a section's entries one
//     by one writes what assigning the section does. One whose anchor is
//     only changed reads the new value, as after a plain assignment.
//  5. Included content is edited in its file where the script pairs it by
//     its place (the assigned node, the value of a key); as a sequence item
//     or inside a copy only where the value keeps some of it (a file
//     included at several places: keeps some or only removes). Otherwise
//     the node is replaced in the file that holds it.
//  6. Readings by identity. A directive's reading the document handed out,
//     moved or copied by the user into a part of the value written anew, is
//     written as that directive, or as an alias of it where that reads it
//     and is written in its anchor's file (reading_copies.hpp); one set in
//     place of an anchored node is a copy of the directive, which takes the
//     anchor. A value that only equals a reading is the user's own and is
//     written as given where it is new; a key renamed or an item moved keeps
//     its directive (rule 2). Of list items equal to one old item, the one
//     holding its very readings is the one kept; an equal copy beside it is
//     the user's (diff_values).
//  7. Shadowed entries. An entry whose key a later entry of the mapping
//     repeats (so it reads nothing) stays where it is while the entry that
//     shadows it stays.
//  8. Merges. A mapping keeps its merge keys while every key they bring
//     reads what the value holds there and no own entry that goes would
//     show what they bring; otherwise they are written out, each key they
//     brought an own entry copied from the merged node (rule 3). Around a
//     kept merge key, own entries go before or after it so that the mapping
//     reads the value's key order; where no placement does (keys only the
//     merge brings reordered), the merge stays and reads its source's order.
//     A merge whose anchor an own entry before it defines reads it while
//     that entry stays before it (assumed, rule 3).
//  9. Loaded forms. A node an edit replaces, or whose entries or items a
//     splice removes, keeps its loaded form while that may read a directive
//     or holds an alias and an anchor. A later assignment that gives some of
//     what the node read as loaded back is applied to that form, so its
//     directives come back; the copies of rules 3 and 4 and the merged keys
//     of rule 8 are taken from it where an earlier edit replaced what they
//     read.
// 10. Aliases again. In a copy taken from a loaded form, the copy of what an
//     alias read is written as that alias again where its anchor still
//     stands and reads the same (a replaced alias keeps itself, with what
//     it read, as its loaded form for this).
//
// Words:
//  - directive node: a node a directive produced; a record: a directive
//    node, an alias or an anchor.
//  - loaded form: what a node was as loaded, kept on the node an edit put in
//    its place (YamlNode::loaded_form); "as loaded" reads it.
//  - expanded form: a loaded form with what each alias in it read copied in
//    its place (its aliases are bound only where the form stood;
//    loaded_forms.hpp).
//  - outcome: what becomes of a node: kept (as it is), replaced, one node
//    inside it replaced, or spliced (children removed and put in).
//  - materialize: make the node an outcome gives, standing for the old node
//    in a new collection.
//  - forecast, gone, placed, pass (trusting, distrusting): see
//    anchor_forecast.hpp.
//  - assumed: an alias or merge key kept on a forecast; the plan is then
//    read back.
//  - merge key, what a merge brings, shadowed entry: see merge_reading.hpp.
//  - copying: making the copy of rule 3 (inside copy_of).
//  - outside: the places of rule 4.
//  - realias: the copy of what an alias read that rule 10 writes as the
//    alias again.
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
// `root` in a tree of `d`; nothing for a scalar slot with no directive
// record or alias at it (a plain replacement then). Throws ErrorAlreadySet
// with the host error of a value that cannot be converted or compared
// (a user's __eq__ or __hash__ included); nothing changes before the plan is
// carried out.
//
// Two passes. The first applies the script trusting the forecast: an alias
// or merge key whose anchor inside the slot the value changes the same way
// stays (rule 3). Where it kept one so ("assumed"), or moved nodes in a slot
// that holds anchors and aliases (an alias may now stand before its anchor),
// the plan is read back on the tree, the planned node swapped in and out
// again. If that reading is not the value, the second pass distrusts: every
// anchor in the slot counts as changing, so every alias and merge key of
// one gets its copy. The places outside the slot (rule 4) are planned last.
std::optional<AssignmentPlan> plan_assignment(const RoundTripDocument& d, const YamlNode& root, YamlNode& slot,
                                              PyObject* value, uint32_t depth);

// Whether a scalar node holding no directive record or alias (`slot`, in
// the tree of `root`) already reads as `value`, whose node `fresh` is: an
// assignment of it is then no edit, whatever the two are written like.
// Only in documents loaded with directives; throws ErrorAlreadySet.
bool scalar_reads_as(const RoundTripDocument& d, const YamlNode& root, const YamlNode& slot, PyObject* value,
                     const YamlNode& fresh);


}  // namespace qf::py
