#include "roundtrip/postparse.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "decode/keys.hpp"
#include "decode/value.hpp"
#include "encode/scalar_text.hpp"
#include "resolver/big_int.hpp"
#include "resolver/timestamp.hpp"
#include "roundtrip/anchors.hpp"
#include "roundtrip/key_reading.hpp"
#include "roundtrip/source_tag.hpp"
#include "roundtrip/tag_handles.hpp"
#include "roundtrip/walk.hpp"
#include "support/hash.hpp"
#include "support/stack_guard.hpp"

namespace qf {

namespace {

std::string position_text(const Span& s) {
  return "at line " + std::to_string(s.line + 1) + ", column " + std::to_string(s.column + 1);
}

ScalarTag tag_of(const YamlNode& n) { return n.tag() ? ScalarTag(std::string_view(*n.tag())) : std::nullopt; }

bool readings_agree(const ResolvedScalar& a, const ResolvedScalar& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ResolvedKind::Bool:
      return a.truth == b.truth;
    case ResolvedKind::Int:
      return a.int_value == b.int_value;
    case ResolvedKind::BigInt:
      return a.text == b.text && a.radix == b.radix;
    case ResolvedKind::Float:
      return a.float_value == b.float_value || (std::isnan(a.float_value) && std::isnan(b.float_value));
    default:
      return true;
  }
}

struct KeyedHash {
  uint64_t seed = process_hash_seed();
  size_t operator()(const std::string& s) const noexcept { return size_t(hash_bytes(s, seed)); }
};

void append_debug(const YamlNode& n, std::string& out) {
  ensure_stack([&] {
    switch (n.kind) {
      case NodeKind::Null:
        out += "Null";
        return;
      case NodeKind::Alias:
        out += "Alias(\"" + n.text + "\")";
        return;
      case NodeKind::Scalar:
        out += "Scalar(\"" + n.text + "\")";
        return;
      case NodeKind::Sequence:
        out += "Sequence([";
        for (size_t i = 0; i < n.items.size(); ++i) {
          if (i) out += ", ";
          append_debug(n.items[i], out);
        }
        out += "])";
        return;
      case NodeKind::Mapping:
        out += "Mapping([";
        for (size_t i = 0; i < n.pairs.size(); ++i) {
          if (i) out += ", ";
          out += "(";
          append_debug(n.pairs[i].key, out);
          out += ", ";
          append_debug(n.pairs[i].value, out);
          out += ")";
        }
        out += "])";
        return;
    }
  });
}

// The value the loader makes of a scalar or empty key, its tag read through
// the document's handles (so an empty key tagged `!!str` is the empty
// string and one tagged `!!null` null); a custom tag wraps it where tags
// reach the host and is dropped where they do not.
Value scalar_key_value(const YamlNode& key, ResolverMode mode, const TagHandles* handles, bool timestamps,
                       KeyTags tags = KeyTags::Dropped) {
  if (key.is_null() && !key.tag()) return Value::null();
  std::string scratch;
  const ScalarTag tag = read_tag(key, handles, scratch);
  ResolvedScalar r = key.is_null() ? resolve_scalar_owned(mode, std::string_view(), ScalarStyle::Plain, tag)
                                   : resolve_scalar_owned(mode, key.text, key.scalar_style, tag);
  Value v;
  switch (r.kind) {
    case ResolvedKind::Null:
      v = Value::null();
      break;
    case ResolvedKind::Bool:
      v = Value::boolean(r.truth);
      break;
    case ResolvedKind::Int:
      v = Value::integer(r.int_value);
      break;
    case ResolvedKind::BigInt:
      v = Value::big_int(r.text, r.radix);
      break;
    case ResolvedKind::Float:
      v = Value::floating(r.float_value);
      break;
    case ResolvedKind::Merge:
      v = Value::string("<<");
      break;
    default:
      if (timestamps && !tag && key.is_scalar() && key.scalar_style == ScalarStyle::Plain)
        if (std::optional<YamlTimestamp> ts = parse_timestamp(key.text)) {
          v = Value::timestamp(*ts);
          break;
        }
      v = Value::string(r.text);
      break;
  }
  if (tags == KeyTags::Kept && tag && !is_standard_tag(*tag)) return Value::tagged(std::string(*tag), std::move(v));
  return v;
}

// Key identity within one tree, in the value loader's terms: two keys are
// one exactly when the host keys they become are equal (so [] and {} are
// the same empty tuple, and 1e20 is the integer 10**20). An alias key stands
// for the key it names, found as every reader of the tree finds it. A
// collection's text is made of its children's texts, a mapping's as the
// tuple of its pairs; one longer than a few words is replaced by a number
// given to each distinct text, so that equal keys still get equal texts
// while a key whose aliases multiply (an alias bomb) costs only its written
// size. A key of an included document reads in that document's terms.
class KeyIdentity {
 public:
  KeyIdentity(const YamlNode& root, ResolverMode mode, bool timestamps = false, KeyTags tags = KeyTags::Dropped,
              const SourceReadings* readings = nullptr)
      : root_(root), mode_(mode), timestamps_(timestamps), tags_(tags), handles_(root), cursor_(readings) {}

