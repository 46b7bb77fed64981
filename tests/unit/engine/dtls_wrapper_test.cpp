// The encrypted channel run back to back in one process: two wrappers whose encrypted
// output feeds each other's input, in DTLS and TLS mode. Over 900 lines: every test here
// uses the back-to-back fixture below, which lives in this file only.
#include "engine/links/dtls_wrapper.h"
#include "engine/engine_log.h"
#include "engine/frame_type.h"
#include "engine/links/nice_receive_path.h"
#include "engine/tunables.h"
#include "engine/wake_burst.h"
#include "support/engine/link_traffic.h"
#include "support/engine/recording_facade.h"
#include "support/eventually.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace skiffendtls {
namespace {

using namespace std::chrono_literals;
using State = DTLSWrapper::DTLSState;

// What one side saw: its state changes, decrypted payloads and outgoing datagram sizes.
struct Side {
  std::unique_ptr<DTLSWrapper> wrapper;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<State> states;
  std::vector<std::string> received;
  std::vector<std::thread::id> receivedOn;  // the thread that delivered each received frame
  std::vector<std::string> sent;            // every encrypted callback, as given
  std::atomic<int> badRecordSplits{0};
  // Run after each decrypted frame or state change has been noted, outside the mutex, on the
  // thread that delivered it; set under the mutex.
  std::function<void()> afterFrame;
  std::function<void(State)> afterState;

  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
  size_t receivedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
  bool waitState(State s, std::chrono::milliseconds timeout = 5s) {
    return waitFor([&] { return wrapper->GetState() == s; }, timeout);
  }
  std::vector<State> statesSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
};

// Checks that a DTLS datagram holds exactly one record.
bool isOneDtlsRecord(const uint8_t* p, size_t n) {
  if (n < 13) return false;
  const size_t body = (size_t(p[11]) << 8) | p[12];
  return n == 13 + body;
}

// A tunnel frame holding an IPv4 packet (UDP, datagram 0x1234) with this flags-and-offset
// field: a piece of a larger datagram, or a whole packet (0).
std::string PieceFrame(uint16_t fragmentField) {
  std::string f(3 + 20 + 100, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(f.data());
  skiffen::WriteFrameHeader(bytes, skiffen::kFrameIpPacket);
  uint8_t* ip = bytes + 3;
  ip[0] = 0x45;
  ip[3] = 120;
  ip[4] = 0x12;
  ip[5] = 0x34;
  ip[6] = static_cast<uint8_t>(fragmentField >> 8);
  ip[7] = static_cast<uint8_t>(fragmentField);
  ip[8] = 64;
  ip[9] = 17;
  return f;
}

class DtlsPairFixture : public ::testing::Test {
 protected:
  // Filter on datagrams from the server to the client: false drops the datagram.
  std::function<bool(size_t index)> serverToClientFilter = [](size_t) { return true; };
  std::atomic<size_t> serverDatagrams{0};
  // Whether the client's datagram of this index reaches the server through DecryptHereIfIdle
  // (else QueueReceived); unset: always QueueReceived.
  std::function<bool(size_t index)> toServerInPlace;
  std::atomic<size_t> clientDatagrams{0};
  // How many times each of the client's datagrams reaches the server (a duplicating path).
  int clientCopies = 1;
  // While set, the client's datagrams are kept here instead of reaching the server (under
  // the client's mutex), for a test that hands them over itself.
  std::atomic<bool> holdClientDatagrams{false};
  std::vector<std::string> heldClientDatagrams;

  void build(bool useDtls) {
    server.wrapper = std::make_unique<DTLSWrapper>("P2P");
    client.wrapper = std::make_unique<DTLSWrapper>("P2P");
    server.wrapper->isServer = true;
    client.wrapper->isServer = false;
    server.wrapper->useDtls = useDtls;
    client.wrapper->useDtls = useDtls;
    wire(server, client, true);
    wire(client, server, false);
    ASSERT_TRUE(server.wrapper->InitContext());
    ASSERT_TRUE(client.wrapper->InitContext());
  }

  void wire(Side& from, Side& to, bool fromServer) {
    const bool useDtls = from.wrapper->useDtls;
    from.wrapper->SetEncryptedCallback([this, &from, &to, fromServer, useDtls](const void* data,
                                                                               size_t length) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      if (useDtls && !isOneDtlsRecord(bytes, length)) from.badRecordSplits++;
      {
        std::lock_guard<std::mutex> lock(from.mutex);
        from.sent.emplace_back(reinterpret_cast<const char*>(data), length);
      }
      if (fromServer && !serverToClientFilter(serverDatagrams++)) return;
      if (!fromServer && holdClientDatagrams) {
        std::lock_guard<std::mutex> lock(from.mutex);
        heldClientDatagrams.emplace_back(static_cast<const char*>(data), length);
        return;
      }
      if (!fromServer && toServerInPlace && toServerInPlace(clientDatagrams++)) {
        to.wrapper->DecryptHereIfIdle(static_cast<const char*>(data),
                                      static_cast<uint32_t>(length));
        return;
      }
      const int copies = fromServer ? 1 : clientCopies;
      for (int i = 0; i < copies; ++i) {
        to.wrapper->QueueReceived(static_cast<const char*>(data), static_cast<uint32_t>(length));
      }
    });
    from.wrapper->SetDecryptedCallback([&from](std::unique_ptr<skiffen::TapFrame> frame) {
      std::function<void()> after;
      {
        std::lock_guard<std::mutex> lock(from.mutex);
        from.received.emplace_back(reinterpret_cast<const char*>(frame->ioBuffer),
                                   frame->bytesToTransfer);
        from.receivedOn.push_back(std::this_thread::get_id());
        after = from.afterFrame;
      }
      from.cv.notify_all();
      if (after) after();
    });
    from.wrapper->SetStateCallback([&from](State s) {
      std::function<void(State)> after;
      {
        std::lock_guard<std::mutex> lock(from.mutex);
        from.states.push_back(s);
        after = from.afterState;
      }
      from.cv.notify_all();
      if (after) after(s);
    });
  }

  void pin(const std::string& serverPin, const std::string& clientPin) {
    server.wrapper->SetPeerFingerprint(serverPin);
    client.wrapper->SetPeerFingerprint(clientPin);
  }
  void pinCorrectly() { pin(client.wrapper->Fingerprint(), server.wrapper->Fingerprint()); }

  void startBoth() {
    server.wrapper->Start();
    client.wrapper->Start();
  }

  // Connects both ends (DTLS), then has the server seal `payloads` without handing their
  // datagrams to the client: the test hands them over itself, in the reads it builds. The
  // server's datagrams, one per record; empty (with a failure) when the ends did not connect.
  std::vector<std::string> connectAndSealForHand(const std::vector<std::string>& payloads) {
    serverToClientFilter = [this](size_t) { return !handing.load(); };
    build(true);
    pinCorrectly();
    startBoth();
    if (!server.waitState(DTLSWrapper::Connected) || !client.waitState(DTLSWrapper::Connected)) {
      ADD_FAILURE() << "not connected";
      return {};
    }
    handing = true;
    size_t first;
    {
      std::lock_guard<std::mutex> lock(server.mutex);
      first = server.sent.size();
    }
    client.wrapper->SetQueueLimit(4 * payloads.size());
    for (const std::string& payload : payloads) {
      server.wrapper->Encrypt(payload.data(), static_cast<uint32_t>(payload.size()));
    }
    std::lock_guard<std::mutex> lock(server.mutex);
    return {server.sent.begin() + static_cast<std::ptrdiff_t>(first), server.sent.end()};
  }
  std::atomic<bool> handing{false};

  void TearDown() override {
    // Stop both before either is destroyed: each one's output feeds the other.
    if (client.wrapper) client.wrapper->Stop(false);
    if (server.wrapper) server.wrapper->Stop(false);
  }

  Side server;
  Side client;
};

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  if (n > 0) RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

class DtlsPairTest : public DtlsPairFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(DtlsPairTest, HandshakeInBothRolesAndDataBothWaysByteForByte) {
  build(GetParam());
  pinCorrectly();
  startBoth();
  ASSERT_TRUE(server.waitState(State::Connected))
      << DTLSWrapper::StateName(server.wrapper->GetState());
  ASSERT_TRUE(client.waitState(State::Connected))
      << DTLSWrapper::StateName(client.wrapper->GetState());
  EXPECT_EQ(server.statesSeen(), (std::vector<State>{State::Connecting, State::Connected}));
  EXPECT_EQ(client.statesSeen(), (std::vector<State>{State::Connecting, State::Connected}));

  // Sizes from one byte up to the largest whole frame a tunnel sends.
  std::vector<std::string> toClient, toServer;
  for (size_t n : {1, 3, 100, 1200, 1500, 4000, 9006}) {
    toClient.push_back(randomBytes(n));
    toServer.push_back(randomBytes(n));
  }
  for (size_t i = 0; i < toClient.size(); ++i) {
    server.wrapper->Encrypt(toClient[i].data(), static_cast<uint32_t>(toClient[i].size()));
    client.wrapper->Encrypt(toServer[i].data(), static_cast<uint32_t>(toServer[i].size()));
  }
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() >= toClient.size(); }))
      << "client got " << client.received.size();
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() >= toServer.size(); }))
      << "server got " << server.received.size();
  std::lock_guard<std::mutex> a(client.mutex);
  std::lock_guard<std::mutex> b(server.mutex);
  if (GetParam()) {
    // Datagrams may be reordered in principle, but nothing here reorders them.
    EXPECT_EQ(client.received, toClient);
    EXPECT_EQ(server.received, toServer);
    EXPECT_EQ(client.badRecordSplits.load(), 0) << "a datagram held more or less than a record";
    EXPECT_EQ(server.badRecordSplits.load(), 0) << "a datagram held more or less than a record";
  } else {
    // TLS is a stream: records may be delivered in other chunks; the bytes must match.
    std::string expectClient, gotClient, expectServer, gotServer;
    for (auto& s : toClient) expectClient += s;
    for (auto& s : client.received) gotClient += s;
    for (auto& s : toServer) expectServer += s;
    for (auto& s : server.received) gotServer += s;
    EXPECT_EQ(gotClient, expectClient);
    EXPECT_EQ(gotServer, expectServer);
  }
}

