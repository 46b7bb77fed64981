// The curl command's HTTP request through its libcurl interface: the bracket retry for IPv4,
// the figures it reports, the errors it names, and every handle given back.
#include "cli/curl_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "cli/answer_reader.h"
#include "cli/command_line.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace {

using namespace troubleshooting;

// Answers of the local API by route path; a route with a query is looked up by its path.
class ScriptedApi : public IHttpService {
 public:
  HttpResponse get(const std::string& url, const std::map<std::string, std::string>&, bool,
                   std::int32_t, const std::string&) override {
    const std::string route = url.substr(url.find('/', std::string("https://").size()) + 1);
    const std::string path = route.substr(0, route.find('?'));
    HttpResponse response;
    response.status_code = 200;
    if (route.rfind("history_db?type=fetch_all", 0) == 0) {
      response.text = R"({"events":[{"link_id":"L1","event_type":"Discovery"}]})";
    } else if (route.rfind(kSince, 0) == 0) {
      response.text = historySince(std::stoll(route.substr(std::strlen(kSince))));
    } else if (path == "status") {
      response.text = R"({"loginState":"LoggedIn"})";
    } else if (path == "vlink") {
      response.text = R"({"linkId":"L1"})";
    } else {
      response.text = "[]";
    }
    return response;
  }

 protected:
  static constexpr const char* kSince = "history_db?type=fetch_since_time&time=";

  // The answer to "fetch_since_time": nothing to the look for recent blocks, then the link up.
  virtual std::string historySince(std::int64_t) {
    return historySteps_++ == 0 ? R"({"events":null})"
                                : R"({"events":[{"link_id":"L1","event_type":"LinkUp",)"
                                  R"("event":{"is_p2p":true}}]})";
  }

 private:
  int historySteps_ = 0;
};

// The connection history as the service serves it: "fetch_since_time" answers the events of
// whole seconds strictly after the one asked for, with the time of the last append. The
// link's LinkUp is appended right after the first step's answer, within the same second as
// the Discovery before it; a LinkFailed follows some steps later, so that a command that
// never sees the LinkUp ends rather than waits for ever.
class HistoryApi : public ScriptedApi {
 private:
  // The link's events come after the request: an hour from now.
  const std::int64_t kSecond = std::time(nullptr) + 3600;

  static std::string stamp(std::int64_t seconds) {
    const std::time_t time = seconds;
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%FT%T+00:00", &utc);
    return text;
  }

  std::string historySince(std::int64_t after) override {
    Json::Value answer(Json::objectValue);
    answer["events"] = Json::Value(Json::arrayValue);
    for (const auto& event : events_) {
      if (event.first > after) answer["events"].append(event.second);
    }
    answer["lastUpdateTime"] = lastUpdate_;
    // The look for recent blocks asks from 30 s before now, long before these events; the
    // steps ask from -1, then from around kSecond.
    if (after == -1 || after > kSecond - 60) ++steps_;
    if (steps_ == 1) append(kSecond, "LinkUp", R"({"is_p2p":true})");
    if (steps_ == 4) append(kSecond + 15, "LinkFailed", R"({"SubType":"FAILED"})");
    return jsonText(answer);
  }

  void append(std::int64_t second, const std::string& type, const std::string& details) {
    Json::Value event;
    event["link_id"] = "L1";
    event["event_type"] = type;
    event["time_stamp"] = stamp(second);
    Json::Reader().parse(details, event["event"]);
    events_.emplace_back(second, event);
    lastUpdate_ = event["time_stamp"].asString();
  }

  int steps_ = 0;
  std::string lastUpdate_ = stamp(kSecond);
  std::vector<std::pair<std::int64_t, Json::Value>> events_ = {
      {kSecond, [this] {
         Json::Value discovery;
         discovery["link_id"] = "L1";
         discovery["event_type"] = "Discovery";
         discovery["time_stamp"] = stamp(kSecond);
         discovery["event"]["v2lan_name"] = "office";
         return discovery;
       }()}};
};

struct CurlCalls {
  long initFlags = -1;
  int globalCleanups = 0;
  std::vector<std::string> urls;
  std::vector<CURL*> cleanedHandles;
  bool writeFunctionSet = false;
};

class FakeCurl : public ICurlWrapper {
 public:
  FakeCurl(CurlCalls& calls, std::deque<CURLcode> results, long responseCode, long long speed,
           bool initFails = false)
      : calls_(calls),
        results_(std::move(results)),
        responseCode_(responseCode),
        speed_(speed),
        initFails_(initFails) {}

