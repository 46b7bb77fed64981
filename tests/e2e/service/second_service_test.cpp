// A second orvane-service started while one runs, as an administrator tries it by hand: in the
// running service's state folder, and in a folder of its own on the same machine (the same
// public folder, /run/orvane on a real machine). The running one is the real program, logged in
// to the test controller, subscribed at mosquitto and with the resolver file of the test in its
// hands. The second says in one line on standard error that a service runs, with its process
// id, and ends with exit code 1; nothing of the first's state files, resolver file, broker
// connection or tunnel changes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class SecondServiceTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("two", 141, 142); }

  void moreSections(Json::Value& sections) const override {
    sections["Dns"]["ResolverBackend"] = "resolv.conf";
    sections["Dns"]["ResolvConfPath"] = resolvConf_;
  }

  // The controller names b as the DNS gateway of "*.corp.test": a's resolver file becomes the
  // service's once a has logged in.
  void nameDnsGateway() {
    Json::Value dns(Json::objectValue);
    Json::Value device(Json::objectValue);
    device["vexoIp"] = sides_[1].ipv4;
    device["user"] = sides_[1].user;
    device["dnsConfig"]["tunnel"] = true;
    device["dnsConfig"]["useSuffix"] = true;
    device["dnsConfig"]["dnsHostnames"].append("*.corp.test");
    dns["dns"]["dnsDevices"].append(device);
    dns["dns"]["v2lanTopics"] = Json::Value(Json::arrayValue);
    controller_->setState(dns);
  }

  // Every file of a state folder (the log folder aside: the running service writes its log)
  // with its bytes and its time of change.
  static std::map<std::string, std::pair<std::string, fs::file_time_type>> stateFiles(
      const std::string& folder) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = fs::relative(entry.path(), folder).string();
      if (!entry.is_regular_file() || name == "out.log" || name.rfind("logs/", 0) == 0) continue;
      files[name] = {readFile(entry.path().string()), entry.last_write_time()};
    }
    return files;
  }

  // Runs the program in `folder` in a's namespace, as a person would: the exit code (-1 when it
  // did not end within 60 s) and what it printed.
  int runSecond(const std::string& folder, const std::vector<std::string>& env,
                std::string* printed) {
    ChildProcess::Options options;
    options.workDir = folder;
    options.logFile = folder + "/second.out";
    options.env = env;
    auto second = sides_[0].ns->start(
        {ServiceFixture::serviceProgram(), "--loginKey=" + sides_[0].loginKey}, options);
    const int status = second->wait(60s);
    *printed = readFile(options.logFile);
    if (status == -1) second->stop();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // a's tunnel, push subscription and resolver file as they are now, and none of a's state
  // files changed since `before`.
  void expectUntouched(
      const std::map<std::string, std::pair<std::string, fs::file_time_type>>& before,
      const std::string& resolverBefore, int brokerConnectionsBefore) {
    const Side& a = sides_[0];
    EXPECT_TRUE(a.process->running()) << logs();
    const auto after = stateFiles(a.fixture->dir());
    for (const auto& [name, file] : before) {
      const auto found = after.find(name);
      ASSERT_NE(found, after.end()) << name << " of the running service was removed";
      EXPECT_EQ(found->second.first, file.first) << name << " of the running service changed";
      EXPECT_TRUE(found->second.second == file.second)
          << name << " of the running service was written again";
    }
    EXPECT_EQ(readFile(resolvConf_), resolverBefore) << "the resolver file changed";
    EXPECT_EQ(brokerConnections(), brokerConnectionsBefore)
        << "another connection reached the broker" << logs();
    std::string addresses;
    a.ns->run({NetNs::ipTool(), "-o", "addr", "show", "dev", kTunnel}, &addresses);
    EXPECT_NE(addresses.find(a.ipv4 + "/10"), std::string::npos) << addresses;
    const std::string log = output(a) + readFile(a.fixture->file("logs/orvane.log"));
    EXPECT_EQ(log.find("Device or resource busy"), std::string::npos) << log;
  }

  // Clients that connected to the broker so far, as its log says.
  int brokerConnections() const {
    return static_cast<int>(
        countOf(readFile(brokerDir_.file("mosquitto.log")), "New client connected"));
  }

  static std::size_t countOf(const std::string& in, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  testsupport::TempDir resolvDir_;
  std::string resolvConf_ = resolvDir_.file("resolv.conf");
};

TEST_F(SecondServiceTest, ASecondServiceRefusesAndLeavesTheRunningOneAlone) {
  std::ofstream(resolvConf_) << "# the machine's own\nnameserver 192.0.2.53\n";
  nameDnsGateway();
  Side& a = sides_[0];
  ASSERT_NO_FATAL_FAILURE(startOne(a));
  ASSERT_TRUE(waitFor(
      [&] { return readFile(resolvConf_).rfind("# Generated by orvane-service", 0) == 0; }, 60s))
      << readFile(resolvConf_) << logs();
  ASSERT_TRUE(waitFor([&] { return subscribedDevices() >= 1; }, 60s)) << logs();
  // The files the login writes are all there before the snapshot.
  ASSERT_TRUE(waitFor([&] { return fs::exists(a.fixture->file("ui_cert.pem")); }, 30s));
  const std::string pid = std::to_string(a.process->pid());
  const std::string resolver = readFile(resolvConf_);
  const int connections = brokerConnections();
  // The login's files settle first (the controller's configuration is saved after the login);
  // what the running service goes on rewriting of its own (statistics, history) is left out:
  // the files that changed in the last 3 s.
  auto before = stateFiles(a.fixture->dir());
  std::set<std::string> changing;
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(3s);
    const auto now = stateFiles(a.fixture->dir());
    changing.clear();
    for (const auto& [name, file] : now) {
      const auto found = before.find(name);
      if (found == before.end() || found->second != file) changing.insert(name);
    }
    before = now;
    if (changing.count("config.json") == 0 && changing.count("securedCore.json") == 0) break;
  }
  for (const std::string& name : changing) before.erase(name);
  std::string names;
  for (const auto& entry : before) names += entry.first + " ";
  ASSERT_EQ(before.count("service.lock"), 1u) << names;
  ASSERT_EQ(before.count("config.json"), 1u) << names;
  ASSERT_EQ(before.count("securedCore.json"), 1u) << names;

  // In the running service's own folder.
  std::string printed;
  EXPECT_EQ(runSecond(a.fixture->dir(), {}, &printed), 1) << printed << logs();
  EXPECT_EQ(printed, "orvane-service: a service already runs with the state folder " +
                         a.fixture->dir() + "/ (process " + pid +
                         "); this one ends without changing anything\n");
  fs::remove(a.fixture->file("second.out"));
  ASSERT_NO_FATAL_FAILURE(expectUntouched(before, resolver, connections));

  // In a folder of its own with the same configuration, on the same machine: the public
  // folder is the machine's.
  ServiceFixture other;
  Json::Value config = sections(a);
  config["UI"]["PublicFolder"] = a.fixture->dir() + "/public";
  other.writeConfig(config);
  EXPECT_EQ(runSecond(other.dir(), {}, &printed), 1) << printed << logs();
  EXPECT_EQ(printed, "orvane-service: a service already runs on this machine (process " + pid +
                         ", which holds " + a.fixture->dir() +
                         "/public/machine.lock); this one ends without changing anything\n");
  // The public folder named by the variable is the machine's just the same.
  ServiceFixture third;
  third.writeConfig(sections(a));
  EXPECT_EQ(runSecond(third.dir(), {"ORVANE_PUBLIC_DIR=" + a.fixture->dir() + "/public"}, &printed),
            1)
      << printed;
  ASSERT_NO_FATAL_FAILURE(expectUntouched(before, resolver, connections));
  // The second one logged nothing and made no file of its own beyond its lock.
  EXPECT_FALSE(fs::exists(other.file("logs"))) << "the second service started its log";
  EXPECT_FALSE(fs::exists(other.file("ui_cert.pem"))) << "the second service made its API";

  // Once the first one has ended, however it ended, a new one starts in its folder.
  a.process->signal(SIGKILL);
  ASSERT_NE(a.process->wait(30s), -1);
  launch(a);
  ASSERT_NO_FATAL_FAILURE(waitForTunnel(a));
}

}  // namespace
}  // namespace orvane::test
