// Write-back plans on hand-built include trees: which files a save rewrites,
// their texts, and the refusals that come before anything is written.
#include <gtest/gtest.h>

#include <variant>

#include "helpers.hpp"
#include "roundtrip/edit.hpp"
#include "roundtrip/node_edits.hpp"
#include "roundtrip/write_back.hpp"

namespace qf {
namespace {

using test::compose_ok;

// Returns the value of the first scalar key equal to `key`. On a miss it records a test failure
// and returns a shared static node so the test can go on. Anything written to that node lasts
// across calls.
YamlNode& value_at(YamlNode& mapping, std::string_view key) {
  for (MappingEntry& e : mapping.pairs)
    if (e.key.is_scalar() && e.key.text == key) return e.value;
  ADD_FAILURE() << "no key " << key;
  static YamlNode none;
  return none;
}

// The root of an included file's first document, recorded as the `!include`
// that read it.
YamlNode included(std::string_view text, uint32_t id, std::string target) {
  // The text is composed as file `id`, with an empty mapping standing in when it holds no
  // document. The attached record of directive, target and id ties the subtree to that file for
  // write-back.
  ComposeResult r = compose_file_documents(text, id);
  EXPECT_TRUE(r.ok());
  YamlNode root = r.roots.empty() ? YamlNode::mapping() : std::move(r.roots.front());
  root.set_source(IncludeSource{"!include", std::move(target), id});
  return root;
}

// The record carries no file id, so the content belongs to no listed file and may only be written
// as its directive.
YamlNode directive_value(std::string_view tag, std::string target, YamlNode content) {
  content.set_source(IncludeSource{std::string(tag), std::move(target), std::nullopt});
  return content;
}

// main.yaml includes a.yaml (which includes b.yaml) and holds a secret, an
// environment value and a directory listing.
struct Tree {
  // The seven top-level keys of the main text. The second item of `list` is a secret in flow
  // style.
  static constexpr const char* kMain =
      "# main\nname: app   # kept\ninc: !include a.yaml\npw: !secret db\nhome: !env_var HOME\n"
      "all: !include_dir_list conf\nlist: [1, !secret db]\n";
  static constexpr const char* kA = "x: 1\nnested: !include b.yaml\n";
  static constexpr const char* kB = "- b1\n- b2\n";
  RoundTripDocument doc;
  Tree() {
    // `files` and `texts` are parallel, indexed by the file ids passed to included(): 0 for main,
    // 1 for a, 2 for b, 3 for the listed conf file.
    doc.docs = compose_ok(kMain);
    doc.source = kMain;
    doc.files = {"main.yaml", "a.yaml", "b.yaml", "conf/one.yaml"};
    doc.texts = {kMain, kA, kB, "k: v\n"};
    YamlNode& root = doc.docs[0];
    YamlNode a = included(kA, 1, "a.yaml");
    // b's tree is put into a before a is moved into the root, so b ends up as a's `nested` value.
    value_at(a, "nested") = included(kB, 2, "b.yaml");
    value_at(root, "inc") = std::move(a);
    YamlNode secret = YamlNode::mapping();
    secret.pairs.push_back({YamlNode::scalar("user"), YamlNode::scalar("hunter2")});
    value_at(root, "pw") = directive_value("!secret", "db", std::move(secret));
    value_at(root, "home") = directive_value("!env_var", "HOME", YamlNode::scalar("/root", ScalarStyle::SingleQuoted));
    YamlNode listing = YamlNode::sequence();
    // The listed document is composed as file 3, and then its record is removed.
    listing.items.push_back(included("k: v\n", 3, ""));
    listing.items[0].set_source(std::nullopt);  // documents of a listing carry no record
    value_at(root, "all") = directive_value("!include_dir_list", "conf", std::move(listing));
    value_at(root, "list").items[1] = directive_value("!secret", "db", YamlNode::scalar("hunter2"));
  }
  // Each accessor walks down from the root on every call, so it finds the current node after a
  // value has been replaced.
  YamlNode& root() { return doc.docs[0]; }
  YamlNode& a() { return value_at(root(), "inc"); }
  YamlNode& b() { return value_at(a(), "nested"); }
};

// Sets the plain style and the modified mark, so the scalar is rendered from its new text instead
// of the loaded one.
void set_text(YamlNode& node, std::string text) {
  node.text = std::move(text);
  node.scalar_style = ScalarStyle::Plain;
  node.edit_comments().modified = true;
}

// A WritePlan holds either an error or the planned writes. Here an error fails the test and yields
// an empty list.
std::vector<PlannedWrite> plan_ok(const WritePlan& p) {
  if (const auto* e = std::get_if<WriteBackError>(&p)) {
    ADD_FAILURE() << e->message;
    return {};
  }
  return std::get<std::vector<PlannedWrite>>(p);
}

// Turns a plan into path and byte pairs, in plan order, so a whole plan can be compared with one
// expected list.
std::vector<std::pair<std::string, std::string>> writes(const WritePlan& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PlannedWrite& w : plan_ok(p)) out.emplace_back(w.path, std::string(w.bytes()));
  return out;
}

using Writes = std::vector<std::pair<std::string, std::string>>;

// With no edits, saving in place plans nothing, and saving to a new path writes the loaded main
// text verbatim. plan_include_files rewrites every file read by !include from its loaded text.
TEST(WriteBack, AnUnchangedDocumentWritesNothingOrItsLoadedText) {
  Tree t;
  EXPECT_TRUE(writes(plan_save(t.doc, std::nullopt)).empty());
  EXPECT_EQ(writes(plan_save(t.doc, "out.yaml")), (Writes{{"out.yaml", Tree::kMain}}));
  EXPECT_EQ(writes(plan_include_files(t.doc)),
            (Writes{{"a.yaml", Tree::kA}, {"b.yaml", Tree::kB}}));  // listed files are not written
}

TEST(WriteBack, EachFileIsRewrittenForItsOwnEditsOnly) {
  Tree t;
  // An edit inside a.yaml, which is file 1.
  set_text(value_at(t.a(), "x"), "2");
  // The change stops at b.yaml's record; the main text shows the directive.
  EXPECT_FALSE(main_text_changed(t.doc));
  EXPECT_EQ(render_document(t.doc), Tree::kMain);
  // Only a.yaml is written, and it keeps its own `!include b.yaml` line.
  EXPECT_EQ(writes(plan_save(t.doc, std::nullopt)), (Writes{{"a.yaml", "x: 2\nnested: !include b.yaml\n"}}));

  Tree nested;
  // An edit two includes deep. plan_save writes b.yaml only. plan_include_files also writes a.yaml
  // from its loaded text.
  set_text(nested.b().items[1], "changed");
  EXPECT_EQ(writes(plan_save(nested.doc, std::nullopt)), (Writes{{"b.yaml", "- b1\n- changed\n"}}));
  EXPECT_EQ(writes(plan_include_files(nested.doc)),
            (Writes{{"a.yaml", Tree::kA}, {"b.yaml", "- b1\n- changed\n"}}));

  // A root-level edit as well: the main text first, written with every
  // directive as written and no included, secret or environment content.
  set_text(value_at(nested.root(), "name"), "other");
  // Writing the main text needs a path, taken here from origin. The main file is planned before
  // b.yaml.
  nested.doc.origin = "main.yaml";
  const std::string main_text =
      "# main\nname: other   # kept\ninc: !include a.yaml\npw: !secret db\nhome: !env_var HOME\n"
      "all: !include_dir_list conf\nlist: [1, !secret db]\n";
  EXPECT_EQ(writes(plan_save(nested.doc, std::nullopt)),
            (Writes{{"main.yaml", main_text}, {"b.yaml", "- b1\n- changed\n"}}));
  // With no origin and no target path, the main-text edit cannot be placed, so the plan fails with
  // NeedsPath.
  nested.doc.origin.reset();
  auto p = plan_save(nested.doc, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<WriteBackError>(p));
  EXPECT_EQ(std::get<WriteBackError>(p).kind, WriteBackError::Kind::NeedsPath);
  EXPECT_EQ(std::get<WriteBackError>(p).message, "save() needs a path: this document was not loaded from a file");
}

// The whole document is an include, so docs[0] is a.yaml's root itself. Editing it leaves the main
// text as the bare directive, and a.yaml keeps its head comment.
TEST(WriteBack, AWholeDocumentIncludeLeavesTheMainTextAlone) {
  RoundTripDocument doc;
  doc.source = "!include a.yaml\n";
  doc.files = {"main.yaml", "a.yaml"};
  doc.texts = {std::string(*doc.source), "# a\nk: 1\n"};
  doc.docs.push_back(included("# a\nk: 1\n", 1, "a.yaml"));
  set_text(doc.docs[0].pairs[0].value, "2");
  EXPECT_FALSE(main_text_changed(doc));
  EXPECT_EQ(render_document(doc), "!include a.yaml\n");
  EXPECT_EQ(writes(plan_save(doc, std::nullopt)), (Writes{{"a.yaml", "# a\nk: 2\n"}}));
  // Deleting a whole document drops the kept text: a root-level change.
  doc.source.reset();
  // With no kept source text there is nothing left to copy, so the main text counts as changed.
  EXPECT_TRUE(main_text_changed(doc));
}

// Each case edits content that no !include read from a file. Both plans refuse with Unwritable,
// name the directive as tag and target, and report main.yaml, where the directive sits.
TEST(WriteBack, EditsThatBelongToNoFileAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* what;
    void (*edit)(Tree&);
    const char* directive;
  };
  const Case cases[] = {
      {"inside a secret", [](Tree& t) { set_text(value_at(value_at(t.root(), "pw"), "user"), "x"); }, "!secret db"},
      {"an environment value itself",
       [](Tree& t) {
         // Here the node that carries the record is changed itself. The change is therefore also
         // marked as one to its content.
         set_text(value_at(t.root(), "home"), "x");
         mark_content_edited(value_at(t.root(), "home"));
       },
       "!env_var HOME"},
      {"a secret in flow",
       [](Tree& t) {
         set_text(value_at(t.root(), "list").items[1], "x");
         mark_content_edited(value_at(t.root(), "list").items[1]);
       },
       "!secret db"},
      {"an entry taken out of a secret",
       [](Tree& t) {
         // Index 0 is the secret mapping's only entry, `user`.
         const size_t first[] = {0};
         EXPECT_FALSE(delete_mapping_entries(t.root(), value_at(t.root(), "pw"), first));
       },
       "!secret db"},
      {"a directory listing", [](Tree& t) { set_text(value_at(value_at(t.root(), "all").items[0], "k"), "w"); },
       "!include_dir_list conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    // This edit in a.yaml could be written, yet the refusal still leaves no write planned.
    set_text(value_at(t.a(), "x"), "2");  // a writable edit too: still nothing is planned
    c.edit(t);
    // Both plans must refuse in the same way.
    for (const WritePlan& p : {plan_save(t.doc, "out.yaml"), plan_include_files(t.doc)}) {
      ASSERT_TRUE(std::holds_alternative<WriteBackError>(p));
      const WriteBackError& e = std::get<WriteBackError>(p);
      EXPECT_EQ(e.kind, WriteBackError::Kind::Unwritable);
      EXPECT_EQ(e.message, std::string("cannot write back an edit inside '") + c.directive +
                               "': only the main text and files read by !include are written");
      EXPECT_EQ(e.file, "main.yaml");
    }
  }
  // A secret inside an included file is reported with that file.
  Tree t;
  // The secret now sits inside a.yaml, so the refusal reports that file rather than main.yaml.
  value_at(t.a(), "x") = directive_value("!secret", "s", YamlNode::scalar("v"));
  mark_content_edited(value_at(t.a(), "x"));
  auto p = plan_save(t.doc, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<WriteBackError>(p));
  EXPECT_EQ(std::get<WriteBackError>(p).file, "a.yaml");
}

TEST(WriteBack, AMarkThatLeavesADirectiveAsItWasIsNoEdit) {
  // A field set and put back leaves the mark: neither the including file
  // nor the content (of no file, or of the included file) changed.
  Tree t;
  for (const char* key : {"inc", "pw", "home", "all"}) {
    YamlNode& n = value_at(t.root(), key);
    // The directive fields are set to their loaded state, and an anchor is set and then cleared.
    // The modified mark stays, but the fields compare equal, so nothing counts as edited.
    n.extra().source->directive_fields = IncludedRootFields{};  // as loaded: no anchor, no comments
    n.set_anchor("a");
    n.edit_comments().modified = true;
    n.set_anchor(std::nullopt);
  }
  // The flow secret is marked too, without any change.
  value_at(t.root(), "list").items[1].edit_comments().modified = true;
  EXPECT_FALSE(main_text_changed(t.doc));
  EXPECT_TRUE(writes(plan_save(t.doc, std::nullopt)).empty());
  EXPECT_EQ(writes(plan_include_files(t.doc)), (Writes{{"a.yaml", Tree::kA}, {"b.yaml", Tree::kB}}));

  // An edit of a directive's own field is the including file's alone.
  value_at(t.root(), "inc").edit_comments().inline_ = "note";
  const std::string main_text =
      "# main\nname: app   # kept\ninc: !include a.yaml # note\npw: !secret db\nhome: !env_var HOME\n"
      "all: !include_dir_list conf\nlist: [1, !secret db]\n";
  t.doc.origin = "main.yaml";
  EXPECT_EQ(writes(plan_save(t.doc, std::nullopt)), (Writes{{"main.yaml", main_text}}));
}

// An alias is written only where its anchor lies earlier in the same file. Each case must be
// refused by both plans, and the error names the file the alias would go to.
TEST(WriteBack, AnAliasItsFileWouldNotReadIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* what;
    void (*edit)(Tree&);
    const char* message;
    const char* file;
  };
  const Case cases[] = {
      {"an alias in an included file to an anchor of the main text",
       [](Tree& t) {
         // The anchor is in main.yaml, but the alias goes into a.yaml.
         value_at(t.root(), "name").set_anchor("n");
         make_alias_in_place(value_at(t.a(), "x"), "n");
       },
       "cannot write back alias '*n' in a.yaml: anchor '&n' is defined in main.yaml, but the alias would be "
       "written in a.yaml; an alias can only refer to an anchor of its own file",
       "a.yaml"},
      {"an alias in the main text to an anchor of an included file",
       [](Tree& t) {
         // The anchor is in a.yaml, but the alias goes into main.yaml's flow list.
         value_at(t.a(), "x").set_anchor("x");
         make_alias_in_place(value_at(t.root(), "list").items[0], "x");
       },
       "cannot write back alias '*x' in main.yaml: anchor '&x' is defined in a.yaml, but the alias would be "
       "written in main.yaml; an alias can only refer to an anchor of its own file",
       "main.yaml"},
      {"an alias of no anchor",
       [](Tree& t) { make_alias_in_place(t.b().items[1], "nowhere"); },
       "cannot write back alias '*nowhere' in b.yaml: no anchor '&nowhere' is defined before it in that file",
       "b.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    t.doc.origin = "main.yaml";
    c.edit(t);
    for (const WritePlan& p : {plan_save(t.doc, std::nullopt), plan_include_files(t.doc)}) {
      ASSERT_TRUE(std::holds_alternative<WriteBackError>(p));
      const WriteBackError& e = std::get<WriteBackError>(p);
      EXPECT_EQ(e.kind, WriteBackError::Kind::Unwritable);
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.file, c.file);
    }
  }
  // Within one file an alias is written.
  Tree t;
  // The alias goes in before the anchor in code order. In the file, item 0 precedes item 1, so the
  // anchor is defined first. Item 0 is marked so that its new anchor is rendered.
  make_alias_in_place(t.b().items[1], "b");
  t.b().items[0].set_anchor("b");
  t.b().items[0].edit_comments().modified = true;
  EXPECT_EQ(writes(plan_save(t.doc, std::nullopt)), (Writes{{"b.yaml", "- &b b1\n- *b\n"}}));
}

