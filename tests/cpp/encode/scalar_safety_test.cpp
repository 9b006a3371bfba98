/*
 * Tests the rules that decide whether a scalar text may be written plain or must be quoted, and
 * the helpers behind them: timestamp shape, digit scanning, literal-block fitness and
 * printable-character checks. Fixed tables give the expected answer per resolver mode. Two
 * property tests then feed many texts, a fixed list with affixed variants and random fragment
 * strings, to expect_plain_reads_back. That function holds needs_quotes to the resolver: any text
 * allowed plain must resolve back to a string.
 */
#include "encode/scalar_safety.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "resolver/resolver.hpp"
#include "resolver/timestamp.hpp"

namespace qf {
namespace {

// The modes the property tests loop over; expect_plain_reads_back checks each text once per entry
// here.
constexpr ResolverMode kModes[] = {ResolverMode::Yaml12, ResolverMode::Yaml11, ResolverMode::KestilCompat};

// Used only to label failure messages; the default branch names KestilCompat and also covers any
// other enum value.
const char* mode_name(ResolverMode m) {
  switch (m) {
    case ResolverMode::Yaml12: return "Yaml12";
    case ResolverMode::Yaml11: return "Yaml11";
    default: return "KestilCompat";
  }
}

// One row of the needs_quotes table: the text and the expected answer under Yaml12, Yaml11 and
// KestilCompat, in that order.
struct QuoteCase {
  std::string text;
  bool yaml12, yaml11, compat;
};

// Rows where the modes differ show the mode rules: "y", "N" and "_1" are quoted only under Yaml11,
// while sexagesimal "1:30", timestamps, NEL, LS and PS are quoted under both 1.1 modes but not
// Yaml12. Mixed-case words such as "nULL" and "oFF" stay plain everywhere.
TEST(NeedsQuotes, TablePerMode) {
  const QuoteCase cases[] = {
      {"", true, true, true},
      {"null", true, true, true},
      {"Null", true, true, true},
      {"nULL", false, false, false},
      {"~", true, true, true},
      {"yes", true, true, true},
      {"On", true, true, true},
      {"OFF", true, true, true},
      {"oFF", false, false, false},
      {"y", false, true, false},
      {"N", false, true, false},
      {"true", true, true, true},
      {"FALSE", true, true, true},
      {".inf", true, true, true},
      {"-.Inf", true, true, true},
      {"+.INF", true, true, true},
      {".NaN", true, true, true},
      {"inf", false, false, false},
      {"nan", false, false, false},
      {"=", false, false, false},
      {"abc", false, false, false},
      {"a b", false, false, false},
      {"a: b", true, true, true},
      {"a:b", false, false, false},
      {"a #b", true, true, true},
      {"a#b", false, false, false},
      {"key:", true, true, true},
      {" a", true, true, true},
      {"a ", true, true, true},
      {"a\t", true, true, true},
      {"-a", true, true, true},
      {"-1", true, true, true},
      {":a", true, true, true},
      {"?x", true, true, true},
      {"%x", true, true, true},
      {"@x", true, true, true},
      {"`x", true, true, true},
      {"!x", true, true, true},
      {"&x", true, true, true},
      {"*x", true, true, true},
      {"|x", true, true, true},
      {">x", true, true, true},
      {"[x", true, true, true},
      {"}x", true, true, true},
      {"'x", true, true, true},
      {"\"x", true, true, true},
      {"#x", true, true, true},
      {",x", true, true, true},
      {"123", true, true, true},
      {"1.5", true, true, true},
      {"1e3", true, true, true},
      {"+1", true, true, true},
      {".5", true, true, true},
      {"0x1F", true, true, true},
      {"0o17", true, true, true},
      {"0777", true, true, true},
      {"0b101", true, true, true},
      {"1_000", true, true, true},
      {"1:30", false, true, true},
      {"2001-12-14", false, true, true},
      {"2001-12-14 21:59:43.10 -5", false, true, true},
      {"2001-12-14t21:59:43.10Z", false, true, true},
      {"2001-12-15T02:59:43.1z", false, true, true},
      {"2001-1-2", false, false, false},
      {"_1", false, true, false},  // lenient 1.1 ignores underscores, even first
      {"...", true, true, true},
      {"...x", false, false, false},
      {"... x", true, true, true},
      {"...\tx", true, true, true},
      {"<<", true, true, true},
      {"<x", false, false, false},
      {"a\tb", true, true, true},
      {"a\nb", true, true, true},
      {"a\rb", true, true, true},
      {"a\x7f", true, true, true},
      {"a\xc2\x85" "b", false, true, true},     // NEL: a line break to 1.1 readers
      {"a\xc2\x9f" "b", true, true, true},      // C1 control
      {"a\xef\xbf\xbe", true, true, true},      // U+FFFE
      {"\xef\xbb\xbf" "a", true, true, true},   // leading BOM
      {"a\xef\xbb\xbf", false, false, false},   // inner BOM
      {"caf\xc3\xa9", false, false, false},
      {"\xe2\x80\xa8", false, true, true},      // LS
      {"a\xe2\x80\xa9", false, true, true},     // PS
      {"\xe2\x80\x9cq\xe2\x80\x9d", false, false, false},  // other E2 80 characters
      {"a\xe2\x80", false, false, false},        // a cut sequence at the end
  };
  // Every row is checked under all three modes, and each failure message names the mode and the
  // text.
  for (const auto& c : cases) {
    EXPECT_EQ(needs_quotes(c.text, ResolverMode::Yaml12), c.yaml12) << "Yaml12: " << c.text;
    EXPECT_EQ(needs_quotes(c.text, ResolverMode::Yaml11), c.yaml11) << "Yaml11: " << c.text;
    EXPECT_EQ(needs_quotes(c.text, ResolverMode::KestilCompat), c.compat) << "Compat: " << c.text;
  }
}

// The cases show the accepted shape: a four-digit year with two-digit month and day, and
// optionally a time after 'T', 't' or a run of blanks. The time needs hours, minutes and seconds,
// and a zone offset, if present, needs two-digit minutes. A bare trailing '.' and trailing blanks
// are still accepted, but trailing letters after 'Z' are not.
TEST(LooksLikeTimestamp, Shapes) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"2001-12-14", true},
      {"2001-1-2", false},
      {"2001-12-14T21:59:43", true},
      {"2001-12-14t21:59:43.10Z", true},
      {"2001-12-14t21:59:43.10z", true},
      {"2001-12-14 21:59:43.10 -5", true},
      {"2001-12-14  \t 1:59:43", true},
      {"2001-12-14T21:59:43+05:30", true},
      {"2001-12-14T21:59:43+05:3", false},
      {"2001-12-14T21:59:43Zx", false},
      {"2001-12-14T21:59", false},
      {"2001-12-14X21:59:43", false},
      {"2001-12-14T21:59:43.", true},
      {"2001-12-14T21:59:43   ", true},
      {"2001/12/14", false},
      {"200-12-14", false},
      {"2001-", false},
  };
  // The text is streamed into the message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(looks_like_timestamp(c.text), c.expected) << c.text;
}

