// TapDevLinux: making the TUN device (again, after it was lost) with its offloads, addresses
// and MTU, and its routes, through the TUN driver and rtnetlink.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "engine/engine_log.h"
#include "engine/os/tap_dev_linux.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"

namespace skiffen::os {

namespace {

constexpr const char* kTunPath = "/dev/net/tun";
// A large TCP segment from the kernel: at most 64 KiB of IP packet.
constexpr std::size_t kLargestSegment = 65536;
// UDP segmentation offload over IPv4 and IPv6 (if_tun.h of kernel 6.2); the kernel takes
// the two only together.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

// Whether the calling thread's network namespace is the one fd refers to.
bool InNamespaceOf(int fd) {
  struct stat wanted {};
  struct stat current {};
  return ::fstat(fd, &wanted) == 0 && ::stat("/proc/thread-self/ns/net", &current) == 0 &&
         wanted.st_dev == current.st_dev && wanted.st_ino == current.st_ino;
}

// Clears the host bits so that the kernel accepts the destination as a prefix.
void MaskToPrefix(std::uint8_t* bytes, unsigned size, unsigned prefixLength) {
  for (unsigned i = 0; i < size; ++i) {
    const unsigned bitsHere = prefixLength > i * 8 ? prefixLength - i * 8 : 0;
    if (bitsHere >= 8) continue;
    bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> bitsHere);
  }
}

}  // namespace

int TapDevLinux::TryCreateDevice() {
  const int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  ifreq request{};
  const bool offload = settings_.offload && Tunables::TunOffload.Get() != 0;
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  int result = ::ioctl(fd, TUNSETIFF, &request);
  if (result < 0 && errno == EINVAL && offload) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::TryCreateDevice",
                "Adapter {} runs without offloads: the kernel refused a virtio-net header", name_);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    result = ::ioctl(fd, TUNSETIFF, &request);
  }
  if (result < 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  tunFd_ = fd;
  vnetHeader_ = (request.ifr_flags & IFF_VNET_HDR) != 0;
  if (vnetHeader_) EnableOffloads(fd);
  name_ = request.ifr_name;  // the kernel picks one when the name is empty
  SetTransmitQueueLength();
  return 0;
}

void TapDevLinux::EnableOffloads(int fd) {
  int headerSize = sizeof(VnetHeader);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) < 0) {
    // The kernel's default header is the 10-byte one: the device still works with it.
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::EnableOffloads",
                "Failed to set the virtio-net header size of {}: {}", name_, ErrnoText(errno));
  }
  mergeWrites_ = true;
  constexpr std::uint8_t kSplitReads = 2;
  if (Tunables::TunOffload.Get() < kSplitReads) return;
  const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  // UDP segmentation offload first (kernel 6.2 and later); an older kernel refuses the flags
  // it does not know, and the device then runs with the TCP ones alone.
  if (settings_.udpOffload && ::ioctl(fd, TUNSETOFFLOAD, offloads | kTunUso4 | kTunUso6) == 0) {
    splitReads_ = true;
    mergeUdp_ = true;
  } else {
    splitReads_ = ::ioctl(fd, TUNSETOFFLOAD, offloads) == 0;
  }
  if (!splitReads_) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::EnableOffloads",
                "Adapter {} reads without TCP segmentation offload: {}", name_, ErrnoText(errno));
    return;
  }
  // Before the threads start; the lock is for the analysis (the reader's buffer is its).
  core::MutexLock reading(readMutex_);
  readBuffer_.resize(kLargestSegment + TapFrame::kMaxPayload);
}

void TapDevLinux::SetTransmitQueueLength() {
  // The kernel holds packets for the receive thread in a ring of this many; its default of
  // 500 overflows in one scheduling delay of the thread under a fast TCP flow.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  request.ifr_qlen = static_cast<int>(settings_.transmitQueueLength);
  if (::ioctl(sock, SIOCSIFTXQLEN, &request) < 0) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::SetTransmitQueueLength",
                "Failed to set the transmit queue length of {}: {}", name_, ErrnoText(errno));
  }
  ::close(sock);
}

void TapDevLinux::CreateDevice() {
  int error = TryCreateDevice();
  if (error != 0) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::CreateDevice",
                "Failed to create adapter {}, trying again", error);
    std::this_thread::sleep_for(settings_.createRetryDelay);
    error = TryCreateDevice();
    if (error != 0) {
      errno = error;
      throw SKIFFEN_EXCEPTION("Failed to create adapter. " + std::to_string(error));
    }
  }
  int index = 0;
  error = netlink_->LinkIndex(name_, &index);
  if (error < 0) {
    throw SKIFFEN_EXCEPTION_NOERR("Failed to find adapter " + name_ + ". " +
                                  RouteNetlink::ErrorText(error));
  }
  ifIndex_ = index;
}

void TapDevLinux::MakeDevice() {
  CreateDevice();
  if (!SetIpAddress()) throw SKIFFEN_EXCEPTION_NOERR("failed to set IP address");
  const int error = netlink_->SetUp(ifIndex_);
  if (error < 0) {
    throw SKIFFEN_EXCEPTION_NOERR("Failed to bring up adapter " + name_ + ". " +
                                  RouteNetlink::ErrorText(error));
  }
  SetMtu(descriptor_, mtu_);
}

