// The Server module's push posts (split into pieces) and its file transfers against the test
// controller.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "runtime/actions/server_actions.h"
#include "runtime/core_utils.h"
#include "support/controller/server_harness.h"

namespace {

using testsupport::ServerHarness;

// Drives the Server module end to end through a ServerHarness, then compares its answers with what
// the test controller recorded. A test sets its settings when it builds the harness, logs in where
// a token is needed, and scripts refusals or delays before the request that should meet them. The
// push tests work out the expected number of pieces from the length of the styled JSON text. The
// transfer tests exchange real files in a temporary folder, with PlainListener standing by to
// notice traffic that leaves without TLS. The last test measures how quickly a shutdown ends work
// that is still waiting.
Json::Value message(std::size_t payloadSize) {
  Json::Value value;
  value["contextType"] = "SIP";
  value["RemoteId"] = "dev-b";
  value["payload"] = std::string(payloadSize, 'x');
  return value;
}

Json::Value pushSettings(int maxPushSize) {
  Json::Value settings;
  settings["MaxPushSize"] = maxPushSize;
  return settings;
}

std::vector<Json::Value> pushPosts(ServerHarness& h) {
  return h.controller().requestsTo("/device-push/");
}

// The controller records a request's body as text, so the JSON inside it has to be parsed before
// fields such as id, curr and amount can be compared.
Json::Value bodyOf(const Json::Value& request) {
  Json::Value value;
  std::string error;
  core::CoreUtils::parseJson(request["body"].asString(), value, error);
  return value;
}

TEST(ServerPush, LongMessageArrivesInPiecesAndIsReassembled) {
  ServerHarness h(pushSettings(100));
  ASSERT_TRUE(h.loginWithKey().status);
  const Json::Value params = message(350);
  const std::string whole = core::CoreUtils::styledJson(params);
  const auto answer = h.ask(core::server_action::kSendPush, params);
  ASSERT_TRUE(answer.status) << answer.data;

  const auto posts = pushPosts(h);
  // Division rounded up: a text of 420 characters gives 519 / 100 = 5 pieces, the last one holding
  // 20, while one of exactly 400 gives 499 / 100 = 4.
  ASSERT_EQ(posts.size(), (whole.size() + 99) / 100);
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_NE(posts[i]["path"].asString().find("/devices2/dev-b"), std::string::npos);
    EXPECT_EQ(posts[i]["headers"]["content-type"].asString(), "application/octet-stream");
    const Json::Value piece = bodyOf(posts[i]);
    EXPECT_EQ(piece["curr"].asUInt(), i);
    EXPECT_EQ(piece["amount"].asUInt(), posts.size());
    // The pieces share the id of the first one, which marks them as parts of the same message.
    EXPECT_EQ(piece["id"], bodyOf(posts[0])["id"]);
  }
  const Json::Value pushes = h.controller().state()["pushes"];
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["text"].asString(), whole);
  EXPECT_EQ(pushes[0]["to"].asString(), "dev-b");
}

TEST(ServerPush, MessageOfExactlyMaxSizeGoesWhole) {
  // Measures the JSON text around an empty payload. Each 'x' adds one character and needs no
  // escaping, so a payload of 50 gives a text of exactly overhead + 50, the limit set below.
  const std::size_t overhead = core::CoreUtils::styledJson(message(0)).size();
  ServerHarness h(pushSettings(static_cast<int>(overhead + 50)));
  ASSERT_TRUE(h.loginWithKey().status);
  const Json::Value params = message(50);
  ASSERT_TRUE(h.ask(core::server_action::kSendPush, params).status);
  const auto posts = pushPosts(h);
  ASSERT_EQ(posts.size(), 1u);
  // A message that fits is posted as the bare JSON text, without the id, curr and amount fields
  // that wrap a piece.
  EXPECT_EQ(posts[0]["body"].asString(), core::CoreUtils::styledJson(params));
}

