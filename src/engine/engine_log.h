// Log calls of the tunnel engine: every line goes through spdlog's default logger with the
// source location and the qualified name of the engine function that writes it
// ("skiffen::BasicTunnel::CreateVlink"), taken from the compiler so that it cannot go stale.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>

// SKIFFEN_LOG(spdlog::level::warn, "Link {} refused: {}", id, reason)
// The function name is the enclosing function's, with its return type, parameters and any
// anonymous namespace left out; a lambda logs under the function that defines it.
#define SKIFFEN_LOG(level, ...)                                                                  \
  do {                                                                                           \
    static constexpr auto skiffenLogFunction =                                                   \
        ::skiffen::log_name::Make<::skiffen::log_name::Length(__PRETTY_FUNCTION__,               \
                                                              sizeof(__PRETTY_FUNCTION__) - 1)>( \
            __PRETTY_FUNCTION__, sizeof(__PRETTY_FUNCTION__) - 1);                               \
    SKIFFEN_LOG_AS(level, skiffenLogFunction.text, __VA_ARGS__);                                 \
  } while (false)

// The same under a name given at run time, for a line that stands for something other than the
// C++ function writing it (a control command handled by one generic function).
#define SKIFFEN_LOG_AS(level, name, ...)                                                     \
  ::spdlog::default_logger_raw()->log(::spdlog::source_loc{__FILE__, __LINE__, name}, level, \
                                      __VA_ARGS__)

namespace skiffen {

// The engine's throttle for counts that can grow with every packet (a peer's bad records, a
// flood of drops): lock-free, decided from the count that the counter's own atomic increment
// returned. Lines of anything rarer go through core::LogThrottle (at most one per window).
// Such failures are logged once per this many occurrences.
constexpr std::uint64_t kLogEvery = 1024;

// Whether the count-th occurrence (counting from 1) of a per-packet failure is logged: the
// first, then one in every kLogEvery, so that a flood of failures cannot flood the log.
inline bool LogPacketFailure(std::uint64_t count) { return count % kLogEvery == 1; }
// The same for a count that moved from `before` to `after` at once: whether any occurrence
// in between is one to log.
inline bool LogPacketFailuresIn(std::uint64_t before, std::uint64_t after) {
  const auto logged = [](std::uint64_t n) { return n == 0 ? 0 : (n - 1) / kLogEvery + 1; };
  return logged(after) != logged(before);
}

// The qualified function name inside a compiler's function signature (GCC's and Clang's
// __PRETTY_FUNCTION__), worked out at compile time.
namespace log_name {

constexpr bool At(const char* text, std::size_t size, std::size_t at, const char* word) {
  for (std::size_t i = 0; word[i] != '\0'; ++i) {
    if (at + i >= size || text[at + i] != word[i]) return false;
  }
  return true;
}

constexpr std::size_t WordSize(const char* word) {
  std::size_t n = 0;
  while (word[n] != '\0') ++n;
  return n;
}

constexpr const char* kAnonymous[] = {"(anonymous namespace)::", "{anonymous}::"};

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The name's place: it ends where the parameter list opens (the first '(' outside template
// arguments that is not part of an operator's name or of "(anonymous namespace)") and starts
// after the return type, walking back over name characters and template arguments.
constexpr Span Find(const char* text, std::size_t size) {
  int angles = 0;
  std::size_t end = size;
  std::size_t operatorAt = size;
  for (std::size_t i = 0; i < size && end == size; ++i) {
    if (At(text, size, i, "(anonymous namespace)")) {
      i += WordSize("(anonymous namespace)") - 1;
    } else if (angles == 0 && At(text, size, i, "operator") &&
               (i == 0 || text[i - 1] == ':' || text[i - 1] == ' ')) {
      operatorAt = i;
      i += WordSize("operator");
      if (At(text, size, i, "()")) ++i;  // operator()
      while (i + 1 < size && text[i + 1] != '(') ++i;
    } else if (text[i] == '<') {
      ++angles;
    } else if (text[i] == '>') {
      --angles;
    } else if (text[i] == '(' && angles == 0) {
      end = i;
    }
  }
  if (end == size) return Span{0, size};
  std::size_t begin = operatorAt < end ? operatorAt : end;
  int depth = 0;
  while (begin > 0) {
    const char c = text[begin - 1];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if (depth == 0 && c == ')' && begin >= WordSize("(anonymous namespace)") &&
               At(text, size, begin - WordSize("(anonymous namespace)"), "(anonymous namespace)")) {
      begin -= WordSize("(anonymous namespace)");
      continue;
    } else if (depth == 0 &&
               !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == ':' || c == '~' || c == '{' || c == '}')) {
      break;
    }
    --begin;
  }
  return begin == end ? Span{0, size} : Span{begin, end};
}

// Copies the name, leaving out anonymous namespaces; returns its length. `out` may be null.
constexpr std::size_t Copy(const char* text, std::size_t size, char* out) {
  const Span span = Find(text, size);
  std::size_t n = 0;
  for (std::size_t i = span.begin; i < span.end;) {
    bool skipped = false;
    for (const char* anonymous : kAnonymous) {
      if (At(text, span.end, i, anonymous)) {
        i += WordSize(anonymous);
        skipped = true;
      }
    }
    if (skipped) continue;
    if (out != nullptr) out[n] = text[i];
    ++n;
    ++i;
  }
  return n;
}

constexpr std::size_t Length(const char* text, std::size_t size) {
  return Copy(text, size, nullptr);
}

template <std::size_t N>
struct Name {
  char text[N + 1];
};

template <std::size_t N>
constexpr Name<N> Make(const char* text, std::size_t size) {
  Name<N> name{};
  Copy(text, size, name.text);
  name.text[N] = '\0';
  return name;
}

}  // namespace log_name
}  // namespace skiffen
