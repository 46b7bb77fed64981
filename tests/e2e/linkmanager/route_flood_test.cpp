// An unprivileged program on a sends datagrams to thousands of fresh overlay addresses a
// second, inside the tunnel's range and outside it (through a route into the tunnel), none of
// them a device. Meanwhile root pings b, which a has no link to yet: its first reply comes
// within seconds, not once the flood ends, and the flood costs a's log only a few lines.
// (waitFor is named with its namespace: another file of this program has a file-local one.)
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/api/unprivileged.h"
#include "support/linkmanager/two_services.h"

namespace orvane::test::route_flood {

// Fresh addresses a second: inside 100.64.0.0/10 and outside it, in 198.18.0.0/15, which the
// test routes into the tunnel.
constexpr int kInsidePerSecond = 2000;
constexpr int kOutsidePerSecond = 500;
constexpr int kFloodSeconds = 25;
// The first reply to a device that the flood must not hold back, in seconds: about 1 s
// without the flood and 2.3 s with it on a loaded machine; the bound leaves room for a more
// loaded one, far below the 26 s the flood used to cost.
constexpr double kFirstReplyBound = 5.0;

class RouteFloodTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lrf", 83, 84); }

  // The log level of a service run for a user: file lines at INFO.
  void moreSections(Json::Value& sections) const override {
    sections["Logger"]["LogLevel"] = "INFO";
  }

  // The program that floods: `inside` and `outside` fresh addresses a second for `seconds`,
  // one datagram each, paced in steps of 10 ms; it prints "flooding" once it has started.
  // With `repeat`, each inside address is sent to again 1.1, 3.2 and 7.3 s after its first
  // datagram, once the gate's hold of it has run out (a program that retries).
  std::vector<std::string> flooder(int inside, int outside, int seconds, bool repeat = false) {
    const std::string script = scripts_.file("flood.py");
    std::ofstream out(script);
    out << R"(import heapq, socket, sys, time
inside, outside, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
repeat = len(sys.argv) > 4 and sys.argv[4] == "repeat"
repeats = []
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
def address(base, n):
    return "%d.%d.%d.%d" % (base[0], base[1] + (n >> 16), (n >> 8) & 255, n & 255)
n_in, n_out = 0x10000, 0
start = time.monotonic()
print("flooding", flush=True)
step = 0
while time.monotonic() - start < seconds:
    step += 1
    goal_in = int(inside * step / 100)
    goal_out = int(outside * step / 100)
    while n_in - 0x10000 < goal_in:
        n_in += 1
        try: s.sendto(b"x", (address((100, 64), n_in), 9))
        except OSError: pass
        if repeat:
            for after in (1.1, 3.2, 7.3):
                heapq.heappush(repeats, (time.monotonic() + after, n_in))
    now = time.monotonic()
    while repeats and repeats[0][0] <= now:
        _, n = heapq.heappop(repeats)
        try: s.sendto(b"x", (address((100, 64), n), 9))
        except OSError: pass
    while n_out < goal_out:
        n_out += 1
        try: s.sendto(b"x", (address((198, 18), n_out), 9))
        except OSError: pass
    wait = start + step / 100 - time.monotonic()
    if wait > 0: time.sleep(wait)
print("sent", n_in - 0x10000, n_out, flush=True)
)";
    out.close();
    chmod(script.c_str(), 0644);
    testsupport::openToAllUsers(scripts_.path());
    return testsupport::asNobody({testsupport::systemPython(), script, std::to_string(inside),
                                  std::to_string(outside), std::to_string(seconds),
                                  repeat ? "repeat" : "once"});
  }

  // The bytes of a's log files.
  std::uintmax_t logBytes(const Side& side) const {
    std::uintmax_t total = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(side.fixture->file("logs"), error)) {
      if (entry.is_regular_file(error)) total += entry.file_size(error);
    }
    return total;
  }

  // The end of a's output, where a failure shows.
  std::string tailOfA() const {
    const std::string text = output(sides_[0]);
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
  }

  // The flood started as the unprivileged user on a, running for `leadIn` once it has begun:
  // whatever budget it can spend is spent by then. Null (a failure added) when it never began.
  std::unique_ptr<ChildProcess> startFlood(int inside, int outside, bool repeat,
                                           std::chrono::seconds leadIn) {
    ChildProcess::Options options;
    options.logFile = scripts_.file("flood.out");
    auto flood = sides_[0].ns->start(flooder(inside, outside, kFloodSeconds, repeat), options);
    if (!orvane::test::waitFor(
            [&] {
              return orvane::test::readFile(scripts_.file("flood.out")).find("flooding") !=
                     std::string::npos;
            },
            30s)) {
      ADD_FAILURE() << orvane::test::readFile(scripts_.file("flood.out"));
      return nullptr;
    }
    std::this_thread::sleep_for(leadIn);
    return flood;
  }

  // Root's ping from a to b as a user runs it (one a second, each stamped with the wall
  // clock): seconds from its start to the first reply, 0 (a failure added) without one.
  double firstReplyToB() {
    const std::string pingFile = scripts_.file("ping.out");
    ChildProcess::Options pingOptions;
    pingOptions.logFile = pingFile;
    const double started = wallSecondsNow();
    auto ping = sides_[0].ns->start({"/usr/bin/ping", "-n", "-D", "-O", "-i", "1", "-W", "1", "-w",
                                     "15", "-I", sides_[0].ipv4, sides_[1].ipv4},
                                    pingOptions);
    const double reply = waitForReplyAtOrAfter(pingFile, started, 20s);
    if (reply <= 0) {
      ADD_FAILURE() << "no reply: " << orvane::test::readFile(pingFile) << tailOfA();
      return 0;
    }
    std::cout << "first reply " << reply - started << " s after the ping started\n";
    return reply - started;
  }

  testsupport::TempDir scripts_;
};