TEST_P(DtlsPairTest, ManySmallRecordsArriveInOrderWithoutLoss) {
  build(GetParam());
  pinCorrectly();
  startBoth();
  ASSERT_TRUE(client.waitState(State::Connected));
  ASSERT_TRUE(server.waitState(State::Connected));
  constexpr int kCount = 2000;
  // Order is the point here, not the queue's bound: room for every record.
  server.wrapper->SetQueueLimit(kCount);
  for (int i = 0; i < kCount; ++i) {
    const std::string text = "frame-" + std::to_string(i);
    client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  }
  ASSERT_TRUE(server.waitFor([&] {
    size_t total = 0;
    for (auto& r : server.received) total += r.size();
    size_t expected = 0;
    for (int i = 0; i < kCount; ++i) expected += 6 + std::to_string(i).size();
    return total >= expected;
  }));
  std::string all;
  for (auto& r : server.received) all += r;
  std::string expected;
  for (int i = 0; i < kCount; ++i) expected += "frame-" + std::to_string(i);
  EXPECT_EQ(all, expected);
}

// Application data sealed and opened by the channel itself (DtlsOwnRecords) on one side or
// both: the other side, reading and writing through OpenSSL's record layer, sees the same
// records. Each side takes over its writing once it has opened a record of the peer.
class DtlsOwnRecordsTest : public DtlsPairFixture,
                           public ::testing::WithParamInterface<std::pair<bool, bool>> {
 protected:
  // A DTLS pair connected, each side with its own records or not as the parameter says.
  void connect() {
    build(true);
    server.wrapper->ownRecords = GetParam().first;
    client.wrapper->ownRecords = GetParam().second;
    pinCorrectly();
    startBoth();
    ASSERT_TRUE(server.waitState(State::Connected));
    ASSERT_TRUE(client.waitState(State::Connected));
  }
};

TEST_P(DtlsOwnRecordsTest, EitherSideMaySealItsOwnRecordsAndTheOtherReadsThem) {
  const auto [serverOwn, clientOwn] = GetParam();
  connect();
  std::vector<std::string> toClient, toServer;
  for (int round = 0; round < 3; ++round) {
    for (size_t n : {1, 100, 1400, 9006}) {
      toClient.push_back(randomBytes(n));
      toServer.push_back(randomBytes(n));
      server.wrapper->Encrypt(toClient.back().data(), static_cast<uint32_t>(n));
      client.wrapper->Encrypt(toServer.back().data(), static_cast<uint32_t>(n));
    }
    // Each side has the peer's records of this round before the next: the second and third
    // rounds go out sealed by the sides that take their records over.
    ASSERT_TRUE(client.waitFor([&] { return client.received.size() >= toClient.size(); }));
    ASSERT_TRUE(server.waitFor([&] { return server.received.size() >= toServer.size(); }));
  }
  {
    std::lock_guard<std::mutex> a(client.mutex);
    std::lock_guard<std::mutex> b(server.mutex);
    EXPECT_EQ(client.received, toClient);
    EXPECT_EQ(server.received, toServer);
  }
  for (auto* side : {&server, &client}) {
    const bool own = side == &server ? serverOwn : clientOwn;
    const char* who = side == &server ? "server" : "client";
    EXPECT_EQ(side->wrapper->SealsOwnRecords(), own) << who;
    if (own) {
      EXPECT_EQ(side->wrapper->OwnRecordsOpened(), 12u) << who;
      // Rounds two and three at least; records of round one too when the peer's first
      // record was opened before they were sent.
      EXPECT_GE(side->wrapper->OwnRecordsSealed(), 8u) << who;
      EXPECT_LE(side->wrapper->OwnRecordsSealed(), 12u) << who;
    } else {
      EXPECT_EQ(side->wrapper->OwnRecordsOpened() + side->wrapper->OwnRecordsSealed(), 0u) << who;
    }
    EXPECT_EQ(side->wrapper->ForgedRecords(), 0u) << who;
    EXPECT_EQ(side->badRecordSplits.load(), 0) << who;
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, DtlsOwnRecordsTest,
                         ::testing::Values(std::make_pair(true, true), std::make_pair(true, false),
                                           std::make_pair(false, true)),
                         [](const ::testing::TestParamInfo<std::pair<bool, bool>>& info) {
                           return std::string(info.param.first ? "ServerOwn" : "ServerSsl") +
                                  (info.param.second ? "ClientOwn" : "ClientSsl");
                         });

// A path that delivers every datagram twice: each frame reaches the tunnel once, whether
// the server's records are its own or OpenSSL's.
TEST_P(DtlsOwnRecordsTest, ADatagramDeliveredTwiceIsDeliveredOnce) {
  const auto [serverOwn, clientOwn] = GetParam();
  connect();
  clientCopies = 2;
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("frame-" + std::to_string(i));
    client.wrapper->Encrypt(sent.back().data(), static_cast<uint32_t>(sent.back().size()));
  }
  const std::string last = "last";
  // Wait for the last one, then a moment for any stray second copy.
  sent.push_back(last);
  client.wrapper->Encrypt(last.data(), static_cast<uint32_t>(last.size()));
  ASSERT_TRUE(
      server.waitFor([&] { return !server.received.empty() && server.received.back() == last; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(server.mutex);
  EXPECT_EQ(server.received, sent);
  if (serverOwn) {
    EXPECT_EQ(server.wrapper->ReplayedRecords(), 51u);
  }
}

// Records that come from elsewhere (a peer whose NAT mapped its flow anew) are judged on the
// receiving thread: a forged copy and a played-back one open nothing, the genuine one opens
// once and reaches the tunnel, whoever seals and opens the records.
TEST_P(DtlsOwnRecordsTest, ARecordFromElsewhereCountsOnlyWhenItAuthenticatesAndIsFresh) {
  connect();
  // One record each way first, so that sides that seal their own records do.
  for (int i = 0; i < 3; ++i) {
    const std::string text = "warm-" + std::to_string(i);
    client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
    server.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_TRUE(server.waitFor([&] { return server.received.size() > size_t(i); }));
    ASSERT_TRUE(client.waitFor([&] { return client.received.size() > size_t(i); }));
  }
  holdClientDatagrams = true;
  const std::string text = "from elsewhere";
  client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  std::string genuine;
  {
    std::lock_guard<std::mutex> lock(client.mutex);
    ASSERT_EQ(heldClientDatagrams.size(), 1u);
    genuine = heldClientDatagrams[0];
  }
  std::string forged = genuine;
  forged[forged.size() - 20] ^= 0x40;
  // A record from elsewhere is judged only when the decrypt thread has nothing in hand (else
  // it is dropped unjudged): on a loaded machine that thread may still be finishing the last
  // warm-up record, so wait for it to park.
  ASSERT_TRUE(orvane::test::eventually([&] { return server.wrapper->DecryptParked(); }, 15s, 10ms));
  const size_t before = server.received.size();
  EXPECT_EQ(server.wrapper->DecryptFromElsewhere(forged.data(), uint32_t(forged.size())), 0u);
  EXPECT_EQ(server.wrapper->DecryptFromElsewhere(genuine.data(), uint32_t(genuine.size())), 1u);
  EXPECT_EQ(server.wrapper->DecryptFromElsewhere(genuine.data(), uint32_t(genuine.size())), 0u)
      << "played back";
  std::lock_guard<std::mutex> lock(server.mutex);
  ASSERT_EQ(server.received.size(), before + 1);
  EXPECT_EQ(server.received.back(), text);
  EXPECT_EQ(server.wrapper->GetState(), State::Connected);
}

// A decrypt thread held up in its callback: a datagram peer that keeps sending loses the
// datagrams beyond the queue's bound (counted), a stream peer waits for room and loses
// nothing, and both channels carry data again once the decrypt thread goes on.
TEST_P(DtlsPairTest, FullReceiveQueueDropsDatagramsButHoldsTheStream) {
  const bool useDtls = GetParam();
  build(useDtls);
  pinCorrectly();
  startBoth();
  ASSERT_TRUE(client.waitState(State::Connected));
  ASSERT_TRUE(server.waitState(State::Connected));
  constexpr size_t kLimit = 8;
  constexpr int kCount = 200;
  server.wrapper->SetQueueLimit(kLimit);
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> blocked{0};
  server.wrapper->SetDecryptedCallback([&](std::unique_ptr<skiffen::TapFrame> frame) {
    {
      std::unique_lock<std::mutex> lock(gateMutex);
      blocked++;
      gateCv.notify_all();
      gateCv.wait(lock, [&] { return open; });
    }
    {
      std::lock_guard<std::mutex> lock(server.mutex);
      server.received.emplace_back(reinterpret_cast<const char*>(frame->ioBuffer),
                                   frame->bytesToTransfer);
    }
    server.cv.notify_all();
  });
  auto release = [&] {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
    gateCv.notify_all();
  };
  std::string expected;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      const std::string text = "record-" + std::to_string(i) + ";";
      expected += text;
      client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
    }
  });
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateCv.wait_for(lock, 30s, [&] { return blocked.load() > 0; }));
  }
  if (useDtls) {
    sender.join();  // nothing waits: what does not fit is dropped
    EXPECT_GE(server.wrapper->QueueDrops(), static_cast<uint64_t>(kCount) - kLimit - 1);
    release();
    ASSERT_TRUE(server.waitFor(
        [&] { return server.received.size() + server.wrapper->QueueDrops() >= kCount; }, 30s));
  } else {
    release();
    sender.join();
    ASSERT_TRUE(server.waitFor(
        [&] {
          size_t total = 0;
          for (auto& r : server.received) total += r.size();
          return total >= expected.size();
        },
        30s));
    std::lock_guard<std::mutex> lock(server.mutex);
    std::string all;
    for (auto& r : server.received) all += r;
    EXPECT_EQ(all, expected);
    EXPECT_EQ(server.wrapper->QueueDrops(), 0u);
  }
  const std::string text = "after the backlog";
  const size_t before = [&] {
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.received.size();
  }();
  client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() > before; }, 30s));
  std::lock_guard<std::mutex> lock(server.mutex);
  EXPECT_EQ(server.received.back(), text);
}

