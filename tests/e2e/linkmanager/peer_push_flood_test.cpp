// A peer sends hundreds of set-up pushes (SIP) for one link through the test controller's relay,
// each with one more candidate, 200 members of its own in its kind's text (about 23 kB a push)
// and a kind of connection no engine makes: a device that runs no service, for a link whose
// discovery a's controller is slow to answer; and b, for the link it has up with a. a's memory,
// the candidates a keeps for the link and the time a's local API takes to answer stay bounded,
// and the engine makes no new link for the pushes.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "linkmanager/remote_candidates.h"
#include "runtime/core_utils.h"
#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

constexpr const char* kPeer = "c0000000-0000-4000-8000-0000000000d4";
constexpr const char* kPeerUser = "user-peer";
constexpr const char* kPeerIpv4 = "100.64.4.4";
constexpr const char* kPeerIpv6 = "fd00::d4";
constexpr const char* kLinkId = "e0000000-0000-4000-8000-0000000000d4";

constexpr const char* kLastMark = "lastpush";

constexpr int kPushes = 400;
constexpr int kBatch = 40;
// What the service may grow by while the pushes come (its allocator keeps some of what it
// freed), and how long one API answer may take on a loaded machine. Before the pushes were
// bounded, 300 of them cost about 80 MB and answers of 3 s, 400 answers of over a minute.
constexpr long kMaxGrowthKb = 40 * 1024;
constexpr auto kMaxAnswer = std::chrono::milliseconds(5000);

class PeerPushFloodTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lpf", 125, 126); }

  void moreSections(Json::Value& sections) const override {
    // A discovery the controller did not answer is asked again soon.
    sections["LinkManager"]["DiscoveryRetryDelay"] = 1;
    sections["LinkManager"]["DiscoveryRetryMaxDelay"] = 2;
    // The pushes' debug lines stay in one log file, where the engine's lines are counted.
    sections["Logger"]["MaxFileSize"] = 512 * 1024 * 1024;
  }

  // The peer at its overlay addresses in the controller's discovery.
  void knowPeer() { knowDevice(kPeerIpv4, kPeerIpv6, kPeerUser); }

  std::string deviceOf(const Side& side) {
    const Json::Value state = controller_->state();
    for (const std::string& id : state["devices"].getMemberNames()) {
      if (state["devices"][id]["userId"].asString() == side.user) return id;
    }
    return "";
  }

  std::string deviceOfA() {
    if (victim_.empty()) victim_ = deviceOf(sides_[0]);
    return victim_;
  }

  // The n-th set-up push of the peer for the link: a host candidate on a's own loopback (the
  // engine's checks never leave a's namespace), 200 members of the kind's text that the link
  // set-up does not use, and a kind no engine makes.
  Json::Value push(int n, bool last) {
    Json::Value entry(Json::objectValue);
    entry["candidate"] = "candidate:" + std::to_string(n) + " 1 UDP 2015363327 127.0.0.1 " +
                         std::to_string(40000 + n) + " typ host";
    entry["sdpMid"] = 0;
    entry["sdpMLineIndex"] = 0;
    Json::Value kind(Json::objectValue);
    kind["Candidates"].append(entry);
    for (int m = 0; m < 200; ++m) {
      kind["x" + std::to_string(n) + "-" + std::to_string(m)] = std::string(100, 'x');
    }
    const std::string kindText = core::CoreUtils::styledJson(kind);
    Json::Value cas(Json::objectValue);
    cas["P2P"] = kindText;
    cas["kind-" + std::to_string(n)] = kindText;
    // The session description as the peer's engine writes it; the last push's names another
    // user fragment, which shows when a has handled every push.
    Json::Value fpr(Json::objectValue);
    fpr["P2P"] = std::string("v=0\nm=application 0 ICE/SDP\nc=IN IP4 0.0.0.0\na=ice-ufrag:") +
                 (last ? kLastMark : "peer") +
                 "\na=ice-pwd:peerpeerpeerpeerpeerpeer\na=fingerprint:sha-256 "
                 "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:"
                 "AA:BB:CC:DD:EE:FF\r\n";
    Json::Value m(Json::objectValue);
    m["contextType"] = "SIP";
    m["SenderId"] = peerDevice_;
    m["RemoteId"] = deviceOfA();
    m["TunnelId"] = "e0000000-0000-4000-8000-000000999999";
    m["LinkId"] = linkId_;
    m["LinkIpv4"] = kPeerIpv4;
    m["LinkIpv6"] = kPeerIpv6;
    m["LinkCas"] = core::CoreUtils::styledJson(cas);
    // The peer's gathering never ends: the engine's checks wait for more candidates.
    m["LinkCasDone"] = false;
    m["LinkFingerprint"] = core::CoreUtils::styledJson(fpr);
    return m;
  }

  // VmRSS or VmHWM of a's service, in kB.
  long memoryKb(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(sides_[0].process->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
  }

  // The link as a's local API lists it ("/rules": every link's data), timed; null when the
  // API did not answer or does not list it.
  Json::Value listedLink(std::chrono::milliseconds* took) {
    const std::string key = readFile(sides_[0].fixture->file("ui_auth.key"));
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    const int code = sides_[0].ns->run(
        {"/usr/bin/curl", "-s", "-k", "--max-time", "60", "-H",
         "Auth-Key: " + key.substr(0, key.find_last_not_of(" \r\n") + 1),
         "https://127.0.0.1:" + std::to_string(sides_[0].fixture->uiPort()) + "/rules"},
        &text, std::chrono::seconds(70));
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    Json::Value links;
    std::string error;
    if (code != 0 || !core::CoreUtils::parseJson(text, links, error)) return Json::Value();
    for (const Json::Value& link : links) {
      if (link.isObject() && link["LinkId"].asString() == linkId_) return link;
    }
    return Json::Value();
  }

  // orvane-cli --connections, timed (the engine's statistics of a's links, through a's
  // link manager).
  std::chrono::milliseconds timedConnections() {
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli(sides_[0], {"--connections"}, &text, 60s), 0) << text;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  struct Figures {
    long rssBeforeKb = 0;
    long peakKb = 0;
    long rssAfterKb = 0;
    std::chrono::milliseconds slowest{0};
    std::size_t heldBytes = 0;
  };

  // The flood, kBatch pushes at a time, each batch followed by one timed answer of the API
  // (alternately its link list and orvane-cli --connections) and a look at a's memory.
  Figures flood() {
    Figures f;
    f.rssBeforeKb = memoryKb("VmRSS:");
    const long peakBefore = memoryKb("VmHWM:");
    long highest = f.rssBeforeKb;
    for (int first = 0; first < kPushes; first += kBatch) {
      std::vector<Json::Value> batch;
      for (int n = first; n < first + kBatch; ++n) batch.push_back(push(n, n + 1 == kPushes));
      controller_->forgePushes(peerDevice_, peerUser_, deviceOfA(), batch);
      std::chrono::milliseconds took{0};
      if ((first / kBatch) % 2 == 0) {
        listedLink(&took);
      } else {
        took = timedConnections();
      }
      f.slowest = std::max(f.slowest, took);
      highest = std::max(highest, memoryKb("VmRSS:"));
    }
    Json::Value link;
    EXPECT_TRUE(waitFor(
        [&] {
          std::chrono::milliseconds took{0};
          link = listedLink(&took);
          f.slowest = std::max(f.slowest, took);
          highest = std::max(highest, memoryKb("VmRSS:"));
          return link["LinkRemoteFingerprint"].asString().find(kLastMark) != std::string::npos;
        },
        90s))
        << "a did not handle the pushes" << logs();
    f.heldBytes = link["LinkRemoteCas"].asString().size();
    // The highest mark counts when the pushes raised it; otherwise it is the start's.
    const long peakAfter = memoryKb("VmHWM:");
    f.peakKb = peakAfter > peakBefore ? std::max(highest, peakAfter) : highest;
    f.rssAfterKb = memoryKb("VmRSS:");
    std::cout << "pushes " << kPushes << ": VmRSS " << f.rssBeforeKb / 1024 << " MB before, "
              << f.rssAfterKb / 1024 << " MB after, peak " << f.peakKb / 1024
              << " MB; slowest API answer " << f.slowest.count() << " ms; held candidates "
              << f.heldBytes << " bytes" << std::endl;
    return f;
  }

  void expectBounded(const Figures& f) {
    EXPECT_LE(f.heldBytes, core::RemoteCandidates::kMaxTextBytes);
    EXPECT_LE(f.peakKb - f.rssBeforeKb, kMaxGrowthKb)
        << "peak " << f.peakKb << " kB, " << f.rssBeforeKb << " kB before the pushes";
    EXPECT_LE(f.slowest, kMaxAnswer);
  }

  // The peer's first push made the link on a, which asked the controller about the peer.
  void peerStartsTheLink() {
    controller_->forgePushes(peerDevice_, peerUser_, deviceOfA(), {push(-1, false)});
    ASSERT_TRUE(waitFor([&] { return discoveriesOfPeer() > 0; }, 30s)) << logs();
  }

  std::size_t discoveriesOfPeer() {
    std::size_t count = 0;
    for (const auto& r : controller_->requestsTo("/device-access")) {
      count += r["path"].asString().find(std::string("/ips/ipv4/") + kPeerIpv4) != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  }

  std::size_t logCount(const std::string& text) const {
    return static_cast<std::size_t>(
        countOccurrences(readFile(sides_[0].fixture->file("logs/orvane.log")), text));
  }

  void startA() {
    knowPeer();
    ASSERT_NO_FATAL_FAILURE(startOne(sides_[0]));
    ASSERT_TRUE(waitFor([&] { return subscribedDevices() >= 1; }, 60s))
        << "a did not subscribe its device topic" << logs();
    ASSERT_TRUE(
        waitFor([&] { return std::ifstream(sides_[0].fixture->file("ui_auth.key")).good(); }, 30s));
  }

  std::string victim_;
  // Who sends the pushes, as the relay names it, and for which link.
  std::string peerDevice_ = kPeer;
  std::string peerUser_ = kPeerUser;
  std::string linkId_ = kLinkId;
};

// The controller holds its answers about the peer for 60 s: every push waits with the link.
TEST_F(PeerPushFloodTest, PushesWhileTheDiscoveryWaitsStayBounded) {
  Json::Value hold(Json::objectValue);
  hold["pathRegex"] = std::string(".*/ips/ipv4/") + "100\\.64\\.4\\.4.*";
  hold["delayMs"] = 60000;
  hold["action"] = "pass";
  controller_->script(hold);
  ASSERT_NO_FATAL_FAILURE(startA());
  ASSERT_NO_FATAL_FAILURE(peerStartsTheLink());
  const Figures f = flood();
  expectBounded(f);
  // Nothing reached the engine: the link waits for its discovery.
  EXPECT_EQ(logCount("Creating CONTROLLED vlink"), 0u);
}

// The link between the two services is up; b's device (as the relay names it) then sends the
// pushes for it. Each goes to a's engine as it comes, to the link it holds: the engine makes no
// other, and the link carries traffic all along.
TEST_F(PeerPushFloodTest, PushesForAnUpLinkStayBoundedAndMakeNoNewEngineLink) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  const std::string a = deviceOfA();
  const std::string b = deviceOf(sides_[1]);
  const Json::Value state = controller_->state();
  for (const Json::Value& sent : state["pushes"]) {
    if (sent["from"].asString() != a || sent["to"].asString() != b) continue;
    Json::Value message;
    std::string error;
    if (core::CoreUtils::parseJson(sent["text"].asString(), message, error)) {
      linkId_ = message["LinkId"].asString();
    }
  }
  ASSERT_FALSE(linkId_.empty()) << logs();
  peerDevice_ = b;
  peerUser_ = sides_[1].user;
  const std::size_t made = logCount("Creating CONTROLL");
  const std::size_t added = logCount("Added remote CAS to vlink");
  ASSERT_EQ(made, 1u) << output(sides_[0]);
  const Figures f = flood();
  expectBounded(f);
  EXPECT_EQ(logCount("Creating CONTROLL"), made);
  EXPECT_GE(logCount("Added remote CAS to vlink"), added + kPushes / 2);
  EXPECT_EQ(ping(3, &out), 0) << out;
}

}  // namespace
}  // namespace orvane::test
