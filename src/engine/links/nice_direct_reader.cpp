#include "engine/links/nice_direct_reader.h"

#include <glib-unix.h>

#include "engine/engine_log.h"
#include "engine/links/process_limits.h"
#include "runtime/sys_exception.h"

namespace skiffen {

NiceDirectReader::~NiceDirectReader() {
  Stop();
  Release();
}

bool NiceDirectReader::Attach(NiceAgent* agent, guint stream, guint component,
                              NiceAgentRecvFunc receive, gpointer data) {
  if (loop) return true;
  std::string why;
  if (!ProcessLimits::DescriptorsLeft(1, why)) {
    SKIFFEN_LOG(spdlog::level::err, "Nice-{} no receive thread: {}; the loop keeps reading", name,
                why);
    return false;
  }
  auto fresh = std::make_unique<NiceLoop>(name, "nice-recv");
  if (!fresh->CreateContext() || !fresh->CreateLoop()) {
    SKIFFEN_LOG(spdlog::level::err,
                "Nice-{} no context for a receive thread: the loop keeps reading", name);
    return false;
  }
  // Every datagram the loop was given has been handled (this runs between dispatches); what
  // arrives from here on waits in the sockets for the receive thread.
  if (!nice_agent_attach_recv(agent, stream, component, fresh->Context(), receive, data)) {
    SKIFFEN_LOG(spdlog::level::err,
                "Nice-{} moving the sockets to a receive thread failed: the loop keeps reading",
                name);
    return false;
  }
  // The context holds nothing but the agent's socket sources.
  NiceLoop::LetSocketSourcesRecurse(fresh->Context(), 1);
  loop = std::move(fresh);
  return true;
}

bool NiceDirectReader::Run(const VirtualLink::DeviceReader& reader) {
  if (!loop) return false;
  if (loop->Joinable()) return true;
  if (reader) AttachDeviceReading(reader);
  try {
    loop->Start();
  } catch (const SysException& e) {
    SKIFFEN_LOG(spdlog::level::err, "Nice-{} no receive thread: {}; the loop keeps reading", name,
                e.what());
    DetachDeviceReading();
    return false;
  }
  return true;
}

void NiceDirectReader::Stop() {
  if (!loop || !loop->Joinable()) return;
  // The thread first: once it has ended no datagram is being handed on, and the sockets can
  // go back to the loop without two readers at once.
  loop->Quit();
  loop->Join();
  DetachDeviceReading();
}

void NiceDirectReader::Release() {
  if (!loop) return;
  loop->CancelPending();
  loop->ReleaseLoop();
  loop.reset();
}

void NiceDirectReader::AttachDeviceReading(const VirtualLink::DeviceReader& reader) {
  deviceReader = reader;
  deviceLease = deviceReader();
  if (!deviceLease) {
    // Another link's thread reads it (or the device is stopped): asked again now and then.
    AwaitDevice(kDeviceLeaseRetryMs, &NiceDirectReader::DeviceLeaseThunk);
    return;
  }
  WatchDevice();
  SKIFFEN_LOG(spdlog::level::info, "Nice-{} receive thread also reads the tunnel's device", name);
}

void NiceDirectReader::WatchDevice() {
  GSource* source = g_unix_fd_source_new(deviceLease->Fd(), G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(&NiceDirectReader::OnDeviceReadableThunk), this,
                        nullptr);
  // As for the sockets' sources: no removal from the poll set around each dispatch, which
  // would wake the context (an event write and read and an extra poll per burst).
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, loop->Context());
  deviceSource = source;
}

void NiceDirectReader::AwaitDevice(unsigned intervalMs, GSourceFunc ask) {
  GSource* timer = g_timeout_source_new(intervalMs);
  g_source_set_callback(timer, ask, this, nullptr);
  g_source_attach(timer, loop->Context());
  deviceResume = timer;
}

gboolean NiceDirectReader::DeviceLeaseThunk(gpointer self) {
  auto* reader = static_cast<NiceDirectReader*>(self);
  reader->deviceLease = reader->deviceReader();
  if (!reader->deviceLease) return G_SOURCE_CONTINUE;
  g_source_unref(reader->deviceResume);
  reader->deviceResume = nullptr;
  reader->WatchDevice();
  SKIFFEN_LOG(spdlog::level::info, "Nice-{} receive thread now also reads the tunnel's device",
              reader->name);
  return G_SOURCE_REMOVE;
}

void NiceDirectReader::DetachDeviceReading() {
  for (GSource** source : {&deviceSource, &deviceResume}) {
    if (*source == nullptr) continue;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
  // The device's own thread reads again.
  deviceLease.reset();
  deviceReader = nullptr;
}

gboolean NiceDirectReader::OnDeviceReadableThunk(gint, GIOCondition, gpointer self) {
  auto* reader = static_cast<NiceDirectReader*>(self);
  const int read = reader->deviceLease->ReadBurst(kDeviceBurst);
  if (read >= 0) return G_SOURCE_CONTINUE;
  // The source ends with this call: drop the reader's reference to it first.
  g_source_unref(reader->deviceSource);
  reader->deviceSource = nullptr;
  if (read == TapReadLease::kBusy) {
    // Heavy traffic: the device's own thread reads beside this one until it is light again.
    reader->AwaitDevice(kDeviceResumeMs, &NiceDirectReader::DeviceResumeThunk);
  } else {
    // The device stopped or failed: its own thread takes over (and reports a failure).
    reader->deviceLease->Release();
  }
  return G_SOURCE_REMOVE;
}

gboolean NiceDirectReader::DeviceResumeThunk(gpointer self) {
  auto* reader = static_cast<NiceDirectReader*>(self);
  const int resumed = reader->deviceLease->Resume();
  if (resumed == 0) return G_SOURCE_CONTINUE;
  g_source_unref(reader->deviceResume);
  reader->deviceResume = nullptr;
  if (resumed > 0) {
    reader->WatchDevice();
  } else {
    reader->deviceLease->Release();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace skiffen