// A reader that may wait (a link's own receive thread) and a decrypt thread held up in its
// callback: the reader waits for room instead of dropping, every record arrives in order once
// the decrypt thread goes on; held up for longer than the wait's bound, the reader drops
// again (it has other work), and waits again once the decrypt thread has moved.
TEST_F(DtlsPairFixture, AReaderThatMayWaitHoldsDatagramsUntilTheQueueHasRoom) {
  build(true);
  pinCorrectly();
  startBoth();
  ASSERT_TRUE(client.waitState(State::Connected));
  ASSERT_TRUE(server.waitState(State::Connected));
  constexpr size_t kLimit = 8;
  constexpr int kCount = 200;
  server.wrapper->SetQueueLimit(kLimit);
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool open = false;
  server.wrapper->SetDecryptedCallback([&](std::unique_ptr<skiffen::TapFrame> frame) {
    {
      std::unique_lock<std::mutex> lock(gateMutex);
      gateCv.wait(lock, [&] { return open; });
    }
    {
      std::lock_guard<std::mutex> lock(server.mutex);
      server.received.emplace_back(reinterpret_cast<const char*>(frame->ioBuffer),
                                   frame->bytesToTransfer);
    }
    server.cv.notify_all();
  });
  auto setGate = [&](bool to) {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = to;
    gateCv.notify_all();
  };
  // The client's Encrypt hands each datagram to the server on the sending thread.
  auto send = [&](int from, int to, std::vector<std::string>& texts) {
    std::thread sender([&, from, to] {
      DTLSWrapper::WaitForRoomOnThisThread();
      for (int i = from; i < to; ++i) {
        texts.push_back("record-" + std::to_string(i));
        client.wrapper->Encrypt(texts.back().data(), static_cast<uint32_t>(texts.back().size()));
      }
    });
    return sender;
  };

  // Opened while the reader waits: nothing is lost.
  std::vector<std::string> first;
  std::thread sender = send(0, kCount, first);
  ASSERT_TRUE(orvane::test::eventually([&] { return server.wrapper->RoomWaits() > 0; }, 30s));
  setGate(true);
  sender.join();
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() >= first.size(); }, 30s));
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    EXPECT_EQ(server.received, first);
  }
  EXPECT_EQ(server.wrapper->QueueDrops(), 0u);

  // Held up past the bound: the reader gives up and drops what does not fit, then waits again
  // once the decrypt thread has moved.
  setGate(false);
  std::vector<std::string> second;
  const auto start = std::chrono::steady_clock::now();
  std::thread stuck = send(kCount, 2 * kCount, second);
  stuck.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, DTLSWrapper::kRoomWait);
  EXPECT_GE(server.wrapper->QueueDrops(), static_cast<uint64_t>(kCount) - kLimit - 1);
  setGate(true);
  ASSERT_TRUE(server.waitFor(
      [&] { return server.received.size() + server.wrapper->QueueDrops() >= 2u * kCount; }, 30s));
  const uint64_t dropsBefore = server.wrapper->QueueDrops();
  const uint64_t waitsBefore = server.wrapper->RoomWaits();
  setGate(false);
  std::vector<std::string> third;
  std::thread again = send(2 * kCount, 3 * kCount, third);
  ASSERT_TRUE(
      orvane::test::eventually([&] { return server.wrapper->RoomWaits() > waitsBefore; }, 30s));
  setGate(true);
  again.join();
  ASSERT_TRUE(
      server.waitFor([&] { return server.received.size() + dropsBefore >= 3u * kCount; }, 30s));
  EXPECT_EQ(server.wrapper->QueueDrops(), dropsBefore);
  std::lock_guard<std::mutex> lock(server.mutex);
  EXPECT_EQ(std::vector<std::string>(server.received.end() - kCount, server.received.end()), third);
}

struct PinCase {
  const char* label;
  // Turns the correct pins (server's pin of the client, client's pin of the server) into the
  // ones under test.
  std::function<void(std::string& serverPin, std::string& clientPin)> change;
};

class DtlsPinTest : public DtlsPairFixture,
                    public ::testing::WithParamInterface<std::tuple<bool, int>> {};

const PinCase kPinCases[] = {
    {"server pins a lower-case fingerprint",
     [](std::string& s, std::string&) {
       for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
     }},
    {"client pins a lower-case fingerprint",
     [](std::string&, std::string& c) {
       for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
     }},
    {"server has an empty pin", [](std::string& s, std::string&) { s.clear(); }},
    {"client has an empty pin", [](std::string&, std::string& c) { c.clear(); }},
    {"client pins its own fingerprint", [](std::string& s, std::string& c) { c = s; }},
};

TEST_P(DtlsPinTest, WrongOrEmptyPinFailsBothSides) {
  const bool useDtls = std::get<0>(GetParam());
  const PinCase& pinCase = kPinCases[std::get<1>(GetParam())];
  SCOPED_TRACE(pinCase.label);
  build(useDtls);
  std::string serverPin = client.wrapper->Fingerprint();
  std::string clientPin = server.wrapper->Fingerprint();
  pinCase.change(serverPin, clientPin);
  pin(serverPin, clientPin);
  startBoth();
  // The side that refuses sends an alert; the other side fails on it.
  EXPECT_TRUE(server.waitState(State::Failed))
      << DTLSWrapper::StateName(server.wrapper->GetState());
  EXPECT_TRUE(client.waitState(State::Failed))
      << DTLSWrapper::StateName(client.wrapper->GetState());
  std::lock_guard<std::mutex> lock(server.mutex);
  EXPECT_TRUE(server.received.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, DtlsPinTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Range(0, int(std::size(kPinCases)))));

INSTANTIATE_TEST_SUITE_P(Modes, DtlsPairTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Dtls" : "Tls");
                         });

class DtlsLossTest : public DtlsPairFixture {};

TEST_F(DtlsLossTest, LostFirstServerFlightIsRetransmittedAndConnects) {
  // Every datagram of the server's first flight is lost: the network only works again once
  // the client has sent more than its first ClientHello (its retransmission).
  std::atomic<size_t> dropped{0};
  serverToClientFilter = [&](size_t) {
    std::lock_guard<std::mutex> lock(client.mutex);
    if (client.sent.size() > 1) return true;
    dropped++;
    return false;
  };
  build(true);
  pinCorrectly();
  const auto begin = std::chrono::steady_clock::now();
  startBoth();
  EXPECT_TRUE(client.waitState(State::Connected, 8s));
  EXPECT_TRUE(server.waitState(State::Connected, 8s));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GT(dropped.load(), 0u);
  EXPECT_LT(elapsed, 4s) << "connected after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                         << " ms";
  const std::string text = "after loss";
  client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(server.waitFor([&] { return !server.received.empty(); }));
}

TEST_F(DtlsLossTest, LostFinalServerFlightIsAnsweredAgain) {
  // The server's last flight (ChangeCipherSpec, then Finished) is lost once; the client's
  // retransmission makes the already connected server send it again.
  // Held by the callback too, which runs again after this body: TearDown's Stop sends the
  // close notify through it.
  auto finalDrops = std::make_shared<std::atomic<int>>(0);
  auto sawFinal = std::make_shared<std::atomic<bool>>(false);
  build(true);
  server.wrapper->SetEncryptedCallback([this, finalDrops, sawFinal](const void* data,
                                                                    size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length > 0 && bytes[0] == 20) *sawFinal = true;  // ChangeCipherSpec record
    if (*sawFinal && *finalDrops < 2) {
      ++*finalDrops;
      return;
    }
    client.wrapper->QueueReceived(static_cast<const char*>(data), static_cast<uint32_t>(length));
  });
  pinCorrectly();
  startBoth();
  ASSERT_TRUE(server.waitState(State::Connected));
  EXPECT_TRUE(client.waitState(State::Connected, 5s))
      << DTLSWrapper::StateName(client.wrapper->GetState());
  EXPECT_EQ(finalDrops->load(), 2);
}

TEST_F(DtlsLossTest, GarbageDatagramIsIgnoredOnAConnectedChannel) {
  build(true);
  pinCorrectly();
  startBoth();
  ASSERT_TRUE(server.waitState(State::Connected));
  ASSERT_TRUE(client.waitState(State::Connected));
  const std::string garbage = randomBytes(200);
  server.wrapper->QueueReceived(garbage.data(), static_cast<uint32_t>(garbage.size()));
  const std::string text = "still here";
  client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(server.waitFor([&] { return !server.received.empty(); }));
  EXPECT_EQ(server.wrapper->GetState(), State::Connected);
  EXPECT_EQ(server.received.front(), text);
}