TEST_F(RouteFloodTest, AFloodOfFreshAddressesDoesNotHoldBackAPeer) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const Side& a = sides_[0];
  a.ns->check({NetNs::ipTool(), "route", "add", "198.18.0.0/15", "dev", orvane::test::kTunnel});

  const std::uintmax_t logBefore = logBytes(a);
  auto flood = startFlood(kInsidePerSecond, kOutsidePerSecond, false, 3s);
  ASSERT_TRUE(flood);
  const double reply = firstReplyToB();
  ASSERT_GT(reply, 0);
  // Without the flood the first reply comes after about a second; the budget here leaves
  // room for a loaded machine.
  EXPECT_LE(reply, 6.0) << tailOfA();
  ASSERT_NE(flood->wait(60s), -1);
  const std::string sent = orvane::test::readFile(scripts_.file("flood.out"));
  EXPECT_NE(sent.find("sent"), std::string::npos) << sent;
  // The flood reached the tunnel (a's engine counted packets for addresses without a link) and
  // wrote a bounded amount of log: some lines per report interval, not a line per address.
  const std::uintmax_t logGrowth = logBytes(a) - logBefore;
  std::cout << "flood: " << sent << "log growth " << logGrowth << " bytes\n";
  EXPECT_LE(logGrowth, 60000u) << tailOfA();
  // b stays reachable.
  std::string out;
  EXPECT_EQ(this->ping(3, &out), 0) << out << tailOfA();
}

// The flood comes back to each address after the gate's hold has run out, so that its repeats
// look like programs that retry; b is a device the organisation's device list names, which a
// has never had a link to and reaches by its address alone (no name asked of the resolver).
TEST_F(RouteFloodTest, ARepeatingFloodDoesNotHoldBackADeviceOfTheOrganisation) {
  Json::Value state(Json::objectValue);
  for (const Side& side : sides_) {
    Json::Value device(Json::objectValue);
    device["vexoName"] = side.name;
    device["vexoIpV4"] = side.ipv4;
    device["vexoIpV6"] = side.ipv6;
    device["loggedin"] = true;
    state["available_devices"]["targetDevices"].append(device);
  }
  controller_->setState(state);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  // a has read the list before the flood starts.
  ASSERT_TRUE(orvane::test::waitFor(
      [&] {
        for (const auto& r : controller_->requests()) {
          if (r["path"].asString().find("/device-troubleshooting/") != std::string::npos)
            return true;
        }
        return false;
      },
      60s))
      << logs();

  // 5 s in: the repeats of the first seconds' addresses have come back by then.
  auto flood = startFlood(kInsidePerSecond, 0, true, 5s);
  ASSERT_TRUE(flood);
  const double reply = firstReplyToB();
  ASSERT_GT(reply, 0);
  // The flood runs on for many seconds after the bound.
  EXPECT_LE(reply, kFirstReplyBound) << tailOfA();
  ASSERT_NE(flood->wait(60s), -1);
  const std::string sent = orvane::test::readFile(scripts_.file("flood.out"));
  EXPECT_NE(sent.find("sent"), std::string::npos) << sent;
}

}  // namespace orvane::test::route_flood
