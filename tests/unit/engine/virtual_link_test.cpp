// The virtual link base through a minimal concrete link.
#include "engine/links/virtual_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

// Checks what VirtualLink does by itself: its initial state, nonce, statistics, the guards before
// connecting and sending, and its static address helpers. The concrete link leaves the ICE steps
// empty and records just what the base hands it. StartConnections ends in the list of added
// candidates, and Transmit would end in the count kept by the DTLS callback. Tests set the base's
// flags directly, so no peer or handshake is needed to reach a given state.
class FakeLink : public VirtualLink {
 public:
  FakeLink(const std::string& name, const std::string& cas)
      : VirtualLink(MakeDescriptor(name), MakePeer(cas)) {
    // Counts each call in which the DTLS layer hands over encrypted output, so a zero shows that
    // Transmit stopped before that point. The callback captures this, so it must not run once the
    // link is gone.
    dtls.SetEncryptedCallback([this](const void*, size_t) { encrypted++; });
    dtls.SetStateCallback([](skiffendtls::DTLSWrapper::DTLSState) {});
    dtls.SetDecryptedCallback([](std::unique_ptr<TapFrame>) {});
  }
  // Called here because the base destructor could no longer reach this override, and the counter
  // that the callback writes still exists at this point.
  ~FakeLink() override { Disconnect(); }

  void Disconnect() override {
    // The exchange returns the old value, so only the first call goes on: an explicit Disconnect
    // followed by the destructor stops DTLS once.
    if (disconnecting.exchange(true)) return;
    // Clears the up flag and tells Stop, in one step, whether the link had been up.
    dtls.Stop(up.exchange(false));
  }
  void SetupLocalICE() override {}
  void SetupRemoteICE() override {}
  void RemoteCasCollectionDone() override {}
  void AddRemoteCandidates(const std::string& candidates) override { added.push_back(candidates); }
  bool IsWritable() override { return writable; }

  void SetUp(bool value) { up = value; }
  void SetSameVlan(bool value) { sameVlan = value; }
  const uint8_t* Nonce() const { return nonce; }

  // Static because the constructor calls it before the base exists. The uid set here is what
  // Name() returns.
  static std::shared_ptr<VlinkDescriptor> MakeDescriptor(const std::string& name) {
    auto d = std::make_shared<VlinkDescriptor>();
    d->uid = name;
    return d;
  }
  static std::shared_ptr<PeerDescriptor> MakePeer(const std::string& cas) {
    auto p = std::make_shared<PeerDescriptor>();
    p->cas = cas;
    return p;
  }

  std::vector<std::string> added;
  bool writable = true;
  int encrypted = 0;
};

TEST(VirtualLinkBase, FreshLinkState) {
  FakeLink link("P2P", "");
  EXPECT_EQ(link.Name(), "P2P");
  EXPECT_TRUE(link.IsConnecting());
  EXPECT_FALSE(link.IsUp());
  EXPECT_FALSE(link.IsInitialized());
  EXPECT_FALSE(link.IsGatheringDone());
  EXPECT_GT(link.StartTime(), 0);
  EXPECT_TRUE(link.LocalCandidates().isNull());
  EXPECT_TRUE(link.LocalSdp().empty());
  EXPECT_FALSE(link.SupportsPmtu());
  EXPECT_TRUE(link.SetPmtu(true));
  EXPECT_TRUE(std::all_of(link.Nonce(), link.Nonce() + VirtualLink::kNonceSize,
                          [](uint8_t b) { return b == 0; }));

  Json::Value stats;
  link.GetStats(stats);
  // The whole object is compared, so an added key fails too. The byte counters are strings, and
  // sameVlan is absent until it is set.
  Json::Value expected;
  expected["bytesReceived"] = "0";
  expected["bytesSent"] = "0";
  expected["DTLSState"] = "Disconnected";
  EXPECT_EQ(stats, expected) << stats.toStyledString();
}

