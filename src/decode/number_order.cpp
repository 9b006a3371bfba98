#include "decode/number_order.hpp"

#include <limits>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "resolver/big_int.hpp"

namespace qf {

namespace {

using Limbs = std::vector<uint64_t>;  // a magnitude, little-endian, no high zero limb

size_t bit_length(uint64_t v) { return v ? 64 - static_cast<size_t>(__builtin_clzll(v)) : 0; }
size_t bit_length(const Limbs& l) { return l.empty() ? 0 : (l.size() - 1) * 64 + bit_length(l.back()); }
Limbs limbs_of(uint64_t m) { return m ? Limbs{m} : Limbs{}; }
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Canonical digits are 0-9 and a-f.
unsigned digit_of(char c) { return c <= '9' ? unsigned(c - '0') : unsigned(c - 'a' + 10); }

int compare_limbs(const Limbs& a, const Limbs& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

void multiply_add(Limbs& r, uint64_t m, uint64_t a) {
  unsigned __int128 carry = a;
  for (uint64_t& limb : r) {
    carry += static_cast<unsigned __int128>(limb) * m;
    limb = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  if (carry) r.push_back(static_cast<uint64_t>(carry));
}

// r -= d, for r >= d.
void subtract(Limbs& r, const Limbs& d) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    const uint64_t sub = (i < d.size() ? d[i] : 0);
    const uint64_t x = r[i];
    const uint64_t y = x - sub - borrow;
    borrow = (x < sub || (x == sub && borrow)) ? 1 : 0;
    r[i] = y;
  }
  while (!r.empty() && r.back() == 0) r.pop_back();
}

// A number split for exact comparison: its sign, the magnitude of its
// integer part (limbs, or canonical digits still to convert) with the range
// its bit length lies in, and whether a fraction lies beyond that part.
struct Split {
  int sign = 0;
  bool inf = false;
  bool fraction = false;
  Limbs limbs;
  std::string_view digits;  // set until converted
  uint8_t radix = 10;
  size_t bits_lo = 0, bits_hi = 0;

  void convert() {
    if (digits.empty()) return;
    limbs = big_int_magnitude(digits, radix);
    digits = {};
    bits_lo = bits_hi = bit_length(limbs);
  }
};

// The integer part of a finite double >= 0, exactly.
Limbs double_limbs(double a, bool& fraction) {
  const double t = std::trunc(a);
  fraction = a != t;
  if (t < 18446744073709551616.0) return limbs_of(static_cast<uint64_t>(t));
  int exp = 0;
  const double m = std::frexp(t, &exp);  // t = m * 2^exp, m in [0.5, 1)
  const uint64_t mant = static_cast<uint64_t>(std::ldexp(m, 53));
  const size_t shift = static_cast<size_t>(exp - 53);  // 11 or more here
  const size_t word = shift / 64, off = shift % 64;
  Limbs out(word + 2, 0);
  out[word] = mant << off;
  if (off) out[word + 1] = mant >> (64 - off);
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

Split split(const NumberRef& n) {
  Split s;
  if (n.kind == ValueKind::Int) {
    s.sign = n.i > 0 ? 1 : n.i < 0 ? -1 : 0;
    s.limbs = limbs_of(magnitude(n.i));
  } else if (n.kind == ValueKind::Float) {
    s.sign = n.f > 0 ? 1 : n.f < 0 ? -1 : 0;
    if (std::isinf(n.f)) {
      s.inf = true;
      return s;
    }
    s.limbs = double_limbs(std::fabs(n.f), s.fraction);
  } else {
    std::string_view t = n.text;
    const bool negative = !t.empty() && t[0] == '-';
    if (negative) t.remove_prefix(1);
    if (t.empty() || t == "0") return s;
    s.sign = negative ? -1 : 1;
    s.digits = t;
    s.radix = n.radix;
    if (n.radix == 10) {
      // 10^(k-1) <= value < 10^k, with a bit to spare each way for rounding.
      s.bits_lo = static_cast<size_t>(double(t.size() - 1) * 3.321928094887362);
      s.bits_hi = static_cast<size_t>(double(t.size()) * 3.321928094887362) + 2;
    } else {
      const size_t per_digit = n.radix == 16 ? 4 : n.radix == 8 ? 3 : 1;
      s.bits_lo = s.bits_hi = (t.size() - 1) * per_digit + bit_length(digit_of(t[0]));
    }
    return s;
  }
  s.bits_lo = s.bits_hi = bit_length(s.limbs);
  return s;
}

int compare_magnitudes(Split& a, Split& b) {
  if (a.inf || b.inf) return a.inf == b.inf ? 0 : a.inf ? 1 : -1;
  if (a.bits_hi < b.bits_lo) return -1;
  if (a.bits_lo > b.bits_hi) return 1;
  a.convert();
  b.convert();
  if (const int c = compare_limbs(a.limbs, b.limbs)) return c;
  return a.fraction == b.fraction ? 0 : a.fraction ? 1 : -1;
}

// |x| mod m for an integer x, m >= 1; linear in x's digits.
uint64_t remainder_small(const NumberRef& x, uint64_t m) {
  if (x.kind == ValueKind::Int) return magnitude(x.i) % m;
  std::string_view t = x.text;
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  // Chunks of digits worth at most 2^60, so that r * base + chunk < 2^124.
  const size_t per_chunk = x.radix == 10 ? 18 : x.radix == 16 ? 15 : x.radix == 8 ? 20 : 60;
  unsigned __int128 r = 0;
  for (size_t i = 0; i < t.size();) {
    const size_t len = std::min(per_chunk, t.size() - i);
    uint64_t chunk = 0, base = 1;
    for (size_t k = 0; k < len; ++k) {
      chunk = chunk * x.radix + digit_of(t[i + k]);
      base *= x.radix;
    }
    r = (r * base + chunk) % m;
    i += len;
  }
  return static_cast<uint64_t>(r);
}

// Whether the integer x is a multiple of the magnitude d (not zero).
bool divisible(const NumberRef& x, const Limbs& d) {
  if (d.size() == 1) return remainder_small(x, d[0]) == 0;
  if (x.kind == ValueKind::Int) return x.i == 0;  // |x| < 2^64 <= d
  Split sx = split(x);
  if (sx.sign == 0) return true;
  if (sx.bits_hi < bit_length(d)) return false;  // 0 < |x| < d
  // Digit by digit, the remainder kept below d.
  Limbs r;
  for (char c : sx.digits) {
    multiply_add(r, sx.radix, digit_of(c));
    while (compare_limbs(r, d) >= 0) subtract(r, d);
  }
  return r.empty();
}

}  // namespace

std::optional<NumberRef> NumberRef::of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return of_int(v.as_int());
    case ValueKind::Float: return of_float(v.as_float());
    case ValueKind::BigInt: return of_big(v.big_int_text(), v.big_int_radix());
    default: return std::nullopt;
  }
}