// one_or_two_digits_at returns whether digits were found and the position just past them, reading
// at most two. With no digit it returns the start position unchanged, even when that position, 5
// in "a", lies past the end.
TEST(DigitHelpers, Positions) {
  EXPECT_TRUE(two_digits_at("a12", 1));
  EXPECT_FALSE(two_digits_at("a1", 1));
  EXPECT_EQ(one_or_two_digits_at("a12b", 1), (std::pair<bool, size_t>{true, 3}));
  EXPECT_EQ(one_or_two_digits_at("a1b", 1), (std::pair<bool, size_t>{true, 2}));
  EXPECT_EQ(one_or_two_digits_at("a1", 1), (std::pair<bool, size_t>{true, 2}));
  EXPECT_EQ(one_or_two_digits_at("ab", 1), (std::pair<bool, size_t>{false, 1}));
  EXPECT_EQ(one_or_two_digits_at("a", 5), (std::pair<bool, size_t>{false, 5}));
}

// Per these rows, a literal block needs at least one line feed. It rejects CR, C0 controls other
// than tab and line feed, C1 controls other than NEL, and U+FFFF. It also rejects a space or tab
// at the start of the first non-empty line. Indentation on later lines, as in "a\n b", is allowed.
TEST(FitsLiteralBlock, Table) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"a\nb", true},        {"a", false},           {" a\nb", false},     {"\n a", false},
      {"\n\n", true},        {"a\r\nb", false},      {"a\tb\n", true},     {"a\xc2\x85\n", true},
      {"\ta\nb", false},     {"a\n b", true},        {"a\x01\n", false},   {"a\xc2\x80\n", false},
      {"a\xef\xbf\xbf\n", false}, {"\n\na", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fits_literal_block(c.text), c.expected) << c.text;
}

