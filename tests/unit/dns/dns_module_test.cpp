// The DNS module on the real kernel with fakes of Server, Push, LinkManager and Tap: the login
// configuration, the answers 226 and 228, pushes, link events and the blocked-gateway tick,
// the dns_mapping answers, and the refusal of hostile names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "dns/dns_module.h"
#include "linkmanager/engine_control_requests.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/enums.h"
#include "runtime/os/linux_secure_storage.h"
#include "support/child_process.h"
#include "support/dns/dns_module_fixture.h"
#include "support/dns/recording_dns_configuration.h"
#include "support/session/session_fakes.h"

namespace {

using core::ModuleType;
using orvane::test::askDns;
using orvane::test::dnsDevice;
using orvane::test::gatewayLinkEvent;
using orvane::test::Seen;
using orvane::test::SessionFakes;
using std::chrono::seconds;

// Tests pair this address with the UUID dev-a and the next one with dev-b. A known gateway is
// looked up by address and UUID together, so kGwB under another UUID is a different key, which the
// blocked-gateway tests depend on.
const std::string kGwA = "100.64.0.2";
const std::string kGwB = "100.64.0.3";

// Builds the part that a login and the controller's later answer have in common. Both arrays are
// created before anything is appended, so an empty argument gives an empty list in the
// configuration and not a missing member.
Json::Value dnsConfiguration(const std::vector<Json::Value>& devices,
                             const std::vector<std::string>& topics) {
  Json::Value c(Json::objectValue);
  c["dnsDevices"] = Json::Value(Json::arrayValue);
  for (const auto& d : devices) c["dnsDevices"].append(d);
  c["v2lanTopics"] = Json::Value(Json::arrayValue);
  for (const auto& t : topics) c["v2lanTopics"].append(t);
  return c;
}

// Wraps a push as the module receives it: the message travels as JSON text inside the parameters,
// so the module has to parse it itself. The message is taken by value, so adding contextType
// leaves the caller's object unchanged and one body can be sent under several kinds.
Json::Value push(const std::string& kind, Json::Value message) {
  message["contextType"] = kind;
  Json::Value params(Json::objectValue);
  params["topic"] = "org/1";
  params["message"] = Json::FastWriter().write(message);
  return params;
}

// Derives from the recording configuration, so that config_ can point at either kind and a test
// without support needs no other fixture.
class UnsupportedConfiguration : public testsupport::RecordingDnsConfiguration {
 protected:
  bool doIsSupported() override { return false; }
};

class DnsModuleTest : public ::testing::Test {
 protected:
  // Builds a new kernel with a new module for the test. Four of the Dns settings below are
  // overwritten whatever the caller gave; the blocked-links timer is kept when given, which lets a
  // test choose 1 for real ticks or -1 as a wrong value. Anything the test scripts for the fakes
  // has to come after this call, because fakes_ does not exist before it.
  void start(Json::Value overrides = Json::Value(Json::objectValue), bool supported = true) {
    // Numbers the storage files within one process, while the process id separates processes
    // running at the same time. A second start in the same test therefore begins without the
    // address and mask the first one saved.
    static std::atomic<int> counter{0};
    const int port = testsupport::freePort(true);
    overrides["Dns"]["DnsPort"] = port;
    overrides["Dns"]["OrvaneDnsResolveIp"] = "127.0.0.1";
    overrides["Dns"]["ListenSocketRetries"] = 1;
    overrides["Dns"]["DnsPollTimeoutMs"] = 200;
    if (!overrides["Dns"].isMember("DnsBlockedLinksTimer")) {
      overrides["Dns"]["DnsBlockedLinksTimer"] = 100000;  // tests post the tick themselves
    }
    const std::string storage =
        "securedDns-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".json";
    // Kept so that a test can open the same file through a storage object of its own and see what
    // the module really saved.
    storageFile_ = storage;
    // The factory holds copies of the file name and the flag, because the map given to
    // SessionFakes keeps it beyond this function's local variables. Through the captured this it
    // also fills in config_ and dns_ when the module is built.
    auto factory = [this, storage, supported](core::CfxHandle* handle) {
      core::DnsModule::Parts parts;
      parts.storage = std::make_unique<core::os::LinuxSecureStorage>(storage);
      // Both arms have to end in one type: the unique_ptr to the derived class converts to the
      // pointer to the recording base, which the variable declares.
      std::unique_ptr<testsupport::RecordingDnsConfiguration> config =
          supported ? std::make_unique<testsupport::RecordingDnsConfiguration>()
                    : std::make_unique<UnsupportedConfiguration>();
      // The raw pointer has to be taken before the move below, since the module owns the
      // configuration from then on and the local pointer is left empty.
      config_ = config.get();
      parts.configuration = std::move(config);
      auto module = std::make_unique<core::DnsModule>(handle, std::move(parts));
      dns_ = module.get();
      return module;
    };
    fakes_ = std::make_unique<SessionFakes>(
        "", std::map<int, core::FxLib::ModuleFactory>{{ModuleType::Dns, factory}}, overrides);
    // A real login makes the module ask for host names, so a successful but empty answer is ready
    // for tests that do not care about them. Tests that do care script the same action again
    // before their login.
    fakes_->script(ModuleType::Server, core::server_action::kGetHostnameConfiguration, true,
                   Json::Value(Json::objectValue));
  }

  // Ends the kernel and the module with it. From here on dns_ and config_ point at destroyed
  // objects, so nothing may look through them after the reset.
  void TearDown() override { fakes_.reset(); }

  // Sends one request and returns its answer, so effects the module has before it answers can be
  // checked right away. What it does later, such as handling another module's reply, needs waitFor
  // or settle first. The sender defaults to the UI; pushes, link events and tunnel notifications
  // name the module they come from.
  Seen ask(int action, const Json::Value& params, int from = ModuleType::UI) {
    return askDns(*fakes_, action, params, from);
  }
  // Everything queued for the module before has been handled once this returns (906 does
  // nothing and, unlike the status request 905, is not a priority action).
  void settle() {
    // A failed ASSERT leaves this helper and not the test that called it, so the test goes on to
    // its own checks after a failure here.
    ASSERT_EQ(ask(core::dns_action::kRefresh, Json::Value()).action, core::dns_action::kRefresh);
  }
  // Gives the requests a fake has seen up to now, in order. The list may still grow, so tests call
  // waitFor before they index into it, and settle before they claim that a request was not sent.
  std::vector<Seen> requests(int module, int action) { return fakes_->requests(module, action); }
  static bool eventuallyTrue(const std::function<bool()>& pred) {
    return orvane::test::eventually(pred, seconds(20));
  }
  // The count is the total since the start, not since the previous call: a test that has waited
  // for one link request waits for two to see the next one.
  bool waitFor(int module, int action, std::size_t count) {
    return fakes_->waitForRequests(module, action, count, seconds(20));
  }

  // A complete login in which this device's tunnel address is the loopback address. A DNS device
  // with that same address is therefore this device's own entry, which the tests of a gateway's
  // own names and of links to itself build on.
  Json::Value login(const std::vector<Json::Value>& devices,
                    const std::vector<std::string>& topics) {
    Json::Value p = dnsConfiguration(devices, topics);
    p["Ipv4"] = "127.0.0.1";
    p["Netmask"] = "255.0.0.0";
    p["dnsServerAddress"] = "100.100.100.101";
    p["gateway"] = false;
    return p;
  }
  // Reads the names last handed to the system resolver, in the order given; several tests compare
  // that order as well as the content.
  std::vector<std::string> appliedNames() {
    std::vector<std::string> names;
    for (const auto& d : config_->domains()) names.push_back(d.name);
    return names;
  }

