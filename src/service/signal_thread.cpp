/*
 * Delivers SIGINT, SIGTERM and SIGCHLD to a handler as plain function calls on one thread. The
 * signals must be blocked first, or their default action can still strike instead of the signalfd
 * receiving them. The thread sleeps in poll on that descriptor and on an eventfd, which the
 * destructor writes to end the loop.
 */
#include "service/signal_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "runtime/sys_exception.h"

namespace core {

namespace {

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

void SignalThread::blockSignals() {
  const sigset_t set = handledSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    throw SKIFFEN_EXCEPTION("SignalThread: pthread_sigmask failed");
  }
}

SignalThread::SignalThread(Handler handler) : handler_(std::move(handler)) {
  const sigset_t set = handledSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd_ < 0) throw SKIFFEN_EXCEPTION("SignalThread: signalfd failed");
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    close(signalFd_);
    throw SKIFFEN_EXCEPTION("SignalThread: eventfd failed");
  }
  // Started last, since run() uses both descriptors at once.
  thread_ = std::thread(&SignalThread::run, this);
}

SignalThread::~SignalThread() {
  const std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof(one)) < 0) {
    // The eventfd cannot be full after one write; nothing else can make it fail.
  }
  // Waits for a handler call in progress, so the handler must not destroy this object; the
  // descriptors close only afterwards.
  if (thread_.joinable()) thread_.join();
  close(wakeFd_);
  close(signalFd_);
}

void SignalThread::run() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first: a stop wins over signals still pending.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (read(signalFd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      handler_(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace core
