#include "engine/links/virtual_link_tcp.h"

#include <arpa/inet.h>
#include <glib.h>
#include <nice/agent.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "engine/engine_log.h"
#include "engine/tunables.h"
#include "runtime/clock.h"
#include "runtime/host_port.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {

namespace {

constexpr const char* kIceChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kFingerprintLine = "a=fingerprint:sha-256";

std::string RandomIceText(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += kIceChars[g_random_int_range(0, 64)];
  return text;
}

// Set while this thread encrypts a keep-alive record (an own ping or the echo of the peer's):
// the record's chunk may leave from this thread.
thread_local bool tcpKeepAliveOnThisThread = false;
// Set while the record is an echo that this side's own ping follows at once: the kernel holds
// the echo's chunk for the ping's, and both leave in one segment, read by the peer at once.
thread_local bool tcpKeepAlivePingFollows = false;

struct TcpKeepAliveScope {
  explicit TcpKeepAliveScope(bool pingFollows = false) {
    tcpKeepAliveOnThisThread = true;
    tcpKeepAlivePingFollows = pingFollows;
  }
  ~TcpKeepAliveScope() {
    tcpKeepAliveOnThisThread = false;
    tcpKeepAlivePingFollows = false;
  }
  TcpKeepAliveScope(const TcpKeepAliveScope&) = delete;
  TcpKeepAliveScope& operator=(const TcpKeepAliveScope&) = delete;
};

// A ping sent along with the echo of the peer's counts as sent this much later (and the
// controlled side's own time comes this much after the interval), so that the peer's next ping
// comes before this side's own time and takes the next one along as well.
constexpr double kPingAlongMarginSeconds = 1.0;

std::string Seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

}  // namespace

VirtualLinkTcp::VirtualLinkTcp(std::shared_ptr<VlinkDescriptor> descriptorIn,
                               std::shared_ptr<PeerDescriptor> peerDescriptorIn)
    : VirtualLink(std::move(descriptorIn), std::move(peerDescriptorIn)),
      turn(Name(), stop),
      lastReceiveTime(NowSeconds()),
      lastPingSent(std::numeric_limits<double>::lowest()),
      lastPongTime(NowSeconds()) {}

VirtualLinkTcp::~VirtualLinkTcp() { Disconnect(); }

double VirtualLinkTcp::NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void VirtualLinkTcp::Initialize(bool controllingIn,
                                const std::vector<std::string>& excludedAddressesIn) {
  core::MutexLock life(lifecycleMutex);
  VirtualLink::Initialize(controllingIn, excludedAddressesIn);
  state = kGathering;
  disconnectRequested = false;

  dtls.SetEncryptedCallback([this](const void* data, size_t n) { EncryptedCallback(data, n); });
  dtls.SetDecryptedCallback(
      [this](std::unique_ptr<TapFrame> f) { DecryptedCallback(std::move(f)); });
  dtls.SetStateCallback([this](skiffendtls::DTLSWrapper::DTLSState s) { DTLSStateCallback(s); });
  // Armed while the link is idle: its first data wakes the receive thread to watch the path.
  dtls.Traffic().SetOnData([this] { busyBell.Signal(); });
  dtls.isServer = controlling;  // the controlling side accepts, the other connects
  dtls.useDtls = false;
  bool contextOk = false;
  try {
    contextOk = dtls.InitContext();
  } catch (const std::exception& e) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkTcp::Initialize",
                "{}: the TCP link's TLS set-up failed: {}", Name(), ReasonText(e));
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::Initialize", "{} InitContext: {}",
                Name(), OneLineText(e));
  }
  if (!contextOk) {
    state = kFailed;
    connecting = false;
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " DTLS failure");
  }
  localUfrag = RandomIceText(4);
  localPwd = RandomIceText(22);

  bool configured = false;
  for (const TurnDescriptor& server : descriptor->turnServers) {
    configured = configured || server.transport == "tcp";
  }
  if (!configured) {
    state = kFailed;
    connecting = false;
    throw LinkKindUnavailable(Name() + " failed to find valid tcp turn server (none is configured)",
                              __FILE__, __LINE__, 0);
  }
  bool allocated = false;
  for (const TurnDescriptor& server : descriptor->turnServers) {
    if (stop.IsSet()) break;
    if (server.transport != "tcp") continue;
    core::HostPort parts;
    std::uint16_t port = 0;
    if (!core::splitHostPort(server.address, parts) || !parts.portNumber(kDefaultTurnPort, port)) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkTcp::Initialize",
                  "The relay address {} is not valid: it is left out", server.address);
      continue;
    }
    const std::string& host = parts.host;
    const char* resolved = GetIpByHostname(host.c_str());
    if (resolved == nullptr) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkTcp::Initialize",
                  "The relay's name {} could not be resolved: it is left out", host);
      continue;
    }
    const std::string address = resolved;  // the text lives in a per-thread buffer
    turn.CloseControlSocket();
    if (!turn.AllocateConnection(address, port, server)) continue;
    GenerateSDP();
    allocated = true;
    break;
  }
  if (!allocated) {
    state = kFailed;
    connecting = false;
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " failed to find valid tcp turn server" +
                                  (turn.Failure().empty() ? "" : ": " + turn.Failure()));
  }
  if (!controlling) SetupRemoteICELocked();
}

