// Two real services recovering from faults while a pings b: the tunnel device deleted from
// outside is made again, and the status says the tunnel is down meanwhile; a service that is
// stopped (SIGTERM or SIGKILL) and started again gets its traffic through its new link at
// once, and its peer lets the old link go as the new one comes up; a peer killed and started
// again, the broker restarted, or a partition between them healed, answer within seconds; a
// peer gone for good is tried less and less often and listed as not answering; a flood of
// packets to unlinked addresses asks the controller about few of them.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

using Clock = std::chrono::system_clock;

double secondsNow() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

class RecoveryTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lmr", 73, 74); }

  // Settings a test adds to both services' configuration before starting them.
  void moreSections(Json::Value& sections) const override {
    for (const std::string& section : extra_.getMemberNames()) {
      for (const std::string& key : extra_[section].getMemberNames()) {
        sections[section][key] = extra_[section][key];
      }
    }
  }

  // The device id the controller gave the user's device (empty before its login).
  std::string deviceOf(const std::string& user) {
    const Json::Value state = controller_->state();
    for (const std::string& id : state["devices"].getMemberNames()) {
      if (state["devices"][id]["userId"].asString() == user) return id;
    }
    return "";
  }

  // The times of the controller calls that name `side` since `since`: discoveries of its
  // address and pushes to its device.
  std::vector<double> callsNaming(const Side& side, const std::string& device, double since) {
    std::vector<double> times;
    for (const Json::Value& r : controller_->requests()) {
      const std::string path = r["path"].asString();
      const bool names = path.find("/ips/ipv4/" + side.ipv4) != std::string::npos ||
                         (!device.empty() && path.find("devices2/" + device) != std::string::npos);
      if (names && r["time"].asDouble() >= since) times.push_back(r["time"].asDouble());
    }
    return times;
  }

  // The times of the discoveries of `address` since `since`.
  std::vector<double> discoveriesOf(const std::string& address, double since) {
    std::vector<double> times;
    for (const Json::Value& r : controller_->requests()) {
      if (r["path"].asString().find("/ips/ipv4/" + address) != std::string::npos &&
          r["time"].asDouble() >= since) {
        times.push_back(r["time"].asDouble());
      }
    }
    return times;
  }

  Json::Value extra_{Json::objectValue};

  // The tunnel module's status answer of `side`'s local API (null when it gave none).
  Json::Value tapStatus(const Side& side) {
    std::string key = readFile(side.fixture->file("ui_auth.key"));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    std::string body;
    const std::string url =
        "https://127.0.0.1:" + std::to_string(side.fixture->uiPort()) + "/status?module=tap";
    if (side.ns->run({"/usr/bin/curl", "-sk", "--max-time", "5", "-H", "Auth-Key: " + key, url},
                     &body, 10s) != 0) {
      return Json::Value();
    }
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors))
      return Json::Value();
    return value;
  }

  // Waits up to `timeout` for the first echo reply logged in `pings` at or after `since`, stops
  // the pinger and prints the figure "[ figures ] <head><seconds from `from` to that reply> s
  // <tail>" (-1 when none came). `reply` takes the reply's time stamp; a fatal failure when no
  // reply came.
  void awaitFirstReply(std::unique_ptr<ChildProcess>& pinger, const std::string& pings,
                       double since, double from, const std::string& head, const std::string& tail,
                       double* reply, std::chrono::seconds timeout = 60s) {
    *reply = 0;
    waitFor(
        [&] {
          *reply = replyAtOrAfter(pings, since);
          return *reply > 0;
        },
        timeout);
    pinger.reset();
    std::cout << "[ figures ] " << head << (*reply > 0 ? *reply - from : -1) << " s" << tail
              << "\n";
    ASSERT_GT(*reply, 0) << readFile(pings) << logs();
  }

  // The middle namespace stops forwarding UDP between a's and b's networks, silently, as a
  // broken path between two sites does; what a and b send to the middle itself (the controller,
  // the broker) still passes. cut(false) forwards it again.
  void cut(bool on) const {
    const RoutedNamespaces::Options options = networkOptions();
    const std::string subnetA = "192.168." + std::to_string(options.subnetA) + ".0/24";
    const std::string subnetB = "192.168." + std::to_string(options.subnetB) + ".0/24";
    const NetNs& middle = net_->middle();
    const std::string nft = "/usr/sbin/nft";
    if (!on) {
      middle.check({nft, "delete", "table", "inet", "lmrcut"});
      return;
    }
    middle.check({nft, "add", "table", "inet", "lmrcut"});
    middle.check({nft, "add", "chain", "inet", "lmrcut", "forward",
                  "{ type filter hook forward priority 0 ; }"});
    for (const auto& [from, to] : {std::pair{subnetA, subnetB}, std::pair{subnetB, subnetA}}) {
      middle.check({nft, "add", "rule", "inet", "lmrcut", "forward", "ip", "saddr", from, "ip",
                    "daddr", to, "meta", "l4proto", "udp", "drop"});
    }
  }

  // Waits until `side`'s console holds `text` (at least `count` times); the time it saw it.
  double waitForLine(const Side& side, const std::string& text, std::chrono::seconds timeout,
                     int count = 1) {
    double seen = 0;
    waitFor(
        [&] {
          const std::string out = output(side);
          int found = 0;
          for (std::size_t at = out.find(text); at != std::string::npos;
               at = out.find(text, at + 1)) {
            ++found;
          }
          if (found < count) return false;
          seen = secondsNow();
          return true;
        },
        timeout);
    return seen;
  }

  // The longest run of echo requests without a reply between the first reply at or after
  // `since` and the last reply that ping -D logged (ping -O numbers them all).
  static int longestGapSince(const std::string& file, double since) {
    const std::string text = readFile(file);
    int previous = -1;
    int longest = 0;
    for (std::size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
      const std::size_t seq = line.find("icmp_seq=");
      if (line.find("bytes from") == std::string::npos || seq == std::string::npos) continue;
      if (std::atof(line.c_str() + 1) < since) continue;
      const int number = std::atoi(line.c_str() + seq + 9);
      if (previous >= 0 && number > previous) longest = std::max(longest, number - previous - 1);
      previous = std::max(previous, number);
    }
    return longest;
  }

  // a's service stopped with `sig` and started again while a pings b: ping must pass within
  // 2 s of a's new link coming up, and keep passing while b's old link goes.
  void restartUnderPing(int sig) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    std::string out;
    ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
    Side& a = sides_[0];
    Side& b = sides_[1];
    ASSERT_GT(waitForLine(b, "Link to " + a.ipv4 + " is up", 30s), 0) << logs();

    const std::string pings = b.fixture->file("pings.txt");
    std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 150);
    ASSERT_TRUE(waitFor([&] { return replyAtOrAfter(pings, 0) > 0; }, 20s)) << readFile(pings);
    a.process->signal(sig);
    ASSERT_NE(a.process->wait(30s), -1) << "service a did not stop";
    const double gone = secondsNow();
    const std::string downAtB = "Link to " + a.ipv4 + " (";
    // Told by the close notify; after SIGKILL only b's consent checks can tell, later.
    const double oldDown = sig == SIGTERM ? waitForLine(b, downAtB, 5s) : 0;
    launch(a);
    const double up = waitForLine(a, "Link to " + b.ipv4 + " is up", 120s);
    ASSERT_GT(up, 0) << "a's new link never came up" << logs();
    double reply = 0;
    waitFor(
        [&] {
          reply = replyAtOrAfter(pings, gone);
          return reply > 0;
        },
        30s);
    // b's old link goes (after SIGKILL, when its consent checks fail): the new one carries on.
    const double oldGone = waitForLine(b, downAtB, 30s);
    waitFor([&] { return secondsNow() > std::max(oldGone, reply) + 2; }, 10s);
    pinger.reset();
    const int gap = reply > 0 ? longestGapSince(pings, reply) : -1;
    std::cout << "[ figures ] " << (sig == SIGTERM ? "SIGTERM" : "SIGKILL")
              << ": b saw the old link down by the time a had exited: "
              << (oldDown > 0 ? "yes" : "no") << "; a's new link up " << up - gone
              << " s after a exited; "
              << "first reply " << (reply > 0 ? reply - up : -1) << " s after the new link up; "
              << "b's old link gone " << (oldGone > 0 ? oldGone - up : -1)
              << " s after the new link up; "
              << "longest run of lost pings (100 ms apart) afterwards: " << gap << "\n";
    ASSERT_GT(reply, 0) << "no reply after the restart\n" << readFile(pings) << logs();
    // The console line comes a moment after the engine's notification that the link is up.
    EXPECT_LT(reply - up, 2.0) << readFile(pings) << logs();
    if (sig == SIGTERM) {
      EXPECT_GT(oldDown, 0) << "b kept a's old link" << logs();
    }
    EXPECT_GT(oldGone, 0) << "b kept a's old link" << logs();
    // After SIGKILL nothing told b; a's new link, made by a service that holds no other link
    // to b, replaces the old one as it comes up (the console line follows by a moment).
    if (sig == SIGKILL) {
      EXPECT_LT(oldGone - up, 2.0) << "b kept a's old link too long" << logs();
    }
    // Taking the old link down leaves the new one alone (a run of 5 is half a second).
    EXPECT_LT(gap, 5) << readFile(pings) << logs();
  }
};

