// HttpSession against the test controller over HTTPS on loopback.
#include "controller/http_session.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "controller/trust_store.h"
#include "runtime/network_change.h"
#include "support/child_process.h"
#include "support/test_ca.h"
#include "support/test_controller.h"

namespace {

using core::HttpError;
using core::HttpResponse;
using core::HttpSession;
using core::HttpSessionPool;
using core::TrustStore;
using testsupport::TestController;

class HttpSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { controller_ = new TestController({"DNS:controller.test"}); }
  static void TearDownTestSuite() {
    delete controller_;
    controller_ = nullptr;
  }
  void SetUp() override { controller_->reset(); }

  // A session that trusts the test CA, with a short time-out.
  static void prepare(HttpSession& session, const std::string& path) {
    session.setUrl(controller_->baseUrl() + path);
    session.setExtraCaFile(controller_->caFile());
    session.setTimeoutMs(5000);
  }

  static Json::Value lastRequest() {
    Json::Value all = controller_->requests();
    return all.empty() ? Json::Value() : all[all.size() - 1];
  }

  static TestController* controller_;
};

TestController* HttpSessionTest::controller_ = nullptr;

TEST_F(HttpSessionTest, GetSendsEncodedParametersHeadersAndUserAgent) {
  Json::Value rule;
  rule["path"] = "/echo";
  rule["status"] = 200;
  rule["body"] = "hello";
  rule["headers"]["authorization"] = "  Bearer next  ";
  controller_->script(rule);

  HttpSession session;
  prepare(session, "/echo");
  session.setParameters({{"os", "LINUX"}, {"q", "a b&c=d/é"}});
  session.setHeaders({{"Authorization", ""}, {"X-Test", "1"}});
  session.setUserAgent("orvane-client [LINUX] (1.0.0)");
  const HttpResponse response = session.get();

  ASSERT_EQ(response.error.code, 0) << response.error.message;
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.text, "hello");
  EXPECT_EQ(response.header.at("AUTHORIZATION"), "Bearer next");  // names ignore case
  const Json::Value request = lastRequest();
  EXPECT_EQ(request["method"].asString(), "GET");
  EXPECT_EQ(request["query"].asString(), "os=LINUX&q=a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(request["headers"]["authorization"].asString(), "");
  EXPECT_TRUE(request["headers"].isMember("authorization")) << "empty header must be sent";
  EXPECT_EQ(request["headers"]["x-test"].asString(), "1");
  EXPECT_EQ(request["headers"]["user-agent"].asString(), "orvane-client [LINUX] (1.0.0)");
}

TEST_F(HttpSessionTest, PostAndPutCarryTheBody) {
  for (const std::string verb : {"POST", "PUT"}) {
    HttpSession session;
    prepare(session, "/versions/none");
    session.setBody("{\"a\":1}\n");
    session.setHeaders({{"Content-Type", "application/json"}});
    const HttpResponse response = session.send(verb);
    EXPECT_EQ(response.error.code, 0) << verb << ": " << response.error.message;
    const Json::Value request = lastRequest();
    EXPECT_EQ(request["method"].asString(), verb);
    EXPECT_EQ(request["body"].asString(), "{\"a\":1}\n");
    EXPECT_EQ(request["headers"]["content-type"].asString(), "application/json");
  }
  HttpSession empty;
  prepare(empty, "/versions/none");
  EXPECT_EQ(empty.post().statusCode, 404);
  EXPECT_EQ(lastRequest()["body"].asString(), "");
}

TEST_F(HttpSessionTest, DefaultUserAgentIsCurl) {
  HttpSession session;
  prepare(session, "/ip");
  ASSERT_EQ(session.get().statusCode, 200);
  EXPECT_EQ(lastRequest()["headers"]["user-agent"].asString().rfind("curl/", 0), 0u);
}