void VirtualLinkTcp::GenerateSDP() {
  const std::string address = turn.RelayedAddressText();
  const std::string port = std::to_string(turn.RelayedPort());
  const std::string candidate =
      "a=candidate:1 1 UDP 505413887 " + address + " " + port + " typ relay";
  std::string sdp = "v=0\no=- 3414953978 3414953978 IN IP4 localhost\ns=ice\nt=0 0\n";
  sdp += "a=ice-ufrag:" + localUfrag + "\n";
  sdp += "a=ice-pwd:" + localPwd + "\n";
  sdp += "m=audio " + port + " RTP/AVP 0\n";
  sdp += "c=IN IP4 " + address + "\n";
  sdp += candidate + "\n";
  sdp += "a=fingerprint:sha-256 " + dtls.Fingerprint();
  {
    core::MutexLock lock(candidatesMutex);
    Json::Value entry;
    entry["candidate"] = candidate;
    entry["sdpMid"] = 0;
    entry["sdpMLineIndex"] = 0;
    localCandidates["Candidates"].append(entry);
    localSdp = sdp;
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::GenerateSDP",
              "Nice-{} local session description ready (1 candidate)", Name());
}

void VirtualLinkTcp::SetupRemoteICE() {
  core::MutexLock life(lifecycleMutex);
  SetupRemoteICELocked();
}

void VirtualLinkTcp::SetupRemoteICELocked() {
  const std::string& sdp = peerDescriptor->fingerprint;
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::SetupRemoteICELocked",
              "SetupRemoteICE {} {}", remoteSdpDone, sdp.empty());
  if (remoteSdpDone || sdp.empty()) return;
  remoteSdpDone = true;

  bool havePeer = false;
  sockaddr_in peer{};
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(kFingerprintLine) != std::string::npos) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const size_t end = line.find('\r', space + 1);
      dtls.SetPeerFingerprint(
          line.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1));
      continue;
    }
    const size_t colon = line.find(':');
    if (line.empty() || line[0] != 'a' || colon == std::string::npos || colon < 2) continue;
    if (line.compare(2, colon - 2, "candidate") != 0 || havePeer) continue;
    char foundation[32], transport[12], address[80], type[32];
    int component = 0, priority = 0, port = 0;
    const int fields =
        std::sscanf(line.c_str() + colon + 1, "%31s %d %11s %d %79s %d typ %31s", foundation,
                    &component, transport, &priority, address, &port, type);
    if (fields != 7) {
      throw SKIFFEN_EXCEPTION_NOERR(Name() + "error: Invalid ICE candidate line " +
                                    std::to_string(fields));
    }
    if (std::strcmp(type, "relay") != 0) {
      throw SKIFFEN_EXCEPTION_NOERR(Name() + "Error: invalid candidate type " + type);
    }
    if (std::strchr(address, ':') != nullptr) {
      SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkTcp::SetupRemoteICELocked",
                  "The peer offered an IPv6 relayed address over TCP: not supported, left out");
      continue;
    }
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
      throw SKIFFEN_EXCEPTION(Name() + " Error: at inet_pton() " + std::to_string(errno));
    }
    havePeer = true;
  }
  if (!havePeer) {
    state = kFailed;
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " Error: no candidates parsed from SDP");
  }
  turn.SetPeerRelayedAddress(peer);
  if (!stop.IsSet()) recvThread = std::thread(&VirtualLinkTcp::RecvThread, this);
}

