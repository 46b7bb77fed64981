// What an administrator finds in the journal at warning level: with a peer that cannot be
// reached (UDP between the two ends dropped, its relays not listening), two minutes of pings to it
// give a handful of lines at most; the journal and the log file give every line the same level,
// and no line at information or above carries the program's insides (an exception's source
// place, a request's dump, a JSON text, a source path); an orvane-cli --logout
// (refused, with its reason, by a service given its login key at start), an orderly stop, and
// the orderly logout of a service logged in with orvane-cli --login add none.
// The service's output is its journal stream here (JOURNAL_STREAM names the file), so each
// line carries the priority the journal would file it under.
// At log level INFO, a link's set-up and tests, a broker outage of 30 s, the tunnel device
// deleted and a hung service ended by its watchdog each give one line at one level in the file
// and the journal, every line at information or above reads as a sentence, an outage has at
// most one error line, and the watchdog's decision is one line that says what it did.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

class JournalWarningsTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("ljw", 117, 118); }

  // Starts a's service with its output as its journal stream, given its login key at start or
  // (withKey false) waiting for a login; `moreEnv` is added to its environment.
  void launchWithJournal(Side& side, bool withKey = true,
                         const std::vector<std::string>& moreEnv = {}) {
    const std::string log = side.fixture->file("out.log");
    std::ofstream(log).close();
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    ChildProcess::Options options;
    options.workDir = side.fixture->dir();
    options.logFile = log;  // opened without being made again: the same inode
    options.env = {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
    options.env.insert(options.env.end(), moreEnv.begin(), moreEnv.end());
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
  // One line of a log file: its level name, its text, and whether it named a source place.
  struct FileLine {
    std::string level;
    std::string text;
    bool sourcePlace = false;
  };
  std::vector<FileLine> fileLines(const Side& side) const {
    std::vector<FileLine> lines;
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
        FileLine parsed;
        const std::string name = line.substr(level + 3, text - level - 3);
        parsed.level = name == "trace" ? "debug" : name;
        parsed.text = line.substr(text + 2);
        const auto source = parsed.text.rfind("] ", parsed.text.find(' '));
        if (parsed.text.rfind('[', 0) == 0 && source != std::string::npos &&
            parsed.text.find(':') < source) {
          parsed.text.erase(0, source + 2);
          parsed.sourcePlace = true;
        }
        lines.push_back(parsed);
      }
    }
    return lines;
  }
  Levels fileLevels(const Side& side) const {
    Levels levels;
    for (const FileLine& line : fileLines(side)) levels[line.text].insert(line.level);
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

// The same two services with the log at INFO, a's watchdog copy running with short pauses.
class JournalEventsTest : public JournalWarningsTest {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lje", 123, 124); }

  void moreSections(Json::Value& sections) const override {
    sections["Logger"]["LogLevel"] = "INFO";
    // Lines below warning reach the file within 2 s (the default is 10).
    sections["Logger"]["FlushInterval"] = 2;
    // A link test every 2 s rather than every minute.
    sections["Tap"]["TestIntervalMilli"] = 2000;
    // A hung service is ended within about 20 s; a check waits long enough that a loaded
    // machine never fails a working service.
    sections["Watchdog"]["CheckIntervalMs"] = 4000;
    sections["Watchdog"]["RecheckDelayMs"] = 1000;
    sections["Watchdog"]["RequestTimeoutMs"] = 8000;
  }

  // One journal line: its priority and its text.
  struct JournalLine {
    int priority = 0;
    std::string text;
  };
  std::vector<JournalLine> journal(const Side& side, std::size_t from = 0) const {
    std::vector<JournalLine> lines;
    const std::string out = output(side);
    std::istringstream in(out.substr(std::min(from, out.size())));
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' &&
          line[2] == '>') {
        lines.push_back({line[1] - '0', line.substr(3)});
      }
    }
    return lines;
  }

  static std::size_t countWith(const std::vector<JournalLine>& lines, const std::string& text,
                               int mostPriority = 7) {
    std::size_t count = 0;
    for (const JournalLine& line : lines) {
      count += line.priority <= mostPriority && line.text.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  static std::string joinedJournal(const std::vector<JournalLine>& lines, int mostPriority = 6) {
    std::string out;
    for (const JournalLine& line : lines) {
      if (line.priority <= mostPriority) {
        out += "  <" + std::to_string(line.priority) + ">" + line.text + "\n";
      }
    }
    return out;
  }

  // What makes a line at information or above no sentence for a person, in the words of the
  // service's own modules: internal names (a function, a constant, a state's name), a made-up
  // cause, pieces joined with stray blanks. Empty when it reads as a sentence.
  static std::string notASentence(const std::string& text) {
    if (carriesInsides(text)) return "the program's insides";
    if (text.find("UNKNOWN") != std::string::npos) return "UNKNOWN";
    for (const char* gap : {"( ", " )", " ;", " ,"}) {
      if (text.find(gap) != std::string::npos) return std::string("a stray blank: \"") + gap + "\"";
    }
    // Words written the way code names things: "MQTTClient_connect", "LINK_STATE_UP",
    // "checkConnection". A file name or a path (a dot or a slash in it) is a person's word.
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      while (!word.empty() && std::string(":;,().\"'").find(word.back()) != std::string::npos) {
        word.pop_back();
      }
      if (word.find('.') != std::string::npos || word.find('/') != std::string::npos) continue;
      if (word.rfind("ORVANE_", 0) == 0) continue;  // an environment variable of ours
      const bool letters = std::any_of(word.begin(), word.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
      });
      if (letters && word.find('_') != std::string::npos) return "a code name: " + word;
      for (std::size_t i = 1; i < word.size(); ++i) {
        if (std::islower(static_cast<unsigned char>(word[0])) &&
            std::islower(static_cast<unsigned char>(word[i - 1])) &&
            std::isupper(static_cast<unsigned char>(word[i]))) {
          return "a code name: " + word;
        }
      }
    }
    return "";
  }

  // What makes a line the engine's protocol insides: TLS and TURN states, SDP, byte counts,
  // certificate fingerprints, the engine's function names, a table's further lines. Empty when
  // there is none.
  static std::string protocolInsides(const std::string& text) {
    if (!text.empty() && text[0] == ' ') return "a further line of a table";
    if (text.find("()") != std::string::npos) return "a function's name";
    for (auto at = text.find("::"); at != std::string::npos; at = text.find("::", at + 1)) {
      // "V2LANLink::VLinkUp", not the IPv6 address "fd00::a1".
      std::size_t begin = at;
      while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) ||
                           text[begin - 1] == '_')) {
        --begin;
      }
      if (begin < at && std::isupper(static_cast<unsigned char>(text[begin]))) {
        return "a function's name";
      }
    }
    for (const char* mark :
         {"SSL state", "SSLv3", "SendAllocRequest", "CreatePermission", "ChannelBind",
          "candidate:", "a=ice-", "a=fingerprint", "m=application", "v=0", "DTLS state"}) {
      if (text.find(mark) != std::string::npos) return mark;
    }
    const std::size_t body = text.find(": ");
    const std::string message = body == std::string::npos ? text : text.substr(body + 2);
    if (message.rfind("a=", 0) == 0 || message.rfind("m=", 0) == 0) return "an SDP line";
    for (auto at = text.find("bytes "); at != std::string::npos; at = text.find("bytes ", at + 1)) {
      if (at + 6 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 6]))) {
        return "a byte count";
      }
    }
    // Eight or more hexadecimal pairs joined by colons: a fingerprint.
    int pairs = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
      if (std::isxdigit(static_cast<unsigned char>(text[i])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 1])) && text[i + 2] == ':') {
        if (++pairs >= 8) return "a fingerprint";
        i += 2;
      } else {
        pairs = 0;
      }
    }
    return "";
  }
};

