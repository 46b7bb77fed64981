// VirtualLinkNice, the DTLS channel over the pair: the peer's datagrams to the receive path,
// sealed records to the pair's socket (in batches) or through the agent, opened records to the
// pings or the tunnel, and the channel's state to the link's.
#include "engine/engine_log.h"
#include "engine/links/virtual_link_nice.h"

namespace skiffen {

void VirtualLinkNice::OnReceive(const char* data, guint length) {
  const uint64_t received = NoteFromPeer(length);
  if (relayedPair) consent.Heard(received);
  // The peer is heard where the link expects it.
  if (seeking || seekStoppedReader) PeerFound();
  if (firstPacketReceived) {
    receivePath.Receive(data, length);
    if (receiveIdle && LoopDatagramsBusy()) {
      // Traffic again: the receive thread takes the pair back. When it gives the pair back,
      // the loop counts anew.
      receiveIdle = false;
      loopBusy.Restart();
      ScheduleReceiveModeUpdate();
    }
    return;
  }
  firstPacketReceived = true;
  if (!controlling && componentState == NICE_COMPONENT_STATE_READY && !nonceSent) {
    nonceSent = true;
    nonces.Begin(loop.Context());
  }
  if (nonceSent) dtls.Start();
  receivePath.ReceiveFirst(data, length);
  ScheduleReceiveModeUpdate();
}

void VirtualLinkNice::SendNonce() { EncryptedCallback(nonce, kNonceSize); }

void VirtualLinkNice::EncryptedCallback(const void* data, size_t length) {
  if (SendsToProbe(data, length)) return;
  bool direct;
  {
    core::MutexLock lock(pairMutex);
    direct = directRoute.fd >= 0;
  }
  if (direct) {
    const bool batching = JoinSendBatch();
    core::MutexLock lock(sendMutex);
    if (batching) {
      // Held until the batch ends (or the hold is full): one system call for many.
      if (sender.Hold(data, length)) SendHeld();
      return;
    }
    // Whatever an ending batch still holds leaves first: the order stays.
    if (sender.HasHeld()) SendHeld();
    UdpRoute route;
    {
      core::MutexLock pairLock(pairMutex);
      route = directRoute;
    }
    if (route.fd >= 0) {
      sender.SendOne(route, data, length);
      return;
    }
  }
  NiceAgent* a = agent.get();
  const gint sent = a == nullptr
                        ? -1
                        : nice_agent_send(a, streamId, kComponent, static_cast<guint>(length),
                                          static_cast<const gchar*>(data));
  if (sent > 0) {
    bytesSent.fetch_add(length, std::memory_order_relaxed);
  } else {
    const uint64_t failures = sender.CountFailure();
    if (LogPacketFailure(failures)) {
      // Path-MTU probes larger than the path fail here on purpose; a path that fails for good
      // goes down and is told so.
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::EncryptedCallback",
                  "Nice-{} sending {} bytes to the peer failed ({} failed sends so far)", Name(),
                  length, failures);
    }
  }
}

void VirtualLinkNice::FlushSendBatch() {
  core::MutexLock lock(sendMutex);
  if (sender.HasHeld()) SendHeld();
}

void VirtualLinkNice::SendHeld() {
  UdpRoute route;
  {
    core::MutexLock lock(pairMutex);
    route = directRoute;
  }
  sender.SendHeld(route);
}

void VirtualLinkNice::DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState state) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::DTLSStateCallback",
              "Nice-{} DTLSStateCallback {}", Name(), skiffendtls::DTLSWrapper::StateName(state));
  if (state == skiffendtls::DTLSWrapper::Disconnected ||
      state == skiffendtls::DTLSWrapper::Failed) {
    connecting = false;
    if (up.exchange(false)) {
      // The channel ended while up (the peer's close notify, an alert): a pair kept after the
      // agent gave up on consent has nothing more to carry, and the loop lets it go. Without
      // the agent's checks nothing else would end the pair: it goes as well.
      OnLoop([](VirtualLinkNice& link) {
        // A link that is down reads no device.
        link.ScheduleReceiveModeUpdate();
        if (!link.agentConsent) link.pairDropped = true;
        if (!link.consent.Kept() && !link.pairDropped) return;
        link.consent.Release();
        link.RefreshSelectedPair();
      });
      SignalLinkDown.emit(Name());
    }
    return;
  }
  if (state != skiffendtls::DTLSWrapper::Connected) return;
  if (!up) {
    LogChannelUp();
    consent.Start();
    // A link that reads on its loop may read the device from now on.
    OnLoop([](VirtualLinkNice& link) { link.ScheduleReceiveModeUpdate(); });
  }
  up = true;
  connecting = false;
  std::string address;
  bool direct = false;
  // The pair as the loop thread last saw it: ICE is ready before the channel can connect.
  const NiceSelectedPair pair = GetSelectedPair();
  if (pair.valid) {
    if (pair.localType == NICE_CANDIDATE_TYPE_RELAYED) {
      address = AddressText(pair.localAddress);
    } else {
      address = AddressText(pair.remoteAddress);
      direct = true;
      if (pair.localType == NICE_CANDIDATE_TYPE_HOST) {
        sockaddr_storage mine{}, theirs{};
        nice_address_copy_to_sockaddr(&pair.localAddress, reinterpret_cast<sockaddr*>(&mine));
        nice_address_copy_to_sockaddr(&pair.remoteAddress, reinterpret_cast<sockaddr*>(&theirs));
        sameVlan = SameSubnet(*reinterpret_cast<const sockaddr*>(&mine),
                              *reinterpret_cast<const sockaddr*>(&theirs));
      }
    }
  }
  SignalLinkUp.emit(Name(), direct, address);
}

void VirtualLinkNice::OnDecrypted(std::unique_ptr<TapFrame> frame) {
  if (!judgingStranger) peerRecords.fetch_add(1, std::memory_order_relaxed);
  switch (ConsentKeeper::Classify(frame->ioBuffer, frame->bytesToTransfer, controlling)) {
    case ConsentKeeper::Record::Pong:
      pongs.fetch_add(1, std::memory_order_relaxed);
      if (judgingStranger) strangerPong = true;
      consent.Proof();
      OnIdlePong();
      return;
    case ConsentKeeper::Record::PeerPing:
      // The peer's ping goes back unchanged. No lock is held while the channel calls here.
      if (up) dtls.Encrypt(frame->ioBuffer, 1);
      OnIdlePeerPing();
      return;
    case ConsentKeeper::Record::NotPing:
      dtls.Traffic().Note(frame->ioBuffer, frame->bytesToTransfer);
      break;
  }
  if (frameReceivedCallback) frameReceivedCallback(std::move(frame), *this);
}

void VirtualLinkNice::OnReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data,
                                     gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnReceive(data, length);
}

}  // namespace skiffen
