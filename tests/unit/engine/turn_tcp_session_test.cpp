// The TURN exchanges over TCP against a scripted TURN server on loopback: what each request
// carries, which answers are accepted, and how every bad answer ends the exchange.
#include "engine/links/turn_tcp_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace skiffen {
namespace {

using namespace std::chrono_literals;

// FakeTurn derives its signing key from the user, realm and password here, and SetUp gives the
// session the same user and password. The realm is not in the session's descriptor; the client
// learns it from the server's error answer.
const char* kUser = "orvane";
const char* kPassword = "orvane-turn-secret";
const char* kRealm = "orvane.test";
const char* kSessionNonce = "nonce-one";

// The value is copied by its length because a STUN string has no terminating zero. A missing
// attribute gives a marker text, so a failed comparison prints something readable and no null
// pointer is dereferenced.
std::string Text(const StunMessage& m, uint16_t type) {
  uint16_t length = 0;
  const uint8_t* p = m.Find(type, &length);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), length) : "<absent>";
}

// Takes the port in host order and an IPv4 literal. The storage is zeroed first, so the bytes that
// sockaddr_in does not fill are defined.
sockaddr_storage SessionAddress(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return s;
}

// The server side: one listening socket, a script run on its own thread.
class FakeTurn {
 public:
  // The socket listens before the constructor returns, so a client may connect before the script's
  // thread reaches Accept: the connection waits in the backlog.
  FakeTurn() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes the kernel choose a free one. getsockname below reads the
    // choice back, so several servers can exist side by side.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 4);
    socklen_t length = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~FakeTurn() {
    // The script must have ended before the sockets it uses are closed. The join also covers a
    // test that left early, since destroying a joinable std::thread ends the process.
    if (thread.joinable()) thread.join();
    for (int fd : fds) close(fd);
    close(listener);
  }
  // Call this once per server: assigning to a thread that is still joinable ends the process. The
  // script itself is copied, but whatever it captured by reference must live until Join or the
  // destructor.
  void Run(std::function<void(FakeTurn&)> script) {
    thread = std::thread([this, script] { script(*this); });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }

  int Accept() {
    // The wait has a limit, so a client that never connects ends the script's wait with -1 and
    // does not hang the join.
    if (!pollSocket(listener, POLLIN, 10000)) return -1;
    const int fd = accept(listener, nullptr, nullptr);
    // The server keeps the accepted socket until its destructor. A script that returns therefore
    // leaves the connection open, and the client sees silence, not a close.
    fds.push_back(fd);
    return fd;
  }
  // Reads one request; an empty optional-like false when the client went away.
  bool Read(int fd, StunMessage& m) {
    // The fixed 20-byte STUN header comes first because it holds the length of the rest. That
    // length leaves the header out, so a message without attributes is complete here.
    if (recvExact(fd, m.Data(), 20, 10000) != 20) return false;
    const size_t body = m.LengthField();
    return body == 0 || recvExact(fd, m.Data() + 20, body, 10000) == static_cast<ssize_t>(body);
  }
  // Answers `request` with a message of `cls`, its attributes added by `add`, signed with the
  // credential's key unless `sign` is false.
  void Reply(int fd, const StunMessage& request, stun::Class cls,
             const std::function<void(StunMessage&)>& add, bool sign = true, bool sameId = true) {
    StunMessage answer;
    TransactionId id{};
    // The request's 12-byte id goes in after the first 4 bytes of the 16-byte form that Init
    // takes. The client pairs answers with requests by this id.
    std::memcpy(id.data() + 4, request.Id(), 12);
    // XOR with 0xFF changes the byte whatever its value, so the id is sure to differ. It happens
    // before signing, so the signature still matches the message and the id alone is wrong.
    if (!sameId) id[8] ^= 0xFF;
    answer.Init(cls, request.GetMethod(), id);
    if (add) add(answer);
    // The signature goes on last because it covers what stands before it; an attribute added
    // afterwards would not be protected.
    if (sign) answer.AppendMessageIntegrity(key.data(), key.size());
    Send(fd, answer.Data(), answer.Length());
  }
  void Send(int fd, const void* data, size_t n) { sendAll(fd, data, n, 5000); }
  void Error(int fd, const StunMessage& request, int code, const std::string& nonce = "",
             bool sign = false) {
    Reply(
        fd, request, stun::ErrorResponse,
        [&](StunMessage& m) {
          // ERROR-CODE carries the hundreds and the rest in separate bytes after two reserved
          // ones: 438 becomes 4 and 38.
          const uint8_t value[4] = {0, 0, static_cast<uint8_t>(code / 100),
                                    static_cast<uint8_t>(code % 100)};
          m.Append(stun::ErrorCode, value, sizeof(value));
          m.AppendString(stun::Realm, kRealm);
          // An empty nonce leaves the attribute out altogether, which is how a script plays a 401
          // that the client cannot answer.
          if (!nonce.empty()) m.AppendString(stun::Nonce, nonce);
        },
        sign);
  }
  // The two Allocate exchanges of a good server; relayed address 10.9.8.7:50000.
  bool Allocate(int fd, uint32_t lifetime = 600) {
    StunMessage m;
    if (!Read(fd, m)) return false;
    // The first request has no credential yet. This refusal hands over the realm and nonce that
    // the second request needs.
    Error(fd, m, 401, kSessionNonce);
    if (!Read(fd, m)) return false;
    // Signed by default, with whatever key the server holds at this moment.
    Reply(fd, m, stun::SuccessResponse, [&](StunMessage& a) {
      a.AppendXorAddress(stun::XorRelayedAddress, SessionAddress("10.9.8.7", 50000));
      a.AppendXorAddress(stun::XorMappedAddress, SessionAddress("127.0.0.1", 40000));
      a.Append32(stun::Lifetime, lifetime);
    });
    return true;
  }
  // Recomputes the signature over the bytes before MESSAGE-INTEGRITY and compares it with the one
  // received. It uses the current key, so a script that replaces the key must check earlier
  // requests first.
  bool IntegrityHolds(const StunMessage& m) const {
    const size_t offset = m.FindOffset(stun::MessageIntegrity);
    // 0 can only mean that the attribute is absent, since the header fills the first 20 bytes.
    if (offset == 0) return false;
    uint8_t computed[20];
    // STUN computes the signature as if the message ended right after this attribute. The header's
    // 20 bytes do not count and the attribute takes 24, so the length is offset - 20 + 24: for
    // offset 100 it is 104.
    ComputeMessageIntegrity(m.Data(), offset, static_cast<uint16_t>(offset + 4), computed, key);
    // Skips the attribute's type and length, 2 bytes each, to reach the 20-byte HMAC-SHA1 value.
    return std::memcmp(computed, m.Data() + offset + 4, 20) == 0;
  }

  // Scripts may replace this key to sign as a server with another password would.
  LongTermKey key = ComputeLongTermKey(kUser, kRealm, kPassword);
  int listener = -1;
  uint16_t port = 0;
  std::vector<int> fds;
  std::thread thread;
};

// Joins a scripted server to one session and captures the log, because many of the session's
// decisions are checked by their log lines. Tests start the script with Run, then drive the
// session from the test thread. The server and the stop event are declared before the session, so
// they are built earlier and destroyed later.
class TurnTcpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    // The default logger is shared by the whole process, so TearDown has to take out this sink and
    // put the level back, or later tests would inherit both.
    spdlog::default_logger()->sinks().push_back(ring);
    // The steps of the exchanges are logged at debug.
    previousLevel = spdlog::default_logger()->level();
    spdlog::default_logger()->set_level(spdlog::level::debug);
    server.user = kUser;
    server.password = kPassword;
    server.transport = "tcp";
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(50001);
    inet_pton(AF_INET, "10.9.8.6", &peer.sin_addr);
    // Tests find this address again as the peer in the CreatePermission request.
    session.SetPeerRelayedAddress(peer);
  }
  void TearDown() override {
    // The stop comes first, then the script is waited for, and only then is the sink list changed:
    // spdlog hands out that list without a lock, so no other thread of the test should be logging.
    stop.Signal();
    fake.Join();
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), ring), sinks.end());
    spdlog::default_logger()->set_level(previousLevel);
  }
  bool Allocate() { return session.AllocateConnection("127.0.0.1", fake.port, server); }
  // Joins the lines that the ring still holds. It keeps the last 2000, so a search for a missing
  // text covers no more than those.
  std::string Log() const {
    std::string text;
    for (const auto& line : ring->last_formatted()) text += line;
    return text;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
  spdlog::level::level_enum previousLevel = spdlog::level::info;
  FakeTurn fake;
  WakeEvent stop;
  TurnTcpSession session{"ATCP", stop};
  TurnDescriptor server;
  StunMessage message;
};

