// Validation with too little room for its patterns answers some searches
// provisionally and runs again: random schemas and documents must give what
// a set with room for every pattern gives, within the compile bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decode/loader.hpp"
#include "roundtrip/composer.hpp"
#include "schema/pattern.hpp"
#include "schema/validator.hpp"

namespace qf {
namespace {

// Small, distinct, overlapping; two do not compile.
const std::vector<std::string> kPatterns = {
    "^a",     "b$",       "^[ab]+$", "c",    R"(^k\d$)", R"(\d)", "^$",      "a.*b",
    "(",      "^x",       "(?i)^A",  "[",    R"(^\w{2}$)", "1",   "^(?:a|k)", R"(\p{L}{3})",
};
const std::vector<std::string> kWords = {"a", "b", "ab", "ba", "k1", "k7", "x1", "c", "abc", "1", "2", "AB", "xk"};

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return pick(100) < size_t(percent); }

  std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  std::string pattern() { return quoted(kPatterns[pick(kPatterns.size())]); }
  std::string word() { return quoted(kWords[pick(kWords.size())]); }

  std::string schemas(int depth, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + schema(depth);
    return out + "]";
  }

  std::string schema(int depth) {
    if (depth <= 0 || chance(15)) {
      switch (pick(10)) {
        case 0: return chance(70) ? "true" : "false";
        case 1: return "{\"type\": \"string\"}";
        case 2: return "{\"type\": \"object\"}";
        default: return "{\"pattern\": " + pattern() + "}";
      }
    }
    std::vector<std::string> kws;
    const size_t count = 1 + pick(3);
    for (size_t k = 0; k < count; ++k) {
      switch (size_t c = pick(25); c > 20 ? c % 5 : c) {
        case 0:
        case 1: kws.push_back("\"pattern\": " + pattern()); break;
        case 2: {
          std::string pp = "\"patternProperties\": {";
          const size_t n = 1 + pick(3);
          for (size_t i = 0; i < n; ++i) pp += (i ? ", " : "") + pattern() + ": " + schema(depth - 1);
          kws.push_back(pp + "}");
          break;
        }
        case 3:
          kws.push_back("\"additionalProperties\": " + (chance(50) ? std::string("false") : schema(depth - 1)));
          break;
        case 4: kws.push_back("\"propertyNames\": " + schema(depth - 1)); break;
        case 5:
          if (blow_ && chance(60))
            kws.push_back("\"anyOf\": [" + schema(depth - 1) + ", {\"$ref\": \"#/definitions/b0\"}]");
          else
            kws.push_back("\"anyOf\": " + schemas(depth - 1, 1 + pick(3)));
          break;
        case 6: kws.push_back("\"oneOf\": " + schemas(depth - 1, 1 + pick(3))); break;
        case 7: kws.push_back("\"allOf\": " + schemas(depth - 1, 1 + pick(3))); break;
        case 8: kws.push_back("\"not\": " + schema(depth - 1)); break;
        case 9: kws.push_back("\"contains\": " + schema(depth - 1)); break;
        case 10:
          if (chance(50)) {
            kws.push_back("\"items\": " + schema(depth - 1));
          } else {
            kws.push_back("\"items\": " + schemas(depth - 1, 1 + pick(2)));
            kws.push_back("\"additionalItems\": " + (chance(50) ? std::string("false") : schema(depth - 1)));
          }
          break;
        case 11:
          if (blow_ && chance(50)) kws.push_back("\"$ref\": \"#/definitions/b0\"");
          else kws.push_back("\"$ref\": \"#/definitions/d" + std::to_string(pick(3)) + "\"");
          break;
        case 12: {
          std::string d = "\"dependencies\": {" + word() + ": ";
          d += chance(50) ? "[" + word() + "]" : schema(depth - 1);
          kws.push_back(d + "}");
          break;
        }
        case 13: kws.push_back("\"required\": [" + word() + "]"); break;
        case 14: kws.push_back("\"minProperties\": " + std::to_string(pick(3))); break;
        case 15: kws.push_back("\"maxProperties\": " + std::to_string(1 + pick(3))); break;
        case 16: {
          std::string p = "\"properties\": {";
          const size_t n = 1 + pick(3);
          for (size_t i = 0; i < n; ++i) p += (i ? ", " : "") + word() + ": " + schema(depth - 1);
          kws.push_back(p + "}");
          break;
        }
        case 17: kws.push_back("\"minLength\": " + std::to_string(pick(3))); break;
        case 18: kws.push_back("\"enum\": [" + word() + ", " + word() + "]"); break;
        case 19: kws.push_back(std::string("\"type\": ") + (chance(70) ? "\"object\"" : "\"string\"")); break;
        default: kws.push_back("\"minItems\": " + std::to_string(pick(3))); break;
      }
    }
    std::string out = "{";
    for (size_t i = 0; i < kws.size(); ++i) out += (i ? ", " : "") + kws[i];
    return out + "}";
  }

