/*
 * Chooses or checks the scalar style for a string that a represent callback emits. The automatic
 * choice delegates to the scalar_safety predicates, trying the cheapest first. The explicit check
 * first rules out non-double styles when the text holds a YAML 1.1 break, then scans the text once
 * into TextFacts and applies per-style rules, returning the first reason a style would not read
 * back as the same text.
 */
#include "encode/represent_style.hpp"

#include <cstdint>

#include "encode/scalar_safety.hpp"

namespace qf {

namespace {

// What the text holds that a style may not carry.
struct TextFacts {
  bool line_feed = false;
  bool carriage_return = false;
  bool tab = false;
  bool other_control = false;  // C0 but TAB/LF/CR, DEL, C1 but NEL, U+FFFE, U+FFFF
};

// Flags C1 controls by the 0xC2 lead with a continuation byte of 0x80–0x9F other than 0x85 (NEL),
// and U+FFFE and U+FFFF by their three-byte forms.
TextFacts scan(std::string_view s) noexcept {
  TextFacts f;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c == '\n') f.line_feed = true;
    else if (c == '\r') f.carriage_return = true;
    else if (c == '\t') f.tab = true;
    else if (c < 0x20 || c == 0x7F) f.other_control = true;
    else if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<uint8_t>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F && d != 0x85) f.other_control = true;
    } else if (c == 0xEF && i + 2 < s.size() && static_cast<uint8_t>(s[i + 1]) == 0xBF &&
               (static_cast<uint8_t>(s[i + 2]) == 0xBE || static_cast<uint8_t>(s[i + 2]) == 0xBF)) {
      f.other_control = true;
    }
  }
  return f;
}

// '-', ':' and '?' are not here: they are indicators only when alone or followed by a space, which
// plain_refusal checks on its own.
bool is_leading_indicator(char c) noexcept {
  switch (c) {
    case '!': case '#': case '%': case '&': case '\'': case '*': case ',': case '>': case '[': case ']':
    case '{': case '|': case '}': case '"': case '@': case '`':
      return true;
    default:
      return false;
  }
}

// Checks run in order and the first failing one gives the reason. For example, "a: b" gets through
// to the loop and is refused for its ':' mapping indicator, while "-x" passes because its '-' is
// not followed by a space.
std::optional<std::string_view> plain_refusal(std::string_view t, const TextFacts& f) noexcept {
  if (t.empty()) return "an empty string has no plain rendering";
  if (f.line_feed || f.carriage_return) return "a plain scalar cannot hold a line break";
  if (f.tab || f.other_control) return "it contains a tab or control character";
  if (t.size() >= 3 && static_cast<uint8_t>(t[0]) == 0xEF && static_cast<uint8_t>(t[1]) == 0xBB &&
      static_cast<uint8_t>(t[2]) == 0xBF)
    return "a leading byte order mark would be stripped on reload";
  if (t.front() == ' ' || t.back() == ' ') return "leading or trailing spaces would be trimmed on reload";
  const char first = t[0];
  if (is_leading_indicator(first) ||
      ((first == '-' || first == ':' || first == '?') && (t.size() == 1 || t[1] == ' ')))
    return "it begins with a YAML indicator";
  if (t == "---" || t == "..." || t.starts_with("--- ") || t.starts_with("... "))
    return "it re-reads as a document marker";
  // Starts at 1 because the first character was already covered by the indicator checks.
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] == '#' && t[i - 1] == ' ') return "it contains a ' #' comment starter";
    if (t[i] == ':' && (i + 1 == t.size() || t[i + 1] == ' ')) return "it contains a ':' mapping indicator";
  }
  return std::nullopt;
}

std::optional<std::string_view> block_refusal(ScalarStyle style, std::string_view t, const TextFacts& f) noexcept {
  // An empty text passes for both block styles.
  if (t.empty()) return std::nullopt;
  if (f.carriage_return) return "it contains a carriage return";
  if (f.other_control) return "it contains a non-printable control character";
  if (style == ScalarStyle::Folded && f.line_feed) return "folding would rewrite its line breaks";
  size_t start = 0;
  while (start < t.size() && t[start] == '\n') ++start;
  if (start < t.size() && (t[start] == ' ' || t[start] == '\t')) return "its first line begins with whitespace";
  return std::nullopt;
}

}  // namespace

// For example, "a: b" needs quotes, has no YAML 1.1 break, no line feed and no apostrophe, so it
// is single-quoted; "x\ny" needing quotes would become a literal block.
ScalarStyle scalar_style_for_represented_str(std::string_view text, bool prefer_double_quotes, ResolverMode mode) {
  // A text that needs no quotes has no line break, so it cannot be a
  // literal block: most texts are plain and take the one scan.
  if (!needs_quotes(text, mode)) return ScalarStyle::Plain;
  if (double_quotes_only(text, mode)) return ScalarStyle::DoubleQuoted;
  if (fits_literal_block(text)) return ScalarStyle::Literal;
  if (prefer_double_quotes || text.find('\'') != std::string_view::npos) return ScalarStyle::DoubleQuoted;
  return is_single_line_printable(text) ? ScalarStyle::SingleQuoted : ScalarStyle::DoubleQuoted;
}

std::optional<std::string_view> explicit_style_refusal(ScalarStyle style, std::string_view text,
                                                       ResolverMode mode) noexcept {
  // Checked before scanning, so for a YAML 1.1 reader even text that is otherwise plain-safe is
  // refused unless it is double-quoted.
  if (style != ScalarStyle::DoubleQuoted && double_quotes_only(text, mode))
    return "a YAML 1.1 reader takes NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR for line breaks";
  const TextFacts f = scan(text);
  switch (style) {
    case ScalarStyle::Plain:
      return plain_refusal(text, f);
    case ScalarStyle::SingleQuoted:
      if (f.line_feed || f.carriage_return) return "single quotes cannot hold a line break";
      if (f.other_control) return "single quotes cannot escape a control character";
      return std::nullopt;
    case ScalarStyle::DoubleQuoted:
      return std::nullopt;
    case ScalarStyle::Literal:
    case ScalarStyle::Folded:
      return block_refusal(style, text, f);
  }
  return std::nullopt;
}

std::string_view represent_style_name(ScalarStyle style) noexcept {
  switch (style) {
    case ScalarStyle::Plain: return "plain";
    case ScalarStyle::SingleQuoted: return "single";
    case ScalarStyle::DoubleQuoted: return "double";
    case ScalarStyle::Literal: return "literal";
    case ScalarStyle::Folded: return "folded";
  }
  // Reached only for a value outside the enumerators.
  return "plain";
}

}  // namespace qf
