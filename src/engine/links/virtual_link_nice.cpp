#include "engine/links/virtual_link_nice.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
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
constexpr auto kCloseRoundSleep = std::chrono::milliseconds(10);

// DTLS record header: content type 20..25, then the major version byte 0xFE.
bool LooksLikeDtls(const char* data, guint length) {
  if (length < 13) return false;
  const auto type = static_cast<unsigned char>(data[0]);
  return type >= 20 && type <= 25 && static_cast<unsigned char>(data[1]) == 0xFE;
}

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

}  // namespace

VirtualLinkNice::VirtualLinkNice(std::shared_ptr<VlinkDescriptor> descriptorIn,
                                 std::shared_ptr<PeerDescriptor> peerDescriptorIn)
    : VirtualLink(std::move(descriptorIn), std::move(peerDescriptorIn)) {}

VirtualLinkNice::~VirtualLinkNice() {
  Disconnect();
  if (loopThread.joinable()) {
    // Only when the last owner let go on the loop thread itself: it cannot join itself, so
    // it is left to end on its own with the loop, context and agent it still uses.
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::~VirtualLinkNice",
                "Nice-{} destroyed on its own loop thread", Name());
    loopThread.detach();
    (void)agent.release();
    (void)mainLoop.release();
    (void)mainContext.release();
  }
  if (logHandlerId != 0) g_log_remove_handler(kLogDomain, logHandlerId);
}

void VirtualLinkNice::Fail(const std::string& text, bool clearConnecting) {
  if (clearConnecting) connecting = false;
  throw SKIFFEN_EXCEPTION(Name() + text);
}

void VirtualLinkNice::Initialize(bool controllingIn,
                                 const std::vector<std::string>& excludedAddressesIn) {
  VirtualLink::Initialize(controllingIn, excludedAddressesIn);
  logHandlerId =
      g_log_set_handler(kLogDomain,
                        static_cast<GLogLevelFlags>(G_LOG_FLAG_RECURSION | G_LOG_FLAG_FATAL |
                                                    G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL),
                        &VirtualLinkNice::LogMessageThunk, this);

  mainContext.reset(g_main_context_new());
  if (!mainContext) Fail(" Failed to initialize GMainContext", true);
  mainLoop.reset(g_main_loop_new(mainContext.get(), FALSE));
  if (!mainLoop) Fail(" Failed to initialize GMainLoop", true);
  agent.reset(
      nice_agent_new_full(mainContext.get(), NICE_COMPATIBILITY_RFC5245,
                          static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION |
                                                       NICE_AGENT_OPTION_ICE_TRICKLE |
                                                       NICE_AGENT_OPTION_CONSENT_FRESHNESS)));
  if (!agent) Fail(" Failed to initialize nice agent", true);

  GMainContext* context = mainContext.get();
  GMainLoop* loop = mainLoop.get();
  // Created by this thread, the loop thread shares its network namespace.
  loopThread = std::thread([context, loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });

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
  ConfigureServers();

  g_signal_connect(agent.get(), "candidate-gathering-done",
                   G_CALLBACK(&VirtualLinkNice::OnGatheringDoneThunk), this);
  g_signal_connect(agent.get(), "component-state-changed",
                   G_CALLBACK(&VirtualLinkNice::OnStateChangeThunk), this);
  g_signal_connect(agent.get(), "new-candidate-full",
                   G_CALLBACK(&VirtualLinkNice::OnCandidateThunk), this);
  g_signal_connect(agent.get(), "new-selected-pair",
                   G_CALLBACK(&VirtualLinkNice::OnSelectedPairThunk), this);
  if (!nice_agent_attach_recv(agent.get(), streamId, kComponent, mainContext.get(),
                              &VirtualLinkNice::OnReceiveThunk, this)) {
    Fail(" Failed to attach recv callback", true);
  }

  dtls.SetEncryptedCallback(
      [this](const void* data, size_t length) { EncryptedCallback(data, length); });
  dtls.SetDecryptedCallback([this](std::unique_ptr<TapFrame> frame) {
    if (frameReceivedCallback) frameReceivedCallback(std::move(frame), *this);
  });
  dtls.SetStateCallback([this](skiffendtls::DTLSWrapper::DTLSState s) { DTLSStateCallback(s); });
  dtls.isServer = controlling;
  if (!dtls.InitContext()) Fail(" DTLS failure", true);

  if (!controlling) SetupRemoteICE();
  SetupLocalICE();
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
  if (!agent) throw SKIFFEN_EXCEPTION_NOERR(Name() + " SetupLocalICE: link not initialized");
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
  const std::string remote = peerDescriptor->fingerprint;
  if (remoteSdpDone || remote.empty()) return;
  if (!agent) throw SKIFFEN_EXCEPTION_NOERR(Name() + " SetupRemoteICE: link not initialized");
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
  if (!agent) throw SKIFFEN_EXCEPTION_NOERR(Name() + " AddRemoteCandidates: link not initialized");
  const Json::Value& list = root["Candidates"];
  if (!list.isArray()) return;
  GSList* parsed = nullptr;
  for (const Json::Value& entry : list) {
    const Json::Value& candidate =
        entry.isObject() ? entry["candidate"] : Json::Value::nullSingleton();
    const std::string text = candidate.isString() ? candidate.asString() : std::string();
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
}