  static std::string ref(const std::string& name) { return "{\"$ref\": \"#/definitions/" + name + "\"}"; }

  // A definition of a tree schema: an object whose keys, by pattern, lead to
  // one of the three, the others to additionalProperties (most often the
  // definition itself), or a leaf.
  std::string tree_definition(int i) {
    auto any = [&] { return ref("r" + std::to_string(pick(3))); };
    std::string pp;
    for (size_t k = 0, n = 1 + pick(2); k < n; ++k) pp += (k ? ", " : "") + pattern() + ": " + any();
    std::string object = "{\"type\": \"object\", \"patternProperties\": {" + pp +
                         "}, \"additionalProperties\": " + (chance(70) ? ref("r" + std::to_string(i)) : any());
    if (chance(30)) object += ", \"propertyNames\": {\"pattern\": " + pattern() + "}";
    object += "}";
    const std::string leaf = chance(70) ? "{\"type\": \"string\", \"pattern\": " + pattern() + "}" : schema(1);
    switch (pick(4)) {
      case 0: return "{\"oneOf\": [" + leaf + ", " + object + "]}";
      case 1: return "{\"anyOf\": [" + object + ", " + leaf + "]}";
      default: return "{\"anyOf\": [" + leaf + ", " + object + "]}";
    }
  }

  std::string root_schema() {
    std::string out = "{\"definitions\": {";
    for (int d = 0; d < 3; ++d) out += (d ? ", " : "") + std::string("\"d") + std::to_string(d) + "\": " + schema(2);
    if (tree_)
      for (int r = 0; r < 3; ++r) out += ", \"r" + std::to_string(r) + "\": " + tree_definition(r);
    if (blow_) {
      // A doubling tree of $refs: 2^18 resolutions, more than a validation may make.
      for (int i = 0; i < 17; ++i)
        out += ", \"b" + std::to_string(i) + "\": {\"allOf\": [{\"$ref\": \"#/definitions/b" + std::to_string(i + 1) +
               "\"}, {\"$ref\": \"#/definitions/b" + std::to_string(i + 1) + "\"}]}";
      out += ", \"b17\": {\"pattern\": " + pattern() + "}";
    }
    out += "}";
    std::string body = tree_ ? ref("r0") : schema(4);
    if (sequence_) body = "{\"items\": " + body + "}";
    if (body.size() > 2 && body.front() == '{') out += ", " + body.substr(1);
    else out += ", \"allOf\": [" + body + "]}";
    return out;
  }

  // A sequence of small mappings and strings, or one mapping, as the root
  // schema expects.
  std::string root_document() {
    if (tree_) {
      if (!sequence_) return tree(20 + pick(12));
      std::string out = "[";
      for (size_t i = 0, n = 1 + pick(4); i < n; ++i) out += (i ? ", " : "") + tree(20 + pick(12));
      return out + "]";
    }
    if (!sequence_) return mapping(3);
    std::string out = "[";
    const size_t n = 1 + pick(blow_ ? 12 : 5);
    for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + (chance(70) ? mapping(2) : document(2));
    return out + "]";
  }
  std::string mapping(int depth) {
    std::string out = "{";
    const size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + kWords[pick(kWords.size())] + ": " + document(depth - 1);
    return out + "}";
  }
  // A mapping nested `depth` levels through one of its keys, the other keys
  // holding words or small documents; some levels end early at a word.
  std::string tree(int depth) {
    if (depth <= 0) return kWords[pick(kWords.size())];
    std::string out = "{";
    const size_t n = 1 + pick(3);
    const size_t deep = pick(n);
    for (size_t i = 0; i < n; ++i) {
      out += (i ? ", " : "") + kWords[pick(kWords.size())] + ": ";
      out += i == deep ? tree(chance(3) ? 0 : depth - 1) : (chance(80) ? kWords[pick(kWords.size())] : document(1));
    }
    return out + "}";
  }

  void choose_root() { sequence_ = chance(50); }
  bool sequence_ = false;
  bool blow_ = false;
  bool tree_ = false;  // tree definitions over data nested 20 levels or more

