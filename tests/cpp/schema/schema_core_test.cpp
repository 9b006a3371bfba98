// The schema core below the host: number texts of messages, the pattern
// bridge, and value equality with its hash.
#include <gtest/gtest.h>

#include <algorithm>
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
  ASSERT_TRUE(set.valid(a));
  EXPECT_EQ(set.get(R"(\w+-\d)"), a);
  EXPECT_TRUE(set.search(a, "  né-٣  "));  // unanchored, Unicode \w and \d
  EXPECT_FALSE(set.search(a, "-3"));
  const PatternSet::Entry* bad = set.get("(");
  EXPECT_FALSE(set.valid(bad));
  EXPECT_EQ(set.get("("), bad);
  EXPECT_EQ(set.compiled(), 2u);  // the failure is remembered too
  EXPECT_EQ(set.compilations(), 2u);
  EXPECT_FALSE(set.noted());
}

// About 1.5 MiB each once compiled: a Unicode class repeated.
std::string sized_pattern(int i) { return R"(^(?:\w{1,4}|x)-)" + std::to_string(i) + "$"; }
std::string matching_text(int i) { return "né-" + std::to_string(i); }

size_t sized_cost() {
  PatternSet one;
  EXPECT_TRUE(one.search(one.get(sized_pattern(0)), matching_text(0)));
  return one.held();
}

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

  // Texts outlive the set.
  std::vector<std::string> yes, no;
  for (int i = 0; i < 7; ++i) yes.push_back(matching_text(i)), no.push_back(matching_text(i + 1));

  // Room for three, and a little more than one made for an unknown pattern.
  const size_t budget = cost * 7 / 2;
  const size_t one = cost * 11 / 10;
  PatternSet set(budget, one);
  std::vector<const PatternSet::Entry*> entries;
  for (int i = 0; i < 6; ++i) {
    entries.push_back(set.get(sized_pattern(i)));
    EXPECT_LE(set.kept(), budget);
    EXPECT_LE(set.held(), budget + one);
  }
  // Three kept, the fourth the spare; the last two wait.
  EXPECT_EQ(set.compilations(), 4u);
  auto round = [&] {
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(set.valid(entries[i]));
      const bool a = set.search(entries[i], yes[i]);
      const bool b = set.search(entries[i], no[i]);
      if (!set.noted()) EXPECT_TRUE(a && !b) << i;
      EXPECT_LE(set.kept(), budget);
      EXPECT_LE(set.held(), budget + one);
      EXPECT_EQ(set.held(), pattern_engine_heap() - base);
    }
  };
  // Used in turn, the kept ones and the spare answer; the others are noted
  // and answered provisionally, then settled: each compiled once.
  round();
  EXPECT_TRUE(set.noted());
  EXPECT_TRUE(set.settle());
  EXPECT_FALSE(set.noted());
  EXPECT_EQ(set.compilations(), 6u);
  EXPECT_LE(set.held(), budget + one);
  // From then on every answer is real and nothing is compiled again.
  round();
  round();
  EXPECT_FALSE(set.noted());
  EXPECT_FALSE(set.settle());
  EXPECT_EQ(set.compilations(), 6u);

  // Deferring off, a text not seen is searched at once, in the spare's place.
  set.set_deferring(false);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(set.search(entries[i], yes[6])) << i;
  EXPECT_FALSE(set.noted());
  EXPECT_LE(set.held(), budget + one);

  // A pattern larger than the whole budget is still compiled and searched,
  // alone.
  PatternSet small(cost / 2, cost / 2);
  const PatternSet::Entry* a = small.get(sized_pattern(1));
  const PatternSet::Entry* b = small.get(sized_pattern(2));
  EXPECT_TRUE(small.valid(a) && small.valid(b));
  small.search(a, yes[1]);
  small.search(b, yes[2]);
  small.search(b, no[2]);
  ASSERT_TRUE(small.settle());
  EXPECT_LE(small.held(), cost * 11 / 10);
  EXPECT_TRUE(small.search(a, yes[1]));
  EXPECT_TRUE(small.search(b, yes[2]));
  EXPECT_FALSE(small.search(b, no[2]));
  EXPECT_FALSE(small.noted());
}

