/*
 * Keeps up to one link per kind (P2P, RELAY, ATCP) to a single peer and presents them as one link.
 * The constructor makes the links, Initialize and the remote steps take them through set-up, and
 * the per-kind texts for fingerprints and candidates are JSON objects keyed by kind name. The
 * links' up and down signals move activeLink, an atomic pointer into the links array, and lead to
 * the bundle's own reports, which kindMutex keeps in order. Link tests can move activeLink too, or
 * mark a kind dead through testDown while its transport is still up. Shutdown silences the outward
 * signals before it disconnects the links.
 */
#include "engine/links/link_bundle.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <sstream>

#include "engine/engine_log.h"
#include "engine/ip_offsets.h"
#include "engine/links/virtual_link_nice.h"
#include "engine/links/virtual_link_tcp.h"
#include "engine/tunables.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

// The position is the kind's index and the spelling is its JSON member name. LinkKindIndex parses
// the same spellings back, so the table and that function must change together.
const char* const kKindNames[kLinkKinds] = {"P2P", "RELAY", "ATCP"};
// The kinds as a person reads them in a log line.
const char* const kKindWords[kLinkKinds] = {"direct", "relayed", "relayed over TCP"};

// A function-local static is built on first use, so a factory set during static initialisation
// elsewhere finds the mutex ready. Factory() below relies on the same, and its value is touched
// only under this mutex.
std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

V2LANLink::LinkFactory& Factory() {
  static V2LANLink::LinkFactory factory = &V2LANLink::DefaultLinkFactory;
  return factory;
}

// A kind whose link has gathered nothing yet travels as the text of a JSON null ("null" and a
// line feed, the styled text of an empty candidate list): it carries nothing, like a missing
// member, and must not replace what the kind had.
bool IsNullText(const std::string& text) {
  // For "null\n", first is 0 and last is 3, so the four characters between them are compared and
  // the line feed is ignored. Text of white space alone is not a null text and returns false.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.compare(first, last - first + 1, "null") == 0;
}

// Decides whether a member counts as not given: JSON null or missing, an empty array or object, or
// a string holding the text of a null. SetPeerPerKind relies on it to keep the earlier value.
bool IsEmptyMember(const Json::Value& value) {
  return value.isNull() || ((value.isArray() || value.isObject()) && value.empty()) ||
         (value.isString() && IsNullText(value.asString()));
}

std::string MemberText(const Json::Value& object, const char* kind) {
  // Looking a name up in a JSON value that is neither object nor null throws in jsoncpp, so any
  // other type is treated as having no member for the kind.
  const Json::Value& member = object.isObject() ? object[kind] : Json::Value::nullSingleton();
  return IsEmptyMember(member) ? std::string() : member.asString();
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

}  // namespace

const char* LinkKindName(int kind) {
  return kind >= 0 && kind < kLinkKinds ? kKindNames[kind] : "ATCP";
}

// An unknown name falls through to ATCP, just as LinkKindName does for an index out of range, so
// the result can index the per-kind arrays without a further check.
int LinkKindIndex(const std::string& name) {
  if (name == "P2P") return kLinkP2P;
  if (name == "RELAY") return kLinkRelay;
  return kLinkAtcp;
}

// An empty factory restores the default one. Bundles that already exist keep their links, since
// CreateLink runs only from the constructor.
void V2LANLink::SetLinkFactory(LinkFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = factory ? std::move(factory) : LinkFactory(&V2LANLink::DefaultLinkFactory);
}

std::shared_ptr<VirtualLink> V2LANLink::DefaultLinkFactory(int kind,
                                                           std::shared_ptr<VlinkDescriptor> link,
                                                           std::shared_ptr<PeerDescriptor> peer) {
  if (kind != kLinkAtcp) return std::make_shared<VirtualLinkNice>(std::move(link), std::move(peer));
  return std::make_shared<VirtualLinkTcp>(std::move(link), std::move(peer));
}

// Empty text is valid and gives an empty object, meaning that no kind has a value. Text that does
// not parse throws, with the label in front of the parser's message to tell which input was at
// fault.
Json::Value V2LANLink::ReadPerKind(const std::string& text, const char* label) {
  Json::Value value(Json::objectValue);
  if (text.empty()) return value;
  std::string errors;
  if (!core::readJson(text, value, errors)) {
    throw SKIFFEN_EXCEPTION_NOERR(std::string(label) + " " + errors);
  }
  return value;
}