// Datagrams that the kernel joined into one read (UDP receive offload) reach the channel
// through the link's receive path record by record: each decrypts as if it had come alone and
// in order. A STUN message or a nonce in a read is stepped over; bytes that are no record end
// the read, and what came before them still arrives.
// A receive path of `channel` fed by hand, as a receive thread feeds it; every record finds the
// channel idle (InlineIdleMicros 0 while it lives), so a pass's first one is decrypted at once.
struct HandFedPath {
  explicit HandFedPath(DTLSWrapper& channel) : path(channel) {
    skiffen::Tunables::InlineIdleMicros.Set(0);
  }
  ~HandFedPath() { skiffen::Tunables::InlineIdleMicros.Reset(); }
  void receive(const std::string& read) {
    path.Receive(read.data(), static_cast<uint32_t>(read.size()));
  }
  skiffen::NiceReceivePath path;
};

TEST_F(DtlsPairFixture, JoinedReadsReachTheChannelRecordByRecord) {
  constexpr size_t kCount = 40;
  std::vector<std::string> payloads;
  for (size_t i = 0; i < kCount; ++i) payloads.push_back(randomBytes(i % 5 == 4 ? 40 + i : 1100));
  // The server's datagrams reach the client only joined, as the test hands them over.
  const std::vector<std::string> datagrams = connectAndSealForHand(payloads);
  ASSERT_EQ(datagrams.size(), kCount) << "one datagram per record";
  const auto join = [&](size_t from, size_t to) {
    std::string read;
    for (size_t i = from; i < to; ++i) read += datagrams[i];
    return read;
  };
  std::string stun = {0x01, 0x01, 0x00, 0x08, 0x21, 0x12, static_cast<char>(0xA4), 0x42};
  stun += std::string(12, 'i') + std::string(8, 'a');

  skiffen::NiceReceivePath path(*client.wrapper);
  const auto receive = [&](const std::string& read) {
    path.Receive(read.data(), static_cast<uint32_t>(read.size()));
  };
  receive(join(0, 10));
  receive(join(10, 20) + stun);
  receive(join(20, 25) + std::string(skiffen::VirtualLink::kNonceSize, 'n'));
  receive(join(25, 30) + std::string(7, '\0'));
  receive(join(30, 32) + datagrams[32].substr(0, datagrams[32].size() / 2));
  for (size_t i = 33; i < kCount; ++i) receive(datagrams[i]);

  std::vector<std::string> expected = payloads;
  expected.erase(expected.begin() + 32);  // cut in half by the end of its read
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() >= expected.size(); }))
      << "client got " << client.received.size();
  {
    std::lock_guard<std::mutex> lock(client.mutex);
    EXPECT_EQ(client.received, expected);
  }
  EXPECT_EQ(path.CoalescedReads(), 5u);
  EXPECT_EQ(path.CoalescedRecords(), 32u);
  EXPECT_EQ(path.StunInReads(), 1u);
  EXPECT_EQ(path.RepeatedNonces(), 1u);
  EXPECT_EQ(path.SplitFaults(), 2u);
  EXPECT_EQ(client.wrapper->GetState(), State::Connected);
}

// The receive thread's pass between two polls is a WakeBurst: the records it reads (single
// ones and joined reads alike) are handed to the channel together when the pass ends, in order,
// and every kPassRecords records before that; a small record that starts a pass is not held
// (a quiet link's ping may be decrypted at once), and what is no record keeps its place.
TEST_F(DtlsPairFixture, AReceiveThreadsPassHandsItsRecordsOnTogetherAtItsEnd) {
  constexpr size_t kCount = 2 * skiffen::NiceReceivePath::kPassRecords + 30;
  std::vector<std::string> payloads;
  for (size_t i = 0; i < kCount; ++i) {
    // Records small enough that kPassRecords of them fit the pass's bytes.
    payloads.push_back(randomBytes(i == 0 || i % 9 == 4 ? 30 + i % 7 : 600));
  }
  const std::vector<std::string> datagrams = connectAndSealForHand(payloads);
  ASSERT_EQ(datagrams.size(), kCount) << "one datagram per record";

  HandFedPath fed(*client.wrapper);
  // Whatever the handshake left to the client's channel is done with (on a loaded machine its
  // last records can still be decrypting): a channel that is busy when the pass starts rightly
  // gathers the pass's first record with the rest, which this pass holds until it ends.
  ASSERT_TRUE(orvane::test::eventually([&] { return client.wrapper->DecryptParked(); }, 30s));
  {
    skiffen::WakeBurst pass;
    fed.receive(datagrams[0]);  // first of the pass, finding the channel idle: goes on at once
    ASSERT_TRUE(client.waitFor([&] { return client.received.size() == 1; }, 30s))
        << "the pass's first small record was held";
    fed.receive(datagrams[1]);
    fed.receive(datagrams[2] + datagrams[3] + datagrams[4]);  // a joined read, a small one in it
    fed.receive(datagrams[5]);
    fed.receive(std::string(skiffen::VirtualLink::kNonceSize, 'n'));  // a repeated nonce: dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.receivedCount(), 1u) << "records went on before the pass ended";
    EXPECT_EQ(fed.path.PassHandOffs(), 0u);
    // A long pass goes on every kPassRecords records.
    for (size_t i = 6; i < kCount; ++i) fed.receive(datagrams[i]);
    ASSERT_TRUE(client.waitFor(
        [&] { return client.received.size() >= 1 + 2 * skiffen::NiceReceivePath::kPassRecords; },
        30s))
        << client.receivedCount();
    EXPECT_EQ(fed.path.PassHandOffs(), 2u);
    EXPECT_LT(client.receivedCount(), kCount) << "the pass's rest went on before it ended";
  }
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() >= kCount; }, 30s)) << client.receivedCount();
  {
    std::lock_guard<std::mutex> lock(client.mutex);
    EXPECT_EQ(client.received, payloads);
  }
  EXPECT_EQ(fed.path.PassHandOffs(), 3u);
  EXPECT_EQ(fed.path.PassRecords(), kCount - 1);
  EXPECT_EQ(fed.path.RepeatedNonces(), 1u);

  // Outside a pass (the loop thread's reading) each read goes on by itself.
  const std::string text(900, 'x');
  server.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    fed.receive(server.sent.back());
  }
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() == kCount + 1; }, 30s))
      << client.receivedCount();
  EXPECT_EQ(fed.path.PassHandOffs(), 3u);
}

// Inside a receive thread's pass, the later pieces of a datagram larger than the MTU whose
// first piece the pass decrypted at once are decrypted at once too; the first record after
// them that is no piece of it joins the pass's gathering.
TEST_F(DtlsPairFixture, APassDecryptsThePiecesOfItsFirstDatagramAtOnce) {
  const std::vector<std::string> payloads = {PieceFrame(0x2000), PieceFrame(0x2000 | 13),
                                             PieceFrame(26), PieceFrame(0), PieceFrame(0)};
  const std::vector<std::string> datagrams = connectAndSealForHand(payloads);
  ASSERT_EQ(datagrams.size(), payloads.size()) << "one datagram per record";
  HandFedPath fed(*client.wrapper);
  ASSERT_TRUE(orvane::test::eventually([&] { return client.wrapper->DecryptParked(); }, 30s));
  {
    skiffen::WakeBurst pass;
    for (size_t i = 0; i < 3; ++i) {
      fed.receive(datagrams[i]);
      EXPECT_EQ(client.receivedCount(), i + 1) << "piece " << i << " held for the pass's end";
    }
    fed.receive(datagrams[3]);
    fed.receive(datagrams[4]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.receivedCount(), 3u) << "records after the pieces went on before the pass ended";
  }
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() == payloads.size(); }, 30s))
      << client.receivedCount();
  EXPECT_EQ(fed.path.PassHandOffs(), 1u);
  EXPECT_EQ(fed.path.PassRecords(), 2u);
  std::lock_guard<std::mutex> lock(client.mutex);
  EXPECT_EQ(client.received, payloads);
}

// Inside a receive thread's pass, the answer to what this thread just sent (an exchange's next
// turn) is decrypted at once while nothing is gathered; a record after it with no datagram of
// ours before it joins the pass's gathering.
TEST_F(DtlsPairFixture, APassDecryptsTheAnswerToWhatItJustSentAtOnce) {
  const std::vector<std::string> payloads = {PieceFrame(0), PieceFrame(0), PieceFrame(0)};
  const std::vector<std::string> datagrams = connectAndSealForHand(payloads);
  ASSERT_EQ(datagrams.size(), payloads.size()) << "one datagram per record";
  HandFedPath fed(*client.wrapper);
  // Turns are told apart only where not everything goes in place.
  skiffen::Tunables::InlineIdleMicros.Set(2000);
  ASSERT_TRUE(orvane::test::eventually([&] { return client.wrapper->DecryptParked(); }, 30s));
  const std::string request = PieceFrame(0);
  {
    skiffen::WakeBurst pass;
    fed.receive(datagrams[0]);
    EXPECT_EQ(client.receivedCount(), 1u) << "the pass's first record";
    client.wrapper->Encrypt(request.data(), static_cast<uint32_t>(request.size()));
    fed.receive(datagrams[1]);
    EXPECT_EQ(client.receivedCount(), 2u) << "the answer held for the pass's end";
    fed.receive(datagrams[2]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.receivedCount(), 2u) << "a record after the answer went on before the pass ended";
  }
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() == payloads.size(); }, 30s))
      << client.receivedCount();
  EXPECT_EQ(fed.path.PassHandOffs(), 1u);
  EXPECT_EQ(fed.path.PassRecords(), 1u);
  std::lock_guard<std::mutex> lock(client.mutex);
  EXPECT_EQ(client.received, payloads);
}