TEST_F(TurnTcpSessionTest, OnlyTheSecondAllocateCarriesTheCredentialAndItsAnswerIsKept) {
  server.user = "\"orvane\"";  // quotes are sent as given but left out of the key
  std::string first, second;
  fake.Run([&](FakeTurn& f) {
    const int fd = f.Accept();
    StunMessage m;
    // A failed ASSERT in a script returns from the lambda alone. The test thread goes on and
    // notices through the session's own result.
    ASSERT_TRUE(f.Read(fd, m));
    EXPECT_EQ(m.GetMethod(), stun::Allocate);
    uint32_t transport = 0;
    EXPECT_EQ(m.Find32(stun::RequestedTransport, &transport), stun::Success);
    // The protocol number, 6 for TCP, sits in the top byte; the other three are reserved.
    EXPECT_EQ(transport, 0x06000000u);
    EXPECT_EQ(Text(m, stun::Software), "Orvane-Turn-Client");
    EXPECT_EQ(m.Find(stun::Username, nullptr), nullptr);
    EXPECT_EQ(m.FindOffset(stun::MessageIntegrity), 0u);
    f.Error(fd, m, 401, kSessionNonce);
    ASSERT_TRUE(f.Read(fd, m));
    EXPECT_EQ(Text(m, stun::Username), "\"orvane\"");
    EXPECT_EQ(Text(m, stun::Realm), kRealm);
    EXPECT_EQ(Text(m, stun::Nonce), kSessionNonce);
    // The server's key comes from the user name without quotes, while the Username attribute above
    // has them. The check passes only if the session drops the quotes for the key alone.
    EXPECT_TRUE(f.IntegrityHolds(m)) << "a standard server accepts the integrity";
    f.Reply(fd, m, stun::SuccessResponse, [&](StunMessage& a) {
      a.AppendXorAddress(stun::XorRelayedAddress, SessionAddress("10.9.8.7", 50000));
      a.Append32(stun::Lifetime, 600);
    });
  });
  // Taken before the exchange, so the expiry must lie at least the full 600 s, 600000 ms, after it
  // however long the exchange took.
  const int64_t before = TurnTcpSession::NowMs();
  ASSERT_TRUE(Allocate()) << Log();
  EXPECT_EQ(session.RelayedAddressText(), "10.9.8.7");
  EXPECT_EQ(session.RelayedPort(), 50000);
  EXPECT_EQ(session.Lifetime(), 600u);
  EXPECT_GE(session.AllocationExpiryMs(), before + 600000);
  EXPECT_EQ(session.Realm(), kRealm);
  EXPECT_EQ(Log().find(kPassword), std::string::npos) << "the password is never logged";
}

