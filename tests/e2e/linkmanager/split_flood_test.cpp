// A device of the organisation floods a with 6,000 split pieces through a controller that
// relays any body: pieces that can never make a message, pieces of more messages than one
// sender may have under way, pieces over the size bounds. Meanwhile a's first packet to b
// makes a new link, which comes up in the time a loaded machine takes without a flood, and the
// flood costs a only a few error events, which together count every refused piece. (waitFor is
// named with its namespace: another file of this program has a file-local one.)
#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core_utils.h"
#include "support/linkmanager/two_services.h"

namespace orvane::test::split_flood {

constexpr const char* kFlooder = "dev-flooder";
constexpr const char* kFlooderUser = "user-flooder";
constexpr int kReportSeconds = 2;
// The new link's first ping reply comes within this, flood or not.
constexpr std::chrono::seconds kLinkBound{15};

class SplitFloodTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lmf", 79, 80); }

  void moreSections(Json::Value& sections) const override {
    sections["PushNotification"]["SplitReportSeconds"] = kReportSeconds;
  }

  std::string deviceOf(const Side& side) {
    const Json::Value state = controller_->state();
    for (const std::string& id : state["devices"].getMemberNames()) {
      if (state["devices"][id]["userId"].asString() == side.user) return id;
    }
    return "";
  }

  static Json::Value piece(const std::string& id, Json::UInt curr, Json::UInt amount) {
    Json::Value p(Json::objectValue);
    p["SenderId"] = kFlooder;
    p["id"] = id;
    p["PushSplit"] = "x";
    p["curr"] = curr;
    p["amount"] = amount;
    return p;
  }

  // The error events about split pieces that `device` posted to the controller.
  std::vector<std::string> splitEvents(const std::string& device) {
    std::vector<std::string> out;
    for (const Json::Value& r : controller_->requestsTo("/device-events")) {
      const std::string path = r["path"].asString();
      if (path.find(device) == std::string::npos || path.find("/clienterror") == std::string::npos)
        continue;
      Json::Value body;
      std::string error;
      if (!core::CoreUtils::parseJson(r["body"].asString(), body, error)) continue;
      if (body["errorId"].asString().rfind("handlePush split", 0) == 0) {
        out.push_back(body["msg"].asString());
      }
    }
    return out;
  }

  // Refusals the events account for: one each, a summary the count it names.
  static std::size_t refusalsIn(const std::vector<std::string>& events) {
    static const std::regex summary(R"(in the last \d+ s: (\d+) \()");
    std::size_t total = 0;
    for (const std::string& event : events) {
      std::smatch m;
      total += std::regex_search(event, m, summary) ? std::stoul(m[1].str()) : 1;
    }
    return total;
  }
};

TEST_F(SplitFloodTest, SixThousandPiecesNeitherDelayANewLinkNorFloodTheController) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string victim = deviceOf(sides_[0]);

  // 2,000 pieces that lie outside their message, 2,000 of a message far above the piece
  // bound, and 2,000 new messages of two pieces each, of which one sender may have 16 under
  // way: 1,984 of them are given up.
  std::vector<Json::Value> flood;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    flood.push_back(piece("outside-" + n, 5, 2));
    flood.push_back(piece("huge-" + n, 0, 1000000));
    flood.push_back(piece("open-" + n, 0, 2));
  }
  constexpr std::size_t kRefusals = 2000 + 2000 + (2000 - 16);
  controller_->forgePushes(kFlooder, kFlooderUser, victim, flood, TestController::Relay::Unchecked);
  // The flood is arriving: its first refusal is reported at once.
  ASSERT_TRUE(orvane::test::waitFor([&] { return !splitEvents(victim).empty(); }, 60s)) << logs();

  // A new link, meanwhile: a's first packets to b make it. Pings that wait one second each
  // time it to the second. On two loaded cores the link alone, without a flood, took up to
  // 5 s: the bound leaves room for that, and a flood that held up the link's path (its
  // handling in front of the link's push answers or controller requests, some milliseconds a
  // piece) still takes it far past.
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  const bool up = orvane::test::waitFor(
      [&] {
        return net_->a().run({"/usr/bin/ping", "-n", "-c", "1", "-W", "1", "-I", sides_[0].ipv4,
                              sides_[1].ipv4},
                             &out, 10s) == 0;
      },
      kLinkBound);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << "first ping reply through the new link after " << took.count() << " ms\n";
  ASSERT_TRUE(up) << out << logs();
  EXPECT_LE(took, kLinkBound) << logs();

  // Every refusal is accounted for, in a few events: the first at once, then one summary per
  // report interval at most.
  EXPECT_TRUE(
      orvane::test::waitFor([&] { return refusalsIn(splitEvents(victim)) >= kRefusals; }, 120s))
      << refusalsIn(splitEvents(victim)) << logs();
  const auto events = splitEvents(victim);
  EXPECT_EQ(kRefusals, refusalsIn(events));
  EXPECT_LE(events.size(), 30u);
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
}

// Pushes that say the organisation's devices changed make a ask the controller for its device
// list again. A device whose posts the controller relays unchecked sends 2,000 of them: a asks
// a few times, not once per push as fast as the controller answers.
TEST_F(SplitFloodTest, ForgedDeviceChangePushesAskForTheDeviceListAFewTimes) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string victim = deviceOf(sides_[0]);
  auto deviceListRequests = [&] {
    std::size_t n = 0;
    for (const Json::Value& r : controller_->requestsTo("/device-troubleshooting")) {
      const std::string path = r["path"].asString();
      n += path.find(victim) != std::string::npos && path.find("/deviceinfo") != std::string::npos;
    }
    return n;
  };
  // The list is asked for once the tunnel is up.
  ASSERT_TRUE(orvane::test::waitFor([&] { return deviceListRequests() >= 1; }, 60s)) << logs();
  const std::size_t before = deviceListRequests();
  std::vector<Json::Value> flood;
  for (int i = 0; i < 2000; ++i) {
    Json::Value push(Json::objectValue);
    push["contextType"] = "devices";
    push["messageType"] = "DeviceChangedMsg";
    push["n"] = i;
    flood.push_back(push);
  }
  controller_->forgePushes(kFlooder, kFlooderUser, victim, flood, TestController::Relay::Unchecked);
  // However long the flood takes to arrive, its asks come within a few seconds of it.
  std::this_thread::sleep_for(15s);
  const std::size_t asked = deviceListRequests() - before;
  std::cout << "device list asked for " << asked << " times for 2,000 pushes\n";
  EXPECT_GE(asked, 1u) << logs();
  EXPECT_LE(asked, 5u) << logs();
  std::string out;
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
}

}  // namespace orvane::test::split_flood
