/*
 * Finds out what kind of NAT lies before each local IPv4 address, by asking a STUN server to
 * answer from different addresses and ports and noting which answers arrive. CheckNat starts a
 * background thread, in which RunCheck starts one thread per address. Each of these calls
 * CheckInterface, which opens a socket and lets RunNatCheck make up to four exchanges through
 * SendBindRequest. When all are joined, the results go out together through SignalNatResult. Stop
 * sets the shared flag stopping_ before it joins, so waits for answers end early.
 */
#include "engine/links/nat_check.h"
#include "engine/links/skiffen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/address.h>
#include <nice/interfaces.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "runtime/address_utils.h"
#include "runtime/host_port.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace nat {

Json::Value ResultsJson(const std::vector<NatResult>& results) {
  Json::Value message(Json::objectValue);
  // The reference is to the element inside `message`, so later appends land there. The array is
  // present even when there are no results.
  Json::Value& nats = message["nats"] = Json::Value(Json::arrayValue);
  for (const auto& r : results) {
    Json::Value entry(Json::objectValue);
    entry["interface_ip"] = r.interfaceIp;
    entry["external_ip"] = r.externalIp;
    entry["nat_type"] = r.natType;
    if (!r.reason.empty()) entry["reason"] = r.reason;
    nats.append(entry);
  }
  return message;
}

std::string TypeName(int code) {
  switch (code) {
    case Blocked:
      return "Blocked";
    case OpenInternet:
      return "Open Internet";
    case FullCone:
      return "Full Cone";
    case RestrictedCone:
      return "Restricted Cone";
    case RestrictedPortCone:
      return "Restricted Port Cone";
    case Symmetric:
      return "Symmetric";
    case Error:
      return "Error";
    default:
      return "Unknown";
  }
}

// Checks one datagram against what the current request may be answered with. `why` must not be
// null and is written on refusal. The received size is tested before the header fields and the id
// are read, so those reads cover bytes that really arrived.
bool AcceptAnswer(const StunMessage& message, size_t length, const sockaddr_in& from,
                  const Expectation& expect, std::string* why) {
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != expect.sourceIp) {
    *why = "answer from another address";
    return false;
  }
  const bool samePort = from.sin_port == expect.sourcePort;
  // Without anyOtherPort the port must be the expected one. With it, the expected port is the one
  // refused, because the server was asked to answer from a different port.
  if (expect.anyOtherPort ? samePort : !samePort) {
    *why = "answer from another port";
    return false;
  }
  if (length < stun::kHeaderSize || length > message.Capacity()) {
    *why = "answer of " + std::to_string(length) + " bytes";
    return false;
  }
  // The datagram must be exactly as long as its header declares, so cut-off messages and trailing
  // bytes are both refused.
  if (message.Length() != length) {
    *why = "declared length " + std::to_string(message.Length()) + " but " +
           std::to_string(length) + " bytes received";
    return false;
  }
  if (!message.Validate(why)) return false;
  if (message.GetClass() != stun::SuccessResponse || message.GetMethod() != stun::Binding) {
    *why = "not a Binding success response";
    return false;
  }
  if (std::memcmp(message.Data() + 4, expect.id.data(), expect.id.size()) != 0) {
    *why = "another transaction id";
    return false;
  }
  return true;
}

std::optional<sockaddr_in> FindAddress(const StunMessage& message, uint16_t type) {
  uint16_t length = 0;
  const uint8_t* value = message.Find(type, &length);
  // The value holds an unused byte, the family (1 for IPv4), a 2-byte port and a 4-byte address, 8
  // bytes in all. A shorter value or an IPv6 one counts as no address.
  if (value == nullptr || length < 8 || value[1] != 0x01) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Copied as they stand, because sockaddr_in also keeps both in network order: bytes 0D 96 are
  // port 3478.
  std::memcpy(&address.sin_port, value + 2, 2);
  std::memcpy(&address.sin_addr.s_addr, value + 4, 4);
  return address;
}