// Each case serves one bad answer at some step of the Allocate exchange. The session must return
// false, log the particular cause and the general Allocate error, and give a reason in words.
TEST_F(TurnTcpSessionTest, BadAllocateAnswersFailTheServerWithAClearLog) {
  struct Case {
    const char* name;
    std::function<void(FakeTurn&, int)> serve;
    const char* expected;
  } cases[] = {
      {"401 without nonce",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         f.Error(fd, m, 401);
       },
       "RecvAllocResponse missing nonce"},
      {"second 401 (wrong password)",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         f.Error(fd, m, 401, kSessionNonce);
         f.Read(fd, m);
         // The nonce is offered once more, so a client that retried on every 401 would send a
         // third request. The second refusal has to be final.
         f.Error(fd, m, 401, kSessionNonce);
       },
       "RecvAllocResponse error response Unauthorized"},
      {"other error",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         f.Error(fd, m, 442);
       },
       "RecvAllocResponse unexpected error response"},
      {"unauthenticated grant",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         // Grants the very first request, before any credential was exchanged, and leaves the
         // signature out.
         f.Reply(
             fd, m, stun::SuccessResponse,
             [](StunMessage& a) {
               a.AppendXorAddress(stun::XorRelayedAddress, SessionAddress("10.9.8.7", 50000));
             },
             false);
       },
       "CheckMessageIntegrity no message integrity"},
      {"signed answer for another transaction",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         f.Error(fd, m, 401, kSessionNonce);
         f.Read(fd, m);
         // The last two arguments ask for a valid signature but a changed id, so the failure can
         // come from the id check alone.
         f.Reply(
             fd, m, stun::SuccessResponse,
             [](StunMessage& a) {
               a.AppendXorAddress(stun::XorRelayedAddress, SessionAddress("10.9.8.7", 50000));
             },
             true, false);
       },
       "CheckTransactionIdEquality - received id"},
      {"answer signed with another password",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         f.Error(fd, m, 401, kSessionNonce);
         f.Read(fd, m);
         // Replaced after the second request was read, so just the answer below is signed with the
         // wrong key.
         f.key = ComputeLongTermKey(kUser, kRealm, "other");
         f.Reply(fd, m, stun::SuccessResponse, [](StunMessage& a) {
           a.AppendXorAddress(stun::XorRelayedAddress, SessionAddress("10.9.8.7", 50000));
         });
       },
       "CheckMessageIntegrity mismatch: expected"},
      {"length not a multiple of 4",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         const uint8_t bad[20] = {0x01, 0x13, 0x00, 0x05, 0x21, 0x12, 0xA4, 0x42};
         f.Send(fd, bad, sizeof(bad));
       },
       "RecvStunMsg invalid header"},
      {"body shorter than declared",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         const uint8_t cut[24] = {0x01, 0x13, 0x00, 0x40, 0x21, 0x12, 0xA4, 0x42};
         f.Send(fd, cut, sizeof(cut));
         // Only 4 bytes of body followed the header. Ending the sending side lets the client see
         // the end of the stream at once; the socket itself stays open until the server is
         // destroyed.
         shutdown(fd, SHUT_WR);
       },
       "RecvStunMsg body"},
      {"attribute past the end",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         const uint8_t bad[28] = {0x01, 0x13, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0, 9, 0, 40};
         f.Send(fd, bad, sizeof(bad));
       },
       "RecvStunMsg malformed message"},
      {"short header then close",
       [](FakeTurn& f, int fd) {
         StunMessage m;
         f.Read(fd, m);
         f.Send(fd, "\x01\x13", 2);
         shutdown(fd, SHUT_WR);
       },
       "RecvStunMsg header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server, stop event, session and log sink for each case, so a line logged by an
    // earlier case cannot satisfy a later one.
    FakeTurn local;
    WakeEvent localStop;
    TurnTcpSession s("ATCP", localStop);
    auto fresh = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
    spdlog::default_logger()->sinks().push_back(fresh);
    local.Run([&](FakeTurn& f) { c.serve(f, f.Accept()); });
    EXPECT_FALSE(s.AllocateConnection("127.0.0.1", local.port, server));
    // The script refers to the loop's case and the local server, so it has to end within this
    // round.
    local.Join();
    std::string log;
    for (const auto& line : fresh->last_formatted()) log += line;
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), fresh), sinks.end());
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    EXPECT_NE(log.find("ATCP Error: RecvAllocResponse"), std::string::npos) << log;
    // The reason in words, for the link's failure.
    EXPECT_NE(s.Failure().find("the relay"), std::string::npos) << s.Failure();
  }
}

TEST_F(TurnTcpSessionTest, ConnectRetriedAfter447ThenTheDataConnectionIsBound) {
  fake.Run([&](FakeTurn& f) {
    const int control = f.Accept();
    // The allocation must stand before the session can ask for a permission, and the permission
    // comes before Connect.
    ASSERT_TRUE(f.Allocate(control));
    StunMessage m;
    ASSERT_TRUE(f.Read(control, m));
    EXPECT_EQ(m.GetMethod(), stun::CreatePermission);
    EXPECT_TRUE(f.IntegrityHolds(m));
    sockaddr_storage peer{};
    ASSERT_EQ(m.FindXorAddress(stun::XorPeerAddress, &peer), stun::Success);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port), 50001);
    f.Reply(control, m, stun::SuccessResponse, nullptr);
    // Two refusals with 447, and the request after them is granted, so the session has to pause
    // twice and send three Connect requests in all.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(f.Read(control, m));
      EXPECT_EQ(m.GetMethod(), stun::Connect);
      f.Error(control, m, 447, "", true);
    }
    ASSERT_TRUE(f.Read(control, m));
    f.Reply(control, m, stun::SuccessResponse,
            [](StunMessage& a) { a.Append32(stun::ConnectionId, 77); });
    // The data connection is a second TCP connection to the same port. Its first message must name
    // the id 77 granted on the control connection, which is how the server ties the two together.
    const int data = f.Accept();
    ASSERT_TRUE(f.Read(data, m));
    EXPECT_EQ(m.GetMethod(), stun::ConnectionBind);
    uint32_t id = 0;
    EXPECT_EQ(m.Find32(stun::ConnectionId, &id), stun::Success);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(Text(m, stun::Username), kUser);
    EXPECT_TRUE(f.IntegrityHolds(m));
    f.Reply(data, m, stun::SuccessResponse, nullptr);
  });
  ASSERT_TRUE(Allocate());
  // The clock starts after the allocation, so the time measured is that of the permission, the
  // Connect attempts and the bind.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(session.CreateDataConnection(message, true)) << Log();
  // The limit is 100 ms under the two full seconds, leaving room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms) << "two 1-second pauses";
  EXPECT_EQ(session.ConnectionId(), 77u);
  EXPECT_GE(session.DataSocket(), 0);
}