// main.yaml includes b.yaml, whose root is itself a directive: the node's
// record chains b.yaml's record to that directive's.
TEST(WriteBack, AChainOfDirectivesWritesEachFileItsOwnText) {
  // Builds an outer record for b.yaml (id 1) that carries b's root anchor and head comment. The
  // record chains the inner directive that b.yaml's root holds, and the content is placed at key
  // `c` of the main text.
  auto make = [](IncludeSource inner, YamlNode content) {
    RoundTripDocument doc;
    doc.source = "c: !include b.yaml\n";
    doc.docs = compose_ok(*doc.source);
    doc.files = {"main.yaml", "b.yaml", "c.yaml"};
    // b.yaml has no loaded text, so it can only be rendered from its record: head comment, anchor,
    // then the inner directive.
    doc.texts = {std::string(*doc.source), std::nullopt, "x: 1\n"};  // b.yaml rendered from its record
    IncludeSource outer{"!include", "b.yaml", 1};
    IncludedRootFields own;
    own.anchor = "an";
    own.comments.head.push_back(HeadComment{"b"});
    outer.included_root = std::move(own);
    outer.inner.push_back(std::move(inner));
    content.set_source(std::move(outer));
    value_at(doc.docs[0], "c") = std::move(content);
    return doc;
  };
  YamlNode c = included("x: 1\n", 2, "c.yaml");
  // c.yaml's record is copied out and taken off the content, so it is stored only as the inner
  // link of the chain.
  IncludeSource to_c = *c.source();
  c.set_source(std::nullopt);
  RoundTripDocument doc = make(to_c, std::move(c));
  set_text(value_at(value_at(doc.docs[0], "c"), "x"), "2");
  EXPECT_EQ(render_document(doc), *doc.source);
  // plan_save writes only the file that holds the edit. plan_include_files also writes b.yaml,
  // rendered from its record.
  EXPECT_EQ(writes(plan_save(doc, std::nullopt)), (Writes{{"c.yaml", "x: 2\n"}}));
  EXPECT_EQ(writes(plan_include_files(doc)), (Writes{{"b.yaml", "# b\n&an !include c.yaml\n"}, {"c.yaml", "x: 2\n"}}));

  // When the inner directive is not an !include, b.yaml is written as that directive. An edit to
  // its content is refused and reported against b.yaml.
  for (const char* tag : {"!secret", "!env_var", "!include_dir_named"}) {
    SCOPED_TRACE(tag);
    RoundTripDocument held = make(IncludeSource{tag, "s", std::nullopt}, compose_ok("user: hunter2\n")[0]);
    EXPECT_EQ(writes(plan_include_files(held)), (Writes{{"b.yaml", std::string("# b\n&an ") + tag + " s\n"}}));
    set_text(value_at(value_at(held.docs[0], "c"), "user"), "x");
    for (const WritePlan& p : {plan_save(held, std::nullopt), plan_include_files(held)}) {
      ASSERT_TRUE(std::holds_alternative<WriteBackError>(p));
      const WriteBackError& e = std::get<WriteBackError>(p);
      EXPECT_EQ(e.kind, WriteBackError::Kind::Unwritable);
      EXPECT_EQ(e.message, std::string("cannot write back an edit inside '") + tag +
                               " s': only the main text and files read by !include are written");
      EXPECT_EQ(e.file, "b.yaml");
    }
  }
}