// A record that a pass offered to the busy channel at once and then gathered counts once: an
// exchange whose answers each come alone in a pass makes the channel idle from its third turn,
// as it does outside passes.
TEST_F(DtlsPairFixture, AnExchangeAcrossPassesMakesABusyChannelIdleFromItsThirdTurn) {
  constexpr size_t kCount = 6;
  const std::vector<std::string> payloads(kCount, PieceFrame(0));
  skiffen::Tunables::DecryptIdleMilli.Set(0);  // the thread never parks: no parked budget
  const std::vector<std::string> datagrams = connectAndSealForHand(payloads);
  ASSERT_EQ(datagrams.size(), kCount) << "one datagram per record";
  HandFedPath fed(*client.wrapper);
  skiffen::Tunables::InlineIdleMicros.Set(2000);
  skiffen::Tunables::InlineBusyMicros.Set(60u * 1000 * 1000);
  skiffen::Tunables::InlineBurstPackets.Set(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a quiet spell
  const std::string request = PieceFrame(0);
  // Each record in a pass of its own: whether it went on before the pass ended.
  const auto passOf = [&](size_t i, bool answered) {
    if (answered) client.wrapper->Encrypt(request.data(), static_cast<uint32_t>(request.size()));
    bool atOnce;
    {
      skiffen::WakeBurst pass;
      fed.receive(datagrams[i]);
      atOnce = client.receivedCount() == i + 1;
    }
    EXPECT_TRUE(client.waitFor([&] { return client.received.size() == i + 1; }, 30s));
    return atOnce;
  };
  EXPECT_TRUE(passOf(0, false)) << "after a quiet spell";
  skiffen::Tunables::InlineIdleMicros.Set(60u * 1000 * 1000);  // no spell is quiet from here
  EXPECT_FALSE(passOf(1, false)) << "close to the one before: the channel is busy";
  const std::vector<bool> turns = {false, false, true, true};
  for (size_t turn = 0; turn < turns.size(); ++turn) {
    EXPECT_EQ(passOf(2 + turn, true), turns[turn]) << "turn " << turn;
  }
  std::lock_guard<std::mutex> lock(client.mutex);
  EXPECT_EQ(client.received, payloads);
}

class DtlsInPlaceTest : public DtlsPairFixture {
 protected:
  // Every datagram handed in place may be decrypted in place, however close to the one before.
  void SetUp() override { skiffen::Tunables::InlineIdleMicros.Set(0); }
  void TearDown() override {
    DtlsPairFixture::TearDown();
    skiffen::Tunables::ResetDefaults();
  }
  void connect() {
    build(true);
    pinCorrectly();
    startBoth();
    ASSERT_TRUE(server.waitState(State::Connected));
    ASSERT_TRUE(client.waitState(State::Connected));
  }
  // Sends records one by one until the server decrypts one in place. Its decrypt thread
  // has nothing to do from then on while every datagram is handed in place, so the next one
  // is decrypted in place too.
  void settleInPlace() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.wrapper->DecryptedInPlace() == 0 && std::chrono::steady_clock::now() < deadline) {
      const size_t before = [&] {
        std::lock_guard<std::mutex> lock(server.mutex);
        return server.received.size();
      }();
      const std::string text = "settle";
      client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
      ASSERT_TRUE(server.waitFor([&] { return server.received.size() > before; }, 30s));
    }
    ASSERT_GT(server.wrapper->DecryptedInPlace(), 0u);
  }
  // Every record the server receives is handed in place and comes close to the one before it
  // (the burst limit 1), but for a quiet spell of 2 ms; its decrypt thread never parks, so no
  // parked budget applies. Then connects.
  void connectWithEveryRecordClose() {
    toServerInPlace = [](size_t) { return true; };
    skiffen::Tunables::DecryptIdleMilli.Set(0);
    skiffen::Tunables::InlineIdleMicros.Set(2000);
    skiffen::Tunables::InlineBusyMicros.Set(kMinuteMicros);
    skiffen::Tunables::InlineBurstPackets.Set(1);
    connect();
  }
  // The client sends `frame`; true once the server has it.
  bool sendToServer(const std::string& frame) {
    const size_t before = server.receivedCount();
    client.wrapper->Encrypt(frame.data(), static_cast<uint32_t>(frame.size()));
    return server.waitFor([&] { return server.received.size() > before; }, 30s);
  }
  // Sends `frame` after quiet spells until the server decrypts one in place; from then on no
  // spell is quiet.
  void firstInPlaceAfterAQuietSpell(const std::string& frame) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.wrapper->DecryptedInPlace() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(sendToServer(frame));
    }
    ASSERT_EQ(server.wrapper->DecryptedInPlace(), 1u);
    skiffen::Tunables::InlineIdleMicros.Set(kMinuteMicros);
  }
  static constexpr uint32_t kMinuteMicros = 60u * 1000 * 1000;
};

// Datagrams handed in place and queued ones interleave: each in-place one that finds the
// decrypt thread busy or others queued waits its turn, so the frames keep the datagrams'
// order; those decrypted in place are delivered on the receiving thread.
TEST_F(DtlsInPlaceTest, MixedInPlaceAndQueuedDatagramsArriveInOrder) {
  // Every seventh datagram (the handshake's included) goes to the queue.
  toServerInPlace = [](size_t index) { return index % 7 != 0; };
  connect();
  constexpr int kCount = 3000;
  server.wrapper->SetQueueLimit(kCount);
  std::string expected;
  for (int i = 0; i < kCount; ++i) {
    const std::string text = "f" + std::to_string(i) + ";";
    expected += text;
    client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  }
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() >= size_t(kCount); }, 30s))
      << server.received.size();
  // Once the decrypt thread has caught up, datagrams are decrypted in place again.
  if (server.wrapper->DecryptedInPlace() == 0) {
    settleInPlace();
    std::lock_guard<std::mutex> lock(server.mutex);
    for (size_t i = kCount; i < server.received.size(); ++i) expected += "settle";
  }
  std::lock_guard<std::mutex> lock(server.mutex);
  std::string all;
  for (auto& r : server.received) all += r;
  EXPECT_EQ(all, expected);
  const auto here =
      std::count(server.receivedOn.begin(), server.receivedOn.end(), std::this_thread::get_id());
  EXPECT_EQ(static_cast<uint64_t>(here), server.wrapper->DecryptedInPlace());
  EXPECT_EQ(server.wrapper->QueueDrops(), 0u);
}

// Before the handshake is done nothing is decrypted in place: the decrypt thread runs the
// handshake, and the channel connects as with queued datagrams.
TEST_F(DtlsInPlaceTest, HandshakeDatagramsGoThroughTheDecryptThread) {
  toServerInPlace = [](size_t) { return true; };
  connect();
  EXPECT_EQ(server.wrapper->DecryptedInPlace(), 0u);
  const std::string text = "first";
  client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(server.waitFor([&] { return !server.received.empty(); }, 30s));
  EXPECT_EQ(server.received.front(), text);
}

// Stop returns only once a decryption running on a caller's thread has delivered its frame:
// the link that callback reaches may go right after Stop.
TEST_F(DtlsInPlaceTest, StopWaitsForAnInPlaceDecryption) {
  toServerInPlace = [](size_t) { return true; };
  connect();
  settleInPlace();
  const uint64_t inPlace = server.wrapper->DecryptedInPlace();
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool entered = false;
  bool open = false;
  server.wrapper->SetDecryptedCallback([&](std::unique_ptr<skiffen::TapFrame>) {
    std::unique_lock<std::mutex> lock(gateMutex);
    entered = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return open; });
  });
  const std::string text = "held";
  std::thread receiver(
      [&] { client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size())); });
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateCv.wait_for(lock, 30s, [&] { return entered; }));
  }
  EXPECT_EQ(server.wrapper->DecryptedInPlace(), inPlace + 1);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.wrapper->Stop(false);
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "Stop returned while the in-place callback still ran";
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
    gateCv.notify_all();
  }
  receiver.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

enum class EndedBy { Stop, Destroy };
struct OwnCallbackCase {
  const char* name;
  EndedBy by;
  bool inPlace;    // the datagram is decrypted on the receiving thread, not the decrypt thread
  bool peerClose;  // the state callback (the peer's close notify) ends it, not a frame's
};

class DtlsOwnCallbackTest : public DtlsInPlaceTest,
                            public ::testing::WithParamInterface<OwnCallbackCase> {
 protected:
  // Runs in the child of the death test: the server's own callback stops or destroys it.
  void EndFromOwnCallback(const OwnCallbackCase& c) {
    spdlog::set_default_logger(spdlog::stderr_logger_mt("own-callback"));
    if (c.inPlace) {
      toServerInPlace = [](size_t) { return true; };
    } else {
      // Never decrypted on the receiving thread, even while the decrypt thread is parked.
      skiffen::Tunables::ParkedDecryptRecords.Set(0);
    }
    connect();
    if (c.inPlace) settleInPlace();
    const auto end = [this, by = c.by] {
      if (by == EndedBy::Stop) {
        server.wrapper->Stop(false);
      } else {
        server.wrapper.reset();
      }
    };
    {
      std::lock_guard<std::mutex> lock(server.mutex);
      if (c.peerClose) {
        server.afterState = [end](State s) {
          if (s == State::Disconnected || s == State::Failed) end();
        };
      } else {
        server.afterFrame = end;
      }
    }
    if (c.peerClose) {
      client.wrapper->Stop(true);  // its close notify ends the server's channel
    } else {
      client.wrapper->Encrypt("last", 4);
    }
    // In place the callback ran inside the call above; otherwise the decrypt thread runs it.
    std::this_thread::sleep_for(20s);
  }
};

