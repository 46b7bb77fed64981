// Two real services (the two-service fixture: test controller, TLS broker, namespaces) through
// what a deployment meets outside the network: a state folder on a full file system at start,
// a restart after the controller's configuration replaced the saved one, and an orderly stop of
// a service that has a link up.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class ServiceFaultsTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lsf", 95, 96); }

  void TearDown() override {
    TwoServicesFixture::TearDown();
    if (!mounted_.empty() && ::umount2(mounted_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "cannot unmount " << mounted_ << ": " << std::strerror(errno);
    }
  }

  // Puts the state folder of `side` (stopped) on a small file system of its own, with its
  // files but the logs, and fills that file system up.
  void moveToFullFileSystem(Side& side) {
    const std::string folder = side.fixture->dir();
    testsupport::TempDir saved;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() == "logs" || entry.path().filename() == "out.log") continue;
      fs::copy(entry.path(), saved.path() + "/" + entry.path().filename().string(),
               fs::copy_options::recursive);
    }
    ASSERT_EQ(0, ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m,mode=0700"))
        << std::strerror(errno);
    mounted_ = folder;
    fs::copy(saved.path(), folder, fs::copy_options::recursive);
    fs::create_directory(folder + "/logs");
    const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(64 * 1024, 0);
    std::size_t size = block.size();
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n > 0) continue;
      if (size == 1) break;
      size = std::max<std::size_t>(1, size / 2);  // the last partly free block too
    }
    ::close(fd);
    ASSERT_FALSE(std::ofstream(folder + "/probe") << std::string(8192, 'x') << std::flush)
        << "the file system still takes writes";
  }

  std::string mounted_;
};

// A restart with the state folder on a full file system: the service logs in with what it
// has, connects to the broker (no key material is written to disk for that) and makes a link
// that needs pushes both ways.
TEST_F(ServiceFaultsTest, ARestartOnAFullDiskConnectsPushAndMakesALink) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  Side& a = sides_[0];
  a.process->signal(SIGTERM);
  ASSERT_NE(a.process->wait(30s), -1) << "service a did not stop";
  const int subscribedBefore = subscribedDevices();
  ASSERT_NO_FATAL_FAILURE(moveToFullFileSystem(a));

  testsupport::TempDir console;
  ChildProcess::Options options;
  options.workDir = a.fixture->dir();
  options.logFile = console.file("out.log");
  a.process = a.ns->start({ServiceFixture::serviceProgram(), "--loginKey=" + a.loginKey}, options);
  const auto shown = [&] { return "\n---- a's console:\n" + readFile(options.logFile) + logs(); };
  ASSERT_TRUE(waitFor([&] { return subscribedDevices() > subscribedBefore; }, 60s))
      << "a did not subscribe its device topic again" << shown();
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << shown();
  EXPECT_EQ(readFile(options.logFile).find("failed to write"), std::string::npos) << shown();
  EXPECT_FALSE(fs::exists(a.fixture->dir() + "/push-certs/2afd059c")) << "a key left on disk";
}

// A service restarted after its login keeps publishing its API state in the folder its own
// configuration names (the controller's configuration names none); an orderly stop of it with
// a link up writes no line at warning level or above, on its console or in its log file.
TEST_F(ServiceFaultsTest, ARestartedServiceKeepsItsFoldersAndStopsWithoutWarning) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  Side& a = sides_[0];
  const std::string apiState = a.fixture->dir() + "/public/api_state";
  ASSERT_TRUE(waitFor([&] { return fs::exists(apiState); }, 30s)) << logs();
  ASSERT_NO_FATAL_FAILURE(restart(a));
  EXPECT_TRUE(waitFor([&] { return fs::exists(apiState); }, 60s))
      << "the restarted service publishes elsewhere" << logs();
  ASSERT_NO_FATAL_FAILURE(waitForTunnel(a));
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  a.process->signal(SIGTERM);
  ASSERT_NE(a.process->wait(30s), -1) << "service a did not stop";
  a.process.reset();
  for (const char* file : {"out.log", "logs/orvane.log"}) {
    const std::string text = readFile(a.fixture->file(file));
    // The console may keep info lines of modules out; it always tells of the stop.
    const std::string from = "Stopping (signal";
    ASSERT_NE(text.find(from), std::string::npos) << file << ":\n" << text;
    std::string lines;
    for (const auto& line : ServiceFixture::linesAtWarningOrAbove(text, from)) {
      lines += line + "\n";
    }
    EXPECT_EQ(lines, "") << file;
  }
}

}  // namespace
}  // namespace orvane::test