TEST_F(TurnTcpSessionTest, ConnectionAttemptNeedsNoIntegrityButAConnectionId) {
  for (bool withId : {true, false}) {
    SCOPED_TRACE(withId ? "with CONNECTION-ID" : "without CONNECTION-ID");
    FakeTurn local;
    WakeEvent localStop;
    TurnTcpSession s("ATCP", localStop);
    s.SetPeerRelayedAddress(session.PeerRelayedAddress());
    local.Run([&](FakeTurn& f) {
      const int control = f.Accept();
      ASSERT_TRUE(f.Allocate(control));
      StunMessage m;
      ASSERT_TRUE(f.Read(control, m));
      f.Reply(control, m, stun::SuccessResponse, nullptr);
      StunMessage attempt;
      TransactionId id{};
      // An indication answers no request, so the server picks an id of its own. Nothing signs this
      // message, and the session must accept it all the same.
      id[9] = 1;
      attempt.Init(stun::Indication, stun::ConnectionAttempt, id);
      if (withId) attempt.Append32(stun::ConnectionId, 5);
      attempt.AppendXorAddress(stun::XorPeerAddress, SessionAddress("10.9.8.6", 50001));
      f.Send(control, attempt.Data(), attempt.Length());
      // Without an id the client has nothing to bind, so no second connection comes and Accept
      // would only sit out its time limit.
      if (!withId) return;
      const int data = f.Accept();
      ASSERT_TRUE(f.Read(data, m));
      f.Reply(data, m, stun::SuccessResponse, nullptr);
    });
    ASSERT_TRUE(s.AllocateConnection("127.0.0.1", local.port, server));
    // With false the session waits for the server's ConnectionAttempt and sends no Connect. The
    // outcome has to follow whether the id was there.
    EXPECT_EQ(s.CreateDataConnection(message, false), withId) << Log();
    local.Join();
  }
  // Both sessions log through the default logger, so the fixture's ring holds the lines of the
  // round without an id.
  EXPECT_NE(Log().find("RecvConnectResponse failed to get connection-id 1"), std::string::npos);
  EXPECT_NE(Log().find("ATCP Error: failed to receive connection request"), std::string::npos);
}

TEST_F(TurnTcpSessionTest, RefreshRetriesAStaleNonceAndAcceptsAnAnswerWithItsOwnId) {
  std::string secondNonce;
  bool secondSigned = false;
  fake.Run([&](FakeTurn& f) {
    const int control = f.Accept();
    ASSERT_TRUE(f.Allocate(control, 5));  // 5 s left: due at once
    StunMessage m;
    ASSERT_TRUE(f.Read(control, m));
    EXPECT_EQ(m.GetMethod(), stun::Refresh);
    EXPECT_EQ(m.Find(stun::Lifetime, nullptr), nullptr) << "the server keeps its lifetime";
    f.Error(control, m, 438, "nonce-two");
    ASSERT_TRUE(f.Read(control, m));
    // Stored before the final Reply because the test reads both values as soon as RefreshTurnBind
    // returns, without joining the script.
    secondNonce = Text(m, stun::Nonce);
    secondSigned = f.IntegrityHolds(m);
    // Signed with another key: the transaction id alone makes it ours.
    f.key = ComputeLongTermKey(kUser, kRealm, "other");
    f.Reply(control, m, stun::SuccessResponse,
            [](StunMessage& a) { a.Append32(stun::Lifetime, 600); });
  });
  ASSERT_TRUE(Allocate());
  EXPECT_NO_THROW(session.RefreshTurnBind(message)) << Log();
  EXPECT_EQ(secondNonce, "nonce-two");
  EXPECT_TRUE(secondSigned);
  EXPECT_EQ(session.Nonce(), "nonce-two");
  EXPECT_EQ(session.Lifetime(), 600u);
  // The lifetime is now 600 s, no longer 5. The script has ended, so a request sent here would get
  // no answer.
  session.RefreshTurnBind(message);  // not due now: nothing is sent or read
}

