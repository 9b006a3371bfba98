/*
 * Builds YamlNode trees for the emitter from two sources: the scalar, sequence and mapping
 * descriptor objects a represent callback returns, and decoded Value trees. node_from_descriptor
 * picks the path by exact type. Scalars go through scalar_node, which chooses a style from the
 * tag, the text's plain reading and any explicit style. Collections push their items onto the
 * shared s.entries stack and are built by represent_sequence or represent_mapping from the
 * EntryMark taken before the push. Descriptor comments are attached last, and mapping keys are
 * held to the one-line comment rules in check_key_comments.
 */
#include "ffi/convert/descriptor_nodes.hpp"

#include <string_view>
#include <utility>

#include "encode/represent_style.hpp"
#include "encode/scalar_safety.hpp"
#include "encode/scalar_text.hpp"
#include "ffi/frame.hpp"
#include "ffi/types/descriptors.hpp"
#include "resolver/timestamp.hpp"
#include "roundtrip/comment_text.hpp"
#include "roundtrip/walk.hpp"
#include "support/stack_guard.hpp"

namespace qf::py {

namespace {

// Used for texts whose plain reading already gives the intended kind: bools, numbers, timestamps
// and redundant core tags.
YamlNode plain(std::string text) { return synthetic_scalar(std::move(text), ScalarStyle::Plain); }

// Comment text split at "\n" ("\r" before it dropped), no empty piece after
// a final "\n".
std::vector<std::string> comment_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Stopping when the newline is the last byte turns "a\r\n" into ["a"] rather than ["a", ""],
    // while "a\n\nb" keeps its blank middle line; an empty text still yields one empty line.
    if (lf == std::string_view::npos || lf + 1 == text.size()) break;
    start = lf + 1;
  }
  return lines;
}

bool has_any_comment(const YamlNode& n) {
  const Comments& c = n.comments();
  return !c.head.empty() || c.inline_.has_value() || !c.foot.empty();
}

// Double quotes are used whenever the text spans lines, is not printable, or double_quotes_only
// requires them under the resolver mode; otherwise single quotes suffice.
ScalarStyle quoted_for_tag(std::string_view text, ResolverMode mode) {
  return is_single_line_printable(text) && !double_quotes_only(text, mode) ? ScalarStyle::SingleQuoted
                                                                           : ScalarStyle::DoubleQuoted;
}

// The core tag that a plain reading of the text satisfies, making the tag
// redundant ("!!int" on 12); nothing when the tag must stay.
bool core_tag_matches(std::string_view tag, ResolvedKind kind) {
  if (tag == "!!null") return kind == ResolvedKind::Null;
  if (tag == "!!bool") return kind == ResolvedKind::Bool;
  // A big integer satisfies !!int too, so a forty-digit text tagged !!int is also written plain
  // and untagged.
  if (tag == "!!int") return kind == ResolvedKind::Int || kind == ResolvedKind::BigInt;
  if (tag == "!!float") return kind == ResolvedKind::Float;
  return false;
}