TEST(VirtualLinkBase, InitializeDrawsNonceAndRestartsClock) {
  FakeLink link("RELAY", "");
  const int64_t constructed = link.StartTime();
  link.Initialize(true, {"10.0.0.1"});
  EXPECT_TRUE(link.IsInitialized());
  EXPECT_TRUE(link.IsControlling());
  EXPECT_GE(link.StartTime(), constructed);
  EXPECT_FALSE(std::all_of(link.Nonce(), link.Nonce() + VirtualLink::kNonceSize,
                           [](uint8_t b) { return b == 0; }));
  FakeLink other("RELAY", "");
  other.Initialize(false, {});
  EXPECT_FALSE(std::equal(link.Nonce(), link.Nonce() + VirtualLink::kNonceSize, other.Nonce()))
      << "each link draws its own nonce";
}

TEST(VirtualLinkBase, StartConnectionsNeedsPeerCandidates) {
  FakeLink empty("P2P", "");
  try {
    empty.StartConnections();
    FAIL() << "no exception";
  } catch (const SysException& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "\nP2P The vlink connection cannot be started as no connection candidates were "
                  "specified in the vlink descriptor\n"),
              std::string::npos)
        << e.what();
  }
  // The exception must come before any candidates are handed on.
  EXPECT_TRUE(empty.added.empty());

  // Only empty text is refused: an empty Candidates list passes, and arrives unchanged.
  FakeLink withCas("P2P", R"({"Candidates":[]})");
  withCas.StartConnections();
  EXPECT_EQ(withCas.added, std::vector<std::string>{R"({"Candidates":[]})"});
}

TEST(VirtualLinkBase, TransmitSendsNothingUnlessUpAndWritable) {
  FakeLink link("P2P", "");
  TapFrame frame;
  frame.bytesToTransfer = 100;
  link.Transmit(frame);  // not up: logged, nothing sent
  link.SetUp(true);
  // Each call has one gate closed: the first had writable true but was not up, this one is up but
  // not writable.
  link.writable = false;
  link.Transmit(frame);  // up but not writable: nothing sent
  EXPECT_EQ(link.encrypted, 0);
  EXPECT_EQ(link.BytesSent(), 0u);
  EXPECT_EQ(frame.bytesToTransfer, 100u) << "the frame stays the caller's, untouched";
}

TEST(VirtualLinkBase, SameVlanShowsInStats) {
  FakeLink link("P2P", "");
  link.SetSameVlan(true);
  Json::Value stats;
  link.GetStats(stats);
  EXPECT_TRUE(stats["sameVlan"].asBool());
}

TEST(VirtualLinkBase, GetIpByHostnameOfDottedTextIsThatText) {
  const char* ip = VirtualLink::GetIpByHostname("10.1.2.3");
  ASSERT_NE(ip, nullptr);
  EXPECT_STREQ(ip, "10.1.2.3");
  ip = VirtualLink::GetIpByHostname("localhost");
  ASSERT_NE(ip, nullptr);
  EXPECT_STREQ(ip, "127.0.0.1");
}

TEST(VirtualLinkBase, GetIpByHostnameOfAnIpv6LiteralIsItsText) {
  // Whether the machine has a route to it or not.
  for (const char* text : {"::1", "2001:db8::7"}) {
    const char* ip = VirtualLink::GetIpByHostname(text);
    ASSERT_NE(ip, nullptr) << text;
    EXPECT_STREQ(ip, text);
  }
  // The result is the normalised text, not the input: the zero groups fold into the double colon.
  EXPECT_STREQ(VirtualLink::GetIpByHostname("2001:db8:0:0::7"), "2001:db8::7");
  // Brackets belong to the server text, not to the host.
  EXPECT_EQ(VirtualLink::GetIpByHostname("[::1]"), nullptr);
}

TEST(VirtualLinkBase, SameSubnetIgnoresLoopbackAndMixedFamilies) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in remote = local;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  EXPECT_FALSE(VirtualLink::SameSubnet(reinterpret_cast<const sockaddr&>(local),
                                       reinterpret_cast<const sockaddr&>(remote)))
      << "loopback never counts";
  sockaddr_in6 remote6{};
  remote6.sin6_family = AF_INET6;
  EXPECT_FALSE(VirtualLink::SameSubnet(reinterpret_cast<const sockaddr&>(local),
                                       reinterpret_cast<const sockaddr&>(remote6)));
}

}  // namespace
}  // namespace skiffen
