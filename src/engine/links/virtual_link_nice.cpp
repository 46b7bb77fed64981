#include "engine/links/virtual_link_nice.h"

#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/interfaces.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include "engine/engine_log.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

constexpr guint kComponent = 1;
constexpr const char* kStreamName = "application";
constexpr const char* kLogDomain = "libnice";
constexpr const char* kFingerprintLine = "a=fingerprint:sha-256";
constexpr int kCloseRounds = 1000;
// Socket buffer floor of the selected pair's socket: about 2,000 full-size datagrams.
constexpr gint kDataSocketBuffer = 4 * 1024 * 1024;
constexpr auto kCloseRoundSleep = std::chrono::milliseconds(10);

const char* CandidateTypeName(int type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
    default:
      return "unknown";
  }
}

const char* TransportName(int transport) {
  switch (transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
      return "udp";
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
      return "tcp-act";
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
      return "tcp-pass";
    case NICE_CANDIDATE_TRANSPORT_TCP_SO:
      return "tcp-so";
    default:
      return "unknown";
  }
}

std::string AddressText(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN] = {0};
  nice_address_to_string(&address, text);
  return text;
}

// The ICE credentials of a session description replaced by stars, for the log.
std::string MaskCredentials(const std::string& sdp) {
  std::string out;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* key : {"a=ice-pwd:", "a=ice-ufrag:"}) {
      if (line.rfind(key, 0) == 0) {
        const bool cr = !line.empty() && line.back() == '\r';
        line = std::string(key) + "****" + (cr ? "\r" : "");
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Splits "host:port"; without ':' the port text is empty.
void SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  const auto colon = text.find(':');
  host = text.substr(0, colon);
  port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
}

// One handler for the whole process, installed once and never removed: a handler per link
// would be called by GLib after its link was freed when another thread logs meanwhile.
void InstallLogHandler(GLogFunc handler) {
  static const guint id =
      g_log_set_handler(kLogDomain,
                        static_cast<GLogLevelFlags>(G_LOG_FLAG_RECURSION | G_LOG_FLAG_FATAL |
                                                    G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL),
                        handler, nullptr);
  (void)id;
}

}  // namespace

VirtualLinkNice::VirtualLinkNice(std::shared_ptr<VlinkDescriptor> descriptorIn,
                                 std::shared_ptr<PeerDescriptor> peerDescriptorIn)
    : VirtualLink(std::move(descriptorIn), std::move(peerDescriptorIn)),
      loop(Name()),
      sender(Name(), bytesSent),
      receivePath(dtls),
      nonces(
          kNonceRepeatMs, [this] { SendNonce(); },
          [this] { return receivePath.PeerRecordSeen() || disconnecting; }) {}

VirtualLinkNice::~VirtualLinkNice() {
  Disconnect();
  if (loop.Joinable()) {
    if (loop.OnLoopThread()) {
      // The last owner let go on the loop thread itself: it cannot join itself, so it is
      // left to end on its own with the loop, context and agent it still uses. Nothing of
      // the agent calls into this link any more.
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::~VirtualLinkNice",
                  "Nice-{} destroyed on its own loop thread", Name());
      if (agent) g_signal_handlers_disconnect_by_data(agent.get(), this);
      (void)agent.release();
      loop.Detach();
      return;
    }
    // Disconnect ran on the loop thread earlier: the loop has been told to end.
    loop.Join();
    ReleaseAfterLoop();
  }
}

void VirtualLinkNice::Fail(const std::string& text, bool clearConnecting) {
  if (clearConnecting) connecting = false;
  throw SKIFFEN_EXCEPTION(Name() + text);
}

void VirtualLinkNice::Initialize(bool controllingIn,
                                 const std::vector<std::string>& excludedAddressesIn) {
  VirtualLink::Initialize(controllingIn, excludedAddressesIn);
  InstallLogHandler(&VirtualLinkNice::LogMessageThunk);

  if (!loop.CreateContext()) Fail(" Failed to initialize GMainContext", true);
  if (!loop.CreateLoop()) Fail(" Failed to initialize GMainLoop", true);
  agent.reset(
      nice_agent_new_full(loop.Context(), NICE_COMPATIBILITY_RFC5245,
                          static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION |
                                                       NICE_AGENT_OPTION_ICE_TRICKLE |
                                                       NICE_AGENT_OPTION_CONSENT_FRESHNESS)));
  if (!agent) Fail(" Failed to initialize nice agent", true);

  dtls.SetEncryptedCallback(
      [this](const void* data, size_t length) { EncryptedCallback(data, length); });
  dtls.SetDecryptedCallback(
      [this](std::unique_ptr<TapFrame> frame) { OnDecrypted(std::move(frame)); });
  dtls.SetStateCallback([this](skiffendtls::DTLSWrapper::DTLSState s) { DTLSStateCallback(s); });
  dtls.isServer = controlling;

  loop.Start();
  // From here on the agent is used on its loop thread only.
  loop.RunOnLoop("Initialize", [this] { ConfigureAgent(); });
}