std::optional<int> compare_numbers(const NumberRef& a, const NumberRef& b) {
  if ((a.kind == ValueKind::Float && std::isnan(a.f)) || (b.kind == ValueKind::Float && std::isnan(b.f)))
    return std::nullopt;
  // Most pairs: no magnitudes to build.
  if (a.kind == ValueKind::Int && b.kind == ValueKind::Int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (a.kind == ValueKind::Float && b.kind == ValueKind::Float) return a.f < b.f ? -1 : a.f > b.f ? 1 : 0;
  if (a.kind == ValueKind::Int && b.kind == ValueKind::Float && std::isfinite(b.f)) return compare_int_double(a.i, b.f);
  if (a.kind == ValueKind::Float && b.kind == ValueKind::Int && std::isfinite(a.f)) return -compare_int_double(b.i, a.f);
  Split sa = split(a), sb = split(b);
  if (sa.sign != sb.sign) return sa.sign < sb.sign ? -1 : 1;
  if (sa.sign == 0) return 0;
  const int m = compare_magnitudes(sa, sb);
  return sa.sign > 0 ? m : -m;
}

std::optional<bool> integer_is_multiple(const NumberRef& x, const NumberRef& d) {
  // An int64 other than -2^63 lies below any divisor of 2^63 or more: a
  // multiple only as 0, whatever the divisor's size costs to convert.
  const bool small = x.kind == ValueKind::Int && x.i != std::numeric_limits<int64_t>::min();
  if (d.kind == ValueKind::Float) {
    if (!std::isfinite(d.f) || !(d.f > 0)) return std::nullopt;
    if (small && d.f >= 9223372036854775808.0) return x.i == 0;
    // d = D * 10^e from the shortest decimal that reads back as d.
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d.f, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e_at = s.find('e');
    uint64_t digits = 0;
    int fraction_digits = 0;
    bool after_point = false;
    for (char c : s.substr(0, e_at)) {
      if (c == '.') {
        after_point = true;
        continue;
      }
      digits = digits * 10 + uint64_t(c - '0');
      fraction_digits += after_point;
    }
    int exp = 0;
    std::from_chars(s.data() + e_at + 1 + (s[e_at + 1] == '+'), s.data() + s.size(), exp);
    const int e = exp - fraction_digits;
    if (e >= 0) {
      Limbs dl = limbs_of(digits);
      for (int i = 0; i < e; ++i) multiply_add(dl, 10, 0);
      return divisible(x, dl);
    }
    // x is a multiple of D / 10^k exactly when D divides x * 10^k.
    unsigned __int128 scale = 1 % digits;
    for (int i = 0; i < -e; ++i) scale = scale * 10 % digits;
    return static_cast<unsigned __int128>(remainder_small(x, digits)) * scale % digits == 0;
  }
  if (d.kind == ValueKind::Int) {
    if (d.i <= 0) return std::nullopt;
    return divisible(x, limbs_of(static_cast<uint64_t>(d.i)));
  }
  if (d.text.empty() || d.text[0] == '-' || d.text == "0") return std::nullopt;
  if (small) return x.i == 0;  // a big integer is beyond int64
  return divisible(x, big_int_magnitude(d.text, d.radix));
}

}  // namespace qf