TEST_F(RecoveryTest, ADeletedTunnelDeviceIsMadeAgainAndTheStatusSaysDownMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  Side& a = sides_[0];
  EXPECT_EQ(tapStatus(a)["tunnelDown"], false) << tapStatus(a);

  // Deleted: traffic flows again within 10 s.
  const std::string pings = a.fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 60);
  ASSERT_TRUE(waitFor([&] { return replyAtOrAfter(pings, 0) > 0; }, 20s)) << readFile(pings);
  const double deleted = secondsNow();
  a.ns->check({NetNs::ipTool(), "link", "del", kTunnel});
  // Every reply from here on came through the device made again.
  const double gone = secondsNow();
  double reply = 0;
  ASSERT_NO_FATAL_FAILURE(awaitFirstReply(pinger, pings, gone, deleted,
                                          "tunnel device deleted to the first ping reply: ", "",
                                          &reply, 30s));
  EXPECT_LT(reply - deleted, 10.0) << readFile(pings) << logs();
  // The console lines follow the engine's notifications, which may come after the traffic.
  EXPECT_GT(waitForLine(a, "Tunnel device " + std::string(kTunnel) + " is gone", 10s), 0)
      << output(a);
  EXPECT_GT(waitForLine(a, "Tunnel device " + std::string(kTunnel) + " is back", 10s), 0)
      << output(a);
  // The DNS module follows the device: what the system resolver held on it is applied again.
  EXPECT_GT(waitForLine(a, "Dns: tunnel device " + std::string(kTunnel) + " made again", 10s), 0)
      << output(a);

  // Deleted while a device of another kind takes its name: the tunnel cannot be made again,
  // and the status says so until the name is free.
  std::string batch;
  bool held = false;
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    a.ns->check(
        {NetNs::ipTool(), "link", "add", "orvhold", "type", "veth", "peer", "name", "orvhold-p"});
    held = a.ns->run({"/bin/sh", "-c",
                      std::string("printf 'link del ") + kTunnel + "\\nlink set orvhold name " +
                          kTunnel + "\\n' | " + NetNs::ipTool() + " -batch -"},
                     &batch) == 0;
    if (!held) {
      a.ns->run({NetNs::ipTool(), "link", "del", "orvhold"});
      // The tunnel made its device first: wait for it before the next try.
      waitFor([&] { return tapStatus(a)["tunnelDown"] == false; }, 20s);
    }
  }
  ASSERT_TRUE(held) << batch;
  EXPECT_TRUE(waitFor([&] { return tapStatus(a)["tunnelDown"] == true; }, 20s)) << tapStatus(a);
  std::string addresses;
  a.ns->run({NetNs::ipTool(), "-o", "addr", "show", "dev", kTunnel}, &addresses);
  EXPECT_EQ(addresses.find(a.ipv4), std::string::npos) << addresses;
  const double freed = secondsNow();
  a.ns->check({NetNs::ipTool(), "link", "del", kTunnel});
  ASSERT_NO_FATAL_FAILURE(waitForTunnel(a));
  EXPECT_TRUE(waitFor([&] { return tapStatus(a)["tunnelDown"] == false; }, 20s)) << tapStatus(a);
  EXPECT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 30s)) << out << logs();
  std::cout << "[ figures ] name freed to traffic again: " << secondsNow() - freed << " s\n";
}