void VirtualLinkNice::ConfigureAgent() {
  g_object_set(agent.get(), "upnp", FALSE, "controlling-mode", controlling ? TRUE : FALSE,
               "ice-udp", TRUE, "ice-tcp", FALSE, "ice-trickle", TRUE, nullptr);
  if (descriptor->turnOnly) g_object_set(agent.get(), "force-relay", TRUE, nullptr);

  streamId = nice_agent_add_stream(agent.get(), 1);
  if (streamId == 0) Fail(" Failed to add stream", false);
  if (!nice_agent_set_stream_name(agent.get(), streamId, kStreamName)) {
    Fail(" Failed to set stream name", false);
  }
  nice_agent_set_port_range(agent.get(), streamId, kComponent, Tunables::MinIcePort.Get(),
                            Tunables::MaxIcePort.Get());
  UseLocalAddressesExceptExcluded();
  ConfigureServers();

  g_signal_connect(agent.get(), "candidate-gathering-done",
                   G_CALLBACK(&VirtualLinkNice::OnGatheringDoneThunk), this);
  g_signal_connect(agent.get(), "component-state-changed",
                   G_CALLBACK(&VirtualLinkNice::OnStateChangeThunk), this);
  g_signal_connect(agent.get(), "new-candidate-full",
                   G_CALLBACK(&VirtualLinkNice::OnCandidateThunk), this);
  g_signal_connect(agent.get(), "new-selected-pair",
                   G_CALLBACK(&VirtualLinkNice::OnSelectedPairThunk), this);
  if (!nice_agent_attach_recv(agent.get(), streamId, kComponent, loop.Context(),
                              &VirtualLinkNice::OnReceiveThunk, this)) {
    Fail(" Failed to attach recv callback", true);
  }

  if (!dtls.InitContext()) Fail(" DTLS failure", true);

  if (!controlling) SetupRemoteIceOnLoop();
  SetupLocalIceOnLoop();
  gatheringStarted = true;
  if (!nice_agent_gather_candidates(agent.get(), streamId)) {
    Fail(" Error gathering candidates!", true);
  }
}

void VirtualLinkNice::ConfigureServers() {
  std::string host, portText;
  for (const std::string& server : descriptor->stunServers) {
    SplitHostPort(server, host, portText);
    const int port =
        portText.empty() && server.find(':') == std::string::npos ? 0 : std::stoi(portText);
    const char* ip = GetIpByHostname(host.c_str());
    if (ip == nullptr) Fail(" GetIpByHostname failed: " + server, true);
    const std::string address = ip;
    // Each entry replaces the one before: the agent keeps the last STUN server.
    g_object_set(agent.get(), "stun-server", address.c_str(), nullptr);
    if (port != 0) g_object_set(agent.get(), "stun-server-port", static_cast<guint>(port), nullptr);
  }
  for (const TurnDescriptor& turn : descriptor->turnServers) {
    SplitHostPort(turn.address, host, portText);
    const int port =
        std::stoi(turn.address.find(':') == std::string::npos ? turn.address : portText);
    if (port <= 0 || port > 65535) Fail(" invalid turn port " + turn.address, true);
    const char* ip = GetIpByHostname(host.c_str());
    if (ip == nullptr) Fail(" GetIpByHostname failed: " + host, true);
    const std::string address = ip;
    NiceRelayType type;
    if (turn.secure) {
      type = NICE_RELAY_TYPE_TURN_TLS;
    } else if (turn.transport == "udp") {
      type = NICE_RELAY_TYPE_TURN_UDP;
    } else if (turn.transport == "tcp") {
      type = NICE_RELAY_TYPE_TURN_TCP;
    } else {
      Fail(" invalid turn transport " + turn.transport, false);
    }
    // The credentials go to the agent only, never to the log.
    if (!nice_agent_set_relay_info(agent.get(), streamId, kComponent, address.c_str(),
                                   static_cast<guint>(port), turn.user.c_str(),
                                   turn.password.c_str(), type)) {
      Fail(" nice_agent_set_relay_info failed: " + host, true);
    }
  }
}

void VirtualLinkNice::SetupLocalICE() {
  loop.RunOnLoop("SetupLocalICE", [this] { SetupLocalIceOnLoop(); });
}

void VirtualLinkNice::SetupLocalIceOnLoop() {
  gchar* generated = nice_agent_generate_local_sdp(agent.get());
  std::ostringstream text;
  text << (generated != nullptr ? generated : "") << kFingerprintLine << ' ' << dtls.Fingerprint()
       << "\r\n";
  g_free(generated);
  const std::string sdp = text.str();
  {
    std::lock_guard<std::mutex> lock(candidatesMutex);
    localSdp = sdp;
  }
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::SetupLocalICE", "Nice-{} SDP\n{}",
              Name(), MaskCredentials(sdp));
}

void VirtualLinkNice::SetupRemoteICE() {
  if (peerDescriptor->fingerprint.empty()) return;
  loop.RunOnLoop("SetupRemoteICE", [this] { SetupRemoteIceOnLoop(); });
}

void VirtualLinkNice::SetupRemoteIceOnLoop() {
  const std::string remote = peerDescriptor->fingerprint;
  if (remoteSdpDone || remote.empty()) return;
  remoteSdpDone = true;
  std::string text;
  text.reserve(remote.size());
  for (size_t i = 0; i < remote.size(); ++i) {
    if (remote[i] == '\r' && i + 1 < remote.size() && remote[i + 1] == '\n') continue;
    text += remote[i];
  }
  const int parsed = nice_agent_parse_remote_sdp(agent.get(), text.c_str());
  if (parsed < 0) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " ParseRemoteSDP: " + std::to_string(parsed));
  }
  size_t start = 0;
  while (start <= remote.size()) {
    size_t end = remote.find('\n', start);
    if (end == std::string::npos) end = remote.size();
    const std::string line = remote.substr(start, end - start);
    if (line.size() > 20 && line.find(kFingerprintLine) != std::string::npos) {
      const auto blank = line.find(' ');
      if (blank != std::string::npos) {
        const std::string value = line.substr(blank + 1);
        dtls.SetPeerFingerprint(value.substr(0, value.find('\r')));
      }
    }
    start = end + 1;
  }
  // Inside Initialize (controlled side) gathering waits for SetupLocalICE: a candidate found
  // before the local session description exists would leave with an empty one.
  if (gatheringStarted && !nice_agent_gather_candidates(agent.get(), streamId)) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " ParseRemoteSDP: Error gathering candidates!");
  }
}