  std::string document(int depth) {
    if (depth <= 0 || chance(35)) return kWords[pick(kWords.size())];
    if (chance(30)) {
      std::string out = "[";
      const size_t n = pick(4);
      for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + document(depth - 1);
      return out + "]";
    }
    return mapping(depth);
  }
};

Value schema_value(std::string_view json) {
  DecodedStream s = decode_documents(json, DecodeSettings{});
  return std::move(s.documents.front());
}

std::string outcome_text(const SchemaOutcome& o) {
  if (o.limit) return "limit";
  if (!o.violation) return "valid";
  return o.violation->message + " at " + o.violation->path + " " + std::to_string(o.violation->span.line) + ":" +
         std::to_string(o.violation->span.column);
}

// What each pool pattern holds compiled and searched with every word.
std::vector<size_t> pattern_costs() {
  std::vector<size_t> costs;
  for (const std::string& p : kPatterns) {
    PatternSet one;
    const PatternSet::Entry* e = one.get(p);
    if (one.valid(e))
      for (const std::string& w : kWords) one.search(e, w);
    costs.push_back(one.held());
  }
  return costs;
}

void run_differential(uint64_t seed, int rounds, bool blow = false, bool tree = false) {
  const std::vector<size_t> costs = pattern_costs();
  const size_t largest = *std::max_element(costs.begin(), costs.end());
  Gen g(seed);
  g.blow_ = blow;
  g.tree_ = tree;
  for (int round = 0; round < rounds; ++round) {
    g.choose_root();
    const std::string schema_text = g.root_schema();
    const std::string doc = g.root_document();
    ComposeResult r = compose_documents(doc);
    ASSERT_TRUE(r.ok()) << doc;
    const Value schema = schema_value(schema_text);
    auto run = [&](PatternSet* set) {
      return validate_document(r.roots.front(), schema, ResolverMode::Yaml12, MergeKeyRule::SourceTree, true,
                               nullptr, set);
    };
    const std::string roomy = outcome_text(run(nullptr));
    // Room for none, one or two of the pool.
    size_t budget = 0;
    for (size_t held = g.pick(3); held > 0; --held) budget += costs[g.pick(costs.size())];
    // Every other round every pattern counts as heavy: kept ones keep their
    // answers and give way to others once idle.
    PatternSet tight(budget, largest, round % 2 ? 0 : kHeavyPatternRoom);
    const SchemaOutcome outcome = run(&tight);
    const std::string got = outcome_text(outcome);
    ASSERT_EQ(got, roomy) << "seed " << seed << " round " << round << " budget " << budget << "\nschema "
                          << schema_text << "\ndocument " << doc;
    for (const std::string& p : kPatterns)
      ASSERT_LE(tight.get(p)->compilations, 3u) << p << "\nschema " << schema_text << "\ndocument " << doc;
    EXPECT_LE(tight.peak(), budget + largest) << schema_text << "\n" << doc;
    EXPECT_FALSE(tight.noted());
    // Tree schemas over small documents never run out of the second $ref
    // budget: one pass gathers every search, the next gives the verdict (a
    // third only where a kept pattern grew past the budget and left,
    // its answers with it).
    if (tree) EXPECT_LE(outcome.counts.passes, 3u) << schema_text << "\n" << doc;
  }
}

TEST(SchemaPatternPasses, RandomSchemasGiveTheOutcomeOfCheckingInOrder) {
  const char* env = std::getenv("QF_PATTERN_PASSES_SEEDS");
  const int seeds = env ? std::atoi(env) : 4;
  for (int seed = 1; seed <= seeds; ++seed) run_differential(seed, 250);
}

TEST(SchemaPatternPasses, RandomTreeSchemasOverDeepData) {
  const char* env = std::getenv("QF_PATTERN_PASSES_SEEDS");
  const int seeds = env ? std::atoi(env) : 2;
  for (int seed = 1; seed <= seeds; ++seed) run_differential(2000 + seed, 150, false, true);
}

TEST(SchemaPatternPasses, RandomSchemasThatRunOutOfReferences) {
  const char* env = std::getenv("QF_PATTERN_PASSES_SEEDS");
  const int seeds = env ? std::atoi(env) : 1;
  for (int seed = 1; seed <= seeds; ++seed) run_differential(1000 + seed, 40, true);
}

