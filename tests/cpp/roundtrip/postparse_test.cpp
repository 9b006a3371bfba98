// The post-parse pass: YAML 1.1 warnings, the upgrade to YAML 1.2 and
// duplicate keys on source trees.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "roundtrip/postparse.hpp"

namespace qf {
namespace {

using test::compose_ok;
using test::compose_one;

TEST(PostParse, Yaml11WarningsInDocumentOrder) {
  std::vector<YamlNode> roots = compose_ok("a: yes\nyes: b\n");
  std::vector<std::string> w = collect_yaml11_warnings_all(roots, ResolverMode::Yaml11);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "YAML 1.1 syntax 'yes' resolves as bool in 1.1 but str in 1.2 at line 1, column 4");
  EXPECT_EQ(w[1], "YAML 1.1 syntax 'yes' resolves as bool in 1.1 but str in 1.2 at line 2, column 1");
  EXPECT_TRUE(collect_yaml11_warnings_all(roots, ResolverMode::Yaml12).empty());
}

TEST(PostParse, UpgradeRewritesWhatChangesMeaning) {
  struct Case {
    const char* in;
    const char* text;
    ScalarStyle style;
    bool modified;
  } cases[] = {
      {"yes", "true", ScalarStyle::Plain, true},
      {"off", "false", ScalarStyle::Plain, true},
      {"010", "8", ScalarStyle::Plain, true},
      {"1_000", "1000", ScalarStyle::Plain, true},
      {"0b101", "5", ScalarStyle::Plain, true},
      {"12:30", "750", ScalarStyle::Plain, true},
      {"~", "~", ScalarStyle::Plain, false},
      {"null", "null", ScalarStyle::Plain, false},
      {"'yes'", "yes", ScalarStyle::SingleQuoted, false},
      {"!!str yes", "yes", ScalarStyle::Plain, false},
      {"plain", "plain", ScalarStyle::Plain, false},
      // A string under 1.1 that 1.2 reads as a number is quoted, never
      // rewritten.
      {"0o17", "0o17", ScalarStyle::DoubleQuoted, true},
  };
  for (const Case& c : cases) {
    std::vector<YamlNode> roots = compose_ok(std::string("k: ") + c.in + "\n");
    // Only the first of the four flags is set here, and that call alone rewrites the scalars
    // checked below.
    PostParseOutcome out = apply_post_parse_policies(roots, ResolverMode::Yaml11, true, false, false, false);
    // The first pair of the single root mapping holds the scalar that followed "k: ".
    const YamlNode& v = roots[0].pairs[0].value;
    EXPECT_EQ(v.text, c.text) << c.in;
    EXPECT_EQ(v.scalar_style, c.style) << c.in;
    // The modified mark tells the renderer to re-emit a node instead of copying its loaded text.
    // Only the value carries it; the key "k" never does.
    EXPECT_EQ(v.comments().modified, c.modified) << c.in;
    EXPECT_FALSE(roots[0].pairs[0].key.comments().modified);
  }
}

// Setting declare_yaml_1_2 turns the %YAML 1.1 line into 1.2. Untouched lines and the spacing
// before "# on" are kept. "0o17", a string under 1.1, is double-quoted so that 1.2 still reads a
// string.
TEST(PostParse, UpgradedDocumentRendersAsYaml12) {
  RoundTripDocument doc;
  doc.source = "%YAML 1.1\n---\n# keep\nflag: yes   # on\nmode: 0o17\n";
  doc.docs = compose_ok(*doc.source);
  apply_post_parse_policies(doc.docs, ResolverMode::Yaml11, true, false, false, false);
  doc.declare_yaml_1_2 = true;
  EXPECT_EQ(render_document(doc), "%YAML 1.2\n---\n# keep\nflag: true   # on\nmode: \"0o17\"\n");
}

// Under Yaml12, keys are compared by resolved value: 1 and 1.0 are equal numbers, and `x` and
// `'x'` are one string. In the case with `&a` anchored twice, `*a` names `j`, so nothing collides.
// Repeated `<<` merge keys and a quoted '<<' give no warning. Three `a` keys give two warnings,
// one for each repeat after the first.
TEST(PostParse, DuplicateKeys) {
  struct Case {
    const char* text;
    size_t warnings;
  } cases[] = {
      {"1: a\n1.0: b\n", 1},  {"x: a\n'x': b\n", 1},   {"a: &a k\n*a : 1\n*a : 2\n", 1},
      // An alias key is the key it names.
      {"&a k: 1\n*a : 2\n", 1}, {"a: &a k\nk: 1\n*a : 2\n", 1}, {"a: &a [k]\n[k]: 1\n*a : 2\n", 1},
      {"a: &a k\nb: &a j\nk: 1\n*a : 2\n", 0}, {"!t x: 1\nx: 2\n", 1},  {"<<: {a: 1}\n<<: {b: 2}\n'<<': 3\n", 0},
      {"!!int 1: a\n1: b\n", 1}, {"a: 1\na: 2\na: 3\n", 2},
      // Distinct keys never collide, whatever their texts hold.
      {"[\"a,s:1:b\"]: 1\n[a, b]: 2\n", 0},
  };
  for (const Case& c : cases) {
    std::vector<YamlNode> roots = compose_ok(c.text);
    // The expected count is one warning for each key that repeats an earlier key of the same
    // mapping.
    std::vector<std::string> w = collect_duplicate_key_warnings(roots, ResolverMode::Yaml12);
    EXPECT_EQ(w.size(), c.warnings) << c.text;
  }
  // Duplicates are searched inside nested mappings too. The warning gives the position of the
  // second `c` and says the later value wins.
  std::vector<YamlNode> roots = compose_ok("a: 1\nb:\n  c: 1\n  c: 2\n");
  std::vector<std::string> w = collect_duplicate_key_warnings(roots, ResolverMode::Yaml12);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "duplicate mapping key 'c' at line 4, column 3; keeping the last value");
}

