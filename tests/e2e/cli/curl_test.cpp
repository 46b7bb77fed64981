// orvane-cli --curl between two real services: b serves HTTP on its overlay address; the tool
// on a asks its service for the link, follows the link's events in the connection history,
// then fetches the URL through the link and prints the response code, the throughput and
// the time the whole took.
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

constexpr int kHttpPort = 8080;
constexpr int kClosedPort = 8081;
constexpr std::size_t kBodyBytes = 1 << 20;
constexpr int kStatisticsSeconds = 30;  // Core.TimerInterval of the test

class CurlEndToEndTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("crl", 86, 87); }

  // Core's statistics poll every 30 s rather than the fixture's 1 s: each poll that finds a
  // link still being set up counts against it, and three such polls close it, which a loaded
  // machine reaches within a few seconds of polling every second.
  void moreSections(Json::Value& sections) const override {
    sections["Core"]["TimerInterval"] = kStatisticsSeconds;
  }

  void TearDown() override {
    if (httpServer_) httpServer_->stop();
    httpServer_.reset();
    TwoServicesFixture::TearDown();
  }

  // python3's HTTP server on b's overlay address, serving a page of kBodyBytes.
  void serveHttpOnB() {
    {
      std::ofstream page(site_.file("index.html"));
      page << std::string(kBodyBytes, 'x');
    }
    ChildProcess::Options options;
    options.logFile = site_.file("server.log");
    httpServer_ =
        net_->b().start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", sides_[1].ipv4,
                         "--directory", site_.path(), std::to_string(kHttpPort)},
                        options);
    ASSERT_TRUE(waitFor(
        [&] {
          return readFile(site_.file("server.log")).find("Serving HTTP") != std::string::npos;
        },
        30s))
        << readFile(site_.file("server.log"));
  }

  // Changes the controller's discovery answers with `edit`.
  void editDiscovery(const std::function<void(Json::Value&)>& edit) {
    Json::Value state(Json::objectValue);
    state["discovery"] = controller_->state()["discovery"];
    edit(state["discovery"]);
    controller_->setState(state);
  }

  // orvane-cli --curl <url> on a: its exit code, its output in `text`.
  int curl(const std::string& url, std::string* text) const {
    return cli(sides_[0], {"--curl", url}, text, 150s);
  }

  // The text of the line holding `head`, from `head` on; empty when there is none.
  static std::string lineWith(const std::string& text, const std::string& head) {
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return "";
    std::string line = text.substr(at, text.find('\n', at) - at);
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  }

  // The whole seconds a line "<head><n>[sec]" names, -1 when it is not there.
  static long secondsIn(const std::string& text, const std::string& head) {
    const std::string line = lineWith(text, head);
    if (line.size() <= head.size() + 5 || line.compare(line.size() - 5, 5, "[sec]") != 0) {
      return -1;
    }
    return std::stol(line.substr(head.size(), line.size() - head.size() - 5));
  }

  testsupport::TempDir site_;
  std::unique_ptr<ChildProcess> httpServer_;
};