  // Declared before fakes_, so it is constructed before a module can write its storage file and
  // destroyed after the last module is gone.
  orvane::test::TempWorkDir dir_;
  std::string storageFile_;
  std::unique_ptr<SessionFakes> fakes_;
  // Neither this pointer nor config_ owns anything: the kernel owns the module, and the module
  // owns the configuration. Both are null until the factory first runs, and a later start sets
  // them anew.
  core::DnsModule* dns_ = nullptr;
  testsupport::RecordingDnsConfiguration* config_ = nullptr;
};

TEST_F(DnsModuleTest, LoginConfigurationFillsTheViewAndAsksForLinksAndHostNames) {
  start();
  // Has to be scripted before the login is sent, because the login is what makes the module ask.
  // Of the two names, the second carries quotes and a shell command and must be dropped while the
  // first is kept.
  fakes_->script(ModuleType::Server, core::server_action::kGetHostnameConfiguration, true, [] {
    Json::Value c(Json::objectValue);
    c["hostnameIpsV4_6"]["api.orvane.io"]["v4"] = "1.2.3.4";
    c["hostnameIpsV4_6"]["api.orvane.io"]["v6"] = "::1";
    c["hostnameIpsV4_6"]["a\";touch /tmp/x;\""]["v4"] = "6.6.6.6";
    return c;
  }());
  // The three names take three ways: Corp.Example is applied in lower case, *.lab keeps its
  // wildcard, and "bad name" is refused for its space. That leaves the two domains expected in the
  // settings answer further down.
  Json::Value p =
      login({dnsDevice(kGwA, "dev-a", {"Corp.Example", "*.lab", "bad name"})}, {"a", "b"});
  // Subnets of both families are given, because one family alone yields no route request at all.
  // They come out as a single request with two routes, the IPv4 one first.
  p["dnsSubnetV4"]["base"] = "100.80.0.0";
  p["dnsSubnetV4"]["mask"] = 16;
  p["dnsSubnetV6"]["base"] = "fd00:1::";
  p["dnsSubnetV6"]["mask"] = 64;
  // The range runs from .0 to .255, which is 256 addresses on an aligned boundary. It becomes one
  // route whose prefix is 32 - 8 = 24 bits, checked below.
  p["gatewayIps"][0]["from"] = "10.0.0.0";
  p["gatewayIps"][0]["to"] = "10.0.0.255";
  const Seen answer = ask(core::dns_action::kApplyConfiguration, p);
  EXPECT_TRUE(answer.status);

  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 1));
  const Json::Value link =
      requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink)[0].params;
  EXPECT_EQ(link["address"].asString(), kGwA);
  // The link is for plain DNS: port 53, with 17 being the IP protocol number of UDP.
  EXPECT_EQ(link["port"].asInt(), 53);
  EXPECT_EQ(link["transport"].asInt(), 17);
  ASSERT_TRUE(waitFor(ModuleType::Push, core::push_action::kRegisterTopic, 2));
  EXPECT_EQ(
      requests(ModuleType::Push, core::push_action::kRegisterTopic)[0].params["topic"].asString(),
      "a");
  EXPECT_EQ(
      requests(ModuleType::Push, core::push_action::kRegisterTopic)[1].params["topic"].asString(),
      "b");
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kDnsStaticRoutes, 1));
  const Json::Value routes =
      requests(ModuleType::LinkManager, core::link_manager_action::kDnsStaticRoutes)[0]
          .params["routes"];
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]["base"].asString(), "100.80.0.0");
  EXPECT_TRUE(routes[0]["ipv4"].asBool());
  EXPECT_FALSE(routes[1]["ipv4"].asBool());
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetHostnameConfiguration, 1));
  // The wait above proves that the host-name request reached the Server fake, not that its answer
  // has been handled. This round trip lets the module work through its queue before the view is
  // read.
  settle();

  // The host-name answer is applied; the hostile name never reaches the view or the system.
  EXPECT_TRUE(dns_->data().findServerHostname("api.orvane.io").has_value());
  EXPECT_EQ(dns_->data().serverHostnames().size(), 1u);
  EXPECT_TRUE(config_->isConfigured());
  const auto names = appliedNames();
  // The gateways' names come first, in the order of the configuration, and the controller's host
  // name follows them. A change in that order fails here even when the same names are applied.
  EXPECT_EQ(names, (std::vector<std::string>{"corp.example", "*.lab", "api.orvane.io"}));
  ASSERT_EQ(dns_->data().staticRoutes().size(), 1u);
  EXPECT_EQ(dns_->data().staticRoutes()[0].prefixLength, 24);
  EXPECT_EQ(ask(core::dns_action::kStatus, Json::Value()).data["status"].asString(), "enabled");

  Json::Value type(Json::objectValue);
  type["type"] = "settings";
  const Seen settings = ask(core::dns_action::kDnsMapping, type);
  ASSERT_TRUE(settings.status);
  EXPECT_EQ(settings.data["settings"][0]["ip"].asString(), kGwA);
  EXPECT_EQ(settings.data["settings"][0]["domains"].size(), 2u);
  type["type"] = "compatibility";
  EXPECT_EQ(ask(core::dns_action::kDnsMapping, type).data["compatibility"][0]["name"].asString(),
            "api.orvane.io");
  type["type"] = "allow_list";
  bool allowed = false;
  const Seen allowList = ask(core::dns_action::kDnsMapping, type);
  for (const auto& entry : allowList.data["allow_list"]) {
    if (entry["domain"].asString() == "api.orvane.io") allowed = true;  // ServerAddress
  }
  EXPECT_TRUE(allowed);

  // The tunnel address and mask are kept for the next start.
  core::os::LinuxSecureStorage stored(storageFile_);
  // Read through a second storage object on the same file, so the check covers what was written
  // out and not what the module holds in memory.
  EXPECT_EQ(stored.getString(core::DnsModule::kSecuredIpKey, ""), "127.0.0.1");
  EXPECT_EQ(stored.getString(core::DnsModule::kSecuredMaskKey, ""), "255.0.0.0");
}

// A gateway answers its peers the names of its own entry among the DNS devices (the one with
// its tunnel address), as each configuration from the controller gives them; the other
// devices' names are not its to serve, and it keeps no link to them.
// Wrong values the controller sent (and a start took from the saved configuration) give their
// settings' defaults: the module starts, ticks and answers with the other settings as given.
TEST_F(DnsModuleTest, WrongSettingValuesGiveTheirDefaultsAndTheModuleStillStarts) {
  // One wrong value of each sort: a negative number, text in place of a number, text in place of a
  // boolean and an array in place of a number. The timer's -1 gets through because start replaces
  // that setting only when it is missing.
  Json::Value overrides(Json::objectValue);
  overrides["Dns"]["DnsBlockedLinksTimer"] = -1;
  overrides["Dns"]["MaxPendingQueries"] = "many";
  overrides["Dns"]["DnsEnable"] = "yes";
  overrides["Dns"]["DnsFetchDelayMs"] = Json::Value(Json::arrayValue);
  start(overrides);
  ASSERT_NE(dns_, nullptr);
  // The default takes the place of -1. Neither the value given here nor the 100000 that start
  // would have filled in may show up.
  EXPECT_EQ(dns_->timerInterval(), 120);
  EXPECT_TRUE(ask(core::dns_action::kRefresh, Json::Value()).status) << "DnsEnable is true";
  const Seen answer =
      ask(core::dns_action::kApplyConfiguration, login({dnsDevice(kGwA, "dev-a", {"corp"})}, {}));
  EXPECT_TRUE(answer.status);
  EXPECT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 1));
}

