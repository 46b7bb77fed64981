// What an administrator finds in the journal at warning level: with a peer that cannot be
// reached (UDP between the two ends dropped, its relays not listening), two minutes of pings to it
// give a handful of lines at most; the journal and the log file give every line the same level,
// and no line at information or above carries the program's insides (an exception's source
// place, a request's dump, a JSON text, a source path); an orvane-cli --logout
// (refused, with its reason, by a service given its login key at start), an orderly stop, and
// the orderly logout of a service logged in with orvane-cli --login add none.
// The service's output is its journal stream here (JOURNAL_STREAM names the file), so each
// line carries the priority the journal would file it under.
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

class JournalWarningsTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("ljw", 117, 118); }

  // Starts a's service with its output as its journal stream, given its login key at start or
  // (withKey false) waiting for a login.
  void launchWithJournal(Side& side, bool withKey = true) {
    const std::string log = side.fixture->file("out.log");
    std::ofstream(log).close();
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    ChildProcess::Options options;
    options.workDir = side.fixture->dir();
    options.logFile = log;  // opened without being made again: the same inode
    options.env = {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
    std::vector<std::string> argv{ServiceFixture::serviceProgram()};
    if (withKey) argv.push_back("--loginKey=" + side.loginKey);
    side.process = side.ns->start(argv, options);
  }

  // The journal lines of `side` at warning or above (priorities 0 to 4), from `from` on.
  std::vector<std::string> warnings(const Side& side, std::size_t from = 0) const {
    std::vector<std::string> lines;
    std::istringstream in(output(side).substr(std::min(from, output(side).size())));
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '4' &&
          line[2] == '>') {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Each message's first line with the level names it was written at, from the journal stream
  // ("<N>text") or from the log files ("[time] [logger] [level] text", the rotated ones too).
  using Levels = std::map<std::string, std::set<std::string>>;
  Levels journalLevels(const Side& side) const {
    static const char* const kNames[] = {"critical", "critical", "critical", "error",
                                         "warning",  "info",     "info",     "debug"};
    Levels levels;
    std::istringstream in(output(side));
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' &&
          line[2] == '>') {
        levels[line.substr(3)].insert(kNames[line[1] - '0']);
      }
    }
    return levels;
  }
  Levels fileLevels(const Side& side) const {
    Levels levels;
    for (const auto& entry : std::filesystem::directory_iterator(side.fixture->file("logs"))) {
      if (entry.path().filename().string().rfind("orvane", 0) != 0) continue;
      std::istringstream in(readFile(entry.path().string()));
      std::string line;
      while (std::getline(in, line)) {
        // "[time] [logger] [level] text", or "[time] [logger] [level] [file.cpp:line] text" for
        // a line that names its source (spdlog's default pattern); a message's further lines
        // carry no header.
        if (line.empty() || line[0] != '[') continue;
        const auto logger = line.find("] [");
        const auto level = logger == std::string::npos ? logger : line.find("] [", logger + 3);
        const auto text = level == std::string::npos ? level : line.find("] ", level + 3);
        if (text == std::string::npos) continue;
        const std::string name = line.substr(level + 3, text - level - 3);
        std::string message = line.substr(text + 2);
        const auto source = message.rfind("] ", message.find(' '));
        if (message.rfind('[', 0) == 0 && source != std::string::npos &&
            message.find(':') < source) {
          message.erase(0, source + 2);
        }
        levels[message].insert(name == "trace" ? "debug" : name);
      }
    }
    return levels;
  }

  // Whether a line carries the program's insides: an exception's source place, a request's
  // dump, a JSON text, a source path, a raw socket error.
  static bool carriesInsides(const std::string& text) {
    for (const char* mark : {"Exception@", "CBT<", "{", "}", "/src/", "SO_ERROR"}) {
      if (text.find(mark) != std::string::npos) return true;
    }
    for (const std::string ext : {".cpp", ".h"}) {
      for (auto at = text.find(ext); at != std::string::npos; at = text.find(ext, at + 1)) {
        const std::size_t after = at + ext.size();
        if (after == text.size() ||
            !(std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '_')) {
          return true;
        }
      }
    }
    return false;
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "  " + line + "\n";
    return out;
  }
};

