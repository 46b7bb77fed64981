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

#include "engine/links/nice_device_watch.h"
#include "engine/links/nice_loop.h"
#include "engine/links/virtual_link.h"

namespace skiffen {

// Attach, Run, Stop and Release run on the link's loop thread (the agent's thread); the device
// reading is used on the receive thread while it runs.
class NiceDirectReader {
 public:
  explicit NiceDirectReader(std::string name) : name(name), device(std::move(name)) {}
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
  // device too (taken from a loop thread that holds it; while another receive thread holds
  // it, asked for again now and then). False (with a log line) when no thread could be made:
  // the caller moves the sockets back to the loop and Releases.
  bool Run(const VirtualLink::DeviceReader& deviceReader);
  // Ends the thread and gives the device's reading back; the context stays until Release, so
  // that the caller can move the sockets back to the loop first.
  void Stop();
  // After Stop (and the sockets' move): frees the thread's context.
  void Release();
  bool Running() const { return loop != nullptr; }

 private:
  const std::string name;
  // The receive thread, running a context that holds only the component's sockets (the
  // agent's timers stay on the link's loop).
  std::unique_ptr<NiceLoop> loop;
  // The reading of the tunnel's device on that context. Loop thread until the receive thread
  // starts, then that thread's until it ends.
  NiceDeviceWatch device;
};

}  // namespace skiffen