TEST(ServerPush, Answer400RepeatsTheWholePostOnceWithANewId) {
  ServerHarness h(pushSettings(100));
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value refuse;
  refuse["pathRegex"] = ".*/devices2/.*";
  refuse["status"] = 400;
  // One refusal only, so the first piece gets the 400 and the repeated post goes through.
  refuse["times"] = 1;
  h.controller().script(refuse);
  const Json::Value params = message(250);
  const std::size_t pieces = (core::CoreUtils::styledJson(params).size() + 99) / 100;
  ASSERT_TRUE(h.ask(core::server_action::kSendPush, params).status);
  const auto posts = pushPosts(h);
  ASSERT_EQ(posts.size(), 1 + pieces) << "the refused first piece, then every piece again";
  // Post 0 is the refused piece and post 1 opens the repeat. The new id keeps the second run apart
  // from the first, and the controller ends up with a single push.
  EXPECT_NE(bodyOf(posts[0])["id"], bodyOf(posts[1])["id"]);
  EXPECT_EQ(bodyOf(posts[1])["curr"].asUInt(), 0u);
  EXPECT_EQ(h.controller().state()["pushes"].size(), 1u);

  h.controller().script(refuse);  // one more 400 ...
  h.controller().script(refuse);  // ... and another for the repeat
  EXPECT_EQ(h.ask(core::server_action::kSendPush, params).text(), "400");
}

TEST(ServerPush, FailedPieceStopsThePost) {
  ServerHarness h(pushSettings(100));
  ASSERT_TRUE(h.loginWithKey().status);
  Json::Value ok;
  ok["pathRegex"] = ".*/devices2/.*";
  ok["status"] = 200;
  ok["times"] = 1;
  // Copies the rule for the same path, then drops "times" so that the 500 does not run out after
  // one answer. The 200 is scripted first and is used up by piece 0, which leaves piece 1 and its
  // retries to meet the 500.
  Json::Value fail = ok;
  fail["status"] = 500;
  fail.removeMember("times");
  h.controller().script(ok);
  h.controller().script(fail);
  EXPECT_EQ(h.ask(core::server_action::kSendPush, message(350)).text(), "500");
  // 500 is retried by the transport (3 attempts), the third piece is never sent.
  const auto posts = pushPosts(h);
  // One post for piece 0 and three attempts at piece 1 make four. The text is longer than 350
  // characters, so at least two more pieces were still due when the post stopped.
  ASSERT_EQ(posts.size(), 4u);
  for (std::size_t i = 1; i < posts.size(); ++i) EXPECT_EQ(bodyOf(posts[i])["curr"].asUInt(), 1u);
}