V2LANLink::V2LANLink(std::unique_ptr<VlinkDescriptor> vlink, std::unique_ptr<PeerDescriptor> peer)
    : filter(PacketFilter::CurrentLimits()),
      vlinkDescriptor(std::move(vlink)),
      peerDescriptor(std::move(peer)) {
  const Json::Value fpr = ReadPerKind(peerDescriptor->fingerprint, "V2LANLink ctor");
  const Json::Value cas = ReadPerKind(peerDescriptor->cas, "V2LANLink ctor");
  std::vector<std::string> errors;
  for (int kind = 0; kind < kLinkKinds; ++kind) {
    // P2P is made unless the descriptor asks for relays only; RELAY and ATCP need at least one
    // TURN server. With no servers and turnOnly set nothing is wanted, so the constructor ends in
    // the configuration error below.
    const bool wanted =
        kind == kLinkP2P ? !vlinkDescriptor->turnOnly : !vlinkDescriptor->turnServers.empty();
    if (!wanted) continue;
    try {
      // A kind that throws here leaves its slot null and the others are still tried. The other
      // methods therefore test a slot before they use it, and the constructor fails only when no
      // slot was filled.
      CreateLink(kind, fpr, cas);
    } catch (const std::exception& e) {
      SKIFFEN_LOG(spdlog::level::info, "skiffen::V2LANLink::V2LANLink",
                  "The {} path to {} is not set up: {}", kKindWords[kind], PeerText(),
                  ReasonText(e));
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::V2LANLink", "{} {}",
                  kind == kLinkP2P ? "CreateP2PLink exception" : "CreateRelayLink exception",
                  OneLineText(e));
      errors.push_back(ReasonText(e));
    }
  }
  bool any = false;
  for (const auto& link : links) any = any || link != nullptr;
  if (!any) {
    disconnect_all();
    if (!errors.empty()) throw SKIFFEN_EXCEPTION_NOERR("V2LANLink ctor: " + Join(errors));
    throw SKIFFEN_EXCEPTION_NOERR("V2LANLink invalid configuration, no links created: ");
  }
}

V2LANLink::~V2LANLink() {
  // Link threads may still emit to this bundle until the links are gone.
  disconnect_all();
  // The reset below ends the bundle's ownership of the links, so the raw pointers into the array
  // are cleared first.
  activeLink.exchange(nullptr);
  reliableLink.exchange(nullptr);
  // Done in the destructor's body, while the mutexes and flags that the links' lambdas reach
  // through `this` still exist. Left to member destruction, the order would depend on how the
  // members are declared.
  for (auto& link : links) link.reset();
}

// Builds one kind's link from private copies of both descriptors, so that narrowing the TURN list
// or the peer's texts for this kind leaves the bundle's own descriptors and the other kinds
// untouched.
void V2LANLink::CreateLink(int kind, const Json::Value& fpr, const Json::Value& cas) {
  auto descriptor = std::make_shared<VlinkDescriptor>(*vlinkDescriptor);
  descriptor->uid = kKindNames[kind];
  if (kind == kLinkP2P) {
    descriptor->turnServers.clear();
    descriptor->turnOnly = false;
  } else {
    descriptor->turnOnly = true;
    // Returning true removes the server. Of three servers, plain udp, plain tcp and secure tcp,
    // RELAY keeps the first, ATCP keeps the second, and neither keeps the secure one.
    descriptor->turnServers.remove_if([kind](const TurnDescriptor& turn) {
      if (turn.secure) return true;
      const bool udp = turn.transport == "udp";
      return kind == kLinkRelay ? !udp : udp;
    });
  }
  auto peer = std::make_shared<PeerDescriptor>(*peerDescriptor);
  peer->fingerprint = MemberText(fpr, kKindNames[kind]);
  peer->cas = MemberText(cas, kKindNames[kind]);
  LinkFactory factory;
  {
    // The factory is copied under the lock and called after it is released, so a slow factory
    // holds up no other bundle and one that calls SetLinkFactory does not block itself.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  std::shared_ptr<VirtualLink> link = factory(kind, std::move(descriptor), std::move(peer));
  if (!link) throw SKIFFEN_EXCEPTION_NOERR(std::string(kKindNames[kind]) + " link not created");
  // The lambda holds a bare `this`, so the bundle must outlive the link's use of it. ForwardFrame
  // then checks for shutdown and for a missing callback.
  link->frameReceivedCallback = [this](std::unique_ptr<TapFrame> frame, VirtualLink&) {
    ForwardFrame(std::move(frame));
  };
  link->deviceReader = deviceReader;
  // The bundle's links are all made by its constructor: the array is read-only afterwards.
  // A kind counts only while its peer is heard on it: a link whose every kind went silent at
  // once (a NAT that lost all its mappings, say) goes down in the short window.
  link->othersConnected = [this, kind] {
    // Read at each call, so a changed tunable applies to links that already exist.
    const int64_t windowMs = Tunables::ConsentBusyProofMilli.Get();
    for (int other = 0; other < kLinkKinds; ++other) {
      // IsLinkConnected comes first because it also rejects an empty slot, which the HeardWithin
      // call would otherwise dereference.
      if (other != kind && IsLinkConnected(other) && links[other]->HeardWithin(windowMs)) {
        return true;
      }
    }
    return false;
  };
  link->SignalLinkUp.connect(this, &V2LANLink::VLinkUp);
  link->SignalLinkDown.connect(this, &V2LANLink::VLinkDown);
  links[kind] = std::move(link);
}

// The reader is also kept in the bundle, since CreateLink hands the stored one to each link it
// makes. Nothing is locked here, so the call must not overlap a link thread that uses its reader.
void V2LANLink::SetDeviceReader(VirtualLink::DeviceReader reader) {
  deviceReader = std::move(reader);
  for (auto& link : links) {
    if (link) link->deviceReader = deviceReader;
  }
}

void V2LANLink::SetFrameReceivedCallback(FrameCallback callback) {
  // ForwardFrame holds the same mutex while the callback runs. Once this returns, the previous
  // callback is no longer running and will not be called again.
  core::MutexLock lock(callbackMutex);
  frameCallback = std::move(callback);
}

void V2LANLink::ForwardFrame(std::unique_ptr<TapFrame> frame) {
  // Held across the call, so frames arriving on several links reach the callback one at a time. A
  // slow callback therefore delays the other kinds as well.
  core::MutexLock lock(callbackMutex);
  if (frameCallback && !shutDown.load()) frameCallback(std::move(frame), *this);
}

// Initialises the links that are not yet initialised, each on its own thread, and waits for them.
// It can be called again: SetPeerFingerprint does so to bring in kinds that had to wait.
void V2LANLink::Initialize(bool controllingIn, const std::vector<std::string>& excluded) {
  controlling = controllingIn;
  // `excluded` may be this very member, as in the call from SetPeerFingerprint; copying a vector
  // onto itself leaves it unchanged.
  excludedAddresses = excluded;
  // Several tasks may set this, hence the atomic. They hold it by reference, which works because
  // each future is waited for before the function returns.
  std::atomic<bool> connectedCas{false};
  std::vector<std::future<std::string>> tasks;
  int failures = 0;
  for (auto& link : links) {
    if (!link) {
      // An empty slot counts as failed so that the sum can be compared with kLinkKinds. With only
      // a P2P link, two empty slots and one failed task make 3, and the call throws.
      ++failures;
      continue;
    }
    if (link->IsInitialized()) continue;
    // The side that is not controlling needs the peer's fingerprint first. The kind is passed over
    // without counting as failed, and is taken up when SetPeerFingerprint calls Initialize again.
    if (!controlling && link->GetPeerDescriptor()->fingerprint.empty()) continue;
    VirtualLink* raw = link.get();
    tasks.push_back(std::async(std::launch::async, [this, raw, &connectedCas]() -> std::string {
      // One kind failing is no failure of the link while another kind may carry it: the
      // reason at information, the place of the throw at debug. The whole link failing is
      // said by whoever asked for it.
      try {
        raw->Initialize(controlling, excludedAddresses);
      } catch (const LinkKindUnavailable& e) {
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::Initialize", "{}", e.reason());
        return e.reason();
      } catch (const std::exception& e) {
        SKIFFEN_LOG(spdlog::level::info, "skiffen::V2LANLink::Initialize",
                    "The {} path to {} is not set up: {}", kKindWords[LinkKindIndex(raw->Name())],
                    PeerText(), ReasonText(e));
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::Initialize",
                    "{} Initialize exception {}", raw->Name(), OneLineText(e));
        return ReasonText(e);
      }
      // Connecting twice would deliver each report twice, so a link that already has a listener is
      // left alone. The connection is made only after the link's Initialize succeeded.
      if (raw->SignalLocalCas.connection_count() == 0) {
        connectedCas = true;
        raw->SignalLocalCas.connect(this, &V2LANLink::VLinkCasUpdated);
      }
      return std::string();
    }));
  }
  std::vector<std::string> errors;
  for (auto& task : tasks) {
    std::string error = task.get();
    if (!error.empty()) {
      ++failures;
      errors.push_back(std::move(error));
    }
  }
  if (failures >= kLinkKinds) throw SKIFFEN_EXCEPTION_NOERR("Initialize: " + Join(errors));
  // What a link gathered before its signal was connected never reached VLinkCasUpdated. Reading
  // the links once here puts it into the cache, and the emit below passes it on.
  SeedLocalCache();
  if (connectedCas) {
    SignalLocalCas.emit(LinkId(), GetLocalCandidates(), GetLocalSdp(), GatheringDone());
  }
}

