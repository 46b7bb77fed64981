// A stand-in DNS server for tests and benchmarks (a DNS gateway or the upstream resolver): it
// answers each query through a callback on its own thread and records what it was asked.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_message.h"
#include "dns/udp_socket.h"

namespace testsupport {

class StandInDnsServer {
 public:
  struct Reply {
    dns::Message message;
    // Sent from this socket instead of the server's own (a forger); nullptr: the server's.
    core::IUdpSocket* via = nullptr;
    int delayMs = 0;  // pause before this reply
    // Sent as they are instead of the encoded message (bytes our encoder would not write).
    std::vector<uint8_t> raw = {};
  };
  // Fills the replies for a query; none: the query goes unanswered.
  using Responder = std::function<void(const dns::Message& query, std::vector<Reply>& replies)>;

  struct Query {
    std::string from;  // sender address
    uint16_t port = 0;
    uint32_t id = 0;
    std::string name;
    uint32_t type = 0;
  };

  // Binds address:port (a socket made by the caller, so it can live in a namespace).
  StandInDnsServer(std::unique_ptr<core::IUdpSocket> socket, Responder responder);
  ~StandInDnsServer();
  StandInDnsServer(const StandInDnsServer&) = delete;
  StandInDnsServer& operator=(const StandInDnsServer&) = delete;

  std::vector<Query> queries() const;
  size_t queryCount() const;

  // An answer to the query: same id and question, QR and RA set, RD copied, no records.
  static dns::Message answerTo(const dns::Message& query, uint32_t rcode = 0);
  // Record helpers.
  static dns::ResourceRecord a(const std::string& name, const std::string& address,
                               uint32_t ttl = 300);
  static dns::ResourceRecord aaaa(const std::string& name, const std::string& address,
                                  uint32_t ttl = 300);
  static dns::ResourceRecord cname(const std::string& name, const std::string& target,
                                   uint32_t ttl = 300);
  static dns::ResourceRecord ptr(const std::string& name, const std::string& target,
                                 uint32_t ttl = 300);
  static dns::ResourceRecord mx(const std::string& name, uint16_t preference,
                                const std::string& exchange, uint32_t ttl = 300);
  static dns::ResourceRecord srv(const std::string& name, uint16_t port, const std::string& target,
                                 uint32_t ttl = 300);

 private:
  void loop();

  std::unique_ptr<core::IUdpSocket> socket_;
  Responder responder_;
  mutable std::mutex mutex_;  // guards queries_
  std::vector<Query> queries_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
