// skiffen::NiceDeviceWatch: the tunnel's device read by a thread that runs a GLib context of
// its own (an ICE link's receive thread, or its loop thread while that reads an idle pair):
// the lease's descriptor is watched on that context and each readiness is a burst of reads
// there. After heavy traffic the reading is asked back now and then; a lease taken by another
// holder ends the watch.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/links/nice_loop.h"
#include "engine/links/virtual_link.h"

namespace skiffen {

// Used on the thread that runs the context, or on any one thread while none runs it.
class NiceDeviceWatch {
 public:
  // Packets read from the device at a time, so that the context's other sources (the pair's
  // datagrams) get their turn during a long burst.
  static constexpr uint32_t kDeviceBurst = 64;
  // After the device took its reading back for heavy traffic, how often it is asked again.
  static constexpr unsigned kDeviceResumeMs = 50;
  // While another holder reads the device, how often a watch that retries asks for it.
  static constexpr unsigned kDeviceLeaseRetryMs = 1000;

  enum class Held {
    Wait,   // asks again every kDeviceLeaseRetryMs while another holder reads
    Leave,  // gives up (no timer): a thread that must not wake for the device's sake
  };

  explicit NiceDeviceWatch(std::string name) : name(std::move(name)) {}
  ~NiceDeviceWatch() { Stop(); }
  NiceDeviceWatch(const NiceDeviceWatch&) = delete;
  NiceDeviceWatch& operator=(const NiceDeviceWatch&) = delete;

  // Asks `reader` for the device's reading and watches it on `context`. `yielding`: the next
  // asker (a busy link's receive thread, another link's loop) takes it over. False when the
  // reading is held elsewhere and `held` is Leave (nothing is watched then).
  bool Start(const VirtualLink::DeviceReader& reader, GMainContext* context, Held held,
             bool yielding);
  // Ends the watch and gives the reading back to the device's own thread.
  void Stop();
  // A watch runs (reading, asking back, or waiting for the lease).
  bool Active() const { return deviceReader != nullptr; }
  // The lease is held and its descriptor watched now.
  bool Reading() const { return watch.Watching(); }

 private:
  bool TakeLease();
  void WatchDevice();
  void AwaitDevice(unsigned intervalMs, GSourceFunc ask);
  // The device stopped, or (`taken`) another holder reads it now: the lease goes, and a
  // watch that waits asks again later for a taken one.
  void EndHere(bool taken);
  static gboolean OnDeviceReadableThunk(gint fd, GIOCondition condition, gpointer self);
  static gboolean DeviceResumeThunk(gpointer self);
  static gboolean DeviceLeaseThunk(gpointer self);

  const std::string name;
  VirtualLink::DeviceReader deviceReader;
  GMainContext* context = nullptr;
  Held held = Held::Leave;
  bool yielding = false;
  std::unique_ptr<TapReadLease> deviceLease;
  // The watch of the device's descriptor, paused for the timer asking for the reading (back).
  PausableFdWatch watch;
};

}  // namespace skiffen
