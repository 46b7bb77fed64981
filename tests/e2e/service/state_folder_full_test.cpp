// orvane-service whose state folder is a small tmpfs (in a mount namespace of the test's own)
// that fills up while it is logged in: each state file it cannot write is one warning naming
// the file and the system's reason, not a line per write; the service stays logged in, its
// files stay whole, and once there is room again each file that is written again says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core_utils.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"
#include "support/text_file.h"

namespace orvane::test {
namespace state_folder_full {
namespace {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::ServiceFixture;
using testsupport::TestController;
using namespace std::chrono_literals;

constexpr const char* kLoginKey = "key-state-full-e2e";
constexpr const char* kOverlayIp = "100.64.0.9";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The lines of text that hold every one of parts.
std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    bool all = true;
    for (const std::string& part : parts) all = all && contains(line, part);
    if (all) found.push_back(line);
    start = end + 1;
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Writes a file until the file system is full; whether it got there.
bool fillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'f');
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
  }
  // The last pages a smaller write can still take.
  while (!full && ::write(fd, block.data(), 1) >= 0) {
  }
  for (int i = 0; i < 4096; ++i) {
    if (::write(fd, block.data(), 1) < 0) break;
  }
  ::close(fd);
  return true;
}

class StateFolderFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    }
    fixture_ = std::make_unique<ServiceFixture>();
    stateTmpfs_ = std::make_unique<testsupport::TmpfsMount>(fixture_->dir(), "size=24m,mode=0700");
    if (!stateTmpfs_->mounted()) GTEST_SKIP() << "no tmpfs: " << stateTmpfs_->error();
    ns_ = std::make_unique<NetNs>("statefull");
    controller_ = std::make_unique<TestController>(*ns_);
    Json::Value state(Json::objectValue);
    state["login_keys"][kLoginKey] = "user-1";
    state["topology"] = LinkManagerHarness::topology(kOverlayIp);
    Json::Value sections(Json::objectValue);
    pointAtController(sections, *controller_, 5000);
    sections["ServerConnection"]["ServerEventAddress"] = controller_->baseUrl();
    sections["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
    sections["LinkManager"]["ntp"] = "";
    sections["Dns"]["ResolverBackend"] = "none";
    sections["UI"]["Port"] = fixture_->uiPort();
    sections["Logger"]["LogLevel"] = "INFO";
    sections["Logger"]["Device"] = "Both";
    fixture_->writeConfig(sections);
    // The controller's metadata is saved as config.json at every login.
    state["metadata"] = sections;
    controller_->setState(state);
  }

  void TearDown() override {
    if (service_) service_->stop(15s);
  }

  // The console: outside the full folder, so that every line of the service is there.
  std::string console() const { return testsupport::readFileText(outside_.file("out.log")); }

  std::string cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.logFile = outside_.file("cli.out");
    options.env = {"ORVANE_STATE_DIR=" + fixture_->dir(),
                   "ORVANE_UI_PORT=" + std::to_string(fixture_->uiPort()), "TZ=UTC"};
    auto process = ns_->start(argv, options);
    process->wait(60s);
    return testsupport::readFileText(options.logFile);
  }

  void login() {
    std::string out;
    ASSERT_TRUE(eventually(
        [&] {
          out = cli({"--login", kLoginKey});
          return contains(out, "Login successful") || contains(out, "already");
        },
        90s, 1s))
        << out << console();
  }

  void logout() {
    std::string out;
    ASSERT_TRUE(eventually(
        [&] {
          out = cli({"--logout"});
          return contains(out, "success") || contains(out, "already logged out");
        },
        60s, 1s))
        << out << console();
    ASSERT_TRUE(eventually([&] { return contains(cli({"--status"}), "Logged Out"); }, 60s, 1s))
        << console();
  }

  testsupport::TempDir outside_;
  std::unique_ptr<ServiceFixture> fixture_;
  std::unique_ptr<testsupport::TmpfsMount> stateTmpfs_;
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<TestController> controller_;
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(StateFolderFullTest, EachFileThatCannotBeWrittenIsOneWarningUntilItIsWrittenAgain) {
  ChildProcess::Options options;
  options.workDir = fixture_->dir();
  options.logFile = outside_.file("out.log");
  service_ = ns_->start({ServiceFixture::serviceProgram()}, options);
  login();
  const std::string config = testsupport::readFileText(fixture_->file("config.json"));
  ASSERT_FALSE(config.empty());

  const std::string filler = fixture_->file("filler");
  ASSERT_TRUE(fillUp(filler));
  const std::size_t before = console().size();
  // Logouts and logins write the connection history and the configuration each time.
  logout();
  login();
  logout();
  login();
  std::string status = cli({"--status"});
  EXPECT_TRUE(contains(status, "Logged In")) << status << console();

  const std::string during = console().substr(before);
  const std::string reason = "cannot be written: No space left on device";
  // Named where the administrator finds it: in the state folder.
  const auto configWarnings =
      linesWith(during, {"[warning]", fixture_->file("config.json") + " " + reason});
  const auto historyWarnings =
      linesWith(during, {"[warning]", "orvane_connection_history_db.json " + reason});
  EXPECT_EQ(configWarnings.size(), 1u) << joined(configWarnings) << during;
  EXPECT_EQ(historyWarnings.size(), 1u) << joined(historyWarnings) << during;
  // No line names a function instead of the file and its reason.
  for (const char* inside : {"Configuration::update", "saveLruConnections", "ConnectionHistory:"}) {
    EXPECT_FALSE(contains(during, inside)) << inside << "\n" << during;
  }
  // The saved configuration is the one from before: whole, not cut short.
  EXPECT_EQ(testsupport::readFileText(fixture_->file("config.json")), config);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const std::size_t freed = console().size();
  logout();
  login();
  const std::string after = console().substr(freed);
  EXPECT_EQ(linesWith(after, {"config.json can be written again"}).size(), 1u) << after;
  EXPECT_EQ(linesWith(after, {"orvane_connection_history_db.json can be written again"}).size(), 1u)
      << after;
  EXPECT_TRUE(linesWith(after, {reason}).empty()) << after;
}

}  // namespace
}  // namespace state_folder_full
}  // namespace orvane::test