// Stores one text per kind in the field that the member pointer selects. Given a real value for
// P2P and "null\n" for RELAY, only P2P's descriptor changes; kinds without a link are ignored.
void V2LANLink::SetPeerPerKind(const std::string& text, const char* label,
                               std::string PeerDescriptor::*field) {
  const Json::Value perKind = ReadPerKind(text, label);
  for (int kind = 0; kind < kLinkKinds; ++kind) {
    if (!links[kind]) continue;
    const Json::Value& member = perKind[kKindNames[kind]];
    if (!IsEmptyMember(member)) (*links[kind]->GetPeerDescriptor()).*field = member.asString();
  }
}

// Only stores the texts. StartConnections later passes over a kind whose cas is still empty.
void V2LANLink::SetPeerCandidates(const std::string& casJson) {
  SetPeerPerKind(casJson, "PeerCandidates", &PeerDescriptor::cas);
}

std::string V2LANLink::GetPeerCandidates() const {
  Json::Value out(Json::objectValue);
  for (int kind = 0; kind < kLinkKinds; ++kind) {
    if (links[kind] && !links[kind]->GetPeerDescriptor()->cas.empty()) {
      out[kKindNames[kind]] = links[kind]->GetPeerDescriptor()->cas;
    }
  }
  return out.empty() ? std::string() : out.toStyledString();
}

void V2LANLink::SetPeerFingerprint(const std::string& fprJson) {
  SetPeerPerKind(fprJson, "Fingerprint", &PeerDescriptor::fingerprint);
  // Uses the role and exclusions stored by the last Initialize. Links already initialised are
  // skipped there, so a repeated fingerprint does not start them anew.
  Initialize(controlling, excludedAddresses);
}

std::string V2LANLink::GetLocalSdp() const {
  Json::Value out(Json::objectValue);
  for (int kind = 0; kind < kLinkKinds; ++kind) {
    if (!links[kind]) continue;
    std::string sdp = links[kind]->LocalSdp();
    if (!sdp.empty()) out[kKindNames[kind]] = std::move(sdp);
  }
  return out.empty() ? std::string() : out.toStyledString();
}

