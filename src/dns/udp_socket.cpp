#include "dns/udp_socket.h"

#include <arpa/inet.h>

#include <cerrno>

#include "engine/links/skiffen_socket.h"

namespace core {

int IUdpSocket::makeAddress(sockaddr_in& address, const std::string& ipv4, uint16_t port) {
  const auto made = skiffen::ipv4SocketAddress(ipv4, port);
  if (!made) return -EINVAL;
  address = *made;
  return 0;
}

std::string IUdpSocket::addressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

int IUdpSocket::sendToAddress(const void* data, size_t length, const std::string& ipv4,
                              uint16_t port) {
  sockaddr_in address{};
  const int made = makeAddress(address, ipv4, port);
  if (made < 0) return made;
  return sendTo(data, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

}  // namespace core
