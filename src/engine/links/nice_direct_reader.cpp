#include "engine/links/nice_direct_reader.h"

#include "engine/engine_log.h"
#include "engine/links/dtls_wrapper.h"
#include "engine/links/process_limits.h"
#include "engine/wake_burst.h"
#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

// The receive thread's poll: every pass between two polls (the agent reads the socket until
// it is empty, the device watch reads its burst) is one WakeBurst, so that the threads it
// hands packets to are woken once per pass, before this one may sleep, not once per packet.
gint PollBetweenBursts(GPollFD* fds, guint count, gint timeout) {
  // This thread reads one link's pair: a full decrypt queue holds it up, and the datagrams
  // behind wait in the socket's buffer instead of being dropped.
  skiffendtls::DTLSWrapper::WaitForRoomOnThisThread();
  WakeBurst::End();
  const gint ready = g_poll(fds, count, timeout);
  WakeBurst::Begin();
  return ready;
}

}  // namespace

NiceDirectReader::~NiceDirectReader() {
  Stop();
  Release();
}

bool NiceDirectReader::Attach(NiceAgent* agent, guint stream, guint component,
                              NiceAgentRecvFunc receive, gpointer data) {
  if (loop) return true;
  std::string why;
  if (!ProcessLimits::DescriptorsLeft(1, why)) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::NiceDirectReader::Attach",
                "Nice-{} no receive thread: {}; the loop keeps reading", name, why);
    return false;
  }
  auto fresh = std::make_unique<NiceLoop>(name, "nice-recv");
  if (!fresh->CreateContext() || !fresh->CreateLoop()) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::NiceDirectReader::Attach",
                "Nice-{} no context for a receive thread: the loop keeps reading", name);
    return false;
  }
  // Every datagram the loop was given has been handled (this runs between dispatches); what
  // arrives from here on waits in the sockets for the receive thread.
  if (!nice_agent_attach_recv(agent, stream, component, fresh->Context(), receive, data)) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::NiceDirectReader::Attach",
                "Nice-{} moving the sockets to a receive thread failed: the loop keeps reading",
                name);
    return false;
  }
  // The context holds nothing but the agent's socket sources.
  NiceLoop::LetSocketSourcesRecurse(fresh->Context(), 1);
  g_main_context_set_poll_func(fresh->Context(), &PollBetweenBursts);
  loop = std::move(fresh);
  return true;
}

bool NiceDirectReader::Run(const VirtualLink::DeviceReader& reader) {
  if (!loop) return false;
  if (loop->Joinable()) return true;
  if (reader && device.Start(reader, loop->Context(), NiceDeviceWatch::Held::Wait, false) &&
      device.Reading()) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::NiceDirectReader::Run",
                "Nice-{} receive thread also reads the tunnel's device", name);
  }
  try {
    loop->Start();
  } catch (const SysException& e) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::NiceDirectReader::Run",
                "Nice-{} no receive thread: {}; the loop keeps reading", name, ReasonText(e));
    device.Stop();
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
  device.Stop();
}

void NiceDirectReader::Release() {
  if (!loop) return;
  loop->CancelPending();
  loop->ReleaseLoop();
  loop.reset();
}

}  // namespace skiffen
