// Releasing a value tree allocates nothing, at any depth: trees are released
// while a failed allocation unwinds, where an allocation that fails must not
// end the process. This binary's operator new can be made to fail on demand.
#include <gtest/gtest.h>

#include <string>

#include "../refusing_new.hpp"
#include "../small_stack.hpp"
#include "decode/value.hpp"

namespace qf {
namespace {

using test::attempts_while_refused;
using test::g_refuse_new;

// `depth` levels of mappings, tag boxes and sequences in turn, each level
// with leaves (a long text among them) beside the way down; the way down is
// a key at every third mapping, a value elsewhere.
Value deep_mixed(size_t depth) {
  Value v = Value::string(std::string(40, 'x'));
  for (size_t i = 0; i < depth; ++i) {
    switch (i % 3) {
      case 0: {
        PairList pairs;
        pairs.emplace_back(Value::string("k"), Value::integer(1));
        if (i % 9 == 0) pairs.emplace_back(std::move(v), Value::string(std::string(30, 'y')));
        else pairs.emplace_back(Value::string(std::string(30, 'y')), std::move(v));
        pairs.emplace_back(Value::string("z"), Value::null());
        v = Value::mapping(std::move(pairs));
        break;
      }
      case 1:
        v = Value::tagged("!t", std::move(v));
        break;
      default: {
        ValueList items;
        items.push_back(Value::string(std::string(30, 'w')));
        items.push_back(std::move(v));
        items.push_back(Value::integer(2));
        v = Value::sequence(std::move(items));
        break;
      }
    }
  }
  return v;
}

TEST(ValueRelease, ReleasingTreesOfAnyDepthAllocatesNothing) {
  test::run_on_small_stack([] {
    for (size_t depth : {10, 64, 65, 200, 50'000}) {
      Value v = deep_mixed(depth);
      Value copy = deep_copy_value(v);
      EXPECT_EQ(attempts_while_refused([&] { Value gone = std::move(v); }), 0) << depth;
      EXPECT_EQ(attempts_while_refused([&] { drop_value_tree(std::move(copy)); }), 0) << depth;
    }
    Value wide = Value::mapping();
    for (int i = 0; i < 1000; ++i) wide.pairs().emplace_back(Value::integer(i), deep_mixed(100));
    EXPECT_EQ(attempts_while_refused([&] { Value gone = std::move(wide); }), 0);
  });
}

}  // namespace
}  // namespace qf
