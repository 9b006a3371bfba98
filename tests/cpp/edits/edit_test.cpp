// Edits of source trees: exact texts after assignment and deletion, the
// alias rule for both, tags kept or dropped, whole documents.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "roundtrip/composer.hpp"
#include "roundtrip/document.hpp"
#include "roundtrip/edit.hpp"
#include "roundtrip/emit.hpp"

namespace qf {
namespace {

// Composes every document of the text into d.docs and keeps a copy of the text in source. A
// compose failure is recorded non-fatally, so the test goes on with whatever roots came back.
RoundTripDocument load(std::string_view text) {
  ComposeResult r = compose_documents(text);
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->message : "") << "\n" << text;
  RoundTripDocument d;
  d.docs = std::move(r.roots);
  d.source = std::string(text);
  return d;
}

// Matches scalar keys whose text equals k. The text is copied into the lambda, so the predicate
// stays usable after the caller's view is gone.
KeyPredicate text_is(std::string_view k) {
  return [k = std::string(k)](const YamlNode& key) { return key.is_scalar() && key.text == k; };
}

YamlNode plain(std::string text) { return YamlNode::scalar(std::move(text), ScalarStyle::Plain); }

// A null node flagged synthetic, as a value built in code rather than read from text. The cases
// below expect it to render as nothing after the colon.
YamlNode null_value() {
  YamlNode n;
  n.kind = NodeKind::Null;
  n.synthetic = true;
  return n;
}

// Builds collections of plain scalars in the default style. The cases below expect these to render
// in block form when put into a block mapping.
YamlNode seq_of(std::vector<std::string> items) {
  YamlNode s = YamlNode::sequence();
  for (auto& i : items) s.items.push_back(plain(std::move(i)));
  return s;
}

YamlNode map_of(std::vector<std::pair<std::string, std::string>> entries) {
  YamlNode m = YamlNode::mapping();
  for (auto& [k, v] : entries) m.pairs.push_back(MappingEntry{plain(k), plain(v)});
  return m;
}

// Assigns under a key of the root mapping: replace the last match or append.
std::optional<EditError> set_key(RoundTripDocument& d, YamlNode& map, std::string_view key, YamlNode value) {
  if (auto i = find_last_matching_entry(map, text_is(key)))
    return assign_mapping_value(d.docs[0], map, *i, std::move(value), d.resolver_mode);
  append_mapping_entry(map, plain(std::string(key)), std::move(value));
  return std::nullopt;
}

std::optional<EditError> del_key(RoundTripDocument& d, YamlNode& map, std::string_view key) {
  std::vector<size_t> hits = find_matching_entries(map, text_is(key));
  // A missing key is reported as KeyError before anything changes. Otherwise every matching entry
  // is deleted in one call, so both "a" entries go in the duplicate-key case.
  if (hits.empty()) return EditError{EditErrorKind::KeyError, std::string(key)};
  return delete_mapping_entries(d.docs[0], map, hits);
}

struct Case {
  const char* name;
  const char* input;
  // Returns nullopt on success or the refusal. The rendered text must then equal `expected` byte
  // for byte.
  std::function<std::optional<EditError>(RoundTripDocument&)> edit;
  const char* expected;
};

class EditTable : public ::testing::TestWithParam<Case> {};

TEST_P(EditTable, GivesExactText) {
  // Runs load, edit, render and compare. The output is then loaded again to check that it composes
  // and renders to itself unchanged.
  const Case& c = GetParam();
  RoundTripDocument d = load(c.input);
  auto err = c.edit(d);
  // Stops here on a refused edit, since rendering would compare an unedited tree.
  ASSERT_FALSE(err) << err->message;
  std::string out = render_document(d);
  EXPECT_EQ(out, c.expected) << c.name;
  // The result reads back as a tree that renders the same when re-emitted.
  RoundTripDocument again = load(out);
  EXPECT_EQ(render_document(again), out);
}

YamlNode& root(RoundTripDocument& d) { return d.docs[0]; }
// Dereferences the lookup without checking it, so the key must exist in the mapping. With
// duplicates, the last entry's value is returned.
YamlNode& val(YamlNode& map, std::string_view key) {
  return map.pairs[*find_last_matching_entry(map, text_is(key))].value;
}

// Each row becomes one EditTable test named after its first field. The inputs are parsed from
// text, so every alias in them already follows its anchor.
const Case kCases[] = {
    {"replace scalar keeps comment and gap", "a: 1   # one\nb: 2\n",
     [](auto& d) { return set_key(d, root(d), "a", plain("5")); }, "a: 5   # one\nb: 2\n"},
    {"replace keeps head comment and blank line of the key", "a: 1\n\n# about b\nb: 2  # two\nc: 3\n",
     [](auto& d) { return set_key(d, root(d), "b", plain("x")); }, "a: 1\n\n# about b\nb: x  # two\nc: 3\n"},
    {"replace scalar by mapping", "a: 1\nb: 2\n",
     [](auto& d) { return set_key(d, root(d), "a", map_of({{"x", "1"}, {"y", "2"}})); },
     "a:\n  x: 1\n  y: 2\nb: 2\n"},
    {"replace scalar by sequence", "a: 1\nb: 2\n",
     [](auto& d) { return set_key(d, root(d), "b", seq_of({"p", "q"})); }, "a: 1\nb:\n- p\n- q\n"},
    {"replace mapping by scalar", "a:\n  x: 1\n  y: 2\nb: 2\n",
     [](auto& d) { return set_key(d, root(d), "a", plain("z")); }, "a: z\nb: 2\n"},
    {"append key", "a: 1  # c\nb: 2\n", [](auto& d) { return set_key(d, root(d), "c", plain("3")); },
     "a: 1  # c\nb: 2\nc: 3\n"},
    {"append key to nested mapping", "top:\n  a: 1\nafter: 2\n",
     [](auto& d) { return set_key(d, val(root(d), "top"), "b", plain("2")); }, "top:\n  a: 1\n  b: 2\nafter: 2\n"},
    {"delete first key", "a: 1\nb: 2\nc: 3\n", [](auto& d) { return del_key(d, root(d), "a"); }, "b: 2\nc: 3\n"},
    {"delete middle key", "a: 1\nb: 2  # gone\nc: 3\n", [](auto& d) { return del_key(d, root(d), "b"); },
     "a: 1\nc: 3\n"},
    {"delete last key", "a: 1\nb: 2\nc: 3\n", [](auto& d) { return del_key(d, root(d), "c"); }, "a: 1\nb: 2\n"},
    {"delete duplicate key removes both", "a: 1\nb: 2\na: 3\n", [](auto& d) { return del_key(d, root(d), "a"); },
     "b: 2\n"},
    {"assign duplicate key replaces the last", "a: 1\nb: 2\na: 3\n",
     [](auto& d) { return set_key(d, root(d), "a", plain("9")); }, "a: 1\nb: 2\na: 9\n"},
    {"delete first item", "- a\n- b\n- c\n", [](auto& d) { return delete_sequence_item(d.docs[0], root(d), 0); },
     "- b\n- c\n"},
    {"delete middle item", "- a\n- b\n- c\n",
     [](auto& d) { return delete_sequence_item(d.docs[0], root(d), 1); }, "- a\n- c\n"},
    {"delete last item", "- a\n- b\n- c\n", [](auto& d) { return delete_sequence_item(d.docs[0], root(d), 2); },
     "- a\n- b\n"},
    {"replace item keeps inline comment", "- a  # first\n- b\n",
     [](auto& d) { return assign_sequence_item(d.docs[0], root(d), 0, plain("z"), d.resolver_mode); },
     "- z  # first\n- b\n"},
    {"replace keeps introducer and trailing comments", "a:  # intro\n  1  # after\nb: 2\n",
     [](auto& d) { return set_key(d, root(d), "a", plain("5")); },
     "a:  # intro\n  5  # after\nb: 2\n"},
    {"replace item keeps introducer and trailing comments", "-  # intro\n  a  # after\n- b\n",
     [](auto& d) { return assign_sequence_item(d.docs[0], root(d), 0, plain("z"), d.resolver_mode); },
     "-  # intro\n  z  # after\n- b\n"},
    {"flow mapping value", "m: {a: 1, b: 2}\nn: 3\n",
     [](auto& d) { return set_key(d, val(root(d), "m"), "b", plain("7")); }, "m: {a: 1, b: 7}\nn: 3\n"},
    {"flow mapping append", "m: {a: 1}\n", [](auto& d) { return set_key(d, val(root(d), "m"), "z", plain("2")); },
     "m: {a: 1, z: 2}\n"},
    {"flow mapping delete", "m: {a: 1, b: 2, c: 3}\n", [](auto& d) { return del_key(d, val(root(d), "m"), "b"); },
     "m: {a: 1, c: 3}\n"},
    {"flow sequence item", "s: [1, 2, 3]\n",
     [](auto& d) { return assign_sequence_item(d.docs[0], val(root(d), "s"), 1, plain("x"), d.resolver_mode); },
     "s: [1, x, 3]\n"},
    {"flow sequence delete", "s: [1, 2, 3]\n",
     [](auto& d) { return delete_sequence_item(d.docs[0], val(root(d), "s"), 0); }, "s: [2, 3]\n"},
    {"flow sequence item keeps the comment after the brackets", "s: [1, 2, 3]  # n\nt: 4\n",
     [](auto& d) { return assign_sequence_item(d.docs[0], val(root(d), "s"), 1, plain("x"), d.resolver_mode); },
     "s: [1, x, 3]  # n\nt: 4\n"},
    {"flow sequence first item deleted keeps the comment", "s: [1, 2, 3]  # n\n",
     [](auto& d) { return delete_sequence_item(d.docs[0], val(root(d), "s"), 0); }, "s: [2, 3]  # n\n"},
    {"flow mapping first key deleted keeps the comment", "m: {a: 1, b: {c: 2}}  # c\n",
     [](auto& d) { return del_key(d, val(root(d), "m"), "a"); }, "m: {b: {c: 2}}  # c\n"},
    {"multi-line flow sequence keeps the comment after its bracket", "s: [\n  1, 2\n]  # n\nt: 4\n",
     [](auto& d) { return assign_sequence_item(d.docs[0], val(root(d), "s"), 0, plain("x"), d.resolver_mode); },
     "s: [x, 2]  # n\nt: 4\n"},
    {"nested flow value keeps the outer comment", "m: {a: 1, b: [2, 3]}   # c\n",
     [](auto& d) { return assign_sequence_item(d.docs[0], val(val(root(d), "m"), "b"), 0, plain("9"),
                                               d.resolver_mode); },
     "m: {a: 1, b: [9, 3]}   # c\n"},
    {"anchored value keeps its anchor", "a: &x 1\nb: *x\n",
     [](auto& d) { return set_key(d, root(d), "a", plain("2")); }, "a: &x 2\nb: *x\n"},
    {"custom tag kept", "a: !color red\n", [](auto& d) { return set_key(d, root(d), "a", plain("blue")); },
     "a: !color blue\n"},
    {"standard tag that changes the value dropped", "a: !!str x\n",
     [](auto& d) { return set_key(d, root(d), "a", plain("5")); }, "a: 5\n"},
    {"standard tag that keeps the value kept", "a: !!str x\n",
     [](auto& d) { return set_key(d, root(d), "a", YamlNode::scalar("5", ScalarStyle::DoubleQuoted)); },
     "a: !!str \"5\"\n"},
    {"null over tagged string drops the tag", "a: !!str x\nb: 1\n",
     [](auto& d) { return set_key(d, root(d), "a", null_value()); }, "a:\nb: 1\n"},
    {"deleting an alias and then its anchor", "a: &x 1\nb: *x\n",
     [](auto& d) -> std::optional<EditError> {
       // The order matters. Once the alias "b" is gone, nothing refers to &x, so deleting "a" is
       // allowed. Deleting "a" first is refused, as the first EditRefused case shows. With no
       // entries left, the empty mapping renders in flow form.
       if (auto e = del_key(d, root(d), "b")) return e;
       return del_key(d, root(d), "a");
     },
     "{}\n"},
    {"deleting a subtree with anchor and all its aliases", "a:\n  x: &k 1\n  y: *k\nb: 2\n",
     [](auto& d) { return del_key(d, root(d), "a"); }, "b: 2\n"},
};

// Turns each case name into a test name by replacing every non-alphanumeric byte with '_'. For
// example, "delete first key" becomes "delete_first_key".
INSTANTIATE_TEST_SUITE_P(Edits, EditTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return n;
});

