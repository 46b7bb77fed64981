// VirtualLinkNice, a peer whose NAT mapped the link's flow anew: its datagrams come from a new
// port while the link's own go to the dead one, and the agent drops whatever comes from an
// address it never checked. The link looks for the peer when it hears nothing from the pair's
// address, judges the records of other senders inside the session, pings a sender whose
// record authenticated, and moves the pair's sends there once the peer answers from there.
#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/engine_log.h"
#include "engine/links/virtual_link_nice.h"
#include "runtime/clock.h"

namespace skiffen {

namespace {

// While the loop thread seals a ping for a sender that is not the pair's peer, its record goes
// there instead of to the pair's route (other threads send as usual meanwhile).
thread_local const UdpRoute* strangerProbeRoute = nullptr;

socklen_t AddressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string AddressPortText(const sockaddr_storage& address) {
  NiceAddress nice{};
  nice_address_set_from_sockaddr(&nice, reinterpret_cast<const sockaddr*>(&address));
  return AddressText(nice) + ":" + std::to_string(nice_address_get_port(&nice));
}

}  // namespace

thread_local bool VirtualLinkNice::judgingStranger = false;

bool VirtualLinkNice::SendsToProbe(const void* data, size_t length) {
  const UdpRoute* route = strangerProbeRoute;
  if (route == nullptr) return false;
  if (sendto(route->fd, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&route->to),
             route->length) > 0) {
    bytesSent.fetch_add(length, std::memory_order_relaxed);
  }
  return true;
}

bool VirtualLinkNice::HeardWithin(int64_t ms) const {
  if (!up) return false;
  // The receive paths' own stamp is newer than the consent ticks' looks between two ticks.
  const int64_t stamp = lastFromPeerMs.load(std::memory_order_relaxed);
  return consent.SinceHeard() <= ms || (stamp > 0 && ConsentKeeper::CoarseSteadyMs() - stamp <= ms);
}

bool VirtualLinkNice::WantStrangersThunk(void* self) {
  const auto* link = static_cast<VirtualLinkNice*>(self);
  return link->seeking && link->up && !link->disconnecting;
}

void VirtualLinkNice::OnStrangerThunk(void* self, const char* data, uint32_t length,
                                      const sockaddr_storage& from) {
  static_cast<VirtualLinkNice*>(self)->OnStranger(data, length, from);
}

void VirtualLinkNice::OnStranger(const char* data, uint32_t length, const sockaddr_storage& from) {
  if (!up || disconnecting) return;
  // Only a record that the session opens, fresh by its replay window, counts: whatever else
  // another sender makes up or plays back is dropped like any forged record.
  judgingStranger = true;
  strangerPong = false;
  const size_t opened = dtls.DecryptFromElsewhere(data, length);
  judgingStranger = false;
  if (opened == 0) return;
  NoteFromPeer(length);
  const int64_t now = core::steadyMs();
  const bool probed = strangerProbing && NicePairWatch::SameAddress(from, strangerProbeTo);
  if (probed && strangerPong && now - strangerProbeSentMs <= kStrangerProbeWindowMs) {
    // The peer answered the ping that went to this address, from this address: it receives
    // there and wants the traffic.
    MovePeer(from);
    return;
  }
  if (probed && now - strangerProbeSentMs < kStrangerProbeEveryMs) return;
  strangerProbing = true;
  strangerProbeTo = from;
  strangerProbeSentMs = now;
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnStranger",
              "Nice-{} the peer's records come from {}: the link asks it there", Name(),
              AddressPortText(from));
  SendStrangerProbe(from);
}

void VirtualLinkNice::SendStrangerProbe(const sockaddr_storage& to) {
  UdpRoute route;
  {
    core::MutexLock lock(pairMutex);
    route = directRoute;
  }
  if (route.fd < 0 || to.ss_family != route.to.ss_family) return;
  route.to = to;
  route.length = AddressLength(to);
  strangerProbeRoute = &route;
  SendPing();
  strangerProbeRoute = nullptr;
}

