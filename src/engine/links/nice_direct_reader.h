// skiffen::NiceDirectReader: the receive thread of an ICE link while its selected pair is a
// direct UDP pair. The agent reads the component's sockets on this thread's own context
// (nice_agent_attach_recv), so that datagrams reach the channel without queueing behind the
// agent's timers on the link's loop; the thread may also read the tunnel's device, when the
// device lends its reading, so that one thread both sends and receives a flow's packets.
#pragma once

#include <glib.h>
#include <nice/agent.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/links/nice_loop.h"
#include "engine/links/virtual_link.h"

namespace skiffen {

// Attach, Run, Stop and Release run on the link's loop thread (the agent's thread); the device
// reading is used on the receive thread while it runs.
class NiceDirectReader {
 public:
  // Packets the receive thread reads from the tunnel's device at a time, so that the pair's
  // datagrams get their turn during a long burst.
  static constexpr uint32_t kDeviceBurst = 64;
  // After the device took its reading back for heavy traffic, how often the receive thread
  // asks for it again.
  static constexpr unsigned kDeviceResumeMs = 50;
  // While another link's thread holds the tunnel's device, how often this receive thread
  // asks for it (it is free again once that link stops).
  static constexpr unsigned kDeviceLeaseRetryMs = 1000;

  explicit NiceDirectReader(std::string name) : name(std::move(name)) {}
  // Ends the thread when it still runs; the caller has moved the sockets back before.
  ~NiceDirectReader();
  NiceDirectReader(const NiceDirectReader&) = delete;
  NiceDirectReader& operator=(const NiceDirectReader&) = delete;

  // Moves the component's sockets to the context of a new receive thread, whose agent calls
  // hand each datagram to `receive` (with `data`). False (with a log line) when the context
  // could not be made or the agent refused the move: the loop keeps reading.
  bool Attach(NiceAgent* agent, guint stream, guint component, NiceAgentRecvFunc receive,
              gpointer data);
  // After Attach: starts the thread and, when `deviceReader` is set, has it read the tunnel's
  // device too. False (with a log line) when no thread could be made: the caller moves the
  // sockets back to the loop and Releases.
  bool Run(const VirtualLink::DeviceReader& deviceReader);
  // Ends the thread and gives the device's reading back; the context stays until Release, so
  // that the caller can move the sockets back to the loop first.
  void Stop();
  // After Stop (and the sockets' move): frees the thread's context.
  void Release();
  bool Running() const { return loop != nullptr; }

 private:
  void AttachDeviceReading(const VirtualLink::DeviceReader& deviceReader);
  void DetachDeviceReading();
  // On the receive thread: watch the device's descriptor, or run `ask` every `intervalMs`
  // (for the reading back, or for a lease held by another link) until it ends itself.
  void WatchDevice();
  void AwaitDevice(unsigned intervalMs, GSourceFunc ask);
  static gboolean OnDeviceReadableThunk(gint fd, GIOCondition condition, gpointer self);
  static gboolean DeviceResumeThunk(gpointer self);
  static gboolean DeviceLeaseThunk(gpointer self);

  const std::string name;
  // The receive thread, running a context that holds only the component's sockets (the
  // agent's timers stay on the link's loop).
  std::unique_ptr<NiceLoop> loop;
  VirtualLink::DeviceReader deviceReader;
  // The reading of the tunnel's device that the receive thread holds, and its sources on
  // that thread's context. Loop thread until the receive thread starts, then that thread's
  // until it ends.
  std::unique_ptr<TapReadLease> deviceLease;
  GSource* deviceSource = nullptr;  // the watch of the device's descriptor
  GSource* deviceResume = nullptr;  // the timer asking for the reading (back)
};

}  // namespace skiffen