// Tab, line feed, DEL, C1 controls and U+FFFE fail, but NEL and LS pass. The empty string counts
// as printable.
TEST(IsSingleLinePrintable, Table) {
  EXPECT_FALSE(is_single_line_printable("a\tb"));
  EXPECT_FALSE(is_single_line_printable("a\nb"));
  EXPECT_FALSE(is_single_line_printable("a\x7f"));
  EXPECT_FALSE(is_single_line_printable("\xc2\x84"));
  EXPECT_FALSE(is_single_line_printable("\xef\xbf\xbe"));
  EXPECT_TRUE(is_single_line_printable("a\xe2\x80\xa8" "b"));
  EXPECT_TRUE(is_single_line_printable("\xc2\x85"));
  EXPECT_TRUE(is_single_line_printable("it's"));
  EXPECT_TRUE(is_single_line_printable(""));
}

// True when some single space has a non-space on both sides: "aa  b c" passes because of the space
// between b and c, although its first gap is two spaces.
TEST(HasSingleInnerSpace, Table) {
  EXPECT_TRUE(has_single_inner_space("a b"));
  EXPECT_FALSE(has_single_inner_space("a  b"));
  EXPECT_FALSE(has_single_inner_space(" ab"));
  EXPECT_FALSE(has_single_inner_space("ab "));
  EXPECT_FALSE(has_single_inner_space(" "));
  EXPECT_FALSE(has_single_inner_space(""));
  EXPECT_TRUE(has_single_inner_space("aa  b c"));
}

// NUL and tab count as non-printable, while NEL, NBSP and PS do not.
TEST(HasNonprintableChar, Table) {
  EXPECT_TRUE(has_nonprintable_char(std::string("\0", 1)));
  EXPECT_TRUE(has_nonprintable_char("\t"));
  EXPECT_TRUE(has_nonprintable_char("\xc2\x86"));
  EXPECT_FALSE(has_nonprintable_char("\xc2\x85\xc2\xa0"));
  EXPECT_FALSE(has_nonprintable_char("\xe2\x80\xa9"));
}

// ---- read-back property ----

// A plain scalar that needs_quotes lets through must read back, under the
// same mode, as the same string: the resolver gives Str, and the 1.1 modes
// (which may resolve timestamps) do not take it for a timestamp.
void expect_plain_reads_back(const std::string& text) {
  // A text can be plain in one mode and quoted in another, so each mode is judged on its own.
  for (ResolverMode m : kModes) {
    // Texts that would be quoted are skipped: the property concerns plain output only.
    if (needs_quotes(text, m)) continue;
    // Resolved as a plain scalar, matching how the encoder would emit a text that needs_quotes
    // accepts.
    Resolution r = resolve_scalar(m, text, ScalarStyle::Plain);
    EXPECT_EQ(r.kind, ResolvedKind::Str) << mode_name(m) << " plain text resolves to "
                                         << resolved_kind_name(r.kind) << ": '" << text << "'";
    // parse_timestamp is asked directly for the two 1.1 modes, apart from the kind the resolver
    // reported.
    if (m != ResolverMode::Yaml12) {
      EXPECT_FALSE(parse_timestamp(text).has_value())
          << mode_name(m) << " plain text reads as a timestamp: '" << text << "'";
    }
  }
}

