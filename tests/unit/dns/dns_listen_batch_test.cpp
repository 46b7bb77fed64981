// The local resolver's listen path: queries that wait together are taken in one receive and
// their answers leave together, and each still gets the answer it would get alone (a query that
// cannot be read, one cut short, an answer sent to the listen port, one forwarded to a DNS
// gateway amid the others). The answers written from the host table are byte for byte what the
// codec writes for the same message. On loopback, without root; also run under AddressSanitizer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/dns/forwarding_udp_socket.h"
#include "support/dns/loopback_resolver_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::StandInDnsServer;

// Holds the listen thread before its poll while shut, so that a test can line queries up on
// the socket; counts the datagrams of the largest receive and send.
class Gate {
 public:
  void shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = false;
    changed_.notify_all();
  }
  // The listen thread waits here while the gate is shut.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    changed_.wait(lock, [this] { return !shut_; });
    waiting_ = false;
  }
  bool waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  void received(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    largestReceive_ = std::max(largestReceive_, count);
  }
  void sent(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    largestSend_ = std::max(largestSend_, count);
  }
  int largestReceive() {
    std::lock_guard<std::mutex> lock(mutex_);
    return largestReceive_;
  }
  int largestSend() {
    std::lock_guard<std::mutex> lock(mutex_);
    return largestSend_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_ = false;
  bool waiting_ = false;
  int largestReceive_ = 0;
  int largestSend_ = 0;
};

// The listen socket: a real one whose poll passes the gate first.
class GatedSocket : public testsupport::ForwardingUdpSocket {
 public:
  GatedSocket(const std::string& address, uint16_t port, Gate& gate)
      : ForwardingUdpSocket(address, port), gate_(gate) {}
  int close() override {
    // A stop must not wait for a test that no longer opens the gate.
    gate_.open();
    return inner_.close();
  }
  int receiveMany(Datagram* datagrams, int count) override {
    const int taken = inner_.receiveMany(datagrams, count);
    gate_.received(taken);
    return taken;
  }
  int sendMany(const Datagram* datagrams, int count) override {
    const int sent = inner_.sendMany(datagrams, count);
    gate_.sent(sent);
    return sent;
  }
  int poll(int timeoutMs) override {
    gate_.pass();
    return inner_.poll(timeoutMs);
  }

 private:
  Gate& gate_;
};

Bytes encoded(dns::Message& message) {
  Bytes bytes(dns::kMaxMessageLength);
  uint32_t length = 0;
  message.encode(bytes.data(), static_cast<uint32_t>(bytes.size()), length);
  bytes.resize(length);
  return bytes;
}

// The resolver's answer as the codec writes it: the question, and for an address one record
// of the question's name (TTL 600) and the empty additional record.
Bytes codecAnswer(uint16_t id, const std::string& name, uint32_t type, uint32_t klass,
                  std::unique_ptr<dns::RData> address) {
  dns::Message answer;
  answer.id = id;
  answer.qr = 1;
  answer.questions.emplace_back(name, type, klass);
  if (address) {
    dns::ResourceRecord record;
    record.name = name;
    record.type = type;
    record.ttl = 600;
    record.data = std::move(address);
    answer.answers.push_back(std::move(record));
    answer.additional.emplace_back();
  }
  return encoded(answer);
}

std::unique_ptr<dns::RData> a(const std::string& text) {
  auto data = std::make_unique<dns::RDataA>();
  data->setAddress(text);
  return data;
}

std::unique_ptr<dns::RData> aaaa(const std::string& text) {
  auto data = std::make_unique<dns::RDataAAAA>();
  data->setAddress(text);
  return data;
}

Bytes query(uint16_t id, const std::vector<std::string>& names, uint32_t type = dns::kTypeA,
            uint32_t klass = 1) {
  dns::Message message;
  message.id = id;
  message.rd = 1;
  for (const std::string& name : names) message.questions.emplace_back(name, type, klass);
  return encoded(message);
}

// A header-only answer with the response code.
Bytes codeAnswer(uint16_t id, uint16_t rcode) {
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          0x80,
          static_cast<uint8_t>(rcode),
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0};
}

