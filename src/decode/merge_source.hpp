// What the value of a merge key ("<<") brings: one reading for every road
// that reads merge keys (the value loader on built values, the round-trip
// value walk, the schema view, the write-back), so that they cannot drift
// apart.
//
// A mapping brings its entries (its own merge keys read first) where the
// mapping being built lacks their keys: own entries win over every merge,
// and of the merges, in the order of the merge keys and of a sequence's
// items, the first that has a key gives it. A sequence brings what its
// items bring, in order, at any nesting. A null brings nothing (so does an
// alias that names nothing). Anything else is not merged and is kept whole,
// under the merge key: a scalar, and a node under a tag of the user's
// (whatever its handler makes of it, also a mapping). An alias reads as the
// node it names.
#pragma once
#include <cstdint>

namespace qf {

enum class MergeSource : uint8_t {
  Nothing,  // brings nothing and is not kept
  Mapping,  // brings its entries
  Items,    // brings what each item brings, in order
  Kept,     // kept whole under the merge key
};

// The reading of one node of a merge value (the value or an item of it, at
// any nesting; aliases followed), from what the road knows of it.
constexpr MergeSource merge_source(bool custom_tagged, bool mapping, bool sequence, bool null) noexcept {
  if (custom_tagged) return MergeSource::Kept;
  if (mapping) return MergeSource::Mapping;
  if (sequence) return MergeSource::Items;
  return null ? MergeSource::Nothing : MergeSource::Kept;
}

}  // namespace qf