TEST(WriteBack, OneFileIncludedTwice) {
  auto make = [] {
    RoundTripDocument doc;
    doc.source = "p: !include c.yaml\nq: !include c.yaml\nr: 1\n";
    doc.docs = compose_ok(*doc.source);
    // Each include registers its own copy of the file, with ids 1 and 2.
    doc.files = {"main.yaml", "c.yaml", "c.yaml"};  // read (and registered) once per include
    doc.texts = {std::string(*doc.source), "v: 1\n", "v: 1\n"};
    value_at(doc.docs[0], "p") = included("v: 1\n", 1, "c.yaml");
    value_at(doc.docs[0], "q") = included("v: 1\n", 2, "c.yaml");
    // q's record gets its own place, so that the error can tell the two includes apart.
    value_at(doc.docs[0], "q").extra().source->at = DirectivePlace{0, 1};
    return doc;
  };
  RoundTripDocument one = make();
  // Only p's copy is edited. q's copy would be written from its loaded text, which gives two
  // versions, so both plans refuse.
  set_text(value_at(value_at(one.docs[0], "p"), "v"), "2");
  // The unchanged copy reads its loaded text, in either plan: two versions.
  for (auto p : {plan_save(one, std::nullopt), plan_include_files(one)}) {
    ASSERT_TRUE(std::holds_alternative<WriteBackError>(p));
    EXPECT_EQ(std::get<WriteBackError>(p).message,
              "'c.yaml' is included more than once with conflicting edits (included at main.yaml, line 1 and at "
              "main.yaml, line 2): make the same edit at every place, or include the file once; write-back cannot "
              "store two different versions of one file");
  }

  // Nothing of the file edited: another edit saves.
  RoundTripDocument other = make();
  // An edit outside c.yaml saves normally, as the main text only.
  set_text(value_at(other.docs[0], "r"), "2");
  EXPECT_EQ(writes(plan_save(other, "out.yaml")),
            (Writes{{"out.yaml", "p: !include c.yaml\nq: !include c.yaml\nr: 2\n"}}));

  // The same edit at both places yields one write of c.yaml.
  RoundTripDocument equal = make();
  set_text(value_at(value_at(equal.docs[0], "p"), "v"), "2");
  set_text(value_at(value_at(equal.docs[0], "q"), "v"), "2");
  EXPECT_EQ(writes(plan_save(equal, std::nullopt)), (Writes{{"c.yaml", "v: 2\n"}}));
  EXPECT_EQ(writes(plan_include_files(equal)), (Writes{{"c.yaml", "v: 2\n"}}));

  // Different edits make a Conflict, reported against the shared file.
  RoundTripDocument differ = make();
  set_text(value_at(value_at(differ.docs[0], "p"), "v"), "2");
  set_text(value_at(value_at(differ.docs[0], "q"), "v"), "3");
  auto p = plan_save(differ, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<WriteBackError>(p));
  EXPECT_EQ(std::get<WriteBackError>(p).kind, WriteBackError::Kind::Conflict);
  EXPECT_EQ(std::get<WriteBackError>(p).file, "c.yaml");
}

