// The key index of large mappings: every way of reaching the entries for
// writing drops it, reads and writes of a value keep it, it moves with its
// block, and a lookup through it finds what the scan finds.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roundtrip/ast.hpp"
#include "roundtrip/key_index.hpp"
#include "roundtrip/paths.hpp"

namespace qf {
namespace {

YamlNode big_mapping(size_t n) {
  YamlNode m = YamlNode::mapping();
  for (size_t i = 0; i < n; ++i)
    m.pairs.push_back(MappingEntry{YamlNode::scalar("k" + std::to_string(i % (n / 2))), YamlNode::scalar("v")});
  return m;
}

const KeyIndex* indexed(const YamlNode& m) {
  KeyIndexBuilds reads(true);
  return key_index_of(m);
}

TEST(KeyIndex, EveryWriteAccessToTheEntriesDropsIt) {
  using Write = std::function<void(YamlNode&)>;
  const std::vector<std::pair<const char*, Write>> writes = {
      {"operator[]", [](YamlNode& m) { m.pairs[3].key = YamlNode::scalar("other"); }},
      {"at", [](YamlNode& m) { (void)m.pairs.at(3); }},
      {"begin", [](YamlNode& m) { (void)m.pairs.begin(); }},
      {"end", [](YamlNode& m) { (void)m.pairs.end(); }},
      {"data", [](YamlNode& m) { (void)m.pairs.data(); }},
      {"front", [](YamlNode& m) { (void)m.pairs.front(); }},
      {"back", [](YamlNode& m) { (void)m.pairs.back(); }},
      {"push_back", [](YamlNode& m) { m.pairs.push_back(MappingEntry{}); }},
      {"pop_back", [](YamlNode& m) { m.pairs.pop_back(); }},
      {"insert", [](YamlNode& m) { m.pairs.insert(std::as_const(m.pairs).begin(), MappingEntry{}); }},
      {"erase", [](YamlNode& m) { m.pairs.erase(std::as_const(m.pairs).begin()); }},
      {"resize", [](YamlNode& m) { m.pairs.resize(m.pairs.size()); }},
      {"reserve", [](YamlNode& m) { m.pairs.reserve(1); }},
      {"shrink_to_fit", [](YamlNode& m) { m.pairs.shrink_to_fit(); }},
      {"swap", [](YamlNode& m) {
         NodeList<MappingEntry> other;
         m.pairs.swap(other);
         m.pairs.swap(other);
         (void)m.pairs.begin();
       }},
      {"take_entries", [](YamlNode& m) {
         NodeList<MappingEntry> other;
         other.take_entries(m.pairs);
         m.pairs.take_entries(other);
       }},
      {"copy assign", [](YamlNode& m) { m.pairs = NodeList<MappingEntry>(m.pairs); }},
      {"non-const path step to a key", [](YamlNode& m) {
         std::vector<YamlNode> roots;
         roots.push_back(std::move(m));
         EXPECT_NE(lookup_path(roots, {PathSegment::key_node_step("k1")}), nullptr);
         m = std::move(roots[0]);
       }},
  };
  for (const auto& [name, write] : writes) {
    YamlNode m = big_mapping(64);
    ASSERT_NE(indexed(m), nullptr) << name;
    ASSERT_NE(m.pairs.index(), nullptr) << name;
    write(m);
    EXPECT_EQ(m.pairs.index(), nullptr) << name;
  }
}

TEST(KeyIndex, ValueWritesReadsAndMovesKeepIt) {
  YamlNode m = big_mapping(64);
  const KeyIndex* index = indexed(m);
  ASSERT_NE(index, nullptr);
  m.pairs.value_at(5) = YamlNode::scalar("w");
  std::vector<YamlNode> roots;
  roots.push_back(std::move(m));  // the block moves with its index
  EXPECT_NE(lookup_path(roots, {PathSegment::key_step("k1")}), nullptr);  // a value, for writing
  (void)std::as_const(roots[0]).pairs[3];
  EXPECT_EQ(indexed(roots[0]), index);
}

TEST(KeyIndex, NoBuildOutsideAReadScopeOrBelowTheSize) {
  YamlNode small = big_mapping(kKeyIndexMinEntries - 2);
  EXPECT_EQ(indexed(small), nullptr);
  YamlNode m = big_mapping(64);
  EXPECT_EQ(key_index_of(m), nullptr);
  {
    KeyIndexBuilds reads(true);
    KeyIndexBuilds edit(false);
    EXPECT_EQ(key_index_of(m), nullptr);
  }
  EXPECT_NE(indexed(m), nullptr);
  EXPECT_NE(key_index_of(m), nullptr);  // built once, used outside the scope too
}

TEST(KeyIndex, FindsWhatTheScanFinds) {
  // Duplicates, aliases, tagged and empty keys, and texts beside them.
  YamlNode m = big_mapping(80);
  m.pairs.push_back(MappingEntry{YamlNode::alias("k3"), YamlNode::scalar("a")});
  YamlNode tagged = YamlNode::scalar("x");
  tagged.set_tag("!t");
  m.pairs.push_back(MappingEntry{std::move(tagged), YamlNode::scalar("t")});
  m.pairs.push_back(MappingEntry{YamlNode::null_at(Span{}), YamlNode::scalar("n")});
  m.pairs.push_back(MappingEntry{YamlNode::scalar("k7"), YamlNode::scalar("late")});
  using Test = std::function<bool(const YamlNode&)>;
  for (const std::string t : {"k0", "k3", "k7", "k39", "x", "", "absent"}) {
    const Test tests[] = {
        [&](const YamlNode& k) { return k.is_scalar() && k.text == t; },
        [&](const YamlNode& k) { return k.text == t; },
        [](const YamlNode& k) { return !k.is_scalar() || k.tag(); },
    };
    for (const Test& test : tests) {
      std::optional<size_t> scan;
      for (size_t i = m.pairs.size(); i-- > 0 && !scan;)
        if (test(std::as_const(m.pairs)[i].key)) scan = i;
      KeyIndexBuilds reads(true);
      EXPECT_EQ(last_entry_where(m, t, test), scan) << t;
      ASSERT_NE(m.pairs.index(), nullptr);
    }
  }
}

}  // namespace
}  // namespace qf
