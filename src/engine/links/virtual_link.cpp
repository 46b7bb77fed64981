/*
 * Holds the part of a link that does not depend on its transport: setup state, statistics, the
 * per-thread send batch and two address helpers. Frames enter through Transmit, which passes them
 * to the encrypted channel while the link is up. A link that has datagrams to send can call
 * JoinSendBatch; inside a SendBatch it is listed in a thread-local vector, and the end of the
 * outermost scope calls FlushSendBatch on each listed link. Concrete links run the base Initialize
 * before their own setup and extend the base GetStats.
 */
#include "engine/links/virtual_link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "engine/engine_log.h"
#include "runtime/clock.h"
#include "runtime/link_kind.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

// Replaces a null pointer with a default-constructed object, so the two descriptors are
// dereferenced without null checks everywhere else, starting with descriptor->uid in the
// constructor.
template <typename T>
std::shared_ptr<T> OrEmpty(std::shared_ptr<T> p) {
  return p ? std::move(p) : std::make_shared<T>();
}

// Whether a and b agree under the mask of `prefix` bytes given in `mask`.
bool SameUnderMask(const uint8_t* a, const uint8_t* b, const uint8_t* mask, size_t size) {
  // With mask byte 0xF0, 0xA3 and 0xAC agree because both give 0xA0, while 0xB3 gives 0xB0 and
  // ends the comparison. A mask of zeros makes any two addresses agree.
  for (size_t i = 0; i < size; ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  }
  return true;
}

}  // namespace

// Members are built in declaration order: descriptor comes before dtls in the class, so dtls can
// read the uid from it. Moving dtls ahead of it would read an unset pointer.
VirtualLink::VirtualLink(std::shared_ptr<VlinkDescriptor> descriptorIn,
                         std::shared_ptr<PeerDescriptor> peerDescriptorIn)
    : descriptor(OrEmpty(std::move(descriptorIn))),
      peerDescriptor(OrEmpty(std::move(peerDescriptorIn))),
      startTime(NowMs()),
      dtls(descriptor->uid) {}

VirtualLink::~VirtualLink() = default;

namespace {
// The links that hold datagrams for the calling thread's batch; null outside a batch.
thread_local std::vector<std::shared_ptr<VirtualLink>>* tlsBatchLinks = nullptr;
}  // namespace

VirtualLink::SendBatch::SendBatch() {
  // An inner scope leaves outer false, so its destructor flushes nothing and the held datagrams
  // wait for the outermost scope.
  if (tlsBatchLinks != nullptr) return;
  // One vector per thread, kept between batches so that a batch allocates nothing.
  thread_local std::vector<std::shared_ptr<VirtualLink>> links;
  links.clear();
  tlsBatchLinks = &links;
  outer = true;
}

bool VirtualLink::SendBatch::Open() { return tlsBatchLinks != nullptr; }

VirtualLink::SendBatch::~SendBatch() {
  if (!outer) return;
  std::vector<std::shared_ptr<VirtualLink>>* links = tlsBatchLinks;
  // Links that join while flushing send at once instead.
  tlsBatchLinks = nullptr;
  // Links flush in the order in which they first joined, not in the order of the single datagrams
  // across links.
  for (auto& link : *links) link->FlushSendBatch();
  // Drops the references that kept the links alive for the flush. If one was the last, that link
  // is destroyed here, on the sending thread.
  links->clear();
}

// On false the caller must send at once, because no flush will follow for this link.
bool VirtualLink::JoinSendBatch() {
  if (tlsBatchLinks == nullptr) return false;
  // A link is listed once however many datagrams it holds, so it is flushed once per batch. The
  // search is linear over the links of one batch.
  for (const auto& link : *tlsBatchLinks) {
    if (link.get() == this) return true;
  }
  // Gives null when no shared_ptr owns the link or its destruction has begun; the batch could not
  // keep such a link alive until the flush.
  std::shared_ptr<VirtualLink> self = weak_from_this().lock();
  if (!self) return false;
  tlsBatchLinks->push_back(std::move(self));
  return true;
}

