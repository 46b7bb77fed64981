// orvane-service as a process: its command line, the environment, the hand-overs after start
// and the orderly stop on SIGINT and SIGTERM. Modules the program does not have yet are the
// stand-in's recording modules (bin/service_stand_in runs the same start-up code).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/build_version.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/service/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ServiceFixture;

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, so callers can poll for one that
// does not exist yet.
std::string readProcessFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ServiceCommandLine, VersionHelpAndBadOptionExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> texts;
  };
  // Each text is looked for as a substring, so a row names only the parts that matter. The literal
  // is split before "bogus" because b is a hex digit: written in one piece, the escape \x98 would
  // swallow it.
  const Case cases[] = {
      {{"--version"}, 0, {std::string("orvane-service ") + core::buildVersion() + "\n"}},
      {{"--help"},
       0,
       {"Usage: orvane-service [--ServerAddress=URL] [--loginKey=KEY] [--noIpv6]\n",
        "Show this help and exit", "--ServerAddress", "ORVANE_LOGIN_KEY"}},
      {{"--bogus"},
       255,
       {"orvane-service: Option \xe2\x80\x98"
        "bogus\xe2\x80\x99 does not exist\nTry 'orvane-service --help' for the options.\n"}},
      {{"--monitor=x"},
       255,
       {"Argument \xe2\x80\x98x\xe2\x80\x99 failed to parse", "Try 'orvane-service --help'"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ServiceFixture::serviceProgram()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(testsupport::runCommand(argv, &output, std::chrono::seconds(10)), c.exitCode)
        << c.args[0];
    for (const auto& text : c.texts) {
      EXPECT_NE(output.find(text), std::string::npos) << c.args[0] << " lacks " << text << ":\n"
                                                      << output;
    }
    // The watchdog's internal option is no option for a person; an error is one message, not
    // the usage text.
    EXPECT_EQ(output.find("--monitor"), std::string::npos) << c.args[0] << ":\n" << output;
    // Asked of the failing rows alone, as --help has to print the usage text.
    if (c.exitCode != 0) {
      EXPECT_EQ(output.find("Usage:"), std::string::npos) << c.args[0] << ":\n" << output;
    }
  }
}

// GoogleTest builds a new object, and so a new fixture_, for each test. Runs within one test share
// its folder: a test that starts the service more than once must delete the earlier run's files
// itself.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.writeConfig(); }

  // Starts the stand-in, waits until Core (the last module) has started, stops it with SIGTERM.
  void runOnce(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // The function returns void because the ASSERT_ macros leave it with a plain return. A failed
    // one ends runOnce, not the test that called it, whose own checks still run.
    auto service = fixture_.start(args, env);
    ASSERT_FALSE(fixture_.waitForRecord("Core", ServiceFixture::event("initialize")).isNull())
        << readProcessFile(fixture_.file("out.log"));
    // Core records "initialize" before the hand-overs reach it. With SIGTERM sent right away they
    // could be missing, and the tests look for them afterwards without waiting any longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // hand-overs follow the start
    service->signal(SIGTERM);
    // A wait of -1 means the process had not ended in time. The exit code is left to the signal
    // test below.
    EXPECT_NE(service->wait(std::chrono::seconds(30)), -1);
  }

  ServiceFixture fixture_;
};

