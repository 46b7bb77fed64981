// The push connection's MQTT client against a real broker: messages and calls go through, a
// call wakes the receiver at once, a lost or frozen broker is reported once and our own
// disconnect never, the broker's certificate and name are checked, a client certificate (and
// its key's pass phrase) is used, and a quiet connection sleeps until its keep-alive is due.
#include "controller/mqtt_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "controller/mqtt_connect_options.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/test_ca.h"
#include "support/thread_wakeups.h"

namespace {

using namespace std::chrono_literals;
using core::MqttClient;
using testsupport::Mosquitto;

struct MqttReceived {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::string> sslErrors;
  std::atomic<int> lost{0};

  static void arrived(void* context, const std::string& topic, const std::string& payload) {
    auto* self = static_cast<MqttReceived*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->messages.emplace_back(topic, payload);
  }
  static void connectionLost(void* context, const std::string&) {
    ++static_cast<MqttReceived*>(context)->lost;
  }
  static int sslError(const char* text, size_t length, void* context) {
    auto* self = static_cast<MqttReceived*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->sslErrors.emplace_back(text, length);
    return 1;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
  std::string allSslErrors() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& line : sslErrors) all += line + "\n";
    return all;
  }
};

std::string clientId() { return "mqtt-client-test-" + std::to_string(getpid()); }

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = testsupport::TestCa::create(dir.path());
    broker = std::make_unique<Mosquitto>(ca);
  }

  std::shared_ptr<MqttClient> makeClient(MqttReceived& received, const std::string& uri) {
    auto client = std::make_shared<MqttClient>(uri, clientId());
    EXPECT_EQ(
        client->setCallbacks(&received, &MqttReceived::connectionLost, &MqttReceived::arrived),
        MqttClient::kSuccess);
    return client;
  }

  // A password connection; keepAlive 0: the production interval.
  std::shared_ptr<MqttClient> connect(MqttReceived& received, int keepAlive = 0) {
    auto client = makeClient(received, broker->passwordUri());
    core::MqttConnectOptions options;
    options.setCredentials(broker->user(), broker->password());
    options.enableTls();
    options.setTrustStore(ca.caCert);
    options.setSslErrorCallback(&MqttReceived::sslError, &received);
    if (keepAlive > 0) options.setKeepAlive(keepAlive);
    EXPECT_EQ(client->connect(options), MqttClient::kSuccess) << received.allSslErrors();
    return client;
  }

  testsupport::TempDir dir;
  testsupport::TestCa ca;
  std::unique_ptr<Mosquitto> broker;
};

TEST_F(MqttClientTest, MessagesArriveAndCallsGoThroughWhileTheReceiverWaits) {
  MqttReceived received;
  auto client = connect(received);
  ASSERT_TRUE(client->isConnected());
  ASSERT_EQ(client->subscribe("a/one", 1), MqttClient::kSuccess);
  ASSERT_TRUE(broker->publish("a/one", "first"));
  ASSERT_TRUE(orvane::test::eventually([&] { return received.count() == 1; }, 30s));
  // Let the connection fall quiet, so the receiver is in its long wait: calls still succeed.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(client->subscribe("a/two", 1), MqttClient::kSuccess);
  ASSERT_TRUE(broker->publish("a/two", "second"));
  ASSERT_EQ(client->unsubscribe("a/one"), MqttClient::kSuccess);
  ASSERT_TRUE(broker->publish("a/one", "not wanted"));
  ASSERT_TRUE(broker->publish("a/two", std::string("third\0with a zero", 16)));
  ASSERT_TRUE(orvane::test::eventually([&] { return received.count() == 3; }, 30s));
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.messages[0], (std::pair<std::string, std::string>("a/one", "first")));
    EXPECT_EQ(received.messages[1], (std::pair<std::string, std::string>("a/two", "second")));
    EXPECT_EQ(received.messages[2].first, "a/two");
    EXPECT_EQ(received.messages[2].second.substr(0, 5), "third");
  }
  client->disconnect();
  EXPECT_FALSE(client->isConnected());
  EXPECT_NE(client->subscribe("a/three", 1), MqttClient::kSuccess) << "no connection any more";
  client.reset();
  EXPECT_EQ(received.lost.load(), 0) << "an own disconnect is no lost connection";
}

