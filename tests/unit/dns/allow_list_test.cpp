// The names left to the system's servers: what the configuration names stays, what the
// controller, peers and answers name is bounded in count and in name size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/allow_list.h"

namespace {

using core::AllowList;

TEST(AllowList, LearntHostsAreBoundedAndTheConfiguredStay) {
  struct Case {
    const char* name;
    std::size_t learnt;   // distinct hosts named from outside, in order
    std::size_t renamed;  // the first this many are named again after all the rest
  };
  const Case cases[] = {
      {"a few", 10, 0},
      {"exactly the bound", AllowList::kMaxLearnt, 0},
      {"a flood", 20000, 0},
      {"a flood, the first named again", 5000, 3},
  };
  const auto host = [](std::size_t i) { return "relay" + std::to_string(i) + ".example.net"; };
  for (const Case& c : cases) {
    AllowList list;
    ASSERT_TRUE(list.addConfigured("controller.example.com"));
    std::size_t givenUp = 0;
    for (std::size_t i = 0; i < c.learnt; ++i) {
      const AllowList::Learnt learnt = list.learn(host(i));
      EXPECT_TRUE(learnt.kept) << c.name;
      givenUp += learnt.givenUp ? 1 : 0;
    }
    for (std::size_t i = 0; i < c.renamed; ++i) list.learn(host(i));
    // A configured host named from outside stays configured and costs no learnt place.
    list.learn("controller.example.com");

    const std::size_t kept = std::min(c.learnt, AllowList::kMaxLearnt);
    EXPECT_EQ(kept, list.learntCount()) << c.name;
    EXPECT_EQ(c.learnt - kept + c.renamed, givenUp + c.renamed) << c.name;
    EXPECT_EQ(kept + 1, list.hosts().size()) << c.name;
    EXPECT_TRUE(list.contains("controller.example.com")) << c.name;
    EXPECT_TRUE(list.contains(host(c.learnt - 1))) << c.name << ": the newest stays";
    for (std::size_t i = 0; i < c.renamed; ++i) {
      EXPECT_TRUE(list.contains(host(i))) << c.name << ": named again, so recent";
    }
    if (c.learnt > AllowList::kMaxLearnt) {
      EXPECT_FALSE(list.contains(host(c.renamed))) << c.name << ": the oldest went";
    }
  }
}

TEST(AllowList, HostsThatAreNoNameAreRefused) {
  struct Case {
    std::string host;
    bool kept;
  };
  const Case cases[] = {
      {"", false},
      {std::string(AllowList::kMaxNameBytes, 'a'), true},
      {std::string(AllowList::kMaxNameBytes + 1, 'a'), false},
      {std::string(1 << 20, 'a'), false},
  };
  for (const Case& c : cases) {
    AllowList list;
    EXPECT_EQ(c.kept, list.learn(c.host).kept) << c.host.size() << " bytes";
    EXPECT_EQ(c.kept, list.contains(c.host)) << c.host.size() << " bytes";
    EXPECT_EQ(c.kept, list.addConfigured(c.host)) << c.host.size() << " bytes";
    EXPECT_EQ(c.kept ? 1u : 0u, list.hosts().size()) << c.host.size() << " bytes";
  }
}

TEST(AllowList, ClearForgetsEverything) {
  AllowList list;
  list.addConfigured("a.example");
  list.learn("b.example");
  list.clear();
  EXPECT_FALSE(list.contains("a.example"));
  EXPECT_FALSE(list.contains("b.example"));
  EXPECT_EQ(0u, list.learntCount());
}

}  // namespace