void VirtualLinkTcp::MarkFailed() {
  state = kFailed;
  connecting = false;
  if (up.exchange(false)) SignalLinkDown.emit(Name());
}

void VirtualLinkTcp::FinishRecvThread() {
  core::MutexLock lock(disconnectMutex);
  recvFinished = true;
  disconnectCondition.notify_all();
}

void VirtualLinkTcp::RecvThread() {
  core::nameThisThread("atcp-recv");
  ChunkAssembler chunks(kRecvBufferSize);
  StunMessage message;
  try {
    if (!turn.CreateDataConnection(message, controlling)) {
      if (stop.IsSet()) return FinishRecvThread();
      throw SKIFFEN_EXCEPTION_NOERR(turn.Failure().empty() ? "CreateDataConnection failed"
                                                           : turn.Failure());
    }
    if (stop.IsSet()) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::RecvThread",
                  "created data connection after disconnect");
      return FinishRecvThread();
    }
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::RecvThread", "{} Turn Connected",
                Name());
    state = kReady;
    if (!SendNoncePingPong()) {
      if (stop.IsSet()) return FinishRecvThread();
      throw SKIFFEN_EXCEPTION_NOERR("the peer did not answer through the relay");
    }
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::RecvThread",
                "{} Nonce ping pong done", Name());
    sendThread = std::thread(&VirtualLinkTcp::SendThread, this);
    dtls.Start();
    // The silence limit counts from the moment the pipe carries data, not from construction:
    // the peer could not have sent anything before.
    lastReceiveTime = NowSeconds();
    lastHeardMs = core::steadyMs();
    for (;;) {
      pollfd fds[4] = {{turn.DataSocket(), POLLIN, 0},
                       {stop.Fd(), POLLIN, 0},
                       {disconnectAsked.Fd(), POLLIN, 0},
                       {busyBell.Fd(), POLLIN, 0}};
      if (stop.IsSet()) return FinishRecvThread();
      // Data, the stop or the disconnect ends the wait at once; otherwise it lasts until the
      // next keep-alive step, look at the path or refresh is due, not in slices.
      const int ready = poll(fds, 4, UntilKeepAliveDueMs());
      if (stop.IsSet()) return FinishRecvThread();
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!ReadChunks(chunks)) return FinishRecvThread();
      }
      if (ready > 0 && (fds[3].revents & POLLIN) != 0) busyBell.Clear();
      if (disconnectRequested) break;
      if (!WatchPath()) return FinishRecvThread();
      CheckKeepAlive();
      turn.RefreshTurnBind(message);
    }
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::RecvThread",
                "{} start disconnecting process", Name());
    turn.SendDisconnectRequest(message);
  } catch (const std::exception& e) {
    if (!stop.IsSet()) {
      SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkTcp::RecvThread",
                  "The relayed over TCP path to {} failed: {}", PeerText(), ReasonText(e));
      MarkFailed();
    }
  }
  FinishRecvThread();
}

