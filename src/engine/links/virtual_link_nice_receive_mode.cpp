// VirtualLinkNice, who reads the selected pair: a receive thread of its own for a busy direct
// UDP pair (NiceDirectReader), the loop thread otherwise (reading an idle direct pair's records
// itself, NicePairWatch), and the loop thread reading the tunnel's device while no receive
// thread does. Decided anew on the loop whenever the pair, the link's state or its traffic
// changes.
#include "engine/engine_log.h"
#include "engine/links/nice_loop.h"
#include "engine/links/virtual_link_nice.h"
#include "engine/tunables.h"

namespace skiffen {

void VirtualLinkNice::ScheduleReceiveModeUpdate() {
  if (receiveModeSource != nullptr || disconnecting) return;
  receiveModeSource = g_idle_source_new();
  g_source_set_priority(receiveModeSource, G_PRIORITY_DEFAULT);
  g_source_set_callback(receiveModeSource, &VirtualLinkNice::ReceiveModeThunk, this, nullptr);
  g_source_attach(receiveModeSource, loop.Context());
}

void VirtualLinkNice::CancelReceiveModeUpdate() { DestroyHeldSource(receiveModeSource); }

gboolean VirtualLinkNice::ReceiveModeThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  // The source ends with this call: drop the link's reference to it first.
  g_source_unref(link->receiveModeSource);
  link->receiveModeSource = nullptr;
  link->UpdateReceiveMode();
  return G_SOURCE_REMOVE;
}

void VirtualLinkNice::UpdateReceiveMode() {
  UpdateReceiveThread();
  UpdatePairWatch();
  UpdateLoopDeviceReading();
}

void VirtualLinkNice::UpdatePairWatch() {
  UdpRoute route;
  {
    core::MutexLock lock(pairMutex);
    route = directRoute;
  }
  // After the peer's first datagram: the nonce step stays with the agent's reading.
  const bool wanted = Tunables::LoopReadsPair.Get() != 0 && route.fd >= 0 && firstPacketReceived &&
                      !disconnecting && agent != nullptr && !directReader.Running();
  if (!wanted) {
    pairWatch.Stop();
    return;
  }
  if (pairWatch.Watches(route)) return;
  pairWatch.Start(loop.Context(), route);
}

void VirtualLinkNice::OnPairWatchThunk(void* self, const char* data, uint32_t length) {
  static_cast<VirtualLinkNice*>(self)->OnReceive(data, length);
}

void VirtualLinkNice::UpdateLoopDeviceReading() {
  const bool wanted = Tunables::LinkReadsDevice.Get() != 0 &&
                      Tunables::LoopReadsDevice.Get() != 0 && deviceReader && up &&
                      firstPacketReceived && !disconnecting && agent != nullptr &&
                      !directReader.Running();
  if (wanted == loopDevice.Active()) return;
  if (!wanted) {
    loopDevice.Stop();
    return;
  }
  // No timer when another thread reads the device: the next change of the receive set-up
  // asks again.
  if (loopDevice.Start(deviceReader, loop.Context(), NiceDeviceWatch::Held::Leave, true)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::UpdateLoopDeviceReading",
                "Nice-{} its loop thread reads the tunnel's device", Name());
  }
}

void VirtualLinkNice::UpdateReceiveThread() {
  bool direct;
  {
    core::MutexLock lock(pairMutex);
    direct = directRoute.fd >= 0;
  }
  // Until the peer's first datagram is in, the nonce step runs on the loop; after it the
  // receive path needs nothing of the loop.
  // A pair whose peer moved to an address the agent never checked is read by the loop: the
  // agent would drop the peer's datagrams.
  const bool wanted = Tunables::DirectReceive.Get() != 0 && direct && firstPacketReceived &&
                      !receiveIdle && !peerMoved && !disconnecting && agent != nullptr;
  if (wanted == directReader.Running()) return;
  if (!wanted) {
    StopDirectReceive();
    return;
  }
  // A receive thread reads the pair and the device in place of the loop.
  pairWatch.Stop();
  loopDevice.Stop();
  if (!directReader.Attach(agent.get(), streamId, kComponent,
                           &VirtualLinkNice::OnDirectReceiveThunk, this)) {
    return;
  }
  // Receive offload only while the receive thread reads: it cuts the joined reads.
  if (GSocket* socket = nice_agent_get_selected_socket(agent.get(), streamId, kComponent)) {
    receivePath.SetReceiveOffload(socket);
    g_object_unref(socket);
  }
  if (!directReader.Run(Tunables::LinkReadsDevice.Get() != 0 ? deviceReader : DeviceReader())) {
    // Tried again when the pair is busy again.
    receiveIdle = true;
    ReadOnLoop();
    return;
  }
  directReceiving = true;
  StartQuietWatch();
  receiveIdleWatch.Start(directlyReceived.load(std::memory_order_relaxed),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::UpdateReceiveThread",
              "Nice-{} receive thread reads the direct pair", Name());
}

void VirtualLinkNice::ReadOnLoop() {
  receivePath.ClearReceiveOffload();
  receivePath.ReleasePass();
  const guint mark = NiceLoop::SourceMark(loop.Context());
  if (!nice_agent_attach_recv(agent.get(), streamId, kComponent, loop.Context(),
                              &VirtualLinkNice::OnReceiveThunk, this)) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::ReadOnLoop",
                "Nice-{} moving the sockets back to the loop failed", Name());
  }
  NiceLoop::LetSocketSourcesRecurse(loop.Context(), mark);
  directReader.Release();
}

void VirtualLinkNice::StopDirectReceive() {
  if (!directReader.Running()) return;
  directReader.Stop();
  directReceiving = false;
  ReadOnLoop();
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::StopDirectReceive",
              "Nice-{} the loop reads the pair again", Name());
}

void VirtualLinkNice::OnDirectReceive(const char* data, uint32_t length) {
  NoteFromPeer(length);
  directlyReceived.fetch_add(1, std::memory_order_relaxed);
  receivePath.Receive(data, length);
}

void VirtualLinkNice::OnDirectReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data,
                                           gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnDirectReceive(data, length);
}

}  // namespace skiffen
