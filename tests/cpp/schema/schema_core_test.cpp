// The schema core below the host: number texts of messages, the pattern
// bridge, and value equality with its hash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "decode/loader.hpp"
#include "roundtrip/composer.hpp"
#include "schema/number_text.hpp"
#include "schema/pattern.hpp"
#include "schema/validator.hpp"
#include "schema/values.hpp"

namespace qf {
namespace {

TEST(SchemaNumberText, ShortestFixedDecimal) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {5, "5"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {9007199254740993.0, "9007199254740992"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_schema_number(c.value), c.text) << c.text;
  // The extremes fit: no exponent, all digits.
  const std::string big = format_schema_number(std::numeric_limits<double>::max());
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(big.substr(0, 5), "17976");
  const std::string tiny = format_schema_number(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

TEST(SchemaPattern, OneCompilationPerTextWithinASet) {
  PatternSet set;
  const PatternSet::Entry* a = set.get(R"(\w+-\d)");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(set.get(R"(\w+-\d)"), a);
  EXPECT_TRUE(set.search(a, "  né-٣  "));  // unanchored, Unicode \w and \d
  EXPECT_FALSE(set.search(a, "-3"));
  EXPECT_EQ(set.get("("), nullptr);
  EXPECT_EQ(set.get("("), nullptr);
  EXPECT_EQ(set.compiled(), 2u);  // the failure is remembered too
  EXPECT_EQ(set.compilations(), 2u);
}

// About 1.5 MiB each once compiled: a Unicode class repeated.
std::string sized_pattern(int i) { return R"(^(?:\w{1,4}|x)-)" + std::to_string(i) + "$"; }
std::string matching_text(int i) { return "né-" + std::to_string(i); }

TEST(SchemaPattern, ASetHoldsNoMoreThanItsBudget) {
  const size_t base = pattern_engine_heap();
  size_t cost = 0;
  {
    PatternSet one;
    ASSERT_TRUE(one.search(one.get(sized_pattern(0)), matching_text(0)));
    cost = one.held();
    EXPECT_EQ(cost, pattern_engine_heap() - base);  // the set counts what the engine holds for it
  }
  EXPECT_EQ(pattern_engine_heap(), base);  // and all of it goes with the set
  ASSERT_GT(cost, size_t{1} << 20);

  // Room for three, and a little more than one made for an unknown pattern.
  const size_t budget = cost * 7 / 2;
  const size_t one = cost * 11 / 10;
  PatternSet set(budget, one);
  std::vector<const PatternSet::Entry*> entries;
  for (int i = 0; i < 6; ++i) {
    entries.push_back(set.get(sized_pattern(i)));
    ASSERT_NE(entries.back(), nullptr);
    EXPECT_LE(set.kept(), budget);
    EXPECT_LE(set.held(), budget + one);
  }
  EXPECT_EQ(set.compilations(), 6u);
  // Used in turn, six patterns keep the first three compiled and compile the
  // others again in each round; every verdict is the one a pattern of its
  // own gives.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(set.search(entries[i], matching_text(i)));
      EXPECT_FALSE(set.search(entries[i], matching_text(i + 1)));
      EXPECT_LE(set.kept(), budget);
      EXPECT_LE(set.held(), budget + one);
      EXPECT_EQ(set.held(), pattern_engine_heap() - base);
    }
  }
  EXPECT_EQ(set.compilations(), 12u);
  // The kept ones, and the spare (the last that did not fit), compile nothing.
  const size_t compilations = set.compilations();
  for (int i : {0, 1, 2, 5}) EXPECT_TRUE(set.search(entries[i], matching_text(i)));
  EXPECT_EQ(set.compilations(), compilations);

  // A pattern larger than the whole budget is still compiled and searched,
  // alone.
  PatternSet small(cost / 2, cost / 2);
  const PatternSet::Entry* a = small.get(sized_pattern(1));
  const PatternSet::Entry* b = small.get(sized_pattern(2));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(small.search(a, matching_text(1)));
  EXPECT_LE(small.held(), cost * 11 / 10);
  EXPECT_TRUE(small.search(b, matching_text(2)));
  EXPECT_LE(small.held(), cost * 11 / 10);
}

// Heavy patterns public schemas write (an identifier, a file name, a tag, a
// name, a handle): 11 to 32 MiB each once compiled.
const std::vector<std::vector<std::string>> kHeavySchemas = {
    {R"(^\w{1,63}$)", R"(^[\w.-]{1,64}$)", R"(^[\p{L}\p{N}_-]{1,50}$)"},
    {R"(^[\p{L} .'-]{1,100}$)", R"((?i)^[\p{L}\p{N}]{1,90})", R"(^\w{1,63}$)"},
    {R"(^[\p{L} .'-]{1,100}$)", R"((?i)^[\p{L}\p{N}]{1,90})", R"(^\w{1,63}$)", R"(^[\p{L}][\p{L}\p{N}_]{0,31}$)"},
};

TEST(SchemaPattern, HeavyPatternsCheckedInTurnCompileOnce) {
  for (const std::vector<std::string>& schema : kHeavySchemas) {
    PatternSet set;
    std::vector<const PatternSet::Entry*> entries;
    for (const std::string& p : schema) entries.push_back(set.get(p));
    for (int item = 0; item < 200; ++item)
      for (const PatternSet::Entry* e : entries) {
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(set.search(e, "abc"));
        EXPECT_FALSE(set.search(e, "!abc"));
      }
    EXPECT_EQ(set.compilations(), schema.size());
    EXPECT_EQ(set.held(), set.kept());  // nothing left out
    EXPECT_LE(set.held(), kPatternBudget);
  }
}

TEST(SchemaPattern, PatternsUsedMoreDisplaceThoseUsedLess) {
  size_t cost = 0;
  {
    PatternSet one;
    ASSERT_TRUE(one.search(one.get(sized_pattern(0)), matching_text(0)));
    cost = one.held();
  }
  // Room for three kept and a spare.
  const size_t budget = cost * 7 / 2;
  PatternSet set(budget, cost * 11 / 10);
  // Three patterns used once, as a document's header might be...
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(set.search(set.get(sized_pattern(i)), matching_text(i)));
  // ...then four used in turn by every item: the kept ones give way from the
  // second item on, and from then on nothing is compiled again: three of the
  // four are kept, the fourth is the spare.
  std::vector<const PatternSet::Entry*> items;
  for (int i = 10; i < 14; ++i) items.push_back(set.get(sized_pattern(i)));
  size_t after_two = 0;
  for (int item = 0; item < 50; ++item) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(set.search(items[i], matching_text(10 + i)));
      EXPECT_LE(set.kept(), budget);
    }
    if (item == 1) after_two = set.compilations();
  }
  EXPECT_EQ(set.compilations(), after_two);
  // The header's three; the four items' patterns when first asked for, then
  // again in each of the first two items (used no more than the header yet,
  // then more).
  EXPECT_EQ(after_two, 3u + 4u + 4u + 4u);
}