// ps and top name the watchdog copy after the program, not "exe" (it is started through
// /proc/self/exe); a stop that ends both processes at once, as systemd's does, logs the copy's
// end as part of the stop, not as a warning.
TEST_F(ServiceProcessTest, WatchdogCopyIsNamedAfterTheProgramAndEndsQuietlyWithAStop) {
  auto service = fixture_.start({}, {});
  ASSERT_FALSE(fixture_.waitForRecord("Core", ServiceFixture::event("initialize")).isNull())
      << readProcessFile(fixture_.file("out.log"));
  // The copy is found through the service's process id; the result is -1 when there is none, hence
  // the check for a positive id before it is used in a path and in kill.
  const pid_t watchdog = ServiceFixture::findWatchdog(service->pid());
  ASSERT_GT(watchdog, 0) << readProcessFile(fixture_.file("out.log"));
  // The copy names itself after the program (here the stand-in; the kernel keeps 15
  // characters) first thing after its start.
  const std::string program = fs::path(ServiceFixture::standIn()).filename().string();
  // The file under /proc ends with a line break, and the name is cut as the kernel cuts it:
  // service_stand_in has 16 characters, so "service_stand_i" is expected.
  const std::string expected = program.substr(0, 15) + "\n";
  std::string comm;
  // Polled, because the copy can be found before it has renamed itself. The last name read stays
  // in comm for the failure message.
  EXPECT_TRUE(orvane::test::eventually([&] {
    comm = readProcessFile("/proc/" + std::to_string(watchdog) + "/comm");
    return comm == expected;
  })) << comm;

  // The copy gets its signal first, so the service may notice the copy's end before its own stop
  // has begun; even then the line about it may not be a warning.
  ASSERT_EQ(::kill(watchdog, SIGTERM), 0);
  service->signal(SIGTERM);
  EXPECT_NE(service->wait(std::chrono::seconds(30)), -1);
  EXPECT_TRUE(ServiceFixture::waitGone(watchdog, std::chrono::seconds(10)));
  std::istringstream out(readProcessFile(fixture_.file("out.log")));
  for (std::string line; std::getline(out, line);) {
    // Lines about other things are passed over, so an unrelated warning does not fail this test.
    if (line.find("watchdog copy") == std::string::npos) continue;
    EXPECT_EQ(line.find("warn"), std::string::npos) << line;
  }
}

TEST_F(ServiceProcessTest, OptionsAndEnvironmentReachTheModules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* serverAddress;  // nullptr: the default stays
    bool noIpv6;
    const char* loginKey;  // nullptr: no login
  };
  // The two settings rank their sources in opposite ways: for the address the variable beats the
  // option, for the login key the option beats the variable unless it is empty. The noIpv6 rows
  // pin that the option counts as given even with "=false", and that the variable is compared with
  // its case, so "TRUE" switches it on and "true" does not.
  const Case cases[] = {
      {"option address",
       {"--ServerAddress=https://opt.test"},
       {},
       "https://opt.test",
       false,
       nullptr},
      {"variable wins",
       {"--ServerAddress=https://opt.test"},
       {"ORVANE_SERVER_ADDRESS=https://env.test"},
       "https://env.test",
       false,
       nullptr},
      {"noIpv6=false", {"--noIpv6=false"}, {}, nullptr, true, nullptr},
      {"ORVANE_NO_IPV6=TRUE", {}, {"ORVANE_NO_IPV6=TRUE"}, nullptr, true, nullptr},
      {"ORVANE_NO_IPV6=true", {}, {"ORVANE_NO_IPV6=true"}, nullptr, false, nullptr},
      {"option key wins",
       {"--loginKey=opt-key"},
       {"ORVANE_LOGIN_KEY=env-key"},
       nullptr,
       false,
       "opt-key"},
      {"empty option key",
       {"--loginKey="},
       {"ORVANE_LOGIN_KEY=env-key"},
       nullptr,
       false,
       "env-key"},
      {"variable key", {}, {"ORVANE_LOGIN_KEY=env-key"}, nullptr, false, "env-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder. A record left by the row before would satisfy the waits at once,
    // and this row would be judged by the other's values.
    for (const char* module : {"Core", "UI", "LinkManager"}) {
      fs::remove(fixture_.file(std::string("recorded_") + module + ".jsonl"));
    }
    runOnce(c.args, c.env);
    const Json::Value started =
        fixture_.waitForRecord("LinkManager", ServiceFixture::event("initialize"));
    // The default address is not spelled out here. A row with nullptr asks only that neither test
    // address arrived: both sides are then false. A row with an address makes both true, and the
    // exact value is compared next.
    EXPECT_EQ(started["ServerAddress"].asString() == "https://opt.test" ||
                  started["ServerAddress"].asString() == "https://env.test",
              c.serverAddress != nullptr);
    if (c.serverAddress) {
      EXPECT_EQ(started["ServerAddress"].asString(), c.serverAddress);
    }
    EXPECT_EQ(started["NoIpv6"].asBool(), c.noIpv6);
    // No waiting is needed: runOnce has already ended the service, so the record is there or will
    // never come.
    const Json::Value login = fixture_.waitForRecord(
        "Core", ServiceFixture::request(core::core_action::kLogin), std::chrono::milliseconds(0));
    const Json::Value headless = fixture_.waitForRecord(
        "UI", ServiceFixture::request(core::ui_action::kHeadless), std::chrono::milliseconds(0));
    // A key must bring both requests, the login to Core and the headless one to UI; without a key
    // neither may appear. If the login is missing, reading its members gives an empty string,
    // which fails the comparison instead of throwing.
    if (c.loginKey) {
      EXPECT_EQ(login["params"]["loginKey"].asString(), c.loginKey);
      EXPECT_EQ(login["initiator"].asInt(), 0);
      EXPECT_FALSE(headless.isNull());
    } else {
      EXPECT_TRUE(login.isNull()) << login;
      EXPECT_TRUE(headless.isNull()) << headless;
    }
  }
}