// No callback of the receive path may stop or destroy its own channel: that would free the
// session under the decrypt thread or the thread decrypting in place, or wait for itself.
// The process ends at once with a line that says so instead of going on into a use after
// free or a hang.
TEST_P(DtlsOwnCallbackTest, EndingTheChannelFromItsOwnCallbackAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(EndFromOwnCallback(GetParam()),
               "P2P: (stopped|destroyed) on a thread running the channel's own callback");
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, DtlsOwnCallbackTest,
    ::testing::Values(OwnCallbackCase{"StopOnDecryptThread", EndedBy::Stop, false, false},
                      OwnCallbackCase{"DestroyOnDecryptThread", EndedBy::Destroy, false, false},
                      OwnCallbackCase{"DestroyOnPeerCloseOnDecryptThread", EndedBy::Destroy, false,
                                      true},
                      OwnCallbackCase{"StopInPlace", EndedBy::Stop, true, false},
                      OwnCallbackCase{"DestroyInPlace", EndedBy::Destroy, true, false},
                      OwnCallbackCase{"DestroyOnPeerCloseInPlace", EndedBy::Destroy, true, true}),
    [](const ::testing::TestParamInfo<OwnCallbackCase>& info) { return info.param.name; });

// With a quiet-spell rule (busy spacing at the quiet spell), datagrams that follow each other
// closely all go to the decrypt thread, in order; one after a quiet spell is decrypted in
// place again.
TEST_F(DtlsInPlaceTest, OnlyADatagramAfterAQuietSpellIsDecryptedInPlace) {
  toServerInPlace = [](size_t) { return true; };
  skiffen::Tunables::InlineIdleMicros.Set(60u * 1000 * 1000);  // a minute
  skiffen::Tunables::InlineBusyMicros.Set(60u * 1000 * 1000);
  connect();
  constexpr int kCount = 200;
  std::string expected;
  for (int i = 0; i < kCount; ++i) {
    const std::string text = "q" + std::to_string(i) + ";";
    expected += text;
    client.wrapper->Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  }
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() >= size_t(kCount); }, 30s));
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    std::string all;
    for (auto& r : server.received) all += r;
    EXPECT_EQ(all, expected);
    EXPECT_EQ(
        std::count(server.receivedOn.begin(), server.receivedOn.end(), std::this_thread::get_id()),
        0);
  }
  EXPECT_EQ(server.wrapper->DecryptedInPlace(), 0u);
  // 2 ms of quiet before each: once the decrypt thread is done, one is decrypted here.
  skiffen::Tunables::InlineIdleMicros.Set(2000);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server.wrapper->DecryptedInPlace() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    const size_t before = [&] {
      std::lock_guard<std::mutex> lock(server.mutex);
      return server.received.size();
    }();
    client.wrapper->Encrypt("later", 5);
    ASSERT_TRUE(server.waitFor([&] { return server.received.size() > before; }, 30s));
  }
  EXPECT_EQ(server.wrapper->DecryptedInPlace(), 1u);
  std::lock_guard<std::mutex> lock(server.mutex);
  EXPECT_EQ(server.receivedOn.back(), std::this_thread::get_id());
}

// The pieces of a datagram larger than the MTU follow its first: once the first is decrypted
// in place, the rest are too, however close behind it; a whole packet close behind them counts
// as the burst's next packet and goes to the decrypt thread.
TEST_F(DtlsInPlaceTest, TheNextPiecesOfADatagramFollowItsFirstInPlace) {
  connectWithEveryRecordClose();
  // The first piece, after a quiet spell; from here on only following it keeps a piece here.
  firstInPlaceAfterAQuietSpell(PieceFrame(0x2000));
  for (const uint16_t field : {0x2000 | 13, 0x2000 | 26, 39}) {
    ASSERT_TRUE(sendToServer(PieceFrame(field)));
  }
  EXPECT_EQ(server.wrapper->DecryptedInPlace(), 4u);
  ASSERT_TRUE(sendToServer(PieceFrame(0)));
  EXPECT_EQ(server.wrapper->DecryptedInPlace(), 4u);
  std::lock_guard<std::mutex> lock(server.mutex);
  const auto& on = server.receivedOn;
  ASSERT_GE(on.size(), 5u);
  for (size_t i = on.size() - 5; i + 1 < on.size(); ++i) {
    EXPECT_EQ(on[i], std::this_thread::get_id()) << "piece " << i;
  }
  EXPECT_NE(on.back(), std::this_thread::get_id()) << "the whole packet after them";
}

// Records close together make the channel busy; an exchange (each record coming after one
// datagram of ours) makes it idle again from its third turn, however close the records come.
// A datagram sent in pieces is one; two sent between records are no exchange.
TEST_F(DtlsInPlaceTest, AnExchangeMakesABusyChannelIdleAgainFromItsThirdTurn) {
  connectWithEveryRecordClose();
  firstInPlaceAfterAQuietSpell(PieceFrame(0));
  const auto answer = [&](const std::vector<std::string>& frames) {
    for (const std::string& f : frames) {
      server.wrapper->Encrypt(f.data(), static_cast<uint32_t>(f.size()));
    }
  };
  struct Turns {
    const char* name;
    std::vector<std::string> answer;
    std::vector<bool> inPlace;
  };
  const std::vector<Turns> cases = {
      {"two datagrams between records", {PieceFrame(0), PieceFrame(0)}, {false, false, false}},
      {"one datagram in three pieces",
       {PieceFrame(0x2000), PieceFrame(0x2000 | 13), PieceFrame(26)},
       {false, false, true, true}},
      {"one datagram", {PieceFrame(0)}, {false, false, true, true}},
  };
  for (const Turns& c : cases) {
    // A close record with nothing of ours before it: the channel is busy.
    uint64_t here = server.wrapper->DecryptedInPlace();
    ASSERT_TRUE(sendToServer(PieceFrame(0)));
    ASSERT_EQ(server.wrapper->DecryptedInPlace(), here) << c.name;
    for (size_t turn = 0; turn < c.inPlace.size(); ++turn) {
      answer(c.answer);
      ASSERT_TRUE(sendToServer(PieceFrame(0)));
      here += c.inPlace[turn] ? 1 : 0;
      EXPECT_EQ(server.wrapper->DecryptedInPlace(), here) << c.name << ", turn " << turn;
    }
  }
}

struct LengthCase {
  bool useDtls;
  uint32_t length;
  bool dropped;
};

class DtlsInputLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DtlsInputLengthTest, InputThatCannotBeARecordIsDroppedAndCounted) {
  const LengthCase c = GetParam();
  DTLSWrapper wrapper("P2P");
  wrapper.useDtls = c.useDtls;
  std::vector<char> data(c.length + 1, 'x');
  EXPECT_NO_THROW(wrapper.QueueReceived(data.data(), c.length));
  EXPECT_EQ(wrapper.DroppedInputs(), c.dropped ? 1u : 0u)
      << (c.useDtls ? "DTLS" : "TLS") << " input of " << c.length << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, DtlsInputLengthTest,
    ::testing::Values(LengthCase{true, 0, true}, LengthCase{true, 1, true},
                      LengthCase{true, 2, true}, LengthCase{true, 12, true},
                      LengthCase{true, 13, false}, LengthCase{true, 9216, false},
                      LengthCase{true, 9217, true}, LengthCase{true, 70000, true},
                      LengthCase{false, 0, true}, LengthCase{false, 1, false},
                      LengthCase{false, 9216, false}, LengthCase{false, 9217, true}));

// Datagrams of one read are queued together: those that cannot be records are dropped as
// such, those beyond the queue's limit as a full queue, each counted once.
TEST(DtlsWrapperQueue, DatagramsOfOneReadAreQueuedUpToTheLimit) {
  DTLSWrapper wrapper("P2P");
  wrapper.SetQueueLimit(3);
  const std::vector<char> record(100, 'r');
  const std::vector<char> tiny(5, 't');
  const std::vector<DTLSWrapper::Datagram> read = {{record.data(), 100}, {tiny.data(), 5},
                                                   {record.data(), 100}, {record.data(), 100},
                                                   {record.data(), 100}, {record.data(), 100}};
  wrapper.QueueReceivedMany(read.data(), read.size());
  EXPECT_EQ(wrapper.DroppedInputs(), 1u);
  EXPECT_EQ(wrapper.QueueDrops(), 2u);
  wrapper.QueueReceivedMany(read.data(), 1);
  EXPECT_EQ(wrapper.QueueDrops(), 3u) << "the queue is still full";
  wrapper.Stop(false);
  wrapper.QueueReceivedMany(read.data(), read.size());
  EXPECT_EQ(wrapper.QueueDrops(), 3u) << "a stopped channel ignores input";
  EXPECT_EQ(wrapper.DroppedInputs(), 1u);
}

// A peer that sends a flood of inputs that cannot be records leaves the first line and one per
// kLogEvery after it, each with the count so far: not one line per input.
TEST(DtlsWrapperQueue, AFloodOfInputsThatCannotBeRecordsLeavesOneLinePerThousand) {
  DTLSWrapper wrapper("P2P");
  const char tiny[4] = {};
  std::vector<std::string> lines;
  {
    skiffen::test::LogCapture log;
    for (uint64_t i = 0; i < 2 * skiffen::kLogEvery + 10; ++i) wrapper.QueueReceived(tiny, 4);
    for (const auto& line : log.Lines()) {
      if (line.text.find("cannot be a record") != std::string::npos) lines.push_back(line.text);
    }
  }
  EXPECT_EQ(wrapper.DroppedInputs(), 2 * skiffen::kLogEvery + 10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("(1 so far)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("(1025 so far)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("(2049 so far)"), std::string::npos) << lines[2];
}

TEST(DtlsWrapperQueue, ACountThatJumpsIsLoggedWhenItPassesALoggedOccurrence) {
  EXPECT_TRUE(skiffen::LogPacketFailuresIn(0, 1));
  EXPECT_TRUE(skiffen::LogPacketFailuresIn(0, 5));
  EXPECT_FALSE(skiffen::LogPacketFailuresIn(1, 1024));
  EXPECT_TRUE(skiffen::LogPacketFailuresIn(1024, 1025));
  EXPECT_TRUE(skiffen::LogPacketFailuresIn(1000, 1100));
  EXPECT_FALSE(skiffen::LogPacketFailuresIn(1025, 2048));
  EXPECT_FALSE(skiffen::LogPacketFailuresIn(7, 7));
}

TEST(DtlsWrapperLifecycle, StartStopOrderIsHarmless) {
  DTLSWrapper wrapper("P2P");
  std::atomic<int> sends{0};
  std::vector<State> states;
  wrapper.SetEncryptedCallback([&](const void*, size_t) { sends++; });
  wrapper.SetDecryptedCallback([](std::unique_ptr<skiffen::TapFrame>) {});
  wrapper.SetStateCallback([&](State s) { states.push_back(s); });
  ASSERT_TRUE(wrapper.InitContext());
  wrapper.Start();
  const int afterFirstStart = sends.load();
  EXPECT_GT(afterFirstStart, 0) << "the client's first flight leaves in Start";
  wrapper.Start();  // a second Start does nothing
  EXPECT_EQ(sends.load(), afterFirstStart);
  wrapper.Stop(false);
  wrapper.Stop(false);  // harmless
  wrapper.Start();      // never after Stop
  const char text[] = "late";
  wrapper.Encrypt(text, sizeof(text));  // nothing after Stop
  EXPECT_EQ(sends.load(), afterFirstStart);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), State::Connecting);
  EXPECT_EQ(wrapper.GetState(), State::Failed) << "a channel that never connected ends Failed";
}