// Seed texts grouped by the kind of misreading they probe, then extended with sign, dot,
// underscore, zero, colon, exponent and blank affixes.
std::vector<std::string> awkward_strings() {
  std::vector<std::string> v = {
      // reserved words of every mode, in every case form
      "null", "Null", "NULL", "~", "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes",
      "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", "y", "Y", "n", "N", "<<",
      ".inf", ".Inf", ".INF", "-.inf", "+.inf", ".nan", ".NaN", ".NAN", "inf", "nan", "Infinity",
      "-inf", "+nan", "NaN",
      // numbers of every mode
      "0", "-0", "+0", "00", "007", "0777", "08", "09", "0o17", "0O17", "0x1F", "0X1f", "0xg",
      "0b101", "0B101", "0b", "0x", "0o", "1_000", "1__0", "_1", "_", "1_", "+1_0", "1.5", "1.",
      ".5", "1e3", "1E3", "1e+3", "1.0e+3", "1.0e3", "-1.5e-3", "1e", "e3", "1.2.3", "1..2",
      "12:30", "1:30", "1:30.5", "-1:30", "190:20:30", "1:60", "1:2:3:4", "0:0", "1_0:3_0",
      "9223372036854775807", "9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "0x123456789abcdef0123", "+.5", "+", ".", "..", "._1",
      "1.5_0", "1_000.5", "._", "0.", "+0.", "0b1_0", "0x_1", "0_7", "+_1",
      // timestamps
      "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
      "2001-12-15T02:59:43.1Z", "2001-12-15T02:59:43.1z", "2001-12-15 2:59:43.10",
      "2001-1-5T01:02:03", "2001-12-14T21:59:43.", "2001-12-14T21:59:43   ", "2002-2-2",
      "2001-12-14T21:59:43+05:30", "2001-13-01", "2001-02-29", "9999-12-31", "0000-01-01",
      // indicators and structure
      "-", "--", "---", "--- x", "...", "... x", "...x", "? x", "?", ":", "::", "a:", "a: b",
      "a:b", "a :b", "a #b", "a#b", "#", "- x", "-x", "[a]", "{a}", "a,b", "a, b", "&a", "*a",
      "!a", "!!str", "|", ">", "'", "\"", "%YAML", "@a", "`a", "a]", "a}", "=", "<", "<<<",
      "http://example.com/a#b", "a: ", "a:\tb",
      // blanks at the ends and inside
      " ", "  ", " a", "a ", "\ta", "a\t", "a  b", "a \t b",
      // control characters and line breaks
      std::string("a\0b", 3), "a\x01", "a\x1b", "a\x7f", "a\nb", "a\r\nb", "\n", "a\n", "\r",
      "a\xc2\x85" "b", "a\xc2\x80", "a\xe2\x80\xa8" "b", "a\xe2\x80\xa9", "\xef\xbb\xbf" "a",
      "a\xef\xbf\xbe", "a\xef\xbf\xbf",
      // unicode
      "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "\xc2\xa0", "a\xc2\xa0",
      "\xef\xbc\x91",
  };
  // Signs and prefixes combined with the number and word fragments.
  std::vector<std::string> base(v.begin(), v.end());
  // The loop walks a copy because push_back on v could reallocate and invalidate iteration over v
  // itself.
  for (const std::string& b : base) {
    // Only seeds of at most 12 bytes get affixes. Each qualifying seed adds six prefixed and six
    // suffixed texts, twelve in all, which keeps the list bounded.
    if (b.size() > 12) continue;
    for (const char* pre : {"+", "-", ".", "_", "0", " "}) v.push_back(pre + b);
    for (const char* post : {"_", ".", "0", ":", "e1", " "}) v.push_back(b + post);
  }
  return v;
}

// Every awkward string, including the affixed variants, is checked in all three modes.
TEST(NeedsQuotesProperty, PlainScalarsReadBackAsStrings) {
  for (const std::string& t : awkward_strings()) expect_plain_reads_back(t);
}

// Random texts over an alphabet of number, word and timestamp fragments.
TEST(NeedsQuotesProperty, RandomFragments) {
  // Fragments are chosen so that random joins form near-numbers, reserved words, sexagesimals and
  // timestamps, such as "1" ":" "59" or "2001-12-14" "T" "12".
  const char* fragments[] = {"0", "1", "7", "9", "_", ".", "e", "E", "+", "-", ":", "x", "o", "b",
                             "inf", "nan", "Inf", "NaN", "y", "n", "yes", "no", "on", "off",
                             "true", "null", "~", " ", "#", "T", "t", "Z", "z", "2001-12-14", "12",
                             "59", "a", "<<", "0x", "0o", "0b"};
  // The fixed seed makes every run produce the same 100000 texts, so a failure can be reproduced.
  std::mt19937 rng(4242);
  // Picks a fragment index uniformly from the whole array; std::size keeps the bound in step if
  // fragments are added.
  std::uniform_int_distribution<size_t> pick(0, std::size(fragments) - 1);
  // Each text joins one to six fragments, for example "0x" "1" "_" gives "0x1_".
  std::uniform_int_distribution<int> count(1, 6);
  for (int i = 0; i < 100000; ++i) {
    std::string t;
    int k = count(rng);
    for (int j = 0; j < k; ++j) t += fragments[pick(rng)];
    expect_plain_reads_back(t);
  }
}

}  // namespace
}  // namespace qf