TEST_F(RecoveryTest, AfterSigtermAndRestartPingPassesWithinTwoSecondsOfTheNewLink) {
  restartUnderPing(SIGTERM);
}

TEST_F(RecoveryTest, AfterSigkillAndRestartPingPassesWithinTwoSecondsOfTheNewLink) {
  restartUnderPing(SIGKILL);
}

// b killed and started again, with no record of a: a's old link, which carried a's pings to
// b's old process, goes down soon after b's host answers "port unreachable" to its probes (or,
// failing that, once nothing came from b for the short window of a busy link), and a's next
// packet makes a new link at once; its set-up push goes again until the new b, which may not
// listen to its pushes yet, answers. About a second of the figure is b's own start.
TEST_F(RecoveryTest, APeerKilledAndStartedAgainAnswersSoonAfterItsStart) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  Side& b = sides_[1];
  const std::string pings = sides_[0].fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 120);
  ASSERT_TRUE(waitFor([&] { return replyAtOrAfter(pings, 0) > 0; }, 20s)) << readFile(pings);
  b.process->signal(SIGKILL);
  ASSERT_NE(b.process->wait(30s), -1) << "service b did not stop";
  std::remove(b.fixture->file("lru_connections.json").c_str());
  const double restarted = secondsNow();
  launch(b);
  double reply = 0;
  ASSERT_NO_FATAL_FAILURE(awaitFirstReply(pinger, pings, restarted, restarted,
                                          "b killed and started again: a's first reply ",
                                          " after b's start", &reply));
  // The figure above is the measure; the bound only catches a peer that waits for a retry
  // back-off, or for the set-up time-out of a push it missed.
  EXPECT_LT(reply - restarted, 25.0) << readFile(pings) << logs();
}

