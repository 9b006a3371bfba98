// The line breaks of a loaded text, so that an edited text is written with
// the breaks it used. The emitter ends the lines it writes with LF (verbatim
// block-scalar text keeps the bytes it was read with); the finished text is
// then given the source's breaks.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qf {

enum class LineBreak : uint8_t { Lf, CrLf, Cr };

struct LineEnds {
  // The text's first line break: lines written anew end with it.
  LineBreak first = LineBreak::Lf;
  // Lines kept from the text keep their own break, found by comparing
  // lines: some line ends otherwise than the first one, or lone CRs end
  // them (the emitter's lines end in LF, so every one is looked at).
  bool by_line = false;

  bool plain_lf() const noexcept { return first == LineBreak::Lf && !by_line; }
  std::string_view first_break() const noexcept {
    return first == LineBreak::Lf ? "\n" : first == LineBreak::CrLf ? "\r\n" : "\r";
  }
};

// Found once, when the text is loaded. A text without CR costs one search
// for that byte.
LineEnds line_ends_of(std::string_view text);

// `out` was written from the trees of `loaded`, whose line ends are `ends`:
// its LF line ends become the text's. By line, each line that is also a
// line of `loaded` (by a line diff) keeps that line's break; the others get
// the first break. Nothing to do for LF texts.
void apply_line_ends(std::string& out, LineEnds ends, std::string_view loaded);

}  // namespace qf
