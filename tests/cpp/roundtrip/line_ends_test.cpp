// The line breaks of loaded texts, and the text written from their trees
// given those breaks: the first one for new lines, their own for kept lines
// of a text whose breaks differ.
#include <gtest/gtest.h>

#include <string>

#include "roundtrip/line_ends.hpp"

namespace qf {
namespace {

TEST(LineEnds, TheFirstBreakAndWhetherLinesAreMatched) {
  struct Case {
    std::string_view text;
    LineBreak first;
    bool by_line;
  };
  const Case cases[] = {
      {"", LineBreak::Lf, false},
      {"a: 1", LineBreak::Lf, false},
      {"a: 1\nb: 2\n", LineBreak::Lf, false},
      {"a: 1\r\nb: 2\r\n", LineBreak::CrLf, false},
      {"a: 1\r\nb: 2", LineBreak::CrLf, false},
      {"a: 1\r\nb: 2\n", LineBreak::CrLf, true},
      {"a: 1\r\nb: 2\r", LineBreak::CrLf, true},
      {"a: 1\r\n\nb: 2\r\n", LineBreak::CrLf, true},
      {"a: 1\nb: 2\r\n", LineBreak::Lf, true},
      {"a: 1\rb: 2\r", LineBreak::Cr, true},
      {"a: 1\r\r\n", LineBreak::Cr, true},
  };
  for (const Case& c : cases) {
    const LineEnds ends = line_ends_of(c.text);
    EXPECT_EQ(ends.first, c.first) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(ends.by_line, c.by_line) << testing::PrintToString(std::string(c.text));
  }
}

std::string applied(std::string out, std::string_view loaded) {
  apply_line_ends(out, line_ends_of(loaded), loaded);
  return out;
}

TEST(LineEnds, WrittenTextTakesTheBreaks) {
  struct Case {
    std::string_view loaded;
    std::string_view written;
    std::string_view expected;
  };
  const Case cases[] = {
      // LF: as written, verbatim CR LF too.
      {"a: 1\n", "a: 2\nb: |\r\n  x\r\n", "a: 2\nb: |\r\n  x\r\n"},
      // CR LF throughout: every LF, but those verbatim text already has.
      {"a: 1\r\nb: |\r\n  x\r\n", "a: 2\nb: |\r\n  x\r\nc: 3\n", "a: 2\r\nb: |\r\n  x\r\nc: 3\r\n"},
      {"a: 1\r\n", "a: 2", "a: 2"},
      // Mixed: kept lines keep theirs, changed and new ones take the first.
      {"# h\r\na: 1\nb: 2\r\nc: 3\nd: 4\r\n", "# h\na: 9\nb: 2\nx: 0\nc: 3\nd: 4\n",
       "# h\r\na: 9\r\nb: 2\r\nx: 0\r\nc: 3\nd: 4\r\n"},
      {"a: 1\nb: 2\r\nc: 3\n", "b: 2\nc: 3\n", "b: 2\r\nc: 3\n"},
      {"a: 1\nb: 2\r\nc: 3\n", "a: 1\nc: 3\nb: 2\n", "a: 1\nc: 3\nb: 2\r\n"},
      // A kept last line without a break stays so; a line after it takes
      // the first break.
      {"a: 1\r\nb: 2\nc: 3", "a: 1\nb: 2\nc: 3\nd: 4\n", "a: 1\r\nb: 2\nc: 3\r\nd: 4\r\n"},
      // Lone CRs: kept, and the first break for new lines.
      {"a: 1\rb: |\r  x\r", "a: 2\nb: |\r  x\r\nc: 3\n", "a: 2\rb: |\r  x\rc: 3\r"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(applied(std::string(c.written), c.loaded), c.expected)
        << testing::PrintToString(std::string(c.loaded)) << " written "
        << testing::PrintToString(std::string(c.written));
}

TEST(LineEnds, PastTheDiffsLimitOnlyTheLinesAroundTheChangesAreMatched) {
  // Every line between the first and the last differs: more than the diff
  // follows. The lines before and after keep their breaks; a kept line in
  // the middle takes the first break.
  std::string loaded = "head\r\n";
  std::string written = "head\n";
  for (int i = 0; i < 3000; ++i) {
    loaded += "old " + std::to_string(i) + "\n";
    written += "new " + std::to_string(i) + "\n";
    if (i == 1500) {
      loaded += "kept\n";
      written += "kept\n";
    }
  }
  loaded += "tail\n";
  written += "tail\n";
  const std::string out = applied(written, loaded);
  EXPECT_EQ(out.substr(0, 6), "head\r\n");
  EXPECT_NE(out.find("\r\nnew 0\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nkept\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\nnew 2999\r\ntail\n"));
  // With fewer differences (every tenth line changed) the lines between
  // them are matched: each keeps its own break.
  std::string near_loaded = "head\r\n", near_written = "head\n";
  for (int i = 0; i < 200; ++i) {
    near_loaded += "line " + std::to_string(i) + (i == 105 ? "\n" : "\r\n");
    near_written += (i % 10 == 0 ? "new " : "line ") + std::to_string(i) + "\n";
  }
  const std::string near = applied(near_written, near_loaded);
  EXPECT_NE(near.find("\r\nline 104\r\nline 105\nline 106\r\n"), std::string::npos);
  EXPECT_NE(near.find("\r\nline 99\r\nnew 100\r\nline 101\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qf