  std::string text(const YamlNode& key) {
    std::string out;
    append(key, out);
    return out;
  }

  // The node a key stands for: an alias's anchored node, else the key.
  const YamlNode& named(const YamlNode& key) {
    if (key.kind != NodeKind::Alias) return key;
    const YamlNode* t = target(key);
    return t ? *t : key;
  }

  // A merge key takes no part in the policy; a "<<" read as a string does.
  bool is_merge(const YamlNode& key) {
    const YamlNode& k = named(key);
    const Reading r = reading(k);
    return reads_as_merge_key(k, r.mode, r.handles);
  }

  // The key as the value loader shows it in duplicate messages: a string as
  // its text, any other value by its debug rendering. A key that expands
  // past a bound (which the value loader refuses to expand) is shown by its
  // structure instead.
  std::string display(const YamlNode& key) {
    size_t budget = kDisplayNodes;
    std::optional<Value> v = value_of(key, budget);
    if (!v) return key_display_text(key);
    return duplicate_key_display(*v, tags_);
  }

 private:
  static constexpr size_t kInlineText = 64;
  static constexpr size_t kDisplayNodes = 10000;

  // How a node reads: the main text's mode and handles, or its included
  // document's.
  struct Reading {
    ResolverMode mode;
    const TagHandles* handles;
  };
  Reading reading(const YamlNode& n) {
    if (const DocumentReading* d = cursor_.at(n)) return {d->mode, d->handles.empty() ? nullptr : &d->handles};
    return {mode_, handles()};
  }

  // The custom tag a collection key keeps where tags reach the host.
  std::optional<std::string> kept_tag(const YamlNode& key) {
    if (tags_ == KeyTags::Dropped || !key.tag()) return std::nullopt;
    std::string scratch;
    const ScalarTag tag = read_tag(key, reading(key).handles, scratch);
    if (!tag || is_standard_tag(*tag)) return std::nullopt;
    return std::string(*tag);
  }

  std::optional<Value> value_of(const YamlNode& key, size_t& budget) {
    if (budget == 0) return std::nullopt;
    --budget;
    return ensure_stack([&]() -> std::optional<Value> {
      switch (key.kind) {
        case NodeKind::Alias: {
          const YamlNode* t = target(key);
          if (!t) return std::nullopt;
          return value_of(*t, budget);
        }
        case NodeKind::Sequence: {
          ValueList items;
          items.reserve(key.items.size());
          for (const YamlNode& item : key.items) {
            std::optional<Value> v = value_of(item, budget);
            if (!v) return std::nullopt;
            items.push_back(std::move(*v));
          }
          return with_kept_tag(key, Value::sequence(std::move(items)));
        }
        case NodeKind::Mapping: {
          PairList pairs;
          pairs.reserve(key.pairs.size());
          for (const MappingEntry& e : key.pairs) {
            std::optional<Value> k = value_of(e.key, budget);
            if (!k) return std::nullopt;
            std::optional<Value> v = value_of(e.value, budget);
            if (!v) return std::nullopt;
            pairs.emplace_back(std::move(*k), std::move(*v));
          }
          return with_kept_tag(key, Value::mapping(std::move(pairs)));
        }
        default: {
          const Reading r = reading(key);
          return scalar_key_value(key, r.mode, r.handles, timestamps_, tags_);
        }
      }
    });
  }

