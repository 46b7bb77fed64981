// BasicTunnel: the device stage, where both ways end: packets written to the device (from a
// peer, or turned back into it) and the frames of sent packets given back to the device's
// reading.
#include "engine/engine_log.h"
#include "engine/ping_trace.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"

namespace skiffen {

void BasicTunnel::WriteToAdapter(std::unique_ptr<TapFrame> frame, bool laterFragment) {
  // A packet that finds the device's writing idle, with nothing queued before it, is written
  // on this thread; the later fragments of a datagram go the way of its first. One that the
  // thread which received it decrypted, written after the device gave one packet since the
  // last, is an exchange's next turn, and so is the device's next packet after it.
  const bool exchange = skiffendtls::DTLSWrapper::DecryptingHere();
  const bool quiet =
      adapterWrites.Arrive(Tunables::InlineIdleMicros.Get(), Tunables::InlineBusyMicros.Get(),
                           Tunables::InlineBurstPackets.Get(), false, laterFragment,
                           exchange ? adapterReads.Starts() : IdleGate::kNoOtherWay);
  if (exchange && !laterFragment) exchangeWrites.fetch_add(1, std::memory_order_relaxed);
  const bool here = quiet && frame->bytesToTransfer <= Tunables::InlineWriteMaxBytes.Get();
  if (here) ++counters.adapterWritesOfferedHere;
  const int refused =
      here ? adapter->WriteHereIfIdle(std::move(frame)) : adapter->Write(std::move(frame));
  if (refused != 0) CountAdapterWriteFailure("refused");
}

void BasicTunnel::CountAdapterWriteFailure(const char* what) {
  const uint64_t failures = ++counters.adapterWriteFailures;
  if (LogPacketFailure(failures)) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::BasicTunnel::CountAdapterWriteFailure",
                "Tunnel {}: adapter write {} ({} frames not written so far)", Id(), what, failures);
  }
}

void BasicTunnel::TapWriteComplete(std::unique_ptr<TapFrame> frame) {
  if (!frame->ioGood) CountAdapterWriteFailure("failed");
  PingTrace::Receive(*frame, PingTrace::kWritten);
}

void BasicTunnel::RecycleToAdapter(std::unique_ptr<TapFrame> frame) {
  frame->Reset();
  frame->ioGood = true;
  frame->ArmForReceive();
  adapter->Read(std::move(frame));
}

}  // namespace skiffen