// The handler is asked directly which names it would serve to peers. *.Corp.test covers
// app.corp.test and also CORP.test itself, without regard to case, while exact.example does not
// cover sub.exact.example. x.other.test belongs to the other device's entry and is refused.
TEST_F(DnsModuleTest, AGatewayServesItsPeersTheNamesOfItsOwnEntry) {
  start();
  Json::Value p = login({dnsDevice(kGwA, "dev-a", {"*.other.test"}),
                         dnsDevice("127.0.0.1", "dev-self", {"*.Corp.test", "exact.example"})},
                        {});
  p["gateway"] = true;
  ask(core::dns_action::kApplyConfiguration, p);
  settle();
  const core::DnsQueryHandler& handler = dns_->handler();
  EXPECT_TRUE(handler.servesPeerName("app.corp.test"));
  EXPECT_TRUE(handler.servesPeerName("CORP.test"));
  EXPECT_TRUE(handler.servesPeerName("exact.example"));
  EXPECT_FALSE(handler.servesPeerName("sub.exact.example"));
  EXPECT_FALSE(handler.servesPeerName("x.other.test"));
  EXPECT_FALSE(handler.servesPeerName("www.bank.test"));
  // With gateway set, the login asks for no link, although dev-a is a different device with a
  // usable address.
  EXPECT_TRUE(requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink).empty());

  // The controller's next configuration no longer lists this gateway: it serves nothing.
  fakes_->script(ModuleType::Server, core::server_action::kGetDnsConfiguration, true,
                 dnsConfiguration({dnsDevice(kGwA, "dev-a", {"*"})}, {}));
  Json::Value invalidate(Json::objectValue);
  invalidate["messageType"] = "DnsInvalidateMsg";
  ask(core::push_action::kPushMessage, push("devices", invalidate), ModuleType::Push);
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetDnsConfiguration, 1));
  settle();
  // Polled, because the controller's answer may be applied only after settle has returned. The
  // last check then needs no wait, since the same configuration decides both names.
  EXPECT_TRUE(eventuallyTrue([&] { return !handler.servesPeerName("app.corp.test"); }));
  EXPECT_FALSE(handler.servesPeerName("anything.test"));
}

// A device that is not a gateway device yet is itself named among the DNS devices (its entry
// has its tunnel address): it asks for no link to itself, at login or at the controller's next
// configuration, and leaves the names of its entry to the resolver it has; the other
// gateways are linked and serve theirs as usual.
TEST_F(DnsModuleTest, ADeviceNamedAsADnsGatewayAsksForNoLinkToItself) {
  start();
  const Json::Value self = dnsDevice("127.0.0.1", "dev-self", {"*.corp.test"});
  // Here gateway stays false, unlike in the test before, so the other device must get its link.
  // The device's own entry comes first in the list: skipping it must not stop the entries after it
  // from being handled.
  ask(core::dns_action::kApplyConfiguration,
      login({self, dnsDevice(kGwA, "dev-a", {"other.test"})}, {}));
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 1));
  fakes_->script(ModuleType::Server, core::server_action::kGetDnsConfiguration, true,
                 dnsConfiguration({self, dnsDevice(kGwA, "dev-a", {"other.test"})}, {}));
  Json::Value invalidate(Json::objectValue);
  invalidate["messageType"] = "DnsInvalidateMsg";
  ask(core::push_action::kPushMessage, push("devices", invalidate), ModuleType::Push);
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetDnsConfiguration, 1));
  settle();
  // Each configuration asks for the other gateway's link again; none asks for its own.
  for (const Seen& link :
       requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink)) {
    EXPECT_EQ(link.params["address"].asString(), kGwA);
  }
  // The own entry is left out everywhere: as a gateway, as a name pattern and in the list for the
  // system resolver, which holds the other gateway's name alone.
  EXPECT_FALSE(dns_->data().isKnownGateway({"127.0.0.1", "dev-self"}));
  EXPECT_FALSE(dns_->data().hasHostnamePattern("*.corp.test"));
  EXPECT_EQ(appliedNames(), (std::vector<std::string>{"other.test"}));
}

TEST_F(DnsModuleTest, TestLoginNeitherStartsTheResolverNorAsksForHostNames) {
  start();
  Json::Value p = login({dnsDevice(kGwA, "dev-a", {"corp"})}, {});
  // The member is present with the value false, and the test still expects the resolver to stay
  // off and no host names to be requested. LinkEventsKeepTheGatewayTable sets the same member to
  // true.
  p["test"] = false;
  EXPECT_TRUE(ask(core::dns_action::kApplyConfiguration, p).status);
  EXPECT_EQ(ask(core::dns_action::kStatus, Json::Value()).data["status"].asString(), "disabled");
  EXPECT_TRUE(requests(ModuleType::Server, core::server_action::kGetHostnameConfiguration).empty());
}

TEST_F(DnsModuleTest, TheSameDeviceTwiceKeepsTheSecondAndOneLink) {
  start();
  // Both entries have the same address and UUID but differ in names and flags, so each check below
  // can tell which one was kept.
  ask(core::dns_action::kApplyConfiguration,
      login({dnsDevice(kGwA, "dev-a", {"one.corp"}, true, true),
             dnsDevice(kGwA, "dev-a", {"Two.corp", "two.CORP"}, false, false)},
            {}));
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 1));
  settle();
  EXPECT_EQ(requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink).size(), 1u);
  // Names are put in lower case but not merged: Two.corp and two.CORP become two equal entries,
  // and the pattern therefore has two hosts. The false tunnel flag shows that the second entry's
  // flags came along with its names.
  EXPECT_EQ(dns_->data().gatewayDomainNames({kGwA, "dev-a"}),
            (std::vector<std::string>{"two.corp", "two.corp"}));
  EXPECT_FALSE(dns_->data().hasHostnamePattern("one.corp"));
  const auto hosts = dns_->data().hostsForPattern("two.corp");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_FALSE(hosts[0].isTunnel);
}

TEST_F(DnsModuleTest, ADeviceWithoutAnIpv4AddressIsSkipped) {
  start();
  // The address field holds shell text and no IPv4 address. The whole entry is dropped, so its
  // name, which is valid, must not reach the view either.
  ask(core::dns_action::kApplyConfiguration,
      login({dnsDevice("a\";touch /tmp/x;\"", "dev-x", {"corp"})}, {}));
  settle();
  EXPECT_TRUE(requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink).empty());
  EXPECT_TRUE(dns_->data().hostnameGatewaysEmpty());
}

