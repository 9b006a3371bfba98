// The line breaks of a loaded text, so that an edited text is written with
// the breaks it used. The emitter ends the lines it writes with LF (verbatim
// block-scalar text keeps the bytes it was read with); the finished text is
// then given the source's breaks.
#pragma once
#include <string>
#include <string_view>

namespace qf {

struct LineEnds {
  // The text's first line break is CR LF: lines written anew end with it.
  bool crlf = false;
  // Some line ends otherwise than the first one (or with a lone CR): lines
  // kept from the text keep their own break, found by comparing lines.
  bool mixed = false;

  bool plain_lf() const noexcept { return !crlf && !mixed; }
  std::string_view first_break() const noexcept { return crlf ? "\r\n" : "\n"; }
};

// Found once, when the text is loaded. A text without CR costs one search
// for that byte.
LineEnds line_ends_of(std::string_view text);

// `out` was written from the trees of `loaded`, whose line ends are `ends`:
// its LF line ends become the text's. With mixed ends, each line that is
// also a line of `loaded` (by a line diff) keeps that line's break; the
// others get the first break. Nothing to do for LF texts.
void apply_line_ends(std::string& out, LineEnds ends, std::string_view loaded);

}  // namespace qf
