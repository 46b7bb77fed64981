// core::DnsQueryHandler: the local DNS resolver on the tunnel address. It answers the
// overlay's host names itself, forwards the organisation's names to the DNS gateways that
// serve them and other names to the upstream resolver, relays the answers to the client that
// asked, and rewrites addresses behind tunnel gateways into static overlay addresses.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dns/allow_list.h"
#include "dns/dns_configuration.h"
#include "dns/dns_data.h"
#include "dns/dns_domain_applier.h"
#include "dns/dns_message.h"
#include "dns/static_address_pool.h"
#include "dns/udp_socket.h"
#include "runtime/log_throttle.h"

namespace core {

// A client's query as the handler remembers it until the answer comes.
struct QueryOrigin {
  std::string address;  // sender's IPv4 address, dotted
  std::string name;     // name the answer is matched on (lower case)
  uint16_t port = 0;    // sender's UDP port, host order
  uint32_t id = 0;      // the client's message id
  uint32_t type = 0;    // question type
  sockaddr_in peer{};   // the sender's address and port as a socket address: where answers go

  // The sender's address, port and their texts; nothing of the query yet.
  static QueryOrigin of(const sockaddr_in& sender);

  bool operator==(const QueryOrigin& other) const {
    return address == other.address && name == other.name && port == other.port && id == other.id &&
           type == other.type;
  }
};

class DnsQueryHandler {
 public:
  // Values read from the "Dns" section of the configuration.
  struct Settings {
    std::string resolverIp = "8.8.8.8";  // Dns.OrvaneDnsResolveIp
    uint16_t port = 53;                  // DNS port: listen, gateways, resolver
    uint32_t hostnameTtl = 600;          // TTL of host-table answers
    int pollTimeoutMs = 10000;           // longest wait of a receive thread while queries wait
    int pendingTimeoutMs = 5000;         // a forwarded query gets no answer after this
    size_t maxPending = 256;             // forwarded queries waiting at once (one socket each)
    uint32_t mappedAnswerTtl = 60;       // TTL cap of rewritten records
    int listenRetries = 5;               // attempts to open the listen socket
    int listenRetryDelayMs = 2000;       // pause after a failed attempt
    size_t maxStaticMappings = 4096;     // static addresses bound at once, per address family
    size_t maxLearntNames = 1024;        // CNAME, MX and SRV targets kept as gateway names

    // Throws std::invalid_argument naming a key whose value is out of range.
    static Settings fromConfiguration(const Json::Value& configuration);
  };

  // (gateway address, static address, real address, prefix length, IPv4).
  using MappingCallback = std::function<void(const std::string&, const std::string&,
                                             const std::string&, uint32_t, bool)>;
  using AddressCallback = std::function<void(const Json::Value&)>;
  using SocketFactory =
      std::function<std::unique_ptr<IUdpSocket>(const std::string& address, uint16_t port)>;

  // Starts no thread. Without a factory the sockets are the system's UDP sockets.
  DnsQueryHandler(DnsData& data, IDnsConfiguration& configuration, AddressCallback onDnsAddress,
                  MappingCallback onDnsMapping, Settings settings,
                  SocketFactory socketFactory = {});
  // Stops both threads and closes both sockets.
  ~DnsQueryHandler();
  DnsQueryHandler(const DnsQueryHandler&) = delete;
  DnsQueryHandler& operator=(const DnsQueryHandler&) = delete;

  // --- module operations ---------------------------------------------------------------
  void setLocalAddress(const std::string& ipv4, const std::string& netmask,
                       const std::string& dnsServerAddress);
  void setGatewayMode(bool gatewayMode);
  // In gateway mode: the names and patterns ("*.corp.test", "*") the organisation routes to
  // this gateway, lower case. Peers are answered only these names, and reverse names without
  // their address records: the engine opens the addresses this device's resolver gives a
  // peer to that peer.
  void setServedDomains(std::vector<std::string> patterns);
  // Whether a peer asking for this name would be answered (gateway mode's served names).
  bool servesPeerName(const std::string& name) const;
  // Starts the receive thread when it is stopped, else applies the domain list again.
  void start();
  // Ends the receive thread and closes the listen socket.
  void stop();
  // Forgets the learnt state, the waiting queries, the allow list and the listen address.
  void clear();
  // Forgets the learnt mappings and flushes the system resolver's cache.
  void clearMappings();
  bool isRunning() const { return !stopFlag_; }
  std::vector<DnsDomain> collectDomains() const { return data_.collectDomains(); }
  // Reads the resolver address and starts the thread that receives the answers to forwarded
  // queries.
  void startResolver();
  void refresh() {}
  void onGatewayAdded(const std::string&, uint16_t) {}
  void onGatewayRemoved(const std::string&, uint16_t) {}
  // A host (or the host of a URL) of this device's configuration, kept until clear.
  void addAllowedHost(const std::string& text);
  // A host named by the controller or a peer (a broker, a relay): kept among the most
  // recently named (AllowList::kMaxLearnt).
  void learnAllowedHost(const std::string& text);
  void allowListJson(Json::Value& out) const;
  // Throws std::invalid_argument (changing nothing) when a base or prefix is not valid.
  void setStaticRanges(const std::string& ipv4Base, int ipv4Prefix, const std::string& ipv6Base,
                       int ipv6Prefix);
  void forgetGateway(const GwInfo& gw);
  void mappingsJson(Json::Value& out) const;