// However many gateways and names the controller's DNS configuration holds, the view takes at
// most kMaxGatewayNames of them, hands the system resolver the list once, and says what it
// left out in one line of each kind.
TEST_F(DnsModuleTest, AConfigurationIsBoundedInNamesAndAppliedOnce) {
  // Each case is a flood of a different shape. The valid names number devices times namesEach, for
  // instance 3000 * 5 = 15000; the bad names and the devices without IPv4 come on top and must not
  // use up any of the bound.
  struct Case {
    const char* name;
    int devices;
    int namesEach;
    int badEach;      // names that are no host names
    int withoutIpv4;  // devices without an IPv4 address
  };
  const std::size_t most = core::DnsModule::kMaxGatewayNames;
  const Case cases[] = {
      {"a few", 3, 4, 0, 0},
      {"at the bound", 2, static_cast<int>(most / 2), 0, 0},
      {"many devices", 3000, 5, 1, 500},
      {"one device with a flood of names", 1, 40000, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, made before start, so the counts begin at zero and cannot
    // include the lines of the case before.
    orvane::test::LogCapture logs;
    start();
    std::vector<Json::Value> devices;
    for (int d = 0; d < c.devices; ++d) {
      std::vector<std::string> names;
      for (int n = 0; n < c.namesEach; ++n) {
        // The two numbers make every valid name different, such as n4.d2999.corp, so the number of
        // names applied can be compared directly with the number given.
        names.push_back("n" + std::to_string(n) + ".d" + std::to_string(d) + ".corp");
      }
      for (int n = 0; n < c.badEach; ++n) names.push_back("bad name " + std::to_string(n));
      devices.push_back(
          dnsDevice("100.64." + std::to_string(d / 250) + "." + std::to_string(d % 250 + 1),
                    "dev-" + std::to_string(d), names));
    }
    for (int d = 0; d < c.withoutIpv4; ++d)
      devices.push_back(dnsDevice("fd00::1", "v6", {"x.corp"}));
    const int flushesBefore = config_->flushes();
    ask(core::dns_action::kApplyConfiguration, login(devices, {}));
    settle();
    const std::size_t given = static_cast<std::size_t>(c.devices) * c.namesEach;
    EXPECT_EQ(appliedNames().size(), std::min(given, most));
    // The allowance is the same for a dozen names as for 40000, so a list handed over name by name
    // would exceed it at once.
    EXPECT_LE(config_->flushes() - flushesBefore, 2) << "the list is handed over once";
    // Exactly at the bound nothing is left out, so no line may appear; the comparison has to stay
    // strict.
    EXPECT_EQ(logs.count("gateway domains more than the"), given > most ? 1u : 0u);
    EXPECT_EQ(logs.count("gateway domains refused: not host names"), c.badEach > 0 ? 1u : 0u);
    EXPECT_EQ(logs.count("DNS gateways without an IPv4 address"), c.withoutIpv4 > 0 ? 1u : 0u);
    // Ends this module before the next start. Otherwise start would build the new kernel while the
    // old one was still running, and the old module could still write to the log.
    fakes_.reset();
  }
}

// The network topics and the controller's host names a configuration brings are bounded in
// count and size; what is left out is told in one line each.
TEST_F(DnsModuleTest, TopicsAndControllerHostNamesAreBounded) {
  struct Case {
    const char* name;
    std::size_t topics;
    std::size_t topicBytes;
    std::size_t hosts;
    std::size_t badHosts;
  };
  const std::size_t mostTopics = core::DnsModule::kMaxNetworkTopics;
  // The controller's host names are held to the same bound as the gateways' names, so there is no
  // separate constant for them.
  const std::size_t mostHosts = core::DnsModule::kMaxGatewayNames;
  const Case cases[] = {
      {"a few", 3, 20, 2, 0},
      {"at the bounds", mostTopics, core::DnsModule::kMaxTopicBytes, mostHosts, 0},
      {"floods", 5 * mostTopics, 30, 3 * mostHosts, 50},
      {"topics too long", 10, core::DnsModule::kMaxTopicBytes + 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::test::LogCapture logs;
    start();
    Json::Value hosts(Json::objectValue);
    for (std::size_t i = 0; i < c.hosts; ++i) {
      hosts["hostnameIpsV4_6"]["h" + std::to_string(i) + ".orvane.io"]["v4"] = "1.2.3.4";
    }
    for (std::size_t i = 0; i < c.badHosts; ++i) {
      hosts["hostnameIpsV4_6"]["bad host " + std::to_string(i)]["v4"] = "1.2.3.4";
    }
    fakes_->script(ModuleType::Server, core::server_action::kGetHostnameConfiguration, true, hosts);
    std::vector<std::string> topics;
    for (std::size_t i = 0; i < c.topics; ++i) {
      std::string topic = "v2lans/" + std::to_string(i) + "/";
      // Pads the topic to exactly topicBytes: v2lans/0/ has 9 characters, so 20 bytes take 11
      // more. The subtraction is unsigned, so topicBytes must not be smaller than the prefix with
      // the largest index used.
      topic += std::string(c.topicBytes - topic.size(), 't');
      topics.push_back(topic);
    }
    ask(core::dns_action::kApplyConfiguration, login({dnsDevice(kGwA, "dev-a", {"corp"})}, topics));
    ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetHostnameConfiguration, 1));
    settle();
    // waitFor returns as soon as the fake has seen the host-name request. The second round trip
    // gives its answer, and whatever follows from it, more room to be handled before the counts
    // are read.
    settle();
    const bool topicsFit = c.topicBytes <= core::DnsModule::kMaxTopicBytes;
    // Within one case all topics have the same length, so they are registered up to the bound or
    // not at all: a topic one byte too long is dropped, not shortened. Five times the bound leaves
    // exactly the bound registered and one line in the log.
    const std::size_t registered = topicsFit ? std::min(c.topics, mostTopics) : 0;
    EXPECT_EQ(requests(ModuleType::Push, core::push_action::kRegisterTopic).size(), registered);
    EXPECT_EQ(logs.count("network topics that are dropped"), registered < c.topics ? 1u : 0u);
    EXPECT_EQ(dns_->data().serverHostnames().size(), std::min(c.hosts, mostHosts));
    // Too many names and bad names share one line. The flood case has both reasons and still
    // expects a single line.
    EXPECT_EQ(logs.count("entries that are dropped: not host names with addresses"),
              c.hosts > mostHosts || c.badHosts > 0 ? 1u : 0u);
    fakes_.reset();
  }
}

TEST_F(DnsModuleTest, TopicsFollowEachConfigurationAndAFailedAnswerChangesNothing) {
  start();
  ask(core::dns_action::kApplyConfiguration,
      login({dnsDevice(kGwA, "dev-a", {"corp"})}, {"a", "b"}));
  // Compared with the login's a and b, the new list drops a, keeps b and adds c. So one topic is
  // registered, making three in all, and one is unregistered; b must be touched by neither.
  fakes_->script(ModuleType::Server, core::server_action::kGetDnsConfiguration, true,
                 dnsConfiguration({dnsDevice(kGwA, "dev-a", {"corp"})}, {"b", "c"}));
  Json::Value invalidate(Json::objectValue);
  invalidate["messageType"] = "DnsInvalidateMsg";
  EXPECT_TRUE(
      ask(core::push_action::kPushMessage, push("dnsv2lans", invalidate), ModuleType::Push).status);
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetDnsConfiguration, 1));
  settle();
  ASSERT_TRUE(waitFor(ModuleType::Push, core::push_action::kRegisterTopic, 3));
  ASSERT_TRUE(waitFor(ModuleType::Push, core::push_action::kUnregisterTopic, 1));
  ASSERT_EQ(requests(ModuleType::Push, core::push_action::kRegisterTopic).size(), 3u);
  EXPECT_EQ(
      requests(ModuleType::Push, core::push_action::kRegisterTopic)[2].params["topic"].asString(),
      "c");
  ASSERT_EQ(requests(ModuleType::Push, core::push_action::kUnregisterTopic).size(), 1u);
  EXPECT_EQ(
      requests(ModuleType::Push, core::push_action::kUnregisterTopic)[0].params["topic"].asString(),
      "a");

  // A failed answer (with data that would empty everything) leaves all as it is.
  fakes_->script(ModuleType::Server, core::server_action::kGetDnsConfiguration, false,
                 dnsConfiguration({}, {}));
  ask(core::push_action::kPushMessage, push("devices", invalidate), ModuleType::Push);
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetDnsConfiguration, 2));
  settle();
  EXPECT_EQ(requests(ModuleType::Push, core::push_action::kUnregisterTopic).size(), 1u);
  EXPECT_TRUE(dns_->data().isKnownGateway({kGwA, "dev-a"}));
  EXPECT_EQ(appliedNames(), std::vector<std::string>{"corp"});
}