TEST(SchemaPattern, BytesCrossTheBridgeByLength) {
  // Texts are passed with their length: a NUL is an ordinary character.
  auto nul = compile_schema_pattern(std::string_view("^a\0b$", 5));
  ASSERT_NE(nul, nullptr);
  EXPECT_TRUE(nul->search(std::string_view("a\0b", 3)));
  EXPECT_FALSE(nul->search("a"));
  auto empty = compile_schema_pattern("");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->search(""));
  // Bytes that are not UTF-8 never reach the engine as such: a pattern is
  // refused, a text is searched as its lossy decoding.
  EXPECT_EQ(compile_schema_pattern("a\xff"), nullptr);
  auto any = compile_schema_pattern("^a.b$");
  ASSERT_NE(any, nullptr);
  EXPECT_TRUE(any->search("a\xff" "b"));
  EXPECT_FALSE(any->search("a\xed\xa0\x80" "b"));  // an encoded surrogate is three replacement characters
}

// Numbers around the edges of every representation.
std::vector<Value> numbers() {
  std::vector<Value> v;
  v.push_back(Value::integer(0));
  v.push_back(Value::floating(0.0));
  v.push_back(Value::floating(-0.0));
  v.push_back(Value::integer(1));
  v.push_back(Value::floating(1.0));
  v.push_back(Value::boolean(true));
  v.push_back(Value::integer(9007199254740993));
  v.push_back(Value::floating(9007199254740992.0));
  v.push_back(Value::integer(9007199254740992));
  v.push_back(Value::integer(std::numeric_limits<int64_t>::max()));
  v.push_back(Value::integer(std::numeric_limits<int64_t>::min()));
  v.push_back(Value::floating(-9223372036854775808.0));
  v.push_back(Value::floating(9223372036854775808.0));
  v.push_back(Value::big_int("9223372036854775808", 10));
  v.push_back(Value::big_int("8000000000000000", 16));
  v.push_back(Value::big_int("1000000000000000000000", 8));
  v.push_back(Value::big_int("18446744073709551616", 10));
  v.push_back(Value::big_int("10000000000000000", 16));
  v.push_back(Value::floating(18446744073709551616.0));
  v.push_back(Value::big_int("18446744073709551617", 10));
  v.push_back(Value::big_int("-10000000000000000", 16));
  v.push_back(Value::big_int("-18446744073709551616", 10));
  v.push_back(Value::floating(std::nan("")));
  v.push_back(Value::string("1"));
  return v;
}

