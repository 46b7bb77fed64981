/*
 * Receives DNS queries on a thread of its own, records them and sends back what the responder puts
 * in the reply list. The thread lives from constructor to destructor and handles one query at a
 * time, so a delayed reply also holds up the queries behind it. The recorded list is shared with
 * the test's threads under the mutex. The static helpers build answers and records for a responder
 * to combine.
 */
#include "support/dns/stand_in_dns_server.h"

#include <chrono>

#include "runtime/text_utils.h"

namespace testsupport {

StandInDnsServer::StandInDnsServer(std::unique_ptr<core::IUdpSocket> socket, Responder responder)
    : socket_(std::move(socket)), responder_(std::move(responder)) {
  // Started in the body, when the members that loop() uses are initialised. The responder may run
  // before the constructor returns, so whatever it captures must exist by then.
  thread_ = std::thread(&StandInDnsServer::loop, this);
}

StandInDnsServer::~StandInDnsServer() {
  // The flag is set before the close, so a loop that wakes up finds it and ends. The join must
  // come before the members are destroyed, as the thread still uses them.
  stop_ = true;
  socket_->close();
  thread_.join();
}

void StandInDnsServer::loop() {
  std::vector<uint8_t> buffer(dns::kMaxMessageLength);
  while (!stop_) {
    // A timeout or an error leads back to the check of stop_.
    if (socket_->poll(10000) != 1) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const int received = socket_->recvFrom(buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received <= 0) continue;
    dns::Message query;
    try {
      query.decode(buffer.data(), static_cast<uint32_t>(received));
    } catch (const dns::Exception&) {
      // A datagram that does not decode is dropped, neither recorded nor answered.
      continue;
    }
    // Messages with QR set are answers, not queries. The question list must not be empty because
    // questions[0] is read below.
    if (query.qr != 0 || query.questions.empty()) continue;
    {
      // Recorded before the responder runs, so a test that holds an answer already finds its query
      // in the list. The lock ends with this block, so the responder may call queries() or
      // queryCount() without deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      queries_.push_back(Query{core::IUdpSocket::addressText(from), ntohs(from.sin_port), query.id,
                               query.questions[0].name, query.questions[0].type});
    }
    std::vector<Reply> replies;
    responder_(query, replies);
    for (Reply& reply : replies) {
      // Delays add up within one query: replies with 100 and 50 ms leave about 100 and 150 ms
      // after the responder returns.
      if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
      std::vector<uint8_t> out(dns::kMaxMessageLength);
      uint32_t length = 0;
      if (reply.raw.empty()) {
        reply.message.encode(out.data(), static_cast<uint32_t>(out.size()), length);
      } else {
        out = reply.raw;
        length = static_cast<uint32_t>(out.size());
      }
      // Another socket changes the sender that the client sees; the destination stays the address
      // the query came from.
      core::IUdpSocket* via = reply.via != nullptr ? reply.via : socket_.get();
      via->sendTo(out.data(), length, 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
    }
  }
}

std::vector<StandInDnsServer::Query> StandInDnsServer::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, which the caller can read while the thread goes on appending.
  return queries_;
}

size_t StandInDnsServer::queryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_.size();
}

dns::Message StandInDnsServer::answerTo(const dns::Message& query, uint32_t rcode) {
  dns::Message answer;
  answer.id = query.id;
  answer.qr = 1;
  answer.rd = query.rd;
  answer.ra = 1;
  answer.rcode = rcode;
  answer.questions = query.questions;
  return answer;
}

namespace {
// Does not compare type with the class of data, so each helper below has to pass a matching pair.
dns::ResourceRecord record(const std::string& name, uint32_t type, uint32_t ttl,
                           std::unique_ptr<dns::RData> data) {
  dns::ResourceRecord r;
  r.name = name;
  r.type = type;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}
}  // namespace

dns::ResourceRecord StandInDnsServer::a(const std::string& name, const std::string& address,
                                        uint32_t ttl) {
  auto data = std::make_unique<dns::RDataA>();
  data->setAddress(address);
  return record(name, dns::kTypeA, ttl, std::move(data));
}

dns::ResourceRecord StandInDnsServer::aaaa(const std::string& name, const std::string& address,
                                           uint32_t ttl) {
  auto data = std::make_unique<dns::RDataAAAA>();
  data->setAddress(address);
  return record(name, dns::kTypeAAAA, ttl, std::move(data));
}

dns::ResourceRecord StandInDnsServer::cname(const std::string& name, const std::string& target,
                                            uint32_t ttl) {
  auto data = std::make_unique<dns::RDataCNAME>();
  data->setName(target);
  return record(name, dns::kTypeCNAME, ttl, std::move(data));
}

dns::ResourceRecord StandInDnsServer::ptr(const std::string& name, const std::string& target,
                                          uint32_t ttl) {
  auto data = std::make_unique<dns::RDataPTR>();
  data->setName(target);
  return record(name, dns::kTypePTR, ttl, std::move(data));
}

dns::ResourceRecord StandInDnsServer::mx(const std::string& name, uint16_t preference,
                                         const std::string& exchange, uint32_t ttl) {
  auto data = std::make_unique<dns::RDataMX>();
  data->preference = preference;
  data->exchange = exchange;
  return record(name, dns::kTypeMX, ttl, std::move(data));
}

dns::ResourceRecord StandInDnsServer::srv(const std::string& name, uint16_t port,
                                          const std::string& target, uint32_t ttl) {
  // Port and target are set here; other fields keep the defaults of RDataSRV.
  auto data = std::make_unique<dns::RDataSRV>();
  data->port = port;
  data->target = target;
  return record(name, dns::kTypeSRV, ttl, std::move(data));
}

}  // namespace testsupport
