// A look over a schema before any document is judged by it: a `type` that
// names no JSON Schema type makes it a bad schema, and keywords the
// validator does not check are listed so that the caller can say so.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "decode/value.hpp"

namespace qf {

// Where in a schema: a JSON Pointer fragment, "#/properties/port/type".
struct SchemaFault {
  std::string message;  // "unknown type 'interger' at #/type; the types are ..."
  std::string path;
};

struct UncheckedKeyword {
  std::string keyword;  // "if", "format", ...
  std::string path;     // "#/properties/a/format"
};

struct SchemaReview {
  std::optional<SchemaFault> fault;        // the first, in schema order
  std::vector<UncheckedKeyword> unchecked;  // in schema order, each place once
};

// Walks every place a schema stands (the subschemas of the draft-7 keywords,
// and what a `$ref` leads to elsewhere in the document).
SchemaReview review_schema(const Value& schema);

// "invalid schema: {}"
std::string schema_fault_message(const SchemaFault& fault);

}  // namespace qf