// A broker that is not there refuses the TCP connection: the connect says so at once instead
// of waiting out its time-out.
TEST_F(MqttClientTest, ARefusedConnectionFailsAtOnce) {
  // A port nothing listens on: bound, then closed again.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  for (const bool tls : {true, false}) {
    MqttReceived received;
    auto client = makeClient(received, std::string(tls ? "ssl" : "tcp") + "://127.0.0.1:" +
                                           std::to_string(ntohs(address.sin_port)));
    core::MqttConnectOptions options;
    if (tls) {
      options.enableTls();
      options.setTrustStore(ca.caCert);
    }
    options.setConnectTimeout(30);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->connect(options), MqttClient::kFailure) << (tls ? "TLS" : "clear");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
        << (tls ? "TLS" : "clear") << ": the refusal waited for the connect time-out";
    EXPECT_FALSE(client->isConnected());
  }
}

// A broker reached at a clear "tcp://" address: the same messages and calls as over TLS. A
// client that speaks the other protocol than the listener fails, without waiting out its
// connect time-out.
TEST_F(MqttClientTest, AClearConnectionCarriesMessagesAndCallsAndAMismatchFailsAtOnce) {
  Mosquitto::Options brokerOptions;
  brokerOptions.clearListener = true;
  Mosquitto clearBroker(ca, brokerOptions);
  {
    MqttReceived received;
    auto client = makeClient(received, clearBroker.clearUri());
    core::MqttConnectOptions options;
    options.setCredentials(clearBroker.user(), clearBroker.password());
    ASSERT_EQ(client->connect(options), MqttClient::kSuccess);
    ASSERT_EQ(client->subscribe("clear/one", 1), MqttClient::kSuccess);
    ASSERT_TRUE(clearBroker.publish("clear/one", "first"));
    ASSERT_TRUE(orvane::test::eventually([&] { return received.count() == 1; }, 30s));
    ASSERT_EQ(client->unsubscribe("clear/one"), MqttClient::kSuccess);
    ASSERT_TRUE(clearBroker.publish("clear/one", "not wanted"));
    ASSERT_EQ(client->subscribe("clear/two", 1), MqttClient::kSuccess);
    ASSERT_TRUE(clearBroker.publish("clear/two", "second"));
    ASSERT_TRUE(orvane::test::eventually([&] { return received.count() == 2; }, 30s));
    {
      std::lock_guard<std::mutex> lock(received.mutex);
      EXPECT_EQ(received.messages[1], (std::pair<std::string, std::string>("clear/two", "second")));
    }
    client->disconnect();
    client.reset();
    EXPECT_EQ(received.lost.load(), 0);
  }
  struct Mismatch {
    std::string uri;
    bool tls;
  };
  for (const Mismatch& mismatch :
       {Mismatch{"tcp://127.0.0.1:" + std::to_string(clearBroker.passwordPort()), false},
        Mismatch{"ssl" + clearBroker.clearUri().substr(3), true}}) {
    MqttReceived received;
    auto client = makeClient(received, mismatch.uri);
    core::MqttConnectOptions options;
    options.setCredentials(clearBroker.user(), clearBroker.password());
    if (mismatch.tls) {
      options.enableTls();
      options.setTrustStore(ca.caCert);
    }
    options.setConnectTimeout(30);
    const auto start = std::chrono::steady_clock::now();
    // A reset connection or a failed handshake, whichever the client sees first.
    EXPECT_NE(client->connect(options), MqttClient::kSuccess) << mismatch.uri;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s)
        << mismatch.uri << ": the failure waited for the connect time-out";
    EXPECT_FALSE(client->isConnected());
  }
}

// A service with many links holds more than 1,024 descriptors; a connection made then gets a
// socket numbered above what select() can watch, and must still work.
TEST_F(MqttClientTest, AConnectionWhoseSocketIsNumberedAbove1024Works) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2048) GTEST_SKIP() << "the hard descriptor limit is below 2048";
  const rlimit previous = limit;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> filler;
  while (filler.empty() || filler.back() < 1100) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  }
  {
    MqttReceived received;
    auto client = connect(received);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->subscribe("high/one", 1), MqttClient::kSuccess);
    EXPECT_TRUE(broker->publish("high/one", "arrives"));
    EXPECT_TRUE(orvane::test::eventually([&] { return received.count() == 1; }, 30s));
    client->disconnect();
    client.reset();
    EXPECT_EQ(received.lost.load(), 0);
  }
  for (const int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &previous);
}