void VirtualLinkNice::AddRemoteCandidates(const std::string& candidates) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream input(candidates);
  if (!Json::parseFromStream(builder, input, &root, &errors) || !root.isObject()) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " AddRemoteCandidates json parse error");
  }
  const Json::Value& list = root["Candidates"];
  if (!list.isArray() || list.empty()) return;
  std::vector<std::string> texts;
  for (const Json::Value& entry : list) {
    const Json::Value& candidate =
        entry.isObject() ? entry["candidate"] : Json::Value::nullSingleton();
    texts.push_back(candidate.isString() ? candidate.asString() : std::string());
  }
  loop.RunOnLoop("AddRemoteCandidates", [this, &texts] {
    GSList* parsed = nullptr;
    for (const std::string& text : texts) {
      SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                  "Nice-{} AddRemoteCandidates {}", Name(), text);
      NiceCandidate* c =
          nice_agent_parse_remote_candidate_sdp(agent.get(), streamId, ("a=" + text).c_str());
      if (c == nullptr) {
        SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                    "Nice-{} failed to parse remote candidate {}", Name(), text);
        continue;
      }
      parsed = g_slist_append(parsed, c);
    }
    if (parsed == nullptr) return;
    const int added = nice_agent_set_remote_candidates(agent.get(), streamId, kComponent, parsed);
    g_slist_free_full(parsed, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    if (added <= 0) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                  "Nice-{} failed to set remote candidate", Name());
    }
  });
}

void VirtualLinkNice::RemoteCasCollectionDone() {
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::RemoteCasCollectionDone",
              "Nice-{} RemoteCasCollectionDone", Name());
  bool done = false;
  loop.RunOnLoop("RemoteCasCollectionDone",
                 [&] { done = nice_agent_peer_candidate_gathering_done(agent.get(), streamId); });
  if (!done) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " nice_agent_peer_candidate_gathering_done failed");
  }
}

bool VirtualLinkNice::IsExcludedAddress(const NiceAddress& address) const {
  // Whole addresses, compared as addresses: 10.0.0.1 does not exclude 10.0.0.12.
  for (const std::string& text : excludedAddresses) {
    NiceAddress excluded;
    nice_address_init(&excluded);
    if (!nice_address_set_from_string(&excluded, text.c_str())) continue;
    if (nice_address_equal_no_port(&excluded, &address)) return true;
  }
  return false;
}

bool VirtualLinkNice::IsExcluded(const NiceCandidate& candidate) const {
  return IsExcludedAddress(candidate.addr) ||
         (nice_address_is_valid(&candidate.base_addr) && IsExcludedAddress(candidate.base_addr));
}

void VirtualLinkNice::UseLocalAddressesExceptExcluded() {
  // A tunnel's own address must not take part in ICE at all: a candidate on it, even one never
  // sent to the peer, would send connectivity checks into the tunnel. Naming the machine's
  // other addresses leaves it out; when it is the only one, the agent keeps its default (every
  // address) and the excluded candidates are dropped as they come.
  if (excludedAddresses.empty()) return;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* i = ips; i != nullptr; i = i->next) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, static_cast<const char*>(i->data))) continue;
    if (IsExcludedAddress(address)) continue;
    nice_agent_add_local_address(agent.get(), &address);
  }
  g_list_free_full(ips, g_free);
}

void VirtualLinkNice::OnCandidate(NiceCandidate* candidate) {
  gchar* line = nice_agent_generate_local_candidate_sdp(agent.get(), candidate);
  std::string text = line != nullptr ? line : "";
  g_free(line);
  if (text.size() > 2) text = text.substr(2);
  std::lock_guard<std::mutex> lock(candidatesMutex);
  if (IsExcluded(*candidate)) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnCandidate",
                "Nice-{} OnCandidate collected from orvane interface {}", Name(), text);
    return;
  }
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnCandidate",
              "Nice-{} OnCandidate {}", Name(), text);
  Json::Value entry;
  entry["candidate"] = text;
  entry["sdpMid"] = 0;
  entry["sdpMLineIndex"] = 0;
  localCandidates["Candidates"].append(entry);
  if (!gatheringDone) {
    Json::Value one;
    one["Candidates"].append(entry);
    const std::string sdp = localSdp;
    SignalLocalCas.emit(Name(), one.toStyledString(), sdp, false);
  }
}

void VirtualLinkNice::OnGatheringDone() {
  std::lock_guard<std::mutex> lock(candidatesMutex);
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnGatheringDone",
              "Nice-{} OnGatheringDone", Name());
  gatheringDone = true;
  if (!localCandidates.isMember("Candidates") || localCandidates["Candidates"].empty()) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkNice::OnGatheringDone",
                "Nice-{} OnGatheringDone no candidates", Name());
    connecting = false;
    up = false;
    SignalLinkDown.emit(Name());
    return;
  }
  const std::string sdp = localSdp;
  SignalLocalCas.emit(Name(), localCandidates.toStyledString(), sdp, true);
}

void VirtualLinkNice::OnStateChange(guint, guint, guint state) {
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnStateChange",
              "Nice-{} OnStateChange {}", Name(),
              nice_component_state_to_string(static_cast<NiceComponentState>(state)));
  componentState = static_cast<int>(state);
  // Decided before the pair is read again: a kept pair keeps its direct route.
  const bool kept = state == NICE_COMPONENT_STATE_FAILED && KeepPairOnConsentLoss();
  RefreshSelectedPair();
  if (state == NICE_COMPONENT_STATE_DISCONNECTED || state == NICE_COMPONENT_STATE_FAILED) {
    if (kept && HasDirectRoute()) return;
    if (consent.Kept()) {
      // The agent no longer names the pair: nothing is left to send on.
      consent.Release();
      RefreshSelectedPair();
    }
    connecting = false;
    if (up.exchange(false)) SignalLinkDown.emit(Name());
    return;
  }
  if (state != NICE_COMPONENT_STATE_READY) return;
  if (consent.Kept()) {
    consent.Release();
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnStateChange",
                "Nice-{} consent regained: the agent uses the pair again", Name());
  }
  StartConsentTimer();
  RaiseSocketBuffers();
  if (controlling) {
    if (!nonceSent) {
      nonceSent = true;
      nonces.Begin(loop.Context());
      return;
    }
  } else if (firstPacketReceived && !nonceSent) {
    nonceSent = true;
    nonces.Begin(loop.Context());
    dtls.Start();
    return;
  }
  if (!up && dtls.GetState() == skiffendtls::DTLSWrapper::Connected) {
    DTLSStateCallback(skiffendtls::DTLSWrapper::Connected);
  }
}