// The file holds only a comment with no final newline. An empty mapping stands in at the
// directive, and synthetic entries are appended to it.
TEST(WriteBack, AFileWithoutADocumentKeepsItsCommentsAboveTheNewContent) {
  RoundTripDocument doc;
  doc.source = "e: !include empty.yaml\n";
  doc.docs = compose_ok(*doc.source);
  doc.files = {"main.yaml", "empty.yaml"};
  doc.texts = {std::string(*doc.source), "# nothing yet"};
  YamlNode empty = YamlNode::mapping();  // stands in at the directive, in main.yaml
  empty.set_source(IncludeSource{"!include", "empty.yaml", 1});
  YamlNode key = YamlNode::scalar("k");
  key.synthetic = true;
  YamlNode v = YamlNode::scalar("v");
  v.synthetic = true;
  append_mapping_entry(empty, std::move(key), std::move(v));
  value_at(doc.docs[0], "e") = std::move(empty);
  // A newline is inserted after the kept comment, and the new entries follow it.
  EXPECT_EQ(writes(plan_save(doc, std::nullopt)), (Writes{{"empty.yaml", "# nothing yet\nk: v\n"}}));
}

// The loaded text from the given offset onward is appended after the new first document. A new
// text without a final newline, such as the block scalar, gets one first. With no offset, only the
// new text is written.
TEST(WriteBack, LaterDocumentsOfAFileFollowItsNewFirstDocument) {
  const std::string loaded = "a: 1\n# between\n---\nb: 2\n...\n";
  const uint64_t second = loaded.find("# between");
  EXPECT_EQ(splice_first_document("a: 9\n", loaded, second, true), "a: 9\n# between\n---\nb: 2\n...\n");
  EXPECT_EQ(splice_first_document("a: |-\n  x", loaded, second, true), "a: |-\n  x\n# between\n---\nb: 2\n...\n");
  EXPECT_EQ(splice_first_document("a: 9\n", loaded, std::nullopt, true), "a: 9\n");
  // Blank lines that ended the first document stay, once.
  const std::string blanks = "a: 1\n\n \r\n---\nb: 2\n";
  const uint64_t marker = blanks.find("---");
  EXPECT_EQ(splice_first_document("a: 9\n", blanks, marker, true), "a: 9\n\n\n---\nb: 2\n");
  EXPECT_EQ(splice_first_document("a: 9\n\n", blanks, marker, true), "a: 9\n\n\n---\nb: 2\n");
  EXPECT_EQ(splice_first_document("a: 9", blanks, marker, true), "a: 9\n\n\n---\nb: 2\n");
  // With the last argument false and no offset, an empty file gives just the new text. A
  // comment-only file keeps its comment in front.
  EXPECT_EQ(splice_first_document("a: 9\n", "", std::nullopt, false), "a: 9\n");
  EXPECT_EQ(splice_first_document("a: 9\n", "# c\n", std::nullopt, false), "# c\na: 9\n");
}

