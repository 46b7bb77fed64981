// The one exception type thrown by the service's own code and by the tunnel engine:
// a message, the source location of the throw and the errno value at that point.
#pragma once

#include <cerrno>
#include <exception>
#include <sstream>
#include <string>

namespace skiffen {

class SysException : public virtual std::exception {
 public:
  // error is the errno value read right before the throw (0: none).
  SysException(std::string message, const char* file, int line, int error);

  const char* what() const noexcept override { return whatText_.c_str(); }
  // The message alone, without the place of the throw: for texts a user reads.
  const std::string& message() const noexcept { return message_; }

 private:
  int error_;
  int line_;
  std::string file_;
  std::string message_;
  std::string whatText_;
};

// The text of any exception on one line: line breaks become blanks and the trailing ones go.
// For log lines, so that one line of the log file holds the whole text with its time and level.
std::string OneLineText(const std::exception& e);

// Builds a SysException for the throw site with the current errno.
#define SKIFFEN_EXCEPTION(msg) ::skiffen::SysException((msg), __FILE__, __LINE__, errno)
// Same, for failures that carry no system error.
#define SKIFFEN_EXCEPTION_NOERR(msg) ::skiffen::SysException((msg), __FILE__, __LINE__, 0)

}  // namespace skiffen