// Accepts a host with or without a port; without one, kDefaultPort is used. On failure `why` gets
// a full sentence part that ends up as the reason of the result.
std::optional<sockaddr_in> ResolveServer(const std::string& relayServer, std::string* why) {
  core::HostPort parts;
  if (!core::splitHostPort(relayServer, parts)) {
    *why = "the STUN server \"" + relayServer + "\" is not a host or host:port";
    return std::nullopt;
  }
  uint16_t port = kDefaultPort;
  if (!parts.portNumber(kDefaultPort, port)) {
    *why = "the STUN server \"" + relayServer + "\" has no valid port";
    return std::nullopt;
  }
  const std::string& host = parts.host;
  // The check binds the interface's IPv4 address: an IPv6 server cannot answer it.
  if (core::AddressUtils::isIpv6(host)) {
    *why =
        "the STUN server \"" + relayServer + "\" is an IPv6 address; the NAT check runs over IPv4";
    return std::nullopt;
  }
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the copy into a sockaddr_in below correct.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *why = "the STUN server's name " + host + " does not resolve (" + gai_strerror(rc) + ")";
    return std::nullopt;
  }
  sockaddr_in address{};
  // The first address found is used. It must be copied before the list is freed, and the port set
  // afterwards, since the lookup was given no service and fills in none.
  std::memcpy(&address, found->ai_addr, sizeof(address));
  freeaddrinfo(found);
  address.sin_port = htons(port);
  return address;
}

}  // namespace nat