// A sender of pushes this module cannot use sends many: they are said once a minute with a
// count, not once each.
TEST_F(DnsModuleTest, AFloodOfUnusablePushesIsSaidOnce) {
  orvane::test::LogCapture logs;
  start();
  Json::Value params(Json::objectValue);
  for (int i = 0; i < 200; ++i) {
    // The text is different each time, so the messages have to be held back by their kind;
    // comparing them with the last one said would not be enough.
    params["message"] = "not a push " + std::to_string(i);
    ask(core::push_action::kPushMessage, params, ModuleType::Push);
  }
  settle();
  EXPECT_EQ(1u, logs.countAtOrAbove(spdlog::level::info, "could not be used"))
      << "one line for 200 pushes";
}

TEST_F(DnsModuleTest, AFailedHostNameAnswerKeepsTheTable) {
  start();
  Json::Value hosts(Json::objectValue);
  hosts["hostnameIpsV4_6"]["api.orvane.io"]["v4"] = "1.2.3.4";
  fakes_->script(ModuleType::Server, core::server_action::kGetHostnameConfiguration, true, hosts);
  ask(core::dns_action::kApplyConfiguration, login({}, {}));
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetHostnameConfiguration, 1));
  settle();
  ASSERT_TRUE(dns_->data().hasServerHostnames());
  // The failed answer carries an empty object. If its status were ignored, the table filled by the
  // first login would be emptied, and the name looked up below would be gone.
  fakes_->script(ModuleType::Server, core::server_action::kGetHostnameConfiguration, false,
                 Json::Value(Json::objectValue));
  ask(core::dns_action::kApplyConfiguration, login({}, {}));
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetHostnameConfiguration, 2));
  settle();
  EXPECT_TRUE(dns_->data().findServerHostname("api.orvane.io").has_value());
}

// Another device can post to this device's push topic: a pushed DNS update, deletion or
// invalidation changes nothing by itself; it makes the module ask the controller, once for a
// burst, and the controller's answer is what the resolver serves.
TEST_F(DnsModuleTest, PushedDnsChangesAreAppliedOnlyAsTheControllerAnswers) {
  start();
  // shared.corp is served by both gateways at first, so its host count can later show that B went
  // while A stayed.
  ask(core::dns_action::kApplyConfiguration,
      login({dnsDevice(kGwA, "dev-a", {"a.corp", "shared.corp"}),
             dnsDevice(kGwB, "dev-b", {"shared.corp"})},
            {}));
  // A link to A is up: once the controller no longer names A, it is deleted.
  ask(core::link_manager_action::kLinkEvent,
      gatewayLinkEvent("ESTABLISHED", "link-a", kGwA, "dev-a"), ModuleType::LinkManager);
  // The controller's configuration now: A serves other names, B is gone.
  fakes_->script(ModuleType::Server, core::server_action::kGetDnsConfiguration, true,
                 dnsConfiguration({dnsDevice(kGwA, "dev-a", {"shared.corp", "new.corp"})}, {}));

  // 200 pushes that say otherwise: a gateway of the sender's choosing for every name and for
  // a bank's, A deleted, and invalidations.
  Json::Value update(Json::objectValue);
  update["messageType"] = "DnsUpdateMsg";
  // The device brings the pattern for every name, a name it has no claim to and one with a line
  // break. None of them may get past the push.
  update["dnsDevice"] = dnsDevice("100.64.9.9", "dev-evil", {"*", "www.bank.test", "evil\nname"});
  Json::Value remove(Json::objectValue);
  remove["messageType"] = "DnsDeleteMsg";
  remove["dnsDeviceUuid"] = "dev-a";
  Json::Value invalidate(Json::objectValue);
  invalidate["messageType"] = "DnsInvalidateMsg";
  const Json::Value* bodies[] = {&update, &remove, &invalidate};
  // The body changes with i % 3 and the context kind with i % 2, so after six pushes each body has
  // been sent under both kinds. In 200 pushes there are 67 updates, 67 deletions and 66
  // invalidations.
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(ask(core::push_action::kPushMessage,
                    push(i % 2 == 0 ? "devices" : "dnsv2lans", *bodies[i % 3]), ModuleType::Push)
                    .status);
  }
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetDnsConfiguration, 1));
  settle();
  EXPECT_EQ(requests(ModuleType::Server, core::server_action::kGetDnsConfiguration).size(), 1u)
      << "one fetch for the burst";
  EXPECT_FALSE(dns_->data().isKnownGateway({"100.64.9.9", "dev-evil"}));
  EXPECT_FALSE(dns_->data().hasHostnamePattern("www.bank.test"));
  EXPECT_FALSE(dns_->data().hasHostnamePattern("*"));
  EXPECT_TRUE(dns_->data().isKnownGateway({kGwA, "dev-a"}));
  EXPECT_FALSE(dns_->data().isKnownGateway({kGwB, "dev-b"}));
  // The names are those of the controller's answer: new.corp has appeared, a.corp is gone, and
  // shared.corp has fallen from two hosts to one because B was dropped.
  EXPECT_EQ(dns_->data().hostsForPattern("new.corp").size(), 1u);
  EXPECT_EQ(dns_->data().hostsForPattern("shared.corp").size(), 1u);
  EXPECT_TRUE(dns_->data().hostsForPattern("a.corp").empty());
  // This holds for two reasons. The pushed deletion of dev-a does not count, and B, which the
  // controller did drop, never had a link reported up, so there is nothing to delete for it.
  EXPECT_TRUE(requests(ModuleType::LinkManager, core::link_manager_action::kDeleteLink).empty())
      << "A's link stays";
  for (const auto& name : appliedNames()) EXPECT_NE(name, "evil\nname");

  // A push after that fetch went out asks again; a gateway the controller no longer names
  // loses its link.
  fakes_->script(ModuleType::Server, core::server_action::kGetDnsConfiguration, true,
                 dnsConfiguration({}, {}));
  ask(core::push_action::kPushMessage, push("devices", invalidate), ModuleType::Push);
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetDnsConfiguration, 2));
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kDeleteLink, 1));
  // The id was learned from the ESTABLISHED event near the top of the test. Without that event the
  // module would have no link to name in the deletion.
  EXPECT_EQ(requests(ModuleType::LinkManager, core::link_manager_action::kDeleteLink)[0]
                .params["LinkId"]
                .asString(),
            "link-a");
  EXPECT_FALSE(dns_->data().isKnownGateway({kGwA, "dev-a"}));

  // Address ranges are taken from the push itself, without a fetch, and are in place when the push
  // is answered. From .1 to .2 is two addresses that share no /31 block, so they need two separate
  // routes.
  Json::Value ranges(Json::objectValue);
  ranges["messageType"] = "GatewayIpsUpdateMsg";
  ranges["gatewayIps"][0]["from"] = "10.0.0.1";
  ranges["gatewayIps"][0]["to"] = "10.0.0.2";
  ask(core::push_action::kPushMessage, push("orgs", ranges), ModuleType::Push);
  EXPECT_EQ(dns_->data().staticRoutes().size(), 2u);
  ranges["messageType"] = "V2lanGatewayIpsUpdateMsg";
  // An empty list replaces the ranges held so far, so both routes disappear; the message does not
  // add to them or leave them alone.
  ranges["gatewayIps"] = Json::Value(Json::arrayValue);
  ask(core::push_action::kPushMessage, push("v2lans", ranges), ModuleType::Push);
  EXPECT_TRUE(dns_->data().staticRoutes().empty());

  Json::Value hosts(Json::objectValue);
  hosts["messageType"] = "ServerHostnamesUpdateMsg";
  hosts["hostnameIpsV4_6"]["Portal.orvane.io"]["v4"] = "1.2.3.4";
  ask(core::push_action::kPushMessage, push("orgs", hosts), ModuleType::Push);
  EXPECT_TRUE(dns_->data().findServerHostname("Portal.orvane.io").has_value());

  // A message that does not parse is still answered true.
  Json::Value broken(Json::objectValue);
  broken["message"] = "{not json";
  EXPECT_TRUE(ask(core::push_action::kPushMessage, broken, ModuleType::Push).status);
}

