// Which push kinds each topic of the push connection may carry, and the counted registrations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/push_topics.h"

namespace {

using core::PushTopics;

// Sets up one device, one user and two organisation topics in a single call, and two network
// topics registered once each, so a single unregisterTopic removes one of those.
PushTopics registration() {
  PushTopics topics;
  topics.setRegistration("dev/d1", "user/u1", {"org/o1", "org/o2"});
  topics.registerTopic("v2lans/n1");
  topics.registerTopic("dnsv2lans/n1");
  return topics;
}

TEST(PushTopics, EachKindIsAdmittedOnlyOnItsOwnTopic) {
  struct Case {
    const char* topic;
    PushType kind;
    bool admitted;
  };
  // Pairs each topic with kinds it must carry and kinds it must refuse. A network's v2lans topic
  // carries dnsv2lans pushes as well, so kind and topic prefix need not be equal.
  const std::vector<Case> cases = {
      {"dev/d1", PushType::SIP, true},
      {"dev/d1", PushType::LINK_ERROR, true},
      {"dev/d1", PushType::devices, true},
      // What another device can post to the device topic through the relay must not pass as
      // the controller's own organisation, network or user changes.
      {"dev/d1", PushType::orgs, false},
      {"dev/d1", PushType::v2lans, false},
      {"dev/d1", PushType::dnsv2lans, false},
      {"dev/d1", PushType::users, false},
      {"dev/d1", PushType::UNKNOWN, false},
      {"user/u1", PushType::users, true},
      {"user/u1", PushType::SIP, false},
      {"user/u1", PushType::orgs, false},
      {"org/o1", PushType::orgs, true},
      {"org/o2", PushType::orgs, true},
      {"org/o2", PushType::devices, false},
      {"org/o2", PushType::SIP, false},
      {"v2lans/n1", PushType::v2lans, true},
      {"v2lans/n1", PushType::dnsv2lans, true},
      {"dnsv2lans/n1", PushType::dnsv2lans, true},
      {"v2lans/n1", PushType::SIP, false},
      {"v2lans/n1", PushType::orgs, false},
      {"v2lans/n2", PushType::v2lans, false},  // a network this device did not register
      {"dev/d2", PushType::SIP, false},        // another device's topic
      {"elsewhere", PushType::devices, false},
  };
  const PushTopics topics = registration();
  for (const Case& c : cases) {
    EXPECT_EQ(topics.admits(c.topic, c.kind), c.admitted) << c.topic << " " << c.kind._to_string();
  }
}

TEST(PushTopics, UnregisteredNetworkTopicAndClearedRegistrationAdmitNothing) {
  PushTopics topics = registration();
  EXPECT_EQ(topics.unregisterTopic("v2lans/n1"), PushTopics::Release::Removed);
  EXPECT_FALSE(topics.admits("v2lans/n1", PushType::v2lans));
  // The only registration is already gone, so a further release reports Unknown and does not take
  // the count below zero.
  EXPECT_EQ(topics.unregisterTopic("v2lans/n1"), PushTopics::Release::Unknown);
  topics.clearRegistration();
  EXPECT_FALSE(topics.admits("dev/d1", PushType::SIP));
  EXPECT_FALSE(topics.admits("org/o1", PushType::orgs));
  // No user topic: no user push is admitted anywhere, the empty topic included.
  topics.setRegistration("dev/d1", "", {});
  // An unset user topic is stored as an empty string, which would equal the empty topic in a plain
  // comparison, so it has to be ruled out explicitly.
  EXPECT_FALSE(topics.admits("", PushType::users));
  EXPECT_FALSE(topics.admits("dev/d1", PushType::users));
}

TEST(PushTopics, RegistrationsAreCountedPerTopic) {
  PushTopics topics;
  // Returns true only when the count goes from 0 to 1; the repeat below raises it to 2 and returns
  // false.
  EXPECT_TRUE(topics.registerTopic("v2lans/n1"));
  EXPECT_FALSE(topics.registerTopic("v2lans/n1"));
  EXPECT_EQ(topics.registrations("v2lans/n1"), 2);
  // The count falls from 2 to 1, so the topic stays registered and is listed once, however often
  // it was registered. Only the release that reaches 0 returns Removed.
  EXPECT_EQ(topics.unregisterTopic("v2lans/n1"), PushTopics::Release::Kept);
  EXPECT_EQ(topics.registered(), std::vector<std::string>{"v2lans/n1"});
  EXPECT_EQ(topics.unregisterTopic("v2lans/n1"), PushTopics::Release::Removed);
  EXPECT_TRUE(topics.registered().empty());
  EXPECT_EQ(topics.registrations("v2lans/n1"), 0);
}

TEST(PushTopics, FiltersMatchAsTheBrokerDoes) {
  struct Case {
    const char* filter;
    const char* topic;
    bool matches;
  };
  // Filters follow the MQTT wildcard rules. A + stands for exactly one level, even an empty one as
  // in org//x. A # covers all remaining levels and the parent itself, so org/# matches org, but it
  // counts only as the last level. Levels are compared whole: org/o1 does not match org/o10.
  const std::vector<Case> cases = {
      {"org/o1", "org/o1", true},     {"org/o1", "org/o10", false},  {"org/+", "org/o1", true},
      {"org/+", "org/o1/x", false},   {"org/#", "org", true},        {"org/#", "org/o1/x", true},
      {"org/#", "orgs/o1", false},    {"+/o1", "org/o1", true},      {"org/+/x", "org//x", true},
      {"#", "anything/at/all", true}, {"org/#/x", "org/a/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PushTopics::matches(c.filter, c.topic), c.matches) << c.filter << " " << c.topic;
  }
  PushTopics topics;
  // Organisation entries are filters, not just literal topics: admits has to apply the wildcard,
  // so org/o1/# lets orgs pushes through on org/o1/proxies but not on org/o2.
  topics.setRegistration("dev/d1", "user/u1", {"org/o1/#"});
  EXPECT_TRUE(topics.admits("org/o1/proxies", PushType::orgs));
  EXPECT_FALSE(topics.admits("org/o2", PushType::orgs));
}

}  // namespace