TEST_F(HttpSessionTest, TransportErrorsUseTheFixedNumbering) {
  struct Case {
    const char* name;
    std::string url;
    bool trustCa;
    long timeoutMs;
    int code;
  };
  Json::Value slow;
  slow["path"] = "/slow";
  slow["delayMs"] = 1500;
  controller_->script(slow);
  Json::Value drop;
  drop["path"] = "/drop";
  drop["action"] = "close";
  controller_->script(drop);
  const int closedPort = testsupport::freePort();
  const std::vector<Case> cases = {
      {"unresolvable host", "https://no-such-host.invalid/", true, 5000, 3},
      {"time-out", controller_->baseUrl() + "/slow", true, 300, 8},
      {"unknown CA", controller_->baseUrl() + "/ip", false, 5000, 12},
      {"refused", "https://127.0.0.1:" + std::to_string(closedPort) + "/", true, 5000, 1},
      {"no answer", controller_->baseUrl() + "/drop", true, 5000, 2},
      {"unsupported scheme", "gopherx://127.0.0.1/", true, 5000, 15},
  };
  for (const Case& c : cases) {
    HttpSession session;
    session.setUrl(c.url);
    if (c.trustCa) session.setExtraCaFile(controller_->caFile());
    session.setTimeoutMs(c.timeoutMs);
    const HttpResponse response = session.get();
    EXPECT_EQ(response.error.code, c.code) << c.name << ": " << response.error.message;
    EXPECT_EQ(response.statusCode, 0) << c.name;
    EXPECT_FALSE(response.error.message.empty()) << c.name;
  }
  HttpError tls;
  tls.code = 12;
  EXPECT_TRUE(tls.isTls());
}

// What a server answers is held in memory only up to the session's bound: a larger answer
// ends with error 6 and nothing of it is kept.
TEST_F(HttpSessionTest, AnAnswerAboveTheBoundIsRefused) {
  struct Case {
    std::size_t body;
    std::size_t bound;
    bool kept;
  };
  const Case cases[] = {
      {1000, 1000, true},
      {1001, 1000, false},
      {0, 0, true},
      {1, 0, false},
      {3 * 1024 * 1024, 64 * 1024, false},
  };
  for (const Case& c : cases) {
    Json::Value rule;
    rule["path"] = "/big";
    rule["times"] = 1;
    rule["status"] = 200;
    rule["body"] = std::string(c.body, 'b');
    controller_->script(rule);
    HttpSession session;
    prepare(session, "/big");
    session.setMaxAnswerBytes(c.bound);
    const HttpResponse response = session.get();
    const std::string name = std::to_string(c.body) + " bytes, bound " + std::to_string(c.bound);
    if (c.kept) {
      EXPECT_EQ(response.error.code, 0) << name << ": " << response.error.message;
      EXPECT_EQ(response.text.size(), c.body) << name;
    } else {
      EXPECT_EQ(response.error.code, HttpError::kNetworkReceiveError) << name;
      EXPECT_EQ(response.error.message,
                "the answer is larger than " + std::to_string(c.bound) + " bytes")
          << name;
      EXPECT_TRUE(response.text.empty()) << name;
    }
  }
}

TEST_F(HttpSessionTest, UnknownVerbIsRefusedWithoutRequest) {
  HttpSession session;
  prepare(session, "/ip");
  const HttpResponse response = session.send("post");
  EXPECT_EQ(response.error.code, HttpError::kUnsupportedProtocol);
  EXPECT_EQ(response.error.message, "post not supported");
  EXPECT_EQ(controller_->requests().size(), 0u);
}

