// The round-trip composer: documents, positions, properties, layout hints and
// its errors.
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace qf {
namespace {

using test::compose_ok;
using test::compose_one;
using test::value_of;

// Composes text that must fail and returns its message with the zero-based line and column
// appended as " @line:column", so each error case is checked as one string. On an unexpected
// success it records a failure and returns an empty string, which cannot equal any expected
// message, so the case fails twice rather than reading an absent error.
std::string compose_error(std::string_view text) {
  ComposeResult r = compose_documents(text);
  EXPECT_FALSE(r.ok()) << text;
  if (r.ok()) return "";
  return r.error->message + " @" + std::to_string(r.error->span.line) + ":" + std::to_string(r.error->span.column);
}

TEST(Composer, DocumentsAndEmptyStreams) {
  // Empty text, a comment alone and blank lines alone hold no document, so no root comes back from
  // any of the three entry points, including the one that keeps empty documents.
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    EXPECT_TRUE(compose_documents(text).roots.empty()) << text;
    EXPECT_TRUE(compose_documents_keep_empty(text).roots.empty()) << text;
    EXPECT_TRUE(compose_file_documents(text, 3).roots.empty()) << text;
  }
  // A bare "---" is an empty document: dropped by default, but kept by
  // compose_documents_keep_empty as one null root with explicit_start set.
  EXPECT_TRUE(compose_documents("---\n").roots.empty());
  ComposeResult kept = compose_documents_keep_empty("---\n");
  ASSERT_EQ(kept.roots.size(), 1u);
  EXPECT_TRUE(kept.roots[0].is_null());
  EXPECT_TRUE(kept.roots[0].explicit_start);

  // Directives belong to the document they precede, so only the first root lists "YAML 1.2"; the
  // second is started by its own "---".
  std::vector<YamlNode> roots = compose_ok("%YAML 1.2\n---\na: 1\n---\nb\n");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].directives(), std::vector<std::string>{"YAML 1.2"});
  EXPECT_TRUE(roots[0].explicit_start);
  EXPECT_TRUE(roots[1].explicit_start);
  EXPECT_TRUE(roots[1].directives().empty());
  EXPECT_FALSE(compose_one("a: 1\n").explicit_start);
}

TEST(Composer, DocumentStartsSliceTheStream) {
  // Three documents: the first starts at offset 0 and is closed by "...", the second starts at its
  // %YAML directive, the third at its "---".
  std::string text = "a: 1\n# between\n...\n%YAML 1.2\n---\nb: 2\n---\nc\n";
  ComposeResult r = compose_documents(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.document_starts.size(), 3u);
  EXPECT_EQ(r.document_starts[0], 0u);
  // A document's start offset points at its first directive, not at its "---", so slicing the text
  // at these offsets keeps each directive with its document.
  EXPECT_EQ(text.substr(r.document_starts[1], 9), "%YAML 1.2");
  EXPECT_EQ(text.substr(r.document_starts[2], 3), "---");
  EXPECT_TRUE(r.roots[0].explicit_end);
  EXPECT_FALSE(r.roots[1].explicit_end);
}

TEST(Composer, EmptyDocumentsDroppedAreCounted) {
  // Four documents: the first "---" opens an empty one, the second opens "a: 1", and the two
  // trailing markers open two more empty ones. That gives 1 before and 2 after, all counted on the
  // one root that is kept.
  std::vector<YamlNode> roots = compose_ok("---\n---\na: 1\n---\n---\n");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].empty_documents_before(), 1u);
  EXPECT_EQ(roots[0].empty_documents_after(), 2u);
}