void VirtualLinkNice::MovePeer(const sockaddr_storage& to) {
  {
    core::MutexLock lock(pairMutex);
    if (directRoute.fd < 0 || to.ss_family != directRoute.to.ss_family) return;
    if (!peerMoved) {
      sockaddr_storage agents{};
      nice_address_copy_to_sockaddr(&selectedPair.remoteAddress,
                                    reinterpret_cast<sockaddr*>(&agents));
      movedFrom = agents;
    }
    // Back at the agent's own address: nothing is moved any more.
    peerMoved = !NicePairWatch::SameAddress(to, movedFrom);
    movedTo = to;
    directRoute.to = to;
    directRoute.length = AddressLength(to);
  }
  PeerFound();
  peerMoves.fetch_add(1, std::memory_order_relaxed);
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::MovePeer",
              "Nice-{} the peer answers from {}: the link sends there now", Name(),
              AddressPortText(to));
  // The watch reads the new address; the agent, which never checked it, would drop what
  // comes from there, so the loop keeps the reading.
  pairWatch.Stop();
  ScheduleReceiveModeUpdate();
}

void VirtualLinkNice::SeekPeer() {
  if (seeking || !up || disconnecting || !HasDirectRoute()) return;
  seeking = true;
  peerSeeks.fetch_add(1, std::memory_order_relaxed);
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::SeekPeer",
              "Nice-{} heard nothing from the peer lately: pings it and looks for it elsewhere",
              Name());
  SendPing();
  if (directReader.Running()) {
    // The agent reads on the receive thread and drops other senders' datagrams unseen: the
    // loop's watch reads until the peer is heard again.
    receiveIdle = true;
    seekStoppedReader = true;
    ScheduleReceiveModeUpdate();
  }
}

void VirtualLinkNice::PeerFound() {
  seeking = false;
  strangerProbing = false;
  if (!seekStoppedReader) return;
  // The receive thread that the search ended takes the pair back at once.
  seekStoppedReader = false;
  receiveIdle = false;
  ScheduleReceiveModeUpdate();
}

void VirtualLinkNice::UpdateQuietWatch() {
  if (up && !disconnecting && HasDirectRoute() && !consent.Idle()) {
    StartQuietWatch();
  } else {
    StopQuietWatch();
  }
}

void VirtualLinkNice::StartQuietWatch() {
  if (quietTimer != nullptr || disconnecting) return;
  quietMark = bytesReceived.load(std::memory_order_relaxed);
  quietPinged = false;
  quietTimer = g_timeout_source_new(static_cast<guint>(kPortProbeQuiet.count()));
  g_source_set_callback(quietTimer, &VirtualLinkNice::QuietWatchThunk, this, nullptr);
  g_source_attach(quietTimer, loop.Context());
}

void VirtualLinkNice::StopQuietWatch() { DestroyHeldSource(quietTimer); }

gboolean VirtualLinkNice::QuietWatchThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  // A busy pair's looks also judge its reader: a receive thread that a burst started ends
  // soon after the burst, not a consent tick or more later.
  link->CheckReceiveIdle();
  const uint64_t received = link->bytesReceived.load(std::memory_order_relaxed);
  // The watch's looks time the peer's records for the consent ticks' search (OnConsentTick).
  link->consent.Opened(link->peerRecords.load(std::memory_order_relaxed));
  if (received != link->quietMark) {
    link->quietMark = received;
    link->quietPinged = false;
    return G_SOURCE_CONTINUE;
  }
  if (!link->up || link->disconnecting) {
    g_source_unref(link->quietTimer);
    link->quietTimer = nullptr;
    return G_SOURCE_REMOVE;
  }
  if (link->quietPinged && link->consent.Unanswered(kPortProbeQuiet.count())) {
    // Nothing came, not even the answer to a ping: the consent ticks start the watch again.
    g_source_unref(link->quietTimer);
    link->quietTimer = nullptr;
    link->SeekPeer();
    return G_SOURCE_REMOVE;
  }
  if (!link->quietPinged) {
    // Quiet for a look: a running peer answers a ping at once.
    link->quietPinged = true;
    link->SendPing();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace skiffen