// ---- Refused edits leave the bytes unchanged ----

struct Refused {
  const char* input;
  std::function<std::optional<EditError>(RoundTripDocument&)> edit;
  const char* anchor;
};

// A refusal must be a ValueError whose message names the anchor. It must also leave the rendering
// byte for byte as before, with no subtree flagged as modified. A row with a null anchor must
// succeed instead.
TEST(EditRefused, AliasRuleForDeletionAndAssignment) {
  const Refused cases[] = {
      {"a: &x 1\nb: *x\n", [](auto& d) { return del_key(d, root(d), "a"); }, "x"},
      {"- &x 1\n- *x\n", [](auto& d) { return delete_sequence_item(d.docs[0], root(d), 0); }, "x"},
      // An assignment that replaces the subtree holding the anchor.
      {"a:\n  k: &x 1\nb: *x\n", [](auto& d) { return set_key(d, root(d), "a", plain("0")); }, "x"},
      {"- [&x 1]\n- *x\n",
       [](auto& d) { return assign_sequence_item(d.docs[0], root(d), 0, plain("0"), d.resolver_mode); }, "x"},
      // An anchored key goes with its entry.
      {"&k a: 1\nb: *k\n", [](auto& d) { return del_key(d, root(d), "a"); }, "k"},
      // Two definitions: the alias refers to the nearest one before it,
      // and the other one goes freely.
      {"a: &x 1\nb: &x 2\nc: *x\n", [](auto& d) { return del_key(d, root(d), "b"); }, "x"},
      {"a: &x 1\nb: &x 2\nc: *x\n", [](auto& d) { return del_key(d, root(d), "a"); }, nullptr},
  };
  for (const Refused& c : cases) {
    RoundTripDocument d = load(c.input);
    std::string before = render_document(d);
    auto err = c.edit(d);
    // This is the row where "a" holds a second definition of x that no alias uses: "c" refers to
    // the nearer one in "b".
    if (!c.anchor) {
      EXPECT_FALSE(err) << c.input;
      continue;
    }
    ASSERT_TRUE(err) << c.input;
    EXPECT_EQ(err->kind, EditErrorKind::ValueError);
    EXPECT_EQ(err->message, anchor_removal_message(c.anchor));
    EXPECT_EQ(render_document(d), before) << c.input;
    // Checks that a refused edit leaves no modified flag behind anywhere in the tree, not only in
    // the rendered bytes.
    for (const YamlNode& r : d.docs) EXPECT_FALSE(subtree_is_modified(r)) << c.input;
  }
}

