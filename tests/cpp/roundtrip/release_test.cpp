// Releasing a source tree allocates nothing: trees are released while a
// failed allocation unwinds, where any allocation that fails ends the
// process. This binary's operator new can be made to fail on demand.
#include <gtest/gtest.h>

#include <string>

#include "../refusing_new.hpp"
#include "../small_stack.hpp"
#include "helpers.hpp"
#include "roundtrip/ast.hpp"

namespace qf {
namespace {

using test::attempts_while_refused;
using test::g_refuse_new;

// Mappings and sequences inside each other, keys that are collections,
// anchors, tags, comments and long texts, 900 levels deep at the end.
std::string mixed_document() {
  std::string text = "# head\n";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    text += "key_" + n + ": &a" + n + " # note\n";
    text += "  list: [" + n + ", !t {k: [x, y]}, '" + std::string(40, 'q') + "']\n";
    text += "  ? [complex, {key: " + n + "}]\n  : {nested: {deeper: [1, [2, [3]]]}}\n";
  }
  text += "deep: " + std::string(900, '[') + "leaf" + std::string(900, ']') + "\n";
  return text;
}

TEST(TreeRelease, ReleasingTreesOfEveryShapeAllocatesNothing) {
  test::run_on_small_stack([] {
    std::vector<YamlNode> roots = test::compose_ok(mixed_document());
    ASSERT_EQ(roots.size(), 1u);
    YamlNode copy(roots[0]);
    YamlNode shared = YamlNode::mapping();
    for (int i = 0; i < 3; ++i) {
      YamlNode item = YamlNode::sequence();
      item.items.push_back(YamlNode::scalar("x"));
      item.items.push_back(YamlNode::scalar(std::string(30, 'y')));
      item.set_tag("!shared");
      shared.pairs.push_back({YamlNode::scalar("k" + std::to_string(i)), std::move(item)});
    }
    for (size_t i = 1; i < shared.pairs.size(); ++i) shared.pairs[i].value.share_extra(shared.pairs[0].value);
    YamlNode chain = YamlNode::scalar("leaf");  // deeper than any text composes
    for (int i = 0; i < 100000; ++i) {
      YamlNode parent = (i % 2) ? YamlNode::sequence() : YamlNode::mapping();
      if (parent.is_sequence()) parent.items.push_back(std::move(chain));
      else parent.pairs.push_back({std::move(chain), YamlNode::scalar("v")});
      chain = std::move(parent);
    }

    EXPECT_EQ(attempts_while_refused([&] { roots.clear(); }), 0);
    EXPECT_EQ(attempts_while_refused([&] { drop_node_tree(std::move(copy)); }), 0);
    EXPECT_EQ(attempts_while_refused([&] { YamlNode gone(std::move(shared)); }), 0);
    EXPECT_EQ(attempts_while_refused([&] { YamlNode gone(std::move(chain)); }), 0);
  });
}

TEST(TreeRelease, ATreeIsReleasedWhileAFailedAllocationUnwinds) {
  // The composed tree is released by the unwinding, with operator new still
  // refusing: no terminate, and the bad_alloc arrives here.
  std::vector<YamlNode> roots = test::compose_ok(mixed_document());
  bool caught = false;
  try {
    YamlNode held = std::move(roots[0]);
    g_refuse_new = true;
    std::string grows(100, 'x');
    grows.reserve(1000);
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  g_refuse_new = false;
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace qf