// Branches a provisional answer leads into, which checking in order would
// skip, may use up every $ref resolution a pass has: the items after them
// are still looked at in the same pass, so two patterns beyond the budget
// are not compiled again and again, item by item, in the last pass.
TEST(SchemaPatternPasses, BranchesTakenOnProvisionalAnswersLeaveTheRestLookedAt) {
  auto ref = [](const std::string& name) { return "{\"$ref\": \"#/definitions/" + name + "\"}"; };
  // b0: a doubling tree of $refs, 2^18 resolutions, more than a validation
  // may make; taken only where a pattern does not match.
  std::string defs = "\"q\": {\"anyOf\": [{\"pattern\": \"^t\"}, " + ref("b0") + "]}, \"r\": {\"anyOf\": [{\"pattern\": " +
                     "\"\\\\d$\"}, " + ref("b0") + "]}, \"b17\": {\"pattern\": \"x\"}";
  for (int i = 0; i < 17; ++i) {
    const std::string next = ref("b" + std::to_string(i + 1));
    defs += ", \"b" + std::to_string(i) + "\": {\"allOf\": [" + next + ", " + next + "]}";
  }
  const Value schema =
      schema_value("{\"definitions\": {" + defs + "}, \"items\": {\"allOf\": [" + ref("q") + ", " + ref("r") + "]}}");
  std::string doc = "[";
  for (int i = 0; i < 60; ++i) doc += (i ? ", t" : "t") + std::to_string(i);
  for (const char* tail : {"]", ", t60x]", ", zz]"}) {
    ComposeResult r = compose_documents(doc + tail);
    ASSERT_TRUE(r.ok());
    auto run = [&](PatternSet* set) {
      return outcome_text(validate_document(r.roots.front(), schema, ResolverMode::Yaml12, MergeKeyRule::SourceTree,
                                            true, nullptr, set));
    };
    PatternSet tight(0, size_t{1} << 20);
    EXPECT_EQ(run(&tight), run(nullptr)) << tail;
    for (const char* p : {"^t", "\\d$", "x"}) EXPECT_LE(tight.get(p)->compilations, 2u) << p << tail;
  }
}

// Two definitions recursing through patternProperties and
// additionalProperties, all four patterns beyond the budget: a provisional
// key match takes both roads at every level of the data. The checks grow with
// the document, not with 2^depth, in two passes and one compile per pattern.
TEST(SchemaPatternPasses, TreeSchemasPastTheBudgetStayLinearInTheDocument) {
  auto node = [](const char* leaf, const char* key, const char* other, const char* self) {
    return std::string("{\"anyOf\": [{\"type\": \"string\", \"pattern\": \"") + leaf +
           "\"}, {\"type\": \"object\", \"patternProperties\": {\"" + key + "\": {\"$ref\": \"#/definitions/" + other +
           "\"}}, \"additionalProperties\": {\"$ref\": \"#/definitions/" + self + "\"}}]}";
  };
  const char* patterns[] = {R"(^\\w{1,50}$)", R"(^\\w{1,52}$)", R"(^\\w{1,54}$)", R"(^\\w{1,56}$)"};
  const Value schema = schema_value("{\"definitions\": {\"n1\": " + node(patterns[0], patterns[1], "n2", "n1") +
                                    ", \"n2\": " + node(patterns[2], patterns[3], "n1", "n2") +
                                    "}, \"items\": {\"$ref\": \"#/definitions/n1\"}}");
  // Items nested `depth` levels: at each a key the patterns match, leading
  // deeper, and one they do not, holding a word; `bad` puts a text no pattern
  // matches at the bottom of item 3.
  auto document = [](int items, int depth, bool bad) {
    std::string out = "[";
    for (int i = 0; i < items; ++i) {
      std::string item = bad && i == 3 ? "\"no leaf\"" : "leaf" + std::to_string(i);
      for (int d = 1; d <= depth; ++d) {
        const std::string tail = std::to_string(i) + "d" + std::to_string(d);
        item = "{k" + tail + ": " + item + ", x-" + tail + ": s" + tail + "}";
      }
      out += (i ? ", " : "") + item;
    }
    return out + "]";
  };
  auto checks = [&](int items, int depth, bool bad) {
    ComposeResult r = compose_documents(document(items, depth, bad));
    EXPECT_TRUE(r.ok());
    auto run = [&](PatternSet* set) {
      return validate_document(r.roots.front(), schema, ResolverMode::Yaml12, MergeKeyRule::SourceTree, true,
                               nullptr, set);
    };
    const SchemaOutcome roomy = run(nullptr);
    PatternSet tight(0, size_t{1} << 20);
    const SchemaOutcome got = run(&tight);
    const std::string tail = " at " + std::to_string(items) + " items, depth " + std::to_string(depth);
    EXPECT_EQ(outcome_text(got), outcome_text(roomy)) << tail;
    EXPECT_EQ(roomy.counts.passes, 1u) << tail;
    EXPECT_LE(got.counts.passes, 2u) << tail;
    for (const char* p : patterns) EXPECT_LE(tight.get(p)->compilations, 1u) << p << tail;
    // Both roads at every level: within a few times checking in order (which
    // stops at the violation; the first pass cannot).
    if (!bad) EXPECT_LE(got.counts.checks, 4 * roomy.counts.checks) << tail;
    return got.counts.checks;
  };
  for (bool bad : {false, true}) {
    const uint64_t base = checks(8, 24, bad);
    EXPECT_LE(checks(8, 48, bad), 2 * base + base / 10) << bad;
    EXPECT_LE(checks(16, 24, bad), 2 * base + base / 10) << bad;
  }
}