bool VirtualLinkTcp::ReadChunks(ChunkAssembler& chunks) {
  // One read takes whatever the socket holds: many chunks at full rate, part of one at times.
  const ssize_t got = recv(turn.DataSocket(), chunks.Space(), chunks.SpaceSize(), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (got <= 0) {
    if (stop.IsSet()) return false;
    if (got == 0) throw SKIFFEN_EXCEPTION_NOERR("the relay closed the connection");
    throw SKIFFEN_EXCEPTION("reading from the relay failed");
  }
  lastHeardMs.store(core::steadyMs(), std::memory_order_relaxed);
  chunks.Commit(static_cast<size_t>(got));
  chunks.Deliver([this](const uint8_t* chunk, size_t length) {
    if (length == 0) throw SKIFFEN_EXCEPTION_NOERR("the relay sent an empty chunk");
    // The channel takes stream chunks of at most one frame; anything longer would be dropped
    // there and break the TLS stream silently.
    if (length > TapFrame::kFrameSize) {
      throw SKIFFEN_EXCEPTION_NOERR("the relay sent a chunk of " + std::to_string(length) +
                                    " bytes, longer than a frame");
    }
    lastReceiveTime = NowSeconds();
    bytesReceived += length + ChunkAssembler::kLengthSize;
    dtls.QueueReceived(reinterpret_cast<const char*>(chunk), length);
  });
  return true;
}

bool VirtualLinkTcp::SendNoncePingPong() {
  const int fd = turn.DataSocket();
  const auto sendNonce = [&] {
    const ssize_t sent = sendAll(fd, nonce, kNonceSize, kNonceTimeoutMs, &stop);
    if (sent <= 0) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::SendNoncePingPong",
                  "{} failed to send nonce {} {}", Name(), sent, errno);
    }
    return sent > 0;
  };
  const auto recvNonce = [&] {
    if (!pollSocket(fd, POLLIN, kNonceTimeoutMs, &stop)) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::SendNoncePingPong",
                  "{} failed to poll nonce {}", Name(), errno);
      return false;
    }
    const ssize_t got = recvExact(fd, nonce, kNonceSize, kNonceTimeoutMs, &stop);
    if (got < 1) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::SendNoncePingPong",
                  "{} failed to recv nonce {} {}", Name(), got, errno);
    }
    return got >= 1;
  };
  return controlling ? sendNonce() && recvNonce() : recvNonce() && sendNonce();
}

void VirtualLinkTcp::EncryptedCallback(const void* data, size_t length) {
  std::vector<uint8_t> buffer;
  {
    core::MutexLock lock(queueMutex);
    if (!freeBuffers.empty()) {
      buffer = std::move(freeBuffers.front());
      freeBuffers.pop_front();
      freeBufferBytes -= buffer.capacity();
    }
  }
  buffer.resize(length + 4);
  buffer[0] = static_cast<uint8_t>(length >> 24);
  buffer[1] = static_cast<uint8_t>(length >> 16);
  buffer[2] = static_cast<uint8_t>(length >> 8);
  buffer[3] = static_cast<uint8_t>(length);
  std::memcpy(buffer.data() + 4, data, length);
  bool writeNow = false;
  {
    core::MutexLock lock(queueMutex);
    // At rest a keep-alive finds nothing queued and nobody writing: it leaves at once from
    // this thread instead of waking the send thread for one small chunk.
    if (tcpKeepAliveOnThisThread && !writing && sendQueue.empty()) {
      writing = true;
      writeNow = true;
    } else {
      sendQueue.push_back(std::move(buffer));
    }
  }
  if (writeNow) {
    WriteKeepAliveNow(std::move(buffer));
    return;
  }
  sendCondition.notify_one();
}

void VirtualLinkTcp::KeepFreeBuffer(std::vector<uint8_t>& buffer) {
  if (freeBufferBytes + buffer.capacity() > kFreeBufferBytes && !freeBuffers.empty()) return;
  freeBufferBytes += buffer.capacity();
  freeBuffers.push_back(std::move(buffer));
}

size_t VirtualLinkTcp::FreeBufferBytes() const {
  core::MutexLock lock(queueMutex);
  return freeBufferBytes;
}

void VirtualLinkTcp::WriteKeepAliveNow(std::vector<uint8_t> buffer) {
  ssize_t sent;
  do {
    sent = send(turn.DataSocket(), buffer.data(), buffer.size(),
                MSG_DONTWAIT | MSG_NOSIGNAL | (tcpKeepAlivePingFollows ? MSG_MORE : 0));
  } while (sent < 0 && errno == EINTR);
  const size_t taken = sent > 0 ? static_cast<size_t>(sent) : 0;
  if (taken > 0) bytesSent += taken;
  bool queued;
  {
    core::MutexLock lock(queueMutex);
    writing = false;
    if (taken < buffer.size()) {
      // Taken in part or not at all (a full socket, or an error, which the send thread then
      // meets and reports): the rest leaves first, through the send thread.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
      sendQueue.push_front(std::move(buffer));
    } else {
      KeepFreeBuffer(buffer);
    }
    queued = !sendQueue.empty();
  }
  // Chunks queued meanwhile waited for this write.
  if (queued) sendCondition.notify_one();
}

