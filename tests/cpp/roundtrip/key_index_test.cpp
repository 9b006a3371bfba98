// The key index of large mappings: built only once lookups scanned about
// what a build costs (longer after builds that writes made useless before
// they paid off), dropped (with that count) by every way of reaching the
// entries for writing, kept by reads and writes of a value, grown by
// push_back and told of a removal, moved with its block, bounded in size,
// and a lookup through it finds what the scan finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

std::optional<size_t> find(const YamlNode& m, std::string_view text) {
  return last_entry_where(m, text, [&](const YamlNode& k) { return k.is_scalar() && k.text == text; });
}

// Misses until the lookups paid for an index; the index.
const KeyIndex* indexed(const YamlNode& m) {
  KeyIndexBuilds reads(true);
  for (size_t i = 0; i < kKeyIndexBuildAfter; ++i) EXPECT_EQ(find(m, "absent"), std::nullopt);
  return key_index_of(m);
}

std::optional<size_t> scan(const YamlNode& m, const std::function<bool(const YamlNode&)>& test) {
  for (size_t i = m.pairs.size(); i-- > 0;)
    if (test(std::as_const(m.pairs)[i].key)) return i;
  return std::nullopt;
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
      {"emplace_back", [](YamlNode& m) { m.pairs.emplace_back().key = YamlNode::scalar("k1"); }},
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
    // The count of scanned entries starts again: as many lookups again
    // before the next build.
    EXPECT_EQ(m.pairs.scanned(), 0u) << name;
    {
      KeyIndexBuilds reads(true);
      EXPECT_EQ(find(m, "absent"), std::nullopt) << name;
      EXPECT_EQ(m.pairs.index(), nullptr) << name;
    }
    // Writes drop a count alone too.
    YamlNode counted = big_mapping(64);
    EXPECT_EQ(find(counted, "absent"), std::nullopt);
    ASSERT_EQ(counted.pairs.scanned(), 64u) << name;
    write(counted);
    EXPECT_EQ(counted.pairs.scanned(), 0u) << name;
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

TEST(KeyIndex, PushBackGrowsItAcrossNewRoom) {
  YamlNode m = big_mapping(64);
  const KeyIndex* index = indexed(m);
  ASSERT_NE(index, nullptr);
  // Enough entries to move the block several times, each taken in.
  for (size_t i = 0; i < 500; ++i) {
    m.pairs.push_back(MappingEntry{YamlNode::scalar("n" + std::to_string(i)), YamlNode::scalar("v")});
    const MappingEntry again{YamlNode::scalar("k3"), YamlNode::scalar("w")};
    if (i % 50 == 0) m.pairs.push_back(again);
    ASSERT_EQ(m.pairs.index(), index) << i;
    ASSERT_EQ(index->entries(), m.pairs.size()) << i;
  }
  KeyIndexBuilds reads(true);
  EXPECT_EQ(key_index_of(m), index);
  EXPECT_EQ(find(m, "n0"), std::optional<size_t>(64));
  EXPECT_EQ(find(m, "n499"), std::optional<size_t>(m.pairs.size() - 1));
  EXPECT_EQ(find(m, "k3"), scan(m, [](const YamlNode& k) { return k.text == "k3"; }));
  EXPECT_EQ(find(m, "n500"), std::nullopt);
  // A copy of an entry of the list itself, pushed while the block is full.
  m.pairs.shrink_to_fit();
  (void)indexed(m);
  ASSERT_NE(m.pairs.index(), nullptr);
  ASSERT_EQ(m.pairs.size(), m.pairs.capacity());
  m.pairs.push_back(std::as_const(m.pairs)[0]);
  EXPECT_EQ(find(m, "k0"), std::optional<size_t>(m.pairs.size() - 1));
}

TEST(KeyIndex, BuiltOnlyOnceLookupsScannedWhatABuildCosts) {
  YamlNode m = big_mapping(64);
  KeyIndexBuilds reads(true);
  // Hits near the end scan little: many of them before a build.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(find(m, "k31"), std::optional<size_t>(63));
  EXPECT_EQ(m.pairs.index(), nullptr);
  EXPECT_EQ(m.pairs.scanned(), 40u);
  for (size_t i = 0; i + 1 < kKeyIndexBuildAfter; ++i) EXPECT_EQ(find(m, "absent"), std::nullopt);
  EXPECT_EQ(m.pairs.index(), nullptr);  // one miss short
  EXPECT_EQ(find(m, "absent"), std::nullopt);
  EXPECT_EQ(m.pairs.index(), nullptr);  // the count is taken before the scan
  EXPECT_EQ(find(m, "k0"), std::optional<size_t>(32));
  EXPECT_NE(m.pairs.index(), nullptr);
  // A small mapping counts nothing and keeps nothing.
  YamlNode small = big_mapping(kKeyIndexMinEntries - 2);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(find(small, "absent"), std::nullopt);
  EXPECT_EQ(small.pairs.index(), nullptr);
  EXPECT_EQ(small.pairs.scanned(), 0u);
}

TEST(KeyIndex, NoBuildOutsideAReadScopeOrBelowTheSize) {
  YamlNode small = big_mapping(kKeyIndexMinEntries - 2);
  EXPECT_EQ(indexed(small), nullptr);
  YamlNode m = big_mapping(64);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(find(m, "absent"), std::nullopt);  // counted, not built
  EXPECT_EQ(key_index_of(m), nullptr);
  {
    KeyIndexBuilds reads(true);
    KeyIndexBuilds edit(false);
    EXPECT_EQ(key_index_of(m), nullptr);
  }
  EXPECT_EQ(m.pairs.index(), nullptr);
  EXPECT_NE(indexed(m), nullptr);
  EXPECT_NE(key_index_of(m), nullptr);  // built once, used outside the scope too
}

TEST(KeyIndex, FindsWhatTheScanFinds) {
  // Duplicates, aliases, tagged and empty keys, and texts beside them; then
  // the same kinds pushed after the index was built.
  auto odd_keys = [](YamlNode& m, const std::string& suffix) {
    m.pairs.push_back(MappingEntry{YamlNode::alias("k3"), YamlNode::scalar("a" + suffix)});
    YamlNode tagged = YamlNode::scalar("x");
    tagged.set_tag("!t");
    m.pairs.push_back(MappingEntry{std::move(tagged), YamlNode::scalar("t" + suffix)});
    m.pairs.push_back(MappingEntry{YamlNode::null_at(Span{}), YamlNode::scalar("n" + suffix)});
    m.pairs.push_back(MappingEntry{YamlNode::scalar("k7"), YamlNode::scalar("late" + suffix)});
    m.pairs.push_back(MappingEntry{YamlNode::scalar("x"), YamlNode::scalar("plain x" + suffix)});
  };
  YamlNode m = big_mapping(80);
  odd_keys(m, "");
  using Test = std::function<bool(const YamlNode&)>;
  auto agree = [&](const char* when) {
    for (const std::string t : {"k0", "k3", "k7", "k39", "x", "", "absent"}) {
      const Test tests[] = {
          [&](const YamlNode& k) { return k.is_scalar() && k.text == t; },
          [&](const YamlNode& k) { return k.text == t; },
          [](const YamlNode& k) { return !k.is_scalar() || k.tag(); },
          [&](const YamlNode& k) { return !k.is_scalar() && k.text == t; },
      };
      for (const Test& test : tests) {
        KeyIndexBuilds reads(true);
        EXPECT_EQ(last_entry_where(m, t, test), scan(m, test)) << when << " " << t;
        ASSERT_NE(m.pairs.index(), nullptr) << when;
      }
    }
  };
  ASSERT_NE(indexed(m), nullptr);
  agree("built");
  for (int round = 0; round < 20; ++round) odd_keys(m, std::to_string(round));
  agree("pushed");
}

TEST(KeyIndex, FewLookupsBetweenDroppingWritesNeverBuild) {
  YamlNode m = big_mapping(400);
  KeyIndexBuilds reads(true);
  for (int round = 0; round < 50; ++round) {
    for (size_t i = 0; i + 1 < kKeyIndexBuildAfter; ++i) EXPECT_EQ(find(m, "absent"), std::nullopt);
    m.pairs[0].key = YamlNode::scalar("k" + std::to_string(round));
  }
  EXPECT_EQ(m.pairs.index(), nullptr);
  // Repeated lookups with no write between build it, once paid for.
  for (size_t i = 0; i < kKeyIndexBuildAfter; ++i) EXPECT_EQ(find(m, "absent"), std::nullopt);
  EXPECT_EQ(m.pairs.index(), nullptr);
  EXPECT_EQ(find(m, "absent"), std::nullopt);
  EXPECT_NE(m.pairs.index(), nullptr);
}

TEST(KeyIndex, DroppedBeforeItPaidOffTheNextBuildWaitsLonger) {
  YamlNode m = big_mapping(64);
  KeyIndexBuilds reads(true);
  auto misses_to_build = [&] {
    size_t misses = 0;
    while (m.pairs.index() == nullptr && misses < 10000) {
      EXPECT_EQ(find(m, "absent"), std::nullopt);
      ++misses;
    }
    return misses;  // the last one through the new index
  };
  auto rename_first = [&] { m.pairs[0].key = YamlNode::scalar("k0"); };
  for (unsigned level = 0; level <= kMaxBuildLevel + 1; ++level) {
    const unsigned at = std::min(level, kMaxBuildLevel);
    EXPECT_EQ(m.pairs.build_level(), at);
    EXPECT_EQ(misses_to_build(), (kKeyIndexBuildAfter << at) + 1) << level;
    rename_first();  // one miss served: not paid off
    EXPECT_EQ(m.pairs.build_level(), std::min(level + 1, kMaxBuildLevel)) << level;
    EXPECT_EQ(m.pairs.scanned(), 0u);
    EXPECT_EQ(m.pairs.index(), nullptr);
  }
  // Writes that find no index keep the level. An index pays off once the
  // scans it spared reach kKeyIndexPaidAfter times the entries: a miss
  // spares a whole scan, a hit near the end little.
  rename_first();
  EXPECT_EQ(m.pairs.build_level(), kMaxBuildLevel);
  auto serve = [&](size_t misses) {
    EXPECT_EQ(misses_to_build(), (kKeyIndexBuildAfter << kMaxBuildLevel) + 1);  // one miss served: 64
    for (int i = 0; i < 100; ++i) EXPECT_EQ(find(m, "k31"), std::optional<size_t>(63));  // 1 each
    for (size_t i = 0; i < misses; ++i) EXPECT_EQ(find(m, "absent"), std::nullopt);
    rename_first();
  };
  const size_t paying = (kKeyIndexPaidAfter * 64 - 64 - 100 + 63) / 64;
  serve(paying - 1);
  EXPECT_EQ(m.pairs.build_level(), kMaxBuildLevel);
  serve(paying);
  EXPECT_EQ(m.pairs.build_level(), 0u);
  EXPECT_EQ(misses_to_build(), kKeyIndexBuildAfter + 1);
  // A new block starts at 0.
  for (int i = 0; i < 3; ++i) {
    rename_first();
    (void)misses_to_build();
  }
  rename_first();
  ASSERT_GT(m.pairs.build_level(), 0u);
  m.pairs.shrink_to_fit();
  m.pairs.reserve(m.pairs.capacity() + 100);
  EXPECT_EQ(m.pairs.build_level(), 0u);
}

TEST(KeyIndex, RemovalKeepsItAndTheCount) {
  // Removals at random places, of duplicates, aliases, tagged and empty
  // keys and the last entry of a hash: after each, the index finds what
  // the scan finds for every text, the slots of removed hashes included.
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    YamlNode m = YamlNode::mapping();
    for (size_t i = 0; i < 300; ++i) {
      const size_t kind = rng() % 20;
      YamlNode key = YamlNode::scalar("k" + std::to_string(rng() % 150));
      if (kind == 0) key = YamlNode::alias("k3");
      if (kind == 1) key.set_tag("!t");
      if (kind == 2) key = YamlNode::null_at(Span{});
      m.pairs.push_back(MappingEntry{std::move(key), YamlNode::scalar(std::to_string(i))});
    }
    const KeyIndex* index = indexed(m);
    ASSERT_NE(index, nullptr);
    while (m.pairs.size() > 0) {
      const size_t at = rng() % m.pairs.size();
      const std::string value(std::string_view(std::as_const(m.pairs)[at].value.text));
      EXPECT_EQ(std::string_view(m.pairs.remove_at(at).value.text), value);
      if (m.pairs.size() < kKeyIndexMinEntries) break;
      ASSERT_EQ(m.pairs.index(), index) << seed;
      ASSERT_EQ(index->entries(), m.pairs.size()) << seed;
      if (m.pairs.size() % 7 != 0) continue;
      for (size_t t = 0; t < 150; t += 3) {
        const std::string text = "k" + std::to_string(t);
        for (const auto& test : std::initializer_list<std::function<bool(const YamlNode&)>>{
                 [&](const YamlNode& k) { return k.is_scalar() && k.text == text; },
                 [](const YamlNode& k) { return !k.is_scalar() || k.tag(); }}) {
          KeyIndexBuilds reads(true);
          ASSERT_EQ(last_entry_where(m, text, test), scan(m, test)) << seed << " " << text;
        }
      }
    }
  }
  // A block with no index keeps its count through a removal.
  YamlNode counted = big_mapping(64);
  EXPECT_EQ(find(counted, "absent"), std::nullopt);
  (void)counted.pairs.remove_at(10);
  EXPECT_EQ(counted.pairs.scanned(), 64u);
  EXPECT_EQ(counted.pairs.index(), nullptr);
}

