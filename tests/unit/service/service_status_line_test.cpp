// The line systemd shows of the service's state, from what the modules report.
#include <gtest/gtest.h>

#include "service/service_status_line.h"

namespace core {
namespace {

ServiceHealth::State up() { return {true, true, false, "", 0}; }
ServiceHealth::State down(const std::string& reason) { return {true, false, false, reason, 0}; }
ServiceHealth::State trying() { return {true, false, true, "", 0}; }

struct StatusLineCase {
  const char* name;
  ServiceHealth::Session session;
  ServiceHealth::State controller;
  ServiceHealth::State push;
  ServiceHealth::State tunnel;
  const char* expected;
  ServiceHealth::State dns = ServiceHealth::State();
};

ServiceHealth::Session loggingIn() {
  ServiceHealth::Session session;
  session.loggingIn = true;
  return session;
}

TEST(ServiceStatusLineTest, SaysTheSessionLinksAndWhatIsDown) {
  const StatusLineCase cases[] = {
      {"fresh start",
       {},
       ServiceHealth::State(),
       ServiceHealth::State(),
       ServiceHealth::State(),
       "Logged out"},
      {"controller tried, no answer yet", {}, trying(), {}, {}, "Logged out"},
      // At boot the kept login is under way: orvane-cli --status says "Login in Progress".
      {"the kept login under way", loggingIn(), trying(), {}, {}, "Logging in"},
      {"a login under way, controller not reached",
       loggingIn(),
       down("not reached: no connection to it"),
       {},
       {},
       "Controller not reached: no connection to it; logging in"},
      {"logged out, controller not reached",
       {},
       down("not reached: no connection to it"),
       {},
       {},
       "Controller not reached: no connection to it; logged out"},
      {"user with a direct and a relayed link",
       {true, "alice", 1, 1},
       up(),
       up(),
       up(),
       "Logged in as alice; 2 links up (1 direct, 1 relayed)"},
      {"login key, one relayed link",
       {true, "", 0, 1},
       up(),
       up(),
       up(),
       "Logged in with a login key; 1 link up (1 relayed)"},
      {"every kind of link, named as orvane-cli names them",
       {true, "", 2, 1, 3},
       up(),
       up(),
       up(),
       "Logged in with a login key; 6 links up (2 direct, 1 relayed, 3 relayed over TCP)"},
      {"only links relayed over TCP",
       {true, "", 0, 0, 1},
       up(),
       up(),
       up(),
       "Logged in with a login key; 1 link up (1 relayed over TCP)"},
      {"no links, the controller answering with errors, push and tunnel down",
       {true, "alice", 0, 0},
       down("the controller answers with server errors (503)"),
       down("not connected to the broker; pushes do not arrive"),
       down("the tunnel device orvane0 is gone"),
       "Logged in as alice; no links up; Controller: the controller answers with server errors "
       "(503); push connection down; tunnel device gone"},
      {"the system resolver refused our settings",
       {true, "alice", 1, 0},
       up(),
       up(),
       up(),
       "Logged in as alice; 1 link up (1 direct); DNS not configured: /etc/resolv.conf: "
       "Operation not permitted",
       down("/etc/resolv.conf: Operation not permitted")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, serviceStatusLine(c.session, c.controller, c.push, c.tunnel, c.dns))
        << c.name;
  }
}

}  // namespace
}  // namespace core