void VirtualLinkTcp::SendThread() {
  core::nameThisThread("atcp-send");
  // Chunks waiting together leave in one write: at full rate one system call carries many.
  std::deque<std::vector<uint8_t>> taken;
  std::vector<uint8_t> batch;
  for (;;) {
    {
      core::UniqueLock lock(queueMutex);
      // Disconnect signals the condition under the mutex once the stop is set, so the wait
      // ends on a chunk or the stop alone.
      sendCondition.wait(lock.native(), [this] {
        queueMutex.AssertHeld();
        return (!sendQueue.empty() && !writing) || stop.IsSet();
      });
      if (stop.IsSet()) return;
      writing = true;
      size_t bytes = 0;
      while (!sendQueue.empty() &&
             (taken.empty() || bytes + sendQueue.front().size() <= kSendBatchBytes)) {
        bytes += sendQueue.front().size();
        taken.push_back(std::move(sendQueue.front()));
        sendQueue.pop_front();
      }
    }
    const std::vector<uint8_t>* out = &taken.front();
    if (taken.size() > 1) {
      batch.clear();
      for (const auto& chunk : taken) batch.insert(batch.end(), chunk.begin(), chunk.end());
      out = &batch;
    }
    const ssize_t sent = sendAll(turn.DataSocket(), out->data(), out->size(), -1, &stop);
    const int error = errno;
    {
      core::MutexLock lock(queueMutex);
      writing = false;
      for (auto& chunk : taken) KeepFreeBuffer(chunk);
    }
    taken.clear();  // frees the buffers not kept
    if (sent <= 0) {
      if (stop.IsSet()) return;
      SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkTcp::SendThread",
                  "The relayed over TCP path to {} failed: sending to the relay failed: {}",
                  PeerText(), sent == 0 ? "the connection closed" : std::strerror(error));
      MarkFailed();
      return;
    }
    bytesSent += static_cast<uint64_t>(sent);
  }
}

bool VirtualLinkTcp::IsWritable() {
  core::MutexLock lock(queueMutex);
  return sendQueue.size() < Tunables::MaxQueuedIPPackets.Get();
}

void VirtualLinkTcp::DecryptedCallback(std::unique_ptr<TapFrame> frame) {
  if (frame->bytesToTransfer == 1) {
    const uint8_t byte = frame->ioBuffer[0];
    if (byte != OwnPing() && up) {
      // This side's own ping goes along when at least half an interval has passed since the
      // last one: both ends then ping in the same moments and each wakes once a round for
      // both, while this side still pings at least once an interval of its own.
      const double now = NowSeconds();
      const bool along = Tunables::KeepAliveConsecutive.Get() > 0 &&
                         now - lastPingSent.load() > Tunables::KeepAliveTimeout.Get() / 2.0;
      {
        TcpKeepAliveScope keepAlive(along);
        dtls.Encrypt(&byte, 1);  // the peer's ping goes back unchanged
      }
      if (along) SendOwnPings(now + PingAlongMarginSeconds());
    } else {
      lastPongTime = NowSeconds();
    }
    return;
  }
  dtls.Traffic().Note(frame->ioBuffer, frame->bytesToTransfer);
  if (frameReceivedCallback) frameReceivedCallback(std::move(frame), *this);
}