// An invalid pattern asked for once the spare is taken is found invalid when
// settled, and only then.
TEST(SchemaPattern, ValidityWaitsToBeSettled) {
  const size_t cost = sized_cost();
  PatternSet set(cost * 3 / 2, cost * 11 / 10);
  const std::string text = "x";
  set.get(sized_pattern(1));  // kept
  set.get(sized_pattern(2));  // the spare
  const PatternSet::Entry* bad = set.get("(");
  EXPECT_EQ(set.compilations(), 2u);
  EXPECT_TRUE(set.valid(bad));  // provisionally
  EXPECT_TRUE(set.noted());
  EXPECT_TRUE(set.settle());
  EXPECT_FALSE(set.valid(bad));
  EXPECT_FALSE(set.noted());
  EXPECT_EQ(set.compilations(), 3u);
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

// Passes over items as the validator runs them, until one notes nothing:
// the compilations and the most held.
struct PassRun {
  size_t compilations = 0;
  size_t passes = 0;
  size_t most_held = 0;
};

PassRun run_passes(PatternSet& set, const std::vector<const PatternSet::Entry*>& entries,
                   const std::vector<std::vector<int>>& items, const std::vector<std::string>& texts) {
  PassRun run;
  do {
    ++run.passes;
    for (const std::vector<int>& item : items)
      for (int i : item) {
        if (!set.valid(entries[i])) continue;
        for (const std::string& t : texts) {
          set.search(entries[i], t);
          run.most_held = std::max(run.most_held, set.held());
        }
      }
  } while (set.settle() && run.passes < 10);
  run.compilations = set.compilations();
  return run;
}

// Ten fit the budget; 10 to 40 patterns, 200 items presenting them in schema
// order, alternating (every other item reversed) or shuffled: each pattern is
// compiled once, in at most two passes, whatever the order.
TEST(SchemaPattern, PatternsBeyondTheBudgetCompileABoundedNumberOfTimes) {
  const size_t cost = sized_cost();
  const size_t budget = cost * 21 / 2;
  const size_t one = cost * 11 / 10;
  const std::vector<std::string> texts = {"né-1", "abc", "!"};
  for (int count : {10, 11, 12, 16, 25, 40}) {
    for (int order = 0; order < 3; ++order) {
      std::vector<std::vector<int>> items;
      unsigned seed = 1;
      for (int n = 0; n < 200; ++n) {
        std::vector<int>& item = items.emplace_back();
        for (int i = 0; i < count; ++i) item.push_back(i);
        if (order == 1 && n % 2) std::reverse(item.begin(), item.end());
        if (order == 2)
          for (int i = count - 1; i > 0; --i) {
            seed = seed * 1103515245u + 12345u;
            std::swap(item[i], item[(seed >> 8) % (i + 1)]);
          }
      }
      PatternSet set(budget, one);
      std::vector<const PatternSet::Entry*> entries;
      for (int i = 0; i < count; ++i) entries.push_back(set.get(sized_pattern(i)));
      const PassRun run = run_passes(set, entries, items, texts);
      // Ten kept, one the spare: those past them wait to be settled, and are
      // compiled then only.
      const size_t beyond = count > 11 ? count - 11 : 0;
      EXPECT_EQ(run.compilations, size_t(count)) << count << " " << order;
      EXPECT_EQ(run.passes, beyond ? 2u : 1u) << count << " " << order;
      EXPECT_LE(run.most_held, budget + one) << count << " " << order;
      // Every answer of the last pass is real.
      for (int i = 0; i < count; ++i) {
        if (i != 1) EXPECT_FALSE(set.search(entries[i], texts[0])) << i;
        EXPECT_FALSE(set.search(entries[i], texts[1])) << i;
      }
      EXPECT_TRUE(set.search(entries[1], texts[0]));
      EXPECT_FALSE(set.noted());
    }
  }
}

// A heavy pattern, kept, searches a repeated text once.
TEST(SchemaPattern, HeavyPatternsAnswerRepeatedTextsOnce) {
  PatternSet set;
  const PatternSet::Entry* e = set.get(R"(^\w{1,63}$)");
  ASSERT_TRUE(set.valid(e));
  const size_t before = set.held();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(set.search(e, "abc"));
    EXPECT_FALSE(set.search(e, "a-c"));
  }
  EXPECT_EQ(e->answers.size(), 2u);
  EXPECT_GE(before, kHeavyPatternRoom);
  // A light one keeps nothing.
  const PatternSet::Entry* light = set.get(R"(^\w+$)");
  EXPECT_TRUE(set.search(light, "abc"));
  EXPECT_TRUE(light->answers.empty());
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

// With room for one pattern, the answers that steer applicators, property
// keywords and the first failure are settled in later passes: every outcome
// is the one a set with room for all gives, and no pattern is compiled more
// than twice.
TEST(SchemaValidator, PatternsBeyondTheBudgetGiveTheVerdictsOfCheckingInOrder) {
  auto p = [](int i) { return "\"^(?:\\\\w{1,4}|x)-" + std::to_string(i) + "$\""; };
  struct Case {
    std::string schema;
    const char* document;
  };
  std::vector<Case> cases = {
      {"{\"items\": {\"anyOf\": [{\"pattern\": " + p(1) + "}, {\"pattern\": " + p(2) + "}, {\"pattern\": " + p(3) +
           "}]}}",
       "[né-3, x-2, ab-1, né-4, x-1]"},
      {"{\"items\": {\"not\": {\"pattern\": " + p(1) + "}, \"pattern\": " + p(2) + "}}", "[x-2, a-2, x-1]"},
      {"{\"items\": {\"oneOf\": [{\"pattern\": " + p(1) + "}, {\"pattern\": \"^x\"}, {\"pattern\": " + p(3) + "}]}}",
       "[a-1, b-3, x-3]"},
      {"{\"patternProperties\": {" + p(1) + ": {\"type\": \"integer\"}, " + p(2) + ": {\"pattern\": " + p(3) +
           "}}, \"additionalProperties\": false}",
       "{x-1: 5, a-2: b-3, c-2: d-3, y-1: 6, z-2: q-4}"},
      {"{\"patternProperties\": {" + p(1) + ": {\"type\": \"integer\"}}, \"additionalProperties\": {\"pattern\": " +
           p(4) + "}}",
       "{x-1: 5, a-9: b-4, c-8: d-5}"},
      {"{\"propertyNames\": {\"anyOf\": [{\"pattern\": " + p(5) + "}, {\"pattern\": " + p(6) + "}]}}",
       "{a-5: 1, b-6: 2, c-7: 3}"},
      {"{\"items\": {\"contains\": {\"pattern\": " + p(7) + "}}}", "[[a-1, b-7], [c-7], [d-6, e-5]]"},
      {"{\"items\": {\"properties\": {\"a\": {\"pattern\": " + p(1) + "}, \"b\": {\"pattern\": " + p(2) +
           "}, \"c\": {\"pattern\": \"(\"}}}}",
       "[{a: x-1, b: x-2}, {b: x-2, a: x-1, c: z}]"},
      {"{\"items\": {\"properties\": {\"a\": {\"pattern\": " + p(1) + "}, \"b\": {\"pattern\": " + p(2) +
           "}, \"c\": {\"pattern\": " + p(3) + "}}}}",
       "[{a: x-1, b: x-2, c: x-3}, {c: x-3, b: x-2, a: x-1}, {b: x-2, c: x-3, a: x-9}]"},
  };
  // A key no pattern matches leads through additionalProperties into the
  // next level's patternProperties, seven deep.
  std::string chain = "false";
  for (int level = 7; level >= 1; --level)
    chain = "{\"patternProperties\": {" + p(level) + ": {\"type\": \"integer\"}}, \"additionalProperties\": " +
            chain + "}";
  cases.push_back({chain, "{a: {b: {c: {d: {e: {f: {g: {h: 1}}}}}}}}"});
  cases.push_back({chain, "{a: {b: {c: {d: {e: {f: {g: {x-8: 1}}}}}}}}"});
  cases.push_back({chain, "{a: {b: {c: {d: {e: {f: {x-7: 1}}}}}}}"});
  const size_t cost = sized_cost();
  for (const Case& c : cases) {
    ComposeResult r = compose_documents(c.document);
    ASSERT_TRUE(r.ok()) << c.document;
    const Value schema = schema_of(c.schema);
    auto outcome = [&](PatternSet* set) {
      SchemaOutcome o = validate_document(r.roots.front(), schema, ResolverMode::Yaml12, MergeKeyRule::SourceTree,
                                          true, nullptr, set);
      return o.violation ? o.violation->message + " at " + o.violation->path : std::string("valid");
    };
    const std::string roomy = outcome(nullptr);
    PatternSet tight(cost * 3 / 2, cost * 11 / 10);
    EXPECT_EQ(outcome(&tight), roomy) << c.schema << "\n" << c.document;
    EXPECT_LE(tight.compilations(), 2 * tight.compiled()) << c.schema;
    EXPECT_FALSE(tight.noted());
  }
  // The cases fail where checking in order fails first, and not elsewhere.
  ComposeResult r = compose_documents(cases[0].document);
  PatternSet tight(cost * 3 / 2, cost * 11 / 10);
  SchemaOutcome o = validate_document(r.roots.front(), schema_of(cases[0].schema), ResolverMode::Yaml12,
                                      MergeKeyRule::SourceTree, true, nullptr, &tight);
  ASSERT_TRUE(o.violation);
  EXPECT_EQ(o.violation->message, "value does not match any of the anyOf schemas");
  EXPECT_EQ(o.violation->path, "$[3]");
}

}  // namespace
}  // namespace qf
