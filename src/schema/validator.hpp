// Checks one document against a JSON Schema (draft-7 keywords, local $ref)
// and reports the first violation with its instance path and position.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decode/value.hpp"
#include "resolver/resolver.hpp"
#include "roundtrip/anchors.hpp"
#include "roundtrip/ast.hpp"
#include "schema/view.hpp"

namespace qf {

struct SchemaViolation {
  std::string message;  // "expected type string, found integer"
  std::string path;     // "$", "$.server.port", "$.hosts[2]"
  Span span;            // where the violating node starts
};

// What a validation did: how many passes over the document, how many
// checks of a node against a schema in all of them, and how often the
// patterns were compiled (the most any one pattern was, and in all).
struct SchemaCounts {
  unsigned passes = 0;
  uint64_t checks = 0;
  unsigned most_compilations = 0;
  size_t compilations = 0;
};

struct SchemaOutcome {
  // Aliases expand to more than 1,000,000 nodes: the document is refused
  // before any keyword runs.
  std::optional<ExpansionError> limit;
  std::optional<SchemaViolation> violation;
  SchemaCounts counts;
  bool ok() const noexcept { return !limit && !violation; }
};

// $ref resolutions allowed per validation: a base plus a share per node the
// validator sees, so large valid documents never run out while a cyclic
// schema still ends.
inline constexpr uint64_t kRefBudgetBase = 100000;
inline constexpr uint64_t kRefBudgetPerNode = 64;
inline constexpr uint64_t kMaxRefDepth = 128;

class PatternSet;

// Validates `root` against `schema`; scalars are typed under `mode` and merge
// keys recognised by `rule`. `aliases` false promises that the tree holds no
// alias (its text has no "*"), which saves two walks. `patterns`, when given,
// is the (empty) set the call's patterns go to, instead of one of its own
// with the standard budget. Touches no host object.
SchemaOutcome validate_document(const YamlNode& root, const Value& schema, ResolverMode mode, MergeKeyRule rule,
                                bool aliases = true, const SourceReadings* readings = nullptr,
                                PatternSet* patterns = nullptr);

// The target of a local $ref, "#" or "#/" and a JSON Pointer; nothing for
// any other reference or a pointer that leads nowhere.
const Value* resolve_schema_ref(const Value& root, std::string_view ref);

// "schema validation failed: {} at {} (line {}, column {})"
std::string schema_failure_message(const SchemaViolation& v);

}  // namespace qf