TEST(DtlsWrapperLifecycle, StartWithoutContextFails) {
  DTLSWrapper wrapper("P2P");
  wrapper.SetEncryptedCallback([](const void*, size_t) {});
  wrapper.SetStateCallback([](State) {});
  wrapper.Start();
  EXPECT_EQ(wrapper.GetState(), State::Failed);
}

TEST(DtlsWrapperState, Names) {
  EXPECT_EQ(DTLSWrapper::StateName(State::Disconnected), "Disconnected");
  EXPECT_EQ(DTLSWrapper::StateName(State::Connecting), "Connecting");
  EXPECT_EQ(DTLSWrapper::StateName(State::Connected), "Connected");
  EXPECT_EQ(DTLSWrapper::StateName(State::Failed), "Failed");
  EXPECT_EQ(DTLSWrapper::StateName(static_cast<State>(4)), "unknown");
}

TEST(DtlsCertificate, SelfSignedLinkCertificate) {
  const CertificateInfo info = GenerateCertificate("P2P");
  X509* x = info.x509.get();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_version(x), 0) << "version 1 certificate";
  char subject[64] = {0}, issuer[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, subject, sizeof(subject));
  X509_NAME_get_text_by_NID(X509_get_issuer_name(x), NID_commonName, issuer, sizeof(issuer));
  EXPECT_STREQ(subject, "P2P");
  EXPECT_STREQ(issuer, "P2P");
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_EQ(BN_num_bits(serial), 64) << "64-bit serial with its top bit set";
  BN_free(serial);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(info.key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(info.key.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(info.key.get(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(x, info.key.get()), 1);
}

TEST(DtlsCertificate, FingerprintIsUpperCaseSha256PairsOfTheDerForm) {
  const CertificateInfo info = GenerateCertificate("RELAY");
  ASSERT_EQ(info.fingerprint.size(), 95u);
  unsigned char* der = nullptr;
  const int derLength = i2d_X509(info.x509.get(), &der);
  ASSERT_GT(derLength, 0);
  unsigned char digest[32];
  unsigned int digestLength = 0;
  EVP_Digest(der, static_cast<size_t>(derLength), digest, &digestLength, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string expected;
  char hex[4];
  for (unsigned i = 0; i < digestLength; ++i) {
    std::snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", digest[i]);
    expected += hex;
  }
  EXPECT_EQ(info.fingerprint, expected);
  EXPECT_EQ(GenerateFingerprint(info.x509.get()), info.fingerprint);
  EXPECT_NE(GenerateCertificate("RELAY").fingerprint, info.fingerprint) << "a fresh key each time";
}

TEST(DtlsCertificate, FingerprintOfNothingThrows) {
  EXPECT_THROW(GenerateFingerprint(nullptr), std::runtime_error);
}

// Counts this process's threads named `name`.
size_t ThreadsNamed(const std::string& name) {
  const auto names = testsupport::ThreadNames();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// Polls `done` for up to 10 s.
template <typename Done>
bool PollUntil(Done done) {
  return orvane::test::eventually(done, 10s);
}

// An idle channel's decrypt thread ends (its frame cache with it), and the next input starts
// it again, whether it was queued or met a caller decrypting in place: nothing is lost or
// reordered across the pauses, and Stop of a parked channel ends it as the thread would have.
TEST_P(DtlsPairTest, AnIdleDecryptThreadEndsAndTheNextInputStartsItAgain) {
  // No burst is decrypted in place on a parked channel: on a loaded machine a round's records
  // may come more than the idle time apart, and each would then fit a new in-place budget, so
  // the thread would never start again.
  struct IdleGuard {
    IdleGuard() {
      skiffen::Tunables::DecryptIdleMilli.Set(50);
      skiffen::Tunables::ParkedDecryptRecords.Set(0);
    }
    ~IdleGuard() {
      skiffen::Tunables::DecryptIdleMilli.Reset();
      skiffen::Tunables::ParkedDecryptRecords.Reset();
    }
  } idle;
  toServerInPlace = [](size_t index) { return index % 2 == 0; };
  build(GetParam());
  pinCorrectly();
  startBoth();
  ASSERT_TRUE(server.waitState(State::Connected));
  ASSERT_TRUE(client.waitState(State::Connected));
  std::string expectClient, expectServer;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(PollUntil([&] {
      return server.wrapper->DecryptParked() && client.wrapper->DecryptParked();
    })) << "round "
        << round << ": the decrypt threads never parked";
    // A parked thread has returned; it leaves the process's list a moment later.
    EXPECT_TRUE(PollUntil([] { return ThreadsNamed("dtls-decrypt") == 0; })) << "round " << round;
    for (int i = 0; i < 200; ++i) {
      const std::string toClient = randomBytes(1 + (i * 37) % 1400);
      const std::string toServer = randomBytes(1 + (i * 53) % 1400);
      expectClient += toClient;
      expectServer += toServer;
      server.wrapper->Encrypt(toClient.data(), static_cast<uint32_t>(toClient.size()));
      client.wrapper->Encrypt(toServer.data(), static_cast<uint32_t>(toServer.size()));
    }
    const auto bytes = [](Side& side) {
      size_t n = 0;
      for (const auto& s : side.received) n += s.size();
      return n;
    };
    ASSERT_TRUE(client.waitFor([&] { return bytes(client) >= expectClient.size(); }))
        << "round " << round;
    ASSERT_TRUE(server.waitFor([&] { return bytes(server) >= expectServer.size(); }))
        << "round " << round;
  }
  {
    std::lock_guard<std::mutex> a(client.mutex);
    std::lock_guard<std::mutex> b(server.mutex);
    std::string gotClient, gotServer;
    for (const auto& s : client.received) gotClient += s;
    for (const auto& s : server.received) gotServer += s;
    EXPECT_TRUE(gotClient == expectClient) << "the client's frames lost or reordered";
    EXPECT_TRUE(gotServer == expectServer) << "the server's frames lost or reordered";
  }
  EXPECT_GE(server.wrapper->DecryptParks(), 3u);
  EXPECT_GE(client.wrapper->DecryptParks(), 3u);

  ASSERT_TRUE(PollUntil(
      [&] { return server.wrapper->DecryptParked() && client.wrapper->DecryptParked(); }));
  client.wrapper->Stop(true);
  server.wrapper->Stop(true);
  // The end is reported as the thread reports it when the channel stops under it: the
  // client's own stop as Disconnected; the server may first meet the client's close notify,
  // which ends the channel in order (Disconnected) and any later alert fails it.
  for (Side* side : {&server, &client}) {
    const std::vector<State> states = side->statesSeen();
    const auto connected = std::find(states.begin(), states.end(), State::Connected);
    EXPECT_NE(std::find_if(connected, states.end(),
                           [](State s) { return s == State::Disconnected || s == State::Failed; }),
              states.end())
        << (side == &server ? "server" : "client") << " never heard that the channel ended";
  }
}

// A connected pair whose server has opened one record and parked its decrypt thread; the
// budget's window (the idle time) then outlasts the test. Tunables go back to their defaults
// after each test.
class DtlsParkedFixture : public DtlsPairFixture {
 protected:
  void TearDown() override {
    DtlsPairFixture::TearDown();
    skiffen::Tunables::ResetDefaults();
  }
  void ConnectAndPark() {
    skiffen::Tunables::DecryptIdleMilli.Set(30);
    build(true);
    pinCorrectly();
    startBoth();
    ASSERT_TRUE(server.waitState(State::Connected));
    ASSERT_TRUE(client.waitState(State::Connected));
    // One record first, so that both sides seal and open their own records.
    client.wrapper->Encrypt("first", 5);
    ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 1; }));
    ASSERT_TRUE(PollUntil([&] { return server.wrapper->DecryptParked(); }));
    skiffen::Tunables::DecryptIdleMilli.Set(60u * 1000);
  }
};

// How a burst reaches a channel whose decrypt thread is parked: datagram by datagram, all in
// one read, or datagram by datagram through the in-place path of small records.
enum class BurstEntry { Queued, OneRead, InPlace };

struct ParkedBurstCase {
  const char* name;
  BurstEntry entry;
  size_t records;
  // Whether the burst fits the parked budget: all of it is decrypted by the receiving thread
  // and the decrypt thread stays parked; otherwise the thread starts and takes the rest.
  bool fits;
};

std::ostream& operator<<(std::ostream& out, const ParkedBurstCase& c) { return out << c.name; }