  Value with_kept_tag(const YamlNode& key, Value v) {
    if (std::optional<std::string> tag = kept_tag(key)) return Value::tagged(std::move(*tag), std::move(v));
    return v;
  }

  void append(const YamlNode& key, std::string& out) {
    ensure_stack([&] {
      switch (key.kind) {
        case NodeKind::Sequence:
        case NodeKind::Mapping:
          out += collection_text(key);
          return;
        case NodeKind::Alias:
          if (const YamlNode* t = target(key)) {
            if (!t->is_collection()) return append(*t, out);
            auto [it, fresh] = named_texts_.try_emplace(t);
            if (fresh) it->second = collection_text(*t);
            out += it->second;
            return;
          }
          // An alias no definition before it names (only after an edit).
          out += "alias:";
          out += std::to_string(key.text.size());
          out += ':';
          out += key.text;
          return;
        default:
          append_scalar(key, out);
          return;
      }
    });
  }

  // The loader's fingerprint of the key's value; untagged strings, the
  // usual keys, without making the value.
  void append_scalar(const YamlNode& key, std::string& out) {
    if (key.is_scalar() && !key.tag() &&
        (key.scalar_style != ScalarStyle::Plain ||
         (resolve_scalar(reading(key).mode, key.text, ScalarStyle::Plain).kind == ResolvedKind::Str &&
          !(timestamps_ && parse_timestamp(key.text))))) {
      out += "s:";
      out += std::to_string(key.text.size());
      out += ':';
      out += key.text;
      return;
    }
    const Reading r = reading(key);
    append_key_fingerprint(scalar_key_value(key, r.mode, r.handles, timestamps_, tags_), out, tags_);
  }

  // A sequence reads as the tuple of its items, a mapping as the tuple of
  // its (key, value) pairs: each pair takes the form (and the numbering) of
  // a two-item sequence, so [[a, b]] and {a: b} meet.
  std::string collection_text(const YamlNode& key) {
    // A kept tag prefixes the tuple as the loader's fingerprint prefixes it.
    std::string level;
    if (std::optional<std::string> tag = kept_tag(key)) {
      level = "g:" + std::to_string(tag->size()) + ':' + *tag + ':';
    }
    level += '(';
    if (key.kind == NodeKind::Sequence) {
      for (size_t i = 0; i < key.items.size(); ++i) {
        if (i) level += ',';
        append(key.items[i], level);
      }
    } else {
      for (size_t i = 0; i < key.pairs.size(); ++i) {
        if (i) level += ',';
        std::string pair = "(";
        append(key.pairs[i].key, pair);
        pair += ',';
        append(key.pairs[i].value, pair);
        pair += ')';
        level += numbered(std::move(pair));
      }
    }
    level += ')';
    return numbered(std::move(level));
  }

  std::string numbered(std::string level) {
    if (level.size() <= kInlineText) return level;
    auto [it, fresh] = interned_.try_emplace(std::move(level), interned_.size());
    return "#" + std::to_string(it->second);
  }

  const YamlNode* target(const YamlNode& alias) {
    if (!resolver_) resolver_.emplace().add_document(root_);
    return resolver_->target(alias);
  }

  const TagHandles* handles() const { return handles_.empty() ? nullptr : &handles_; }

