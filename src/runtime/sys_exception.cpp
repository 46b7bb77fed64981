/*
 * Builds the texts of the service's exceptions: a full one with the place of the throw for what(),
 * and a one-line one for readers. ReasonText picks reason() for a SysException and OneLineText for
 * other types; both end in oneLine.
 */
#include "runtime/sys_exception.h"

#include <cstring>

namespace skiffen {

namespace {

// strerror_r comes in two flavours; both overloads below pick the text out of either.
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
  // Here the text is in the buffer and the int is 0 on success; the other flavour returns the text
  // itself, which need not be in the buffer.
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* errorText(const char* result, const char*) { return result; }

std::string systemErrorText(int error) {
  if (error == 0) return "";
  char buffer[256] = {0};
  const char* system = errorText(strerror_r(error, buffer, sizeof(buffer)), buffer);
  return system != nullptr ? system : "";
}

// Drops trailing blanks and line ends, then joins the lines: "a\r\n b\n" and "a\n\nb" both become
// "a b".
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  std::string out;
  out.reserve(text.size());
  bool lineBreak = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      lineBreak = true;
      continue;
    }
    // One blank where a line ended, whether or not either side already had one.
    if (lineBreak && !out.empty() && out.back() != ' ' && c != ' ') out += ' ';
    lineBreak = false;
    out += c;
  }
  return out;
}

}  // namespace

// The full text is built once here, so that what() can be noexcept and its pointer stays valid as
// long as the exception.
SysException::SysException(std::string message, const char* file, int line, int error)
    : error_(error), line_(line), file_(file ? file : ""), message_(std::move(message)) {
  std::ostringstream text;
  text << "Exception@ " << file_ << " (" << line_ << ") \n" << message_ << "\n";
  const std::string system = systemErrorText(error_);
  if (!system.empty()) text << " System error: " << error_ << "-" << system << "\n";
  whatText_ = text.str();
}

std::string SysException::reason() const {
  const std::string system = systemErrorText(error_);
  return oneLine(system.empty() ? message_ : message_ + ": " + system);
}

std::string ReasonText(const std::exception& e) {
  // The pointer form yields null for other types instead of throwing. A static_cast is not
  // possible because std::exception is a virtual base.
  if (const auto* own = dynamic_cast<const SysException*>(&e)) return own->reason();
  return OneLineText(e);
}

std::string OneLineText(const std::exception& e) { return oneLine(e.what()); }

}  // namespace skiffen
