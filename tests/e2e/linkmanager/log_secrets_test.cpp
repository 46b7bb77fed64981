// What the logs of two real services hold of their links' session descriptions, with every log
// at debug: a link comes up; b stops; a restarts and asks for b again from its recent
// connections, and a second link of a to b is joined into that one; b comes back some seconds
// later and the link comes up again. The ICE passwords the two services exchanged (read from
// the pushes the controller relayed) stand in no log line, no line shows an ICE password or a
// session description of its own, and the lines at information and above show no candidate, no
// handler's name and no bare link or tunnel id (the stops and starts of the services included).
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

class LogSecretsTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lls", 131, 132); }

  // The ICE passwords in the pushes the controller relayed between the two services. In a push
  // the session description stands in a JSON text within a JSON text: a password ends at a
  // backslash (an escaped line end) or a quote.
  std::set<std::string> exchangedPasswords() {
    std::set<std::string> out;
    static const std::string kLine = "a=ice-pwd:";
    const Json::Value state = controller_->state();
    for (const Json::Value& push : state["pushes"]) {
      const std::string text = push["text"].asString();
      for (std::size_t at = text.find(kLine); at != std::string::npos;
           at = text.find(kLine, at + 1)) {
        const std::size_t from = at + kLine.size();
        const std::size_t end = text.find_first_of("\\\"\r\n", from);
        const std::string password = text.substr(from, end - from);
        if (password.size() >= 8) out.insert(password);
      }
    }
    return out;
  }

  // Every log the services wrote: their console output, log file and watchdog log.
  std::vector<std::pair<std::string, std::string>> allLogs() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Side& side : sides_) {
      for (const char* file : {"out.log", "logs/orvane.log", "logs/watchdog.log"}) {
        out.emplace_back(side.name + "/" + file, readFile(side.fixture->file(file)));
      }
    }
    return out;
  }
};

TEST_F(LogSecretsTest, APeerThatComesBackAfterARestartLeavesNoSessionSecretsInTheLogs) {
  // b's network admits ping alone: a TCP connection to b needs a link of its own, whose
  // discovery answer then joins it into the ping's link.
  Json::Value discovery = controller_->state()["discovery"];
  Json::Value icmp(Json::objectValue);
  icmp["transportId"] = 1;
  icmp["portFrom"] = 0;
  icmp["portTo"] = 0;
  discovery[sides_[1].ipv4]["answer"]["v2lan"]["policy"]["rules"][0]["customNetworkServices"]
      .append(icmp);
  Json::Value state(Json::objectValue);
  state["discovery"] = discovery;
  controller_->setState(state);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  Side& a = sides_[0];
  Side& b = sides_[1];
  const std::string recent = a.fixture->file("lru_connections.json");
  ASSERT_TRUE(waitFor([&] { return readFile(recent).find(b.ipv4) != std::string::npos; }, 30s))
      << logs();

  b.process->signal(SIGTERM);
  ASSERT_NE(b.process->wait(30s), -1) << "service b did not stop";
  // What a writes from its restart on.
  const std::string log = a.fixture->file("logs/orvane.log");
  const std::size_t logged = readFile(log).size();
  ASSERT_NO_FATAL_FAILURE(restart(a));
  ASSERT_NO_FATAL_FAILURE(waitForTunnel(a));
  // a asks for b again from its recent connections; once that link knows its network, a TCP
  // connection to b makes a second link, joined into the first on its discovery answer.
  ASSERT_TRUE(waitFor(
      [&] {
        return readFile(log).find("The controller answered the look-up of " + b.ipv4, logged) !=
               std::string::npos;
      },
      60s))
      << logs();
  EXPECT_TRUE(waitFor(
      [&] {
        net_->a().run(
            {"/usr/bin/timeout", "1", "/bin/bash", "-c", "echo > /dev/tcp/" + b.ipv4 + "/22"}, &out,
            10s);
        return readFile(log).find("merge link", logged) != std::string::npos;
      },
      60s))
      << "a joined no link into another" << logs();
  // b comes back some seconds later: part of the sequence, not a wait for a result.
  std::this_thread::sleep_for(8s);
  launch(b);
  ASSERT_NO_FATAL_FAILURE(waitForTunnel(b));
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 120s)) << out << logs();
  EXPECT_EQ(ping(3, &out), 0) << out << logs();

  const std::set<std::string> passwords = exchangedPasswords();
  // The links were set up through pushes that carried their session descriptions.
  ASSERT_FALSE(passwords.empty()) << logs();
  std::cout << "[ figures ] " << passwords.size() << " ICE passwords exchanged; a joined "
            << countOccurrences(readFile(log), "merge link") << " links into others\n";

  // A session description's own lines ("a=ice-pwd:...", "m=application ...", "a=candidate:...")
  // as lines of a log: a dump of a description.
  static const std::regex descriptionLine(R"(^[vosctmab]=\S)");
  static const std::regex insides(
      R"(\bhandle[A-Z]\w*|\b(?:[Ll]ink|[Tt]unnel)\s+[0-9a-f]{8}-[0-9a-f]{4}-|Link<id=)");
  static const std::regex personLine(R"(^\[[^\]]+\] \[[^\]]*\] \[(info|warning|error|critical)\])");
  for (const auto& [name, text] : allLogs()) {
    for (const std::string& password : passwords) {
      EXPECT_EQ(text.find(password), std::string::npos)
          << name << " holds the ICE password " << password;
    }
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      const std::size_t shown = line.find("a=ice-pwd:");
      EXPECT_TRUE(shown == std::string::npos || line.compare(shown + 10, 4, "****") == 0)
          << name << ":" << number << " shows an ICE password: " << line;
      EXPECT_FALSE(std::regex_search(line, descriptionLine))
          << name << ":" << number << " is a line of a session description: " << line;
      EXPECT_EQ(line.find("fingerprint=m="), std::string::npos)
          << name << ":" << number << " prints a link with its descriptions: " << line;
      if (std::regex_search(line, personLine)) {
        EXPECT_EQ(line.find("candidate"), std::string::npos)
            << name << ":" << number << " shows a candidate at information: " << line;
        EXPECT_EQ(line.find("ICE/SDP"), std::string::npos)
            << name << ":" << number << " shows a session description at information: " << line;
        // The starts, the stops and the links read as sentences for a person.
        EXPECT_FALSE(std::regex_search(line, insides))
            << name << ":" << number
            << " shows a handler's name or a bare id at information: " << line;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::test