TEST(Composer, ByteOrderMarksBelongToTheDocumentTheyBegin) {
  // The stream's mark goes to the first document, here an empty one; each
  // later mark to the document (empty or not) whose first line it starts.
  std::vector<YamlNode> roots = compose_ok(
      "\xEF\xBB\xBF# c\n---\n---\n...\n\xEF\xBB\xBF---\n...\n# d\n\xEF\xBB\xBF" "a: 1\n"
      "\xEF\xBB\xBF---\n---\n\xEF\xBB\xBF---\n");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(roots[0].leading_bom);
  EXPECT_EQ(roots[0].empty_documents_before(), 3u);
  EXPECT_EQ(roots[0].empty_documents_after(), 3u);
  // The lists hold indexes among the dropped empty documents. Three are dropped before the
  // content, and the first (the stream's mark) and third carry a mark. Three are dropped after it,
  // and again the first and third carry one.
  EXPECT_EQ(roots[0].empty_documents()->boms_before, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(roots[0].empty_documents()->boms_after, (std::vector<uint32_t>{0, 2}));
  // After comment lines, the first document's own mark.
  std::vector<YamlNode> later = compose_ok("# c\n\xEF\xBB\xBF" "a: 1\n");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(later[0].leading_bom);
  // With no empty document dropped around the root, empty_documents() gives nothing at all rather
  // than zero counts.
  EXPECT_FALSE(later[0].empty_documents());
  // A mark on a comment line only is no document's.
  EXPECT_FALSE(compose_ok("# c\n\xEF\xBB\xBF# d\na: 1\n")[0].leading_bom);
}

TEST(Composer, SpansEndsAndProperties) {
  YamlNode root = compose_one("key: &a !t value\nother: 'q'  \nlast: [x, y]\n");
  const YamlNode& v = value_of(root, "key");
  EXPECT_EQ(v.span.line, 0u);
  EXPECT_EQ(v.span.column, 11u);  // the scalar, not its properties
  EXPECT_EQ(v.anchor(), "a");
  EXPECT_EQ(v.tag(), "!t");
  // end_column is exclusive: "value" occupies columns 11 to 15, so the end is 16.
  EXPECT_EQ(v.end_column, 16u);
  const YamlNode& q = value_of(root, "other");
  EXPECT_EQ(q.scalar_style, ScalarStyle::SingleQuoted);
  // The two spaces after 'q' lie outside the node.
  EXPECT_EQ(q.end_column, 10u);  // past the closing quote
  const YamlNode& flow = value_of(root, "last");
  EXPECT_EQ(flow.style, CollectionStyle::Flow);
  EXPECT_EQ(flow.end_line, 2u);
  EXPECT_EQ(flow.end_column, 12u);  // past the closing bracket
  std::string text = "k: [a, {b: c}]\n";
  YamlNode r2 = compose_one(text);
  const YamlNode& f2 = value_of(r2, "k");
  // span.offset and end_offset slice exactly the flow text, the nested mapping included, without
  // the line break.
  EXPECT_EQ(text.substr(f2.span.offset, f2.end_offset - f2.span.offset), "[a, {b: c}]");
}

TEST(Composer, DuplicateKeysStayAsPairs) {
  // The composer neither merges nor rejects a repeated key; both pairs stay in source order.
  YamlNode root = compose_one("a: 1\na: 2\n");
  ASSERT_EQ(root.pairs.size(), 2u);
  EXPECT_EQ(root.pairs[1].value.text, "2");
}

TEST(Composer, EmptyValuesSitAtTheirIndicator) {
  // An empty value has no text of its own, so its span is placed at the ":" or "-" that introduced
  // it.
  YamlNode root = compose_one("a:\nlist:\n  -\n  - x\n");
  const YamlNode& a = value_of(root, "a");
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(a.span.line, 0u);
  EXPECT_EQ(a.span.column, 1u);  // the ":"
  const YamlNode& item = value_of(root, "list").items[0];
  EXPECT_TRUE(item.is_null());
  EXPECT_EQ(item.span.line, 2u);
  EXPECT_EQ(item.span.column, 2u);  // the "-"
}

TEST(Composer, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a: &x 1\n---\nb: *x\n", "unknown alias: *x @2:3"},
      {"&x [*x]\n", "unknown alias: *x @0:4"},
      {"&a &b x\n", "a node cannot have two anchors @0:3"},
      {"a: &x 1\nb: &y *x\n", "an alias node cannot have an anchor or tag @1:6"},
  };
  // The first two cases show that an anchor is visible neither in a later document nor inside the
  // node it names.
  for (const Case& c : cases) EXPECT_EQ(compose_error(c.text), c.error) << c.text;
  // Two tags are not an error, unlike two anchors: the last one is kept.
  EXPECT_EQ(compose_one("!a !b x\n").tag(), "!b");
}

TEST(Composer, FlowEntriesAndMissingValues) {
  // A single pair inside a flow sequence becomes a flow mapping item, and a flow mapping key
  // written without ":" gets a null value.
  YamlNode root = compose_one("s: [a: b, c]\nm: {k}\n");
  const YamlNode& s = value_of(root, "s");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_TRUE(s.items[0].is_mapping());
  EXPECT_EQ(s.items[0].style, CollectionStyle::Flow);
  EXPECT_EQ(s.items[0].pairs[0].value.text, "b");
  const YamlNode& m = value_of(root, "m");
  ASSERT_EQ(m.pairs.size(), 1u);
  EXPECT_TRUE(m.pairs[0].value.is_null());
}

