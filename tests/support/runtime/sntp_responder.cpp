/*
 * Answers datagrams on a loopback socket from its own thread, with the test's answer function
 * choosing each reply. The constructor binds and starts the thread; run numbers and checks the
 * requests until the destructor sets stop_ and joins.
 */
#include "support/runtime/sntp_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {

namespace {
constexpr std::int64_t kSeconds1900To1970 = 2208988800LL;
}  // namespace

std::vector<std::uint8_t> sntpReplyFor(std::int64_t since1970) {
  std::vector<std::uint8_t> reply(48, 0);
  reply[0] = 0x1C;  // version 3, mode 4 (server)
  // NTP seconds are 32 bits wide, so the sum wraps: 2085978496, in 2036, gives 0.
  const auto ntp = static_cast<std::uint32_t>(since1970 + kSeconds1900To1970);
  for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<std::uint8_t>(ntp >> (24 - 8 * i));
  reply[44] = 0xff;  // a fraction that must not matter
  return reply;
}

SntpResponder::SntpResponder(Answer answer) : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // Port 0 lets the kernel choose a free port, which getsockname reads back into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ADD_FAILURE() << "cannot bind the responder";
    return;
  }
  port_ = ntohs(addr.sin_port);
  // 20 ms per receive, so the thread notices stop_ without traffic.
  timeval tv{0, 20000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] { run(); });
}

SntpResponder::~SntpResponder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void SntpResponder::run() {
  while (!stop_) {
    // Larger than 48 bytes so that an overlong request shows up as such instead of being cut to
    // the expected size.
    std::uint8_t request[128];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;  // time-out: look at stop_ again
    bool ok = n == 48 && request[0] == 0x1B;
    for (ssize_t i = 1; ok && i < n; ++i) ok = request[i] == 0;
    if (!ok) wellFormed_ = false;
    // Malformed requests are counted and answered too.
    if (auto reply = answer_(requests_++)) {
      ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

}  // namespace orvane::test