TEST_F(DnsModuleTest, UpdateWhileEveryNameIsServedAsksForTheWholeConfiguration) {
  start();
  // A already serves every name through its wildcard. The update that names B must still lead to a
  // fetch, and B must not become known from the push alone.
  ask(core::dns_action::kApplyConfiguration, login({dnsDevice(kGwA, "dev-a", {"*"})}, {}));
  Json::Value update(Json::objectValue);
  update["messageType"] = "DnsUpdateMsg";
  update["dnsDevice"] = dnsDevice(kGwB, "dev-b", {"x.corp"});
  ask(core::push_action::kPushMessage, push("devices", update), ModuleType::Push);
  ASSERT_TRUE(waitFor(ModuleType::Server, core::server_action::kGetDnsConfiguration, 1));
  EXPECT_FALSE(dns_->data().isKnownGateway({kGwB, "dev-b"}));
}

TEST_F(DnsModuleTest, LinkEventsKeepTheGatewayTable) {
  start();
  // A test login: the receive thread does not start, so every flush counted here is the
  // module's own.
  Json::Value p = login({dnsDevice(kGwA, "dev-a", {"corp"})}, {});
  p["test"] = true;
  ask(core::dns_action::kApplyConfiguration, p);
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 1));
  // The baseline for the events that must change nothing. The later check asks for more flushes
  // than this and not for an exact number.
  const std::size_t flushesBefore = static_cast<std::size_t>(config_->flushes());

  // Not CONNECTION, not a gateway, or a lower-case sub: nothing.
  ask(core::link_manager_action::kLinkEvent,
      gatewayLinkEvent("BLOCKED", "l1", kGwA, "dev-a", "LINK"), ModuleType::LinkManager);
  ask(core::link_manager_action::kLinkEvent,
      gatewayLinkEvent("ESTABLISHED", "l9", "100.64.0.99", "dev-z"), ModuleType::LinkManager);
  ask(core::link_manager_action::kLinkEvent, gatewayLinkEvent("disconnected", "l1", kGwA, "dev-a"),
      ModuleType::LinkManager);
  EXPECT_TRUE(dns_->data().gatewayLinks().empty());
  EXPECT_EQ(static_cast<std::size_t>(config_->flushes()), flushesBefore);
  EXPECT_EQ(requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink).size(), 1u);

  ask(core::link_manager_action::kLinkEvent, gatewayLinkEvent("ESTABLISHED", "l1", kGwA, "dev-a"),
      ModuleType::LinkManager);
  EXPECT_TRUE(dns_->data().hasGatewayLink("l1"));
  EXPECT_GT(static_cast<std::size_t>(config_->flushes()), flushesBefore);

  // Down: removed, the engine's mappings cleared once, the link asked for again.
  ask(core::link_manager_action::kLinkEvent, gatewayLinkEvent("DISCONNECTED", "l1", kGwA, "dev-a"),
      ModuleType::LinkManager);
  EXPECT_FALSE(dns_->data().hasGatewayLink("l1"));
  ASSERT_TRUE(waitFor(ModuleType::Tap, core::tap_action::kClearDnsMapping, 1));
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 2));
  // The first request came from the login, so index 1 is the one that the lost link caused.
  EXPECT_EQ(requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink)[1]
                .params["address"]
                .asString(),
            kGwA);

  // FAILED of a link that was not up: asked again, nothing cleared.
  ask(core::link_manager_action::kLinkEvent, gatewayLinkEvent("FAILED", "l2", kGwA, "dev-a"),
      ModuleType::LinkManager);
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 3));
  EXPECT_EQ(requests(ModuleType::Tap, core::tap_action::kClearDnsMapping).size(), 1u);

  // The answer 505 of an existing connected link records it.
  fakes_->script(ModuleType::LinkManager, core::link_manager_action::kCreateLink, true, [] {
    Json::Value a(Json::objectValue);
    a["connected"] = true;
    a["PeerIPV4"] = kGwA;
    // The answer names the gateway by address and UUID, and both have to match the known one for
    // the link l3 to be recorded under it.
    a["remoteUuid"] = "dev-a";
    a["linkId"] = "l3";
    return a;
  }());
  // The event serves as the trigger here: it makes the module ask for the link a fourth time, and
  // that request receives the answer scripted above.
  ask(core::link_manager_action::kLinkEvent, gatewayLinkEvent("FAILED", "l2", kGwA, "dev-a"),
      ModuleType::LinkManager);
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 4));
  settle();
  EXPECT_TRUE(dns_->data().hasGatewayLink("l3"));
  Json::Value type(Json::objectValue);
  type["type"] = "connected_gw";
  EXPECT_EQ(ask(core::dns_action::kDnsMapping, type).data["connected_gw"][0]["link"].asString(),
            "l3");
}

