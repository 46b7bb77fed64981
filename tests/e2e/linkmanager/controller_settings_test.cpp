// The controller's settings take effect when it gives them, without a restart. Both services
// start from a saved configuration that names a STUN server no one can resolve (every direct
// link would fail on it) and manages a resolv.conf of the test; the login's metadata gives an
// empty STUN list and Dns.ResolverBackend "none". The link comes up at once, the resolv.conf
// is never touched, and the service says which back end it took.
#include <sys/stat.h>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

class ControllerSettingsTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lcs", 115, 116); }

  // The saved configuration: what the service runs with until the controller's answer.
  Json::Value savedSections(const Side& side) const {
    Json::Value s = sections(side);
    s["LinkManager"]["Stun"].append("stun.invalid:19302");
    s["Dns"]["ResolverBackend"] = "resolv.conf";
    return s;
  }

  void moreSections(Json::Value& sections) const override {
    // The controller's copy keeps the test's file too, so that nothing can reach the host's.
    sections["Dns"]["ResolvConfPath"] = resolvConf_;
  }

  testsupport::TempDir resolvDir_;
  std::string resolvConf_ = resolvDir_.file("resolv.conf");
};

TEST_F(ControllerSettingsTest, ALoginsSettingsApplyWithoutARestart) {
  const std::string original = "# the machine's own\nnameserver 192.0.2.53\n";
  std::ofstream(resolvConf_) << original;
  // b answers for names of the organisation: a's resolver has names to hand to the system.
  Json::Value dns(Json::objectValue);
  Json::Value device(Json::objectValue);
  device["vexoIp"] = sides_[1].ipv4;
  device["user"] = sides_[1].user;
  device["dnsConfig"]["tunnel"] = true;
  device["dnsConfig"]["useSuffix"] = true;
  device["dnsConfig"]["dnsHostnames"].append("*.corp.test");
  dns["dns"]["dnsDevices"].append(device);
  dns["dns"]["v2lanTopics"] = Json::Value(Json::arrayValue);
  controller_->setState(dns);

  Json::Value metadata(Json::objectValue);
  metadata["metadata"] = sections(sides_[0]);
  ASSERT_EQ(metadata["metadata"]["Dns"]["ResolverBackend"].asString(), "none");
  ASSERT_EQ(metadata["metadata"]["LinkManager"]["Stun"].size(), 0u);
  controller_->setState(metadata);
  for (Side& side : sides_) {
    side.fixture = std::make_unique<ServiceFixture>();
    side.fixture->writeConfig(savedSections(side));
    launch(side);
  }
  for (const Side& side : sides_) ASSERT_NO_FATAL_FAILURE(waitForTunnel(side));
  ASSERT_TRUE(waitFor([&] { return subscribedDevices() >= 2; }, 60s)) << logs();

  // The link is made with the controller's (empty) STUN list, not the saved one.
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
  for (const Side& side : sides_) {
    const std::string log = output(side) + readFile(side.fixture->file("logs/orvane.log"));
    EXPECT_EQ(log.find("GetIpByHostname failed: stun.invalid"), std::string::npos)
        << side.name << logs();
    // The back end follows the setting: switched when the metadata came (or picked that way
    // when it came before the resolver's start).
    EXPECT_TRUE(log.find("DNS configuration back end: none") != std::string::npos ||
                log.find("DNS configuration back end none replaces") != std::string::npos)
        << side.name << logs();
  }
  // The organisation said "none": the file is as it was, and no copy of it was made.
  EXPECT_EQ(readFile(resolvConf_), original);
  struct stat st {};
  EXPECT_NE(::stat((resolvConf_ + ".orvane-saved").c_str(), &st), 0);
}

}  // namespace
}  // namespace orvane::test