TEST(EditRefused, MessageText) {
  EXPECT_EQ(anchor_removal_message("a"),
            "deleting this node would remove anchor '&a', still referenced by an alias '*a' elsewhere; the result "
            "would not re-parse. Remove or rewrite the alias first.");
}

// Index 1 is past the end of the one-item sequence, and so is index 5. Deleting from the scalar at
// "x" is a TypeError. None of these changes the rendering.
TEST(EditRefused, ShapeErrors) {
  RoundTripDocument d = load("s: [1]\nm: {a: 1}\nx: 1\n");
  YamlNode& s = val(root(d), "s");
  auto e = assign_sequence_item(d.docs[0], s, 1, plain("0"), d.resolver_mode);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EditErrorKind::IndexError);
  EXPECT_EQ(e->message, "index out of range");
  e = delete_sequence_item(d.docs[0], s, 5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EditErrorKind::IndexError);
  e = delete_sequence_item(d.docs[0], val(root(d), "x"), 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EditErrorKind::TypeError);
  EXPECT_EQ(e->message, "node is not a mapping or sequence");
  EXPECT_EQ(render_document(d), "s: [1]\nm: {a: 1}\nx: 1\n");
}

// ---- Whole documents ----

TEST(WholeDocuments, ReplaceKeepsDocumentMarkers) {
  // Has a byte order mark, a directive, an explicit start and a "..." end marker. Replacing the
  // first root must keep all of them around the new content.
  const std::string text = "\xEF\xBB\xBF%YAML 1.2\n---\na: 1\n...\n---\nb: 2\n";
  RoundTripDocument d = load(text);
  ASSERT_EQ(d.docs.size(), 2u);
  ASSERT_FALSE(replace_document(d.docs, 0, map_of({{"z", "9"}})));
  std::string out = render_document(d);
  EXPECT_EQ(out, "\xEF\xBB\xBF%YAML 1.2\n---\nz: 9\n...\n---\nb: 2\n");
  // The replaced root is flagged as modified. With two documents, index 2 is out of range.
  EXPECT_TRUE(d.docs[0].comments().modified);
  auto e = replace_document(d.docs, 2, plain("x"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EditErrorKind::IndexError);
}

TEST(WholeDocuments, DeleteIsSeenByRendering) {
  RoundTripDocument d = load("---\na: 1\n---\nb: 2\n---\nc: 3\n");
  ASSERT_FALSE(delete_document(d, 1));
  // Deleting a document clears the kept source text.
  EXPECT_FALSE(d.source);
  EXPECT_EQ(render_document(d), "---\na: 1\n---\nc: 3\n");
  // After the first deletion two documents remain, and deleting at index 0 twice removes both. The
  // stream then renders empty, and a fourth deletion has no document to remove.
  ASSERT_FALSE(delete_document(d, 0));
  ASSERT_FALSE(delete_document(d, 0));
  EXPECT_EQ(render_document(d), "");
  auto e = delete_document(d, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "index out of range");
}

TEST(WholeDocuments, DeletingTheFirstKeepsTheByteOrderMark) {
  // The byte order mark stays at the start of the stream when the first document goes.
  RoundTripDocument d = load("\xEF\xBB\xBF---\na: 1\n---\nb: 2\n");
  ASSERT_FALSE(delete_document(d, 0));
  EXPECT_EQ(render_document(d), "\xEF\xBB\xBF---\nb: 2\n");
}

// Texts cannot hold an alias before its anchor (the composer refuses them),
// but edits can leave one; these trees are built by hand.
YamlNode map_with(std::vector<std::pair<std::string, YamlNode>> entries) {
  YamlNode m = YamlNode::mapping();
  for (auto& [k, v] : entries) m.pairs.push_back(MappingEntry{plain(k), std::move(v)});
  return m;
}
YamlNode anchored(YamlNode n, std::string name) {
  n.set_anchor(std::move(name));
  return n;
}

// "a" comes before the definition of x, and "d" names an anchor never defined. The alias inside
// "self" names that sequence's own anchor. The expected list shows an alias inside its anchored
// node is dangling, while "c" is served by "b". Names come in document order.
TEST(AliasRule, DanglingNamesFollowDocumentOrder) {
  YamlNode self = anchored(YamlNode::sequence(), "s");
  self.items.push_back(YamlNode::alias("s"));
  YamlNode r = map_with({{"a", YamlNode::alias("x")},
                         {"b", anchored(plain("1"), "x")},
                         {"c", YamlNode::alias("x")},
                         {"d", YamlNode::alias("y")},
                         {"self", std::move(self)}});
  EXPECT_EQ(dangling_alias_names(r), (std::vector<std::string>{"x", "y", "s"}));
  // An anchor with no alias does not count as containing aliases.
  EXPECT_TRUE(contains_aliases(r));
  EXPECT_FALSE(contains_aliases(load("a: &x 1\n").docs[0]));
}

TEST(AliasRule, DocumentsAreSeparate) {
  // Document 1 defines its own x; the x of document 0 never served it.
  RoundTripDocument d = load("a: &x 1\n---\nb: &x 2\nc: *x\n");
  ASSERT_EQ(d.docs.size(), 2u);
  std::vector<size_t> first{0};
  auto e = delete_mapping_entries(d.docs[1], d.docs[1], first);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, anchor_removal_message("x"));
  EXPECT_FALSE(delete_mapping_entries(d.docs[0], d.docs[0], first));
}

