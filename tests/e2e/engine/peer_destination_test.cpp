// What a peer's packets may reach on this device, end to end: two engines in two namespaces,
// a sending packets by hand over the link as a peer whose service was changed would. A
// datagram to b's underlay address, or to an address b does not serve, never reaches b's
// listener; one to b's overlay address or to a range b serves does.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/engine/engine_harness_driver.h"
#include "support/engine/two_engines.h"
#include "support/ip_packet_builder.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"

using namespace std::chrono_literals;
using testsupport::IsAnswerFor;

namespace {

constexpr int kDestinationListenPort = 7777;

class PeerDestinationTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    a = std::make_unique<testsupport::NetNs>("h31a");
    b = std::make_unique<testsupport::NetNs>("h31b");
    veth = std::make_unique<testsupport::VethPair>(*a, "h31va", "192.168.78.1/24", *b, "h31vb",
                                                   "192.168.78.2/24");
    // The tunnel's counts at its stop are logged at debug.
    StartEngines(*a, *b, {"HARNESS_DEBUG=1"}, {"HARNESS_DEBUG=1"});
    ASSERT_NO_FATAL_FAILURE(CreateTunnels("orvd", "10.78.0.1", "10.78.0.2"));
    ASSERT_NO_FATAL_FAILURE(Connect({}, 30s));
    // b's listener takes datagrams on every address of b and writes each one's text.
    received = dir.file("received.txt");
    const std::string ready = dir.file("ready");
    listener = b->start(
        {"python3", "-c",
         "import socket,sys\n"
         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
         "s.bind(('0.0.0.0'," +
             std::to_string(kDestinationListenPort) +
             "))\n"
             "open(sys.argv[2],'w').close()\n"
             "while True:\n"
             "  d=s.recv(2048)\n"
             "  f=open(sys.argv[1],'a'); f.write(d.decode(errors='replace')+'\\n'); f.close()\n",
         received, ready});
    ASSERT_TRUE(orvane::test::eventually([&] { return std::ifstream(ready).good(); }, 20s))
        << "the listener did not start";
  }
  void TearDown() override {
    if (listener) listener->stop();
    TwoEnginesTest::TearDown();
    veth.reset();
  }

  // a hands the link a UDP datagram from its overlay address to `to`, carrying `text`.
  void SendFromA(const std::string& to, const std::string& text) {
    testsupport::PacketSpec spec;
    spec.protocol = 17;
    spec.source = vipA;
    spec.destination = to;
    spec.sourcePort = 40000;
    spec.destinationPort = kDestinationListenPort;
    spec.payloadSize = text.size();
    auto packet = testsupport::BuildPacket(spec);
    std::copy(text.begin(), text.end(), packet.end() - static_cast<std::ptrdiff_t>(text.size()));
    packet = testsupport::WithFreshChecksums(packet);
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t byte : packet) {
      hex.push_back(digits[byte >> 4]);
      hex.push_back(digits[byte & 0x0F]);
    }
    Json::Value request;
    request["Command"] = "SendData";
    request["TunnelId"] = "t";
    request["LinkId"] = "L";
    request["Data"] = hex;
    ASSERT_TRUE(Ask(*ea, request)["Response"]["Success"].asBool());
  }

  std::string Received() const {
    std::ifstream in(received);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Until b has dropped its first packet for a destination it does not serve.
  bool BDroppedOne() {
    return orvane::test::eventually(
        [&] {
          return eb->Log().find("destination this device does not serve (1 so far)") !=
                 std::string::npos;
        },
        20s);
  }

  // The count of such drops b states when it stops.
  int DropsAtStop() {
    EXPECT_EQ(eb->Quit(), 0);
    const std::string log = eb->Log();
    const auto at = log.find(" to a destination not served");
    if (at == std::string::npos) return -1;
    const auto from = log.rfind(", ", at);
    return std::stoi(log.substr(from + 2, at - from - 2));
  }

  std::unique_ptr<testsupport::NetNs> a, b;
  std::unique_ptr<testsupport::VethPair> veth;
  std::unique_ptr<testsupport::ChildProcess> listener;
  std::string received;
};

TEST_F(PeerDestinationTest, ADatagramToOurUnderlayAddressIsDropped) {
  SendFromA("192.168.78.2", "to-the-underlay");
  ASSERT_TRUE(BDroppedOne()) << "b wrote the datagram to its device";
  SendFromA(vipB, "to-the-overlay");
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return Received().find("to-the-overlay") != std::string::npos; }, 20s));
  EXPECT_EQ(Received().find("to-the-underlay"), std::string::npos) << Received();
  EXPECT_EQ(DropsAtStop(), 1);
  EXPECT_EQ(Received().find("to-the-underlay"), std::string::npos) << Received();
}

TEST_F(PeerDestinationTest, AGatewayPassesOnlyTheRangesItServes) {
  // b serves 192.168.79.0/24, where it has an address; 192.168.80.1 is b's too, not served.
  b->check({testsupport::NetNs::ipTool(), "addr", "add", "192.168.79.1/32", "dev", "lo"});
  b->check({testsupport::NetNs::ipTool(), "addr", "add", "192.168.80.1/32", "dev", "lo"});
  Json::Value update;
  update["Command"] = "UpdateStaticRoute";
  update["TunnelId"] = "t";
  update["RouteTable"] = Json::Value(Json::arrayValue);
  Json::Value range;
  range["VIp"] = "192.168.79.0";
  range["IpPrefixLen"] = 24;
  range["ipv4"] = true;
  update["ServedRanges"].append(range);
  ASSERT_TRUE(Ask(*eb, update)["Response"]["Success"].asBool());
  SendFromA("192.168.80.1", "outside-range");
  ASSERT_TRUE(BDroppedOne()) << "b wrote the datagram to its device";
  SendFromA("192.168.79.1", "in-range-ok");
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return Received().find("in-range-ok") != std::string::npos; }, 20s));
  EXPECT_EQ(DropsAtStop(), 1);
  EXPECT_EQ(Received().find("outside-range"), std::string::npos) << Received();
}

}  // namespace
