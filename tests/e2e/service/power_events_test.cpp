// Sleep and wake: a private system bus with a stand-in logind (python3-dbusmock's logind
// template); PrepareForSleep(true) and (false) reach Core as actions 707 and 708, and the
// service holds a delay inhibitor lock except while the system sleeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/actions/core_actions.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ServiceFixture;

// Builds a private message bus in the fixture's directory, puts a mock logind on it, and drives
// the service through one sleep and wake by having the mock emit the signals. SetUp brings the
// pieces up in order, bus first and then logind, waiting for each. The tests then start the
// service with the bus address in its environment. What the service did is read from two sides:
// the records of the Core module, and the inhibitor list that the mock returns.
constexpr const char* kPython = "/usr/bin/python3";

class PowerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.writeConfig();
    const std::string socket = fixture_.file("system_bus_socket");
    // The policy lets any client own any name, which the mock needs to claim
    // org.freedesktop.login1; a bus refuses names that no rule allows.
    std::ofstream(fixture_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <listen>unix:path="
        << socket
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    address_ = "unix:path=" + socket;
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--nofork", "--config-file=" + fixture_.file("bus.conf")});
    // The socket file appears once the daemon listens; a client started earlier would find nothing
    // to connect to.
    ASSERT_TRUE(orvane::test::eventually([&] { return fs::exists(socket); }))
        << "private bus did not start";
    ChildProcess::Options options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address_};
    options.logFile = fixture_.file("logind.log");
    logind_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, "-m", "dbusmock", "--system", "--template", "logind"},
        options);
    // A running mock process may not have claimed its name yet. Until it does, the call still
    // succeeds but prints false, so both the exit code and the text are checked.
    const bool up = orvane::test::eventually(
        [this] {
          std::string out;
          return gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                        "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.login1"},
                       &out) == 0 &&
                 out.find("true") != std::string::npos;
        },
        std::chrono::seconds(30), orvane::test::kSlowPoll);
    ASSERT_TRUE(up) << "stand-in logind did not start: " << logind_->log();
  }

  // The address is set through env for this one command, so --system means the private bus and the
  // machine's own is left alone.
  int gdbus(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_,
                                  "/usr/bin/gdbus", "call", "--system"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runCommand(argv, out, std::chrono::seconds(10));
  }
  // The last two arguments are the signal's signature, one boolean, and its values as an array of
  // variants. A result of 0 means that the mock took the call, not that the service has handled
  // the signal.
  int prepareForSleep(bool suspending) {
    return gdbus({"--dest", "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1",
                  "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                  "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                  suspending ? "[<true>]" : "[<false>]"});
  }
  bool inhibited() {
    std::string out;
    gdbus({"--dest", "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1",
           "--method", "org.freedesktop.login1.Manager.ListInhibitors"},
          &out);
    return out.find("orvane") != std::string::npos;
  }
  // Polled, because the service takes and drops its lock in its own time after a signal.
  bool waitInhibited(bool wanted) {
    return orvane::test::eventually([&] { return inhibited() == wanted; });
  }

  // Members are destroyed in reverse order: logind before its bus, and the fixture, whose
  // directory holds the socket and logs, last.
  ServiceFixture fixture_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> logind_;
};

TEST_F(PowerEventsTest, SleepAndWakeReachCoreWhileTheInhibitorIsHeld) {
  auto service = fixture_.start({}, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
  ASSERT_FALSE(fixture_.waitForRecord("Core", ServiceFixture::event("initialize")).isNull());
  // The lock also shows that the service has reached logind; a signal emitted before anyone
  // subscribes is lost, not queued.
  EXPECT_TRUE(waitInhibited(true)) << "no delay lock taken";

  ASSERT_EQ(prepareForSleep(true), 0);
  const Json::Value suspend =
      fixture_.waitForRecord("Core", ServiceFixture::request(core::core_action::kSleep));
  EXPECT_FALSE(suspend.isNull()) << fixture_.file("out.log");
  EXPECT_EQ(suspend["initiator"].asInt(), 0);
  // logind holds a sleep back while a delay lock is open, so it has to be released once Core has
  // been told.
  EXPECT_TRUE(waitInhibited(false)) << "the lock was kept through the sleep";

  ASSERT_EQ(prepareForSleep(false), 0);
  EXPECT_FALSE(
      fixture_.waitForRecord("Core", ServiceFixture::request(core::core_action::kWakeup)).isNull());
  EXPECT_TRUE(waitInhibited(true)) << "no lock for the next sleep";

  service->signal(SIGTERM);
  EXPECT_NE(service->wait(std::chrono::seconds(30)), -1);
}

TEST_F(PowerEventsTest, WithoutSystemBusTheServiceRunsOn) {
  // Nothing listens at this path; the bus from SetUp runs, but the service is not pointed to it.
  auto service =
      fixture_.start({}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + fixture_.file("no_bus")});
  ASSERT_FALSE(fixture_.waitForRecord("Core", ServiceFixture::event("initialize")).isNull());
  // Leaves time for a late exit to show before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(service->running());
  service->signal(SIGTERM);
  const int status = service->wait(std::chrono::seconds(30));
  // 128 + 15 = 143 as an exit code means the service ended by itself after SIGTERM; death by the
  // signal would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  std::ifstream in(fixture_.file("logs/orvane.log"));
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("PowerMonitor: no system bus"), std::string::npos) << log;
}

}  // namespace
