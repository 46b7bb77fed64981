// The real orvane-service logged in by its stored user login (an identity token with a short
// lifetime that the service renews by itself at the identity provider's token endpoint), with
// its system time stepped by hours while it runs; its monotonic clock runs on. A preloaded
// library of the tests (support/wall_clock_shim) moves only the service's wall clock; the test
// controller, which issues the tokens, keeps the real time. Each renewal must fall due when the
// token's lifetime says, however far the service's clock is off, and the service stays logged
// in throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/session/test_tokens.h"
#include "support/test_controller.h"
#include "support/wall_clock_shim/wall_clock_offset.h"

namespace orvane::test {
namespace {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::ScopedEnv;
using testsupport::ServiceFixture;
using testsupport::TempDir;
using testsupport::TestController;
using namespace std::chrono_literals;

// A renewal falls due this long before the token expires.
constexpr int kRenewalMarginSeconds = 30;
// How far a renewal may come after its moment: the service looks at its plan every 5 s, and
// the request and its answer cross a loaded machine.
constexpr double kLateSeconds = 15.0;
constexpr const char* kEmail = "alice@example.test";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double realSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class RenewalClockStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(wallClockShimLibrary().c_str(), R_OK), 0)
        << "not built: " << wallClockShimLibrary();
    ASSERT_NO_FATAL_FAILURE(writeWallClockOffset(offsetFile(), 0));
    // The controller's certificate is made a day back, so that it is valid on the service's
    // clock when that is set back by hours.
    ASSERT_NO_FATAL_FAILURE(withProcessesADayBehind(
        offsets_.file("setup"), [this] { controller_ = std::make_unique<TestController>(ns_); }));
    // The service runs without its watchdog copy (a program path that holds "monitor"), whose
    // checks are not what this test is about.
    ASSERT_EQ(::symlink(ServiceFixture::serviceProgram().c_str(), program().c_str()), 0);

    Json::Value sections(Json::objectValue);
    pointAtController(sections, *controller_, 5000);
    sections["ServerConnection"]["ServerEventAddress"] = controller_->baseUrl();
    sections["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
    sections["LinkManager"]["ntp"] = "";
    sections["Dns"]["ResolverBackend"] = "none";
    // The controller's metadata replaces the saved configuration at login: it names the same
    // local API, so that the test keeps reaching it.
    sections["UI"]["Port"] = fixture_.uiPort();
    sections["UI"]["auth"] = ServiceFixture::kAuthKey;
    sections["Logger"]["LogLevel"] = "INFO";
    sections["Logger"]["Device"] = "Both";
    fixture_.writeConfig(sections);
    Json::Value state(Json::objectValue);
    state["topology"] = LinkManagerHarness::topology("100.64.0.7");
    state["metadata"] = sections;
    controller_->setState(state);
  }

  void TearDown() override {
    if (service_) service_->stop(15s);
  }

  std::string offsetFile() const { return offsets_.file("service"); }
  std::string program() const { return offsets_.file("orvane-service-unmonitored"); }

  void start() {
    ChildProcess::Options options;
    options.workDir = fixture_.dir();
    options.logFile = fixture_.file("out-" + std::to_string(++starts_) + ".log");
    options.env = wallClockShimEnv(offsetFile());
    service_ = ns_.start({program()}, options);
  }

  // A request to the service's local API from inside the namespace.
  testsupport::ApiReply api(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    testsupport::ApiRequest request;
    request.method = method;
    request.path = path;
    request.key = ServiceFixture::kAuthKey;
    request.port = fixture_.uiPort();
    request.body = body;
    request.timeoutMs = 10000;
    testsupport::ApiReply reply;
    ns_.runOnThread([&] { reply = testsupport::performApiRequest(request); });
    return reply;
  }

  std::string loginState() {
    const testsupport::ApiReply reply = api("GET", "/status");
    Json::Value status;
    std::string error;
    if (reply.status != 200 || !core::CoreUtils::parseJson(reply.body, status, error) ||
        !status.isObject()) {
      return "";
    }
    return status["loginState"].asString();
  }

