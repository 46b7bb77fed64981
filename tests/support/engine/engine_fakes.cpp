/*
 * Lets a test play the parts that threads and devices play around the tunnel engine. The registry
 * replaces the engine's link factory with one that makes fake links and keeps a shared pointer to
 * each, so a test can find one by kind, raise its signals and hand it frames on its own thread.
 * The tap device pushes packets in through the engine's callbacks and keeps copies of what is
 * written out. The recording link stores control envelopes until a test takes them.
 */
#include "support/engine/engine_fakes.h"

#include <algorithm>
#include <cstring>

#include "engine/links/link_bundle.h"
#include "runtime/sys_exception.h"

namespace testsupport {

void FakeLink::Initialize(bool controllingIn, const std::vector<std::string>& excluded) {
  // Throws before the base class is touched, so a failed link has no local SDP.
  if (failInitialize) throw SKIFFEN_EXCEPTION_NOERR(Name() + " fake initialize failure");
  VirtualLink::Initialize(controllingIn, excluded);
  core::MutexLock lock(candidatesMutex);
  localSdp = "sdp-" + Name();
}

void FakeLink::Disconnect() {
  ++disconnects;
  up = false;
  connecting = false;
}

void FakeLink::GoUp(bool direct) {
  up = true;
  connecting = false;
  // The flags change before the signal goes out, so a handler that asks for the link's state
  // already sees it up.
  SignalLinkUp.emit(Name(), direct, std::string("198.51.100.1"));
}

void FakeLink::GoDown() {
  up = false;
  connecting = false;
  SignalLinkDown.emit(Name());
}

void FakeLink::GoSilent() {
  // Set before GoDown, because the down signal is emitted inside that call and its handlers may
  // look at the flag.
  wentSilent = true;
  GoDown();
}

void FakeLink::Gather(const std::string& candidateText, bool done) {
  // Like the ICE link: the candidate lock is held while the signal is emitted.
  core::MutexLock lock(candidatesMutex);
  Json::Value entry(candidateText);
  // Entries pile up across calls. Gathering a, b and then c with done set emits [a], [b] and
  // finally [a, b, c].
  if (!localCandidates.isObject()) localCandidates = Json::Value(Json::objectValue);
  localCandidates["Candidates"].append(entry);
  if (done) {
    gatheringDone = true;
    SignalLocalCas.emit(Name(), localCandidates.toStyledString(), localSdp, true);
  } else {
    Json::Value one;
    one["Candidates"].append(entry);
    SignalLocalCas.emit(Name(), one.toStyledString(), localSdp, false);
  }
}

void FakeLink::Receive(const std::vector<uint8_t>& wholeFrame) {
  auto frame = std::make_unique<skiffen::TapFrame>(skiffen::TapFrame::kWholeFrame,
                                                   wholeFrame.data(), wholeFrame.size());
  frame->bytesToTransfer = static_cast<uint32_t>(wholeFrame.size());
  frame->bytesTransferred = frame->bytesToTransfer;
  // Three bytes of the frame are header: 10 bytes give a payload of 7. The test keeps a shorter
  // frame from wrapping the unsigned subtraction.
  frame->payloadLength = frame->bytesToTransfer > 3 ? frame->bytesToTransfer - 3 : 0;
  if (frameReceivedCallback) frameReceivedCallback(std::move(frame), *this);
}

std::shared_ptr<FakeLink> FakeLinkRegistry::Kind(const std::string& name) const {
  // Searches newest first, so after a link is made again the test gets the current one.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if ((*it)->Name() == name) return *it;
  }
  return nullptr;
}

void FakeLinkRegistry::Install(std::vector<std::string> fail) {
  // The factory captures this registry by pointer, so call Uninstall before the registry goes
  // away. The list of failing kinds is copied.
  skiffen::V2LANLink::SetLinkFactory(
      [this, fail](
          int kind, std::shared_ptr<skiffen::VlinkDescriptor> d,
          std::shared_ptr<skiffen::PeerDescriptor> p) -> std::shared_ptr<skiffen::VirtualLink> {
        if (std::find(fail.begin(), fail.end(), skiffen::LinkKindName(kind)) != fail.end()) {
          throw SKIFFEN_EXCEPTION_NOERR(std::string(skiffen::LinkKindName(kind)) +
                                        " cannot be made");
        }
        auto link = std::make_shared<FakeLink>(std::move(d), std::move(p));
        made.push_back(link);
        return link;
      });
}

void FakeLinkRegistry::Uninstall() { skiffen::V2LANLink::SetLinkFactory(nullptr); }

int FakeTapDev::Read(std::unique_ptr<skiffen::TapFrame> frame) {
  frame.reset();
  // Counted even when the device is down and the frame is refused.
  ++givenBack;
  return running ? 0 : 1;
}

int FakeTapDev::Write(std::unique_ptr<skiffen::TapFrame> frame) {
  if (refuseWrites) return 1;
  std::lock_guard<std::mutex> lock(mutex);
  // Copies the bytes, because the frame is destroyed on return.
  written.emplace_back(frame->ioBuffer, frame->ioBuffer + frame->bytesToTransfer);
  return 0;
}

bool FakeTapDev::UpdateRoute(const std::string& route, std::uint8_t prefix,
                             const skiffen::TapDescriptor&, bool, bool add) {
  if (failRoutes) return false;
  routeCalls.push_back((add ? "+" : "-") + route + "/" + std::to_string(prefix));
  return true;
}

void FakeTapDev::InjectGroup(const std::vector<std::vector<uint8_t>>& packets) {
  // The group callback brackets the packets with true and false. Inject still reports idle after
  // each packet inside the group.
  if (readGroup) readGroup(true);
  for (const auto& packet : packets) Inject(packet);
  if (readGroup) readGroup(false);
}

void FakeTapDev::Inject(const std::vector<uint8_t>& packet) {
  auto frame = std::make_unique<skiffen::TapFrame>();
  frame->ArmForReceive();
  // The packet has to fit the frame's buffer, and readCompletion must be set by now; only the
  // group and idle callbacks are optional.
  std::memcpy(frame->ioBuffer, packet.data(), packet.size());
  frame->bytesTransferred = static_cast<uint32_t>(packet.size());
  frame->ioGood = true;
  readCompletion(std::move(frame));
  // Each injected packet is a burst of its own.
  if (readIdle) readIdle();
}

std::vector<std::vector<uint8_t>> FakeTapDev::TakeWritten() {
  std::lock_guard<std::mutex> lock(mutex);
  // Moving empties the list while the lock is held, so the next call returns just what was written
  // since.
  return std::move(written);
}

void RecordingLink::Deliver(const Json::Value& control) {
  std::lock_guard<std::mutex> lock(mutex);
  delivered.push_back(control);
}

std::vector<Json::Value> RecordingLink::Take() {
  std::lock_guard<std::mutex> lock(mutex);
  return std::move(delivered);
}

std::vector<Json::Value> RecordingLink::Commands(const std::string& command) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<Json::Value> out;
  for (const auto& envelope : delivered) {
    // A missing member reads as null and its string as empty, so envelopes without a request are
    // passed over. Unlike Take, this leaves the records in place.
    if (envelope["ORVANE"]["Request"]["Command"].asString() == command) out.push_back(envelope);
  }
  return out;
}

}  // namespace testsupport