class DnsListenBatchTest : public testsupport::LoopbackResolverFixture {
 protected:
  void SetUp() override {
    LoopbackResolverFixture::SetUp();
    if (HasFatalFailure()) return;
    socketFactory_ = [this](const std::string& address, uint16_t port) {
      if (address == this->address(kListen) && port == port_) {
        return std::unique_ptr<core::IUdpSocket>(
            std::make_unique<GatedSocket>(address, port, gate_));
      }
      return std::unique_ptr<core::IUdpSocket>(
          std::make_unique<core::os::LinuxUdpSocket>(address, port));
    };
  }

  Gate gate_;
};

TEST_F(DnsListenBatchTest, EveryQueryOfABatchGetsItsOwnAnswer) {
  addTunnelGateway();
  StandInDnsServer& gateway = serve(kGateway, [](const dns::Message& q, auto& replies) {
    StandInDnsServer::Reply reply{StandInDnsServer::answerTo(q)};
    reply.message.answers.push_back(StandInDnsServer::a(q.questions[0].name, "10.1.0.10"));
    replies.push_back(std::move(reply));
  });
  startHandler();
  if (HasFatalFailure()) return;

  // The listen thread is held before its next poll. It sleeps in its poll until a datagram
  // comes: one too short to be answered wakes it, and it comes back to the gate.
  gate_.shut();
  core::os::LinuxUdpSocket primer(address(kListen), 0);
  const Bytes tooShort = {0, 10, 1, 0, 0};
  ASSERT_EQ(primer.sendToAddress(tooShort.data(), tooShort.size(), address(kListen), port_),
            static_cast<int>(tooShort.size()));
  ASSERT_TRUE(
      orvane::test::eventually([this] { return gate_.waiting(); }, std::chrono::seconds(30)));

  Bytes cut = query(12, {"cut.corp"});
  cut.resize(cut.size() - 3);
  Bytes response = query(16, {"api.orvane.test"});
  response[2] |= 0x80;
  // In the order sent; nothing is the answer expected for no answer.
  const std::vector<std::pair<Bytes, std::optional<Bytes>>> burst = {
      {query(11, {"api.orvane.test"}),
       codecAnswer(11, "api.orvane.test", dns::kTypeA, 1, a("10.200.0.1"))},
      {cut, codeAnswer(12, 1)},
      {{0, 13, 1, 0, 0}, std::nullopt},  // shorter than a header
      {query(14, {"x.corp"}), Bytes{}},  // forwarded: checked below
      {query(15, {"a.corp", "b.corp"}), codeAnswer(15, 1)},
      {response, std::nullopt},
      {query(17, {"api.orvane.test"}, dns::kTypeAAAA),
       codecAnswer(17, "api.orvane.test", dns::kTypeAAAA, 1, aaaa("fd00::1"))},
      {query(18, {"nothing.example"}), codecAnswer(18, "nothing.example", dns::kTypeA, 1, {})},
      {query(19, {"api.orvane.test"}),
       codecAnswer(19, "api.orvane.test", dns::kTypeA, 1, a("10.200.0.1"))},
  };
  // Two clients ask in turn: each answer must reach the one that asked.
  core::os::LinuxUdpSocket clients[2] = {{address(kListen), 0}, {address(kListen), 0}};
  for (size_t i = 0; i < burst.size(); ++i) {
    const Bytes& bytes = burst[i].first;
    ASSERT_EQ(clients[i % 2].sendToAddress(bytes.data(), bytes.size(), address(kListen), port_),
              static_cast<int>(bytes.size()));
  }
  gate_.open();

  // Every answer expected, keyed by id, with the client it reached; the forwarded query's
  // comes last, after the others.
  std::map<uint16_t, Bytes> answers;
  std::map<uint16_t, size_t> reached;
  std::vector<uint16_t> unexpected;
  Bytes buffer(dns::kMaxMessageLength);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answers.size() < 7 && std::chrono::steady_clock::now() < deadline) {
    for (size_t c = 0; c < 2; ++c) {
      if (clients[c].poll(50) != 1) continue;
      const int received = clients[c].recvFrom(buffer.data(), buffer.size(), 0, nullptr, nullptr);
      ASSERT_GE(received, 12);
      const uint16_t id = static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
      if (answers.count(id) != 0) unexpected.push_back(id);
      answers[id] = Bytes(buffer.begin(), buffer.begin() + received);
      reached[id] = c;
    }
  }
  EXPECT_TRUE(unexpected.empty()) << "answered twice: " << unexpected.size();
  for (size_t i = 0; i < burst.size(); ++i) {
    const auto& [bytes, expected] = burst[i];
    const uint16_t id = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    if (!expected) {
      EXPECT_EQ(answers.count(id), 0u) << "id " << id << " got an answer";
      continue;
    }
    ASSERT_EQ(answers.count(id), 1u) << "id " << id << " got no answer";
    EXPECT_EQ(reached[id], i % 2) << "id " << id << " reached the other client";
    if (id == 14) continue;
    EXPECT_EQ(answers[id], *expected) << "id " << id;
  }
  dns::Message forwarded;
  forwarded.decode(answers[14].data(), static_cast<uint32_t>(answers[14].size()));
  EXPECT_EQ(forwarded.rcode, 0u);
  const std::vector<std::string> addresses = addressesOf(forwarded);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].rfind("100.96.0.", 0), 0u)
      << addresses[0] << ": the gateway's real address is rewritten into the static range";
  EXPECT_EQ(gateway.queryCount(), 1u);
  EXPECT_EQ(handler_->pendingCount(), 0u);
  // How the queries lined up were taken and answered. Not checked: loopback may hand the
  // kernel's delivery of a datagram to a later moment, so that fewer wait when the gate opens.
  RecordProperty("largestReceive", gate_.largestReceive());
  RecordProperty("largestSend", gate_.largestSend());
}