  // The refresh-token grants the controller answered so far, oldest first.
  Json::Value renewals() { return controller_->state()["renewals"]; }

  // Waits for the controller's grant number `index` (from 0); its record.
  Json::Value waitForRenewal(Json::ArrayIndex index, std::chrono::seconds timeout) {
    Json::Value all;
    if (!eventually([&] { return (all = renewals()).size() > index; }, timeout, 200ms)) {
      return Json::Value();
    }
    return all[index];
  }

  bool loggedInWith(const std::string& idToken) {
    bool sent = false;
    for (const Json::Value& request : controller_->requestsTo("/login-accounts")) {
      if (request["headers"]["authorization"].asString() == "idp.auth0=" + idToken) sent = true;
    }
    return sent && loginState() == "LoggedIn";
  }

  std::size_t logouts() {
    std::size_t count = 0;
    for (const Json::Value& request : controller_->requestsTo("/login-accounts")) {
      const std::string path = request["path"].asString();
      if (path.size() >= 13 && path.compare(path.size() - 13, 13, "/auths/logout") == 0) ++count;
    }
    return count;
  }

  std::string logs() {
    std::string text = "\nrenewals: " + renewals().toStyledString();
    for (int i = 1; i <= starts_; ++i) {
      text += "\nconsole of start " + std::to_string(i) + ":\n" +
              readText(fixture_.file("out-" + std::to_string(i) + ".log"));
    }
    return text;
  }

  // The service logged in by its stored user login: the application's hand-over of a token
  // that has expired, then a restart, at which the service renews the token at once (the
  // controller's first grant) and logs in with the new one. Tokens from then on last
  // `lifetimeSeconds`. The first grant's record.
  Json::Value loggedInByRenewal(int lifetimeSeconds) {
    Json::Value lifetime(Json::objectValue);
    lifetime["id_token_lifetime"] = lifetimeSeconds;
    controller_->setState(lifetime);
    start();
    const std::int64_t expired = static_cast<std::int64_t>(realSecondsNow()) - 3600;
    Json::Value handOver(Json::objectValue);
    handOver["enable"] = true;
    handOver["email"] = kEmail;
    handOver["idToken"] = unsignedToken("{\"exp\":" + std::to_string(expired) + "}");
    handOver["refreshToken"] = "refresh-alice";
    handOver["expiration"] = Json::Int64(expired);
    handOver["clientId"] = "orvane-test";
    handOver["url"] = "127.0.0.1:" + std::to_string(controller_->port());
    const std::string body = core::CoreUtils::styledJson(handOver);
    long status = 0;
    EXPECT_TRUE(eventually(
        [&] { return (status = api("POST", "/auto_login", body).status) == 200; }, 30s, 300ms))
        << "hand-over answered " << status << logs();
    service_->stop(15s);
    start();
    const Json::Value first = waitForRenewal(0, 30s);
    EXPECT_EQ(first["status"].asInt(), 200) << "no renewal at the start" << logs();
    EXPECT_TRUE(first["exp"].isIntegral()) << logs();
    EXPECT_TRUE(eventually([&] { return loggedInWith(first["idToken"].asString()); }, 30s, 300ms))
        << "not logged in with the renewed token" << logs();
    return first;
  }

  // Waits for grant `index` and checks that it came `dueSeconds` after grant `index - 1`
  // (the token's lifetime less the margin), and that the service logged in with its token.
  void expectRenewedOnTime(Json::ArrayIndex index, double dueSeconds, const char* what) {
    SCOPED_TRACE(what);
    const Json::Value before = renewals()[index - 1];
    const Json::Value next =
        waitForRenewal(index, std::chrono::seconds(static_cast<int>(dueSeconds + 30)));
    ASSERT_TRUE(next.isObject()) << "no renewal within " << dueSeconds + 30 << " s" << logs();
    const double after = next["time"].asDouble() - before["time"].asDouble();
    std::printf("[ renewal ] %s: %.1f s after the one before (due after %.0f s)\n", what, after,
                dueSeconds);
    EXPECT_GE(after, dueSeconds - 2) << "renewed early" << logs();
    EXPECT_LE(after, dueSeconds + kLateSeconds) << "renewed late" << logs();
    ASSERT_EQ(next["status"].asInt(), 200) << logs();
    EXPECT_TRUE(eventually([&] { return loggedInWith(next["idToken"].asString()); }, 30s, 300ms))
        << "not logged in with the renewed token" << logs();
  }