void VirtualLinkNice::RemoteCasCollectionDone() {
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::RemoteCasCollectionDone",
              "Nice-{} RemoteCasCollectionDone", Name());
  if (!agent || !nice_agent_peer_candidate_gathering_done(agent.get(), streamId)) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " nice_agent_peer_candidate_gathering_done failed");
  }
}

bool VirtualLinkNice::IsExcluded(const NiceCandidate& candidate) const {
  // Whole addresses, compared as addresses: 10.0.0.1 does not exclude 10.0.0.12.
  for (const std::string& text : excludedAddresses) {
    NiceAddress excluded;
    nice_address_init(&excluded);
    if (!nice_address_set_from_string(&excluded, text.c_str())) continue;
    if (nice_address_equal_no_port(&excluded, &candidate.addr) ||
        (nice_address_is_valid(&candidate.base_addr) &&
         nice_address_equal_no_port(&excluded, &candidate.base_addr))) {
      return true;
    }
  }
  return false;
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
  if (state == NICE_COMPONENT_STATE_DISCONNECTED || state == NICE_COMPONENT_STATE_FAILED) {
    connecting = false;
    if (up.exchange(false)) SignalLinkDown.emit(Name());
    return;
  }
  if (state != NICE_COMPONENT_STATE_READY) return;
  if (GSocket* socket = nice_agent_get_selected_socket(agent.get(), streamId, kComponent)) {
    const gint wanted = Tunables::SocketBufferSize.Get();
    for (const gint option : {SO_SNDBUF, SO_RCVBUF}) {
      gint size = 0;
      if (g_socket_get_option(socket, SOL_SOCKET, option, &size, nullptr) && size < wanted) {
        g_socket_set_option(socket, SOL_SOCKET, option, wanted, nullptr);
      }
    }
    g_object_unref(socket);
  }
  if (controlling) {
    if (!nonceSent) {
      nonceSent = true;
      SendNonce();
      StartNonceRepeat();
      return;
    }
  } else if (firstPacketReceived && !nonceSent) {
    nonceSent = true;
    SendNonce();
    StartNonceRepeat();
    dtls.Start();
    return;
  }
  if (!up && dtls.GetState() == skiffendtls::DTLSWrapper::Connected) {
    DTLSStateCallback(skiffendtls::DTLSWrapper::Connected);
  }
}

void VirtualLinkNice::OnReceive(const char* data, guint length) {
  bytesReceived.fetch_add(length, std::memory_order_relaxed);
  const bool dtlsRecord = LooksLikeDtls(data, length);
  const bool nonceLike = length == kNonceSize && !dtlsRecord;
  if (firstPacketReceived) {
    if (nonceLike) {  // the peer sent its nonce again: it has not seen our DTLS yet
      repeatedNonces++;
      return;
    }
    if (dtlsRecord) peerRecordSeen = true;
    dtls.QueueReceived(data, length);
    return;
  }
  // The peer's first datagram: its nonce (its content is not used).
  firstPacketReceived = true;
  if (!controlling && componentState == NICE_COMPONENT_STATE_READY && !nonceSent) {
    nonceSent = true;
    SendNonce();
    StartNonceRepeat();
  }
  if (nonceSent) dtls.Start();
  if (!nonceLike) {
    // The peer's nonce was lost and its DTLS came first: the channel takes it.
    if (dtlsRecord) peerRecordSeen = true;
    dtls.QueueReceived(data, length);
  }
}