TEST_F(HttpSessionTest, MultipartUploadArrivesIntact) {
  testsupport::TempDir dir;
  const std::string path = dir.file("logs.tar.gz");
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7 % 256);
  std::ofstream(path, std::ios::binary) << content;

  HttpSession session;
  prepare(session, "/uploads/logs-1");
  session.setMultipart({{"logs", path, ""}});
  session.setHeaders({{"X-Upload", "logs-1"}});
  const HttpResponse response = session.put();
  ASSERT_EQ(response.error.code, 0) << response.error.message;
  EXPECT_EQ(response.statusCode, 201);

  const Json::Value uploads = controller_->state()["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  const Json::Value part = uploads[0]["parts"][0];
  EXPECT_EQ(part["name"].asString(), "logs");
  EXPECT_EQ(part["filename"].asString(), "logs.tar.gz");
  EXPECT_EQ(part["size"].asUInt(), content.size());
  EXPECT_EQ(uploads[0]["headers"]["x-upload"].asString(), "logs-1");

  HttpSession missing;
  prepare(missing, "/uploads/logs-2");
  missing.setMultipart({{"logs", dir.file("absent"), ""}});
  EXPECT_EQ(missing.post().error.code, HttpError::kInternalError);
}

TEST_F(HttpSessionTest, WriteCallbackReceivesTheBodyAndAbortFlagEndsTransfer) {
  Json::Value state;
  state["downloads"]["pkg"] = "AAECAwQFBgcICQ==";  // bytes 0..9
  controller_->setState(state);
  std::string received;
  HttpSession session;
  prepare(session, "/downloads/pkg");
  session.setWriteCallback([&](const char* data, std::size_t size) {
    received.append(data, size);
    return true;
  });
  const HttpResponse response = session.get();
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_TRUE(response.text.empty());
  EXPECT_EQ(received, std::string("\0\1\2\3\4\5\6\7\10\11", 10));

  Json::Value slow;
  slow["path"] = "/slow";
  slow["delayMs"] = 10000;
  controller_->script(slow);
  std::atomic<bool> abort{false};
  HttpSession aborted;
  prepare(aborted, "/slow");
  aborted.setAbortFlag(&abort);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abort = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse cancelled = aborted.get();
  stopper.join();
  EXPECT_EQ(cancelled.error.code, HttpError::kRequestCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8000));
}

// A request waiting on a connection whose local address the machine lost ends at once instead
// of waiting for its time-out; a change that took another address leaves it alone. Sessions
// kept idle across a change are used again only when their connection's address stayed.
TEST_F(HttpSessionTest, ATransferFromAnAddressThatWentEndsAndIdleSessionsAreDropped) {
  Json::Value slow;
  slow["path"] = "/slow";
  slow["delayMs"] = 8000;
  controller_->script(slow);
  HttpSession session;
  prepare(session, "/slow");
  session.setTimeoutMs(20000);
  std::thread changer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    core::NetworkGeneration::advance({"192.0.2.99"});  // not this transfer's address
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    core::NetworkGeneration::advance({"127.0.0.1"});
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = session.get();
  changer.join();
  core::NetworkGeneration::advance({}, {"127.0.0.1", "192.0.2.99"});  // back, for later tests
  EXPECT_EQ(response.error.code, HttpError::kRequestCancelled);
  const auto took = std::chrono::steady_clock::now() - start;
  // Ended by the second change (at 1.8 s, seen within about a second), not by the first, nor
  // by the answer at 8 s or the time-out.
  EXPECT_GE(took, std::chrono::milliseconds(1700));
  EXPECT_LT(took, std::chrono::milliseconds(7000));

  HttpSessionPool pool(2);
  {
    auto one = pool.take();
    prepare(*one, "/ip");
    EXPECT_EQ(one->get().statusCode, 200);
    auto two = pool.take();
  }
  EXPECT_EQ(pool.idle(), 2u);
  // A change that leaves the sessions' connections alone keeps them.
  core::NetworkGeneration::advance({"192.0.2.99"});
  EXPECT_EQ(pool.idle(), 2u);
  {
    auto lease = pool.take();
    EXPECT_EQ(pool.idle(), 1u) << "a session whose path stands was dropped";
  }
  // The address of the one that talked to the server went: it is closed, the other stays.
  core::NetworkGeneration::advance({"127.0.0.1"});
  auto lease = pool.take();
  EXPECT_EQ(pool.idle(), 0u) << "a session whose address went was left idle";
  // One taken before a change that took its address is not kept when it comes back after it.
  prepare(*lease, "/ip");
  core::NetworkGeneration::advance({}, {"127.0.0.1"});
  EXPECT_EQ(lease->get().statusCode, 200);
  core::NetworkGeneration::advance({"127.0.0.1"});
  lease.reset();
  EXPECT_EQ(pool.idle(), 0u);
  core::NetworkGeneration::advance({}, {"127.0.0.1", "192.0.2.99"});
}