TEST(KeyIndex, TwoReadersBuildingAtOnceShareOne) {
  for (int round = 0; round < 50; ++round) {
    YamlNode m = big_mapping(400);
    for (size_t i = 0; i < kKeyIndexBuildAfter; ++i) EXPECT_EQ(find(m, "absent"), std::nullopt);
    const KeyIndex* seen[2] = {nullptr, nullptr};
    std::optional<size_t> found[2];
    auto reader = [&](int r) {
      KeyIndexBuilds reads(true);
      seen[r] = key_index_of(m);
      found[r] = find(m, "k17");
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], m.pairs.index());
    EXPECT_EQ(found[0], std::optional<size_t>(217));
    EXPECT_EQ(found[1], std::optional<size_t>(217));
  }
}

TEST(KeyIndex, KeepsAFractionOfTheEntries) {
  for (size_t n : {32, 33, 48, 100, 1000, 5000}) {
    YamlNode m = big_mapping(n);
    const KeyIndex* index = indexed(m);
    ASSERT_NE(index, nullptr) << n;
    EXPECT_LE(index->bytes() * 6, n * sizeof(MappingEntry)) << n;
    for (size_t i = 0; i < n; ++i)
      m.pairs.push_back(MappingEntry{YamlNode::scalar("a" + std::to_string(i)), YamlNode::scalar("v")});
    EXPECT_LE(index->bytes() * 6, m.pairs.size() * sizeof(MappingEntry)) << n << " doubled by pushes";
  }
}

}  // namespace
}  // namespace qf
