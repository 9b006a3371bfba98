#include "schema/review.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "schema/validator.hpp"
#include "schema/values.hpp"
#include "support/stack_guard.hpp"

namespace qf {

namespace {

// What a key of a schema mapping holds.
enum class Slot : uint8_t {
  Other,        // not a keyword, or one whose value holds no schema
  Type,         // a type name or a list of them
  Schema,       // one schema
  SchemaList,   // a list of schemas
  SchemaMap,    // schemas by name
  Items,        // one schema or a list of them
  Dependencies, // schemas or lists of names, by name
  Ref,          // a reference to a schema elsewhere
  Unchecked,    // a keyword the validator does not check
  UncheckedSchema,  // if / then / else: not checked, but a schema all the same
  ExclusiveBound,   // exclusiveMinimum / exclusiveMaximum: a number; true (draft 4) is not checked
};

Slot slot_of(std::string_view k) {
  switch (k.size()) {
    case 2: return k == "if" ? Slot::UncheckedSchema : Slot::Other;
    case 3: return k == "not" ? Slot::Schema : Slot::Other;
    case 4:
      if (k == "type") return Slot::Type;
      if (k == "$ref") return Slot::Ref;
      if (k == "then" || k == "else") return Slot::UncheckedSchema;
      return Slot::Other;
    case 5:
      if (k == "items") return Slot::Items;
      if (k == "allOf" || k == "anyOf" || k == "oneOf") return Slot::SchemaList;
      return Slot::Other;
    case 6: return k == "format" ? Slot::Unchecked : Slot::Other;
    case 8: return k == "contains" ? Slot::Schema : Slot::Other;
    case 10: return k == "properties" ? Slot::SchemaMap : Slot::Other;
    case 11: return k == "definitions" ? Slot::SchemaMap : Slot::Other;
    case 12: return k == "dependencies" ? Slot::Dependencies : Slot::Other;
    case 13: return k == "propertyNames" ? Slot::Schema : Slot::Other;
    case 15:
      if (k == "additionalItems") return Slot::Schema;
      if (k == "contentEncoding") return Slot::Unchecked;
      return Slot::Other;
    case 16:
      if (k == "contentMediaType") return Slot::Unchecked;
      if (k == "exclusiveMinimum" || k == "exclusiveMaximum") return Slot::ExclusiveBound;
      return Slot::Other;
    case 17: return k == "patternProperties" ? Slot::SchemaMap : Slot::Other;
    case 20: return k == "additionalProperties" ? Slot::Schema : Slot::Other;
    default: return Slot::Other;
  }
}

bool is_type_name(std::string_view n) {
  return n == "string" || n == "object" || n == "array" || n == "integer" || n == "number" || n == "boolean" ||
         n == "null";
}

constexpr std::string_view kTypeNames = "null, boolean, object, array, number, string and integer";

class Reviewer {
 public:
  explicit Reviewer(const Value& root) : root_(root) {}

  SchemaReview run() {
    path_ = "#";
    walk(root_);
    // A $ref may lead to a schema kept under a key of no keyword: it is
    // looked at as well, under the reference's own path.
    for (size_t i = 0; i < refs_.size() && !review_.fault; ++i) {
      const Value* target = resolve_schema_ref(root_, refs_[i]);
      if (!target || !target->is(ValueKind::Mapping)) continue;
      if (!by_ref_) {
        by_ref_ = true;
        std::sort(seen_.begin(), seen_.end());
      }
      if (seen(target)) continue;
      path_.assign(refs_[i]);
      walk(*target);
    }
    return std::move(review_);
  }