int64_t VirtualLink::NowMs() { return core::steadyMs(); }

void VirtualLink::Initialize(bool controllingIn,
                             const std::vector<std::string>& excludedAddressesIn) {
  initialized = true;
  controlling = controllingIn;
  excludedAddresses = excludedAddressesIn;
  // RAND_bytes returns 1 only on success. Throwing otherwise keeps the link from going on with its
  // zero-filled nonce.
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
    throw SKIFFEN_EXCEPTION(Name() + " RAND_bytes error " + std::to_string(ERR_get_error()));
  }
  // Restarts the clock set by the constructor, so the link's age counts from here and not from
  // when the object was made.
  startTime = NowMs();
}

// The default reports success without touching a socket; SupportsPmtu is what tells that the link
// does no probing.
bool VirtualLink::SetPmtu(bool) { return true; }

bool VirtualLink::SupportsPmtu() { return false; }

bool VirtualLink::IsWritable() { return true; }

// Nothing is queued or reported back: a frame given to a link that is down or not writable is
// dropped, the first case with a debug line, the second silently.
void VirtualLink::Transmit(TapFrame& frame) {
  if (up) {
    if (IsWritable()) dtls.Encrypt(frame.ioBuffer, frame.bytesToTransfer);
    return;
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLink::Transmit",
              "Nice-{} Data channel not ready", Name());
}

void VirtualLink::GetStats(Json::Value& out) {
  // The byte totals go out as decimal text, which keeps all 64 bits for readers that parse JSON
  // numbers as doubles. Each counter is loaded on its own, so together they are no exact snapshot.
  out["bytesReceived"] = std::to_string(bytesReceived.load(std::memory_order_relaxed));
  out["bytesSent"] = std::to_string(bytesSent.load(std::memory_order_relaxed));
  out["DTLSState"] = skiffendtls::DTLSWrapper::StateName(dtls.GetState());
  if (sameVlan) out["sameVlan"] = true;
  // Received records the link dropped, by cause; a cause that never happened is left out.
  const struct {
    const char* key;
    uint64_t count;
  } drops[] = {
      {"replayedRecords", dtls.ReplayedRecords()},  // seen before: the path repeated them
      {"lateRecords", dtls.LateRecords()},          // too far behind the newest to judge
      {"forgedRecords", dtls.ForgedRecords()},      // failed authentication
      {"receiveQueueDrops", dtls.QueueDrops()},     // the decrypt queue was full
      {"unreadableInputs", dtls.DroppedInputs()},   // could not be a record
  };
  for (const auto& drop : drops) {
    if (drop.count > 0) out[drop.key] = Json::UInt64(drop.count);
  }
}

void VirtualLink::StartConnections() {
  if (peerDescriptor->cas.empty()) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() +
                                  " The vlink connection cannot be started as no connection "
                                  "candidates were specified in the vlink descriptor");
  }
  AddRemoteCandidates(peerDescriptor->cas);
}

// Returns a copy made under the lock, so the caller can use it while the link's threads change the
// original.
std::string VirtualLink::LocalSdp() const {
  core::MutexLock lock(candidatesMutex);
  return localSdp;
}

Json::Value VirtualLink::LocalCandidates() const {
  core::MutexLock lock(candidatesMutex);
  return localCandidates;
}

