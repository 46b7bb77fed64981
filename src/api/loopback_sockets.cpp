/*
 * Asks the kernel over a netlink socket about TCP sockets, and walks /proc to turn a socket's
 * inode into a process. One path looks up a single connection by its exact addresses and yields
 * the user of its client end; the other dumps listening sockets, keeps the first on the wanted
 * port, and then searches for its holder. Both hand a callback to the same request routine and
 * judge by what it captured, not by the returned bool. Nothing is shared between calls: each opens
 * its own socket.
 */
#include "api/loopback_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

namespace core {

namespace {

// The state field is a bit mask with one bit per TCP state, so this matches a socket in any of
// them.
constexpr std::uint32_t kAllStates = 0xFFFFFFFFu;
constexpr std::size_t kReceiveBuffer = 32768;
// Bounds a dump of listening sockets: a machine has far fewer.
constexpr int kMaxDumpReads = 256;
constexpr int kMaxProcEntries = 1 << 20;

// One netlink socket of the socket-diagnostics family, closed at the end of the scope.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ >= 0) {
      timeval timeout{1, 0};  // the kernel answers at once; never hang the API's thread
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
  }
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // Sends the request and hands every inet_diag_msg of the answer to visit; false when
  // nothing could be asked or read.
  bool ask(const inet_diag_req_v2& request, bool dump,
           const std::function<void(const inet_diag_msg&)>& visit) const {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
      return false;
    }
    // The buffer is read in place as netlink headers, hence the alignment.
    alignas(nlmsghdr) char buffer[kReceiveBuffer];
    // A dump comes as several datagrams, each with several messages, so reading goes on until the
    // end marker.
    for (int reads = 0; reads < kMaxDumpReads; ++reads) {
      const ssize_t size = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (size <= 0) return false;
      int left = static_cast<int>(size);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        // An error message, such as for a lookup that matches no socket, also returns true; visit
        // has then simply not been called.
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return true;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        // A single lookup has no end marker after its answer; another read would only wait for the
        // one-second time-out.
        if (!dump) return true;
      }
    }
    return true;
  }

 private:
  int fd_;
};

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The first process that holds the socket with this inode: its pid (0 when none) and name.
std::pair<pid_t, std::string> processOfInode(unsigned long inode) {
  // The link text of a socket descriptor: inode 12345 gives "socket:[12345]".
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {0, ""};
  std::pair<pid_t, std::string> found{0, ""};
  int entries = 0;
  // The pid doubles as the stop sign, so that a match leaves both loops through their closedir
  // calls.
  while (found.first == 0 && entries++ < kMaxProcEntries) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    const std::string fdFolder = std::string("/proc/") + name + "/fd";
    DIR* fds = ::opendir(fdFolder.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look at
    while (const dirent* fd = ::readdir(fds)) {
      char target[64] = {0};
      const std::string link = fdFolder + "/" + fd->d_name;
      // readlink adds no terminator, so the length bounds the text. It fails on "." and "..",
      // which are thereby skipped.
      const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
      if (length > 0 && wanted == std::string(target, static_cast<std::size_t>(length))) {
        found = {static_cast<pid_t>(std::stol(name)),
                 firstLine(std::string("/proc/") + name + "/comm")};
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<uid_t> LoopbackSockets::peerUid(const sockaddr_in& peer, std::uint16_t port) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = kAllStates;
  // The client's own socket: its local end is the peer address, its remote end the API.
  request.id.idiag_sport = peer.sin_port;
  // sin_port is already in network byte order, while port is in host order and must be converted.
  request.id.idiag_dport = htons(port);
  std::memcpy(request.id.idiag_src, &peer.sin_addr, sizeof(peer.sin_addr));
  in_addr api{};
  inet_pton(AF_INET, "127.0.0.1", &api);
  std::memcpy(request.id.idiag_dst, &api, sizeof(api));
  // Tells the kernel to match by addresses and ports alone, as no cookie is known yet.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uid_t> uid;
  DiagSocket socket;
  socket.ask(request, false, [&](const inet_diag_msg& message) {
    if (message.id.idiag_sport == peer.sin_port) uid = message.idiag_uid;
  });
  return uid;
}

std::string LoopbackSockets::Listener::describe() const {
  const std::string user = "uid " + std::to_string(uid);
  if (pid == 0) return "a socket of " + user;
  return "process " + std::to_string(pid) + " (" + name + ", " + user + ")";
}

std::optional<LoopbackSockets::Listener> LoopbackSockets::findListener(std::uint16_t port) {
  const std::uint16_t wanted = htons(port);
  std::optional<Listener> listener;
  unsigned long inode = 0;
  DiagSocket socket;
  // IPv4 goes first; a listener found there ends the search before IPv6 is asked.
  for (const int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1u << TCP_LISTEN;
    socket.ask(request, true, [&](const inet_diag_msg& message) {
      // The callback cannot stop the dump, so later matches are ignored to keep the first.
      if (listener || message.id.idiag_sport != wanted) return;
      listener = Listener{};
      listener->uid = message.idiag_uid;
      inode = message.idiag_inode;
    });
    if (listener) break;
  }
  // The holder may have exited or be unreadable by now; pid then stays 0 and the listener is still
  // returned with its uid.
  if (listener && inode != 0) {
    const auto process = processOfInode(inode);
    listener->pid = process.first;
    listener->name = process.second;
  }
  return listener;
}

std::string LoopbackSockets::describeListener(std::uint16_t port) {
  const auto listener = findListener(port);
  return listener ? listener->describe() : "";
}

}  // namespace core