 private:
  void walk(const Value& schema) {
    if (review_.fault || !schema.is(ValueKind::Mapping)) return;
    if (!by_ref_) {
      seen_.push_back(&schema);
    } else {
      if (seen(&schema)) return;
      seen_by_ref_.insert(&schema);
    }
    for (const ValuePair& p : schema.pairs()) {
      if (review_.fault) return;
      if (!p.key.is(ValueKind::String)) continue;
      const std::string_view key = p.key.as_string();
      const Slot slot = slot_of(key);
      if (slot == Slot::Other) continue;
      const size_t mark = enter(key);
      const Value& v = p.value;
      switch (slot) {
        case Slot::Type: check_type(v); break;
        case Slot::UncheckedSchema:
          note_unchecked(std::string(key));
          sub(v);
          break;
        case Slot::Schema: sub(v); break;
        case Slot::Items:
          if (v.is(ValueKind::Sequence))
            each_item(v);
          else
            sub(v);
          break;
        case Slot::SchemaList:
          if (v.is(ValueKind::Sequence)) each_item(v);
          break;
        case Slot::SchemaMap:
        case Slot::Dependencies:
          if (v.is(ValueKind::Mapping))
            for (const ValuePair& q : v.pairs()) {
              if (!q.key.is(ValueKind::String)) continue;
              const size_t inner = enter(q.key.as_string());
              sub(q.value);  // a dependency's list of names holds no schema
              leave(inner);
            }
          break;
        case Slot::Ref:
          if (v.is(ValueKind::String)) refs_.push_back(v.as_string());
          break;
        case Slot::Unchecked: note_unchecked(std::string(key)); break;
        case Slot::ExclusiveBound:
          // The draft-4 form, which makes "minimum" or "maximum" exclusive.
          if (v.is(ValueKind::Bool) && v.as_bool()) note_unchecked(std::string(key) + ": true");
          break;
        case Slot::Other: break;
      }
      leave(mark);
    }
  }

  void sub(const Value& v) {
    ensure_stack([&] { walk(v); });
  }

  void each_item(const Value& list) {
    for (size_t i = 0; i < list.items().size(); ++i) {
      const size_t mark = enter_index(i);
      sub(list.items()[i]);
      leave(mark);
    }
  }

  void check_type(const Value& v) {
    if (v.is(ValueKind::String)) {
      if (!is_type_name(v.as_string())) fault_unknown(v.as_string());
      return;
    }
    if (v.is(ValueKind::Sequence)) {
      for (size_t i = 0; i < v.items().size(); ++i) {
        const Value& item = v.items()[i];
        const size_t mark = enter_index(i);
        if (!item.is(ValueKind::String))
          fault_not_a_name(item);
        else if (!is_type_name(item.as_string()))
          fault_unknown(item.as_string());
        leave(mark);
        if (review_.fault) return;
      }
      return;
    }
    fault_not_a_name(v);
  }

  void fault_unknown(std::string_view name) {
    std::string m = "unknown type '";
    m.append(name);
    m += "' at " + path_ + "; the types are ";
    m.append(kTypeNames);
    review_.fault = SchemaFault{std::move(m), path_};
  }

  void fault_not_a_name(const Value& v) {
    std::string m = "type must be a type name or a list of them, found ";
    m.append(json_type_name(v));
    m += " at " + path_;
    review_.fault = SchemaFault{std::move(m), path_};
  }

  void note_unchecked(std::string keyword) { review_.unchecked.push_back({std::move(keyword), path_}); }

  // Appends a JSON Pointer step ("~" as "~0", "/" as "~1"); returns the mark
  // leave() goes back to.
  size_t enter(std::string_view key) {
    const size_t mark = path_.size();
    path_ += '/';
    for (char c : key) {
      if (c == '~')
        path_ += "~0";
      else if (c == '/')
        path_ += "~1";
      else
        path_ += c;
    }
    return mark;
  }
  size_t enter_index(size_t i) {
    const size_t mark = path_.size();
    path_ += '/';
    path_ += std::to_string(i);
    return mark;
  }
  void leave(size_t mark) { path_.resize(mark); }

  const Value& root_;
  std::string path_;
  bool seen(const Value* v) const {
    return std::binary_search(seen_.begin(), seen_.end(), v) || seen_by_ref_.count(v);
  }

  // The mappings walked: from the root (a tree: each is met once), sorted
  // once references are followed; then those walked by reference.
  std::vector<const Value*> seen_;
  bool by_ref_ = false;
  std::unordered_set<const Value*> seen_by_ref_;
  std::vector<std::string_view> refs_;
  SchemaReview review_;
};

}  // namespace

SchemaReview review_schema(const Value& schema) { return Reviewer(schema).run(); }

std::string schema_fault_message(const SchemaFault& fault) { return "invalid schema: " + fault.message; }

}  // namespace qf