void VirtualLinkNice::RaiseSocketBuffers() {
  GSocket* socket = nice_agent_get_selected_socket(agent.get(), streamId, kComponent);
  if (socket == nullptr) return;
  // A burst of a fast TCP flow overruns a buffer of a few hundred datagrams before the loop
  // thread is scheduled again, and every datagram lost there costs the flow a retransmission.
  const gint wanted = std::max<gint>(Tunables::SocketBufferSize.Get(), kDataSocketBuffer);
  const struct {
    int option;
    int force;  // beyond net.core.[rw]mem_max; needs CAP_NET_ADMIN
  } buffers[] = {{SO_SNDBUF, SO_SNDBUFFORCE}, {SO_RCVBUF, SO_RCVBUFFORCE}};
  for (const auto& buffer : buffers) {
    gint size = 0;
    if (!g_socket_get_option(socket, SOL_SOCKET, buffer.option, &size, nullptr) || size >= wanted) {
      continue;
    }
    if (!g_socket_set_option(socket, SOL_SOCKET, buffer.force, wanted, nullptr)) {
      g_socket_set_option(socket, SOL_SOCKET, buffer.option, wanted, nullptr);
    }
  }
  g_object_unref(socket);
}

void VirtualLinkNice::RefreshSelectedPair() {
  SelectedPair fresh;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (nice_agent_get_selected_pair(agent.get(), streamId, kComponent, &local, &remote) &&
      local != nullptr && remote != nullptr) {
    fresh.valid = true;
    fresh.localType = local->type;
    fresh.remoteType = remote->type;
    fresh.localTransport = local->transport;
    fresh.remoteTransport = remote->transport;
    fresh.localAddress = local->addr;
    fresh.remoteAddress = remote->addr;
  }
  UdpRoute route;
  const int state = componentState.load();
  // A direct UDP pair is a plain datagram from the pair's socket to the peer's address:
  // senders write it themselves instead of queueing on the agent's lock behind the loop
  // thread's receive work. Relayed pairs need the agent's TURN framing.
  // A pair kept after the agent declared consent lost stays in use as well.
  if (fresh.valid && fresh.localType != NICE_CANDIDATE_TYPE_RELAYED &&
      fresh.localTransport == NICE_CANDIDATE_TRANSPORT_UDP &&
      (state == NICE_COMPONENT_STATE_READY || state == NICE_COMPONENT_STATE_CONNECTED ||
       consent.Kept())) {
    if (GSocket* socket = nice_agent_get_selected_socket(agent.get(), streamId, kComponent)) {
      nice_address_copy_to_sockaddr(&fresh.remoteAddress, reinterpret_cast<sockaddr*>(&route.to));
      const int family = route.to.ss_family;
      const bool sameFamily =
          (family == AF_INET && g_socket_get_family(socket) == G_SOCKET_FAMILY_IPV4) ||
          (family == AF_INET6 && g_socket_get_family(socket) == G_SOCKET_FAMILY_IPV6);
      if (sameFamily) {
        // The agent keeps the socket open until its stream is removed, which happens only
        // after the channel (every sender) has stopped.
        route.fd = g_socket_get_fd(socket);
        route.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      }
      g_object_unref(socket);
    }
  }
  {
    std::lock_guard<std::mutex> lock(pairMutex);
    selectedPair = fresh;
    directRoute = route;
  }
  ScheduleReceiveModeUpdate();
}

void VirtualLinkNice::ScheduleReceiveModeUpdate() {
  if (receiveModeSource != nullptr || disconnecting) return;
  receiveModeSource = g_idle_source_new();
  g_source_set_priority(receiveModeSource, G_PRIORITY_DEFAULT);
  g_source_set_callback(receiveModeSource, &VirtualLinkNice::ReceiveModeThunk, this, nullptr);
  g_source_attach(receiveModeSource, loop.Context());
}

void VirtualLinkNice::CancelReceiveModeUpdate() {
  if (receiveModeSource == nullptr) return;
  g_source_destroy(receiveModeSource);
  g_source_unref(receiveModeSource);
  receiveModeSource = nullptr;
}

gboolean VirtualLinkNice::ReceiveModeThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  // The source ends with this call: drop the link's reference to it first.
  g_source_unref(link->receiveModeSource);
  link->receiveModeSource = nullptr;
  link->UpdateReceiveMode();
  return G_SOURCE_REMOVE;
}