std::string V2LANLink::GetLocalCandidates() const {
  Json::Value out(Json::objectValue);
  for (int kind = 0; kind < kLinkKinds; ++kind) {
    // A link with nothing gathered is still listed, with "null\n" as its text. The result is thus
    // an object even then, whereas GetLocalSdp and GetPeerCandidates leave such kinds out and may
    // return empty text.
    if (links[kind]) out[kKindNames[kind]] = links[kind]->LocalCandidates().toStyledString();
  }
  return out.toStyledString();
}

bool V2LANLink::GatheringDone() const {
  for (const auto& link : links) {
    if (link && !link->IsGatheringDone()) return false;
  }
  return true;
}

bool V2LANLink::HasLocalCandidates() const {
  for (const auto& link : links) {
    if (link && !link->LocalCandidates().isNull()) return true;
  }
  return false;
}

// Runs one step on each link and throws only when the failures reach the number of kinds. The step
// returns how many failures to add, 0 or 1, and an exception counts as one, so a single working
// kind is enough.
void V2LANLink::RemoteStep(const char* label, const char* suffix,
                           const std::function<int(VirtualLink&)>& step) {
  std::vector<std::string> errors;
  int failures = 0;
  for (auto& link : links) {
    if (!link) {
      ++failures;
      continue;
    }
    try {
      failures += step(*link);
    } catch (const std::exception& e) {
      SKIFFEN_LOG(spdlog::level::info, "skiffen::V2LANLink::RemoteStep",
                  "The {} path to {} cannot take the peer's offer: {}",
                  kKindWords[LinkKindIndex(link->Name())], PeerText(), ReasonText(e));
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::RemoteStep", "{} {}",
                  link->Name() + suffix, OneLineText(e));
      errors.push_back(ReasonText(e));
      ++failures;
    }
  }
  if (failures >= kLinkKinds) throw SKIFFEN_EXCEPTION_NOERR(std::string(label) + Join(errors));
}

void V2LANLink::SetupRemoteICE() {
  RemoteStep("SetupRemoteICE: ", "->SetupRemoteICE", [](VirtualLink& link) {
    link.SetupRemoteICE();
    return 0;
  });
}

void V2LANLink::StartConnections() {
  // A link whose peer offered no candidates of its kind is left out, not counted as failed.
  RemoteStep("StartConnections: ", "->StartConnections", [](VirtualLink& link) {
    if (!link.GetPeerDescriptor()->cas.empty()) link.StartConnections();
    return 0;
  });
}

void V2LANLink::RemoteCasCollectionDone() {
  RemoteStep("RemoteCasCollectionDone: ", "->RemoteCasCollectionDone", [](VirtualLink& link) {
    // Returning 1 counts the kind as failed without adding a reason. If no kind was initialised,
    // the exception therefore carries the label alone.
    if (!link.IsInitialized()) return 1;
    link.RemoteCasCollectionDone();
    return 0;
  });
}

int V2LANLink::KindOf(const VirtualLink* link) const {
  // Needed before the loop: an empty slot's get() is null too, so a null pointer would otherwise
  // match the first kind without a link.
  if (link == nullptr) return -1;
  for (int kind = 0; kind < kLinkKinds; ++kind) {
    if (links[kind].get() == link) return kind;
  }
  return -1;
}

bool V2LANLink::IsActiveLinkUp() const { return IsLinkConnected(KindOf(activeLink.load())); }

// Looks at the transport alone. The tests choose their links with this, so a kind marked in
// testDown is still tested and can recover in TestDone; choosing a path for traffic uses
// IsLinkConnected.
bool V2LANLink::IsLinkUp(int kind) const {
  return kind >= 0 && kind < kLinkKinds && links[kind] && links[kind]->IsUp();
}

bool V2LANLink::IsLinkConnected(int kind) const {
  if (kind < 0 || kind >= kLinkKinds || !links[kind]) return false;
  return links[kind]->IsUp() && !testDown[kind].load();
}

void V2LANLink::VLinkUp(const std::string& kind, bool direct, const std::string& address) {
  const int index = LinkKindIndex(kind);
  // The transport reports the link up (again): whatever the echo test concluded before no
  // longer holds.
  testDown[index] = false;
  {
    core::MutexLock lock(kindMutex);
    upInfo[index] = {direct, address};
  }
  VirtualLink* active = activeLink.load();
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::VLinkUp",
              "V2LANLink::VLinkUp({}) {} {} {}", LinkId(), kind, upReported.load(),
              active ? active->Name() : std::string("NA"));
  VirtualLink* link = links[index].get();
  if (active == nullptr) {
    if (link != nullptr) {
      VirtualLink* expected = nullptr;
      // Two kinds may come up at once on different threads. The exchange lets one of them become
      // active and report the bundle up; the other finds the pointer taken and leaves it.
      if (activeLink.compare_exchange_strong(expected, link)) {
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::VLinkUp",
                    "V2LANLink::VLinkUp current {}", link->Name());
        ReportUp();
      }
    }
  } else if (link != nullptr && index < KindOf(active) && IsLinkConnected(index)) {
    // A kind earlier in kind order (P2P before RELAY before ATCP) came up: it takes the
    // traffic at once rather than waiting for the link tests, so a link that came up over a
    // relay moves to the direct path as soon as UDP passes. The tests may still move it on.
    VirtualLink* expected = active;
    // Replaces the active link only if it is still the one compared above, so a fail-over made
    // meanwhile by another thread is not overwritten.
    if (activeLink.compare_exchange_strong(expected, link)) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::VLinkUp",
                  "V2LANLink::VLinkUp prefer {} over {}", link->Name(), active->Name());
      SignalActiveLinkChanged.emit();
    }
  }
  // Often finds nothing new, but ReportUp has noted UDP as still being tried. If ATCP came up when
  // both UDP kinds had given up, the difference sends a kind report right after the up report.
  ReportActiveKind();
  // Sent whenever a kind comes up, while SignalLinkUp goes out once until the bundle has been
  // reported down.
  SignalVLinkUp.emit(LinkId());
}