TEST_F(TurnTcpSessionTest, RefreshFailuresRaise) {
  fake.Run([&](FakeTurn& f) {
    const int control = f.Accept();
    ASSERT_TRUE(f.Allocate(control, 5));
    StunMessage m;
    ASSERT_TRUE(f.Read(control, m));
    // A message of another method is shown and skipped, then the real answer fails.
    StunMessage other;
    other.Init(stun::Indication, stun::ConnectionAttempt, TransactionId{});
    f.Send(control, other.Data(), other.Length());
    // Sent right behind the indication, so the session must read past the first message to find
    // the answer to its own request.
    f.Error(control, m, 437, "", true);
  });
  ASSERT_TRUE(Allocate());
  try {
    session.RefreshTurnBind(message);
    // Reached only if the refresh returned normally. It records a failure without throwing, so the
    // catch below does not see it.
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("failed to refresh allocation 437"), std::string::npos)
        << e.what();
  }
  // The skipped message as the log shows it: an indication is class 1, and ConnectionAttempt is
  // method 0x00C, 12 in decimal.
  EXPECT_NE(Log().find("MessageDebug (RefreshTurnBind): Class 1 Method 12"), std::string::npos);
}

TEST_F(TurnTcpSessionTest, DisconnectRequestReleasesTheAllocation) {
  // Starts at a value the release must not send, so the 0 expected at the end can only have come
  // from the request.
  uint32_t lifetime = 99;
  fake.Run([&](FakeTurn& f) {
    const int control = f.Accept();
    ASSERT_TRUE(f.Allocate(control));
    StunMessage m;
    ASSERT_TRUE(f.Read(control, m));
    EXPECT_EQ(m.GetMethod(), stun::Refresh);
    m.Find32(stun::Lifetime, &lifetime);
    EXPECT_TRUE(f.IntegrityHolds(m));
    f.Reply(control, m, stun::SuccessResponse,
            [](StunMessage& a) { a.Append32(stun::Lifetime, 0); });
  });
  ASSERT_TRUE(Allocate());
  EXPECT_TRUE(session.AllocationHeld());
  stop.Signal();  // the link has stopped its threads; the release still goes out
  session.ReleaseAllocation();
  // The script writes the lifetime on its own thread, so the join has to come before it is read.
  fake.Join();
  EXPECT_FALSE(session.AllocationHeld());
  EXPECT_EQ(lifetime, 0u);
  EXPECT_EQ(session.Lifetime(), 0u);
  EXPECT_EQ(Log().find("Error:"), std::string::npos) << Log();
}

// The script grants the permission and then falls silent with the connection still open. The
// session is left waiting for an attempt that never comes, and only the stop can end that wait
// early.
TEST_F(TurnTcpSessionTest, StopEndsAWaitForTheConnectionAttemptAtOnce) {
  fake.Run([&](FakeTurn& f) {
    const int control = f.Accept();
    ASSERT_TRUE(f.Allocate(control));
    StunMessage m;
    ASSERT_TRUE(f.Read(control, m));
    f.Reply(control, m, stun::SuccessResponse, nullptr);
  });
  ASSERT_TRUE(Allocate());
  std::thread ring([&] {
    // Gives the session time to get through the permission and into the wait before the stop
    // arrives.
    std::this_thread::sleep_for(300ms);
    stop.Signal();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(session.CreateDataConnection(message, false));
  ring.join();
  // The limit includes the 300 ms before the signal, so about 1.7 s remain for the wait to end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

}  // namespace
}  // namespace skiffen
