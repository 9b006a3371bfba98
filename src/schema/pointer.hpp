// Local $ref resolution: "#" is the whole schema; "#/" and a JSON Pointer
// (RFC 6901: "~1" is "/", "~0" is "~") walks mappings by key (the first
// pair) and sequences by decimal index (one leading "+" allowed); anything
// else resolves to nothing.
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "decode/value.hpp"

namespace qf {

// The target of `ref`, or nothing; on_step(from, segment, to) is called for
// each step taken, the segment unescaped.
template <class OnStep>
const Value* follow_schema_ref(const Value& root, std::string_view ref, OnStep&& on_step) {
  if (ref == "#") return &root;
  if (ref.substr(0, 2) != "#/") return nullptr;
  std::string_view rest = ref.substr(2);
  const Value* cur = &root;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    std::string_view seg = raw;  // most segments escape nothing
    std::string unescaped;
    if (raw.find('~') != std::string_view::npos) {
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '~' && i + 1 < raw.size() && raw[i + 1] == '1') {
          unescaped += '/';
          ++i;
        } else {
          unescaped += raw[i];
        }
      }
      for (size_t p; (p = unescaped.find("~0")) != std::string::npos;) unescaped.replace(p, 2, "~");
      seg = unescaped;
    }
    if (cur->is(ValueKind::Mapping)) {
      const Value* next = nullptr;
      for (const ValuePair& p : cur->pairs())
        if (p.key.is(ValueKind::String) && p.key.as_string() == seg) {
          next = &p.value;
          break;
        }
      if (!next) return nullptr;
      on_step(*cur, seg, *next);
      cur = next;
    } else if (cur->is(ValueKind::Sequence)) {
      std::string_view d = seg;
      if (!d.empty() && d[0] == '+') d.remove_prefix(1);
      if (d.empty()) return nullptr;
      uint64_t index = 0;
      for (char c : d) {
        if (c < '0' || c > '9') return nullptr;
        if (index > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) return nullptr;
        index = index * 10 + uint64_t(c - '0');
      }
      if (index >= cur->items().size()) return nullptr;
      on_step(*cur, seg, cur->items()[index]);
      cur = &cur->items()[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace qf