TEST_F(DnsModuleTest, BlockedGatewaysAreAskedForAgainOnTheTick) {
  Json::Value overrides(Json::objectValue);
  // Overrides the very long interval that start would set, so the module's own timer posts the
  // ticks in this test.
  overrides["Dns"]["DnsBlockedLinksTimer"] = 1;
  start(overrides);
  ask(core::dns_action::kApplyConfiguration,
      login({dnsDevice(kGwA, "dev-a", {"corp"}), dnsDevice(kGwB, "dev-b", {"lab"})}, {}));
  ask(core::link_manager_action::kLinkEvent, gatewayLinkEvent("ESTABLISHED", "la", kGwA, "dev-a"),
      ModuleType::LinkManager);
  // Blocked in any mix of cases; the up link is removed and cleared; B's event names another
  // id and is recorded under the known gateway with that address.
  ask(core::link_manager_action::kLinkEvent,
      gatewayLinkEvent("BlockedRuleContext", "la", kGwA, "dev-a"), ModuleType::LinkManager);
  const Seen blocked =
      ask(core::link_manager_action::kLinkEvent,
          gatewayLinkEvent("BLOCKED", "lb", kGwB, "other-id"), ModuleType::LinkManager);
  EXPECT_FALSE(dns_->data().hasGatewayLink("la"));
  ASSERT_TRUE(waitFor(ModuleType::Tap, core::tap_action::kClearDnsMapping, 1));
  // LinkManager's fake handles its queue in order: a link request it sees after the answer to
  // an event was sent after the module handled that event.
  auto askedAfter = [&](std::uint64_t order) {
    // Collects the gateways asked for after a given point in the fake's order. Requests left over
    // from the login or from an earlier state are thereby kept out of the comparison.
    std::vector<std::string> addresses;
    for (const auto& r :
         requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink)) {
      if (r.order > order) addresses.push_back(r.params["address"].asString());
    }
    return addresses;
  };
  // The timer thread posts 907; each tick asks for both blocked gateways.
  ASSERT_TRUE(eventuallyTrue([&] { return askedAfter(blocked.order).size() >= 4; }));
  const auto ticks = askedAfter(blocked.order);
  EXPECT_EQ(std::set<std::string>(ticks.begin(), ticks.end()), (std::set<std::string>{kGwA, kGwB}));
  // Established again: A leaves the blocked set; later ticks ask only for B.
  const Seen again =
      ask(core::link_manager_action::kLinkEvent,
          gatewayLinkEvent("ESTABLISHED", "la2", kGwA, "dev-a"), ModuleType::LinkManager);
  // Two more requests after the event are enough to judge by: if A were still in the blocked set,
  // its address would turn up among them.
  ASSERT_TRUE(eventuallyTrue([&] { return askedAfter(again.order).size() >= 2; }));
  for (const auto& address : askedAfter(again.order)) EXPECT_EQ(address, kGwB);
}

TEST_F(DnsModuleTest, ABlockedUpLinkWithAnotherIdIsNotRecorded) {
  start();
  Json::Value p = login({dnsDevice(kGwA, "dev-a", {"corp"})}, {});
  p["test"] = true;
  ask(core::dns_action::kApplyConfiguration, p);
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kCreateLink, 1));
  ask(core::link_manager_action::kLinkEvent, gatewayLinkEvent("ESTABLISHED", "la", kGwA, "dev-a"),
      ModuleType::LinkManager);
  // The link was up: the event's own id is kept, which names no known gateway.
  ask(core::link_manager_action::kLinkEvent,
      gatewayLinkEvent("BlockedNoV2lan", "la", kGwA, "other-id"), ModuleType::LinkManager);
  ASSERT_TRUE(waitFor(ModuleType::Tap, core::tap_action::kClearDnsMapping, 1));
  // The timer is set too long to fire during the test, so the tick is sent by hand and exactly one
  // has run when the requests are counted. The count stays at the login's single request.
  EXPECT_TRUE(ask(core::dns_action::kBlockedGatewayTick, Json::Value())
                  .status);  // the tick, as the timer posts it
  settle();
  EXPECT_EQ(requests(ModuleType::LinkManager, core::link_manager_action::kCreateLink).size(), 1u);
}

TEST_F(DnsModuleTest, StaticSubnetsNeedBothFamiliesAndTheLastAddressIsKept) {
  start();
  Json::Value p = login({}, {});
  p["dnsSubnetV4"]["base"] = "100.80.0.0";
  p["dnsSubnetV4"]["mask"] = 16;
  ask(core::dns_action::kApplyConfiguration, p);
  p["Ipv4"] = "127.0.0.2";
  // p still holds the valid IPv4 subnet from the first login. That one had no IPv6 part and this
  // one has an unreadable base, so both ways of lacking a family are covered, and neither may send
  // routes.
  p["dnsSubnetV6"]["base"] = "not an address";
  p["dnsSubnetV6"]["mask"] = 64;
  ask(core::dns_action::kApplyConfiguration,
      p);  // a bad subnet is refused: no routes for LinkManager either
  settle();
  EXPECT_TRUE(
      requests(ModuleType::LinkManager, core::link_manager_action::kDnsStaticRoutes).empty());
  core::os::LinuxSecureStorage stored(storageFile_);
  // The second login changed the tunnel address, and that later value is the one stored, although
  // the same login's subnets were refused.
  EXPECT_EQ(stored.getString(core::DnsModule::kSecuredIpKey, ""), "127.0.0.2");
}

TEST_F(DnsModuleTest, LogoutRestoresAndForgetsTheSession) {
  start();
  ask(core::dns_action::kApplyConfiguration, login({dnsDevice(kGwA, "dev-a", {"corp"})}, {"a"}));
  ask(core::link_manager_action::kLinkEvent, gatewayLinkEvent("ESTABLISHED", "la", kGwA, "dev-a"),
      ModuleType::LinkManager);
  ASSERT_TRUE(config_->isConfigured());
  EXPECT_TRUE(ask(core::dns_action::kDisable, Json::Value()).status);
  EXPECT_FALSE(config_->isConfigured());
  EXPECT_TRUE(dns_->data().gatewayLinks().empty());
  EXPECT_TRUE(dns_->data().isKnownGateway({kGwA, "dev-a"}));  // kept for the next login
  // Logging out tells Push nothing about the topics. The module just forgets that it had
  // registered them, which is why the next login sends topic a again although the list has not
  // changed.
  EXPECT_TRUE(requests(ModuleType::Push, core::push_action::kUnregisterTopic).empty());
  // The next login registers every topic again.
  ask(core::dns_action::kApplyConfiguration, login({dnsDevice(kGwA, "dev-a", {"corp"})}, {"a"}));
  ASSERT_TRUE(waitFor(ModuleType::Push, core::push_action::kRegisterTopic, 2));
  settle();
  EXPECT_EQ(requests(ModuleType::Push, core::push_action::kRegisterTopic).size(), 2u);
}

// The engine made the tunnel device again: the names go to the system resolver once more, once
// per return of the device, and only while they are applied.
TEST_F(DnsModuleTest, ATunnelDeviceMadeAgainGetsTheNamesAgain) {
  start();
  // Only the state varies between these notifications, so a difference in the result comes from
  // the state or from what the module has applied, not from the tunnel's id or name.
  const auto tunnelState = [](const char* data) {
    Json::Value n(Json::objectValue);
    n["Command"] = "TunnelState";
    n["Data"] = data;
    n["TunnelId"] = "t-1";
    n["TunnelName"] = "orvane-0";
    return n;
  };
  const int notification = core::tap_action::kTunnelState;
  EXPECT_TRUE(ask(notification, tunnelState("TUNNEL_UP"), ModuleType::Tap).status);
  EXPECT_EQ(config_->reapplies(), 0);  // nothing applied yet

  ask(core::dns_action::kApplyConfiguration, login({dnsDevice(kGwA, "dev-a", {"corp"})}, {}));
  // Both conditions have to hold before the device comes back. A TUNNEL_UP that arrived while the
  // name list was still empty could not show whether names are applied again.
  ASSERT_TRUE(eventuallyTrue([&] { return config_->isConfigured() && !appliedNames().empty(); }));
  ask(notification, tunnelState("TUNNEL_DOWN"), ModuleType::Tap);
  Json::Value other(Json::objectValue);
  // The same data under another command, to show that the command is checked too and TUNNEL_UP
  // alone is not enough.
  other["Command"] = "LinkStateChange";
  other["Data"] = "TUNNEL_UP";
  ask(notification, other, ModuleType::Tap);
  ask(notification, Json::Value("not an object"), ModuleType::Tap);
  EXPECT_EQ(config_->reapplies(), 0);
  EXPECT_TRUE(ask(notification, tunnelState("TUNNEL_UP"), ModuleType::Tap).status);
  EXPECT_EQ(config_->reapplies(), 1);

  ask(core::dns_action::kDisable, Json::Value());
  ask(notification, tunnelState("TUNNEL_UP"), ModuleType::Tap);
  // Still the one from before the logout: with nothing applied any more, the return of the device
  // has no names to bring back.
  EXPECT_EQ(config_->reapplies(), 1);
}