namespace {

// Whether the kernel has a route to `address`: a UDP socket connected to it (nothing is sent),
// as the resolver itself tells usable destinations.
bool Routable(const addrinfo& entry) {
  const int fd = socket(entry.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A family the system offers no sockets for counts as having no route, so the search moves on to
  // the other family.
  if (fd < 0) return false;
  const bool routable = connect(fd, entry.ai_addr, entry.ai_addrlen) == 0;
  close(fd);
  return routable;
}

}  // namespace

const char* VirtualLink::GetIpByHostname(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answer = nullptr;
  const int result = getaddrinfo(host, nullptr, &hints, &answer);
  if (result != 0) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLink::GetIpByHostname",
                "The name {} could not be resolved: {}", host ? host : "", gai_strerror(result));
    return nullptr;
  }
  const addrinfo* chosen = nullptr;
  // Each pass tries IPv4 before IPv6, and the first hit stops all three loops. If only the IPv6
  // address has a route, the first pass takes it; if neither has, the second pass takes the IPv4
  // one.
  for (const bool needRoute : {true, false}) {
    for (const int family : {AF_INET, AF_INET6}) {
      for (const addrinfo* entry = answer; entry != nullptr && chosen == nullptr;
           entry = entry->ai_next) {
        if (entry->ai_family == family && entry->ai_addr != nullptr &&
            (!needRoute || Routable(*entry))) {
          chosen = entry;
        }
      }
    }
  }
  thread_local char text[INET6_ADDRSTRLEN];
  const char* out = nullptr;
  if (chosen != nullptr) {
    const void* bytes =
        chosen->ai_family == AF_INET
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
    // The text is written to the thread's buffer before freeaddrinfo releases the entry it is read
    // from.
    out = inet_ntop(chosen->ai_family, bytes, text, sizeof text);
  }
  freeaddrinfo(answer);
  return out;
}

bool VirtualLink::SameSubnet(const sockaddr& local, const sockaddr& remote) {
  if (local.sa_family != remote.sa_family ||
      (local.sa_family != AF_INET && local.sa_family != AF_INET6)) {
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLink::SameSubnet",
                "Reading the network interfaces failed: {}", std::strerror(errno));
    return false;
  }
  bool same = false;
  for (const ifaddrs* entry = list; entry != nullptr && !same; entry = entry->ifa_next) {
    // Only interfaces that are up and running carry traffic; loopback never reaches a peer.
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    // getifaddrs may list interfaces without an address or a netmask, so both are checked before
    // use.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        entry->ifa_addr->sa_family != local.sa_family) {
      continue;
    }
    if (local.sa_family == AF_INET) {
      const auto* own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* mine = reinterpret_cast<const sockaddr_in*>(&local);
      // Only the entry that holds the local address itself supplies the mask; a peer inside
      // another interface's prefix does not count.
      if (own->sin_addr.s_addr != mine->sin_addr.s_addr) continue;
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      const auto* peer = reinterpret_cast<const sockaddr_in*>(&remote);
      same = ((mine->sin_addr.s_addr ^ peer->sin_addr.s_addr) & mask->sin_addr.s_addr) == 0;
    } else {
      const auto* own = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      const auto* mine = reinterpret_cast<const sockaddr_in6*>(&local);
      // Compares the 16 address bytes only; the scope id plays no part.
      if (std::memcmp(&own->sin6_addr, &mine->sin6_addr, sizeof(in6_addr)) != 0) continue;
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
      const auto* peer = reinterpret_cast<const sockaddr_in6*>(&remote);
      same = SameUnderMask(mine->sin6_addr.s6_addr, peer->sin6_addr.s6_addr,
                           mask->sin6_addr.s6_addr, sizeof(in6_addr));
    }
  }
  freeifaddrs(list);
  return same;
}

std::string VirtualLink::PeerText() const {
  return peerDescriptor->vip4.empty() ? peerDescriptor->uid : peerDescriptor->vip4;
}

void VirtualLink::LogChannelUp() {
  // The link's name is its kind: "P2P" direct, "RELAY" through a relay over UDP, "ATCP"
  // through a relay over TCP.
  const std::string name = Name();
  // Any name other than "P2P" and "ATCP" is logged as a relay over UDP.
  const char* kind = name == "P2P"    ? core::linkKindName(true, false)
                     : name == "ATCP" ? core::linkKindName(false, true)
                                      : core::linkKindName(false, false);
  const std::string session = dtls.SessionText();
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLink::LogChannelUp",
              "Encrypted channel to {} set up over the {} path{}", PeerText(), kind,
              session.empty() ? std::string() : " (" + session + ")");
}

}  // namespace skiffen
