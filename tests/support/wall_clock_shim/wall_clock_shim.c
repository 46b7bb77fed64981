/* A preloaded library for tests that moves a process's wall clock and nothing else: time(),
 * gettimeofday() and clock_gettime() of CLOCK_REALTIME and CLOCK_REALTIME_COARSE return the real
 * time plus an offset in milliseconds read from the file that ORVANE_TEST_WALL_OFFSET_FILE names
 * (a decimal number, possibly negative; a missing or unreadable file is 0). The test rewrites the
 * file to step the clock at run time; the file is read again at most every 100 ms. The monotonic
 * clocks are left alone, as a step of the system time leaves them.
 *
 * It calls neither malloc nor the dynamic linker: an allocator that reads a clock under its own
 * lock, before main, cannot meet a lock of ours. Clocks are read with the clock_gettime system
 * call itself.
 *
 * Use: LD_PRELOAD=<this library> ORVANE_TEST_WALL_OFFSET_FILE=<file> program ... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define RECHECK_NS 100000000LL

static _Atomic int64_t offsetNs;
static _Atomic int64_t checkedAtNs;

static int rawClock(clockid_t id, struct timespec* ts) {
  return (int)syscall(SYS_clock_gettime, id, ts);
}

static int64_t readOffsetNs(void) {
  const char* path = getenv("ORVANE_TEST_WALL_OFFSET_FILE");
  if (path == NULL) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  int64_t ms = 0;
  int negative = 0;
  ssize_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\n')) ++i;
  if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) ms = ms * 10 + (text[i] - '0');
  return (negative ? -ms : ms) * 1000000LL;
}

static int64_t currentOffsetNs(void) {
  struct timespec now;
  if (rawClock(CLOCK_MONOTONIC, &now) != 0) return atomic_load(&offsetNs);
  /* + 1: a reading of 0 stands for "never read". */
  const int64_t at = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec + 1;
  int64_t last = atomic_load(&checkedAtNs);
  if (last == 0 || at - last >= RECHECK_NS) {
    if (atomic_compare_exchange_strong(&checkedAtNs, &last, at)) {
      atomic_store(&offsetNs, readOffsetNs());
    }
  }
  return atomic_load(&offsetNs);
}

static void shift(struct timespec* ts) {
  const int64_t total = (int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec + currentOffsetNs();
  int64_t seconds = total / 1000000000LL;
  int64_t nanos = total % 1000000000LL;
  if (nanos < 0) {
    nanos += 1000000000LL;
    seconds -= 1;
  }
  ts->tv_sec = (time_t)seconds;
  ts->tv_nsec = (long)nanos;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  const int result = rawClock(id, ts);
  if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts);
  return result;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  if (tv == NULL) return 0;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}

int timespec_get(struct timespec* ts, int base) {
  if (base != TIME_UTC || clock_gettime(CLOCK_REALTIME, ts) != 0) return 0;
  return base;
}