// Patterns asked about one value at the top fill the budget; those of a
// tree schema are past it. Kept patterns that keep their answers and have not
// been searched with for a while give way: the tree's patterns are compiled
// once, a pass restarts as soon as its provisional answers are answered, and
// the whole costs about one pass of checking in order.
TEST(SchemaPatternPasses, PatternsAskedOnceGiveWayToThoseATreeAsks) {
  const std::vector<std::string> once = {"^a", "b", "c$", "^ab", "bc$"};
  const std::vector<std::string> tree = {"^[a-z0-9]+$", "^k[a-z0-9]+$", "^[a-z0-9]*$", "^k[0-9a-z]*$"};
  size_t budget = 0, largest = 0;
  for (const std::vector<std::string>* group : {&once, &tree})
    for (const std::string& p : *group) {
      PatternSet one;
      one.search(one.get(p), "abc");
      if (group == &once) budget += one.held();
      largest = std::max(largest, one.held());
    }
  auto node = [&](int leaf, int key, const char* other, const char* self) {
    return "{\"anyOf\": [{\"type\": \"string\", \"pattern\": \"" + tree[leaf] +
           "\"}, {\"type\": \"object\", \"patternProperties\": {\"" + tree[key] + "\": {\"$ref\": \"#/definitions/" +
           other + "\"}}, \"additionalProperties\": {\"$ref\": \"#/definitions/" + self + "\"}}]}";
  };
  std::string all_of;
  for (const std::string& p : once) all_of += std::string(all_of.empty() ? "" : ", ") + "{\"pattern\": \"" + p + "\"}";
  const Value schema = schema_value(
      "{\"definitions\": {\"n1\": " + node(0, 1, "n2", "n1") + ", \"n2\": " + node(2, 3, "n1", "n2") +
      "}, \"allOf\": [{\"properties\": {\"f\": {\"allOf\": [" + all_of +
      "]}}}, {\"properties\": {\"items\": {\"items\": {\"$ref\": \"#/definitions/n1\"}}}}]}");
  for (const char* bottom : {"leaf", "no leaf"}) {
    std::string doc = "{f: abc, items: [";
    for (int i = 0; i < 60; ++i) {
      std::string item = i == 40 ? std::string("\"") + bottom + "\"" : "leaf" + std::to_string(i);
      for (int d = 1; d <= 20; ++d) {
        const std::string tail = std::to_string(i) + "d" + std::to_string(d);
        item = "{k" + tail + ": " + item + ", x-" + tail + ": s" + tail + "}";
      }
      doc += (i ? ", " : "") + item;
    }
    ComposeResult r = compose_documents(doc + "]}");
    ASSERT_TRUE(r.ok());
    auto run = [&](PatternSet* set) {
      return validate_document(r.roots.front(), schema, ResolverMode::Yaml12, MergeKeyRule::SourceTree, true,
                               nullptr, set);
    };
    const SchemaOutcome roomy = run(nullptr);
    for (size_t heavy_room : {size_t{0}, kHeavyPatternRoom}) {
      PatternSet tight(budget, largest, heavy_room);
      const SchemaOutcome got = run(&tight);
      const std::string tail = std::string(bottom) + (heavy_room ? ", patterns not heavy" : "");
      EXPECT_EQ(outcome_text(got), outcome_text(roomy)) << tail;
      EXPECT_LE(got.counts.passes, 2u) << tail;
      EXPECT_LE(tight.peak(), budget + largest) << tail;
      for (const std::string& p : tree) EXPECT_EQ(tight.get(p)->compilations, 1u) << p << tail;
      // Light patterns keep no answers and so hold their place: both roads
      // in the first pass, as before.
      if (heavy_room == 0) EXPECT_LE(got.counts.checks, roomy.counts.checks + roomy.counts.checks / 5) << tail;
    }
  }
}