  size_t pendingCount() const;
  // Real addresses bound to a static address now (both families).
  size_t staticMappingCount() const;
  // Waits until the learnt names queued so far reached the system resolver's configuration.
  void drainLearntNames();

  // --- name helpers (also used by tests) ------------------------------------------------
  // The reverse name's first four labels in reverse order ("4.3.2.1.in-addr.arpa" gives
  // "1.2.3.4"); empty with fewer labels or when they do not form an IPv4 address.
  static std::string reverseNameToAddress(const std::string& name);
  // "a.b.c.d" -> "d.c.b.a.in-addr.arpa".
  static std::string addressToReverseName(const std::string& ipv4);
  // What follows "://", cut at the first ':' and '/'.
  static std::string hostFromUrl(const std::string& text);
  // Calls predicate on "*.name", name, "*." + each suffix after an inner dot, "*"; stops at
  // the first true.
  static bool forEachNameCandidate(const std::string& name,
                                   const std::function<bool(const std::string&)>& predicate);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Upstream { kGateway, kResolver };
  // Response codes the handler answers with itself.
  static constexpr uint32_t kFormErr = 1;
  static constexpr uint32_t kServFail = 2;
  static constexpr uint32_t kRefused = 5;

  // One forwarded query, under the fresh id it was sent with.
  struct PendingQuery {
    Upstream upstream;
    std::string server;  // address it was sent to (port settings_.port)
    QueryOrigin client;
    std::string clientName;  // the client's question name as asked
    std::string sentName;    // the question name sent upstream (lower case)
    uint32_t type = 0;
    uint32_t klass = 0;
    bool ptrRewrite = false;  // the question named the real address instead of the static one
    // A peer's query for a name this gateway does not serve (a reverse name): its answer goes
    // back without address records.
    bool withholdAddresses = false;
    HostInfo gateway;    // the DNS gateway asked (Upstream::kGateway)
    std::string domain;  // the name mappings of its answer are learnt under by default
    // Servers still to try, in order, when this one fails or stays silent, and the query as
    // sent, kept only while there are some.
    std::vector<std::string> fallbacks;
    std::vector<uint8_t> packet;
    std::shared_ptr<IUdpSocket> socket;  // sent from here; the answer must arrive here
    Clock::time_point deadline;
    std::list<uint16_t>::iterator order;
  };
  // (static address, real address) pairs learnt under one domain, in learning order.
  using DnsMapping = std::vector<std::pair<std::string, std::string>>;

  // Threads.
  void threadLoop();
  void resolveThreadLoop();
  // A packet on the listen socket.
  void handleDnsPacket(const uint8_t* data, size_t length, QueryOrigin origin);
  // Reads what waits on the socket of the forwarded query with this id (handler mutex held).
  void receiveAnswers(uint16_t id, std::vector<uint8_t>& buffer);

  // Sending (handler mutex held).
  int sendBuf(const uint8_t* data, size_t length, const sockaddr_in& to);
  void sendDnsMessage(dns::Message& message, const sockaddr_in& to);
  void sendEmptyAnswer(const QueryOrigin& origin, const dns::QuestionSection& question);
  // An answer with only a header (id of origin, the response code) and the question when
  // there is one.
  void sendCodeAnswer(const QueryOrigin& origin, const dns::QuestionSection* question,
                      uint32_t rcode);
  // Whether this sender's queries are answered: programs of this device, and the overlay's
  // hosts when this device is a DNS gateway.
  bool servesClient(const std::string& address) const;

  // Waiting queries (handler mutex held).
  uint16_t freshId();
  void expirePending(Clock::time_point now);
  // How long a receive thread may sleep before the oldest pending query's deadline: -1 (until
  // a datagram, a new address or the stop) when none waits, else at most pollTimeoutMs.
  // Whichever thread adds a pending query computes its own next wait afterwards, so a deadline
  // never goes unwatched. Under handlerMutex_.
  int untilNextExpiryMs(Clock::time_point now) const;
  void erasePending(uint16_t id);
  // Sends the packet under a fresh id from a socket of its own on a port the system picks,
  // and records it; false when not sent.
  bool forward(Upstream upstream, const std::string& server, std::vector<uint8_t> packet,
               PendingQuery query);