TEST_F(ServiceProcessTest, SigintAndSigtermStopEveryModuleInOrderAndFlushTheLog) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    for (const char* name : {"recorded_Core.jsonl", "recorded_UI.jsonl",
                             "recorded_LinkManager.jsonl", "logs/orvane.log"}) {
      // The log goes too: its "Core cleanup" line from the SIGINT round would otherwise satisfy
      // the SIGTERM round.
      fs::remove(fixture_.file(name));
    }
    auto service = fixture_.start({});
    ASSERT_FALSE(fixture_.waitForRecord("Core", ServiceFixture::event("initialize")).isNull());
    const pid_t watchdog = ServiceFixture::findWatchdog(service->pid());
    EXPECT_GT(watchdog, 0) << "no watchdog copy";
    const auto sent = std::chrono::steady_clock::now();
    service->signal(signal);
    // The wait is longer than the 20 s allowed below, so a slow stop is reported as slow and still
    // yields a status to check.
    const int status = service->wait(std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // The process must exit by itself with the shell's code for the signal, 130 for SIGINT (128 +
    // 2) and 143 for SIGTERM (128 + 15), not be killed by it.
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    // Every module's terminate (UI 6 before Core 7) comes before any cleanup (the handles
    // repeat both when they are destroyed).
    std::vector<std::pair<Json::Int64, std::string>> order;
    for (const char* module : {"UI", "Core"}) {
      int seen = 0;
      for (const auto& r : fixture_.records(module)) {
        // seen goes up only for these two events, as the left side is tested first. The first two
        // of each module are kept, which drops the repeats from the handles.
        if ((r["event"] == "terminate" || r["event"] == "cleanup") && seen++ < 2) {
          order.emplace_back(r["at"].asInt64(), std::string(module) + " " + r["event"].asString());
        }
      }
    }
    // Pairs sort by time first, which merges the two modules' separate files into one sequence.
    std::sort(order.begin(), order.end());
    std::vector<std::string> names;
    for (const auto& entry : order) names.push_back(entry.second);
    EXPECT_EQ(names, (std::vector<std::string>{"UI terminate", "Core terminate", "UI cleanup",
                                               "Core cleanup"}));
    const std::string log = readProcessFile(fixture_.file("logs/orvane.log"));
    EXPECT_NE(log.find("Stopping (signal " + std::to_string(signal) + ")"), std::string::npos)
        << log;
    // Written after the stop began, at info level, with the periodic flush far away.
    EXPECT_NE(log.find("RecordingModule Core cleanup"), std::string::npos) << log;
    if (watchdog > 0) {
      EXPECT_TRUE(ServiceFixture::waitGone(watchdog, std::chrono::seconds(5)));
    }
    EXPECT_FALSE(fs::exists(fixture_.file("crash.log"))) << "an orderly stop is no crash";
  }
}