TEST_F(DnsModuleTest, SmallRequests) {
  start();
  // 903: a text or texts join the allow list; another type adds nothing.
  Json::Value urls(Json::objectValue);
  // The allow list takes the host out of a URL: scheme, port and path go, and relay.example is
  // left. The bare name after it is taken as it stands.
  urls["url"][0] = "https://relay.example:443/x";
  urls["url"][1] = "turn.example";
  EXPECT_TRUE(ask(core::dns_action::kRecordServerNames, urls, ModuleType::LinkManager).status);
  Json::Value number(Json::objectValue);
  number["url"] = 5;
  EXPECT_TRUE(ask(core::dns_action::kRecordServerNames, number, ModuleType::Push).status);
  Json::Value type(Json::objectValue);
  type["type"] = "allow_list";
  std::set<std::string> allowed;
  const Seen allowList = ask(core::dns_action::kDnsMapping, type);
  for (const auto& e : allowList.data["allow_list"]) allowed.insert(e["domain"].asString());
  // The whole set is compared, so a stray entry made from the number 5 would fail here as well.
  EXPECT_EQ(allowed, (std::set<std::string>{"relay.example", "turn.example"}));

  // 902: "mapping", unknown types and no type all give the mappings answer.
  for (const char* t : {"mapping", "whatever", ""}) {
    Json::Value p(Json::objectValue);
    if (*t) p["type"] = t;
    const Seen s = ask(core::dns_action::kDnsMapping, p);
    EXPECT_TRUE(s.status);
    EXPECT_TRUE(s.data.isMember("mappings")) << t;
  }
  type["type"] = "settings";
  const Seen settings = ask(core::dns_action::kDnsMapping, type);
  EXPECT_TRUE(settings.status);
  EXPECT_TRUE(settings.data.isNull());

  // 904 waits for LinkManager's 510 and takes its status and data.
  fakes_->hold(ModuleType::LinkManager, core::link_manager_action::kGetDnsMapping);
  auto* ui = fakes_->fake(ModuleType::UI);
  // Sent directly and not through ask, which would wait for an answer that cannot come until the
  // release below. The tag is kept to recognise that answer among those the UI fake sees.
  const std::uint64_t tag =
      ui->sendCBT(ModuleType::Dns, core::dns_action::kDnsMapOfNetwork, Json::Value())->getTag();
  ASSERT_TRUE(waitFor(ModuleType::LinkManager, core::link_manager_action::kGetDnsMapping, 1));
  settle();
  // The settle above was answered, so the module goes on serving others while this request is
  // open. The request itself must not have been answered yet.
  for (const auto& s : ui->seen()) EXPECT_FALSE(s.isResponse && s.tag == tag);
  Json::Value map(Json::objectValue);
  map["map"] = "x";
  // One held request is released, with a failed status on purpose: the UI has to receive that
  // status and the data together, not a success made up by the module.
  EXPECT_EQ(fakes_->release(ModuleType::LinkManager, core::link_manager_action::kGetDnsMapping,
                            false, map),
            1);
  ASSERT_TRUE(ui->waitUntil(
      [&](const std::vector<Seen>& seen) {
        for (const auto& s : seen) {
          if (s.isResponse && s.tag == tag) return !s.status && s.data["map"] == "x";
        }
        return false;
      },
      seconds(20)));

  EXPECT_TRUE(ask(core::dns_action::kRefresh, Json::Value()).status);
  const Seen stats = ask(core::dns_action::kActionStats, Json::Value());
  EXPECT_TRUE(stats.status);
  EXPECT_EQ(stats.data["name"].asString(), "Dns");
  const Seen unknown = ask(950, Json::Value());
  EXPECT_FALSE(unknown.status);
  EXPECT_NE(unknown.data["DATA_TAG"].asString().find("Unsupported CBT action: "),
            std::string::npos);
}

TEST(DnsModuleMapAnswerTest, AnAnswerWithoutResponseFailsTheRequest) {
  using core::CBT;
  // Calls the static function directly, without a kernel. With a response, its status and data
  // pass to the waiting request; without one, the request still gets a response, with a false
  // status, so its sender is not left waiting.
  for (const bool withResponse : {true, false}) {
    auto request = std::make_shared<CBT>(ModuleType::UI, ModuleType::Dns,
                                         core::dns_action::kDnsMapOfNetwork, Json::Value());
    auto answer = std::make_shared<CBT>(ModuleType::Dns, ModuleType::LinkManager,
                                        core::link_manager_action::kGetDnsMapping, Json::Value());
    answer->setParent(request);
    Json::Value map(Json::objectValue);
    map["map"] = "x";
    if (withResponse) answer->setResponse(map, true);
    const core::CBTPtr toComplete = core::DnsModule::takeMapOfNetworkAnswer(answer);
    // The function hands back the very request that was set as parent, now carrying a response,
    // and leaves completing it to the caller. The child count of 0 further down shows that the
    // answer has been detached from it.
    ASSERT_EQ(toComplete, request) << withResponse;
    ASSERT_NE(request->getResponse(), nullptr) << withResponse;
    EXPECT_EQ(request->getResponse()->getStatus(), withResponse);
    if (withResponse) {
      EXPECT_EQ(request->getResponse()->getData()["map"], "x");
    }
    EXPECT_EQ(request->getChildCount(), 0);
    request->markCompleted();
    answer->markCompleted();
  }
  // An answer whose request is gone: nothing to complete.
  auto orphan = std::make_shared<CBT>(ModuleType::Dns, ModuleType::LinkManager,
                                      core::link_manager_action::kGetDnsMapping, Json::Value());
  // No parent was ever set on this answer, so the result is null, and a caller has to check for
  // that before completing anything.
  EXPECT_EQ(core::DnsModule::takeMapOfNetworkAnswer(orphan), nullptr);
  orphan->markCompleted();
}

TEST_F(DnsModuleTest, WithoutSupportTheMappingRequestSaysSo) {
  // The second argument makes the factory choose the configuration that reports no support; the
  // settings themselves are left as usual.
  start(Json::Value(Json::objectValue), false);
  const Seen s = ask(core::dns_action::kDnsMapping, Json::Value(Json::objectValue));
  EXPECT_FALSE(s.status);
  EXPECT_EQ(s.data["DATA_TAG"].asString(), "dns is not supported on this platform");
}

TEST_F(DnsModuleTest, DisabledRefusesEverything) {
  Json::Value overrides(Json::objectValue);
  overrides["Dns"]["DnsEnable"] = false;
  start(overrides);
  // The status request 905 is a priority action and is refused like the others, so being handled
  // early does not get a request past the switch. The module still exists and answers, with a
  // failure and its reason.
  for (const int action : {905, 303, 900}) {
    const Seen s = ask(action, Json::Value(Json::objectValue), ModuleType::Push);
    EXPECT_FALSE(s.status) << action;
    EXPECT_EQ(s.data["DATA_TAG"].asString(), "dns is disabled") << action;
  }
}

}  // namespace