namespace {

std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// A UDP socket closed with its scope.
class UdpSocket {
 public:
  // A failed socket call leaves a negative descriptor, which the owner must test before use; the
  // destructor then closes nothing.
  UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// NoAnswer is a finding about the NAT, while Failed means the exchange could not be completed, for
// a local error or a stop. RunNatCheck draws a type from the first and returns Error for the
// second.
enum class Outcome { Answered, NoAnswer, Failed };

// One binding request, sent up to `attempts` times, each followed by a wait for an answer
// that passes nat::AcceptAnswer; other datagrams are logged and dropped. A fresh transaction
// id per request, so an answer to an earlier test cannot pass for this one.
// A failure sets `why`.
Outcome SendBindRequest(StunMessage& message, int fd, const sockaddr_in& destination,
                        uint32_t changeFlags, const nat::Expectation& base,
                        const nat::Options& options, const std::atomic<bool>* stop,
                        std::string* why) {
  nat::Expectation expect = base;
  expect.id.fill(0);
  // The first four id bytes stay zero and the other twelve are random.
  if (RAND_bytes(expect.id.data() + 4, 12) != 1) {
    spdlog::info("NAT check: no random transaction id could be made");
    *why = "no random transaction id could be made";
    return Outcome::Failed;
  }
  StunMessage request;
  request.Init(stun::Request, stun::Binding, expect.id);
  // Makes the request match the zeros in expect.id. These bytes are where later STUN versions put
  // their magic cookie; without it the server sees a client of the older RFC 3489, whose
  // CHANGED-ADDRESS this check needs.
  std::memset(request.Data() + 4, 0, 4);
  if (changeFlags != 0) request.Append32(nat::kAttrChangeRequest, changeFlags);

  // Each attempt sends the same request with the same id, so a late answer to the first attempt
  // still counts during the second.
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (sendto(fd, request.Data(), request.Length(), 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) < 0) {
      // Saved at once, because the logging that follows may change errno.
      const int error = errno;
      spdlog::info("NAT check: sending to the STUN server failed: {}", std::strerror(error));
      *why = "cannot send to the STUN server " + Dotted(destination.sin_addr.s_addr) + ": " +
             std::strerror(error);
      return Outcome::Failed;
    }
    // The deadline is fixed per attempt, so a stream of unrelated datagrams cannot prolong the
    // wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.waitMs);
    for (;;) {
      if (stop != nullptr && stop->load()) {
        *why = "the check was stopped";
        return Outcome::Failed;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN | POLLPRI, 0};
      // Waits in slices of at most 100 ms so that the stop flag is seen soon. A wait of 250 ms
      // becomes slices of about 100, 100 and 50.
      const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (ready < 0 && errno != EINTR) {
        const int error = errno;
        spdlog::info("NAT check: waiting for the STUN server failed: {}", std::strerror(error));
        *why = std::string("waiting for the answer failed: ") + std::strerror(error);
        return Outcome::Failed;
      }
      // Covers a slice that ran out and an interrupted poll; both go back to test the flag and the
      // time left.
      if (ready <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      // A datagram shorter than the header would otherwise leave bytes of an earlier answer in
      // place.
      std::memset(message.Data(), 0, stun::kHeaderSize);
      const ssize_t n = recvfrom(fd, message.Data(), nat::kMaxAnswer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) {
        const int error = errno;
        spdlog::info("NAT check: receiving from the STUN server failed: {}", std::strerror(error));
        *why = "receiving from the STUN server " + Dotted(destination.sin_addr.s_addr) +
               " failed: " + (n == 0 ? std::string("empty datagram") : std::strerror(error));
        return Outcome::Failed;
      }
      // Hides the parameter of the same name on purpose of scope: the reason for ignoring a
      // datagram goes to the debug log and does not become the reason of a failure.
      std::string why;
      if (nat::AcceptAnswer(message, static_cast<size_t>(n), from, expect, &why)) {
        // The accepted answer stays in `message`, where the caller reads its attributes.
        return Outcome::Answered;
      }
      spdlog::debug("NAT check ignores a datagram from {}:{}: {}", Dotted(from.sin_addr.s_addr),
                    ntohs(from.sin_port), why);
      std::memset(message.Data(), 0, stun::kHeaderSize);
    }
  }
  return Outcome::NoAnswer;
}

// Tests I, II and III; returns the type code and sets `mapped` to test I's mapped address, and
// `why` when the code is Error.
int RunNatCheck(int fd, const std::string& relayServer, const std::string& localAddress,
                const nat::Options& options, const std::atomic<bool>* stop, uint32_t* mapped,
                std::string* why) {
  StunMessage message;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Port 0 lets the system choose. The same bound socket then serves all the exchanges, and the
  // comparison of mapped ports further down depends on that.
  const std::optional<sockaddr_in> local = ipv4SocketAddress(localAddress, 0);
  if (!local) {
    spdlog::info("NAT check: the local address \"{}\" is not an IPv4 address", localAddress);
    *why = "the local address \"" + localAddress + "\" is not an IPv4 address";
    return nat::Error;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*local), sizeof(*local)) != 0) {
    const int error = errno;
    spdlog::info("NAT check: no socket on {}: {}", localAddress, std::strerror(error));
    *why = "cannot send from " + localAddress + ": " + std::strerror(error);
    return nat::Error;
  }
  const auto server = nat::ResolveServer(relayServer, why);
  if (!server) {
    spdlog::info("NAT check: {}", *why);
    return nat::Error;
  }
  // The id is left for SendBindRequest, which makes a new one for each request.
  auto expectFrom = [](const sockaddr_in& a, bool anyOtherPort) {
    nat::Expectation e;
    e.sourceIp = a.sin_addr.s_addr;
    e.sourcePort = a.sin_port;
    e.anyOtherPort = anyOtherPort;
    return e;
  };
  // Reads the latest answer, so it must be called before the next request reuses `message`. It
  // sets `why` only when the attribute is missing.
  auto find = [&message, why](uint16_t type) {
    auto a = nat::FindAddress(message, type);
    if (!a) {
      spdlog::debug("stun_message_find_addr {} {}", type, int{stun::NotFound});
      *why = std::string("the STUN server's answer has no ") +
             (type == nat::kAttrChangedAddress ? "CHANGED-ADDRESS" : "MAPPED-ADDRESS") +
             " (a server for this test answers as RFC 3489 describes)";
    }
    return a;
  };