// A plain TCP listener on a free loopback port that only records whether anyone connected.
class PlainListener {
 public:
  // The port in addr stays 0 for bind, which lets the kernel pick a free one, and getsockname then
  // writes the chosen port back into addr. The checks stop at the first call that fails.
  PlainListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      // ADD_FAILURE records the failure and carries on, because the fatal ASSERT macros return
      // from the function and cannot be used in a constructor.
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~PlainListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // True when a connection waits in the backlog now.
  bool connected() const {
    // A listening socket becomes readable once a connection waits to be accepted. Nothing here
    // calls accept, so a connection made earlier is still seen, and the time-out of 0 makes the
    // call return at once.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// can check what a transfer left in it.
class ServerTransfer : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(ServerTransfer, MultipartUploadArrivesIntact) {
  ServerHarness h;
  ASSERT_TRUE(h.loginWithKey().status);
  const std::string path = dir_.file("logs.zip");
  std::string content;
  // As 31 is odd, the pattern runs through all 256 byte values before it repeats, zero bytes and
  // line ends included: i = 9 gives 279 & 0xff = 23. A transfer that treated the file as text
  // would change it.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>((i * 31) & 0xff);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the upload reads it.
  std::ofstream(path, std::ios::binary) << content;

  Json::Value params;
  params["filePath"] = path;
  params["method"] = "PUT";
  params["url"] = h.controller().baseUrl() + "/uploads/logs-1";
  params["headers"]["X-Upload"] = "logs-1";
  // A number on purpose: it must reach the controller as the header text "12".
  params["headers"]["X-Size"] = 12;
  const auto answer = h.ask(core::server_action::kUploadFile, params);
  ASSERT_TRUE(answer.status) << answer.data;

  const Json::Value uploads = h.controller().state()["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  const Json::Value part = uploads[0]["parts"][0];
  EXPECT_EQ(part["name"].asString(), "logs");
  EXPECT_EQ(part["filename"].asString(), "logs.zip");
  EXPECT_EQ(core::CoreUtils::base64Decode(part["base64"].asString()), content);
  EXPECT_EQ(uploads[0]["headers"]["x-upload"].asString(), "logs-1");
  EXPECT_EQ(uploads[0]["headers"]["x-size"].asString(), "12");
}

TEST_F(ServerTransfer, UploadFailuresAreAnswered) {
  Json::Value settings;
  settings["UploadTimeout"] = 500;
  ServerHarness h(settings);
  ASSERT_TRUE(h.loginWithKey().status);
  const std::string path = dir_.file("logs.zip");
  std::ofstream(path) << "logs";
  Json::Value stall;
  stall["path"] = "/uploads/slow";
  stall["delayMs"] = 3000;
  stall["status"] = 201;
  h.controller().script(stall);

  Json::Value params;
  params["filePath"] = path;
  params["method"] = "PUT";
  params["url"] = h.controller().baseUrl() + "/uploads/slow";
  // Without the time-out the controller would answer 201 after its delay.
  EXPECT_EQ(h.ask(core::server_action::kUploadFile, params).text(), "521")
      << "a stalled upload times out";

  params["method"] = "post";
  EXPECT_EQ(h.ask(core::server_action::kUploadFile, params).text(), "521")
      << "methods are upper case";
  params["method"] = "POST";
  params["url"] = h.controller().baseUrl() + "/uploads/fine";
  params["headers"]["X-Bad"] = Json::Value(Json::arrayValue);  // not a text
  const auto bad = h.ask(core::server_action::kUploadFile, params);
  // Checked apart from the status, since a false status alone would not show that an answer came
  // back at all.
  ASSERT_TRUE(bad.arrived) << "a bad upload object is answered, not fatal";
  EXPECT_FALSE(bad.status);
}

// The log archive goes only over HTTPS, whatever address a log request names and wherever
// the server redirects it.
TEST_F(ServerTransfer, UploadGoesOverHttpsOnly) {
  Json::Value settings;
  // The plain listener never answers, so a client that did connect to it would wait until this
  // time-out.
  settings["UploadTimeout"] = 2000;
  ServerHarness h(settings);
  ASSERT_TRUE(h.loginWithKey().status);
  const std::string path = dir_.file("logs.zip");
  std::ofstream(path) << "logs";
  PlainListener plain;
  Json::Value params;
  params["filePath"] = path;
  params["method"] = "PUT";
  params["url"] = plain.url("/uploads/clear");
  const auto clear = h.ask(core::server_action::kUploadFile, params);
  EXPECT_FALSE(clear.status);
  EXPECT_EQ(clear.text(), "521");
  EXPECT_FALSE(plain.connected()) << "the archive was sent in clear";

  Json::Value redirect;
  redirect["path"] = "/uploads/moved";
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would send the whole archive to the plain listener.
  redirect["status"] = 307;
  redirect["headers"]["Location"] = plain.url("/uploads/clear");
  h.controller().script(redirect);
  params["url"] = h.controller().baseUrl() + "/uploads/moved";
  const auto moved = h.ask(core::server_action::kUploadFile, params);
  EXPECT_FALSE(moved.status);
  EXPECT_FALSE(plain.connected()) << "the redirect sent the archive in clear";
  // Shows that the upload did reach the controller over HTTPS, so the quiet listener means the
  // redirect was not followed rather than that nothing was sent.
  EXPECT_EQ(h.controller().requestsTo("/uploads/moved").size(), 1u);
}

TEST_F(ServerTransfer, DownloadKeepsTheFileOnlyOnSuccess) {
  ServerHarness h;
  const std::string target = dir_.file("version.deb");
  Json::Value params;
  params["filePath"] = target;
  params["link"] = h.controller().baseUrl() + "/downloads/missing";
  const auto missing = h.ask(core::server_action::kDownloadVersion, params);
  EXPECT_FALSE(missing.status);
  EXPECT_EQ(missing.text(), "404");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "no temporary file is left";

  Json::Value state;
  // The length of 11 is given because the text holds a zero byte: built from the literal alone,
  // the string would end after the 9 characters of "deb-bytes".
  state["downloads"]["pkg"] = core::CoreUtils::base64Encode(std::string("deb-bytes\0\1", 11));
  h.controller().setState(state);
  params["link"] = h.controller().baseUrl() + "/downloads/pkg";
  ASSERT_TRUE(h.ask(core::server_action::kDownloadVersion, params).status)
      << "download needs no token";
  std::ifstream file(target, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(content, std::string("deb-bytes\0\1", 11));

  // A failed later download leaves the earlier file as it was.
  params["link"] = h.controller().baseUrl() + "/downloads/missing";
  EXPECT_EQ(h.ask(core::server_action::kDownloadVersion, params).text(), "404");
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(ServerTransfer, DownloadWritesNoPlantedLinkAndKeepsThePackagePrivate) {
  ServerHarness h;
  Json::Value state;
  state["downloads"]["pkg"] = core::CoreUtils::base64Encode("deb-bytes");
  h.controller().setState(state);
  const std::string target = dir_.file("version.deb");
  const std::string victim = dir_.file("victim");
  std::ofstream(victim) << "victim";
  // Links planted where a download's temporary file could be looked for.
  for (const std::string& name : {target + ".download", target + ".tmp", target + ".part"}) {
    // A download that opened one of these names for writing would follow the link and overwrite
    // victim, which is read back below.
    std::filesystem::create_symlink(victim, name);
  }
  Json::Value params;
  params["filePath"] = target;
  params["link"] = h.controller().baseUrl() + "/downloads/pkg";
  ASSERT_TRUE(h.ask(core::server_action::kDownloadVersion, params).status);

  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "victim");
  std::ifstream file(target, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "deb-bytes");
  // Needed beside the permission check, because status() follows links and would report on the
  // link's target.
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  const auto perms = std::filesystem::status(target).permissions();
  // The mask keeps only the read, write and execute bits, which must come to 0600: no access for
  // group or others.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

namespace {

TEST(ServerShutdown, RunningTransferAndRetryWaitEndAtShutdown) {
  // Declared before the harness so that the folder outlives it and the running download keeps a
  // valid target path.
  testsupport::TempDir dir;
  std::chrono::steady_clock::duration stopTime{};
  {
    Json::Value settings;
    settings["DownloadTimeout"] = 60000;
    settings["RetrySleepInterval"] = 30000;
    // The cap has to be raised with the interval: the first wait is twice the interval, 60 s here,
    // cut to this 30 s.
    settings["RetryMaxSleep"] = 30000;
    ServerHarness h(settings);
    ASSERT_TRUE(h.loginWithKey().status);
    Json::Value stall;
    stall["path"] = "/downloads/slow";
    stall["delayMs"] = 20000;
    h.controller().script(stall);
    Json::Value busy;
    busy["pathRegex"] = "/device-dns/.*";
    busy["status"] = 504;
    h.controller().script(busy);
    Json::Value params;
    params["filePath"] = dir.file("version.deb");
    params["link"] = h.controller().baseUrl() + "/downloads/slow";
    // send() returns without waiting for the answer, unlike ask(), so both requests can be under
    // way together.
    h.send(core::server_action::kDownloadVersion, params);
    h.send(core::server_action::kGetDnsConfiguration);  // now waits 30 s before its second attempt
    // Shutdown must meet work that has begun. Without this wait it could end both requests before
    // they reached the controller, and the time measured would prove nothing.
    ASSERT_TRUE(orvane::test::eventually([&] {
      return !h.controller().requestsTo("/downloads/slow").empty() &&
             !h.controller().requestsTo("/device-dns/").empty();
    }));
    const auto start = std::chrono::steady_clock::now();
    h.shutdown();
    stopTime = std::chrono::steady_clock::now() - start;
  }
  // The limit lies below both waits and below the 60 s download time-out, so it holds only if
  // shutdown cuts them short.
  EXPECT_LT(stopTime, std::chrono::seconds(15)) << "the download waits 20 s, the retry 30 s";
}

}  // namespace