  CURLcode globalInit(long flags) override {
    calls_.initFlags = flags;
    return CURLE_OK;
  }
  void globalCleanup() override { ++calls_.globalCleanups; }
  CURL* easyInit() override { return initFails_ ? nullptr : handle(); }
  CURLcode easySetopt(CURL*, CURLoption option, curl_write_callback callback) override {
    calls_.writeFunctionSet = option == CURLOPT_WRITEFUNCTION && callback != nullptr &&
                              callback(nullptr, 3, 4, nullptr) == 12;
    return CURLE_OK;
  }
  CURLcode easySetopt(CURL*, CURLoption option, const std::string& value) override {
    if (option == CURLOPT_URL) calls_.urls.push_back(value);
    return CURLE_OK;
  }
  CURLcode easyPerform(CURL*) override {
    const CURLcode result = results_.front();
    if (results_.size() > 1) results_.pop_front();
    return result;
  }
  CURLcode easyGetinfo(CURL*, CURLINFO info, long* value) override {
    if (info != CURLINFO_RESPONSE_CODE) return CURLE_BAD_FUNCTION_ARGUMENT;
    *value = responseCode_;
    return CURLE_OK;
  }
  CURLcode easyGetinfo(CURL*, CURLINFO info, long long* value) override {
    if (info != CURLINFO_SPEED_DOWNLOAD_T) return CURLE_BAD_FUNCTION_ARGUMENT;
    *value = speed_;
    return CURLE_OK;
  }
  const char* easyStrerror(CURLcode code) override { return curl_easy_strerror(code); }
  void easyCleanup(CURL* handle) override { calls_.cleanedHandles.push_back(handle); }

  static CURL* handle() { return reinterpret_cast<CURL*>(&handleTag_); }

 private:
  static inline int handleTag_ = 0;
  CurlCalls& calls_;
  std::deque<CURLcode> results_;
  long responseCode_;
  long long speed_;
  bool initFails_;
};

class CurlCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The command reads where the API is from the environment; the scripted API ignores it.
    // The settings are put back afterwards: the other tests of the program read them too.
    stateDir_ = new testsupport::TempDir();
    env_ = new std::vector<std::unique_ptr<testsupport::ScopedEnv>>();
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"ORVANE_AUTH_KEY", "test-key"},
          {"ORVANE_STATE_DIR", stateDir_->path()},
          {"ORVANE_UI_PORT", "5802"},
          {"ORVANE_PUBLIC_DIR", stateDir_->file("public")}}) {
      env_->push_back(std::make_unique<testsupport::ScopedEnv>(name, value.c_str()));
    }
    // The tool sends its key only with a certificate to pin.
    std::filesystem::create_directories(stateDir_->file("ca"));
    const auto ca = testsupport::TestCa::create(stateDir_->file("ca"));
    std::filesystem::copy_file(ca.serverCert, stateDir_->file("ui_cert.pem"));
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    delete stateDir_;
  }

  // Runs the command for url; its output is returned, its success in succeeded.
  // Standard output; standard error goes to `errors` when given.
  std::string run(const std::string& url, std::unique_ptr<FakeCurl> curl, bool& succeeded,
                  std::unique_ptr<IHttpService> api = std::make_unique<ScriptedApi>(),
                  std::string* errors = nullptr) {
    const char* argv[] = {"orvane-cli", "--curl", url.c_str()};
    cxxopts::Options options = buildOptions();
    const cxxopts::ParseResult parsed = options.parse(3, argv);
    CurlCommand command(parsed, std::move(curl), std::move(api));
    std::ostringstream out;
    std::ostringstream err;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
    succeeded = command.run();
    std::cout.rdbuf(old);
    std::cerr.rdbuf(oldErr);
    if (errors != nullptr) *errors = err.str();
    return out.str();
  }

  static testsupport::TempDir* stateDir_;
  static std::vector<std::unique_ptr<testsupport::ScopedEnv>>* env_;
};

testsupport::TempDir* CurlCommandTest::stateDir_ = nullptr;
std::vector<std::unique_ptr<testsupport::ScopedEnv>>* CurlCommandTest::env_ = nullptr;

// True when the texts appear in output in this order.
::testing::AssertionResult inOrder(const std::string& output, std::vector<std::string> texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    at = output.find(text, at);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << text << "\" missing (in order) in:\n"
                                           << output;
    }
    at += text.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(CurlCommandTest, RetriesABracketedIpv4AddressAndReportsTheFigures) {
  CurlCalls calls;
  bool succeeded = false;
  const std::string out =
      run("http://10.0.0.9:8080/index.html",
          std::make_unique<FakeCurl>(calls, std::deque<CURLcode>{CURLE_URL_MALFORMAT, CURLE_OK},
                                     204, 5 * 1024 + 1000),
          succeeded);
  EXPECT_TRUE(succeeded) << out;
  EXPECT_TRUE(inOrder(
      out, {"Connection established: direct", "Connecting to http://[10.0.0.9]:8080/index.html",
            "HTTP Response: 204", "Throughput: 6.1 kB/s", "Total time to establish: "}));
  EXPECT_EQ((std::vector<std::string>{"http://[10.0.0.9]:8080/index.html",
                                      "http://10.0.0.9:8080/index.html"}),
            calls.urls);
  EXPECT_EQ(CURL_GLOBAL_ALL, calls.initFlags);
  EXPECT_TRUE(calls.writeFunctionSet) << "the body must be accepted and dropped";
  EXPECT_EQ(std::vector<CURL*>{FakeCurl::handle()}, calls.cleanedHandles);
  EXPECT_EQ(1, calls.globalCleanups);
}