YamlNode scalar_node(RepresentState& s, const ScalarObject& d, uint32_t depth, bool key_or_flow) {
  const std::string* tag = normalized_tag(s, d.tag);
  const std::string_view text = d.value;
  std::optional<YamlNode> node;
  // A negative style means the descriptor left the choice open; an untagged scalar is then styled
  // like any represented str.
  if (d.style < 0 && !tag) {
    node = represented_scalar(s, text, represented_str_style(s, text, key_or_flow));
  } else if (d.style < 0) {
    // The plain reading decides what a tag costs. "12" tagged !!int resolves to Int, so the node
    // is plain 12 and the tag is not written.
    const ResolvedKind kind = resolve_scalar(s.resolver_mode, text, ScalarStyle::Plain).kind;
    if (core_tag_matches(*tag, kind)) {
      // An empty text read as null stays a null node, which the null style
      // writes; an empty plain scalar would vanish from a flow collection.
      node = text.empty() ? synthetic_null() : plain(d.value);
    } else if (*tag == "!!str") {
      // "12" tagged !!str reads as Int, so it is quoted and reloads as a string without the tag. A
      // text already read as a str keeps its ordinary style.
      node = represented_scalar(s, text,
                                kind == ResolvedKind::Str ? represented_str_style(s, text, key_or_flow)
                                                          : quoted_for_tag(text, s.resolver_mode));
    } else {
      // Any other tag gets a quoted scalar whatever the text reads as, and only this branch or an
      // explicit style shares s.tags.model.
      node = represented_scalar(s, text, quoted_for_tag(text, s.resolver_mode));
      node->share_extra(s.tags.model);
    }
  } else {
    // The descriptor's integer is cast straight to the enum. In a key or flow context only plain
    // and single-quoted are kept, and every other style becomes double-quoted.
    auto style = static_cast<ScalarStyle>(d.style);
    if (key_or_flow && style != ScalarStyle::Plain && style != ScalarStyle::SingleQuoted)
      style = ScalarStyle::DoubleQuoted;
    // A style that would alter the value on reload is refused with ValueError instead of being
    // switched silently.
    if (std::optional<std::string_view> reason = explicit_style_refusal(style, text, s.resolver_mode)) {
      std::string message = "a ";
      message += represent_style_name(style);
      message += " scalar cannot represent this value without changing it on reload (";
      message += *reason;
      message += "); use \"double\" or the default style";
      throw_value_error(message);
    }
    node = represented_scalar(s, text, style);
    // With an explicit style a core tag is kept even when redundant; no core_tag_matches check
    // runs here.
    if (tag) node->share_extra(s.tags.model);
  }
  // Depth 0 marks the document root, the only node that may take comment_after without being a
  // block collection.
  attach_descriptor_comments(*node, d.comment_before, d.comment, d.comment_after, depth == 0);
  return std::move(*node);
}

// A flow of 2 means no override. 1 forces flow style, and any other value forces block.
std::optional<bool> flow_override(const CollectionDescriptorObject& d) {
  if (d.flow == 2) return std::nullopt;
  return d.flow == 1;
}

