#include "roundtrip/line_ends.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qf {

namespace {

struct Line {
  std::string_view text;  // without its break
  std::string_view brk;   // "\n", "\r\n", "\r", or empty for a last line without one
};

std::vector<Line> split_lines(std::string_view s) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t at = s.find_first_of("\r\n", pos);
    if (at == std::string_view::npos) {
      lines.push_back({s.substr(pos), {}});
      break;
    }
    const size_t len = s[at] == '\r' && at + 1 < s.size() && s[at + 1] == '\n' ? 2 : 1;
    lines.push_back({s.substr(pos, at - pos), s.substr(at, len)});
    pos = at + len;
  }
  return lines;
}

// Past this many differing lines the middle of the texts is not matched:
// the diff's trace grows with the square of the count.
constexpr int64_t kMaxDifferences = 1024;

// For each line of `a`, the index of the line of `b` it is paired with in a
// longest common subsequence (Myers' greedy diff), else -1. Leaves `match`
// all -1 when more than kMaxDifferences lines differ.
void match_lines(const Line* a, int64_t n, const Line* b, int64_t m, int64_t* match) {
  std::fill(match, match + n, -1);
  const int64_t max = std::min(n + m, kMaxDifferences);
  const int64_t offset = max + 1;
  std::vector<int64_t> v(size_t(2 * max + 3), 0);
  // v after each step d, its entries -d..d.
  std::vector<int64_t> trace;
  int64_t found = -1;
  for (int64_t d = 0; d <= max && found < 0; ++d) {
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x = k == -d || (k != d && v[size_t(offset + k - 1)] < v[size_t(offset + k + 1)])
                      ? v[size_t(offset + k + 1)]
                      : v[size_t(offset + k - 1)] + 1;
      int64_t y = x - k;
      while (x < n && y < m && a[x].text == b[y].text) ++x, ++y;
      v[size_t(offset + k)] = x;
      if (x >= n && y >= m) found = d;
    }
    trace.insert(trace.end(), v.begin() + (offset - d), v.begin() + (offset + d + 1));
  }
  if (found < 0) return;
  // Step d's entries start at d*d in the trace.
  auto at = [&](int64_t d, int64_t k) { return trace[size_t(d * d + (k + d))]; };
  int64_t x = n, y = m;
  for (int64_t d = found; d > 0; --d) {
    const int64_t k = x - y;
    const int64_t prev_k = k == -d || (k != d && at(d - 1, k - 1) < at(d - 1, k + 1)) ? k + 1 : k - 1;
    const int64_t prev_x = at(d - 1, prev_k);
    const int64_t prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) match[--x] = --y;
    x = prev_x;
    y = prev_y;
  }
  while (x > 0 && y > 0) match[--x] = --y;
}

void line_ends_by_line(std::string& out, std::string_view first_break, std::string_view loaded) {
  const std::vector<Line> written = split_lines(out);
  const std::vector<Line> read = split_lines(loaded);
  const int64_t n = int64_t(written.size());
  const int64_t m = int64_t(read.size());
  std::vector<int64_t> match(size_t(n), -1);
  // Edits touch few lines: the equal lines around them are paired first.
  int64_t head = 0;
  while (head < n && head < m && written[size_t(head)].text == read[size_t(head)].text) {
    match[size_t(head)] = head;
    ++head;
  }
  int64_t tail = 0;
  while (tail < n - head && tail < m - head &&
         written[size_t(n - 1 - tail)].text == read[size_t(m - 1 - tail)].text) {
    match[size_t(n - 1 - tail)] = m - 1 - tail;
    ++tail;
  }
  if (head < n - tail && head < m - tail) {
    match_lines(written.data() + head, n - head - tail, read.data() + head, m - head - tail, match.data() + head);
    for (int64_t i = head; i < n - tail; ++i)
      if (match[size_t(i)] >= 0) match[size_t(i)] += head;
  }
  std::string result;
  result.reserve(out.size() + out.size() / 16);
  for (int64_t i = 0; i < n; ++i) {
    const Line& line = written[size_t(i)];
    result.append(line.text);
    if (line.brk.empty()) continue;  // the end of the text, as the writer left it
    const int64_t j = match[size_t(i)];
    result.append(j >= 0 && !read[size_t(j)].brk.empty() ? read[size_t(j)].brk : first_break);
  }
  out = std::move(result);
}

}  // namespace

LineEnds line_ends_of(std::string_view text) {
  const size_t cr = text.find('\r');
  if (cr == std::string_view::npos) return {};
  LineEnds ends;
  ends.by_line = true;
  const size_t lf = text.find('\n');
  if (lf < cr) return ends;
  if (lf != cr + 1) {
    ends.first = LineBreak::Cr;
    return ends;
  }
  ends.first = LineBreak::CrLf;
  // CR LF throughout: every CR is followed by an LF and every LF has a CR.
  size_t pairs = 0;
  for (size_t p = cr; p != std::string_view::npos; p = text.find('\r', p + 1)) {
    if (p + 1 >= text.size() || text[p + 1] != '\n') return ends;
    ++pairs;
  }
  if (size_t(std::count(text.begin(), text.end(), '\n')) != pairs) return ends;
  ends.by_line = false;
  return ends;
}

void apply_line_ends(std::string& out, LineEnds ends, std::string_view loaded) {
  if (ends.plain_lf()) return;
  if (ends.by_line) {
    line_ends_by_line(out, ends.first_break(), loaded);
    return;
  }
  // CR LF throughout: the only CRs written are those of verbatim text, each
  // before its LF.
  std::string result;
  size_t from = 0;
  for (size_t lf = out.find('\n'); lf != std::string::npos; lf = out.find('\n', lf + 1)) {
    if (lf > 0 && out[lf - 1] == '\r') continue;
    if (from == 0) result.reserve(out.size() + size_t(std::count(out.begin() + lf, out.end(), '\n')));
    result.append(out, from, lf - from);
    result.append("\r\n");
    from = lf + 1;
  }
  if (from == 0) return;  // no LF without its CR
  result.append(out, from);
  out = std::move(result);
}

}  // namespace qf