void VirtualLinkNice::UpdateReceiveMode() {
  bool direct;
  {
    std::lock_guard<std::mutex> lock(pairMutex);
    direct = directRoute.fd >= 0;
  }
  // Until the peer's first datagram is in, the nonce step runs on the loop; after it the
  // receive path needs nothing of the loop.
  const bool wanted = Tunables::DirectReceive.Get() != 0 && direct && firstPacketReceived &&
                      !disconnecting && agent != nullptr;
  if (wanted == (receiveLoop != nullptr)) return;
  if (!wanted) {
    StopDirectReceive();
    return;
  }
  auto fresh = std::make_unique<NiceLoop>(Name(), "nice-recv");
  if (!fresh->CreateContext() || !fresh->CreateLoop()) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::UpdateReceiveMode",
                "Nice-{} no context for a receive thread: the loop keeps reading", Name());
    return;
  }
  // Every datagram the loop was given has been handled (this runs between dispatches); what
  // arrives from here on waits in the sockets for the receive thread.
  if (!nice_agent_attach_recv(agent.get(), streamId, kComponent, fresh->Context(),
                              &VirtualLinkNice::OnDirectReceiveThunk, this)) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::UpdateReceiveMode",
                "Nice-{} moving the sockets to a receive thread failed: the loop keeps reading",
                Name());
    return;
  }
  // The context holds nothing but the agent's socket sources. GLib takes a source's sockets
  // out of the poll set while it dispatches it and puts them back after, waking the context
  // each time (two eventfd writes, a read and an extra poll per wake-up); nothing here
  // dispatches the context from within a dispatch, so the sources need no such guard.
  GMainContext* context = fresh->Context();
  GSource* probe = g_idle_source_new();
  const guint top = g_source_attach(probe, context);
  g_source_destroy(probe);
  g_source_unref(probe);
  for (guint id = 1; id < top; ++id) {
    GSource* source = g_main_context_find_source_by_id(context, id);
    const char* name = source != nullptr ? g_source_get_name(source) : nullptr;
    if (name != nullptr && std::strcmp(name, "GSocket") == 0) {
      g_source_set_can_recurse(source, TRUE);
    }
  }
  // Receive offload only while the receive thread reads: it cuts the joined reads.
  if (GSocket* socket = nice_agent_get_selected_socket(agent.get(), streamId, kComponent)) {
    receivePath.SetReceiveOffload(socket);
    g_object_unref(socket);
  }
  if (Tunables::LinkReadsDevice.Get() != 0) AttachDeviceReading(fresh->Context());
  fresh->Start();
  receiveLoop = std::move(fresh);
  directReceiving = true;
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::UpdateReceiveMode",
              "Nice-{} receive thread reads the direct pair", Name());
}

void VirtualLinkNice::StopDirectReceive() {
  if (!receiveLoop) return;
  // The thread first: once it has ended no datagram is being handed on, and the sockets can
  // go back to the loop without two readers at once.
  receiveLoop->Quit();
  receiveLoop->Join();
  DetachDeviceReading();
  directReceiving = false;
  receivePath.ClearReceiveOffload();
  if (!nice_agent_attach_recv(agent.get(), streamId, kComponent, loop.Context(),
                              &VirtualLinkNice::OnReceiveThunk, this)) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::StopDirectReceive",
                "Nice-{} moving the sockets back to the loop failed", Name());
  }
  receiveLoop->CancelPending();
  receiveLoop->ReleaseLoop();
  receiveLoop.reset();
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::StopDirectReceive",
              "Nice-{} the loop reads the pair again", Name());
}

void VirtualLinkNice::AttachDeviceReading(GMainContext* context) {
  if (!deviceReader) return;
  deviceContext = context;
  deviceLease = deviceReader();
  if (!deviceLease) {
    // Another link's thread reads it (or the device is stopped): asked again now and then.
    AwaitDevice(kDeviceLeaseRetryMs, &VirtualLinkNice::DeviceLeaseThunk);
    return;
  }
  WatchDevice();
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::AttachDeviceReading",
              "Nice-{} receive thread also reads the tunnel's device", Name());
}

void VirtualLinkNice::WatchDevice() {
  GSource* source = g_unix_fd_source_new(deviceLease->Fd(), G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(&VirtualLinkNice::OnDeviceReadableThunk), this,
                        nullptr);
  // As for the sockets' sources: no removal from the poll set around each dispatch, which
  // would wake the context (an event write and read and an extra poll per burst).
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, deviceContext);
  deviceSource = source;
}

void VirtualLinkNice::AwaitDevice(unsigned intervalMs, GSourceFunc ask) {
  GSource* timer = g_timeout_source_new(intervalMs);
  g_source_set_callback(timer, ask, this, nullptr);
  g_source_attach(timer, deviceContext);
  deviceResume = timer;
}

gboolean VirtualLinkNice::DeviceLeaseThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  link->deviceLease = link->deviceReader();
  if (!link->deviceLease) return G_SOURCE_CONTINUE;
  g_source_unref(link->deviceResume);
  link->deviceResume = nullptr;
  link->WatchDevice();
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::DeviceLeaseThunk",
              "Nice-{} receive thread now also reads the tunnel's device", link->Name());
  return G_SOURCE_REMOVE;
}

void VirtualLinkNice::DetachDeviceReading() {
  for (GSource** source : {&deviceSource, &deviceResume}) {
    if (*source == nullptr) continue;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
  // The device's own thread reads again.
  deviceLease.reset();
  deviceContext = nullptr;
}

gboolean VirtualLinkNice::OnDeviceReadableThunk(gint, GIOCondition, gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  const int read = link->deviceLease->ReadBurst(kDeviceBurst);
  if (read >= 0) return G_SOURCE_CONTINUE;
  // The source ends with this call: drop the link's reference to it first.
  g_source_unref(link->deviceSource);
  link->deviceSource = nullptr;
  if (read == TapReadLease::kBusy) {
    // Heavy traffic: the device's own thread reads beside this one until it is light again.
    link->AwaitDevice(kDeviceResumeMs, &VirtualLinkNice::DeviceResumeThunk);
  } else {
    // The device stopped or failed: its own thread takes over (and reports a failure).
    link->deviceLease->Release();
  }
  return G_SOURCE_REMOVE;
}

gboolean VirtualLinkNice::DeviceResumeThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  const int resumed = link->deviceLease->Resume();
  if (resumed == 0) return G_SOURCE_CONTINUE;
  g_source_unref(link->deviceResume);
  link->deviceResume = nullptr;
  if (resumed > 0) {
    link->WatchDevice();
  } else {
    link->deviceLease->Release();
  }
  return G_SOURCE_REMOVE;
}

void VirtualLinkNice::OnDirectReceive(const char* data, uint32_t length) {
  bytesReceived.fetch_add(length, std::memory_order_relaxed);
  directlyReceived.fetch_add(1, std::memory_order_relaxed);
  receivePath.Receive(data, length);
}