  const YamlNode& root_;
  ResolverMode mode_;
  bool timestamps_;
  KeyTags tags_;
  TagHandles handles_;
  ReadingCursor cursor_;
  std::optional<AnchorResolver> resolver_;  // made when a key first holds an alias
  std::unordered_map<const YamlNode*, std::string> named_texts_;
  std::unordered_map<std::string, size_t, KeyedHash> interned_;
};

// Where the key of entry `i` of `map` starts as the value loader places
// it: at its "?" when explicit, else at its first property; elsewhere, and
// where its file's text is not at hand, at its span. The start is read from
// the text after the previous entry (an entry found a duplicate is never the
// first): blanks, comments, "," and the ":" of an empty value lie between.
Span key_start(const YamlNode& map, size_t i, const KeySources& sources) {
  const YamlNode& key = map.pairs[i].key;
  const Span at = key.span;
  if (i == 0 || key.source() || (!key.explicit_key && !key.tag() && !key.anchor())) return at;
  const std::string_view text = sources.text(at.file_id);
  if (text.empty() || at.offset > text.size()) return at;
  uint64_t pos = 0;
  for (const YamlNode* n : {&map.pairs[i - 1].key, &map.pairs[i - 1].value})
    if (!n->source() && n->span.file_id == at.file_id && n->end_offset <= at.offset)
      pos = std::max<uint64_t>(pos, n->end_offset);
  if (pos == 0) return at;
  auto blank = [&](uint64_t p) {
    return p >= text.size() || text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r';
  };
  auto ends_value = [&](uint64_t p) {
    return blank(p) || text[p] == ',' || text[p] == '}' || text[p] == ']';
  };
  while (pos < at.offset) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || (c == ':' && ends_value(pos + 1))) {
      ++pos;
    } else if (c == '#') {
      while (pos < at.offset && text[pos] != '\n' && text[pos] != '\r') ++pos;
    } else if (key.explicit_key && (c == '!' || c == '&')) {
      while (pos < at.offset && !blank(pos)) ++pos;  // properties written before the "?"
    } else {
      break;
    }
  }
  if (pos >= at.offset) return at;
  const char first = text[pos];
  if (key.explicit_key ? first != '?' : first != '!' && first != '&') return at;
  // Line and column of `pos`, counted back from the key's own position.
  auto columns = [&](uint64_t from, uint64_t to) {
    uint32_t n = 0;
    for (uint64_t p = from; p < to; ++p) n += (uint8_t(text[p]) & 0xC0) != 0x80;
    return n;
  };
  uint32_t breaks = 0;
  for (uint64_t p = pos; p < at.offset; ++p)
    if (text[p] == '\n' || (text[p] == '\r' && (p + 1 >= text.size() || text[p + 1] != '\n'))) ++breaks;
  Span start = at;
  start.offset = pos;
  if (breaks == 0) {
    start.column = at.column - columns(pos, at.offset);
  } else {
    uint64_t line_start = pos;
    while (line_start > 0 && text[line_start - 1] != '\n' && text[line_start - 1] != '\r') --line_start;
    if (line_start == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") line_start = 3;
    start.line = at.line - breaks;
    start.column = columns(line_start, pos);
  }
  return start;
}

// Walks mappings in pre-order; calls on_dup(named, shown, start) for every
// key whose identity already occurred in its mapping, `named` being the node
// the key stands for, `shown` how messages name it and `start` where they
// place it. Stops when on_dup returns false.
template <class F>
void for_each_duplicate(const YamlNode& root, ResolverMode mode, const KeySources& sources, F&& on_dup) {
  KeyIdentity identity(root, mode, sources.timestamps, sources.tags, sources.readings);
  walk_tree(root, [&](const YamlNode& n) {
    if (!n.is_mapping()) return Walk::Into;
    std::unordered_set<std::string, KeyedHash> seen;
    seen.reserve(n.pairs.size());
    for (size_t i = 0; i < n.pairs.size(); ++i) {
      const YamlNode& key = n.pairs[i].key;
      if (identity.is_merge(key)) continue;
      if (seen.insert(identity.text(key)).second) continue;
      const YamlNode& named = identity.named(key);
      if (!on_dup(named, identity.display(named), key_start(n, i, sources))) return Walk::Stop;
    }
    return Walk::Into;
  });
}