TEST(AliasRule, OnlyNewlyDanglingAliasesBlock) {
  // "a: *x" never resolved (its definition comes later); it does not block
  // deleting "d", but deleting "b" leaves "c: *x" without its definition.
  RoundTripDocument d;
  // Built by hand, because an alias before its anchor cannot be composed from text.
  d.docs.push_back(map_with({{"a", YamlNode::alias("x")},
                             {"b", anchored(plain("1"), "x")},
                             {"c", YamlNode::alias("x")},
                             {"d", plain("2")}}));
  // Deleting "d" (index 3) leaves every alias as it was and succeeds, bringing the count from four
  // to three. Deleting "b" (index 1) would strand "c" and is refused, so the count stays three.
  std::vector<size_t> del_d{3}, del_b{1};
  EXPECT_FALSE(delete_mapping_entries(d.docs[0], d.docs[0], del_d));
  auto e = delete_mapping_entries(d.docs[0], d.docs[0], del_b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, anchor_removal_message("x"));
  EXPECT_EQ(d.docs[0].pairs.size(), 3u);
}

TEST(AliasRule, AReplacementHoldingDefinitionsKeepsEveryBinding) {
  // A replacement may hold anchors and aliases (a node kept from the tree it
  // replaces): a definition at the place of the one an alias referred to is
  // that definition; a namesake anywhere else in it would take the alias.
  auto entry = [](const char* key, YamlNode v) { return map_with({{key, std::move(v)}}); };
  struct Replace {
    const char* input;
    std::function<YamlNode()> replacement;  // put in place of the value of "b"
    const char* refused;                    // the alias name of the refusal, or nothing
  };
  const char* below = "a: &x 1\nb: {k: &x 2}\nc: *x\n";
  const char* plain_b = "a: &x 1\nb: 0\nc: *x\n";
  // The rows cover four outcomes. A definition of x at "k", where the old one sat, keeps c's
  // binding. The same definition under "j", or none at all, is refused. Over a plain "b", a new x
  // would capture c's alias and is refused. A new y, an alias of the earlier x, or a namesake
  // after the alias all pass, while an alias to an undefined z is refused under z.
  const Replace cases[] = {
      {below, [&] { return entry("k", anchored(plain("5"), "x")); }, nullptr},
      {below, [&] { return entry("j", anchored(plain("5"), "x")); }, "x"},
      {below, [&] { return entry("k", seq_of({})); }, "x"},
      {plain_b, [&] { return entry("k", anchored(plain("5"), "x")); }, "x"},
      {plain_b, [&] { return entry("k", anchored(plain("5"), "y")); }, nullptr},
      {plain_b, [&] { return entry("k", YamlNode::alias("x")); }, nullptr},
      {plain_b, [&] { return entry("k", YamlNode::alias("z")); }, "z"},
      // After the alias, a namesake takes nothing.
      {"a: &x 1\nc: *x\nb: 0\n", [&] { return entry("k", anchored(plain("5"), "x")); }, nullptr},
  };
  for (const Replace& c : cases) {
    RoundTripDocument d = load(c.input);
    const std::string before = render_document(d);
    // Each row builds its replacement afresh, and the value of "b" is replaced in place. A refusal
    // must leave the rendering unchanged.
    auto err = set_key(d, root(d), "b", c.replacement());
    if (!c.refused) {
      EXPECT_FALSE(err) << c.input << render_document(d);
      continue;
    }
    ASSERT_TRUE(err) << c.input << render_document(d);
    EXPECT_EQ(err->message, anchor_removal_message(c.refused));
    EXPECT_EQ(render_document(d), before);
  }
}