TEST_F(JournalEventsTest, EachEventGivesOneLineAtOneLevelForPeople) {
  Json::Value metadata(Json::objectValue);
  metadata["metadata"] = sections(sides_[0]);
  controller_->setState(metadata);
  for (Side& side : sides_) {
    side.fixture = std::make_unique<ServiceFixture>();
    side.fixture->writeConfig(sections(side));
  }
  // a as systemd runs it (its journal stream, an invocation id), logged in with orvane-cli so
  // that no argument holds "monitor": its watchdog copy runs.
  ASSERT_NO_FATAL_FAILURE(launchWithJournal(sides_[0], false, {"INVOCATION_ID=journal-events"}));
  launch(sides_[1]);
  std::string text;
  ASSERT_EQ(cli(sides_[0], {"--login", sides_[0].loginKey}, &text, 60s), 0) << text << logs();
  for (const Side& side : sides_) ASSERT_NO_FATAL_FAILURE(waitForTunnel(side));
  const pid_t watchdog = ServiceFixture::findWatchdog(sides_[0].process->pid());
  ASSERT_GT(watchdog, 0) << "a runs no watchdog copy" << logs();
  ASSERT_TRUE(waitFor([&] { return subscribedDevices() >= 2; }, 60s))
      << "the services did not both subscribe their device topics" << logs();

  // A link made on demand, then tested every 2 s for a few cycles.
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 60s)) << out << logs();
  ASSERT_TRUE(waitFor([&] { return !linkKind(sides_[0], sides_[1]).empty(); }, 30s)) << logs();
  const double tested = wallSecondsNow() + 7;
  while (wallSecondsNow() < tested) EXPECT_EQ(ping(1, &out), 0) << out;

  // The levels of the log file's lines that hold `text`, in order ("warning info "). Lines
  // below warning reach the file at its next timed flush.
  const auto inFile = [&](const std::string& text) {
    std::string levels;
    for (const FileLine& line : fileLines(sides_[0])) {
      if (line.text.find(text) != std::string::npos) levels += line.level + " ";
    }
    return levels;
  };
  const auto fileHas = [&](const std::string& text,
                           const std::string& levels) -> ::testing::AssertionResult {
    waitFor([&] { return !inFile(text).empty(); }, 20s);
    const std::string found = inFile(text);
    if (found == levels) return ::testing::AssertionSuccess();
    const std::vector<FileLine> lines = fileLines(sides_[0]);
    return ::testing::AssertionFailure()
           << "\"" << text << "\" in the file at [" << found << "], not [" << levels << "]; its "
           << lines.size() << " lines end with: "
           << (lines.empty() ? std::string() : lines.back().level + " " + lines.back().text);
  };

  // The broker away for 30 s: one line when the connection goes (an error at most), retries at
  // information, one line when it is back; the status says why in words.
  const std::size_t beforeOutage = output(sides_[0]).size();
  broker_->signal(SIGTERM);
  ASSERT_NE(broker_->wait(20s), -1) << "the broker did not stop";
  broker_.reset();
  const auto outageEnd = std::chrono::steady_clock::now() + 30s;
  std::string status;
  const std::string pushDown = "Push: DOWN - not connected to the broker at ssl://";
  waitFor(
      [&] {
        cli(sides_[0], "--status", &status);
        return status.find(pushDown) != std::string::npos;
      },
      25s);
  EXPECT_NE(status.find(pushDown), std::string::npos) << status;
  for (const char* inside : {"MQTTClient", "UNKNOWN", "- -1"}) {
    EXPECT_EQ(status.find(inside), std::string::npos) << "the status names " << inside << ":\n"
                                                      << status;
  }
  std::this_thread::sleep_until(outageEnd);  // the outage's length is the test's own
  ASSERT_NO_FATAL_FAILURE(startBroker());
  ASSERT_TRUE(waitFor(
      [&] {
        return countWith(journal(sides_[0], beforeOutage), "to the broker at") > 0 &&
               countWith(journal(sides_[0], beforeOutage), "again after") > 0;
      },
      60s))
      << "a did not connect to the broker again" << logs();
  const std::vector<JournalLine> outage = journal(sides_[0], beforeOutage);
  EXPECT_LE(countWith(outage, "", 3), 1u) << "more than one error line for one outage:\n"
                                          << joinedJournal(outage);
  EXPECT_EQ(countWith(outage, "was lost", 4), 1u) << joinedJournal(outage);
  EXPECT_EQ(countWith(outage, "connected to the broker at"), 1u) << joinedJournal(outage);
  EXPECT_EQ(countWith(outage, "receive loop"), 0u) << joinedJournal(outage);
  // The file has each once, at the journal's level.
  EXPECT_TRUE(fileHas("do not arrive until it is made again", "warning "));
  EXPECT_TRUE(fileHas("without it; the outage began with", "info "));

  // The tunnel device deleted: one line says it is gone, one that it is back.
  const std::size_t beforeDeletion = output(sides_[0]).size();
  sides_[0].ns->check({NetNs::ipTool(), "link", "del", kTunnel});
  const std::string gone = "Tunnel device " + std::string(kTunnel) + " is gone";
  const std::string back = "Tunnel device " + std::string(kTunnel) + " is back";
  ASSERT_TRUE(waitFor([&] { return countWith(journal(sides_[0], beforeDeletion), back) > 0; }, 30s))
      << logs();
  const std::vector<JournalLine> deletion = journal(sides_[0], beforeDeletion);
  EXPECT_EQ(countWith(deletion, gone), 1u) << joinedJournal(deletion, 7);
  EXPECT_EQ(countWith(deletion, gone, 4), 1u) << "not a warning:\n" << joinedJournal(deletion, 7);
  EXPECT_EQ(countWith(deletion, back), 1u) << joinedJournal(deletion, 7);
  EXPECT_EQ(countWith(deletion, "", 3), 0u) << joinedJournal(deletion);
  EXPECT_TRUE(fileHas(gone, "warning "));
  EXPECT_TRUE(fileHas(back, "info "));
  // Made again, the tunnel carries traffic to b.
  EXPECT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 30s)) << out;

  // The service hangs: the watchdog's first failed check is a warning, its decision one error
  // line that says what it saw, that it ended the service and that systemd starts it again.
  const std::size_t beforeHang = output(sides_[0]).size();
  sides_[0].process->signal(SIGSTOP);
  const int ended = sides_[0].process->wait(60s);
  ASSERT_NE(ended, -1) << "the watchdog did not end the stopped service" << logs();
  sides_[0].process.reset();
  EXPECT_TRUE(ServiceFixture::waitGone(watchdog, std::chrono::milliseconds(10000)));
  const std::vector<JournalLine> hang = journal(sides_[0], beforeHang);
  EXPECT_EQ(countWith(hang, "", 3), 1u) << joinedJournal(hang);
  EXPECT_EQ(countWith(hang, "the watchdog ended it", 3), 1u) << joinedJournal(hang);
  EXPECT_EQ(countWith(hang, "systemd starts it again", 3), 1u) << joinedJournal(hang);
  EXPECT_EQ(countWith(hang, "did not answer its status check", 4), 1u) << joinedJournal(hang);
  EXPECT_EQ(countWith(hang, "status check 1 failed"), 0u) << joinedJournal(hang, 7);
  const std::string watchdogLog = readFile(sides_[0].fixture->file("logs/watchdog.log"));
  EXPECT_EQ(countOccurrences(watchdogLog, "[error]"), 1) << watchdogLog;
  EXPECT_EQ(countOccurrences(watchdogLog, "the watchdog ended it"), 1) << watchdogLog;

  // JOURNAL_EVENTS_ALL set: the information lines too, for a look at what a person reads.
  std::cout << "journal lines at warning or above:\n"
            << joinedJournal(journal(sides_[0]), std::getenv("JOURNAL_EVENTS_ALL") ? 6 : 4);
  // Over the whole run: one level for each line in every sink; each line at information or
  // above reads as a sentence.
  const Levels journalAt = journalLevels(sides_[0]);
  const Levels fileAt = fileLevels(sides_[0]);
  for (const auto& [line, levels] : journalAt) {
    EXPECT_EQ(levels.size(), 1u) << "one line at several levels in the journal: " << line;
    const auto found = fileAt.find(line);
    if (found != fileAt.end()) {
      EXPECT_EQ(levels, found->second) << "journal and file disagree on the level of: " << line;
    }
  }
  for (const auto& [line, levels] : fileAt) {
    EXPECT_EQ(levels.size(), 1u) << "one line at several levels in the file: " << line;
  }
  std::vector<std::string> notSentences, insides;
  for (const JournalLine& line : journal(sides_[0])) {
    if (line.priority > 6) continue;
    const std::string why = notASentence(line.text);
    if (!why.empty())
      notSentences.push_back(why + ": <" + std::to_string(line.priority) + ">" + line.text);
    const std::string inside = protocolInsides(line.text);
    if (!inside.empty()) insides.push_back(inside + ": " + line.text);
  }
  for (const FileLine& line : fileLines(sides_[0])) {
    if (line.level == "debug") continue;
    const std::string why = notASentence(line.text);
    if (!why.empty()) notSentences.push_back(why + ": [" + line.level + "] " + line.text);
    const std::string inside = line.sourcePlace ? "a source place" : protocolInsides(line.text);
    if (!inside.empty()) insides.push_back(inside + ": [" + line.level + "] " + line.text);
  }
  EXPECT_TRUE(notSentences.empty()) << "lines for people that are no sentences:\n"
                                    << joined(notSentences);
  EXPECT_TRUE(insides.empty()) << "protocol insides above debug:\n" << joined(insides);
}

}  // namespace
}  // namespace orvane::test