// The receiver sleeps until the keep-alive is due (20 s): a call from another thread must wake
// it, or it would wait for the broker's answer until then.
TEST_F(MqttClientTest, CallsOnAQuietConnectionAreAnsweredAtOnce) {
  MqttReceived received;
  auto client = connect(received);
  std::this_thread::sleep_for(1500ms);  // the receiver is asleep now
  const auto timed = [](const std::function<void()>& call) {
    const auto begin = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - begin;
  };
  // Far below the keep-alive, far above any delay of a loaded machine.
  constexpr auto kBound = 8s;
  EXPECT_LT(timed([&] { EXPECT_EQ(client->subscribe("b/one", 1), MqttClient::kSuccess); }), kBound);
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(timed([&] { EXPECT_EQ(client->unsubscribe("b/one"), MqttClient::kSuccess); }), kBound);
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(timed([&] { client->disconnect(); }), kBound);
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(timed([&] { client.reset(); }), kBound) << "the stop wakes the receiver";
  EXPECT_EQ(received.lost.load(), 0);
}

TEST_F(MqttClientTest, ALostBrokerIsReportedOnce) {
  MqttReceived received;
  auto client = connect(received);
  ASSERT_EQ(client->subscribe("a/one", 1), MqttClient::kSuccess);
  broker->stop();
  ASSERT_TRUE(orvane::test::eventually([&] { return received.lost.load() > 0; }, 30s));
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(client->subscribe("a/two", 1), MqttClient::kNotConnected);
  client.reset();
  EXPECT_EQ(received.lost.load(), 1);
}

// The keep-alive is what keeps a quiet connection open (the broker drops a client that sends
// nothing for 1.5 intervals) and what finds a broker that no longer answers at all.
TEST_F(MqttClientTest, TheKeepAliveHoldsAQuietConnectionAndFindsAFrozenBroker) {
  MqttReceived received;
  constexpr int kKeepAlive = 5;
  auto client = connect(received, kKeepAlive);
  ASSERT_EQ(client->subscribe("k/one", 1), MqttClient::kSuccess);
  std::this_thread::sleep_for(std::chrono::seconds(3 * kKeepAlive));
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(received.lost.load(), 0);
  ASSERT_TRUE(broker->publish("k/one", "still here"));
  ASSERT_TRUE(orvane::test::eventually([&] { return received.count() == 1; }, 30s));

  broker->freeze();
  // The ping goes unanswered: lost after about two intervals.
  EXPECT_TRUE(orvane::test::eventually([&] { return received.lost.load() > 0; },
                                       std::chrono::seconds(8 * kKeepAlive)));
  broker->resume();
  EXPECT_FALSE(client->isConnected());
  client.reset();
  EXPECT_EQ(received.lost.load(), 1);
}

// A quiet connection: the receiver sleeps until the keep-alive ping is due (20 s), and no other
// thread of the client wakes. The Paho client's thread polled every 100 ms (60 wake-ups here),
// and the receiver that ran it in slices woke once a second.
TEST_F(MqttClientTest, AQuietConnectionSleepsUntilTheKeepAliveIsDue) {
  MqttReceived received;
  auto client = connect(received);
  ASSERT_EQ(client->subscribe("a/one", 1), MqttClient::kSuccess);
  std::this_thread::sleep_for(1s);
  const auto before = orvane::test::sampleThreads();
  std::this_thread::sleep_for(6s);
  const auto after = orvane::test::sampleThreads();
  auto clientThread = [](const std::string& name) {
    return name == "mqtt-receive" || name.rfind("MQTTClient", 0) == 0;
  };
  const long wakeups = orvane::test::wakeupsBetween(before, after, clientThread);
  // At most one ping and its answer fall into the window.
  EXPECT_LE(wakeups, 4) << orvane::test::threadNames(after);
  EXPECT_TRUE(client->isConnected());
}

