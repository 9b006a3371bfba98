/*
 * Splits directive text into words at Unicode White_Space and sorts out %YAML and %TAG directives.
 * white_space_len recognises one White_Space character from its UTF-8 bytes, and split_words uses
 * it to cut out at most `max` words. read_directive classifies a directive from its first three
 * words. declared_version and directive_error apply that classification to a document's
 * directives. Callers of directive_error pass the same yaml_seen flag across one group, so a
 * second %YAML in it is reported.
 */
#include "support/words.hpp"

#include <algorithm>

namespace qf {

// Byte length of the Unicode White_Space character at `pos`, or 0.
size_t white_space_len(std::string_view s, size_t pos) {
  // The caller must keep pos < s.size(), because the first byte is read without a bound check.
  // Later bytes go through `at`, which gives 0 past the end, so a sequence cut short by the end of
  // the text matches nothing and yields 0.
  auto b = static_cast<unsigned char>(s[pos]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b < 0x80) return 0;
  auto at = [&](size_t k) { return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xE2 && at(1) == 0x80) {
    unsigned c = at(2);
    // E2 80 80 to E2 80 8A are U+2000 to U+200A. A8 and A9 are U+2028 and U+2029, and AF is
    // U+202F.
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
  }
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t split_words(std::string_view s, std::string_view* words, size_t max) {
  size_t count = 0, pos = 0;
  // Filling `max` ends the scan, so any text after the last word kept is never examined. For
  // example, with max 3, "YAML 1.2 # c d" gives YAML, 1.2 and #.
  while (pos < s.size() && count < max) {
    size_t w;
    while (pos < s.size() && (w = white_space_len(s, pos)) != 0) pos += w;
    if (pos >= s.size()) break;
    size_t start = pos;
    while (pos < s.size() && white_space_len(s, pos) == 0) ++pos;
    words[count++] = s.substr(start, pos - start);
  }
  return count;
}

namespace {

bool is_digit_run(std::string_view s) {
  // An empty run is refused, so "1." or ".2" is not a valid version.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Two non-empty runs of ASCII digits joined by one ".".
bool valid_yaml_version(std::string_view v) {
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  return is_digit_run(v.substr(0, dot)) && is_digit_run(v.substr(dot + 1));
}

}  // namespace

DirectiveWords read_directive(std::string_view text) {
  std::string_view words[3];
  const size_t count = split_words(text, words, 3);
  using Kind = DirectiveWords::Kind;
  if (count >= 1 && words[0] == "YAML") {
    // A third word is allowed only if it starts a comment. "YAML 1.2 # x" is Yaml, while "YAML 1.2
    // extra" and a bare "YAML" are BadYaml. front() is safe because split_words never stores an
    // empty word.
    const bool valid = count >= 2 && valid_yaml_version(words[1]) && (count < 3 || words[2].front() == '#');
    if (!valid) return {Kind::BadYaml, {}, {}, {}};
    return {Kind::Yaml, {}, {}, words[1]};
  }
  // The handle must start and end with '!'. A lone "!" passes because its front and back are the
  // same byte. A %TAG with fewer than three words falls through to Other.
  if (count >= 3 && words[0] == "TAG" && words[1].front() == '!' && words[1].back() == '!')
    return {Kind::Tag, words[1], words[2], {}};
  return {};
}

std::optional<YamlVersion> declared_version(const std::vector<std::string>& directives) {
  for (const std::string& d : directives) {
    const DirectiveWords w = read_directive(d);
    // The first Yaml directive decides, and BadYaml ones are skipped. Its word can still parse to
    // nothing here, for a number too large for uint32, and that nothing is returned without
    // looking further.
    if (w.kind == DirectiveWords::Kind::Yaml) return parse_yaml_version(w.version);
  }
  return std::nullopt;
}

std::optional<std::string> directive_error(const DirectiveWords& w, bool& yaml_seen, bool handle_known) {
  using Kind = DirectiveWords::Kind;
  if (w.kind == Kind::Yaml || w.kind == Kind::BadYaml) {
    // An invalid %YAML is reported on its own and does not set yaml_seen, so a later valid one is
    // not called a duplicate.
    if (w.kind == Kind::BadYaml) return "invalid %YAML directive";
    if (yaml_seen) return "duplicate %YAML directive";
    yaml_seen = true;
  } else if (w.kind == Kind::Tag && handle_known) {
    return "duplicate %TAG directive for handle '" + std::string(w.handle) + "'";
  }
  return std::nullopt;
}

}  // namespace qf