void VirtualLinkNice::OnDirectReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data,
                                           gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnDirectReceive(data, length);
}

VirtualLinkNice::SelectedPair VirtualLinkNice::GetSelectedPair() const {
  std::lock_guard<std::mutex> lock(pairMutex);
  return selectedPair;
}

void VirtualLinkNice::OnReceive(const char* data, guint length) {
  bytesReceived.fetch_add(length, std::memory_order_relaxed);
  if (firstPacketReceived) {
    receivePath.Receive(data, length);
    return;
  }
  firstPacketReceived = true;
  if (!controlling && componentState == NICE_COMPONENT_STATE_READY && !nonceSent) {
    nonceSent = true;
    nonces.Begin(loop.Context());
  }
  if (nonceSent) dtls.Start();
  receivePath.ReceiveFirst(data, length);
  ScheduleReceiveModeUpdate();
}

void VirtualLinkNice::SendNonce() { EncryptedCallback(nonce, kNonceSize); }

void VirtualLinkNice::EncryptedCallback(const void* data, size_t length) {
  bool direct;
  {
    std::lock_guard<std::mutex> lock(pairMutex);
    direct = directRoute.fd >= 0;
  }
  if (direct) {
    const bool batching = JoinSendBatch();
    std::lock_guard<std::mutex> lock(sendMutex);
    if (batching) {
      // Held until the batch ends (or the hold is full): one system call for many.
      if (sender.Hold(data, length)) SendHeld();
      return;
    }
    // Whatever an ending batch still holds leaves first: the order stays.
    if (sender.HasHeld()) SendHeld();
    UdpRoute route;
    {
      std::lock_guard<std::mutex> pairLock(pairMutex);
      route = directRoute;
    }
    if (route.fd >= 0) {
      sender.SendOne(route, data, length);
      return;
    }
  }
  NiceAgent* a = agent.get();
  const gint sent = a == nullptr
                        ? -1
                        : nice_agent_send(a, streamId, kComponent, static_cast<guint>(length),
                                          static_cast<const gchar*>(data));
  if (sent > 0) {
    bytesSent.fetch_add(length, std::memory_order_relaxed);
  } else {
    const uint64_t failures = sender.CountFailure();
    if (LogOccurrence(failures)) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::EncryptedCallback",
                  "Nice-{} nice_agent_send error {} {} ({} failed sends so far)", Name(), sent,
                  length, failures);
    }
  }
}

void VirtualLinkNice::FlushSendBatch() {
  std::lock_guard<std::mutex> lock(sendMutex);
  if (sender.HasHeld()) SendHeld();
}

void VirtualLinkNice::SendHeld() {
  UdpRoute route;
  {
    std::lock_guard<std::mutex> lock(pairMutex);
    route = directRoute;
  }
  sender.SendHeld(route);
}

void VirtualLinkNice::DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState state) {
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::DTLSStateCallback",
              "Nice-{} DTLSStateCallback {}", Name(), skiffendtls::DTLSWrapper::StateName(state));
  if (state == skiffendtls::DTLSWrapper::Disconnected ||
      state == skiffendtls::DTLSWrapper::Failed) {
    connecting = false;
    if (up.exchange(false)) {
      // The channel ended while up (the peer's close notify, an alert): a pair kept after the
      // agent gave up on consent has nothing more to carry, and the loop lets it go.
      OnLoop([](VirtualLinkNice& link) {
        if (!link.consent.Kept()) return;
        link.consent.Release();
        link.RefreshSelectedPair();
      });
      SignalLinkDown.emit(Name());
    }
    return;
  }
  if (state != skiffendtls::DTLSWrapper::Connected) return;
  if (!up) consent.Start();
  up = true;
  connecting = false;
  std::string address;
  bool direct = false;
  // The pair as the loop thread last saw it: ICE is ready before the channel can connect.
  const SelectedPair pair = GetSelectedPair();
  if (pair.valid) {
    if (pair.localType == NICE_CANDIDATE_TYPE_RELAYED) {
      address = AddressText(pair.localAddress);
    } else {
      address = AddressText(pair.remoteAddress);
      direct = true;
      if (pair.localType == NICE_CANDIDATE_TYPE_HOST) {
        sockaddr_storage mine{}, theirs{};
        nice_address_copy_to_sockaddr(&pair.localAddress, reinterpret_cast<sockaddr*>(&mine));
        nice_address_copy_to_sockaddr(&pair.remoteAddress, reinterpret_cast<sockaddr*>(&theirs));
        sameVlan = SameSubnet(*reinterpret_cast<const sockaddr*>(&mine),
                              *reinterpret_cast<const sockaddr*>(&theirs));
      }
    }
  }
  SignalLinkUp.emit(Name(), direct, address);
}

void VirtualLinkNice::OnDecrypted(std::unique_ptr<TapFrame> frame) {
  switch (ConsentKeeper::Classify(frame->ioBuffer, frame->bytesToTransfer, controlling)) {
    case ConsentKeeper::Record::Pong:
      pongs.fetch_add(1, std::memory_order_relaxed);
      consent.Proof();
      return;
    case ConsentKeeper::Record::PeerPing:
      // The peer's ping goes back unchanged. No lock is held while the channel calls here.
      if (up) dtls.Encrypt(frame->ioBuffer, 1);
      return;
    case ConsentKeeper::Record::NotPing:
      break;
  }
  if (frameReceivedCallback) frameReceivedCallback(std::move(frame), *this);
}

bool VirtualLinkNice::HasDirectRoute() const {
  std::lock_guard<std::mutex> lock(pairMutex);
  return directRoute.fd >= 0;
}