TEST(SchemaValues, EqualityIsAnEquivalenceAndHashesAgree) {
  const std::vector<Value> v = numbers();
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(values_equal(v[i], v[i]), !(v[i].is(ValueKind::Float) && std::isnan(v[i].as_float()))) << i;
    for (size_t j = 0; j < v.size(); ++j) {
      const bool eq = values_equal(v[i], v[j]);
      EXPECT_EQ(eq, values_equal(v[j], v[i])) << i << " " << j;
      if (!eq) continue;
      EXPECT_EQ(value_hash(v[i]), value_hash(v[j])) << i << " " << j;
      for (size_t k = 0; k < v.size(); ++k) {
        if (values_equal(v[j], v[k])) {
          EXPECT_TRUE(values_equal(v[i], v[k])) << i << " " << j << " " << k;
        }
      }
    }
  }
  EXPECT_TRUE(values_equal(v[0], v[2]));     // 0 and -0.0
  EXPECT_FALSE(values_equal(v[3], v[5]));    // 1 and true
  EXPECT_FALSE(values_equal(v[6], v[7]));    // 2^53 + 1 and 2^53 as a double
  EXPECT_TRUE(values_equal(v[13], v[14]));   // 2^63 in decimal and hex
  EXPECT_TRUE(values_equal(v[13], v[15]));   // ... and octal
  EXPECT_TRUE(values_equal(v[12], v[14]));   // ... and as a double
  EXPECT_TRUE(values_equal(v[16], v[18]));   // 2^64 as a double
  EXPECT_FALSE(values_equal(v[19], v[18]));  // 2^64 + 1 is not
  EXPECT_TRUE(values_equal(v[20], v[21]));   // -2^64 in two radixes
}

TEST(SchemaValues, MappingsPairOneToOne) {
  auto map = [](std::vector<std::pair<const char*, int64_t>> pairs) {
    PairList out;
    for (auto& [k, x] : pairs) {
      ValuePair& p = out.emplace_back();
      p.key = Value::string(k);
      p.value = Value::integer(x);
    }
    return Value::mapping(std::move(out));
  };
  EXPECT_FALSE(values_equal(map({{"x", 1}, {"x", 1}}), map({{"x", 1}, {"y", 2}})));
  EXPECT_FALSE(values_equal(map({{"x", 1}, {"y", 2}}), map({{"x", 1}, {"x", 1}})));
  EXPECT_TRUE(values_equal(map({{"x", 1}, {"y", 2}}), map({{"y", 2}, {"x", 1}})));
  EXPECT_EQ(value_hash(map({{"x", 1}, {"y", 2}})), value_hash(map({{"y", 2}, {"x", 1}})));
}

TEST(SchemaValues, NumbersOfBigIntegers) {
  EXPECT_EQ(big_int_to_double("10000000000000000", 16), 18446744073709551616.0);
  EXPECT_EQ(big_int_to_double("-" + std::string(300, 'f'), 16), -std::ldexp(1.0, 1200));
  // Round half to even across the 53-bit boundary: 2^64 + 2^11 lies halfway.
  EXPECT_EQ(big_int_to_double("10000000000000800", 16), 18446744073709551616.0);
  EXPECT_EQ(big_int_to_double("10000000000000801", 16), 18446744073709555712.0);
  EXPECT_EQ(big_int_to_int128("-80000000000000000000000000000000", 16), std::numeric_limits<__int128>::min());
  EXPECT_FALSE(big_int_to_int128("80000000000000000000000000000000", 16));
  EXPECT_FALSE(big_int_to_int128(std::string(200, '7'), 8));
}

Value schema_of(std::string_view json) {
  DecodedStream s = decode_documents(json, DecodeSettings{});
  return std::move(s.documents.front());
}

// A value that came from a secret is never quoted in a message.
TEST(SchemaValidator, SecretTextStaysOutOfMessages) {
  ComposeResult r = compose_documents("a: 70000\nb: {k: 1}\nc: 70000\n");
  ASSERT_TRUE(r.ok());
  YamlNode& root = r.roots.front();
  root.pairs[0].value.set_source(IncludeSource{"!secret", "port", std::nullopt});
  root.pairs[1].value.set_source(IncludeSource{"!secret", "map", std::nullopt});
  auto message = [&](std::string_view schema) {
    SchemaOutcome o = validate_document(root, schema_of(schema), ResolverMode::Yaml12, MergeKeyRule::SourceTree);
    return o.violation ? o.violation->message : std::string();
  };
  EXPECT_EQ(message(R"({"properties": {"a": {"maximum": 5}}})"), "value <secret> is greater than maximum 5");
  EXPECT_EQ(message(R"({"properties": {"c": {"maximum": 5}}})"), "value 70000 is greater than maximum 5");
  EXPECT_EQ(message(R"({"properties": {"b": {"additionalProperties": false}}})"),
            "additional property '<secret>' is not allowed");
  // Nor in the path: a key inside the secret is no less secret.
  SchemaOutcome o = validate_document(root, schema_of(R"({"properties": {"b": {"additionalProperties": false}}})"),
                                      ResolverMode::Yaml12, MergeKeyRule::SourceTree);
  ASSERT_TRUE(o.violation);
  EXPECT_EQ(o.violation->path, "$.b.<secret>");
  EXPECT_EQ(message(R"({"additionalProperties": {"type": "integer"}})"), "expected type integer, found object");
}

}  // namespace
}  // namespace qf