// The stored items of an exact list or tuple, which iterate as stored; any
// other object (a subclass may iterate differently) through its iteration.
void push_entries(RepresentState& s, PyObject* entries) {
  const bool list = PyList_CheckExact(entries);
  if (!list && !PyTuple_CheckExact(entries)) {
    push_iterated(s, entries);
    return;
  }
  const Py_ssize_t n = list ? PyList_GET_SIZE(entries) : PyTuple_GET_SIZE(entries);
  reserve_entries(s, static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    s.entries.push_back(PyRef::borrow(list ? PyList_GET_ITEM(entries, i) : PyTuple_GET_ITEM(entries, i)));
}

// Tuple subclasses pass this check, since only the two stored items are read.
void check_pair(PyObject* item) {
  if (!PyTuple_Check(item)) throw_value_error("a QuillfernMapping pair must be a (key, value) tuple");
  if (PyTuple_GET_SIZE(item) != 2)
    throw_value_error("a QuillfernMapping pair must be a (key, value) tuple of exactly two items");
}

// Every pair's shape is checked before any key or value is represented. The
// entries hold each key and value, so the tuples may go while they are
// represented.
void push_pairs(RepresentState& s, PyObject* entries) {
  const bool list = PyList_CheckExact(entries);
  if (list || PyTuple_CheckExact(entries)) {
    // Nothing here runs host code, so the stored items stay put.
    const Py_ssize_t n = list ? PyList_GET_SIZE(entries) : PyTuple_GET_SIZE(entries);
    reserve_entries(s, 2 * static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = list ? PyList_GET_ITEM(entries, i) : PyTuple_GET_ITEM(entries, i);
      check_pair(item);
      s.entries.push_back(PyRef::borrow(PyTuple_GET_ITEM(item, 0)));
      s.entries.push_back(PyRef::borrow(PyTuple_GET_ITEM(item, 1)));
    }
    return;
  }
  // The items are read first (iteration runs host code), then split.
  const size_t first = s.entries.size();
  push_iterated(s, entries);
  const size_t n = s.entries.size() - first;
  for (size_t i = first; i < first + n; ++i) check_pair(s.entries[i].get());
  reserve_entries(s, 2 * n);
  for (size_t i = first; i < first + n; ++i) {
    PyObject* item = s.entries[i].get();
    s.entries.push_back(PyRef::borrow(PyTuple_GET_ITEM(item, 0)));
    s.entries.push_back(PyRef::borrow(PyTuple_GET_ITEM(item, 1)));
  }
  // For 3 pairs the tuples sit at first..first+2 and the six halves at first+3..first+8. Erasing
  // the tuples shifts the halves down to first..first+5.
  s.entries.erase(s.entries.begin() + std::ptrdiff_t(first), s.entries.begin() + std::ptrdiff_t(first + n));
}

YamlNode value_node(const RepresentState& s, Value v, bool key_or_flow) {
  switch (v.kind()) {
    case ValueKind::Null: return synthetic_null();
    case ValueKind::Bool: return plain(v.as_bool() ? "true" : "false");
    case ValueKind::Int: {
      std::string text;
      append_int64(text, v.as_int());
      return plain(std::move(text));
    }
    case ValueKind::BigInt: return plain(std::string(v.big_int_text()));
    case ValueKind::Float: return plain(format_yaml_float(v.as_float()));
    case ValueKind::String: {
      std::string_view text = v.as_string();
      return represented_scalar(s, text, represented_str_style(s, text, key_or_flow));
    }
    case ValueKind::Timestamp: return plain(format_timestamp(v.as_timestamp()));
    case ValueKind::Sequence: {
      YamlNode seq = synthetic_collection(false, false);
      seq.items.reserve(v.items().size());
      // Each child is moved out with take() and goes back through value_to_node, so every nesting
      // level passes the stack check. key_or_flow is inherited by all children.
      for (Value& item : v.items()) seq.items.push_back(value_to_node(s, item.take(), key_or_flow));
      return seq;
    }
    case ValueKind::Mapping: {
      YamlNode map = synthetic_collection(true, false);
      map.pairs.reserve(v.pairs().size());
      for (ValuePair& p : v.pairs()) {
        YamlNode k = value_to_node(s, p.key.take(), key_or_flow);
        YamlNode val = value_to_node(s, p.value.take(), key_or_flow);
        map.pairs.push_back(MappingEntry{std::move(k), std::move(val)});
      }
      return map;
    }
    case ValueKind::Tagged: {
      // The tag is copied before the inner value is taken, then set on the converted inner node. A
      // tagged value therefore yields one node, not a wrapper.
      std::string tag = v.tag();
      YamlNode inner = value_to_node(s, v.inner().take(), key_or_flow);
      inner.set_tag(std::move(tag));
      return inner;
    }
  }
  // A kind outside the switch yields a null node.
  return synthetic_null();
}

}  // namespace

ScalarStyle represented_str_style(const RepresentState& s, std::string_view text, bool key_or_flow) {
  ScalarStyle style = scalar_style_for_represented_str(text, s.prefer_double_quotes, s.resolver_mode);
  // A literal block cannot sit in a key or flow collection, so a multi-line text there falls back
  // to double quotes.
  return style == ScalarStyle::Literal && key_or_flow ? ScalarStyle::DoubleQuoted : style;
}