// The broker's certificate must name the address dialled: a broker of the right CA whose
// certificate names only "localhost" is refused at 127.0.0.1.
TEST_F(MqttClientTest, ABrokerCertificateForAnotherNameIsRefused) {
  testsupport::TestCa otherName = ca;
  std::tie(otherName.serverKey, otherName.serverCert) =
      ca.issue("other-name", "localhost", "serverAuth", "DNS:localhost");
  Mosquitto misnamed(otherName);

  MqttReceived received;
  auto client = makeClient(received, misnamed.passwordUri());
  core::MqttConnectOptions options;
  options.setCredentials(misnamed.user(), misnamed.password());
  options.enableTls();
  options.setTrustStore(ca.caCert);
  options.setSslErrorCallback(&MqttReceived::sslError, &received);
  EXPECT_EQ(client->connect(options), MqttClient::kTlsFailure);
  EXPECT_FALSE(client->isConnected());
  EXPECT_NE(received.allSslErrors().find("IP address mismatch"), std::string::npos)
      << received.allSslErrors();
  EXPECT_EQ(received.lost.load(), 0) << "a failed connect is no lost connection";
}

// Certificate mode: the client's certificate and key (its key encrypted with the pass phrase
// the registration gives) are what the broker's certificate listener checks.
TEST_F(MqttClientTest, TheClientCertificateAndItsKeyPassPhraseAreUsed) {
  const std::string encryptedKey = dir.file("client-encrypted.key");
  ASSERT_EQ(0, testsupport::runCommand({"/usr/bin/openssl", "pkey", "-in", ca.clientKey, "-aes256",
                                        "-passout", "pass:push-id-1", "-out", encryptedKey}));
  testsupport::TempDir otherDir;
  const auto stranger = testsupport::TestCa::create(otherDir.path());
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string passphrase;
    int expected;
  };
  const Case cases[] = {
      {"plain key", ca.clientCert, ca.clientKey, "", MqttClient::kSuccess},
      {"encrypted key", ca.clientCert, encryptedKey, "push-id-1", MqttClient::kSuccess},
      {"wrong pass phrase", ca.clientCert, encryptedKey, "push-id-2", MqttClient::kTlsFailure},
      {"certificate of another CA", stranger.clientCert, stranger.clientKey, "",
       MqttClient::kTlsFailure},
  };
  for (const Case& c : cases) {
    MqttReceived received;
    auto client = makeClient(received, broker->certUri());
    core::MqttConnectOptions options;
    options.enableTls();
    options.setTrustStore(ca.caCert);
    options.setClientCertificate(c.cert, c.key, c.passphrase);
    options.setSslErrorCallback(&MqttReceived::sslError, &received);
    EXPECT_EQ(client->connect(options), c.expected) << c.name << ": " << received.allSslErrors();
    if (c.expected == MqttClient::kSuccess) {
      EXPECT_EQ(client->subscribe("c/one", 1), MqttClient::kSuccess) << c.name;
      EXPECT_TRUE(received.allSslErrors().empty()) << c.name << ": " << received.allSslErrors();
    } else {
      EXPECT_FALSE(received.allSslErrors().empty()) << c.name << ": TLS errors are reported";
    }
  }
}

TEST(MqttServerAddress, TheFormsTakenAndRefused) {
  struct Case {
    std::string uri;
    std::string host;
    int port;
    bool tls;
  };
  const Case good[] = {
      {"ssl://broker.test:8883", "broker.test", 8883, true},
      {"mqtts://broker.test", "broker.test", 8883, true},
      {"SSL://10.0.0.1:443", "10.0.0.1", 443, true},
      {"tcp://127.0.0.1:1883", "127.0.0.1", 1883, false},
      {"mqtt://broker.test", "broker.test", 1883, false},
      {"broker.test:1884", "broker.test", 1884, false},
      {"ssl://[::1]:8883", "::1", 8883, true},
      {"ssl://[fd00::1]", "fd00::1", 8883, true},
  };
  for (const Case& c : good) {
    const auto address = MqttClient::parseServerUri(c.uri);
    EXPECT_EQ(address.host, c.host) << c.uri;
    EXPECT_EQ(address.port, c.port) << c.uri;
    EXPECT_EQ(address.tls, c.tls) << c.uri;
  }
  for (const char* bad : {"wss://broker.test:443/mqtt", "ws://broker.test", "http://broker.test",
                          "ssl://", "ssl://broker.test:", "ssl://broker.test:0",
                          "ssl://broker.test:65536", "ssl://broker.test:88a3", "ssl://::1:8883",
                          "ssl://[::1", "ssl://broker.test:8883/path", "ssl://user@broker.test"}) {
    EXPECT_THROW(MqttClient::parseServerUri(bad), std::exception) << bad;
    EXPECT_THROW(MqttClient(bad, clientId()), std::exception) << bad;
  }
}

}  // namespace