// Patterns that fill the budget in one part of a document, idle through the
// next, which asks patterns past the budget, and asked again after: they
// keep their places, as the others are checked in two passes.
TEST(SchemaPatternPasses, PatternsIdleForAPartOfTheDocumentKeepTheirPlaces) {
  const std::vector<std::string> first = {"^a", "b", "c$", "^ab", "bc$"};
  const std::vector<std::string> second = {"^[a-z]+$", "^[a-z0-9]+$", "^[a-z]*$", "[a-z]$"};
  size_t budget = 0, largest = 0;
  for (const std::vector<std::string>* group : {&first, &second})
    for (const std::string& p : *group) {
      PatternSet one;
      one.search(one.get(p), "abc");
      if (group == &first) budget += one.held();
      largest = std::max(largest, one.held());
    }
  auto part = [](const std::vector<std::string>& patterns) {
    std::string props;
    for (size_t i = 0; i < patterns.size(); ++i)
      props += (i ? ", \"p" : "\"p") + std::to_string(i) + "\": {\"pattern\": \"" + patterns[i] + "\"}";
    return "{\"items\": {\"properties\": {" + props + "}}}";
  };
  const Value schema = schema_value("{\"properties\": {\"a\": " + part(first) + ", \"b\": " + part(second) +
                                    ", \"c\": " + part(first) + "}}");
  std::string doc = "{";
  for (const char* name : {"a", "b", "c"}) {
    doc += std::string(name) + ": [";
    for (int i = 0; i < 100; ++i) {
      const std::string text = "ab" + std::string(1, char('a' + i % 26)) + std::string(1, char('a' + i / 26)) + name + "bc";
      doc += (i ? ", {" : "{");
      for (int p = 0; p < 5; ++p) doc += (p ? ", p" : "p") + std::to_string(p) + ": " + text;
      doc += "}";
    }
    doc += "], ";
  }
  ComposeResult r = compose_documents(doc + "}");
  ASSERT_TRUE(r.ok());
  auto run = [&](PatternSet* set) {
    return validate_document(r.roots.front(), schema, ResolverMode::Yaml12, MergeKeyRule::SourceTree, true, nullptr,
                             set);
  };
  const SchemaOutcome roomy = run(nullptr);
  PatternSet tight(budget, largest, 0);
  const SchemaOutcome got = run(&tight);
  EXPECT_EQ(outcome_text(got), outcome_text(roomy));
  EXPECT_LE(got.counts.passes, 2u);
  for (const std::vector<std::string>* group : {&first, &second})
    for (const std::string& p : *group) EXPECT_EQ(tight.get(p)->compilations, 1u) << p;
}

// Past the first violation nothing is compiled: a pattern met after it
// would only be settled for a pass that reports the same violation.
TEST(SchemaPatternPasses, NothingIsCompiledPastTheFirstViolation) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"properties": {"a": {"pattern": "^x"}, "b": {"type": "integer", "pattern": "^y"}}})", "{a: x, b: y}"},
      {R"({"properties": {"a": {"pattern": "^x"}, "b": {"required": ["c"], "patternProperties": {"^y": true}}}})",
       "{a: x, b: {y: 1}}"},
      {R"({"properties": {"a": {"anyOf": [{"pattern": "("}, true]}, "b": {"pattern": "^x"},
                          "c": {"patternProperties": {"(": true, "^y": true}}}})",
       "{a: s, b: x, c: {y: 1}}"},
  };
  for (const auto& [schema_text, doc] : cases) {
    ComposeResult r = compose_documents(doc);
    ASSERT_TRUE(r.ok());
    const Value schema = schema_value(schema_text);
    PatternSet tight(0, size_t{1} << 20);
    const std::string got = outcome_text(
        validate_document(r.roots.front(), schema, ResolverMode::Yaml12, MergeKeyRule::SourceTree, true, nullptr, &tight));
    EXPECT_EQ(got, outcome_text(validate_document(r.roots.front(), schema, ResolverMode::Yaml12,
                                                  MergeKeyRule::SourceTree)));
    EXPECT_NE(got, "valid");
    EXPECT_EQ(tight.get("^y")->compilations, 0u) << schema_text;
  }
}

}  // namespace
}  // namespace qf