YamlNode node_from_descriptor(RepresentState& s, PyObject* descriptor, uint32_t depth, bool in_flow, bool is_key) {
  // The classes cannot be subclassed: their exact types decide.
  PyTypeObject* tp = Py_TYPE(descriptor);
  PyTypeObject* mapping_type = mapping_type_cell().require();
  if (tp != mapping_type && tp == scalar_type_cell().require())
    return scalar_node(s, *reinterpret_cast<ScalarObject*>(descriptor), depth, in_flow || is_key);
  const bool sequence = tp != mapping_type && tp == sequence_type_cell().require();
  // Anything that is not one of the three descriptor types raises TypeError. The host error is set
  // before ErrorAlreadySet is thrown.
  if (!sequence && tp != mapping_type) {
    PyErr_SetString(PyExc_TypeError,
                    "a represent callback must return a quillfern.QuillfernScalar, quillfern.QuillfernSequence, "
                    "quillfern.QuillfernMapping, or None");
    throw ErrorAlreadySet{};
  }
  const auto& d = *reinterpret_cast<CollectionDescriptorObject*>(descriptor);
  PyRef entries = PyRef::borrow(d.entries ? d.entries : Py_None);
  // The mark is taken before the push and handed to represent_sequence or represent_mapping, which
  // build from the entries pushed after it.
  EntryMark mark(s);
  if (sequence) push_entries(s, entries.get());
  else push_pairs(s, entries.get());
  YamlNode node = sequence ? represent_sequence(s, mark, depth, d.tag, flow_override(d), in_flow, is_key)
                           : represent_mapping(s, mark, depth, d.tag, flow_override(d), in_flow, is_key);
  attach_descriptor_comments(node, d.comment_before, d.comment, d.comment_after, depth == 0);
  return node;
}

YamlNode value_to_node(const RepresentState& s, Value value, bool key_or_flow) {
  // Every level of a Value tree re-enters here, so deep trees are handled one ensure_stack call
  // per level.
  return ensure_stack([&] { return value_node(s, std::move(value), key_or_flow); });
}

void attach_descriptor_comments(YamlNode& node, const std::optional<std::string>& before,
                                const std::optional<std::string>& inline_comment,
                                const std::optional<std::string>& after, bool is_root) {
  // The check runs before any edit, so a refused comment_after leaves the node's comments
  // unchanged.
  if (after && !is_root && !node.is_block_collection())
    throw_value_error("comment_after is only supported on a block mapping, a block sequence, or the document root");
  // Head comments go through head_comments_from_lines, while the foot keeps the raw split lines.
  if (before) node.edit_comments().head = head_comments_from_lines(comment_lines(*before));
  if (inline_comment) node.edit_comments().inline_ = inline_comment;
  if (after) node.edit_comments().foot = comment_lines(*after);
}

// Keys must stay on one line, so inline and foot comments are refused. A key may still carry head
// comments of its own.
void check_key_comments(const YamlNode& key) {
  if (key.comments().inline_ || !key.comments().foot.empty())
    throw_value_error("a mapping key cannot carry an inline comment or comment_after");
  // The lambda skips the key itself, so for a collection key only a comment on a descendant is
  // refused.
  if (key.is_collection() && any_in_tree(key, [&](const YamlNode& n) { return &n != &key && has_any_comment(n); }))
    throw_value_error("a comment inside a mapping key is not supported, since the key must stay on one line");
}

// Only the last pair is touched. Its value's head comments are appended after its key's, so key
// heads [A] and value heads [B] become key heads [A, B] and an empty value head list.
void hoist_value_comments(std::span<MappingEntry> pairs) {
  if (pairs.empty()) return;
  MappingEntry& last = pairs.back();
  if (last.value.comments().head.empty()) return;
  std::vector<HeadComment>& heads = last.value.edit_comments().head;
  auto& key_heads = last.key.edit_comments().head;
  key_heads.insert(key_heads.end(), std::make_move_iterator(heads.begin()), std::make_move_iterator(heads.end()));
  heads.clear();
}

}  // namespace qf::py