// A line longer than a table cell is shown whole: the end of a URL or of a reason is what
// tells one from another.
TEST_F(CurlCommandTest, ALongLineIsShownWhole) {
  CurlCalls calls;
  bool succeeded = false;
  std::string errors;
  const std::string path = "/reports/" + std::string(90, 'p') + "/end-of-the-path";
  const std::string out =
      run("http://10.0.0.9:8080" + path,
          std::make_unique<FakeCurl>(calls, std::deque<CURLcode>{CURLE_COULDNT_RESOLVE_HOST}, 0, 0),
          succeeded, std::make_unique<ScriptedApi>(), &errors);
  EXPECT_NE(out.find("Connecting to http://[10.0.0.9]:8080" + path + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("..."), std::string::npos) << out;
  EXPECT_NE(errors.find("error: 6 Couldn't resolve host name"), std::string::npos) << errors;
}

// A request that got an HTTP answer is the command's result (standard output, success); one
// that did not is its failure (standard error, failure).
TEST_F(CurlCommandTest, EachOutcomeOfTheRequestGoesToItsStream) {
  struct Case {
    CURLcode result;
    std::string line;
    bool succeeds;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, "Overlay connection established, No http / https server responding",
       false},
      {CURLE_OPERATION_TIMEDOUT, "error: 28 Timeout was reached", false},
      {CURLE_PEER_FAILED_VERIFICATION, "error: 60 ", false},
      {CURLE_OK, "HTTP Response: 200", true},  // no speed: no throughput line
  };
  for (const Case& c : cases) {
    CurlCalls calls;
    bool succeeded = false;
    std::string errors;
    const std::string out =
        run("https://fd00::9",
            std::make_unique<FakeCurl>(calls, std::deque<CURLcode>{c.result}, 200, 0), succeeded,
            std::make_unique<ScriptedApi>(), &errors);
    EXPECT_EQ(succeeded, c.succeeds) << out << errors;
    EXPECT_TRUE(inOrder(c.succeeds ? out : errors, {c.line})) << c.result;
    EXPECT_EQ(std::string::npos, (c.succeeds ? errors : out).find(c.line)) << c.result;
    EXPECT_EQ(std::string::npos, out.find("Throughput")) << out;
    EXPECT_EQ(1u, calls.urls.size()) << "only a malformed URL is tried again";
    EXPECT_EQ(1, calls.globalCleanups);
  }
}

TEST_F(CurlCommandTest, AHandleThatCannotBeMadeIsReported) {
  CurlCalls calls;
  bool succeeded = true;
  std::string errors;
  const std::string out =
      run("http://10.0.0.9",
          std::make_unique<FakeCurl>(calls, std::deque<CURLcode>{CURLE_OK}, 200, 0, true),
          succeeded, std::make_unique<ScriptedApi>(), &errors);
  EXPECT_TRUE(inOrder(out, {"Connecting to http://[10.0.0.9]:80"}));
  EXPECT_TRUE(inOrder(errors, {"error: the HTTP client cannot be started"}));
  EXPECT_FALSE(succeeded);
  EXPECT_TRUE(calls.cleanedHandles.empty());
  EXPECT_EQ(1, calls.globalCleanups);
}

// An event appended in the second of the history's last update is still seen by the next
// step, and an event read twice is reported once.
TEST_F(CurlCommandTest, SeesAnEventAppendedInTheSecondOfTheLastUpdate) {
  CurlCalls calls;
  bool succeeded = false;
  const std::string out =
      run("http://10.0.0.9:8080/",
          std::make_unique<FakeCurl>(calls, std::deque<CURLcode>{CURLE_OK}, 200, 0), succeeded,
          std::make_unique<HistoryApi>());
  EXPECT_TRUE(succeeded) << out;
  EXPECT_TRUE(inOrder(
      out, {"Found Network: office", "Connection established: direct", "HTTP Response: 200"}));
  EXPECT_EQ(out.find("Found Network: office"), out.rfind("Found Network: office")) << out;
  EXPECT_EQ(std::string::npos, out.find("Connection failed")) << out;
}

}  // namespace