TEST_F(DnsListenBatchTest, HostTableAnswersAreTheCodecsOwnEncoding) {
  const std::string longName = std::string(63, 'q') + ".long.test";
  data_.setServerHostnames({{"api.orvane.test", {"10.200.0.1", "fd00::1"}},
                            {"Mixed.Case.Test", {"10.0.0.1", ""}},
                            {"v6only.test", {"", "fd00::2"}},
                            {"broken.test", {"not-an-address", "zz"}},
                            {longName, {"192.168.255.254", "2001:db8::ffff:1"}}});
  startHandler();
  if (HasFatalFailure()) return;
  struct Case {
    std::string name;
    uint32_t type;
    uint32_t klass;
    std::unique_ptr<dns::RData> (*address)();  // nothing: an answer without records
  };
  const std::vector<Case> cases = {
      {"api.orvane.test", dns::kTypeA, 1, [] { return a("10.200.0.1"); }},
      {"api.orvane.test", dns::kTypeAAAA, 1, [] { return aaaa("fd00::1"); }},
      {"api.orvane.test", dns::kTypeMX, 1, nullptr},
      // The record's class is IN whatever the question's.
      {"api.orvane.test", dns::kTypeA, 3, [] { return a("10.200.0.1"); }},
      {"Mixed.Case.Test", dns::kTypeA, 1, [] { return a("10.0.0.1"); }},
      {"Mixed.Case.Test", dns::kTypeAAAA, 1, nullptr},
      {"v6only.test", dns::kTypeA, 1, nullptr},
      {"v6only.test", dns::kTypeAAAA, 1, [] { return aaaa("fd00::2"); }},
      {"broken.test", dns::kTypeA, 1, nullptr},
      {"broken.test", dns::kTypeAAAA, 1, nullptr},
      {longName, dns::kTypeA, 1, [] { return a("192.168.255.254"); }},
      {longName, dns::kTypeAAAA, 1, [] { return aaaa("2001:db8::ffff:1"); }},
  };
  uint16_t id = 300;
  for (const Case& c : cases) {
    ++id;
    const auto answer = askBytes(query(id, {c.name}, c.type, c.klass));
    ASSERT_TRUE(answer) << c.name << " type " << c.type << ": no answer";
    EXPECT_EQ(*answer, codecAnswer(id, c.name, c.type, c.klass,
                                   c.address != nullptr ? c.address() : nullptr))
        << c.name << " type " << c.type << " class " << c.klass;
  }
}

}  // namespace