// The broker stopped while a asks for a link to b (the pushes of its set-up are lost), then
// started again: a's pings get an answer soon after the broker is back, and neither service
// asked the controller for a new push registration meanwhile.
TEST_F(RecoveryTest, ALinkAskedForWhileTheBrokerIsDownComesUpSoonAfterItsReturn) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  broker_.reset();
  const double stopped = secondsNow();
  const std::string pings = sides_[0].fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 120);
  // a discovered b and sent its link data, which the controller could not relay.
  ASSERT_TRUE(waitFor([&] { return !controller_->state()["relay_errors"].empty(); }, 30s))
      << logs();
  ASSERT_NO_FATAL_FAILURE(startBroker());
  const double back = secondsNow();
  double reply = 0;
  ASSERT_NO_FATAL_FAILURE(
      awaitFirstReply(pinger, pings, back, back,
                      "broker down " + std::to_string(back - stopped) +
                          " s while a link was asked for: " + "a's first reply ",
                      " after the broker was back", &reply));
  EXPECT_EQ(replyAtOrAfter(pings, 0), reply) << "a reply while the broker was down";
  // The figure above is the measure (1.3-2.3 s on a loaded machine); the bound only catches a
  // reconnect that waits out a long back-off step, or a link that waits for its set-up
  // time-out.
  EXPECT_LT(reply - back, 6.0) << readFile(pings) << logs();
  // An outage this short is bridged with the stored registrations: no registration call (a
  // POST to a device's own push route) reached the controller.
  std::vector<std::string> registrations;
  for (const Json::Value& r : controller_->requests()) {
    const std::string path = r["path"].asString();
    if (r["method"].asString() == "POST" && path.find("/device-push/") != std::string::npos &&
        path.find("/devices2/") == std::string::npos && r["time"].asDouble() >= stopped) {
      registrations.push_back(path);
    }
  }
  EXPECT_TRUE(registrations.empty()) << registrations.front() << logs();
}

