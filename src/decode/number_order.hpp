// Numbers taken exactly: integers of any size and
// doubles compare by the values they hold (as Python compares int and
// float), and an integer's multiples are found without rounding.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decode/value.hpp"

namespace qf {

// A number as the validator holds it: an Int, a Float, or a BigInt (its
// canonical text and radix, see resolver/big_int.hpp).
struct NumberRef {
  ValueKind kind = ValueKind::Int;
  int64_t i = 0;
  double f = 0;
  std::string_view text;
  uint8_t radix = 10;

  static NumberRef of_int(int64_t v) { return {ValueKind::Int, v, 0, {}, 10}; }
  static NumberRef of_float(double v) { return {ValueKind::Float, 0, v, {}, 10}; }
  static NumberRef of_big(std::string_view text, uint8_t radix) { return {ValueKind::BigInt, 0, 0, text, radix}; }
  // Nothing for a Value of another kind.
  static std::optional<NumberRef> of(const Value& v);
};

// -1, 0 or 1 as a is below, equal to or above b; nothing when a NaN leaves
// them unordered. Digit counts settle most orders of big integers; only
// magnitudes of about the same size are converted.
std::optional<int> compare_numbers(const NumberRef& a, const NumberRef& b);

// Exact order of an int64 and a double that is not NaN.
inline int compare_int_double(int64_t i, double f) {
  if (f >= 9223372036854775808.0) return -1;
  if (f < -9223372036854775808.0) return 1;
  // f now lies in [-2^63, 2^63): its integer part fits.
  const double t = __builtin_trunc(f);
  const int64_t ti = static_cast<int64_t>(t);
  if (i != ti) return i < ti ? -1 : 1;
  return f > t ? -1 : f < t ? 1 : 0;
}

// Whether the integer x (an Int or a BigInt) is a multiple of the positive
// divisor d: an Int or a BigInt exactly, a finite Float as the shortest
// decimal that reads back as it (0.1 as one tenth). Nothing for another
// divisor (an infinite Float).
std::optional<bool> integer_is_multiple(const NumberRef& x, const NumberRef& d);


}  // namespace qf