// The nodes of a !secret copy, found on first use (only when a message is
// about to be made): their text never reaches a warning or an error.
class SecretNodes {
 public:
  explicit SecretNodes(const YamlNode& root) : root_(root) {}
  bool contains(const YamlNode& n) {
    if (!built_) build();
    return nodes_.count(&n) != 0;
  }

 private:
  void build() {
    built_ = true;
    walk_tree(root_, [&](const YamlNode& n) {
      if (!n.source() || !n.source()->is_secret()) return Walk::Into;
      walk_tree(n, [&](const YamlNode& m) { nodes_.insert(&m); });
      return Walk::Over;
    });
  }

  const YamlNode& root_;
  bool built_ = false;
  std::unordered_set<const YamlNode*> nodes_;
};

constexpr std::string_view kSecretText = "<secret>";

}  // namespace

std::string key_display_text(const YamlNode& key) {
  if (key.is_scalar()) return key.text.str();
  std::string out;
  append_debug(key, out);
  return out;
}

std::string canonical_key_text(const YamlNode& key, ResolverMode mode) { return KeyIdentity(key, mode).text(key); }

void collect_yaml11_warnings(const YamlNode& node, ResolverMode mode, std::vector<std::string>& out,
                             const SourceReadings* readings) {
  if (mode == ResolverMode::Yaml12 && (!readings || !readings->any_yaml_1_1())) return;
  SecretNodes secrets(node);
  ReadingCursor cursor(readings);
  walk_tree(node, [&](const YamlNode& n) {
    if (!n.is_scalar()) return;
    const DocumentReading* d = cursor.at(n);
    const ResolverMode m = !d ? mode : d->yaml_1_1 ? d->mode : ResolverMode::Yaml12;
    std::optional<KindNamePair> amb = yaml11_ambiguity(m, n.text, n.scalar_style, tag_of(n));
    if (!amb) return;
    const std::string shown = secrets.contains(n) ? std::string(kSecretText) : n.text.str();
    out.push_back("YAML 1.1 syntax '" + shown + "' resolves as " + std::string(amb->mode_kind) + " in 1.1 but " +
                  std::string(amb->yaml12_kind) + " in 1.2 " + position_text(n.span));
  });
}

std::vector<std::string> collect_yaml11_warnings_all(const std::vector<YamlNode>& roots, ResolverMode mode,
                                                     const SourceReadings* readings) {
  std::vector<std::string> out;
  for (const YamlNode& r : roots) collect_yaml11_warnings(r, mode, out, readings);
  return out;
}

namespace {

// The node's own text changed: for an included file's root, its content.
void mark_upgraded(YamlNode& n) {
  NodeExtra& x = n.extra();
  x.comments.modified = true;
  x.fields_before_edit.reset();  // no longer an edit of its own fields alone
  if (x.source) x.source->content_edited = true;
}

}  // namespace