void TapDevLinux::Reopen() {
  core::MutexLock lock(deviceMutex_);
  if (!netlink_) throw SKIFFEN_EXCEPTION_NOERR("The adapter is not open");
  StopThreads();
  // The descriptor of the lost device reaches nothing any more; a half-made one goes too.
  if (tunFd_ >= 0) ::close(tunFd_);
  tunFd_ = -1;
  ifIndex_ = 0;
  name_ = KernelName(descriptor_.tapName);
  lost_ = false;  // the MTU is set on the device being made
  try {
    if (netnsFd_ < 0 || InNamespaceOf(netnsFd_)) {
      // Already where the device belongs (the service's own namespace): no setns, which needs
      // CAP_SYS_ADMIN, a capability the service's unit does not give.
      MakeDevice();
    } else {
      // The TUN driver makes the device in the namespace of the thread that asks: the one
      // the device was opened in, whatever thread calls here.
      std::exception_ptr failure;
      std::thread maker([&] {
        // The device lock is Reopen's, which waits for this thread.
        deviceMutex_.AssertHeld();
        try {
          if (::setns(netnsFd_, CLONE_NEWNET) != 0) {
            throw SKIFFEN_EXCEPTION("Failed to enter the adapter's network namespace");
          }
          MakeDevice();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      maker.join();
      if (failure) std::rethrow_exception(failure);
    }
  } catch (const std::exception&) {
    if (tunFd_ >= 0) ::close(tunFd_);  // removes the device again: the next try starts clean
    tunFd_ = -1;
    ifIndex_ = 0;
    lost_ = true;
    throw;
  }
  StartThreads();
}

bool TapDevLinux::SetIpAddress() {
  netlink_->DeleteAllAddresses(ifIndex_);
  int error = netlink_->AddAddress(ifIndex_, AF_INET, &ip4_,
                                   static_cast<std::uint8_t>(descriptor_.ip4PrefixLen));
  if (error < 0) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::SetIpAddress",
                "Failed to set the IPv4 address of {}: {}", name_, RouteNetlink::ErrorText(error));
    return false;
  }
  if (ipv6Configured_) {
    error = netlink_->AddAddress(ifIndex_, AF_INET6, ip6_,
                                 static_cast<std::uint8_t>(descriptor_.ip6PrefixLen));
    if (error < 0) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::SetIpAddress",
                  "Failed to set the IPv6 address of {}: {}", name_,
                  RouteNetlink::ErrorText(error));
      return false;
    }
  }
  return true;
}

std::uint16_t TapDevLinux::SetMtu(const TapDescriptor& /*descriptor*/, std::uint16_t mtu) {
  // Below 1280 the kernel would switch IPv6 off on the device.
  const std::uint16_t effective = mtu < kMinMtu ? kMinMtu : mtu;
  // A lost device gets its MTU when it is made again.
  if (lost_) return effective;
  const int error = netlink_ ? netlink_->SetMtu(ifIndex_, effective) : -1;
  if (error < 0) {
    // The caller says what failed; the netlink reason is told here.
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::os::TapDevLinux::SetMtu", "{}",
                netlink_ ? RouteNetlink::ErrorText(error) : "adapter not open");
    throw SKIFFEN_EXCEPTION_NOERR("Failed to set mtu " + name_ + " " + std::to_string(effective) +
                                  ": " +
                                  (netlink_ ? RouteNetlink::ErrorText(error) : "adapter not open"));
  }
  return effective;
}

void TapDevLinux::Close() {
  core::MutexLock lock(deviceMutex_);
  if (tunFd_ < 0) return;
  int error = netlink_->DeleteAddress(ifIndex_, AF_INET, &ip4_,
                                      static_cast<std::uint8_t>(descriptor_.ip4PrefixLen));
  if (error < 0) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::Close",
                "Failed to delete the IPv4 address of {}: {}", name_,
                RouteNetlink::ErrorText(error));
  }
  if (ipv6Configured_) {
    error = netlink_->DeleteAddress(ifIndex_, AF_INET6, ip6_,
                                    static_cast<std::uint8_t>(descriptor_.ip6PrefixLen));
    if (error < 0) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::Close",
                  "Failed to delete the IPv6 address of {}: {}", name_,
                  RouteNetlink::ErrorText(error));
    }
  }
}

bool TapDevLinux::UpdateGwInterface(const std::string& /*interfaceName*/, bool natDisabled) {
  return natDisabled;
}

bool TapDevLinux::UpdateRoute(const std::string& route, std::uint8_t prefixLength,
                              const TapDescriptor& /*descriptor*/, bool ipv4, bool add) {
  const int family = ipv4 ? AF_INET : AF_INET6;
  const unsigned size = ipv4 ? 4 : 16;
  std::uint8_t destination[16] = {};
  if (inet_pton(family, route.c_str(), destination) != 1) return false;
  if (prefixLength > size * 8) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::UpdateRoute",
                "Route {}/{} refused: the prefix is too long", route, prefixLength);
    return false;
  }
  const int index = ifIndex_;
  if (!netlink_ || index == 0) return false;
  MaskToPrefix(destination, size, prefixLength);
  const int error = add ? netlink_->AddRoute(index, family, destination, prefixLength)
                        : netlink_->DeleteRoute(index, family, destination, prefixLength);
  if (error < 0) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::UpdateRoute",
                "Failed to {} the route {}/{} on {}: {}", add ? "add" : "delete", route,
                prefixLength, name_, RouteNetlink::ErrorText(error));
    return false;
  }
  return true;
}

}  // namespace skiffen::os