  // Test I: a plain request to the server, to be answered from the address and port it was sent
  // to.
  Outcome o =
      SendBindRequest(message, fd, *server, 0, expectFrom(*server, false), options, stop, why);
  if (o == Outcome::Failed) return nat::Error;
  if (o == Outcome::NoAnswer) {
    spdlog::debug("SendBindRequest 1 failed");
    // Silence here means that no UDP answer gets back at all.
    return nat::Blocked;
  }
  const auto first = find(nat::kAttrMappedAddress);
  const auto changed = find(nat::kAttrChangedAddress);
  if (!first || !changed) return nat::Error;
  *mapped = first->sin_addr.s_addr;
  // Only the addresses are compared. If the server sees the interface's own address, nothing
  // translates it and the remaining tests are not needed.
  if (first->sin_addr.s_addr == local->sin_addr.s_addr) return nat::OpenInternet;
  // The later tests need an answer from a second address. Without one, silence would say nothing
  // about the NAT.
  if (changed->sin_addr.s_addr == 0 || changed->sin_port == 0) {
    spdlog::info("NAT check: the STUN server names no second address: the NAT type is not known");
    *why = "the STUN server has no second address to answer from, so the NAT type cannot be told";
    return nat::Error;
  }

  // Test II: the answer comes from the second address and port.
  o = SendBindRequest(message, fd, *server, nat::kChangeIp | nat::kChangePort,
                      expectFrom(*changed, false), options, stop, why);
  if (o == Outcome::Failed) return nat::Error;
  // An answer from an address this socket has not yet sent to came through, so the NAT does not
  // filter by sender.
  if (o == Outcome::Answered) return nat::FullCone;

  // The plain request again, now to the second address, to see whether the NAT keeps the same
  // mapping for another destination. It also has to come after test II: once this address has been
  // sent to, an answer from it would no longer prove a full cone.
  o = SendBindRequest(message, fd, *changed, 0, expectFrom(*changed, false), options, stop, why);
  if (o == Outcome::Failed) return nat::Error;
  if (o == Outcome::NoAnswer) {
    spdlog::debug("SendBindRequest 3 failed");
    return nat::Blocked;
  }
  const auto second = find(nat::kAttrMappedAddress);
  if (!second) return nat::Error;
  // A mapping that differs by destination marks a symmetric NAT: port 40000 seen by the first
  // address and 40001 by the second is enough.
  if (second->sin_addr.s_addr != first->sin_addr.s_addr || second->sin_port != first->sin_port) {
    return nat::Symmetric;
  }

  // Test III: the answer comes from the second address on another port.
  o = SendBindRequest(message, fd, *changed, nat::kChangePort, expectFrom(*changed, true), options,
                      stop, why);
  if (o == Outcome::Failed) return nat::Error;
  // The second address has been contacted, but only on one port. An answer from its other port
  // shows filtering by address alone; silence shows that the port is filtered too.
  return o == Outcome::Answered ? nat::RestrictedCone : nat::RestrictedPortCone;
}

}  // namespace

NatChecker::NatChecker(nat::Options options) : options_(options) {}

// The check threads use this object, so they must be joined before its members go.
NatChecker::~NatChecker() { Stop(); }

NatResult NatChecker::CheckInterface(const std::string& localAddress,
                                     const std::string& relayServer, const nat::Options& options,
                                     const std::atomic<bool>* stop) {
  // Starting from Error makes a failed socket call report an error without further steps.
  int type = nat::Error;
  uint32_t mapped = 0;
  std::string why;
  {
    UdpSocket sock;
    if (sock.fd() < 0) {
      const int error = errno;
      spdlog::info("NAT check: no socket: {}", std::strerror(error));
      why = std::string("no UDP socket: ") + std::strerror(error);
    } else {
      type = RunNatCheck(sock.fd(), relayServer, localAddress, options, stop, &mapped, &why);
    }
  }
  // The reason is kept for Error alone, since `why` may hold text that does not belong to a
  // finding.
  NatResult result{localAddress, "", nat::TypeName(type), type == nat::Error ? why : ""};
  // The mapped address is known after the first exchange, so a check that ends as Blocked in a
  // later one still reports it.
  if (type != nat::Error && mapped != 0) result.externalIp = Dotted(mapped);
  spdlog::debug("RunNatCheck Done: {} {} {}", localAddress, result.natType, result.externalIp);
  return result;
}

