// skiffen::NatChecker: classifies the address translation between each local IPv4 interface
// and the internet with the STUN binding tests I, II and III of RFC 3489, one interface per
// thread, and reports all results of one check through SignalNatResult.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "engine/links/stun_message.h"
#include "engine/sigslot.h"

namespace skiffen {

struct NatResult {
  std::string interfaceIp;
  std::string externalIp;
  std::string natType;
  // Why the check failed, in words, when natType is "Error"; empty otherwise.
  std::string reason;
};

namespace nat {

enum Type : int {
  Blocked = 0,
  OpenInternet = 1,
  FullCone = 2,
  RestrictedCone = 3,
  RestrictedPortCone = 4,
  Symmetric = 5,
  Error = 6,
};

// The NatTest answer's message: {"nats": [{"interface_ip", "external_ip", "nat_type"}...]}; a
// failed check's entry also carries "reason".
Json::Value ResultsJson(const std::vector<NatResult>& results);

// Reported name of a type code ("Blocked", ..., "Unknown" for any other code).
std::string TypeName(int code);

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrChangeRequest = 0x0003;
constexpr uint16_t kAttrChangedAddress = 0x0005;
constexpr uint32_t kChangeIp = 0x04;
constexpr uint32_t kChangePort = 0x02;
constexpr size_t kMaxAnswer = 512;
constexpr uint16_t kDefaultPort = 3478;

// Timing of the binding requests; tests shorten it.
struct Options {
  int waitMs = 3000;
  int attempts = 3;
};

// What a binding answer must match to be taken: the transaction id of the request, and its
// sender. The sender's address must equal `sourceIp` (network order); its port must equal
// `sourcePort` unless `anyOtherPort`, in which case it must differ from `sourcePort`.
struct Expectation {
  TransactionId id{};
  uint32_t sourceIp = 0;
  uint16_t sourcePort = 0;
  bool anyOtherPort = false;
};

// Checks one received datagram as the answer to a binding request: the sender, a whole STUN
// message of exactly `length` bytes with a consistent attribute list, a Binding success
// response, and the same transaction id. False with the reason in `why`.
bool AcceptAnswer(const StunMessage& message, size_t length, const sockaddr_in& from,
                  const Expectation& expect, std::string* why);

// Reads a MAPPED-ADDRESS style attribute (not XOR-encoded) holding an IPv4 address from an
// accepted answer; nullopt when absent, short or of another family.
std::optional<sockaddr_in> FindAddress(const StunMessage& message, uint16_t type);

// A server text ("host", "host:port", an IPv4 or IPv6 literal, "[IPv6]:port") to an IPv4 socket
// address, port 3478 without one. Nullopt, with the reason in `why`, for a text of none of
// these forms, a port that is not a number in 1..65535, an IPv6 address, or a host that does not
// resolve to an IPv4 address.
std::optional<sockaddr_in> ResolveServer(const std::string& relayServer, std::string* why);

}  // namespace nat

class NatChecker : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit NatChecker(nat::Options options = {});
  // Stops and joins every running check; checks cut short emit nothing.
  virtual ~NatChecker();
  NatChecker(const NatChecker&) = delete;
  NatChecker& operator=(const NatChecker&) = delete;

  // Starts a check of every local IPv4 address but `excludedAddress` on a thread of its own
  // and returns at once. Raises std::system_error when the thread cannot be made.
  void CheckNat(const std::string& testId, const std::string& excludedAddress,
                const std::string& relayServer);

  // Ends the waits of running checks and joins them; checks cut short emit nothing. The
  // owner calls it before the slots connected to SignalNatResult go away.
  void Stop();

  // One interface: the type code and the address the server saw (test I), run on the calling
  // thread. `stop` ends the waits early (the result is then Error).
  static NatResult CheckInterface(const std::string& localAddress, const std::string& relayServer,
                                  const nat::Options& options,
                                  const std::atomic<bool>* stop = nullptr);

  // Emitted on the check's thread with all results, in the order the interfaces finished.
  sigslot::signal<const std::string&, const std::vector<NatResult>&> SignalNatResult;

 private:
  void RunCheck(const std::string& testId, const std::string& excludedAddress,
                const std::string& relayServer);
  // Joins the threads of finished checks.
  void Reap();

  nat::Options options_;
  std::atomic<bool> stopping_{false};
  std::mutex threadsMutex_;
  // Checks may end together; the signal's slot list is not made for concurrent emission.
  std::mutex emitMutex_;
  struct Check {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Check> checks_;
};

}  // namespace skiffen