TEST(Composer, ExplicitKeyMayBeASequenceAtItsColumn) {
  // The sequences after "?" and ":" start at column 0, the column of the indicators themselves,
  // and are still taken as the key and the value.
  YamlNode root = compose_one("?\n- a\n- b\n:\n- c\n");
  ASSERT_EQ(root.pairs.size(), 1u);
  const MappingEntry& e = root.pairs[0];
  EXPECT_TRUE(e.key.explicit_key);
  ASSERT_TRUE(e.key.is_sequence());
  EXPECT_EQ(e.key.items.size(), 2u);
  ASSERT_TRUE(e.value.is_sequence());
  EXPECT_EQ(e.value.items[0].text, "c");
}

TEST(Composer, NestingLimit) {
  // The root counts as level 1: 1000 nested flow sequences are accepted.
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  ComposeResult a = compose_documents(ok);
  EXPECT_TRUE(a.ok()) << a.error->message;
  ComposeResult b = compose_documents(too_deep);
  ASSERT_FALSE(b.ok());
  // The scanner's own flow-level limit may report it first.
  EXPECT_NE(b.error->message.find("1000"), std::string::npos) << b.error->message;
  std::string block;  // 1000 nested block mappings and a scalar: 1001 levels
  // Mapping i is indented by 2*i spaces, so the last key sits at column 1998 and the scalar at
  // column 2000, one level past the limit.
  for (int i = 0; i < 1000; ++i) block += std::string(size_t(i) * 2, ' ') + "k:\n";
  block += std::string(2000, ' ') + "v\n";
  ComposeResult c = compose_documents(block);
  ASSERT_FALSE(c.ok());
  // Here the composer's own message is expected, not the scanner's.
  EXPECT_EQ(c.error->message, "maximum nesting depth (1000) exceeded");
}

TEST(Composer, RawBlockScalarText) {
  YamlNode root = compose_one("a: |\n  one\n  two\n\nb: >-\n  x\n");
  // raw keeps the block scalar from its indicator through its content lines, including the
  // trailing blank line.
  EXPECT_EQ(value_of(root, "a").comments().raw, "|\n  one\n  two\n\n");
  // The chomping indicator stays in raw.
  EXPECT_EQ(value_of(root, "b").comments().raw, ">-\n  x\n");
  YamlNode nested = compose_one("outer:\n  a: |\n    text\n  b: 1\n");
  // raw keeps the source indentation of the lines, four spaces here, not an indentation relative
  // to the key.
  EXPECT_EQ(value_of(value_of(nested, "outer"), "a").comments().raw, "|\n    text\n");
}

TEST(Composer, LineBreaksAndByteOrderMark) {
  YamlNode crlf = compose_one("a: 1\r\nb: xy\r\n");
  // "\r\n" counts as one line break and the "\r" is not part of the scalar, so "b: xy" ends at
  // column 5.
  EXPECT_EQ(value_of(crlf, "b").end_line, 1u);
  EXPECT_EQ(value_of(crlf, "b").end_column, 5u);
  // A bare "\r" also ends a line.
  YamlNode cr = compose_one("a: 1\rb: xy\r");
  EXPECT_EQ(value_of(cr, "b").end_line, 1u);
  std::vector<YamlNode> bom = compose_ok("\xEF\xBB\xBF" "a: xy\n");
  ASSERT_EQ(bom.size(), 1u);
  EXPECT_TRUE(bom[0].leading_bom);
  // The three mark bytes are not counted as columns: "xy" still ends at 5.
  EXPECT_EQ(value_of(bom[0], "a").end_column, 5u);
}

TEST(Composer, LayoutHints) {
  YamlNode root = compose_one("- - a\n-   b\n-\n  c\n");
  // "- - a" puts the inner sequence on its parent's dash line.
  EXPECT_TRUE(root.items[0].comments().compact);
  // The dash is at column 0 and "b" at column 4, so 4 - 0 - 1 = 3.
  EXPECT_EQ(root.items[1].value_pad, 3u);  // columns after "-", less one
  // A value on the line after its dash keeps that later line in its span.
  EXPECT_EQ(root.items[2].span.line, 3u);
  YamlNode key = compose_one("? a\n: b\n");
  EXPECT_TRUE(key.pairs[0].key.explicit_key);
}

TEST(Composer, FileIdIsStamped) {
  // The file id is written into every node's span, nested flow items included.
  ComposeResult r = compose_file_documents("a: [b]\n", 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.roots[0].span.file_id, 7u);
  EXPECT_EQ(r.roots[0].pairs[0].value.items[0].span.file_id, 7u);
}

}  // namespace
}  // namespace qf