// A page on b: the link comes up peer to peer, the page is fetched, and the figures printed.
// Then a port where nothing listens: the link is there, no server answers, and the command
// fails with that reason (on standard error).
TEST_F(CurlEndToEndTest, FetchesAPageThroughTheLinkAndReportsIt) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  ASSERT_NO_FATAL_FAILURE(serveHttpOnB());
  const std::string address = sides_[1].ipv4 + ":" + std::to_string(kHttpPort);

  std::string out;
  EXPECT_EQ(curl("http://" + address + "/", &out), 0) << out << logs();
  EXPECT_NE(out.find("Connecting " + address + "/"), std::string::npos) << out;
  EXPECT_NE(out.find("Found Network: office"), std::string::npos) << out;
  EXPECT_EQ(lineWith(out, "Connection established: "), "Connection established: direct") << out;
  const long linkSeconds = secondsIn(out, "Connection established in: ");
  EXPECT_GE(linkSeconds, 0) << out;
  EXPECT_LE(linkSeconds, 150) << out;
  // The page is asked for with its path, the address tried in brackets first.
  EXPECT_NE(
      out.find("Connecting to http://[" + sides_[1].ipv4 + "]:" + std::to_string(kHttpPort) + "/"),
      std::string::npos)
      << out;
  EXPECT_EQ(lineWith(out, "HTTP Response: "), "HTTP Response: 200") << out;
  const std::string throughput = lineWith(out, "Throughput: ");
  EXPECT_NE(throughput.find(" kB/s"), std::string::npos) << out;
  EXPECT_GT(std::atof(throughput.c_str() + std::strlen("Throughput: ")), 0.0) << out;
  const long totalSeconds = secondsIn(out, "Total time to establish: ");
  EXPECT_GE(totalSeconds, linkSeconds) << out;
  std::cout << "curl through the link:\n" << out;
  // The server saw the request come from a's overlay address.
  EXPECT_NE(readFile(site_.file("server.log")).find(sides_[0].ipv4 + " - - "), std::string::npos)
      << readFile(site_.file("server.log"));

  const std::string closed = sides_[1].ipv4 + ":" + std::to_string(kClosedPort);
  EXPECT_EQ(curl("http://" + closed, &out), 255) << out << logs();
  EXPECT_NE(out.find("Connection established: direct"), std::string::npos) << out;
  EXPECT_NE(out.find("Overlay connection established, No http / https server responding"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("HTTP Response"), std::string::npos) << out;
}

// An address whose discovery the controller refuses by the network's rules: the command says
// so from the link's history event and fails.
TEST_F(CurlEndToEndTest, ARefusedLinkEndsTheCommandWithTheReason) {
  editDiscovery([](Json::Value& discovery) {
    Json::Value& refused = discovery["100.64.3.2"];
    refused["status"] = 200;
    refused["json"]["error"]["policyId"] = "byrule";
    refused["json"]["error"]["message"] = "refused";
  });
  ASSERT_NO_FATAL_FAILURE(startOne(sides_[0]));
  // The service writes its API key once the controller's configuration is in.
  ASSERT_TRUE(
      waitFor([&] { return !readFile(sides_[0].fixture->file("ui_auth.key")).empty(); }, 60s))
      << logs();

  std::string out;
  EXPECT_EQ(cli(sides_[0], "--curl=http://100.64.3.2:8080", &out), 255) << out << logs();
  EXPECT_NE(out.find("Connecting 100.64.3.2:8080"), std::string::npos) << out;
  EXPECT_NE(out.find("No network with rules which allows this connection"), std::string::npos)
      << out << logs();
  EXPECT_EQ(out.find("Connecting to "), std::string::npos) << out;
}

// With the network forcing the relay, the command names the relay the link goes through.
TEST_F(CurlEndToEndTest, ARelayedLinkNamesItsRelay) {
  useRelay("udp");
  editDiscovery([](Json::Value& discovery) {
    for (const std::string& address : discovery.getMemberNames()) {
      discovery[address]["answer"]["v2lan"]["settings"]["forceRelay"] = true;
    }
  });
  ASSERT_NO_FATAL_FAILURE(startBoth());
  ASSERT_NO_FATAL_FAILURE(serveHttpOnB());

  std::string out;
  EXPECT_EQ(curl("http://" + sides_[1].ipv4 + ":" + std::to_string(kHttpPort) + "/", &out), 0)
      << out << logs();
  EXPECT_EQ(lineWith(out, "Connection established: ")
                .rfind("Connection established: relayed through ", 0),
            0u)
      << out;
  EXPECT_EQ(lineWith(out, "Relay host name: "), "Relay host name: " + controllerAddress_)
      << out << logs();
  EXPECT_NE(out.find("Relay location - City: "), std::string::npos) << out;
  EXPECT_EQ(lineWith(out, "HTTP Response: "), "HTTP Response: 200") << out;
  std::cout << "curl through the relay:\n" << out;
}

}  // namespace
}  // namespace orvane::test
