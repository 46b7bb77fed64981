/*
 * Checks how a list of IPv4 networks is put into a normal form and how the prefix tree counts its
 * entries and reports them. Both sides share one idea: when a network's next level is completely
 * listed, it is folded into a range of lengths on the network above. The list tests compare whole
 * results, order included, while the tree tests insert prefixes first and then look at the count
 * or at what the walk passes to its callback.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/network_list_utils.h"
#include "runtime/pfx_tree.h"

namespace core {
namespace {

// Used in failure messages only. It marks invalid entries, since two entries may differ in that
// flag alone.
std::string describeNetworks(const std::vector<Cidr>& list) {
  std::string text;
  for (const auto& c : list) {
    text += c.address + "/" + std::to_string(c.prefixLength) + (c.valid ? "" : "(invalid)") + " ";
  }
  return text;
}

TEST(NetworkList, CleanupCases) {
  struct Case {
    const char* name;
    std::vector<Cidr> input;
    std::vector<Cidr> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"duplicates and host bits collapse",
       {{"10.0.0.0", 24, true}, {"10.0.0.0", 24, true}, {"10.0.0.7", 24, true}},
       {{"10.0.0.0", 24, true}}},
      {"sorted, neighbours not joined",
       {{"10.0.1.0", 24, true}, {"10.0.0.0", 24, true}},
       {{"10.0.0.0", 24, true}, {"10.0.1.0", 24, true}}},
      {"filled level reported as a length range",
       {{"10.0.0.0", 23, true}, {"10.0.0.0", 24, true}, {"10.0.1.0", 24, true}},
       {{"10.0.0.0", 23, true}, {"10.0.0.0", 24, true}}},
      {"contained network kept",
       {{"10.0.0.0", 8, true}, {"10.1.0.0", 16, true}},
       {{"10.0.0.0", 8, true}, {"10.1.0.0", 16, true}}},
      {"two filled levels",
       {{"10.0.0.0", 23, true},
        {"10.0.0.0", 24, true},
        {"10.0.1.0", 24, true},
        {"10.0.0.0", 25, true},
        {"10.0.0.128", 25, true},
        {"10.0.1.0", 25, true},
        {"10.0.1.128", 25, true}},
       {{"10.0.0.0", 23, true}, {"10.0.0.0", 24, true}, {"10.0.0.0", 25, true}}},
      {"gap in the level below: deeper blocks on their own",
       {{"10.0.0.0", 23, true},
        {"10.0.0.0", 25, true},
        {"10.0.0.128", 25, true},
        {"10.0.1.0", 24, true}},
       // 10.0.0.0/24 itself is not listed, so the /24 level does not count as filled.
       {{"10.0.0.0", 23, true},
        {"10.0.0.0", 25, true},
        {"10.0.0.128", 25, true},
        {"10.0.1.0", 24, true}}},
      {"unfilled level",
       {{"10.0.0.0", 23, true}, {"10.0.1.0", 24, true}},
       {{"10.0.0.0", 23, true}, {"10.0.1.0", 24, true}}},
      {"default route and hosts",
       {{"1.2.3.4", 32, true}, {"0.0.0.0", 0, true}, {"255.255.255.255", 32, true}},
       {{"0.0.0.0", 0, true}, {"1.2.3.4", 32, true}, {"255.255.255.255", 32, true}}},
      {"invalid entries last, unchanged, in input order",
       {{"junk", 99, false}, {"10.0.0.5", 8, true}, {"fe80::1", 64, false}},
       {{"10.0.0.0", 8, true}, {"junk", 99, false}, {"fe80::1", 64, false}}},
      {"unusable valid entries carried, never turned into 0.0.0.0",
       {{"10.0.0.x", 8, true}, {"10.0.0.0", 33, true}, {"10.0.0.0", 8, true}},
       {{"10.0.0.0", 8, true}, {"10.0.0.x", 8, true}, {"10.0.0.0", 33, true}}},
  };
  for (const auto& c : cases) {
    const auto result = NetworkListUtils::CleanupIPRange(c.input);
    EXPECT_EQ(result, c.expected) << c.name << ": got " << describeNetworks(result);
  }
}

TEST(PfxTree, InsertCountsNewPrefixesOnly) {
  auto tree = pfx_tree_new();
  pfx_prefix p;
  p.address = 0x0a000000u;
  EXPECT_EQ(pfx_tree_insert(tree.get(), &p, 8), 1);
  EXPECT_EQ(pfx_tree_insert(tree.get(), &p, 8), 0);
  EXPECT_EQ(pfx_tree_insert(tree.get(), &p, 16), 1);
  // IPv4 lengths end at 32, so 33 is refused with the same 0 as a duplicate and leaves the count
  // at two: the /8 and the /16 at one address are separate entries.
  EXPECT_EQ(pfx_tree_insert(tree.get(), &p, 33), 0);
  EXPECT_EQ(tree->count, 2u);
  // Freeing also clears the caller's pointer.
  pfx_tree_free(tree);
  EXPECT_EQ(tree, nullptr);
}

TEST(PfxTree, WalkCanRunTwice) {
  auto tree = pfx_tree_new();
  for (uint32_t a : {0x0a000000u, 0x0a000100u}) {
    pfx_prefix p;
    p.address = a;
    pfx_tree_insert(tree.get(), &p, 24);
  }
  // The parent goes in after its halves, so the folding must not depend on the order of insertion.
  pfx_prefix parent;
  parent.address = 0x0a000000u;
  pfx_tree_insert(tree.get(), &parent, 23);
  // A walk must leave the tree as it found it. Marks left behind by the first round would change
  // what the second one reports.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> seen;
    pfx_tree_walk(
        tree.get(),
        [](const pfx_prefix* prefix, int low, int high, void* context) {
          static_cast<std::vector<std::string>*>(context)->push_back(
              std::to_string(prefix->address) + ":" + std::to_string(low) + "-" +
              std::to_string(high));
        },
        &seen);
    // 167772160 is 0x0a000000, or 10.0.0.0. Its two /24 halves fill the level below the /23, so
    // there is a single report and none for the halves.
    EXPECT_EQ(seen, std::vector<std::string>{"167772160:23-24"}) << "round " << round;
  }
}

}  // namespace
}  // namespace core