void upgrade_yaml11_scalars(YamlNode& node, ResolverMode main_mode, const SourceReadings* readings) {
  if (main_mode == ResolverMode::Yaml12 && (!readings || readings->all_read_as(ResolverMode::Yaml12))) return;
  ReadingCursor cursor(readings);
  // Content that no file holds (a secret's value, an environment value, the
  // files of a directory listing) is upgraded for reading but not marked:
  // nothing could ever write it, so it is no edit.
  struct Frame {
    YamlNode* node;
    bool mark;
  };
  std::vector<Frame> stack{{&node, true}};
  while (!stack.empty()) {
    auto [n, mark] = stack.back();
    stack.pop_back();
    if (n->source()) mark = n->source()->innermost().target_file_id.has_value();
    for (size_t i = n->pairs.size(); i-- > 0;) {
      stack.push_back({&n->pairs[i].value, mark});
      stack.push_back({&n->pairs[i].key, mark});
    }
    for (size_t i = n->items.size(); i-- > 0;) stack.push_back({&n->items[i], mark});
    if (!n->is_scalar() || n->scalar_style != ScalarStyle::Plain) continue;
    const DocumentReading* d = cursor.at(*n);
    const ResolverMode mode = d ? d->mode : main_mode;
    if (mode == ResolverMode::Yaml12) continue;
    ScalarTag tag = tag_of(*n);
    ResolvedScalar old_reading = resolve_scalar_owned(mode, n->text, ScalarStyle::Plain, tag);
    ResolvedScalar new_reading = resolve_scalar_owned(ResolverMode::Yaml12, n->text, ScalarStyle::Plain, tag);
    if (readings_agree(old_reading, new_reading)) continue;
    std::string text;
    switch (old_reading.kind) {
      case ResolvedKind::Null:
        text = "null";
        break;
      case ResolvedKind::Bool:
        text = old_reading.truth ? "true" : "false";
        break;
      case ResolvedKind::Int:
        append_int64(text, old_reading.int_value);
        break;
      case ResolvedKind::BigInt:
        text = big_int_to_decimal(old_reading.text, old_reading.radix);
        break;
      case ResolvedKind::Float:
        text = format_yaml_float(old_reading.float_value);
        break;
      default:
        // A string under 1.1 that 1.2 would read as something else: keep
        // the text, quoted.
        if (!tag) {
          n->scalar_style = ScalarStyle::DoubleQuoted;
          if (mark) mark_upgraded(*n);
        }
        continue;
    }
    n->text = std::move(text);
    if (mark) mark_upgraded(*n);
  }
}

std::optional<ScanError> find_duplicate_key(const YamlNode& node, ResolverMode mode, const KeySources& sources) {
  std::optional<ScanError> error;
  SecretNodes secrets(node);
  for_each_duplicate(node, mode, sources, [&](const YamlNode& named, const std::string& display, const Span& at) {
    const std::string shown = secrets.contains(named) ? std::string(kSecretText) : display;
    error = ScanError{"duplicate mapping key: " + shown, at};
    return false;
  });
  return error;
}

std::optional<ScanError> first_duplicate_key_error(const std::vector<YamlNode>& roots, ResolverMode mode,
                                                   const KeySources& sources) {
  for (const YamlNode& r : roots)
    if (auto e = find_duplicate_key(r, mode, sources)) return e;
  return std::nullopt;
}

void duplicate_key_warnings_in_tree(const YamlNode& node, ResolverMode mode, std::vector<std::string>& out,
                                    const KeySources& sources) {
  SecretNodes secrets(node);
  for_each_duplicate(node, mode, sources, [&](const YamlNode& named, const std::string& display, const Span& at) {
    const std::string shown = secrets.contains(named) ? std::string(kSecretText) : display;
    out.push_back("duplicate mapping key '" + shown + "' " + position_text(at) + "; keeping the last value");
    return true;
  });
}

std::vector<std::string> collect_duplicate_key_warnings(const std::vector<YamlNode>& roots, ResolverMode mode,
                                                        const KeySources& sources) {
  std::vector<std::string> out;
  for (const YamlNode& r : roots) duplicate_key_warnings_in_tree(r, mode, out, sources);
  return out;
}

PostParseOutcome apply_post_parse_policies(std::vector<YamlNode>& roots, ResolverMode mode, bool upgrade,
                                           bool dup_error, bool dup_warn, bool yaml11_warn,
                                           const KeySources& sources, bool included_yaml11_warn) {
  PostParseOutcome out;
  const SourceReadings* warned = included_yaml11_warn ? sources.readings : nullptr;
  if (yaml11_warn || (warned && warned->any_yaml_1_1()))
    out.warnings = collect_yaml11_warnings_all(roots, yaml11_warn ? mode : ResolverMode::Yaml12, warned);
  if (upgrade)
    for (YamlNode& r : roots) upgrade_yaml11_scalars(r, mode, sources.readings);
  if (dup_error) {
    out.duplicate = first_duplicate_key_error(roots, mode, sources);
  } else if (dup_warn) {
    for (const YamlNode& r : roots) duplicate_key_warnings_in_tree(r, mode, out.warnings, sources);
  }
  return out;
}

}  // namespace qf