int VirtualLinkTcp::UntilKeepAliveDueMs() const {
  const double now = NowSeconds();
  const double timeout = Tunables::KeepAliveTimeout.Get();
  const double rtt = Tunables::KeepAliveRTT.Get();
  // CheckKeepAlive's comparisons are strict: each step is due just after its moment.
  double due = lastReceiveTime + timeout + rtt;
  if (up) {
    due = std::min(due, lastPongTime.load() + timeout + 2 * rtt);
    if (Tunables::KeepAliveConsecutive.Get() > 0) {
      due = std::min(due, lastPingSent.load() + OwnPingIntervalSeconds());
    }
  }
  int64_t refreshMs = turn.AllocationExpiryMs() -
                      static_cast<int64_t>(TurnTcpSession::RefreshMarginMilli.Get()) -
                      TurnTcpSession::NowMs();
  // Overdue although the refresh ran after the last wait: it failed, and is tried again at the
  // pace of the slices.
  if (refreshMs < 0) refreshMs = kPollSliceMs;
  double waitMs = std::min((due - now) * 1000.0, static_cast<double>(refreshMs)) + 1.0;
  const int64_t lookMs = pathWatch.UntilNextLookMs(core::steadyMs(), lastDataMs,
                                                   Tunables::ConsentBusyProofMilli.Get());
  if (up && lookMs >= 0) waitMs = std::min(waitMs, static_cast<double>(lookMs));
  // Never longer than one keep-alive interval, whatever the clock does meanwhile.
  const double most =
      up ? std::max<double>(kPollSliceMs, OwnPingIntervalSeconds() * 1000.0) : kPollSliceMs;
  return static_cast<int>(std::clamp(std::ceil(waitMs), 1.0, most));
}

void VirtualLinkTcp::CheckKeepAlive() {
  const double now = NowSeconds();
  const double timeout = Tunables::KeepAliveTimeout.Get();
  const double rtt = Tunables::KeepAliveRTT.Get();
  if (now - lastReceiveTime > timeout + rtt) {
    throw SKIFFEN_EXCEPTION_NOERR("did not receive anything for " + Seconds(now - lastReceiveTime));
  }
  if (up && now - lastPongTime > timeout + 2 * rtt) {
    throw SKIFFEN_EXCEPTION_NOERR("did not receive ping for " + Seconds(now - lastPongTime));
  }
  const int consecutive = Tunables::KeepAliveConsecutive.Get();
  if (now - lastPingSent.load() > OwnPingIntervalSeconds() && consecutive > 0 && up) {
    SendOwnPings(now);
  }
}

bool VirtualLinkTcp::WatchPath() {
  const int64_t windowMs = Tunables::ConsentBusyProofMilli.Get();
  const int64_t now = core::steadyMs();
  DataWatch& traffic = dtls.Traffic();
  if (traffic.Take()) lastDataMs = now;
  if (!up) {
    pathWatch.Reset();
    return true;
  }
  int64_t untilLook = pathWatch.UntilNextLookMs(now, lastDataMs, windowMs);
  if (untilLook < 0 && windowMs > 0) {
    // Idle: the next data rings the bell. Data that passed since the look above rang none.
    traffic.Arm();
    if (!traffic.Take()) return true;
    lastDataMs = now;
    untilLook = pathWatch.UntilNextLookMs(now, lastDataMs, windowMs);
  }
  traffic.Disarm();
  if (untilLook != 0) return true;
  TcpPathSample sample;
  if (!ReadTcpPathSample(turn.DataSocket(), sample)) return true;
  const TcpPathWatch::Verdict verdict =
      pathWatch.Look(now, sample, lastDataMs, lastHeardMs.load(), windowMs, othersConnected);
  switch (verdict) {
    case TcpPathWatch::Verdict::kNone:
      return true;
    case TcpPathWatch::Verdict::kProbe: {
      // Nothing of the link's own waits for the relay's ACK: a ping does.
      TcpKeepAliveScope keepAlive;
      const uint8_t ping = OwnPing();
      dtls.Encrypt(&ping, 1);
      return true;
    }
    case TcpPathWatch::Verdict::kDown:
    case TcpPathWatch::Verdict::kSilent:
      break;
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::WatchPath",
              "{} carries data, nothing came from the relay for {} ms and its data waits "
              "unacknowledged for {} ms: the way to the relay died, link down",
              Name(), pathWatch.QuietMs(), pathWatch.StalledMs());
  state = kFailed;
  connecting = false;
  if (up.exchange(false)) {
    wentSilent = verdict == TcpPathWatch::Verdict::kSilent;
    SignalLinkDown.emit(Name());
  }
  return false;
}

