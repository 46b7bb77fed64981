// The automatic login's token renewal when the clocks do what real machines' clocks do: the
// system time is stepped back or forward while a renewal is planned, the machine sleeps through
// the renewal, or the system time differs from the token issuer's when a new token arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "session/core_module.h"
#include "support/eventually.h"
#include "support/session/session_fakes.h"
#include "support/session/test_tokens.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using std::chrono::milliseconds;

// Real seconds since 1970 (not the stepped clock of the process).
std::int64_t realEpochSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token the issuer made now (by the real clock) that lives lifetime seconds; with iat named.
std::string issuedToken(int lifetime, bool withIssueTime) {
  const std::int64_t now = realEpochSeconds();
  std::string claims = "{\"exp\":" + std::to_string(now + lifetime);
  if (withIssueTime) claims += ",\"iat\":" + std::to_string(now);
  claims += ",\"sub\":\"u\"}";
  return unsignedToken(claims);
}

Json::Value storedTokenSet(int lifetime) {
  Json::Value params;
  params["enable"] = true;
  params["email"] = "a@example.com";
  params["idToken"] = issuedToken(lifetime, true);
  params["refreshToken"] = "refresh-1";
  params["expiration"] = Json::Int64(realEpochSeconds() + lifetime);
  params["clientId"] = "client-1";
  params["url"] = "idp.example.test/token";
  return params;
}

class CoreRenewalClockTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ClockSteps::reset(); }
  void TearDown() override { core::ClockSteps::reset(); }

  // A service started with a stored token set of the given lifetime, logged in with it.
  std::string storeTokenSet(int lifetime) {
    SessionFakes fakes;
    fakes.startCore();
    EXPECT_TRUE(fakes.ask(core::core_action::kLoginCredentials, storedTokenSet(lifetime)).status);
    return fakes.storageFile();
  }

  std::size_t renewals(SessionFakes& fakes) {
    return fakes.requests(ModuleType::Server, core::server_action::kRenewToken).size();
  }

  TempWorkDir dir;
  LogCapture logs;
};

struct PlannedRenewalCase {
  const char* what;
  int lifetime;         // seconds the stored token lives
  std::int64_t stepMs;  // what the clocks do after the login
  bool sleep;           // a suspend rather than a step of the system time
  double dueAfterS;     // when the renewal must come (negative: not within 8 s)
};

class CorePlannedRenewalTest : public CoreRenewalClockTest {
 protected:
  void run(const PlannedRenewalCase& c) {
    SCOPED_TRACE(c.what);
    core::ClockSteps::reset();
    SessionFakes fakes(storeTokenSet(c.lifetime));
    fakes.script(ModuleType::Server, core::server_action::kRenewToken, [](const Json::Value&) {
      FakeAnswer answer;
      answer.hold = true;  // the answer does not matter here
      return answer;
    });
    fakes.startCore();
    ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogin, 1));
    ASSERT_EQ(renewals(fakes), 0u);
    const auto start = std::chrono::steady_clock::now();
    if (c.sleep) {
      core::ClockSteps::suspend(c.stepMs);
    } else {
      core::ClockSteps::stepWall(c.stepMs);
    }
    if (c.dueAfterS < 0) {
      // Longer than one check of the planned renewal (every 5 s).
      EXPECT_FALSE(fakes.waitForRequests(ModuleType::Server, core::server_action::kRenewToken, 1,
                                         milliseconds(8000)));
      return;
    }
    ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kRenewToken, 1,
                                      milliseconds(40000)));
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The planned moment may be up to 1 s early (whole seconds of the token's expiry); a check
    // comes at least every 5 s.
    EXPECT_GE(after, c.dueAfterS - 1.5);
    EXPECT_LE(after, c.dueAfterS + 8);
  }
};

// A step forward that brings the expiry near (or past) renews at once; so does a sleep through
// the renewal.
TEST_F(CorePlannedRenewalTest, StepForwardNearTheExpiryOrSleepRenewsAtOnce) {
  const PlannedRenewalCase cases[] = {
      {"step forward past the expiry", 3600, 7200000, false, 0},
      {"step forward to 10 s before the expiry", 3600, 3590000, false, 0},
      {"sleep through the renewal", 3600, 3600000, true, 0},
  };
  for (const auto& c : cases) run(c);
}

// A step back does not put the renewal off, and a small step forward does not bring it on.
TEST_F(CorePlannedRenewalTest, StepBackOrSmallStepKeepsTheRenewalsMoment) {
  const PlannedRenewalCase cases[] = {
      {"step back by two hours", 42, -7200000, false, 12},
      {"step forward by a minute", 3600, 60000, false, -1},
  };
  for (const auto& c : cases) run(c);
}

// A new token is planned by its own lifetime when the system time is far from the issuer's: a
// clock that is hours ahead does not log a fresh token out, one that is hours behind does not put
// the renewal off by hours. A token without an issue time is planned by the system time.
TEST_F(CoreRenewalClockTest, NewTokenIsPlannedByItsLifetimeWhenTheClocksDisagree) {
  struct Case {
    const char* what;
    std::int64_t skewMs;  // our system time minus the issuer's
    bool withIssueTime;
    bool loggedOut;   // the renewal answer logs out
    bool renewsSoon;  // a second renewal within 25 s (the token lives 40 s)
  } cases[] = {
      {"clock two hours ahead", 7200000, true, false, true},
      {"clock two hours behind", -7200000, true, false, true},
      {"clock right", 0, true, false, true},
      {"clock two hours ahead, no issue time", 7200000, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::ClockSteps::reset();
    SessionFakes fakes(storeTokenSet(10));  // renewed at once at start
    std::atomic<int> calls{0};
    fakes.script(ModuleType::Server, core::server_action::kRenewToken, [&](const Json::Value&) {
      // The system time is set while the first renewal is on its way.
      if (calls++ == 0) core::ClockSteps::stepWall(c.skewMs);
      FakeAnswer answer;
      Json::Value data;
      data["id_token"] = issuedToken(40, c.withIssueTime);
      answer.data = core::CBT::textValue(core::CoreUtils::styledJson(data));
      return answer;
    });
    fakes.startCore();
    ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kRenewToken, 1));
    if (c.loggedOut) {
      EXPECT_TRUE(eventually([&] { return logs.count("token renewal failed; logging out") > 0; }));
      EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogin).empty());
      continue;
    }
    ASSERT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kLogin, 1));
    EXPECT_EQ(fakes.requests(ModuleType::Server, core::server_action::kLogin)[0].params["refresh"],
              true);
    EXPECT_TRUE(fakes.waitForRequests(ModuleType::Server, core::server_action::kRenewToken, 2,
                                      milliseconds(25000)))
        << "the 40 s token is renewed 30 s before it expires";
    EXPECT_TRUE(fakes.requests(ModuleType::Server, core::server_action::kLogout).empty());
  }
}

}  // namespace
}  // namespace orvane::test