bool V2LANLink::UdpUsable() const {
  return IsLinkConnected(kLinkP2P) || IsLinkConnected(kLinkRelay);
}

bool V2LANLink::UdpTrying() const {
  for (int kind : {kLinkP2P, kLinkRelay}) {
    // IsLinkUp ignores testDown, so a UDP kind that failed its tests but has its transport up
    // counts as being tried though it is not usable.
    if (links[kind] && (IsLinkUp(kind) || links[kind]->IsConnecting())) return true;
  }
  return false;
}

void V2LANLink::ReportUp() {
  // Under the kind lock, so that no kind report of another link's thread can overtake it.
  core::MutexLock lock(kindMutex);
  // Another kind may have taken over since this one came up: the report names the active one.
  const int kind = KindOf(activeLink.load());
  // The kind is tested first: without an active link upReported stays as it was, so a later link
  // can still send the report. The exchange keeps a second caller from repeating it.
  if (kind < 0 || upReported.exchange(true)) return;
  reportedKind = kind;
  reportedUdpUsable = UdpUsable();
  // The up report does not say it: the next kind report tells when the UDP kinds failed.
  reportedUdpTrying = true;
  SignalLinkUp.emit(LinkId(), upInfo[kind].direct, kind == kLinkAtcp, upInfo[kind].address);
}

// Sends a kind report only when the active kind, UDP's usability or UDP's trying differs from the
// last report, so callers may call it after any change. Before the up report and after shutdown it
// does nothing.
void V2LANLink::ReportActiveKind() {
  core::MutexLock lock(kindMutex);
  if (!upReported.load() || shutDown.load()) return;
  VirtualLink* active = activeLink.load();
  const int kind = KindOf(active);
  const bool udpUsable = UdpUsable();
  const bool udpTrying = UdpTrying();
  // No active link: the bundle is either about to report itself down or waits for a link that
  // is still connecting; the next link up reports again.
  if (kind < 0 ||
      (kind == reportedKind && udpUsable == reportedUdpUsable && udpTrying == reportedUdpTrying)) {
    return;
  }
  reportedKind = kind;
  reportedUdpUsable = udpUsable;
  reportedUdpTrying = udpTrying;
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::ReportActiveKind",
              "V2LANLink::ReportActiveKind({}) {} udp usable {} trying {}", LinkId(),
              kKindNames[kind], udpUsable, udpTrying);
  SignalActiveKind.emit(LinkId(), upInfo[kind].direct, kind == kLinkAtcp, upInfo[kind].address,
                        udpUsable, udpTrying);
}

void V2LANLink::VLinkDown(const std::string& kind) {
  auto upOf = [this](int k) { return IsLinkConnected(k); };
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::VLinkDown",
              "V2LANLink::VLinkDown({}) {} {} {} {}", LinkId(), kind, upOf(0), upOf(1), upOf(2));
  // Announced before the fail-over below. It does not replace the down handling, which goes on
  // either way.
  if (links[LinkKindIndex(kind)] && links[LinkKindIndex(kind)]->TakeWentSilent() &&
      upReported.load() && !shutDown.load()) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::VLinkDown",
                "V2LANLink::VLinkDown({}) {}: every kind silent at once after traffic", LinkId(),
                kind);
    SignalPathSilent.emit(LinkId());
  }
  VirtualLink* active = activeLink.load();
  if (active != nullptr) {
    bool failedOver = false;
    if (active->Name() == kind) {
      // The first connected kind in index order takes over. If P2P fails while RELAY is marked in
      // testDown and ATCP is connected, the loop passes 0 and 1 and picks 2.
      VirtualLink* next = nullptr;
      for (int k = 0; k < kLinkKinds; ++k) {
        if (IsLinkConnected(k)) {
          next = links[k].get();
          break;
        }
      }
      activeLink.store(next);
      if (next != nullptr) {
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::VLinkDown",
                    "V2LANLink::VLinkDown fail over to {}", next->Name());
        SignalActiveLinkChanged.emit();
        failedOver = true;
      }
    }
    VirtualLink* reliable = reliableLink.load();
    // Not replaced from the remaining links; the next SetTcpTestResults chooses again.
    if (reliable != nullptr && reliable->Name() == kind) reliableLink.store(nullptr);
    ReportActiveKind();
    // With traffic moved to another link, the bundle as a whole stays up. If a link other than the
    // active one went down, the loop below normally finds the active one connected and returns
    // there.
    if (failedOver) return;
  }
  const int64_t now = core::steadyMs();
  for (int k = 0; k < kLinkKinds; ++k) {
    const auto& link = links[k];
    if (!link) continue;
    if (IsLinkConnected(k)) return;
    // A link still connecting holds back the down report, but only for the permitted time. With a
    // limit of 30000 ms, one started 10000 ms ago keeps the bundle waiting and one started 40000
    // ms ago does not.
    if (link->IsConnecting() &&
        now - link->StartTime() < static_cast<int64_t>(Tunables::LinkMaxConnectingTime.Get())) {
      return;
    }
  }
  {
    core::MutexLock lock(kindMutex);
    // Clearing this lets the next link up send SignalLinkUp again, and the kind of -1 matches no
    // real kind. The lock is released before the down signal, so its slots do not run under it.
    upReported = false;
    reportedKind = -1;
    reportedUdpUsable = false;
    reportedUdpTrying = false;
  }
  SignalLinkDown.emit(LinkId());
}

