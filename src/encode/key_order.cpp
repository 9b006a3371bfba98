/*
 * Orders mapping keys for output when sorting is asked for. Keys fall into ranks first: null,
 * bool, number, string or timestamp, then everything else. Within the number rank there is a total
 * order: negative NaNs first, then ordinary numbers compared exactly across int, big int and
 * float, with -0.0 before the other zeros, then positive NaNs, each NaN ordered by its bits.
 * Strings compare bytewise and timestamps by their text form. mapping_entry_order stable-sorts
 * pointers, so equal keys and rank-4 keys keep their input order.
 */
#include "encode/key_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "decode/number_order.hpp"
#include "resolver/big_int.hpp"
#include "resolver/timestamp.hpp"

namespace qf {

namespace {

int rank_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return 0;
    case ValueKind::Bool: return 1;
    case ValueKind::Int:
    case ValueKind::BigInt:
    case ValueKind::Float: return 2;
    case ValueKind::String:
    case ValueKind::Timestamp: return 3;
    default: return 4;
  }
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// ---- numbers ----

constexpr uint64_t kPositiveQuietNan = 0x7FF8000000000000ull;

// IEEE 754 total-order key of a double's bits, as a signed integer.
int64_t total_order_key(uint64_t bits) {
  // Negative patterns have their magnitude bits flipped, so larger magnitudes get smaller keys:
  // -0.0 (sign bit only) maps to -1, just below +0.0's key of 0.
  int64_t k = static_cast<int64_t>(bits);
  return k < 0 ? k ^ INT64_MAX : k;
}

// Needs an optional '-', then at least one digit valid in the radix, and nothing else: "-" alone
// or "0x1F" fails.
bool valid_big_int_text(const Value& v) {
  const std::string_view t = v.big_int_text();
  unsigned radix = v.big_int_radix();
  if (radix != 2 && radix != 8 && radix != 10 && radix != 16) return false;
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= radix) return false;
  }
  return true;
}

// Position of a number in the coarse order: -1 negative NaN, 0 an ordinary
// number (infinities included), 1 positive NaN. A BigInt whose text is not
// an integer counts as the positive quiet NaN.
int nan_class(const Value& v, int64_t& nan_key) {
  if (v.kind() == ValueKind::Float && std::isnan(v.as_float())) {
    uint64_t bits = std::bit_cast<uint64_t>(v.as_float());
    nan_key = total_order_key(bits);
    return std::signbit(v.as_float()) ? -1 : 1;
  }
  if (v.kind() == ValueKind::BigInt && !valid_big_int_text(v)) {
    nan_key = total_order_key(kPositiveQuietNan);
    return 1;
  }
  return 0;
}

bool is_negative_zero(const Value& v) {
  return v.kind() == ValueKind::Float && v.as_float() == 0.0 && std::signbit(v.as_float());
}

// Exact comparison of two non-NaN numbers, zeros of every kind equal.
int compare_values_exactly(const Value& a, const Value& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::Int && kb == ValueKind::Int) return three_way(a.as_int(), b.as_int());
  if (ka == ValueKind::Float && kb == ValueKind::Float) return three_way(a.as_float(), b.as_float());
  if (ka == ValueKind::Int && kb == ValueKind::Float && std::isfinite(b.as_float()))
    return compare_int_double(a.as_int(), b.as_float());
  if (ka == ValueKind::Float && kb == ValueKind::Int && std::isfinite(a.as_float()))
    return -compare_int_double(b.as_int(), a.as_float());
  // Covers the rest, meaning any BigInt, or an Int against an infinite float. An undecided
  // comparison counts as equal.
  return compare_numbers(*NumberRef::of(a), *NumberRef::of(b)).value_or(0);
}

// ---- text ----

int compare_texts(const Value& a, const Value& b) {
  // Timestamp text goes into local buffers so that the views stay valid through the compare.
  std::string ta, tb;
  std::string_view va, vb;
  if (a.kind() == ValueKind::Timestamp) {
    append_timestamp_text(a.as_timestamp(), ta);
    va = ta;
  } else {
    va = a.as_string();
  }
  if (b.kind() == ValueKind::Timestamp) {
    append_timestamp_text(b.as_timestamp(), tb);
    vb = tb;
  } else {
    vb = b.as_string();
  }
  int c = va.compare(vb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compare_numbers(const Value& a, const Value& b) {
  int64_t nan_a = 0, nan_b = 0;
  int ca = nan_class(a, nan_a), cb = nan_class(b, nan_b);
  if (ca != cb) return ca < cb ? -1 : 1;
  // Two NaNs of the same sign are ordered by their total-order keys.
  if (ca != 0) return three_way(nan_a, nan_b);
  int c = compare_values_exactly(a, b);
  if (c != 0) return c;
  // Equal values: only a negative zero float precedes the other zeros.
  return three_way<int>(!is_negative_zero(a), !is_negative_zero(b));
}

bool compare_sort_keys(const Value& a, const Value& b) {
  int ra = rank_of(a), rb = rank_of(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    // false sorts before true.
    case 1: return !a.as_bool() && b.as_bool();
    case 2: return compare_numbers(a, b) < 0;
    case 3:
      if (a.kind() == ValueKind::String && b.kind() == ValueKind::String)
        return a.as_string() < b.as_string();
      return compare_texts(a, b) < 0;
    default: return false;
  }
}

// The pointers refer into pairs and are only valid while pairs is unchanged. Sorting happens only
// when asked for and only when there are at least two entries.
std::vector<const ValuePair*> mapping_entry_order(const PairList& pairs, bool sort_keys) {
  std::vector<const ValuePair*> order;
  order.reserve(pairs.size());
  for (const ValuePair& p : pairs) order.push_back(&p);
  if (sort_keys && order.size() >= 2) {
    std::stable_sort(order.begin(), order.end(), [](const ValuePair* x, const ValuePair* y) {
      return compare_sort_keys(x->key, y->key);
    });
  }
  return order;
}

}  // namespace qf