// Both documents hold a duplicate key, yet only the first document's `b` is reported. The report
// comes through out.duplicate and leaves the warnings list empty.
TEST(PostParse, DuplicateErrorNamesTheFirstDocument) {
  std::vector<YamlNode> roots = compose_ok("a: 1\nb: 1\nb: 2\n---\nc: 1\nc: 2\n");
  PostParseOutcome out = apply_post_parse_policies(roots, ResolverMode::Yaml12, false, true, true, false);
  ASSERT_TRUE(out.duplicate.has_value());
  EXPECT_EQ(out.duplicate->message, "duplicate mapping key: b");
  EXPECT_EQ(out.duplicate->span.line, 2u);
  EXPECT_TRUE(out.warnings.empty());
  // A collection key is named in the message by its value form, not by its source text.
  std::vector<YamlNode> seq = compose_ok("[a]: 1\n[a]: 2\n");
  EXPECT_EQ(find_duplicate_key(seq[0], ResolverMode::Yaml12)->message,
            "duplicate mapping key: Sequence([String(\"a\")])");
}

// Under Yaml11, each `on` gets its own 1.1 warning, which makes two. The duplicate warning comes
// third. The key is named Bool(true) because 1.1 reads `on` as a boolean.
TEST(PostParse, WarningsComeBeforeDuplicateWarnings) {
  std::vector<YamlNode> roots = compose_ok("on: 1\non: 2\n");
  PostParseOutcome out = apply_post_parse_policies(roots, ResolverMode::Yaml11, false, false, true, true);
  ASSERT_EQ(out.warnings.size(), 3u);
  EXPECT_NE(out.warnings[0].find("YAML 1.1 syntax 'on'"), std::string::npos);
  // The key is named by its value, as the value loader names it.
  EXPECT_NE(out.warnings[2].find("duplicate mapping key 'Bool(true)'"), std::string::npos);
}

// Nodes that readings place in an included document read under its mode,
// whatever the main text's: here the whole text is one such document.
TEST(PostParse, IncludedContentReadsUnderItsOwnMode) {
  // Builds readings that place the whole text in one included document read under the given mode.
  auto reading = [](ResolverMode mode) {
    SourceReadings r;
    r.add(DocumentReading{0, 0, mode, mode != ResolverMode::Yaml12, TagHandles()});
    return r;
  };
  const SourceReadings y11 = reading(ResolverMode::Yaml11), y12 = reading(ResolverMode::Yaml12);
  std::vector<YamlNode> keys = compose_ok("on: 1\ntrue: 2\n");
  KeySources sources;
  sources.readings = &y11;
  // With 1.1 readings, `on` and `true` both resolve to the boolean true and collide, even though
  // the main mode is Yaml12. With 1.2 readings, `on` is a string and nothing collides, even under
  // a Yaml11 main mode.
  ASSERT_TRUE(find_duplicate_key(keys[0], ResolverMode::Yaml12, sources).has_value());
  sources.readings = &y12;
  EXPECT_FALSE(find_duplicate_key(keys[0], ResolverMode::Yaml11, sources).has_value());

  // Warnings also follow the readings. Only `on` is a 1.1-only form, so 1.1 readings give one
  // warning and 1.2 readings give none.
  EXPECT_EQ(collect_yaml11_warnings_all(keys, ResolverMode::Yaml12, &y11).size(), 1u);
  EXPECT_TRUE(collect_yaml11_warnings_all(keys, ResolverMode::Yaml11, &y12).empty());

  std::vector<YamlNode> values = compose_ok("a: yes\n");
  // Under the 1.2 readings, "yes" is already a string and stays as written. Under the 1.1
  // readings, it is rewritten to "true".
  upgrade_yaml11_scalars(values[0], ResolverMode::Yaml11, &y12);
  EXPECT_EQ(values[0].pairs[0].value.text, "yes");
  upgrade_yaml11_scalars(values[0], ResolverMode::Yaml12, &y11);
  EXPECT_EQ(values[0].pairs[0].value.text, "true");
}

// Where custom tags reach the host, `!t x` and `x` are two keys.
TEST(PostParse, KeptCustomTagsTellKeysApart) {
  // There are three key pairs: `!t x` and `x`, `!t [a]` and `[a]`, and `[!t a]` and `[a]`. With
  // the default sources tags are ignored, so the first collision found is `x`. With KeyTags::Kept
  // all six keys differ.
  std::vector<YamlNode> roots = compose_ok("!t x: 1\nx: 2\n? !t [a]\n: 3\n? [a]\n: 4\n? [!t a]\n: 5\n");
  KeySources sources;
  // With the default KeySources the tags are dropped, so `!t x` and `x` resolve to the same key.
  EXPECT_EQ(find_duplicate_key(roots[0], ResolverMode::Yaml12, sources)->message, "duplicate mapping key: x");
  sources.tags = KeyTags::Kept;
  EXPECT_FALSE(find_duplicate_key(roots[0], ResolverMode::Yaml12, sources).has_value());
  std::vector<YamlNode> both = compose_ok("!t x: 1\n!t x: 2\n");
  // Two keys with the same tag still collide. The message then names the tag with the value.
  EXPECT_EQ(find_duplicate_key(both[0], ResolverMode::Yaml12, sources)->message,
            "duplicate mapping key: Tagged(\"!t\", String(\"x\"))");
}

}  // namespace
}  // namespace qf