  // Query routing (handler mutex held).
  void handleQuery(QueryOrigin origin, const dns::QuestionSection& question, const uint8_t* packet,
                   size_t length);
  bool isOwnAddress(const std::string& address) const;
  bool answerFromHostMap(const QueryOrigin& origin, const dns::QuestionSection& question);
  void forwardPacket(QueryOrigin origin, const dns::QuestionSection& question,
                     const uint8_t* packet, size_t length);
  void forwardPacketPTR(QueryOrigin origin, const dns::QuestionSection& question,
                        const uint8_t* packet, size_t length);
  // machineQuery: a query of this device for a name outside the organisation; with a system
  // resolver that sends us every name it goes to the machine's original servers.
  bool forwardToResolver(const QueryOrigin& origin, const dns::QuestionSection& question,
                         const uint8_t* packet, size_t length, bool machineQuery,
                         bool withholdAddresses = false);
  // A peer's query in gateway mode: forwarded when the name is one this gateway serves (or a
  // reverse name), refused otherwise.
  void handlePeerQuery(const QueryOrigin& origin, const dns::QuestionSection& question,
                       const uint8_t* packet, size_t length);
  bool servesName(const std::string& lowerName) const;
  // Where names outside the organisation go, in the order to try them.
  std::vector<std::string> worldServers();
  // Sends a failed or silent query to its next server; false when there is none.
  bool tryNextServer(PendingQuery query);
  bool isAllowed(const std::string& name) const;
  // A gateway with an up link for one of the name's patterns.
  bool gatewayFor(const std::string& name, HostInfo& out, bool* matchedEverything) const;

  // Answers (handler mutex held).
  void handleAnswer(uint16_t id, dns::Message& message, const uint8_t* packet, size_t length,
                    const QueryOrigin& sender);
  void relayGatewayAnswer(const PendingQuery& query, dns::Message& message,
                          std::vector<uint8_t>& packet);
  // Learns the CNAME, MX and SRV targets of the answer as names of the gateway.
  void learnTargets(const std::vector<dns::ResourceRecord>& answers, const std::string& name);
  // Replaces every real address of the message (all three sections) by its static address;
  // a record whose address cannot be mapped is taken out. Whether anything changed.
  bool mapAddresses(dns::Message& message, const PendingQuery& query);
  std::pair<std::string, std::string> getStaticAddress(const std::string& domain,
                                                       const std::string& real, bool ipv4,
                                                       const HostInfo& gateway);
  std::string learnTargetDomain(const std::string& target, const std::string& questionName);
  void extendAllowList(const std::vector<dns::ResourceRecord>& answers, const std::string& name);
  // learnAllowedHost with handlerMutex_ held; a host given up or refused is logged now and then.
  void learnAllowedHostLocked(const std::string& host);
  // Takes every A and AAAA record out of the message; whether there was one.
  static bool dropAddressRecords(dns::Message& message);
  // Drops a binding of the pool from the handler's mappings.
  void forgetBinding(const std::string& bindingKey);
  void resetMappingsLocked();

  DnsData& data_;
  IDnsConfiguration& configuration_;
  const AddressCallback onDnsAddress_;
  const MappingCallback onDnsMapping_;
  const Settings settings_;
  const SocketFactory socketFactory_;

  // Lock order: handlerMutex_, then the DnsData containers' own mutexes, then the
  // configuration's mutex. Guards everything below up to the threads.
  mutable std::mutex handlerMutex_;
  std::condition_variable retryWait_;  // the pause between listen-socket attempts
  StaticAddressPool ipv4Pool_;
  StaticAddressPool ipv6Pool_;
  std::shared_ptr<IUdpSocket> listenSocket_;
  std::string listenAddress_;
  std::string netmask_;
  bool gatewayMode_ = false;
  std::unordered_set<std::string> servedDomains_;  // gateway mode: what peers are answered
  LogThrottle refusedLog_{std::chrono::minutes(1)};
  std::unordered_map<uint16_t, PendingQuery> pending_;
  std::list<uint16_t> pendingOrder_;  // ids, oldest first
  AllowList allowList_;
  std::map<std::string, DnsMapping> mappings_;  // domain -> pairs
  // Pool binding key -> the domains whose mappings hold it.
  std::unordered_map<std::string, std::unordered_set<std::string>> bindingDomains_;

  std::thread receiveThread_;
  std::atomic<bool> stopFlag_{true};
  std::mutex startMutex_;  // serialises start and stop (the receive thread's owner)

  // The sockets of the forwarded queries, watched by the resolver thread.
  std::unique_ptr<IUdpSocketSet> answerSockets_;
  std::unique_ptr<DnsDomainApplier> applier_;
  std::thread resolverThread_;
  std::atomic<bool> resolverStop_{false};
  std::string resolverAddress_;
};

}  // namespace core