TEST(Tags, KeptOrDropped) {
  // Asks whether a tag kept over the new value still gives that value on reload, under YAML 1.2
  // resolution. Local tags like "!custom" and "!" are always kept. Standard tags are kept only
  // when they match what the text is.
  auto keeps = [](const char* tag, YamlNode n) { return tag_keeps_value(tag, n, ResolverMode::Yaml12); };
  EXPECT_TRUE(keeps("!custom", plain("5")));
  EXPECT_TRUE(keeps("!", plain("5")));
  // A !!str tag is dropped over plain "5" but kept over "abc". Following the table case above,
  // this is because a plain 5 would read as a number without the tag.
  EXPECT_FALSE(keeps("!!str", plain("5")));
  EXPECT_TRUE(keeps("!!str", plain("abc")));
  EXPECT_TRUE(keeps("tag:yaml.org,2002:str", plain("abc")));
  EXPECT_TRUE(keeps("!!int", plain("5")));
  // !!int is kept over a plain "5" but not over the quoted one.
  EXPECT_FALSE(keeps("!!int", YamlNode::scalar("5", ScalarStyle::DoubleQuoted)));
  EXPECT_TRUE(keeps("!!float", plain("1.5")));
  EXPECT_FALSE(keeps("!!float", plain("5")));  // 5.0 on reload, not 5
  // A type tag over text of another type would not reload elsewhere.
  EXPECT_FALSE(keeps("!!int", plain("x")));
  EXPECT_FALSE(keeps("!!float", plain("x")));
  EXPECT_FALSE(keeps("!!bool", plain("x")));
  EXPECT_TRUE(keeps("!!bool", plain("true")));
  // An !!int is kept for a value longer than any fixed-width integer holds.
  EXPECT_TRUE(keeps("!!int", plain("123456789012345678901234567890")));
  EXPECT_TRUE(keeps("!!null", null_value()));
  EXPECT_FALSE(keeps("!!str", null_value()));
  EXPECT_TRUE(keeps("!!seq", seq_of({"a"})));
  // Collection tags are checked against the node kind: !!map over a sequence, and !!seq over a
  // scalar, are dropped.
  EXPECT_FALSE(keeps("!!map", seq_of({"a"})));
  EXPECT_TRUE(keeps("!!map", map_of({{"a", "b"}})));
  EXPECT_FALSE(keeps("!!seq", plain("a")));
}

