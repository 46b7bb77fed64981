// A fixture that runs the local DNS resolver on loopback, without root: the resolver and
// stand-in DNS servers on addresses 127.a.b.1 to 127.a.b.6 of a block picked at random (so
// that runs side by side do not meet), all on one UDP port free on every one of them.
// Header only: the resolver's tests that also run under AddressSanitizer link nothing but the
// resolver's sources (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dns/dns_data.h"
#include "dns/dns_message.h"
#include "dns/dns_query_handler.h"
#include "dns/os/linux_udp_socket.h"
#include "support/dns/recording_dns_configuration.h"
#include "support/dns/stand_in_dns_server.h"
#include "support/eventually.h"

namespace testsupport {

class LoopbackResolverFixture : public testing::Test {
 protected:
  // Host numbers of the block.
  static constexpr int kListen = 1;
  static constexpr int kGateway = 2;
  static constexpr int kResolver = 3;
  static constexpr int kOriginal1 = 4;
  static constexpr int kOriginal2 = 5;
  static constexpr int kPlainGateway = 6;

  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      block_ =
          "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 256) + ".";
      try {
        uint16_t candidate = 0;
        {
          core::os::LinuxUdpSocket probe(address(kListen), 0);
          candidate = probe.localPort();
        }
        std::vector<std::unique_ptr<core::os::LinuxUdpSocket>> held;
        for (int host = kListen; host <= kPlainGateway; ++host) {
          held.push_back(std::make_unique<core::os::LinuxUdpSocket>(address(host), candidate));
        }
        port_ = candidate;
      } catch (const std::exception&) {
        // Taken on one of the addresses: another block.
      }
    }
    ASSERT_NE(port_, 0) << "no free port on a loopback block";
    settings_.port = port_;
    settings_.resolverIp = address(kResolver);
    settings_.pendingTimeoutMs = 2000;
    settings_.pollTimeoutMs = 200;
    settings_.listenRetries = 3;
    settings_.listenRetryDelayMs = 100;
    data_.setServerHostnames({{"api.orvane.test", {"10.200.0.1", "fd00::1"}}});
  }

  void TearDown() override {
    handler_.reset();
    servers_.clear();
  }

  std::string address(int host) const { return block_ + std::to_string(host); }

  // A stand-in DNS server on one of the block's addresses.
  StandInDnsServer& serve(int host, StandInDnsServer::Responder responder) {
    servers_.push_back(std::make_unique<StandInDnsServer>(
        std::make_unique<core::os::LinuxUdpSocket>(address(host), port_), std::move(responder)));
    return *servers_.back();
  }

  // A DNS gateway with a tunnel (its answers are rewritten) serving *.corp, link up.
  void addTunnelGateway() {
    ASSERT_TRUE(
        data_.addGatewayName(core::HostInfo{address(kGateway), "gw", true, true}, "*.corp"));
    data_.setGatewayLink("link-gw", address(kGateway));
  }

  void startHandler() {
    handler_ = std::make_unique<core::DnsQueryHandler>(
        data_, configuration_, [](const Json::Value&) {},
        [this](const std::string&, const std::string&, const std::string&, uint32_t, bool) {
          ++announced_;
        },
        settings_, socketFactory_);
    handler_->setLocalAddress(address(kListen), "255.255.255.255", "");
    handler_->setStaticRanges("100.96.0.0", 24, "fd7a:115c::", 112);
    handler_->startResolver();
    handler_->start();
    ASSERT_TRUE(orvane::test::eventually(
        [this] { return ask("api.orvane.test", dns::kTypeA, 200).has_value(); },
        std::chrono::seconds(30), orvane::test::kSlowPoll))
        << "the resolver did not answer within 30 s";
  }

  static std::vector<uint8_t> queryBytes(const std::string& name, uint32_t type, uint16_t id) {
    dns::Message query;
    query.id = id;
    query.rd = 1;
    query.questions.emplace_back(name, type, 1);
    std::vector<uint8_t> bytes(dns::kMaxMessageLength);
    uint32_t length = 0;
    query.encode(bytes.data(), static_cast<uint32_t>(bytes.size()), length);
    bytes.resize(length);
    return bytes;
  }

  // Sends the bytes to the resolver from a fresh port and returns the answer's bytes, or
  // nothing when none came within timeoutMs.
  std::optional<std::vector<uint8_t>> askBytes(const std::vector<uint8_t>& bytes,
                                               int timeoutMs = 5000) {
    core::os::LinuxUdpSocket client(address(kListen), 0);
    if (client.sendToAddress(bytes.data(), bytes.size(), address(kListen), port_) < 0) {
      return std::nullopt;
    }
    std::vector<uint8_t> answer(dns::kMaxMessageLength);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (client.poll(50) != 1) continue;
      const int received = client.recvFrom(answer.data(), answer.size(), 0, nullptr, nullptr);
      if (received >= 2 && answer[0] == bytes[0] && answer[1] == bytes[1]) {
        answer.resize(static_cast<size_t>(received));
        return answer;
      }
    }
    return std::nullopt;
  }

  std::optional<dns::Message> ask(const std::string& name, uint32_t type, int timeoutMs = 5000) {
    const auto bytes = askBytes(queryBytes(name, type, nextId_++), timeoutMs);
    if (!bytes) return std::nullopt;
    dns::Message message;
    message.decode(bytes->data(), static_cast<uint32_t>(bytes->size()));
    return message;
  }

  // The addresses of every A and AAAA record of all sections.
  static std::vector<std::string> addressesOf(const dns::Message& message) {
    std::vector<std::string> found;
    for (const auto* section : {&message.answers, &message.authorities, &message.additional}) {
      for (const dns::ResourceRecord& record : *section) {
        if (!record.data) continue;
        if (record.data->getType() == dns::kTypeA) {
          found.push_back(static_cast<const dns::RDataA&>(*record.data).getAddress());
        } else if (record.data->getType() == dns::kTypeAAAA) {
          found.push_back(static_cast<const dns::RDataAAAA&>(*record.data).getAddress());
        }
      }
    }
    return found;
  }

  std::string block_;
  uint16_t port_ = 0;
  uint16_t nextId_ = 1;
  core::DnsData data_;
  RecordingDnsConfiguration configuration_;
  core::DnsQueryHandler::Settings settings_;
  // The handler's sockets; empty: the system's.
  core::DnsQueryHandler::SocketFactory socketFactory_;
  std::vector<std::unique_ptr<StandInDnsServer>> servers_;
  std::unique_ptr<core::DnsQueryHandler> handler_;
  std::atomic<int> announced_{0};
};

}  // namespace testsupport