int64_t VirtualLinkTcp::SinceHeardMs() const {
  if (!up) return -1;
  const int64_t heard =
      std::max(lastHeardMs.load(std::memory_order_relaxed), pathWatch.LastAckMs());
  return std::max<int64_t>(0, core::steadyMs() - heard);
}

bool VirtualLinkTcp::HeardWithin(int64_t ms) const {
  const int64_t since = SinceHeardMs();
  return since >= 0 && since <= ms;
}

double VirtualLinkTcp::OwnPingIntervalSeconds() const {
  // The controlled side's own time comes a little after the controlling side's, whose ping
  // then arrives first and takes this side's along: two ends that started together would
  // otherwise ping at the same moments, each waking for its own ping, the peer's and the
  // answer.
  const double interval = Tunables::KeepAliveTimeout.Get();
  return controlling ? interval : interval + PingAlongMarginSeconds();
}

double VirtualLinkTcp::PingAlongMarginSeconds() {
  // Well inside the time the peer waits for an answer beyond the interval.
  return std::min(kPingAlongMarginSeconds, Tunables::KeepAliveRTT.Get() / 2.0);
}

void VirtualLinkTcp::SendOwnPings(double sentAt) {
  lastPingSent = sentAt;
  TcpKeepAliveScope keepAlive;
  const uint8_t ping = OwnPing();
  const int consecutive = Tunables::KeepAliveConsecutive.Get();
  for (int i = 0; i < consecutive; ++i) dtls.Encrypt(&ping, 1);
}

void VirtualLinkTcp::DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState dtlsState) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::DTLSStateCallback",
              "{} DTLSStateCallback {}", Name(), skiffendtls::DTLSWrapper::StateName(dtlsState));
  switch (dtlsState) {
    case skiffendtls::DTLSWrapper::Connected:
      if (!up.exchange(true)) LogChannelUp();
      connecting = false;
      lastPongTime = NowSeconds();
      SignalLinkUp.emit(Name(), false, turn.RelayedAddressText());
      break;
    case skiffendtls::DTLSWrapper::Disconnected:
    case skiffendtls::DTLSWrapper::Failed:
      connecting = false;
      if (up.exchange(false)) SignalLinkDown.emit(Name());
      break;
    case skiffendtls::DTLSWrapper::Connecting:
      break;
  }
}

void VirtualLinkTcp::GetStats(Json::Value& stats) {
  VirtualLink::GetStats(stats);
  const int current = state.load();
  stats["NiceState"] = nice_component_state_to_string(static_cast<NiceComponentState>(current));
  if (current >= 2 && current <= 4) {
    stats["ip"] = turn.RelayedAddressText();
    stats["candidateType"] = "relay";
    stats["protocol"] = "tcp";
  }
}

void VirtualLinkTcp::Disconnect() {
  if (disconnecting.exchange(true)) return;
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::Disconnect", "{} disconnect()",
              Name());
  const bool wasUp = up;
  const bool connected = dtls.GetState() == skiffendtls::DTLSWrapper::Connected && state == kReady;
  if (connected) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkTcp::Disconnect", "{} is connected",
                Name());
    disconnectRequested = true;
    disconnectAsked.Signal();
    core::UniqueLock lock(disconnectMutex);
    disconnectCondition.wait_for(lock.native(), kDisconnectWait, [this] {
      disconnectMutex.AssertHeld();
      return recvFinished;
    });
  }
  up = false;
  stop.Signal();
  // Initialize or SetupRemoteICE may still run on another thread; the rung doorbell ends
  // their waits, and nothing is cleaned up under them.
  core::MutexLock life(lifecycleMutex);
  dtls.Stop(wasUp);
  { core::MutexLock lock(queueMutex); }
  sendCondition.notify_all();
  if (recvThread.joinable()) recvThread.join();
  if (sendThread.joinable()) sendThread.join();
  // An allocation the receive thread did not release (the link never connected) is released
  // here, so that it does not hold a relay port on the server until it expires.
  if (!connected) turn.ReleaseAllocation();
  // Only now that no thread uses them.
  turn.CloseSockets();
  core::MutexLock lock(queueMutex);
  sendQueue.clear();
  freeBuffers.clear();
  freeBufferBytes = 0;
}

}  // namespace skiffen