class DtlsParkedBurstTest : public DtlsParkedFixture,
                            public ::testing::WithParamInterface<ParkedBurstCase> {
 protected:
  static constexpr uint32_t kBudget = 64;
  void SetUp() override {
    skiffen::Tunables::ParkedDecryptRecords.Set(kBudget);
    // Every record of a burst comes close to the one before it, however slowly the test
    // runs: all of them are charged to the budget.
    skiffen::Tunables::InlineIdleMicros.Set(60u * 1000 * 1000);
    skiffen::Tunables::InlineBusyMicros.Set(60u * 1000 * 1000);
  }
};

// A short burst on an idle link (a link test's echoes: records of 1,000 bytes, beyond the
// small ones decrypted in place anyway) is decrypted where it arrives, in order, and leaves
// the decrypt thread parked; a longer one starts the thread, which takes the rest in order.
TEST_P(DtlsParkedBurstTest, ABurstOnAParkedChannelStaysOnTheReceivingThreadWithinTheBudget) {
  const ParkedBurstCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ConnectAndPark());
  const uint64_t parks = server.wrapper->DecryptParks();
  const uint64_t inPlaceBefore = server.wrapper->DecryptedInPlace();

  holdClientDatagrams = true;
  std::vector<std::string> expected;
  for (size_t i = 0; i < c.records; ++i) {
    std::string payload = "burst " + std::to_string(i) + ";";
    payload.resize(1000, static_cast<char>('a' + i % 26));
    expected.push_back(payload);
    client.wrapper->Encrypt(payload.data(), static_cast<uint32_t>(payload.size()));
  }
  std::vector<std::string> datagrams;
  {
    std::lock_guard<std::mutex> lock(client.mutex);
    datagrams.swap(heldClientDatagrams);
  }
  ASSERT_EQ(datagrams.size(), c.records);
  if (c.entry == BurstEntry::OneRead) {
    std::vector<DTLSWrapper::Datagram> read;
    for (const auto& d : datagrams) read.push_back({d.data(), static_cast<uint32_t>(d.size())});
    server.wrapper->QueueReceivedMany(read.data(), read.size());
  } else {
    for (const auto& d : datagrams) {
      if (c.entry == BurstEntry::Queued) {
        server.wrapper->QueueReceived(d.data(), static_cast<uint32_t>(d.size()));
      } else {
        server.wrapper->DecryptHereIfIdle(d.data(), static_cast<uint32_t>(d.size()));
      }
    }
  }
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == c.records + 1; }, 30s))
      << server.received.size();
  std::lock_guard<std::mutex> lock(server.mutex);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), server.received.begin() + 1))
      << "records lost or reordered";
  const auto here = static_cast<size_t>(std::count(
      server.receivedOn.begin() + 1, server.receivedOn.end(), std::this_thread::get_id()));
  EXPECT_EQ(server.wrapper->DecryptedInPlace() - inPlaceBefore, here);
  if (c.fits) {
    EXPECT_EQ(here, c.records) << "records of a short burst went to the decrypt thread";
    EXPECT_TRUE(server.wrapper->DecryptParked()) << "a short burst started the decrypt thread";
    EXPECT_EQ(server.wrapper->DecryptParks(), parks);
  } else {
    if (c.entry == BurstEntry::InPlace) {
      // Once the budget is spent the next record starts the thread and is decrypted there;
      // later records that find its queue empty are decrypted where they arrive again, as on
      // any link whose thread runs, so only the record past the budget is bound.
      EXPECT_NE(server.receivedOn[kBudget + 1], std::this_thread::get_id())
          << "the record past the parked budget was decrypted in place";
    } else {
      EXPECT_LE(here, size_t{kBudget});
    }
    EXPECT_FALSE(server.wrapper->DecryptParked()) << "a long burst left the decrypt thread parked";
  }
  EXPECT_EQ(server.wrapper->QueueDrops(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DtlsParkedBurstTest,
    ::testing::Values(ParkedBurstCase{"ShortQueued", BurstEntry::Queued, 40, true},
                      ParkedBurstCase{"ShortInOneRead", BurstEntry::OneRead, 40, true},
                      ParkedBurstCase{"ShortInPlace", BurstEntry::InPlace, 40, true},
                      ParkedBurstCase{"LongQueued", BurstEntry::Queued, 300, false},
                      ParkedBurstCase{"LongInOneRead", BurstEntry::OneRead, 300, false},
                      ParkedBurstCase{"LongInPlace", BurstEntry::InPlace, 300, false}),
    [](const ::testing::TestParamInfo<ParkedBurstCase>& info) { return info.param.name; });

// Records that each find a parked channel idle (a ping every few milliseconds) are decrypted
// where they arrive and leave the thread parked, however many come and whatever the budget:
// the budget bounds only records that come close together.
struct ParkedQuietCase {
  const char* name;
  uint32_t budget;
  // The quiet spell and the busy spacing; the records are spaced 3 ms apart.
  uint32_t idleMicros;
  uint32_t busyMicros;
  size_t records;
  bool staysParked;
};

std::ostream& operator<<(std::ostream& out, const ParkedQuietCase& c) { return out << c.name; }

class DtlsParkedQuietTest : public DtlsParkedFixture,
                            public ::testing::WithParamInterface<ParkedQuietCase> {};

TEST_P(DtlsParkedQuietTest, RecordsThatFindTheChannelIdleAreNotChargedToTheParkedBudget) {
  const ParkedQuietCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ConnectAndPark());
  skiffen::Tunables::ParkedDecryptRecords.Set(c.budget);
  skiffen::Tunables::InlineIdleMicros.Set(c.idleMicros);
  skiffen::Tunables::InlineBusyMicros.Set(c.busyMicros);
  // Every close record after the first is charged.
  skiffen::Tunables::InlineBurstPackets.Set(1);
  const uint64_t parks = server.wrapper->DecryptParks();

  holdClientDatagrams = true;
  for (size_t i = 0; i < c.records; ++i) {
    std::string payload = "ping " + std::to_string(i) + ";";
    payload.resize(i % 2 == 0 ? 56 : 1300, 'p');
    client.wrapper->Encrypt(payload.data(), static_cast<uint32_t>(payload.size()));
    std::string datagram;
    {
      std::lock_guard<std::mutex> lock(client.mutex);
      ASSERT_EQ(heldClientDatagrams.size(), 1u);
      datagram = std::move(heldClientDatagrams.front());
      heldClientDatagrams.clear();
    }
    // At least the spacing apart: a slow machine only spaces them wider.
    std::this_thread::sleep_for(3ms);
    server.wrapper->DecryptHereIfIdle(datagram.data(), static_cast<uint32_t>(datagram.size()));
  }
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == c.records + 1; }, 30s));
  std::lock_guard<std::mutex> lock(server.mutex);
  const auto here = static_cast<size_t>(std::count(
      server.receivedOn.begin() + 1, server.receivedOn.end(), std::this_thread::get_id()));
  if (c.staysParked) {
    EXPECT_EQ(here, c.records) << "a quiet record went to the decrypt thread";
    EXPECT_TRUE(server.wrapper->DecryptParked());
    EXPECT_EQ(server.wrapper->DecryptParks(), parks);
  } else {
    EXPECT_NE(server.receivedOn[c.budget + 1], std::this_thread::get_id())
        << "the record past the parked budget was decrypted in place";
    EXPECT_FALSE(server.wrapper->DecryptParked());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spacings, DtlsParkedQuietTest,
    ::testing::Values(
        // Pings 3 ms apart against a quiet spell of 1 ms: each finds the channel idle.
        ParkedQuietCase{"QuietRecordsBeyondTheBudget", 4, 1000, 250, 12, true},
        ParkedQuietCase{"QuietRecordsWithoutABudget", 0, 1000, 250, 6, true},
        // Wider than the busy spacing (1 ms), within the quiet spell (5 ms) unless the machine
        // is slow: still no queue to share.
        ParkedQuietCase{"RecordsWiderThanTheBusySpacing", 4, 5000, 1000, 12, true},
        // Within the busy spacing: a burst, charged to the budget; the record past it starts
        // the thread.
        ParkedQuietCase{"RecordsWithinTheBusySpacing", 4, 60u * 1000 * 1000, 60u * 1000 * 1000, 12,
                        false}),
    [](const ::testing::TestParamInfo<ParkedQuietCase>& info) { return info.param.name; });

// A connected channel that stops tells its peer (a close notify): the peer's channel ends in
// order (Disconnected, not Failed) at once, before its own stop, and says nothing back.
TEST_P(DtlsPairTest, AStoppingChannelTellsItsPeerWhoseChannelEndsInOrderAtOnce) {
  build(GetParam());
  pinCorrectly();
  startBoth();
  ASSERT_TRUE(server.waitState(State::Connected));
  ASSERT_TRUE(client.waitState(State::Connected));
  const std::string data = randomBytes(100);
  client.wrapper->Encrypt(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(server.waitFor([&] { return !server.received.empty(); }));
  const auto sentBy = [](Side& side) {
    std::lock_guard<std::mutex> lock(side.mutex);
    return side.sent.size();
  };
  const size_t serverSent = sentBy(server);
  const size_t clientSent = sentBy(client);

  client.wrapper->Stop(true);
  EXPECT_GT(sentBy(client), clientSent) << "the stopping side sent no close notify";
  ASSERT_TRUE(server.waitState(State::Disconnected))
      << DTLSWrapper::StateName(server.wrapper->GetState());
  EXPECT_TRUE(server.waitFor([&] { return server.states.size() >= 3; }));
  EXPECT_EQ(server.statesSeen(),
            (std::vector<State>{State::Connecting, State::Connected, State::Disconnected}));
  server.wrapper->Stop(true);
  EXPECT_EQ(sentBy(server), serverSent) << "the peer answered a close notify";
}
}  // namespace
}  // namespace skiffendtls