TEST_F(HttpSessionTest, RedirectIsFollowedAndOnlyFinalHeadersKept) {
  Json::Value rule;
  rule["path"] = "/old";
  rule["status"] = 302;
  rule["headers"]["Location"] = "/ip";
  rule["headers"]["X-Old"] = "1";
  controller_->script(rule);
  HttpSession session;
  prepare(session, "/old");
  const HttpResponse response = session.get();
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.text, "127.0.0.1");
  EXPECT_EQ(response.header.count("X-Old"), 0u);
}

TEST_F(HttpSessionTest, DnsOverHttpsResolvesTheControllerName) {
  HttpSession session;
  session.setUrl("https://controller.test:" + std::to_string(controller_->port()) + "/ip");
  session.setExtraCaFile(controller_->caFile());
  session.setTimeoutMs(5000);
  session.setDohUrl(controller_->baseUrl() + "/dns-query");
  const HttpResponse response = session.get();
  ASSERT_EQ(response.error.code, 0) << response.error.message;
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_FALSE(controller_->requestsTo("/dns-query").empty());
}

TEST_F(HttpSessionTest, SharedHandleServesConcurrentSessions) {
  core::CurlShare share;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        HttpSession session;
        prepare(session, "/ip");
        session.setShare(&share);
        if (session.get().statusCode == 200) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(HttpSessionTest, APooledSessionReusesItsConnectionAndNothingElseOfTheLastRequest) {
  Json::Value cookie;
  cookie["path"] = "/versions/none";
  cookie["status"] = 200;
  cookie["headers"]["Set-Cookie"] = "session=secret; Path=/";
  controller_->script(cookie);
  TrustStore trust;
  HttpSessionPool pool(2);
  long firstPort = 0;
  {
    HttpSessionPool::Lease session = pool.take();
    prepare(*session, "/versions/none");
    session->setTrustStore(&trust);
    session->setBody("{\"a\":1}");
    session->setUserAgent("first-agent");
    session->setHeaders({{"X-First", "1"}});
    const HttpResponse response = session->post();
    ASSERT_EQ(response.error.code, 0) << response.error.message;
    EXPECT_EQ(response.newConnections, 1);
    firstPort = lastRequest()["clientPort"].asInt64();
  }
  ASSERT_EQ(pool.idle(), 1u);
  for (int i = 0; i < 3; ++i) {
    HttpSessionPool::Lease session = pool.take();
    prepare(*session, "/ip");
    session->setTrustStore(&trust);
    const HttpResponse response = session->get();
    ASSERT_EQ(response.statusCode, 200) << response.error.message;
    EXPECT_EQ(response.newConnections, 0) << "request " << i << " opened a new connection";
    const Json::Value request = lastRequest();
    EXPECT_EQ(request["clientPort"].asInt64(), firstPort) << "request " << i;
    EXPECT_EQ(request["method"].asString(), "GET");
    EXPECT_EQ(request["body"].asString(), "");
    EXPECT_FALSE(request["headers"].isMember("x-first"));
    EXPECT_FALSE(request["headers"].isMember("cookie")) << "a cookie outlived its request";
    EXPECT_EQ(request["headers"]["user-agent"].asString().rfind("curl/", 0), 0u);
  }
  EXPECT_EQ(trust.loads(), 1);
}

// A service sends a request every few seconds for weeks over the same pooled handles: what a
// request leaves behind must go with the next one. The heap in use after many requests on one
// pooled session is that after a few (libcurl kept an entry of its cookie-file list per
// request on a reused handle: 64 bytes each).
TEST_F(HttpSessionTest, ManyRequestsOnAPooledSessionLeaveTheHeapAsAFewDid) {
  if (mallinfo2().uordblks == 0)
    GTEST_SKIP() << "the heap in use cannot be read (not glibc's malloc)";
  core::CurlShare share;
  TrustStore trust;
  HttpSessionPool pool(1);
  const auto request = [&] {
    HttpSessionPool::Lease session = pool.take();
    prepare(*session, "/ip");
    session->setShare(&share);
    session->setTrustStore(&trust);
    session->setHeaders({{"Authorization", "Bearer token"}});
    const HttpResponse response = session->get();
    ASSERT_EQ(response.statusCode, 200) << response.error.message;
  };
  // The connection, the TLS session and the caches are made in the first requests.
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(request());
  const std::size_t before = mallinfo2().uordblks;
  constexpr int kRequests = 100;
  for (int i = 0; i < kRequests; ++i) ASSERT_NO_FATAL_FAILURE(request());
  const std::size_t after = mallinfo2().uordblks;
  const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
  // Allows a few KiB of what libcurl and OpenSSL cache within their own bounds.
  EXPECT_LT(grown, 2 * 1024) << grown << " bytes more in use after " << kRequests << " requests ("
                             << grown / kRequests << " a request)";
}

TEST_F(HttpSessionTest, APoolKeepsAtMostItsBoundOfIdleSessions) {
  HttpSessionPool pool(2);
  { HttpSessionPool::Lease a = pool.take(), b = pool.take(), c = pool.take(); }
  EXPECT_EQ(pool.idle(), 2u);
}

// Connections kept open may have died without a sign (a NAT that forgot its mappings): once
// the way out lost its state, the next request opens a new connection, and a session that was
// in use meanwhile is not kept after its exchange.
TEST_F(HttpSessionTest, ConnectionsFromBeforeTheWayOutLostItsStateAreNotUsedAgain) {
  TrustStore trust;
  HttpSessionPool pool(2);
  const auto get = [&](HttpSession& session) {
    prepare(session, "/ip");
    session.setTrustStore(&trust);
    return session.get();
  };
  {
    HttpSessionPool::Lease session = pool.take();
    ASSERT_EQ(get(*session).statusCode, 200);
  }
  ASSERT_EQ(pool.idle(), 1u);
  const long keptPort = lastRequest()["clientPort"].asInt64();
  {
    HttpSessionPool::Lease inUse = pool.take();
    core::PathStateLoss::note();
  }
  EXPECT_EQ(pool.idle(), 0u) << "a session taken before the loss was kept";
  {
    HttpSessionPool::Lease session = pool.take();
    const HttpResponse response = get(*session);
    ASSERT_EQ(response.statusCode, 200) << response.error.message;
    EXPECT_EQ(response.newConnections, 1);
    EXPECT_NE(lastRequest()["clientPort"].asInt64(), keptPort);
  }
  ASSERT_EQ(pool.idle(), 1u) << "sessions taken after the loss are kept again";
  core::PathStateLoss::note();
  {
    HttpSessionPool::Lease session = pool.take();
    EXPECT_EQ(get(*session).newConnections, 1)
        << "an idle connection from before the loss was used";
  }
}

// An exchange under way when the way out lost its state ends (within about a second, libcurl's
// progress pace) and says so, so that the sender sends it again on a new connection instead of
// waiting for its time-out. A long transfer that did not ask for it goes on.
TEST_F(HttpSessionTest, AnExchangeUnderWayWhenTheWayOutLostItsStateEnds) {
  Json::Value slow;
  slow["path"] = "/lost-slow";
  slow["delayMs"] = 8000;
  controller_->script(slow);
  HttpSession session;
  prepare(session, "/lost-slow");
  session.setTimeoutMs(20000);
  session.setEndOnStateLoss(true);
  std::chrono::steady_clock::time_point noted;
  std::thread loss([&noted] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    noted = std::chrono::steady_clock::now();
    core::PathStateLoss::note();
  });
  const HttpResponse response = session.get();
  const auto ended = std::chrono::steady_clock::now();
  loss.join();
  EXPECT_TRUE(response.pathMoved);
  EXPECT_EQ(response.error.code, HttpError::kRequestCancelled);
  // Ended by the loss at once, not by the answer at 8 s, nor at the transfer's next progress
  // call, about a second after it began.
  EXPECT_LT(ended - noted, std::chrono::milliseconds(700));

  Json::Value shortDelay;
  shortDelay["path"] = "/kept-slow";
  shortDelay["delayMs"] = 1500;
  controller_->script(shortDelay);
  HttpSession download;
  prepare(download, "/kept-slow");
  download.setTimeoutMs(20000);
  std::thread another([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    core::PathStateLoss::note();
  });
  const HttpResponse kept = download.get();
  another.join();
  EXPECT_FALSE(kept.pathMoved);
  EXPECT_EQ(kept.error.code, HttpError::kOk) << kept.error.message;
}