// UDP between a and b dropped for 40 s while a pings b every 150 ms, the controller and the
// broker reachable all along, then let through again: a's pings are answered again soon after
// the heal, and the attempts made meanwhile ask the controller at a bounded pace. The heal
// comes 3.5 s after one of a's attempts began, once its connectivity checks are over: a path
// back then must be found by the next attempt soon, not after a long wait for the attempt's
// end.
TEST_F(RecoveryTest, APartitionOfFortySecondsHealedAnswersSoonAfterTheHeal) {
  constexpr double kPartition = 40;
  constexpr double kIntoAttempt = 3.5;
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  const Side& a = sides_[0];
  const Side& b = sides_[1];
  const std::string deviceA = deviceOf(a.user);
  const std::string deviceB = deviceOf(b.user);
  const std::string pings = a.fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 150);
  ASSERT_TRUE(waitFor([&] { return replyAtOrAfter(pings, 0) > 0; }, 20s)) << readFile(pings);
  cut(true);
  const double cutAt = secondsNow();
  waitFor([&] { return secondsNow() >= cutAt + kPartition; }, 60s);
  // a's first attempt after the 40 s; the heal comes after its checks.
  double attempt = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        const std::vector<double> since = discoveriesOf(b.ipv4, cutAt + kPartition);
        attempt = since.empty() ? 0 : since.front();
        return attempt > 0;
      },
      60s))
      << logs();
  waitFor([&] { return secondsNow() >= attempt + kIntoAttempt; }, 30s);
  cut(false);
  const double healed = secondsNow();
  // The attempts a made meanwhile, and every controller call of either side for them: the
  // discoveries of each other and the pushes between the two.
  const std::size_t attempts = discoveriesOf(b.ipv4, cutAt).size();
  const std::size_t calls =
      callsNaming(b, deviceB, cutAt).size() + callsNaming(a, deviceA, cutAt).size();
  std::ostringstream head;
  head << "partition of " << healed - cutAt << " s: " << attempts << " attempts by a, " << calls
       << " controller calls for them (" << calls * 60 / (healed - cutAt) << " a minute); healed "
       << healed - attempt << " s into an attempt; a's first reply ";
  double reply = 0;
  ASSERT_NO_FATAL_FAILURE(
      awaitFirstReply(pinger, pings, healed, healed, head.str(), " after the heal", &reply));
  // The partition held: nothing came back through it.
  EXPECT_GE(replyAtOrAfter(pings, cutAt + 1), healed) << readFile(pings);
  // The figure above is the measure (about 1-2 s); the bound catches an attempt whose agent
  // listens on after its checks before the next attempt may start (5.4 s and more).
  EXPECT_LT(reply - healed, 4.5) << readFile(pings) << logs();
  // Attempts whose checks failed follow each other, but not in a storm.
  EXPECT_LE(attempts, 40u) << logs();
}