int64_t V2LANLink::SinceHeardMs() const {
  int64_t since = -1;
  for (const auto& link : links) {
    const int64_t heard = link ? link->SinceHeardMs() : -1;
    // Keeps the smallest age that is not negative, since -1 stands for never heard. Ages of -1,
    // 400 and 250 give 250; with no link heard, the result is -1.
    if (heard >= 0 && (since < 0 || heard < since)) since = heard;
  }
  return since;
}

// An empty value leaves the cached one in place, so a link that has nothing to show yet cannot
// wipe what it reported earlier.
void V2LANLink::RememberLocal(int kind, const Json::Value& candidates, const std::string& sdp) {
  core::MutexLock lock(casMutex);
  if (!candidates.isNull()) casCache[kind].candidates = candidates;
  if (!sdp.empty()) casCache[kind].sdp = sdp;
}

void V2LANLink::SeedLocalCache() {
  // Control thread, holding no link lock: the links' own accessors are safe here.
  for (int kind = 0; kind < kLinkKinds; ++kind) {
    if (links[kind]) RememberLocal(kind, links[kind]->LocalCandidates(), links[kind]->LocalSdp());
  }
}

void V2LANLink::VLinkCasUpdated(const std::string& kind, const std::string& candidates,
                                const std::string& sdp, bool) {
  // The reporting link holds its candidate lock, and another link may be reporting at the
  // same time holding its own: only the arguments and the bundle's copies are read here.
  const int reporter = LinkKindIndex(kind);
  Json::Value reported;
  {
    std::string errors;
    // A text that does not parse becomes null and leaves the cached candidates alone. While
    // gathering goes on, the text itself is still passed on below.
    if (!core::readJson(candidates, reported, errors)) reported = Json::Value();
  }
  const bool reporterDone = links[reporter] && links[reporter]->IsGatheringDone();
  bool gathering = false;
  for (const auto& link : links) gathering = gathering || (link && !link->IsGatheringDone());
  std::string cas;
  std::string fpr;
  {
    core::MutexLock lock(casMutex);
    CasCache& own = casCache[reporter];
    if (!sdp.empty()) own.sdp = sdp;
    // A report from a link that has finished gathering is taken as its whole list and replaces the
    // cache. Before that, a report is taken as an addition and its entries are appended.
    if (reporterDone && reported.isObject()) {
      own.candidates = reported;
    } else if (reported.isObject() && reported["Candidates"].isArray()) {
      if (!own.candidates.isObject()) own.candidates = Json::Value(Json::objectValue);
      for (const auto& entry : reported["Candidates"]) own.candidates["Candidates"].append(entry);
    }
    Json::Value fprs(Json::objectValue);
    Json::Value all(Json::objectValue);
    for (int k = 0; k < kLinkKinds; ++k) {
      if (!links[k]) continue;
      if (!casCache[k].sdp.empty()) fprs[kKindNames[k]] = casCache[k].sdp;
      all[kKindNames[k]] = casCache[k].candidates.toStyledString();
    }
    fpr = fprs.empty() ? std::string() : fprs.toStyledString();
    // While any link still gathers, only the reporter's own text goes out. If P2P reports while
    // RELAY is gathering, the object has P2P alone; once RELAY is done too, it holds the cached
    // lists of both.
    if (gathering) {
      Json::Value one(Json::objectValue);
      one[kind] = candidates;
      cas = one.toStyledString();
    } else {
      cas = all.toStyledString();
    }
  }
  // Emitted after casMutex is released, so a slot may take its time without stopping another link
  // from updating the cache.
  SignalLocalCas.emit(LinkId(), cas, fpr, !gathering);
}

void V2LANLink::Shutdown() {
  // Set before anything else, so that ForwardFrame and ReportActiveKind already hold back while
  // the rest is taken apart.
  shutDown = true;
  activeLink.exchange(nullptr);
  SignalLinkUp.disconnect_all();
  SignalLinkDown.disconnect_all();
  SignalLocalCas.disconnect_all();
  // Also waits for a frame callback in progress, because both sides take callbackMutex.
  SetFrameReceivedCallback(nullptr);
  SignalVLinkUp.disconnect_all();
  SignalActiveLinkChanged.disconnect_all();
  SignalActiveKind.disconnect_all();
  SignalPathSilent.disconnect_all();
  for (auto& link : links) {
    // Comes last: going down may still lead a link into VLinkDown, whose signals by now have no
    // listeners.
    if (link) link->Disconnect();
  }
}