TEST_F(JournalWarningsTest, AnUnreachablePeerGivesAFewLinesForPeople) {
  dropUdpBetweenEnds();
  // The discovery names three relays where none listens: each attempt tries them all (the TCP
  // ones are refused, the UDP one never answers).
  Json::Value discovery = controller_->state()["discovery"];
  for (const std::string& address : discovery.getMemberNames()) {
    for (const auto& [port, transport] :
         {std::pair<int, const char*>{3478, "udp"}, {3479, "tcp"}, {3480, "tcp"}}) {
      Json::Value server(Json::objectValue);
      server["host"] = controllerAddress_ + ":" + std::to_string(port);
      server["cred"]["user"] = "nobody";
      server["cred"]["token"] = "secret";
      server["isSecure"] = false;
      server["transport"] = transport;
      discovery[address]["answer"]["routes"]["turnServers"].append(server);
    }
  }
  Json::Value relays(Json::objectValue);
  relays["discovery"] = discovery;
  controller_->setState(relays);
  Json::Value metadata(Json::objectValue);
  metadata["metadata"] = sections(sides_[0]);
  controller_->setState(metadata);
  for (Side& side : sides_) {
    side.fixture = std::make_unique<ServiceFixture>();
    side.fixture->writeConfig(sections(side));
  }
  ASSERT_NO_FATAL_FAILURE(launchWithJournal(sides_[0]));
  launch(sides_[1]);
  for (const Side& side : sides_) ASSERT_NO_FATAL_FAILURE(waitForTunnel(side));
  ASSERT_TRUE(waitFor([&] { return output(sides_[0]).find("<6>") != std::string::npos; }, 30s))
      << "the service did not write to its journal stream" << logs();

  // Two minutes of pings to b, whose link can never be made.
  const auto until = std::chrono::steady_clock::now() + 2min;
  std::string out;
  int replies = 0;
  while (std::chrono::steady_clock::now() < until) replies += ping(5, &out) == 0 ? 1 : 0;
  EXPECT_EQ(replies, 0) << "b was reachable after all: " << out;
  EXPECT_NE(output(sides_[0]).find("100.64.2.2"), std::string::npos)
      << "a never tried to reach b" << logs();

  const std::vector<std::string> atRest = warnings(sides_[0]);
  EXPECT_LE(atRest.size(), 5u) << joined(atRest);
  std::cout << "journal lines at warning or above in two minutes: " << atRest.size() << "\n"
            << joined(atRest);
  // One level for one event in every sink; the insides at debug alone.
  const Levels journal = journalLevels(sides_[0]);
  const Levels file = fileLevels(sides_[0]);
  std::size_t common = 0;
  for (const auto& [text, levels] : journal) {
    const auto found = file.find(text);
    if (found == file.end()) continue;
    ++common;
    EXPECT_EQ(levels, found->second) << "journal and file disagree on the level of: " << text;
  }
  EXPECT_GE(common, 50u) << "too few lines in both the journal and the file to compare";
  for (const Levels* levels : {&journal, &file}) {
    for (const auto& [text, names] : *levels) {
      if (names.size() == 1 && *names.begin() == "debug") continue;
      EXPECT_FALSE(carriesInsides(text)) << "the program's insides above debug: " << text;
    }
  }

  // A service given its login key at start does not log out on request: the command says so
  // and fails, and the service logs nothing above information for it.
  const std::size_t beforeLogout = output(sides_[0]).size();
  std::string text;
  EXPECT_EQ(cli(sides_[0], "--logout", &text), 255) << text << logs();
  EXPECT_NE(text.find("was started with a login key and does not log out on request"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("no reason given"), std::string::npos) << "one line says why: " << text;
  const std::vector<std::string> atLogout = warnings(sides_[0], beforeLogout);
  EXPECT_TRUE(atLogout.empty()) << joined(atLogout);

  // An orderly stop logs nothing above information.
  const std::size_t before = output(sides_[0]).size();
  sides_[0].process->signal(SIGTERM);
  ASSERT_NE(sides_[0].process->wait(30s), -1) << "service a did not stop";
  sides_[0].process.reset();
  const std::vector<std::string> atStop = warnings(sides_[0], before);
  EXPECT_TRUE(atStop.empty()) << joined(atStop);

  // A service logged in with orvane-cli --login (a new state folder: no stored key) logs out in
  // order on request, and logs nothing above information for it.
  sides_[0].fixture = std::make_unique<ServiceFixture>();
  sides_[0].fixture->writeConfig(sections(sides_[0]));
  ASSERT_NO_FATAL_FAILURE(launchWithJournal(sides_[0], false));
  ASSERT_EQ(cli(sides_[0], {"--login", sides_[0].loginKey}, &text, 60s), 0) << text << logs();
  ASSERT_NO_FATAL_FAILURE(waitForTunnel(sides_[0]));
  const std::size_t beforeOwnLogout = output(sides_[0]).size();
  EXPECT_EQ(cli(sides_[0], "--logout", &text), 0) << text << logs();
  ASSERT_TRUE(waitFor(
      [&] { return output(sides_[0]).find("Logged out", beforeOwnLogout) != std::string::npos; },
      30s))
      << logs();
  const std::vector<std::string> atOwnLogout = warnings(sides_[0], beforeOwnLogout);
  EXPECT_TRUE(atOwnLogout.empty()) << joined(atOwnLogout);
  sides_[0].process->signal(SIGTERM);
  ASSERT_NE(sides_[0].process->wait(30s), -1) << "service a did not stop";
  sides_[0].process.reset();
}

}  // namespace
}  // namespace orvane::test