// The shared trust store accepts and refuses exactly what a session loading the files itself
// does, and follows the CA file when it changes.
TEST_F(HttpSessionTest, TheSharedTrustStoreChecksAsALoadedOneDoesAndFollowsTheCaFile) {
  testsupport::TempDir dir;
  const testsupport::TestCa other = testsupport::TestCa::create(dir.path());
  const std::string changing = dir.file("changing-ca.pem");
  struct Case {
    const char* name;
    std::string caFile;
    int code;
  };
  const std::vector<Case> cases = {
      {"the controller's CA", controller_->caFile(), 0},
      {"the system's CAs alone", "", 12},
      {"another CA", other.caCert, 12},
      {"a missing CA file", dir.file("missing.pem"), 13},
      {"a file without a certificate", other.caKey, 13},
  };
  TrustStore trust;
  for (const Case& c : cases) {
    for (const bool shared : {false, true}) {
      HttpSession session;
      prepare(session, "/ip");
      session.setExtraCaFile(c.caFile);
      if (shared) session.setTrustStore(&trust);
      const HttpResponse response = session.get();
      EXPECT_EQ(response.error.code, c.code)
          << c.name << (shared ? " (shared store): " : ": ") << response.error.message;
    }
  }

  const auto write = [&](const std::string& pem) {
    // A new file under the name, as a package or an administrator replaces one.
    std::ofstream(changing + ".new") << pem;
    ASSERT_EQ(std::rename((changing + ".new").c_str(), changing.c_str()), 0);
  };
  const auto answer = [&] {
    HttpSession session;
    prepare(session, "/ip");
    session.setExtraCaFile(changing);
    session.setTrustStore(&trust);
    return session.get().error.code;
  };
  write(testsupport::TestCa::readFile(other.caCert));
  EXPECT_EQ(answer(), 12);
  write(testsupport::TestCa::readFile(controller_->caFile()));
  EXPECT_EQ(answer(), 0) << "the changed CA file was not taken";
  const int loads = trust.loads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(), 0);
  EXPECT_EQ(trust.loads(), loads) << "unchanged files were parsed again";
}

TEST(HttpSessionUrl, ParametersAreAppendedInOrder) {
  EXPECT_EQ(HttpSession::withParameters("https://h/p", {{"a", "1"}, {"b c", "x/y"}}),
            "https://h/p?a=1&b%20c=x%2Fy");
  EXPECT_EQ(HttpSession::withParameters("https://h/p?z=0", {{"a", "1"}}), "https://h/p?z=0&a=1");
  EXPECT_EQ(HttpSession::withParameters("https://h/p", {}), "https://h/p");
  EXPECT_EQ(HttpSession::urlEncode("A-z_0.~ %/?#"), "A-z_0.~%20%25%2F%3F%23");
  EXPECT_EQ(HttpSession::urlEncode(std::string("\0\xE9+", 3)), "%00%E9%2B");
  EXPECT_EQ(HttpSession::urlEncode(""), "");
}

}  // namespace