  // The service keeps its state in its working folder, whatever a test before this one in the
  // same program set.
  ScopedEnv folder_{"ORVANE_FOLDER_PATH", nullptr};
  NetNs ns_{"rcs"};
  TempDir offsets_;
  ScopedEnv asan_{"ASAN_OPTIONS", asanOptionsWithWallClockShim().c_str()};
  std::unique_ptr<TestController> controller_;
  ServiceFixture fixture_;
  std::unique_ptr<ChildProcess> service_;
  int starts_ = 0;
};

// The service's clock goes back three hours while a renewal is planned: that renewal keeps its
// moment, and so does the next one, planned from a token that arrived while the service's
// clock was three hours behind the issuer's.
TEST_F(RenewalClockStepTest, AStepBackByHoursLeavesEachRenewalOnTime) {
  constexpr int kLifetime = 50;
  constexpr double kDue = kLifetime - kRenewalMarginSeconds;
  ASSERT_NO_FATAL_FAILURE(loggedInByRenewal(kLifetime));
  ASSERT_NO_FATAL_FAILURE(writeWallClockOffset(offsetFile(), -3 * kHourMs));
  ASSERT_NO_FATAL_FAILURE(expectRenewedOnTime(1, kDue, "planned before the step"));
  ASSERT_NO_FATAL_FAILURE(expectRenewedOnTime(2, kDue, "planned after the step"));
  EXPECT_EQ(loginState(), "LoggedIn") << logs();
  EXPECT_EQ(logouts(), 0u) << logs();
}

// The service's clock goes forward three hours, past the token's expiry: the service renews at
// once rather than at the planned moment, takes the new token although by its own clock that
// token was issued hours ago, and renews again when the new token's lifetime says.
TEST_F(RenewalClockStepTest, AStepForwardPastTheExpiryRenewsAtOnceAndStaysLoggedIn) {
  constexpr int kLifetime = 60;
  constexpr double kDue = kLifetime - kRenewalMarginSeconds;
  const Json::Value first = loggedInByRenewal(kLifetime);
  ASSERT_FALSE(HasFailure());
  const double stepAt = realSecondsNow();
  // Room to tell "at once" from "at the planned moment".
  ASSERT_LT(stepAt - first["time"].asDouble(), kDue - 15) << "the login took too long" << logs();
  ASSERT_NO_FATAL_FAILURE(writeWallClockOffset(offsetFile(), 3 * kHourMs));
  const Json::Value renewed = waitForRenewal(1, std::chrono::seconds(static_cast<int>(kDue + 30)));
  ASSERT_TRUE(renewed.isObject()) << "no renewal" << logs();
  std::printf("[ renewal ] %.1f s after the step forward (due %.1f s after it)\n",
              renewed["time"].asDouble() - stepAt, first["time"].asDouble() + kDue - stepAt);
  EXPECT_LE(renewed["time"].asDouble() - stepAt, 12.0)
      << "not renewed at once after the step" << logs();
  ASSERT_EQ(renewed["status"].asInt(), 200) << logs();
  EXPECT_TRUE(eventually([&] { return loggedInWith(renewed["idToken"].asString()); }, 30s, 300ms))
      << "not logged in with the renewed token" << logs();
  EXPECT_EQ(logouts(), 0u) << "logged out" << logs();
  ASSERT_NO_FATAL_FAILURE(expectRenewedOnTime(2, kDue, "planned after the step"));
  EXPECT_EQ(loginState(), "LoggedIn") << logs();
  EXPECT_EQ(logouts(), 0u) << logs();
}

}  // namespace
}  // namespace orvane::test