// A document that has no files list has no include records, so plan_include_files refuses with
// NoIncludes.
TEST(WriteBack, DocumentsLoadedWithoutIncludesHaveNoIncludedFiles) {
  RoundTripDocument doc;
  doc.source = "a: 1\n";
  doc.docs = compose_ok(*doc.source);
  auto p = plan_include_files(doc);
  ASSERT_TRUE(std::holds_alternative<WriteBackError>(p));
  EXPECT_EQ(std::get<WriteBackError>(p).kind, WriteBackError::Kind::NoIncludes);
  EXPECT_EQ(std::get<WriteBackError>(p).message, "document was not loaded with OPT_INCLUDES; nothing to write back");
}

// No writer puts the content of a directive on disk: block and flow, keys'
// values, sequence items and roots are written as their directives.
TEST(WriteBack, EveryWriterWritesDirectivesNotTheirContent) {
  Tree t;
  // Every node is marked modified and rendered from the tree. The output still shows only
  // directives: no secret, environment or included content.
  test::mark_all_modified(t.root());
  const std::string out = render_document(t.doc);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("/root"), std::string::npos) << out;
  EXPECT_EQ(out.find("x: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("list: [1, !secret db]"), std::string::npos) << out;

  // emit_root on a hand-built sequence whose items are directives, rendered in block style and
  // then in flow style.
  YamlNode seq = YamlNode::sequence();
  seq.items.push_back(directive_value("!secret", "s", compose_ok("user: hunter2\npass: x\n")[0]));
  seq.items.push_back(directive_value("!env_var", "V", YamlNode::scalar("hunter2")));
  seq.edit_comments().modified = true;
  EXPECT_EQ(emit_root(seq, NullStyle::Default, false), "- !secret s\n- !env_var V\n");
  seq.style = CollectionStyle::Flow;
  EXPECT_EQ(emit_root(seq, NullStyle::Default, false), "[!secret s, !env_var V]\n");
}

}  // namespace
}  // namespace qf