bool VirtualLinkNice::KeepPairOnConsentLoss() {
  // Only a direct pair can be kept: its datagrams leave on the pair's socket, not through the
  // agent, which refuses to send once it has given up on consent.
  if (!up || Tunables::ConsentPingMilli.Get() == 0 || !HasDirectRoute()) return false;
  const bool wasKept = consent.Kept();
  if (!consent.KeepOnConsentLoss(Tunables::ConsentProofMilli.Get())) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnStateChange",
                "Nice-{} consent lost and no answer from the peer for {} ms: link down", Name(),
                consent.SinceProof());
    return false;
  }
  if (!wasKept) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnStateChange",
                "Nice-{} consent lost under load, link kept up: the peer answered {} ms ago",
                Name(), consent.SinceProof());
  }
  return true;
}

void VirtualLinkNice::StartConsentTimer() {
  const unsigned interval = ConsentKeeper::PingInterval(Tunables::ConsentPingMilli.Get(),
                                                        Tunables::ConsentProofMilli.Get());
  if (consentTimer != nullptr || interval == 0 || disconnecting) return;
  consentTimer = g_timeout_source_new(interval);
  g_source_set_callback(consentTimer, &VirtualLinkNice::ConsentTickThunk, this, nullptr);
  g_source_attach(consentTimer, loop.Context());
}

void VirtualLinkNice::StopConsentTimer() {
  if (consentTimer == nullptr) return;
  g_source_destroy(consentTimer);
  g_source_unref(consentTimer);
  consentTimer = nullptr;
}

gboolean VirtualLinkNice::ConsentTickThunk(gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnConsentTick();
  return G_SOURCE_CONTINUE;
}

void VirtualLinkNice::OnConsentTick() {
  if (!up || disconnecting) return;
  if (consent.Lapsed(Tunables::ConsentProofMilli.Get())) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnConsentTick",
                "Nice-{} kept pair: no answer from the peer for {} ms: link down", Name(),
                consent.SinceProof());
    RefreshSelectedPair();
    connecting = false;
    if (up.exchange(false)) SignalLinkDown.emit(Name());
    return;
  }
  // Relayed pairs are never kept: they need no pings.
  if (!HasDirectRoute()) return;
  const uint8_t ping = ConsentKeeper::OwnPing(controlling);
  dtls.Encrypt(&ping, 1);
}

void VirtualLinkNice::OnSelectedPair() {
  RefreshSelectedPair();
  const SelectedPair pair = GetSelectedPair();
  if (pair.valid) {
    const char* type = pair.localType == NICE_CANDIDATE_TYPE_RELAYED
                           ? "relay"
                           : CandidateTypeName(pair.remoteType);
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnSelectedPair",
                "Nice-{} OnSelectedPair {} {} {}", Name(), type, AddressText(pair.localAddress),
                AddressText(pair.remoteAddress));
  } else {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnSelectedPair",
                "Nice-{} OnSelectedPair", Name());
  }
}

bool VirtualLinkNice::IsRelayed() const {
  const SelectedPair pair = GetSelectedPair();
  return pair.valid && pair.localType == NICE_CANDIDATE_TYPE_RELAYED;
}

void VirtualLinkNice::LogMessage(const std::string& name, GLogLevelFlags level,
                                 const gchar* message) {
  constexpr const char* kFunction = "skiffen::VirtualLinkNice::LogMessage";
  if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    SKIFFEN_LOG(spdlog::level::err, kFunction, "Nice-{} error: {}", name, message);
  } else if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)) {
    SKIFFEN_LOG(spdlog::level::warn, kFunction, "Nice-{} warning: {}", name, message);
  } else if (level & G_LOG_LEVEL_INFO) {
    SKIFFEN_LOG(spdlog::level::info, kFunction, "Nice-{} info: {}", name, message);
  }
}

bool VirtualLinkNice::SetPmtu(bool enable) {
  bool ok = false;
  try {
    loop.RunOnLoop("SetPmtu", [&] { ok = SetPmtuOnLoop(enable); });
  } catch (const SysException& e) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::SetPmtu", "{}", e.what());
    return false;
  }
  return ok;
}

bool VirtualLinkNice::SwitchEverySocket(size_t count, bool enable,
                                        const std::function<bool(size_t, bool)>& apply) {
  std::vector<size_t> switched;
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    if (apply(i, enable)) {
      switched.push_back(i);
    } else {
      ok = false;
    }
  }
  // Probing on some sockets only would leave them with don't-fragment once the caller
  // gives up on this link (it switches probing off only where it was switched on).
  if (enable && !ok) {
    for (const size_t i : switched) apply(i, false);
  }
  return ok;
}

bool VirtualLinkNice::SetPmtuOnLoop(bool enable) {
  GPtrArray* sockets = nice_agent_get_sockets(agent.get(), streamId, kComponent);
  if (sockets == nullptr) return false;
  const bool ok = SwitchEverySocket(sockets->len, enable, [&](size_t i, bool on) {
    auto* socket = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
    const GSocketFamily family = g_socket_get_family(socket);
    int level = 0;
    int option = 0;
    if (family == G_SOCKET_FAMILY_IPV4) {
      level = IPPROTO_IP;
      option = IP_MTU_DISCOVER;
    } else if (family == G_SOCKET_FAMILY_IPV6) {
      level = IPPROTO_IPV6;
      option = IPV6_MTU_DISCOVER;
    } else {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::SetPmtu",
                  "Failed SetSockOpt unsupported family {} {} {}", Name(), i,
                  static_cast<int>(family));
      return false;
    }
    // Probe: set don't-fragment and ignore the path MTU the kernel learnt.
    const gint value = on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
    if (!g_socket_set_option(socket, level, option, value, nullptr)) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::SetPmtu",
                  "Failed SetSockOpt {} {} {}", Name(), i, value);
      return false;
    }
    return true;
  });
  g_ptr_array_unref(sockets);
  return ok;
}

