/*
 * Writes the exact text of scalars into the caller's std::string: YAML floats and 64-bit integers
 * through std::to_chars, double-quoted bodies with escapes, single-quoted bodies with doubled
 * quotes, greedy folding of an already escaped quoted body, and literal block scalar headers and
 * bodies. The double-quoted escaper checks each byte against a 256-entry table and copies runs of
 * unflagged bytes in one append, so only flagged bytes cost extra work. Every function only
 * appends to the buffer and reads nothing back from it, except the wrapped writer, which takes its
 * starting column from the buffer's last line unless a column is given.
 */
#include "encode/scalar_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qf {

namespace {

// Indexed by a 4-bit nibble, so lowercase hex digits come out.
constexpr char kHex[] = "0123456789abcdef";

// Bytes that escape_double_quoted must look at: C0 controls, '"', '\\', DEL,
// 0xC2 (lead byte of U+0080..U+00BF, the C1 controls among them) and 0xEF
// (lead byte of U+FFFE/U+FFFF). Everything else is copied in runs.
constexpr std::array<bool, 256> make_dq_table() {
  // Value-initialised, so every byte starts unflagged.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  t[0x7F] = true;
  // Only the lead byte is flagged; append_escaped looks at the byte after it to tell C1 controls
  // from printable U+00A0..U+00BF.
  t[0xC2] = true;
  t[0xEF] = true;
  return t;
}
// Built at compile time, so lookups cost one array index.
constexpr auto kDqSpecial = make_dq_table();

// The same, with 0xE2 (lead byte of U+2028 and U+2029) for YAML 1.1 output.
constexpr std::array<bool, 256> make_dq11_table() {
  std::array<bool, 256> t = make_dq_table();
  // Only this table flags 0xE2, so without yaml11_breaks U+2028 and U+2029 are copied raw.
  t[0xE2] = true;
  return t;
}
constexpr auto kDq11Special = make_dq11_table();

void append_hex_escape(std::string& out, char kind, uint32_t cp, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(cp >> (4 * i)) & 0xF]);
}

}  // namespace

