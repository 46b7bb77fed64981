// The golden runs of orvane-cli: the tool run as a child process against a stub of the local
// API, one case being (command line, stub answers, time zone) -> (exact standard output and
// error, exit code), and the helpers that write the expected texts.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/cli/stub_api_server.h"
#include "support/test_ca.h"

namespace clitest {

using testsupport::StubAnswer;
using Answers = std::vector<std::pair<std::string, std::vector<StubAnswer>>>;

inline constexpr const char* kAuthKey = "stub-key-0123456789";

// How the tool finds the API in a case.
enum class Api {
  Stub,              // the stub, with its certificate as ui_cert.pem and the key in ui_auth.key
  Down,              // nothing listens on the port
  OtherCert,         // ui_cert.pem is another certificate than the one the stub presents
  NoKeyFile,         // no ui_auth.key and no ORVANE_AUTH_KEY
  EnvKey,            // no ui_auth.key; the key comes from ORVANE_AUTH_KEY
  NoCert,            // no ui_cert.pem, neither in the state folder nor in the public folder
  PublicCert,        // ui_cert.pem only in the public folder (what a user other than root reads)
  DownSaysWhy,       // nothing listens on the port; the service's api_state says why
  OpenPublicFolder,  // ui_cert.pem only in a public folder that every user may write
};

// The service's line when another program holds its port.
inline constexpr const char* kNotUpLine =
    "not up: port 5802 is taken by process 4242 (nc, uid 65534) (cannot listen on "
    "127.0.0.1:5802: Address already in use)";

struct GoldenCase {
  GoldenCase(std::string name, std::vector<std::string> args, Answers answers, std::string zone,
             std::string expected, int exitCode, Api api = Api::Stub, std::string input = "",
             std::vector<std::string> asked = {})
      : name(std::move(name)),
        args(std::move(args)),
        answers(std::move(answers)),
        zone(std::move(zone)),
        expected(std::move(expected)),
        exitCode(exitCode),
        api(api),
        input(std::move(input)),
        asked(std::move(asked)) {}