void VirtualLinkNice::SendNonce() { EncryptedCallback(nonce, kNonceSize); }

void VirtualLinkNice::StartNonceRepeat() {
  if (nonceTimer != nullptr || !mainContext) return;
  nonceTimer = g_timeout_source_new(kNonceRepeatMs);
  g_source_set_callback(nonceTimer, &VirtualLinkNice::NonceTimerThunk, this, nullptr);
  g_source_attach(nonceTimer, mainContext.get());
}

gboolean VirtualLinkNice::NonceTimerThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  if (link->peerRecordSeen || link->disconnecting) return G_SOURCE_REMOVE;
  link->SendNonce();
  return G_SOURCE_CONTINUE;
}

void VirtualLinkNice::EncryptedCallback(const void* data, size_t length) {
  NiceAgent* a = agent.get();
  const gint sent = a == nullptr
                        ? -1
                        : nice_agent_send(a, streamId, kComponent, static_cast<guint>(length),
                                          static_cast<const gchar*>(data));
  if (sent > 0) {
    bytesSent.fetch_add(length, std::memory_order_relaxed);
  } else {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::EncryptedCallback",
                "Nice-{} nice_agent_send error {} {}", Name(), sent, length);
  }
}

void VirtualLinkNice::DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState state) {
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::DTLSStateCallback",
              "Nice-{} DTLSStateCallback {}", Name(), skiffendtls::DTLSWrapper::StateName(state));
  if (state == skiffendtls::DTLSWrapper::Disconnected ||
      state == skiffendtls::DTLSWrapper::Failed) {
    connecting = false;
    if (up.exchange(false)) SignalLinkDown.emit(Name());
    return;
  }
  if (state != skiffendtls::DTLSWrapper::Connected) return;
  up = true;
  connecting = false;
  std::string address;
  bool direct = false;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (agent && nice_agent_get_selected_pair(agent.get(), streamId, kComponent, &local, &remote) &&
      local != nullptr && remote != nullptr) {
    if (local->type == NICE_CANDIDATE_TYPE_RELAYED) {
      address = AddressText(local->addr);
    } else {
      address = AddressText(remote->addr);
      direct = true;
      if (local->type == NICE_CANDIDATE_TYPE_HOST) {
        sockaddr_storage mine{}, theirs{};
        nice_address_copy_to_sockaddr(&local->addr, reinterpret_cast<sockaddr*>(&mine));
        nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&theirs));
        sameVlan = SameSubnet(*reinterpret_cast<const sockaddr*>(&mine),
                              *reinterpret_cast<const sockaddr*>(&theirs));
      }
    }
  }
  SignalLinkUp.emit(Name(), direct, address);
}

void VirtualLinkNice::OnSelectedPair() {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (nice_agent_get_selected_pair(agent.get(), streamId, kComponent, &local, &remote) &&
      local != nullptr && remote != nullptr) {
    const char* type =
        local->type == NICE_CANDIDATE_TYPE_RELAYED ? "relay" : CandidateTypeName(remote->type);
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnSelectedPair",
                "Nice-{} OnSelectedPair {} {} {}", Name(), type, AddressText(local->addr),
                AddressText(remote->addr));
  } else {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnSelectedPair",
                "Nice-{} OnSelectedPair", Name());
  }
}

bool VirtualLinkNice::IsRelayed() {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  return agent &&
         nice_agent_get_selected_pair(agent.get(), streamId, kComponent, &local, &remote) &&
         local != nullptr && local->type == NICE_CANDIDATE_TYPE_RELAYED;
}

void VirtualLinkNice::LogMessage(GLogLevelFlags level, const gchar* message) {
  constexpr const char* kFunction = "skiffen::VirtualLinkNice::LogMessage";
  if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    SKIFFEN_LOG(spdlog::level::err, kFunction, "Nice-{} error: {}", Name(), message);
  } else if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)) {
    SKIFFEN_LOG(spdlog::level::warn, kFunction, "Nice-{} warning: {}", Name(), message);
  } else if (level & G_LOG_LEVEL_INFO) {
    SKIFFEN_LOG(spdlog::level::info, kFunction, "Nice-{} info: {}", Name(), message);
  }
}

