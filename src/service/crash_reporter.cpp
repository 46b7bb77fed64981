/*
 * Leaves a short text report behind when a fatal signal arrives. install opens the folder,
 * prepares an alternate stack and only then registers onFatalSignal, which finds the folder
 * through a global descriptor. The handler builds its text in fixed stack buffers with helpers
 * that return the new end of the text, so calls chain without allocating. Once the report is
 * written, the signal is raised again under its default action.
 */
#include "service/crash_reporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

namespace core {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr int kMaxFrames = 64;

// Written once at install, before the handlers exist; read only by the handler.
int gFolderFd = -1;
// The kernel keeps a pointer into this buffer once it is registered, so it must not be reallocated
// while the handlers are installed.
std::vector<char> gAltStack;

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Decimal text of value into out (no allocation); returns the end of the text.
char* appendNumber(char* out, long long value) {
  // Digits come out lowest first and are copied back in reverse: -47 is stored as 7, 4 and leaves
  // as "-47". A 64-bit value has at most 20 digits, so 24 places suffice.
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating as unsigned also covers the lowest long long, whose positive value a signed one
  // cannot hold.
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (negative) *out++ = '-';
  while (n) *out++ = digits[--n];
  return out;
}

char* appendText(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    // An interrupted write is retried; any other failure, or zero bytes written, gives up the
    // rest, so a full disk cannot keep the handler looping.
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void onFatalSignal(int signal) {
  const int savedErrno = errno;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char name[64];
  char* end = appendText(name, "crash-");
  end = appendNumber(end, now.tv_sec);
  end = appendText(end, "-");
  end = appendNumber(end, getpid());
  end = appendText(end, ".txt");
  *end = '\0';
  // The name is relative to the open folder, so a changed working directory does not matter.
  // Second and process id form it, as in crash-1714557600-4711.txt; the same pair again overwrites
  // the file.
  const int fd =
      gFolderFd < 0 ? -1 : openat(gFolderFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char header[160];
    char* h = appendText(header, "signal ");
    h = appendNumber(h, signal);
    h = appendText(h, " (");
    h = appendText(h, signalName(signal));
    h = appendText(h, ")\npid ");
    h = appendNumber(h, getpid());
    h = appendText(h, "\ntime ");
    h = appendNumber(h, now.tv_sec);
    h = appendText(h, "\nbacktrace:\n");
    writeAll(fd, header, static_cast<std::size_t>(h - header));
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    backtrace_symbols_fd(frames, count, fd);
    fsync(fd);
    close(fd);
  }
  errno = savedErrno;
  // SA_RESETHAND restored the default action: the signal now ends the process as it would have.
  raise(signal);
}

}  // namespace

bool CrashReporter::install(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    spdlog::error("CrashReporter: cannot create {}: {}", folder, std::strerror(errno));
    return false;
  }
  // EEXIST above may also mean a plain file of that name; O_DIRECTORY makes this open fail then.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    spdlog::error("CrashReporter: cannot open {}: {}", folder, std::strerror(errno));
    return false;
  }
  gFolderFd = fd;
  // The first backtrace loads the unwinder; doing it here keeps that out of the handler.
  void* frames[2];
  backtrace(frames, 2);
  gAltStack.assign(kAltStackSize, 0);
  stack_t stack{};
  stack.ss_sp = gAltStack.data();
  stack.ss_size = gAltStack.size();
  if (sigaltstack(&stack, nullptr) != 0) {
    spdlog::warn("CrashReporter: sigaltstack failed: {}", std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
  return true;
}

void CrashReporter::uninstall() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Handlers go before the descriptor is closed, so a signal arriving in between does not use a
  // closed folder.
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
  if (gFolderFd >= 0) {
    close(gFolderFd);
    gFolderFd = -1;
  }
}

}  // namespace core