TEST(Replacement, KeepsCommentsAnchorAndMarks) {
  RoundTripDocument d = load("# head\na: &x !t 1  # in\n# foot\n");
  YamlNode& old = val(root(d), "a");
  // The new node takes the old one's anchor, tag, inline comment and its spacing, and is flagged
  // modified. raw is cleared so the new value is rendered rather than the old source text, and the
  // old node's modified flag stays unset.
  YamlNode r = replacement_node(old, plain("2"), ResolverMode::Yaml12);
  EXPECT_EQ(r.anchor(), old.anchor());
  EXPECT_EQ(r.tag(), old.tag());
  EXPECT_EQ(r.comments().inline_, old.comments().inline_);
  EXPECT_EQ(r.comments().inline_spaces, old.comments().inline_spaces);
  EXPECT_TRUE(r.comments().modified);
  EXPECT_FALSE(old.comments().modified);
  EXPECT_EQ(r.comments().raw, std::nullopt);
}

TEST(Replacement, BlockScalarRawTextNotReused) {
  RoundTripDocument d = load("a: |\n  old\nb: 1\n");
  // The old literal block's raw text is not reused: the new text "new\n" is what renders under the
  // same key.
  ASSERT_FALSE(set_key(d, root(d), "a", YamlNode::scalar("new\n", ScalarStyle::Literal)));
  EXPECT_EQ(render_document(d), "a: |\n  new\nb: 1\n");
}

TEST(Deep, ReplacingAndDeletingDeepTrees) {
  // A deep assigned value and a deep deleted value neither recurse nor crash.
  RoundTripDocument d = load("a: 1\nb: 2\n");
  YamlNode deep = plain("x");
  // Each step moves the previous chain into a new one-item flow sequence. This builds a nesting
  // 100000 deep without copying it.
  for (int i = 0; i < 100000; ++i) {
    YamlNode s = YamlNode::sequence(CollectionStyle::Flow);
    s.items.push_back(std::move(deep));
    deep = std::move(s);
  }
  // Replacing "a" with the deep chain and then deleting it must both succeed and leave only "b".
  ASSERT_FALSE(set_key(d, root(d), "a", std::move(deep)));
  ASSERT_FALSE(del_key(d, root(d), "a"));
  EXPECT_EQ(render_document(d), "b: 2\n");
}

}  // namespace
}  // namespace qf
