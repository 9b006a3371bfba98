#include "schema/review.hpp"

#include <string_view>
#include <unordered_set>

#include "schema/pointer.hpp"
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

// A place in the schema as steps on the stack; text only when reported.
struct Step {
  const Step* parent;
  std::string_view key;
  size_t index;
  bool is_index;
};

class Reviewer {
 public:
  explicit Reviewer(const Value& root) : root_(root) {}

  SchemaReview run() {
    walk(root_, nullptr);
    // A $ref may lead to a schema kept where no keyword holds one: that one
    // is looked at as well, under the reference's own path.
    for (size_t i = 0; i < refs_.size() && !review_.fault; ++i) {
      bool walked = false;
      const Value* target = follow(refs_[i], walked);
      if (!target || walked || !target->is(ValueKind::Mapping) || !by_ref_.insert(target).second) continue;
      base_ = refs_[i];
      walk(*target, nullptr);
    }
    return std::move(review_);
  }

 private:
  void walk(const Value& schema, const Step* at) {
    if (review_.fault || !schema.is(ValueKind::Mapping)) return;
    for (const ValuePair& p : schema.pairs()) {
      if (review_.fault) return;
      if (!p.key.is(ValueKind::String)) continue;
      const std::string_view key = p.key.as_string();
      const Slot slot = slot_of(key);
      if (slot == Slot::Other) continue;
      const Step here{at, key, 0, false};
      const Value& v = p.value;
      switch (slot) {
        case Slot::Type: check_type(v, &here); break;
        case Slot::UncheckedSchema:
          note_unchecked(std::string(key), &here);
          sub(v, &here);
          break;
        case Slot::Schema: sub(v, &here); break;
        case Slot::Items:
          if (v.is(ValueKind::Sequence))
            each_item(v, &here);
          else
            sub(v, &here);
          break;
        case Slot::SchemaList:
          if (v.is(ValueKind::Sequence)) each_item(v, &here);
          break;
        case Slot::SchemaMap:
        case Slot::Dependencies:
          if (v.is(ValueKind::Mapping))
            for (const ValuePair& q : v.pairs()) {
              if (!q.key.is(ValueKind::String)) continue;
              const Step name{&here, q.key.as_string(), 0, false};
              sub(q.value, &name);  // a dependency's list of names holds no schema
            }
          break;
        case Slot::Ref:
          if (v.is(ValueKind::String)) refs_.push_back(v.as_string());
          break;
        case Slot::Unchecked: note_unchecked(std::string(key), &here); break;
        case Slot::ExclusiveBound:
          // The draft-4 form, which makes "minimum" or "maximum" exclusive.
          if (v.is(ValueKind::Bool) && v.as_bool()) note_unchecked(std::string(key) + ": true", &here);
          break;
        case Slot::Other: break;
      }
    }
  }

  void sub(const Value& v, const Step* at) {
    if (v.is(ValueKind::Mapping)) ensure_stack([&] { walk(v, at); });
  }

  void each_item(const Value& list, const Step* at) {
    for (size_t i = 0; i < list.items().size(); ++i) {
      const Step item{at, {}, i, true};
      sub(list.items()[i], &item);
    }
  }

  void check_type(const Value& v, const Step* at) {
    if (v.is(ValueKind::String)) {
      if (!is_type_name(v.as_string())) fault_unknown(v.as_string(), at);
      return;
    }
    if (v.is(ValueKind::Sequence)) {
      for (size_t i = 0; i < v.items().size() && !review_.fault; ++i) {
        const Value& item = v.items()[i];
        const Step place{at, {}, i, true};
        if (!item.is(ValueKind::String))
          fault_not_a_name(item, &place);
        else if (!is_type_name(item.as_string()))
          fault_unknown(item.as_string(), &place);
      }
      return;
    }
    fault_not_a_name(v, at);
  }

  void fault_unknown(std::string_view name, const Step* at) {
    const std::string path = path_text(at);
    std::string m = "unknown type '";
    m.append(name);
    m += "' at " + path + "; the types are ";
    m.append(kTypeNames);
    review_.fault = SchemaFault{std::move(m), path};
  }

  void fault_not_a_name(const Value& v, const Step* at) {
    const std::string path = path_text(at);
    std::string m = "type must be a type name or a list of them, found ";
    m.append(json_type_name(v));
    m += " at " + path;
    review_.fault = SchemaFault{std::move(m), path};
  }

  void note_unchecked(std::string keyword, const Step* at) {
    review_.unchecked.push_back({std::move(keyword), path_text(at)});
  }

  // A JSON Pointer fragment: "~" written "~0", "/" written "~1".
  std::string path_text(const Step* at) const {
    std::vector<const Step*> steps;
    for (; at; at = at->parent) steps.push_back(at);
    std::string out(base_);
    for (size_t i = steps.size(); i-- > 0;) {
      out += '/';
      if (steps[i]->is_index) {
        out += std::to_string(steps[i]->index);
        continue;
      }
      for (char c : steps[i]->key) {
        if (c == '~')
          out += "~0";
        else if (c == '/')
          out += "~1";
        else
          out += c;
      }
    }
    return out;
  }

  // The target of a reference, and whether the walk from the root has been
  // there: every step from a schema goes through a keyword that holds
  // schemas, as walk() goes.
  const Value* follow(std::string_view ref, bool& walked) const {
    enum class At : uint8_t { Schema, Name, Item, Elsewhere } at = At::Schema;
    const Value* target = follow_schema_ref(root_, ref, [&](const Value& from, std::string_view seg, const Value& to) {
      switch (at) {
        case At::Schema:
          if (!from.is(ValueKind::Mapping)) {
            at = At::Elsewhere;
            break;
          }
          switch (slot_of(seg)) {
            case Slot::Schema:
            case Slot::UncheckedSchema: break;
            case Slot::Items: at = to.is(ValueKind::Sequence) ? At::Item : At::Schema; break;
            case Slot::SchemaList: at = to.is(ValueKind::Sequence) ? At::Item : At::Elsewhere; break;
            case Slot::SchemaMap:
            case Slot::Dependencies: at = to.is(ValueKind::Mapping) ? At::Name : At::Elsewhere; break;
            default: at = At::Elsewhere; break;
          }
          break;
        case At::Name:
        case At::Item: at = At::Schema; break;
        case At::Elsewhere: break;
      }
    });
    walked = at == At::Schema;
    return target;
  }

  const Value& root_;
  std::string_view base_ = "#";  // the root, or the reference followed
  std::unordered_set<const Value*> by_ref_;  // the schemas walked by reference
  std::vector<std::string_view> refs_;
  SchemaReview review_;
};

}  // namespace

SchemaReview review_schema(const Value& schema) { return Reviewer(schema).run(); }

std::string schema_fault_message(const SchemaFault& fault) { return "invalid schema: " + fault.message; }

}  // namespace qf