void VirtualLinkNice::GetStats(Json::Value& out) {
  VirtualLink::GetStats(out);
  out["NiceState"] =
      nice_component_state_to_string(static_cast<NiceComponentState>(componentState.load()));
  const SelectedPair pair = GetSelectedPair();
  if (pair.valid) {
    const bool relayed = pair.localType == NICE_CANDIDATE_TYPE_RELAYED;
    out["ip"] = AddressText(relayed ? pair.localAddress : pair.remoteAddress);
    out["candidateType"] = CandidateTypeName(relayed ? pair.localType : pair.remoteType);
    out["protocol"] = TransportName(relayed ? pair.localTransport : pair.remoteTransport);
  }
  if (consent.Kept()) out["consentKept"] = true;
}

void VirtualLinkNice::Disconnect() {
  if (disconnecting.exchange(true)) return;
  // The channel first: once it is stopped (its decrypt thread joined, no encryption running
  // or to come) the loop thread is the agent's only user, and its sockets may close.
  dtls.Stop(up.exchange(false));
  if (loop.IsOpen()) {
    try {
      StopAgent();
    } catch (const std::exception& e) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkNice::Disconnect",
                  "VirtualLinkNice::Disconnect exception: {}", e.what());
    }
  }
  StopLoop();
}

void VirtualLinkNice::StopAgent() {
  if (!loop.OnLoopThread()) {
    // Free relay allocations on the TURN servers while the stream's sockets still read the
    // answers; the loop thread runs the close, this thread waits for its end.
    loop.RunOnLoop("Disconnect", [this] {
      // The loop reads the sockets again: the relays' answers to the close come there.
      CancelReceiveModeUpdate();
      StopDirectReceive();
      nice_agent_close_async(agent.get(), &VirtualLinkNice::CloseDoneThunk, this);
    });
    std::unique_lock<std::mutex> lock(closeMutex);
    closeCv.wait_for(lock, kCloseRounds * kCloseRoundSleep, [this] { return closeDone; });
  }
  loop.RunOnLoop("Disconnect", [this] {
    CancelReceiveModeUpdate();
    StopDirectReceive();
    nonces.Stop();
    StopConsentTimer();
    {
      // A sender holding sendMutex finishes first; after this none uses the socket.
      std::lock_guard<std::mutex> sendLock(sendMutex);
      sender.Clear();
      std::lock_guard<std::mutex> lock(pairMutex);
      directRoute = UdpRoute();
    }
    if (streamId != 0 && streamId != static_cast<guint>(-1)) {
      nice_agent_remove_stream(agent.get(), streamId);
    }
    g_signal_handlers_disconnect_by_data(agent.get(), this);
  });
}

void VirtualLinkNice::CloseDoneThunk(GObject*, GAsyncResult*, gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  {
    std::lock_guard<std::mutex> lock(link->closeMutex);
    link->closeDone = true;
  }
  link->closeCv.notify_all();
}

void VirtualLinkNice::StopLoop() {
  loop.Quit();
  if (!loop.Joinable()) {
    ReleaseAfterLoop();
    return;
  }
  if (loop.OnLoopThread()) {
    // A slot running on the loop thread let go of the link: the loop ends when that slot
    // returns, and the destructor finishes the rest.
    const std::system_error e(std::make_error_code(std::errc::resource_deadlock_would_occur));
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkNice::Disconnect",
                "VirtualLinkNice::Disconnect exception: {}", e.what());
    return;
  }
  loop.Join();
  ReleaseAfterLoop();
}

void VirtualLinkNice::ReleaseAfterLoop() {
  loop.CancelPending();
  nonces.Stop();
  StopConsentTimer();
  CancelReceiveModeUpdate();
  if (receiveLoop) {
    // Only when the loop thread ended without the stop's work: the agent goes next.
    receiveLoop->Quit();
    receiveLoop->Join();
    receiveLoop.reset();
    directReceiving = false;
  }
  // The loop thread has ended: this thread is the agent's only user now.
  if (agent) g_signal_handlers_disconnect_by_data(agent.get(), this);
  agent.reset();
  loop.ReleaseLoop();
}

// The agent emits its events on the thread that made them happen: the loop, or the receive
// thread when a datagram it read did (a connectivity check that selects another pair). Events
// from there are handed to the loop, where all the link's agent events run; one that finds
// the link gone by then is dropped.
void VirtualLinkNice::OnLoop(std::function<void(VirtualLinkNice&)> event) {
  if (loop.OnLoopThread()) {
    event(*this);
    return;
  }
  std::weak_ptr<VirtualLink> weak = weak_from_this();
  loop.Post([weak, event = std::move(event)] {
    if (const std::shared_ptr<VirtualLink> link = weak.lock()) {
      event(static_cast<VirtualLinkNice&>(*link));
    }
  });
}

void VirtualLinkNice::OnGatheringDoneThunk(NiceAgent*, guint, gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnLoop(
      [](VirtualLinkNice& link) { link.OnGatheringDone(); });
}

void VirtualLinkNice::OnStateChangeThunk(NiceAgent*, guint stream, guint component, guint state,
                                         gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnLoop([stream, component, state](VirtualLinkNice& link) {
    link.OnStateChange(stream, component, state);
  });
}

void VirtualLinkNice::OnCandidateThunk(NiceAgent*, NiceCandidate* candidate, gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  if (link->loop.OnLoopThread()) {
    link->OnCandidate(candidate);
    return;
  }
  std::shared_ptr<NiceCandidate> copy(nice_candidate_copy(candidate), nice_candidate_free);
  link->OnLoop([copy](VirtualLinkNice& l) { l.OnCandidate(copy.get()); });
}

void VirtualLinkNice::OnSelectedPairThunk(NiceAgent*, guint, guint, gpointer, gpointer,
                                          gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnLoop([](VirtualLinkNice& link) { link.OnSelectedPair(); });
}

void VirtualLinkNice::OnReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data,
                                     gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnReceive(data, length);
}

void VirtualLinkNice::LogMessageThunk(const gchar*, GLogLevelFlags level, const gchar* message,
                                      gpointer) {
  LogMessage(NiceLoop::ThreadName(), level, message);
}

}  // namespace skiffen
