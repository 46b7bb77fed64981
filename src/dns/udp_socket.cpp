/*
 * Builds the batch and text-address calls of the socket interface on the virtual recvFrom and
 * sendTo, so an implementation that supplies those two gets the rest and may still override it. No
 * state is kept here, and failures come back as negative values.
 */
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
  // Written by hand: the text of every query's sender is made on the resolver's hot path, and
  // inet_ntop goes through the printf machinery.
  const uint32_t host = ntohl(address.sin_addr.s_addr);
  char text[INET_ADDRSTRLEN];
  size_t length = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (host >> shift) & 0xFF;
    // The test is on the byte, not the digit, so 205 keeps its inner zero. The longest text has 15
    // characters and fits; no terminator is needed because the length is passed on.
    if (byte >= 100) text[length++] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) text[length++] = static_cast<char>('0' + byte / 10 % 10);
    text[length++] = static_cast<char>('0' + byte % 10);
    if (shift > 0) text[length++] = '.';
  }
  return std::string(text, length);
}

int IUdpSocket::receiveMany(Datagram* datagrams, int count) {
  int taken = 0;
  for (; taken < count; ++taken) {
    Datagram& datagram = datagrams[taken];
    datagram.peer = sockaddr_in{};
    socklen_t peerLength = sizeof(datagram.peer);
    const int received = recvFrom(datagram.data, datagram.size, 0,
                                  reinterpret_cast<sockaddr*>(&datagram.peer), &peerLength);
    // Once something was taken, the count hides the error; a lasting error shows again on the next
    // call. The loop relies on recvFrom to return a negative value when nothing waits.
    if (received < 0) return taken > 0 ? taken : received;
    datagram.size = static_cast<size_t>(received);
  }
  return taken;
}

int IUdpSocket::sendMany(const Datagram* datagrams, int count) {
  int sent = 0;
  for (; sent < count; ++sent) {
    const Datagram& datagram = datagrams[sent];
    const int result =
        sendTo(datagram.data, datagram.size, 0, reinterpret_cast<const sockaddr*>(&datagram.peer),
               sizeof(datagram.peer));
    // datagrams[sent] is the one that failed, so a caller can resume from that index.
    if (result < 0) return sent > 0 ? sent : result;
  }
  return sent;
}

int IUdpSocket::sendToAddress(const void* data, size_t length, const std::string& ipv4,
                              uint16_t port) {
  sockaddr_in address{};
  const int made = makeAddress(address, ipv4, port);
  if (made < 0) return made;
  return sendTo(data, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

}  // namespace core