  std::string name;
  std::vector<std::string> args;
  Answers answers;
  std::string zone;
  // Exact standard output, then, after "{STDERR}" (see err()), exact standard error (nothing
  // when the marker is absent); "{NOW}" stands for any "%F %T" time, "{N}" for a whole number,
  // "{PAD}" for any run of blanks. "{TGT}", "{TLS}" and "{FRE}" (also in args and answers) are
  // the ports (five digits, like every ephemeral port) of a plain HTTP server, of an HTTPS
  // server with an untrusted certificate and of a closed port; "{STATE}" is the state folder.
  // "{SOON}" (in answers) is a time stamp an hour after the case starts, "%FT%T+00:00", so an
  // event stamped with it comes after any request the tool makes; "{SOON_SHOWN}" is that time
  // as the tool shows it in the zone UTC ("%F %T").
  std::string expected;
  int exitCode;
  Api api;
  std::string input;               // standard input
  std::vector<std::string> asked;  // routes (decoded values) the stub must have been asked
};

// Splits a case's expected text: what follows is standard error.
inline constexpr const char* kStderrMark = "{STDERR}";

// Expected standard output followed by expected standard error.
inline std::string outErr(const std::string& out, const std::string& err) {
  return out + kStderrMark + err;
}

// Expected standard error, with nothing on standard output.
inline std::string err(const std::string& text) { return outErr("", text); }

// Test names and failure messages show a case by its name.
inline void PrintTo(const GoldenCase& golden, std::ostream* out) { *out << golden.name; }

// A cell as the tool prints it when the text fits: padded with blanks to the width.
inline std::string c(const std::string& text, int width) {
  if (static_cast<int>(text.size()) >= width) throw std::logic_error("cell too long: " + text);
  return text + std::string(width - text.size(), ' ');
}

inline std::string row(std::initializer_list<std::string> cells) {
  std::string text;
  for (const auto& cell : cells) text += cell;
  return text + "\n";
}

// A line of the curl command: the current time, then the text in a 90-wide cell.
inline std::string timed(const std::string& text) { return "{NOW} " + c(text, 90) + "\n"; }

inline StubAnswer ok(const std::string& body) { return {200, body + "\n"}; }

inline const std::string kLoggedInStatus =
    R"({"launchTime":"2024-05-01T10:00:00+00:00","loginState":"LoggedIn","status":"connected"})";

inline Answers loggedIn(Answers more) {
  more.insert(more.begin(), {"status", {ok(kLoggedInStatus)}});
  return more;
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Compares output with an expected text holding "{NOW}", "{N}" and "{PAD}" placeholders.
inline bool matchesGolden(const std::string& expected, const std::string& actual) {
  std::size_t e = 0;
  std::size_t a = 0;
  while (e < expected.size()) {
    if (expected.compare(e, 5, "{NOW}") == 0) {
      const std::string shape = "dddd-dd-dd dd:dd:dd";
      if (a + shape.size() > actual.size()) return false;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        const char ch = actual[a + i];
        if (shape[i] == 'd' ? !isDigit(ch) : ch != shape[i]) return false;
      }
      a += shape.size();
      e += 5;
    } else if (expected.compare(e, 5, "{PAD}") == 0) {
      while (a < actual.size() && actual[a] == ' ') ++a;
      e += 5;
    } else if (expected.compare(e, 3, "{N}") == 0) {
      if (a < actual.size() && actual[a] == '-') ++a;
      const std::size_t start = a;
      while (a < actual.size() && isDigit(actual[a])) ++a;
      if (a == start) return false;
      e += 3;
    } else {
      if (a >= actual.size() || actual[a] != expected[e]) return false;
      ++a;
      ++e;
    }
  }
  return a == actual.size();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// One certificate authority for every case: making keys is the slow part of a case.
inline const testsupport::TestCa& testCa() {
  static const testsupport::TempDir dir;
  static const testsupport::TestCa ca = testsupport::TestCa::create(dir.path());
  return ca;
}

struct CliRun {
  int status = -1;  // the wait status; -1 when the tool did not end in time
  std::string out;
  std::string err;
};

// Runs orvane-cli with the arguments, the extra environment and the standard input; its
// output files live in dir.
inline CliRun runCli(const std::vector<std::string>& args, std::vector<std::string> env,
                     const std::string& input, const testsupport::TempDir& dir) {
  testsupport::ChildProcess::Options options;
  options.logFile = dir.file("stdout");
  options.env = std::move(env);
  testsupport::ChildProcess::Streams streams;
  streams.errFile = dir.file("stderr");
  streams.inputFile = dir.file("stdin");
  writeFile(streams.inputFile, input);
  std::vector<std::string> argv{std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  CliRun run;
  {
    testsupport::ChildProcess cli(argv, options, streams);
    run.status = cli.wait(std::chrono::seconds(120));
  }
  run.out = readFile(options.logFile);
  run.err = readFile(streams.errFile);
  return run;
}

// The environment that points the tool at an API on port with the state folder dir.
inline std::vector<std::string> apiEnvironment(const testsupport::TempDir& dir,
                                               const std::string& port,
                                               const std::string& zone = "UTC") {
  return {"ORVANE_STATE_DIR=" + dir.path(), "TZ=" + zone, "ORVANE_UI_PORT=" + port,
          "ORVANE_PUBLIC_DIR=" + dir.file("public")};
}

// Runs one case and checks its output and exit code.
inline void runGoldenCase(const GoldenCase& golden) {
  const testsupport::TestCa& ca = testCa();
  testsupport::TempDir state;
  testsupport::StubApiServer api({ca.serverCert, ca.serverKey, kAuthKey});
  testsupport::StubApiServer target({"", "", ""});
  target.setDefaultAnswer({200, ""});
  testsupport::StubApiServer tlsTarget({ca.serverCert, ca.serverKey, ""});
  const std::string freePort = std::to_string(testsupport::freePort());
  const std::time_t soon = std::time(nullptr) + 3600;
  std::tm soonUtc{};
  gmtime_r(&soon, &soonUtc);
  char soonStamp[32];
  char soonShown[32];
  std::strftime(soonStamp, sizeof(soonStamp), "%FT%T+00:00", &soonUtc);
  std::strftime(soonShown, sizeof(soonShown), "%F %T", &soonUtc);
  auto substitute = [&](std::string text) {
    text = replaceAll(text, "{SOON}", soonStamp);
    text = replaceAll(text, "{SOON_SHOWN}", soonShown);
    text = replaceAll(text, "{TGT}", std::to_string(target.port()));
    text = replaceAll(text, "{TLS}", std::to_string(tlsTarget.port()));
    text = replaceAll(text, "{STATE}", state.path());
    text = replaceAll(text, "{PORT}", std::to_string(api.port()));
    return replaceAll(text, "{FRE}", freePort);
  };

  for (const auto& [route, answers] : golden.answers) {
    std::vector<StubAnswer> served;
    for (const auto& answer : answers) served.push_back({answer.status, substitute(answer.body)});
    api.setAnswers(substitute(route), served);
  }
  if (golden.api != Api::NoKeyFile && golden.api != Api::EnvKey) {
    writeFile(state.file("ui_auth.key"), std::string(kAuthKey) + "\n");
  }
  std::filesystem::create_directories(state.file("public"));
  std::filesystem::permissions(
      state.file("public"),
      std::filesystem::perms(golden.api == Api::OpenPublicFolder ? 0777 : 0755));
  if (golden.api == Api::PublicCert || golden.api == Api::OpenPublicFolder) {
    writeFile(state.file("public/ui_cert.pem"), readFile(ca.serverCert));
  } else if (golden.api != Api::NoCert) {
    writeFile(state.file("ui_cert.pem"),
              readFile(golden.api == Api::OtherCert ? ca.caCert : ca.serverCert));
  }
  if (golden.api == Api::DownSaysWhy) {
    writeFile(state.file("public/api_state"), std::string(kNotUpLine) + "\n");
  }
  const bool down = golden.api == Api::Down || golden.api == Api::DownSaysWhy;
  std::vector<std::string> env =
      apiEnvironment(state, down ? freePort : std::to_string(api.port()), golden.zone);
  if (golden.api == Api::EnvKey) env.push_back(std::string("ORVANE_AUTH_KEY=") + kAuthKey);
  std::vector<std::string> args;
  for (const auto& arg : golden.args) args.push_back(substitute(arg));

  const CliRun run = runCli(args, env, golden.input, state);
  ASSERT_NE(-1, run.status) << "orvane-cli did not end within 120 s";
  ASSERT_TRUE(WIFEXITED(run.status)) << "orvane-cli ended abnormally, status " << run.status;
  const std::string expectedAll = substitute(golden.expected);
  const auto split = expectedAll.find(kStderrMark);
  const std::string expected = expectedAll.substr(0, split);
  const std::string expectedErr =
      split == std::string::npos ? "" : expectedAll.substr(split + std::strlen(kStderrMark));
  EXPECT_TRUE(matchesGolden(expected, run.out)) << "expected:\n"
                                                << expected << "<end>\nactual:\n"
                                                << run.out << "<end>";
  EXPECT_TRUE(matchesGolden(expectedErr, run.err)) << "expected on standard error:\n"
                                                   << expectedErr << "<end>\nactual:\n"
                                                   << run.err << "<end>";
  EXPECT_EQ(golden.exitCode, WEXITSTATUS(run.status));
  std::vector<std::string> asked;
  for (const auto& request : api.requests()) asked.push_back(request.route());
  if (golden.api == Api::NoCert || golden.api == Api::OtherCert ||
      golden.api == Api::OpenPublicFolder) {
    EXPECT_TRUE(asked.empty()) << "the key went to a server that was not checked";
  }
  for (const auto& route : golden.asked) {
    EXPECT_NE(asked.end(), std::find(asked.begin(), asked.end(), substitute(route)))
        << "the stub was not asked " << route;
  }
}

}  // namespace clitest
