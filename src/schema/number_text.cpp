/*
 * Writes numbers as schema messages show them: a double in fixed notation, with its special values
 * named, and a NumberRef as its integer, its double, or its own digits with a radix prefix.
 */
#include "schema/number_text.hpp"

#include <charconv>
#include <cmath>

namespace qf {

std::string format_schema_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Fixed notation of the largest double has 309 digits, of the smallest
  // 324 fraction digits after "0.".
  char buf[400];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string number_message_text(const NumberRef& n) {
  if (n.kind == ValueKind::Int) return std::to_string(n.i);
  if (n.kind == ValueKind::Float) return format_schema_number(n.f);
  std::string_view t = n.text;
  std::string out;
  if (!t.empty() && t[0] == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  // The sign goes before the prefix: text "-ff" in radix 16 gives "-0xff".
  out += n.radix == 16 ? "0x" : n.radix == 8 ? "0o" : n.radix == 2 ? "0b" : "";
  // A 500-digit text gives its first 40 digits and "... (500 digits)".
  if (t.size() <= 400) {
    out.append(t);
  } else {
    out.append(t.substr(0, 40));
    out += "... (" + std::to_string(t.size()) + " digits)";
  }
  return out;
}

}  // namespace qf