void NatChecker::CheckNat(const std::string& testId, const std::string& excludedAddress,
                          const std::string& relayServer) {
  // Finished checks are collected here, so the list does not grow with every call.
  Reap();
  std::lock_guard<std::mutex> lock(threadsMutex_);
  checks_.emplace_back();
  // The thread keeps this reference. A std::list leaves its elements in place when others are
  // added or removed, and also when they are spliced into another list.
  Check& check = checks_.back();
  try {
    // The strings are captured by value because the thread outlives this call. The lock is held
    // until `thread` is assigned, so neither Reap nor Stop can take an entry that has no thread in
    // it yet.
    check.thread = std::thread([this, &check, testId, excludedAddress, relayServer] {
      RunCheck(testId, excludedAddress, relayServer);
      // Set as the last step, so Reap has hardly anything to wait for when it joins.
      check.done = true;
    });
  } catch (...) {
    // Without a thread the entry would never become done, so it is removed before the exception
    // goes on to the caller.
    checks_.pop_back();
    throw;
  }
}

void NatChecker::RunCheck(const std::string& testId, const std::string& excludedAddress,
                          const std::string& relayServer) {
  spdlog::debug("RunNatCheck Start({}): {}", testId, relayServer);
  std::vector<std::string> addresses;
  // FALSE leaves out loopback addresses. The list and its strings belong to this function, which
  // copies what it needs before freeing them.
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* i = ips; i != nullptr; i = i->next) {
    const std::string ip = static_cast<const char*>(i->data);
    // A colon marks an IPv6 address, which this check cannot use.
    if (ip == excludedAddress || ip.find(':') != std::string::npos) continue;
    addresses.push_back(ip);
  }
  g_list_free_full(ips, g_free);

  std::mutex resultsMutex;
  std::vector<NatResult> results;
  std::vector<std::thread> threads;
  for (const auto& address : addresses) {
    try {
      // The address is copied because the loop variable changes; the other locals are captured by
      // reference and stay alive until the join below.
      threads.emplace_back([&, address] {
        NatResult r = CheckInterface(address, relayServer, options_, &stopping_);
        std::lock_guard<std::mutex> lock(resultsMutex);
        results.push_back(std::move(r));
      });
    } catch (const std::system_error& e) {
      // The interface is still reported, as a failed check, and the others go on.
      spdlog::info("NAT check for {} failed: {}", address, ReasonText(e));
      // Threads started earlier may be adding their results at this moment.
      std::lock_guard<std::mutex> lock(resultsMutex);
      results.push_back({address, "", nat::TypeName(nat::Error),
                         std::string("no thread for the check: ") + e.what()});
    }
  }
  // After the joins no thread touches `results`, so it is read without its mutex. The entries
  // stand in the order in which the checks finished.
  for (auto& t : threads) t.join();
  // A stopped check emits nothing, since its results would be incomplete.
  if (stopping_) return;
  // Several checks can end at once; the mutex lets them emit one after the other.
  std::lock_guard<std::mutex> lock(emitMutex_);
  SignalNatResult(testId, results);
}

void NatChecker::Reap() {
  std::list<Check> finished;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    for (auto it = checks_.begin(); it != checks_.end();) {
      // Taken before the splice, because afterwards `it` belongs to the other list and advancing
      // it would walk that one.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), checks_, it);
      it = next;
    }
  }
  // Joined outside the lock, so CheckNat and Stop are not held up by a thread that is still
  // ending.
  for (auto& c : finished) c.thread.join();
}

void NatChecker::Stop() {
  // Set before the joins, so threads waiting for an answer give up within a poll slice. Nothing
  // here clears it, so a check started after Stop emits no result.
  stopping_ = true;
  std::list<Check> all;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    // Taking the whole list under the lock gives each thread one owner that joins it. A second
    // call finds the list empty and returns.
    all.splice(all.end(), checks_);
  }
  for (auto& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
}

}  // namespace skiffen