bool VirtualLinkNice::SetPmtu(bool enable) {
  if (!agent) return false;
  GPtrArray* sockets = nice_agent_get_sockets(agent.get(), streamId, kComponent);
  if (sockets == nullptr) return false;
  bool ok = true;
  for (guint i = 0; i < sockets->len && ok; ++i) {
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
      ok = false;
      break;
    }
    // Probe: set don't-fragment and ignore the path MTU the kernel learnt.
    const gint value = enable ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
    if (!g_socket_set_option(socket, level, option, value, nullptr)) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::SetPmtu",
                  "Failed SetSockOpt {} {} {}", Name(), i, value);
      ok = false;
    }
  }
  g_ptr_array_unref(sockets);
  return ok;
}

void VirtualLinkNice::GetStats(Json::Value& out) {
  VirtualLink::GetStats(out);
  out["NiceState"] =
      nice_component_state_to_string(static_cast<NiceComponentState>(componentState.load()));
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (agent && nice_agent_get_selected_pair(agent.get(), streamId, kComponent, &local, &remote) &&
      local != nullptr && remote != nullptr) {
    const NiceCandidate* shown = local->type == NICE_CANDIDATE_TYPE_RELAYED ? local : remote;
    out["ip"] = AddressText(shown->addr);
    out["candidateType"] = CandidateTypeName(shown->type);
    out["protocol"] = TransportName(shown->transport);
  }
}

void VirtualLinkNice::Disconnect() {
  if (disconnecting.exchange(true)) return;
  const bool onLoopThread = loopThread.get_id() == std::this_thread::get_id();
  // The channel first: once it is stopped nothing encrypts into the agent any more.
  dtls.Stop(up.exchange(false));
  if (agent) {
    if (!onLoopThread && loopThread.joinable()) {
      // Free relay allocations on the TURN servers while the stream's sockets still read
      // the answers; the completion is reported on a context of this call's own so that no
      // other GLib sources run on this thread.
      GMainContext* closeContext = g_main_context_new();
      bool done = false;
      g_main_context_push_thread_default(closeContext);
      nice_agent_close_async(
          agent.get(),
          [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &done);
      g_main_context_pop_thread_default(closeContext);
      for (int round = 0; round < kCloseRounds && !done; ++round) {
        g_main_context_iteration(closeContext, FALSE);
        if (!done) std::this_thread::sleep_for(kCloseRoundSleep);
      }
      g_main_context_unref(closeContext);
    }
    if (streamId != 0 && streamId != static_cast<guint>(-1)) {
      nice_agent_remove_stream(agent.get(), streamId);
    }
  }
  if (mainContext && mainLoop && loopThread.joinable()) {
    // Quit from inside the loop: a quit before g_main_loop_run has begun would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        mainLoop.get(), nullptr);
    g_source_attach(quit, mainContext.get());
    g_source_unref(quit);
  }
  if (loopThread.joinable()) {
    try {
      loopThread.join();
    } catch (const std::system_error& e) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkNice::Disconnect",
                  "VirtualLinkNice::Disconnect exception: {}", e.what());
      return;  // on the loop thread: the agent stays until the destructor
    }
  }
  if (nonceTimer != nullptr) {
    g_source_destroy(nonceTimer);
    g_source_unref(nonceTimer);
    nonceTimer = nullptr;
  }
  agent.reset();
  mainLoop.reset();
}

void VirtualLinkNice::OnGatheringDoneThunk(NiceAgent*, guint, gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnGatheringDone();
}

void VirtualLinkNice::OnStateChangeThunk(NiceAgent*, guint stream, guint component, guint state,
                                         gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnStateChange(stream, component, state);
}

void VirtualLinkNice::OnCandidateThunk(NiceAgent*, NiceCandidate* candidate, gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnCandidate(candidate);
}

void VirtualLinkNice::OnSelectedPairThunk(NiceAgent*, guint, guint, gpointer, gpointer,
                                          gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnSelectedPair();
}

void VirtualLinkNice::OnReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data,
                                     gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnReceive(data, length);
}

void VirtualLinkNice::LogMessageThunk(const gchar*, GLogLevelFlags level, const gchar* message,
                                      gpointer self) {
  static_cast<VirtualLinkNice*>(self)->LogMessage(level, message);
}

}  // namespace skiffen