// NaN and the infinities get YAML's spellings; any other value's decimal exponent is taken from
// the shortest round-trip scientific text and picks fixed or exponent form.
void append_yaml_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out.append(".nan");
    return;
  }
  if (std::isinf(x)) {
    out.append(x > 0 ? ".inf" : "-.inf");
    return;
  }
  char sci[64];
  // For 1e16 this gives "1e+16": mantissa "1", exponent 16.
  auto rs = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(rs.ptr - sci));
  // Scientific form of a finite double always holds an 'e', so epos is a real position.
  size_t epos = s.find('e');
  std::string_view mantissa = s.substr(0, epos);
  int exp = 0;
  {
    std::string_view es = s.substr(epos + 1);
    bool neg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    // The exponent digits are parsed by hand after the sign is stripped; "-07" gives 7, then
    // negated to -7.
    for (char c : es) exp = exp * 10 + (c - '0');
    if (neg) exp = -exp;
  }
  // Exponents -4..15 use fixed notation: 0.0001 (exponent -4) gives "0.0001", 123.0 gives "123"
  // and then "123.0".
  if (exp >= -4 && exp <= 15) {
    char fix[64];
    auto rf = std::to_chars(fix, fix + sizeof fix, x, std::chars_format::fixed);
    std::string_view f(fix, static_cast<size_t>(rf.ptr - fix));
    out.append(f);
    // A whole number gets ".0" so it reads back as a float, not an integer.
    if (f.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  out.append(mantissa);
  // 1e16 gives "1" then "1.0e+16"; 1.5e-7 gives "1.5e-07" after the padding below.
  if (mantissa.find('.') == std::string_view::npos) out.append(".0");
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  unsigned ae = static_cast<unsigned>(exp < 0 ? -exp : exp);
  // Exponents 0..9 are padded to two digits.
  if (ae < 10) out.push_back('0');
  char eb[8];
  auto re = std::to_chars(eb, eb + sizeof eb, ae);
  out.append(eb, re.ptr);
}

std::string format_yaml_float(double x) {
  std::string s;
  append_yaml_float(s, x);
  return s;
}

// 24 bytes hold the longest int64 text, INT64_MIN's 20 characters with its sign.
void append_int64(std::string& out, int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

namespace {

template <bool kYaml11Breaks>
void append_escaped(std::string& out, std::string_view text) {
  // The template parameter picks the table at compile time.
  const auto& special = kYaml11Breaks ? kDq11Special : kDqSpecial;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Bytes from run to i wait to be copied verbatim; each escape flushes them first, and the end
  // flushes the rest.
  size_t run = 0;  // start of the pending verbatim run
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // Unflagged bytes only advance i, so a text with no flagged byte is appended once at the end.
    if (!special[c]) {
      ++i;
      continue;
    }
    if (c == 0xC2) {
      // U+0080..U+009F except NEL are C1 controls; U+00A0.. is printable.
      if (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F && p[i + 1] != 0x85) {
        out.append(text.data() + run, i - run);
        append_hex_escape(out, 'x', p[i + 1], 2);
        i += 2;
        run = i;
      } else if (kYaml11Breaks && i + 1 < n && p[i + 1] == 0x85) {
        out.append(text.data() + run, i - run);
        out.append("\\N");
        i += 2;
        run = i;
      } else {
        // Not an escape: the byte stays part of the verbatim run.
        ++i;
      }
      continue;
    }
    if (kYaml11Breaks && c == 0xE2) {
      // The i + 2 < n test ensures all three bytes are present; E2 80 A8 gives "\L", E2 80 A9
      // gives "\P", and any other E2 sequence is copied.
      if (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(text.data() + run, i - run);
        out.append(p[i + 2] == 0xA8 ? "\\L" : "\\P");
        i += 3;
        run = i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == 0xEF) {
      if (i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) {
        out.append(text.data() + run, i - run);
        append_hex_escape(out, 'u', p[i + 2] == 0xBE ? 0xFFFEu : 0xFFFFu, 4);
        i += 3;
        run = i;
      } else {
        ++i;
      }
      continue;
    }
    // Only C0 controls, '"', '\\' and DEL reach here.
    out.append(text.data() + run, i - run);
    switch (c) {
      case 0x00: out.append("\\0"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      // Other C0 controls and DEL get a two-digit escape: 0x07 gives "\x07", 0x7F gives "\x7f".
      default: append_hex_escape(out, 'x', c, 2); break;
    }
    ++i;
    run = i;
  }
  // Flushes the last verbatim run; an empty text appends nothing.
  out.append(text.data() + run, n - run);
}

}  // namespace

void append_escaped_double_quoted(std::string& out, std::string_view text, bool yaml11_breaks) {
  // Turns the runtime flag into one of the two template instances.
  if (yaml11_breaks) append_escaped<true>(out, text);
  else append_escaped<false>(out, text);
}

std::string escape_double_quoted(std::string_view text, bool yaml11_breaks) {
  std::string s;
  // Eight extra bytes leave room for a few escapes before the string grows.
  s.reserve(text.size() + 8);
  append_escaped_double_quoted(s, text, yaml11_breaks);
  return s;
}

void write_double_quoted(std::string& out, std::string_view text, bool yaml11_breaks) {
  out.push_back('"');
  append_escaped_double_quoted(out, text, yaml11_breaks);
  out.push_back('"');
}

void append_single_quoted_body(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      // Copies through the quote itself and then adds a second one: it's becomes it''s.
      out.append(text.data() + run, i + 1 - run);
      out.push_back('\'');
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void write_single_quoted(std::string& out, std::string_view text) {
  out.push_back('\'');
  append_single_quoted_body(out, text);
  out.push_back('\'');
}

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A single inner space whose neighbours are neither space nor tab. Folding
// replaces it by a line break, and reading strips blanks around a fold, so a
// neighbouring tab would be lost.
inline bool is_break_point(std::string_view s, size_t j) {
  // In "a b" index 1 is a break point; neither space in "a  b" is, nor the space in "a \tb", nor a
  // space at either end.
  return s[j] == ' ' && j >= 1 && j + 1 < s.size() && !is_blank(s[j - 1]) && !is_blank(s[j + 1]);
}

}  // namespace

void write_wrapped_text(std::string& out, std::string_view body, uint64_t indent, uint64_t width) {
  // The column is the length of the buffer's current line, found by searching for its last line
  // feed.
  write_wrapped_text(out, body, indent, width, current_line_length(out));
}

void write_wrapped_text(std::string& out, std::string_view body, uint64_t indent, uint64_t width,
                        uint64_t column) {
  const size_t n = body.size();
  // The end of the word starting at `from`: the next break point or the end.
  auto word_end = [&](size_t from) {
    // A word may hold spaces that are not break points, such as runs of spaces or a space beside a
    // tab.
    size_t j = from;
    while (j < n && !is_break_point(body, j)) ++j;
    return j;
  };
  uint64_t col = column;
  size_t start = 0;
  // The first word always goes on the current line, even when it passes the width.
  size_t end = word_end(0);
  out.append(body.data(), end);
  while (end < n) {
    // body[end] is a break point; the next word spans [end + 1, next).
    size_t next_start = end + 1;
    size_t next_end = word_end(next_start);
    // col is the column where the current word starts, so col + span is the column after the next
    // word. With column 0, width 10 and "aaaa bbbb cc": span 9 fits and col becomes 5; then span 7
    // gives 12 > 10, so "cc" goes on a new line.
    uint64_t span = next_end - start;  // current word, the space, next word
    if (col + span <= width) {
      col += (end - start) + 1;
      out.push_back(' ');
    } else {
      out.push_back('\n');
      append_spaces(out, indent);
      // After a fold the next word starts at the indent column.
      col = indent;
    }
    out.append(body.data() + next_start, next_end - next_start);
    start = next_start;
    end = next_end;
  }
}

namespace {

// Number of final line feeds, and the text before them.
inline size_t trailing_line_feeds(std::string_view text) {
  // Counts the line feeds at the end; a text made only of line feeds gives its whole size.
  size_t t = 0;
  while (t < text.size() && text[text.size() - 1 - t] == '\n') ++t;
  return t;
}

}  // namespace

void write_block_scalar_header(std::string& out, std::string_view text, char indicator) {
  size_t t = trailing_line_feeds(text);
  // True for an empty text or one made only of line feeds.
  bool rest_empty = t == text.size();
  out.push_back(indicator);
  // "a" gives "|-", "a\n" gives "|", "a\n\n" gives "|+", "\n" gives "|+", and "" gives "|-".
  if (t == 0) {
    out.push_back('-');
  } else if (t == 1 && !rest_empty) {
    // clip: nothing
  } else {
    out.push_back('+');
  }
}

void write_block_scalar_body(std::string& out, std::string_view text, uint64_t indent) {
  size_t t = trailing_line_feeds(text);
  // The final line feeds are written back below: one ends the last line, and the rest follow at
  // the end.
  std::string_view r = text.substr(0, text.size() - t);
  out.push_back('\n');
  size_t pos = 0;
  while (true) {
    size_t nl = r.find('\n', pos);
    // Without a further line feed, the piece runs to the end of r.
    std::string_view piece = r.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Empty lines get no indentation, so no trailing spaces are written.
    if (!piece.empty()) {
      append_spaces(out, indent);
      out.append(piece);
    }
    // Every line ends here, including the last, so one final line feed is always written.
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // With text "a\n\n\n", r is "a", the loop writes "a" and one line feed, and two more follow
  // here.
  if (t >= 2) out.append(t - 1, '\n');
}

}  // namespace qf