TEST_F(ServiceProcessTest, CrashLogIsHandedToCoreAfterStartAndKept) {
  std::ofstream(fixture_.file("crash.log")) << "status check failed: 8 timed out 0";
  runOnce({}, {});
  const auto records = fixture_.records("Core");
  bool started = false;
  bool handed = false;
  // Records are taken in the order of the file, so started is still false if the crash log was
  // handed over too early.
  for (const auto& r : records) {
    if (r["event"] == "initialize") started = true;
    if (ServiceFixture::request(core::core_action::kCrashLog)(r)) {
      EXPECT_TRUE(started) << "705 before Core's start";
      EXPECT_EQ(r["params"]["log"].asString(), "status check failed: 8 timed out 0");
      EXPECT_EQ(r["initiator"].asInt(), 0);
      handed = true;
    }
  }
  // Without this check the test would pass when no such request was recorded, as the loop would
  // have compared nothing.
  EXPECT_TRUE(handed);
  EXPECT_FALSE(fs::exists(fixture_.file("crash.log")));
  std::ifstream kept(fixture_.file("crash.log.old"));
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "status check failed: 8 timed out 0") << "the reason is kept";
}

TEST_F(ServiceProcessTest, EmptyCrashLogIsDeletedAndNotSent) {
  // Opening the stream is what creates the file, with 0 bytes.
  std::ofstream(fixture_.file("crash.log")).flush();
  runOnce({}, {});
  EXPECT_TRUE(fixture_
                  .waitForRecord("Core", ServiceFixture::request(core::core_action::kCrashLog),
                                 std::chrono::milliseconds(0))
                  .isNull());
  EXPECT_FALSE(fs::exists(fixture_.file("crash.log")));
}

TEST_F(ServiceProcessTest, MonitorInAnArgumentStartsNoWatchdogCopy) {
  auto service = fixture_.start({"--loginKey=key-with-monitor-inside"});
  // Core's start is awaited first, so that finding no copy is not just a matter of looking too
  // early.
  ASSERT_FALSE(fixture_.waitForRecord("Core", ServiceFixture::event("initialize")).isNull());
  EXPECT_EQ(ServiceFixture::findWatchdog(service->pid(), std::chrono::milliseconds(500)), -1);
  service->signal(SIGTERM);
  service->wait(std::chrono::seconds(30));
}

TEST_F(ServiceProcessTest, RealProgramStartsAndStops) {
  auto service = fixture_.start({}, {}, ServiceFixture::serviceProgram());
  const pid_t watchdog = ServiceFixture::findWatchdog(service->pid());
  EXPECT_GT(watchdog, 0);
  // The real program writes no module records to wait for, so a fixed pause gives its start some
  // time before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  service->signal(SIGTERM);
  const int status = service->wait(std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 143);
  if (watchdog > 0) {
    EXPECT_TRUE(ServiceFixture::waitGone(watchdog, std::chrono::seconds(5)));
  }
}

// A person starting the service by hand sees what it does: that it started, where, and that
// the controller does not answer, and why; never the credentials or path of the address.
TEST_F(ServiceProcessTest, RealProgramSaysOnTheConsoleThatTheControllerIsNotReached) {
  // A bound socket that does not listen: connections to its port are refused at once.
  const int closed = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still 0, which lets the kernel pick a free one; getsockname then reads
  // back which it was.
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string url = "https://user:hunter2@" + origin.substr(8) + "/v1/secretpath";

  // As installed: the log file keeps ERROR lines, the console shows what the service does.
  Json::Value logger;
  logger["Logger"]["LogLevel"] = "ERROR";
  logger["Logger"]["Device"] = "Both";
  fixture_.writeConfig(logger);
  auto service = fixture_.start({"--ServerAddress=" + url}, {}, ServiceFixture::serviceProgram());
  const std::string expected = "Controller " + origin + " not reached: ";
  std::string output;
  // The result is not checked here: the service has to be stopped in either case, and the
  // expectation on the same text below reports a miss with the whole output.
  orvane::test::eventually(
      [&] {
        output = readProcessFile(fixture_.file("out.log"));
        return output.find(expected) != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  service->signal(SIGTERM);
  service->wait(std::chrono::seconds(10));
  // Held open until the service has ended; once released, the port could be taken by another
  // program that does listen.
  close(closed);
  // Read again, because the line about stopping is written after the last poll.
  output = readProcessFile(fixture_.file("out.log"));
  EXPECT_NE(output.find(std::string("orvane-service ") + core::buildVersion() + " started in "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("; controller " + origin + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find(expected), std::string::npos) << output;
  EXPECT_NE(output.find("Stopping (signal 15)"), std::string::npos) << output;
  EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
  EXPECT_EQ(output.find("secretpath"), std::string::npos) << output;
}

}  // namespace