// b gone for good while a keeps sending to it: a tries again at once, then less and less often
// up to the bound (shortened here to 20 s), and its connections list says b is not answering.
TEST_F(RecoveryTest, APeerGoneForGoodIsTriedLessAndLessOftenAndListedAsNotAnswering) {
  constexpr double kBound = 20;
  extra_["LinkManager"]["PeerRetryDelay"] = 2;
  extra_["LinkManager"]["PeerRetryMaxDelay"] = kBound;
  // An attempt that the peer does not answer ends after a few status polls (one a second).
  extra_["LinkManager"]["LinkStatusRetry"] = 3;
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  Side& b = sides_[1];
  const std::string device = deviceOf(b.user);
  b.process->signal(SIGKILL);
  ASSERT_NE(b.process->wait(30s), -1) << "service b did not stop";
  b.process.reset();
  const double gone = secondsNow();
  const std::string pings = sides_[0].fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 200);
  // Enough attempts for the waits to reach the bound: 0, 2, 4, 8, 16, then the bound twice.
  ASSERT_TRUE(waitFor([&] { return discoveriesOf(b.ipv4, gone).size() >= 8; }, 240s))
      << discoveriesOf(b.ipv4, gone).size() << logs();
  std::string connections;
  EXPECT_TRUE(waitFor(
      [&] {
        return cli(sides_[0], "--connections", &connections) == 0 &&
               connections.find("not answering since") != std::string::npos;
      },
      30s))
      << connections << logs();
  pinger.reset();
  const std::vector<double> discoveries = discoveriesOf(b.ipv4, gone);
  const std::vector<double> calls = callsNaming(b, device, gone);
  std::cout << "[ figures ] peer gone for good, controller calls naming it: " << calls.size()
            << " (" << discoveries.size() << " discoveries) in " << secondsNow() - gone
            << " s; seconds between attempts:";
  for (std::size_t i = 1; i < discoveries.size(); ++i) {
    std::cout << " " << discoveries[i] - discoveries[i - 1];
  }
  std::cout << "\n";
  // The last attempts are at least the bound apart (on the old code: every ~10 s).
  ASSERT_GE(discoveries.size(), 8u);
  for (std::size_t i = discoveries.size() - 2; i < discoveries.size(); ++i) {
    EXPECT_GE(discoveries[i] - discoveries[i - 1], kBound - 0.5) << logs();
  }
  // Each attempt costs its discovery and one push (no link-error push to a peer that never
  // answered): at a bound of a minute, at most 2 calls a minute.
  const double last = discoveries[discoveries.size() - 2];
  EXPECT_LE(std::count_if(calls.begin(), calls.end(), [&](double t) { return t >= last; }), 4)
      << logs();
}

// 3,000 datagrams from an unprivileged user to as many overlay addresses that no link reaches:
// the controller is asked about a few of them only (the engine's bound: 10 a second, 20 at
// once), and a's link to b is made as usual afterwards.
TEST_F(RecoveryTest, AFloodToUnlinkedAddressesAsksTheControllerWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const double before = secondsNow();
  const std::string sender =
      "import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "for n in range(3000):\n"
      "    s.sendto(b'x', ('100.65.%d.%d' % (n // 250, n % 250 + 1), 9))\n";
  std::string output;
  ASSERT_EQ(net_->a().run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "/usr/bin/python3", "-c", sender},
                          &output, 60s),
            0)
      << output;
  const double sent = secondsNow();
  // A ping to b after the flood: its discovery comes after every one the flood caused.
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  int flood = 0;
  for (const Json::Value& r : controller_->requests()) {
    flood += r["path"].asString().find("/ips/ipv4/100.65.") != std::string::npos ? 1 : 0;
  }
  const double bound = 20 + 10 * (sent - before + 1);
  std::cout << "[ figures ] 3,000 datagrams to unlinked addresses in " << sent - before
            << " s: " << flood << " discoveries (bound " << bound << ")\n";
  EXPECT_LE(flood, bound) << logs();
  EXPECT_GT(flood, 0);
}

}  // namespace
}  // namespace orvane::test