void V2LANLink::QueryStats(Json::Value& out) {
  VirtualLink* active = activeLink.load();
  std::shared_ptr<VirtualLink> primary;
  const int activeKind = KindOf(active);
  // Takes shared ownership, so the link lives for as long as its figures are read. Without an
  // active link, the first existing one supplies the main figures.
  if (activeKind >= 0) primary = links[activeKind];
  if (!primary) {
    for (auto& link : links) {
      if (link) {
        primary = link;
        break;
      }
    }
  }
  if (primary) {
    primary->GetStats(out);
    for (auto& link : links) {
      if (!link || link == primary || !link->IsInitialized()) continue;
      Json::Value secondary(Json::objectValue);
      link->GetStats(secondary);
      out["secondary-" + link->Name()] = secondary;
      for (const char* key : {"bytesReceived", "bytesSent"}) {
        const uint64_t sum =
            std::stoull(secondary[key].asString()) + std::stoull(out[key].asString());
        out[key] = std::to_string(sum);
      }
    }
  }
  out["pmtu"] = static_cast<int>(pmtu.load());
  VirtualLink* reliable = reliableLink.load();
  out["reliable"] = reliable != nullptr ? reliable->Name() : std::string("none");
  Json::Value speed(Json::objectValue);
  for (int k = 0; k < kLinkKinds; ++k) {
    if (!IsLinkConnected(k)) continue;
    Json::Value result = TestResultsJson(k, active != nullptr && links[k].get() == active);
    if (!result.isNull()) speed[kKindNames[k]] = std::move(result);
  }
  // The time stamp is added only when some connected kind has results, so `speed` is left out
  // before the first test. lastStats fills three outputs together, of which only the time is used
  // here.
  if (!speed.empty()) {
    ThroughputStats t;
    LatencyStats l;
    uint64_t when = 0;
    linkTests.lastStats(&t, &l, &when);
    speed["ts"] = Json::UInt64(when);
    out["speed"] = std::move(speed);
  }
}

// --- Link quality -----------------------------------------------------------------------

std::vector<int32_t> V2LANLink::ConnectedLinkKinds() const {
  std::vector<int32_t> kinds;
  for (int k = 0; k < kLinkKinds; ++k) {
    if (IsLinkConnected(k)) kinds.push_back(k);
  }
  return kinds;
}

std::vector<TestMessage> V2LANLink::GenerateTestData() {
  std::array<bool, kLinkKinds> tested{};
  for (int k = 0; k < kLinkKinds; ++k) tested[k] = IsLinkUp(k);
  return linkTests.GenerateTestData(
      tested, Tunables::TestNumMessagesThroughput, Tunables::TestNumMessagesLatency,
      Tunables::TestMessageSizeThroughput, Tunables::TestMessageSizeLatency);
}

bool V2LANLink::RecordTestReply(const TestPayload& reply) {
  return linkTests.RecordReply(reply, linktest::NowMs());
}

namespace {
// Built anew for each evaluation, so changed tunables take effect with the next test.
CompareWeights CurrentWeights() {
  return {Tunables::TestLatencyWeight, Tunables::TestThroughputWeight, Tunables::TestP2PTieBreak};
}
}  // namespace

