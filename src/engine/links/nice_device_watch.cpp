#include "engine/links/nice_device_watch.h"

#include "engine/engine_log.h"

namespace skiffen {

bool NiceDeviceWatch::Start(const VirtualLink::DeviceReader& reader, GMainContext* on,
                            Held whenHeld, bool yields) {
  Stop();
  if (!reader || on == nullptr) return false;
  deviceReader = reader;
  context = on;
  held = whenHeld;
  yielding = yields;
  if (TakeLease()) {
    WatchDevice();
    return true;
  }
  if (held == Held::Leave) {
    deviceReader = nullptr;
    context = nullptr;
    return false;
  }
  // Another link's thread reads it (or the device is stopped): asked again now and then.
  AwaitDevice(kDeviceLeaseRetryMs, &NiceDeviceWatch::DeviceLeaseThunk);
  return true;
}

bool NiceDeviceWatch::TakeLease() {
  deviceLease = deviceReader();
  if (!deviceLease) return false;
  if (yielding) deviceLease->LetOthersTake();
  return true;
}

void NiceDeviceWatch::Stop() {
  watch.Stop();
  // The device's own thread reads again.
  deviceLease.reset();
  deviceReader = nullptr;
  context = nullptr;
}

void NiceDeviceWatch::EndHere(bool taken) {
  // Called from a source's own callback, which returns G_SOURCE_REMOVE: that source is
  // already let go by the caller.
  deviceLease->Release();
  if (taken && held == Held::Wait) {
    deviceLease.reset();
    AwaitDevice(kDeviceLeaseRetryMs, &NiceDeviceWatch::DeviceLeaseThunk);
    return;
  }
  // The released lease (it reads nothing) stays until Stop; nothing is watched.
  deviceReader = nullptr;
  context = nullptr;
}

void NiceDeviceWatch::WatchDevice() {
  watch.Watch(context, deviceLease->Fd(), G_PRIORITY_DEFAULT,
              &NiceDeviceWatch::OnDeviceReadableThunk, this);
}

void NiceDeviceWatch::AwaitDevice(unsigned intervalMs, GSourceFunc ask) {
  watch.Pause(context, intervalMs, G_PRIORITY_DEFAULT, ask, this);
}

gboolean NiceDeviceWatch::DeviceLeaseThunk(gpointer self) {
  auto* watch = static_cast<NiceDeviceWatch*>(self);
  if (!watch->TakeLease()) return G_SOURCE_CONTINUE;
  watch->watch.ResumeEnded();
  watch->WatchDevice();
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::NiceDeviceWatch::DeviceLeaseThunk",
              "Nice-{} now also reads the tunnel's device", watch->name);
  return G_SOURCE_REMOVE;
}

gboolean NiceDeviceWatch::OnDeviceReadableThunk(gint, GIOCondition, gpointer self) {
  auto* watch = static_cast<NiceDeviceWatch*>(self);
  const int read = watch->deviceLease->ReadBurst(kDeviceBurst);
  if (read >= 0) return G_SOURCE_CONTINUE;
  // The source ends with this call.
  watch->watch.EndWatch();
  if (read == TapReadLease::kBusy) {
    // Heavy traffic: the device's own thread reads beside this one until it is light again.
    watch->AwaitDevice(kDeviceResumeMs, &NiceDeviceWatch::DeviceResumeThunk);
  } else {
    // The device stopped or failed (its own thread takes over and reports a failure), or
    // another holder reads it now.
    watch->EndHere(read == TapReadLease::kTaken);
  }
  return G_SOURCE_REMOVE;
}

gboolean NiceDeviceWatch::DeviceResumeThunk(gpointer self) {
  auto* watch = static_cast<NiceDeviceWatch*>(self);
  const int resumed = watch->deviceLease->Resume();
  if (resumed == 0) return G_SOURCE_CONTINUE;
  watch->watch.ResumeEnded();
  if (resumed > 0) {
    watch->WatchDevice();
  } else {
    watch->EndHere(resumed == TapReadLease::kTaken);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace skiffen