// Evaluates a finished test round in a fixed order: revive kinds that answered, choose the active
// link, log the figures, then take down the kinds found dead. Reviving first lets a recovered kind
// be chosen in the same round.
void V2LANLink::TestDone() {
  std::array<bool, kLinkKinds> tested{};
  // Taken afresh rather than remembered from GenerateTestData, so a link whose transport dropped
  // during the test is not handed over as tested.
  for (int k = 0; k < kLinkKinds; ++k) tested[k] = IsLinkUp(k);
  const TestOutcome out =
      linkTests.TestDone(tested, Tunables::TestMessageSizeThroughput,
                         Tunables::TestNumMessagesThroughput, Tunables::TestNumMessagesLatency,
                         CurrentWeights(), Tunables::TestMaxWeight, Tunables::AllTestsFailedCount);
  // A link found dead earlier whose transport stayed up and that answers again (its path
  // came back) is usable again.
  for (int k = 0; k < kLinkKinds; ++k) {
    if (testDown[k].load() && tested[k] &&
        (out.throughput.answered[k] != 0 || out.latency.answered[k] != 0)) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::TestDone",
                  "Test({}): vlink {} answers again", LinkId(), kKindNames[k]);
      testDown[k] = false;
    }
  }
  int preferred = out.preferredKind;
  // The TCP kind carries the traffic only while no UDP kind works: over TCP every lost segment
  // holds up all that follows, which the scores of a short test do not show.
  if (preferred == kLinkAtcp && UdpUsable()) {
    // UdpUsable() has just said that P2P or RELAY is connected, so when P2P is not, RELAY is the
    // one left.
    preferred = IsLinkConnected(kLinkP2P) ? kLinkP2P : kLinkRelay;
  }
  // The range check covers a test that prefers no kind; the active link then stays as it is.
  VirtualLink* candidate =
      preferred >= 0 && preferred < kLinkKinds ? links[preferred].get() : nullptr;
  if (candidate != nullptr && candidate != activeLink.load() && IsLinkConnected(preferred)) {
    activeLink.exchange(candidate);
    SignalActiveLinkChanged.emit();
  }
  const auto counters = linkTests.linkPreference();
  VirtualLink* active = activeLink.load();
  if (active != nullptr) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::TestDone",
                "TestDone({}): vlink {}, {} {} {}", LinkId(), active->Name(), counters[0],
                counters[1], counters[2]);
  } else {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::TestDone", "TestDone({}): none selected",
                LinkId());
  }
  for (int k = 0; k < kLinkKinds; ++k) {
    SKIFFEN_LOG(
        spdlog::level::debug, "skiffen::V2LANLink::TestDone",
        "    {}({}) throughput:{} throughput fail:{} jitter:{} latency avg:{} latency fail:{}",
        kKindNames[k], IsLinkConnected(k), out.throughput.throughput[k],
        out.throughput.unanswered[k], out.latency.jitter[k], out.latency.ms[k].avgMs,
        out.latency.unanswered[k]);
  }
  // The figures in words: at information for a link's first test, which says what its paths
  // are worth; the tests that follow every minute only at debug.
  std::string figures;
  for (int k = 0; k < kLinkKinds; ++k) {
    if (!tested[k]) continue;
    figures += figures.empty() ? ": " : "; ";
    figures += kKindWords[k];
    const int lost = out.latency.unanswered[k] + out.throughput.unanswered[k];
    // Frames sent are worked out from the outcome. With 1 latency and 2 throughput frames
    // unanswered, and 3 and 8 answered, lost is 3 and sent is 14, which logs "3 of 14 test frames
    // lost".
    const int sent = lost + out.latency.answered[k] + out.throughput.answered[k];
    if (out.latency.answered[k] == 0 && out.throughput.answered[k] == 0) {
      figures += " no answer";
      continue;
    }
    // Throughput is counted in bytes per millisecond, that is kB/s.
    figures +=
        fmt::format(" {} ms, {:.0f} kB/s", out.latency.ms[k].avgMs, out.throughput.throughput[k]);
    if (lost != 0) figures += fmt::format(", {} of {} test frames lost", lost, sent);
  }
  if (!figures.empty()) {
    SKIFFEN_LOG(testsLogged.exchange(true) ? spdlog::level::debug : spdlog::level::info,
                "skiffen::V2LANLink::TestDone", "Link test to {}{}{}", PeerText(), figures,
                active != nullptr
                    ? std::string("; traffic goes ") + kKindWords[LinkKindIndex(active->Name())]
                    : std::string("; no path carries traffic"));
  }
  for (int k = 0; k < kLinkKinds; ++k) {
    // A kind already marked is passed over, so the message and the down handling come once until
    // it answers again or its transport reports up.
    if (!out.down[k] || !links[k] || testDown[k].load()) continue;
    SKIFFEN_LOG(spdlog::level::info, "skiffen::V2LANLink::TestDone",
                "The {} path to {} stopped answering link tests: it is taken down", kKindWords[k],
                PeerText());
    // Must be set before VLinkDown, which looks for a connected kind to fail over to and would
    // otherwise pick this same link, as its transport is still up.
    testDown[k] = true;
    VLinkDown(links[k]->Name());
  }
  // Covers changes that did not pass through VLinkDown: a new active link chosen above, or a
  // revived UDP kind that makes UDP usable again.
  ReportActiveKind();
}

// Chooses reliableLink from the TCP test results, separately from activeLink, which this method
// leaves alone.
void V2LANLink::SetTcpTestResults(const std::array<TcpTestResult, kLinkKinds>& results) {
  std::array<bool, kLinkKinds> success{};
  double throughput[kLinkKinds] = {};
  double latency[kLinkKinds] = {};
  for (int k = 0; k < kLinkKinds; ++k) {
    success[k] = results[k].success;
    throughput[k] = results[k].throughput;
    latency[k] = results[k].latencyMs;
  }
  const std::optional<int> preferred = linkTests.SelectReliable(
      success, throughput, latency, CurrentWeights(), Tunables::TestMaxWeight);
  if (!preferred) {
    if (reliableLink.load() != nullptr) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::SetTcpTestResults",
                  "SetTcpTestResults({}) invalidate reliable link", LinkId());
      // With no kind preferred, the earlier choice is dropped rather than kept, and QueryStats
      // then reports "none".
      reliableLink.exchange(nullptr);
    }
    return;
  }
  VirtualLink* candidate = links[*preferred].get();
  // If the preferred kind is no longer connected, the earlier reliable link stays in place instead
  // of being cleared.
  if (candidate != nullptr && candidate != reliableLink.load() && IsLinkConnected(*preferred)) {
    reliableLink.exchange(candidate);
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::SetTcpTestResults",
                "SetTcpTestResults({}) set reliable link {}", LinkId(), candidate->Name());
  }
  if (VirtualLink* reliable = reliableLink.load()) {
    const auto counters = linkTests.tcpLinkPreference();
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::V2LANLink::SetTcpTestResults",
                "TcpTestDone({}): vlink {}, {} {} {}", LinkId(), reliable->Name(), counters[0],
                counters[1], counters[2]);
  }
}

Json::Value V2LANLink::TestResultsJson(int kind, bool verbose) const {
  ThroughputStats t;
  LatencyStats l;
  uint64_t when = 0;
  linkTests.lastStats(&t, &l, &when);
  // The qualification is needed: inside the class, the bare name finds this member function and
  // hides the free function.
  return skiffen::TestResultsJson(
      t, l, kind, verbose, Tunables::TestMessageSizeThroughput, Tunables::TestNumMessagesThroughput,
      Tunables::TestMessageSizeLatency, Tunables::TestNumMessagesLatency);
}

}  // namespace skiffen
