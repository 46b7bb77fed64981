// skiffen::SysException: the exception type of the service's own code and of the tunnel engine:
// a message, the source location of the throw and the errno value at that point.
//
// Which failures are exceptions, and of which type:
// - SysException (SKIFFEN_EXCEPTION, or SKIFFEN_EXCEPTION_NOERR when no system error goes with
//   it): an operation of our own that cannot be carried out — a system call or a library's
//   set-up that failed, an engine command whose input cannot be used, a broken invariant.
// - A library's or a standard conversion's own exception where that is what the operation
//   raises, passed on or thrown in the same form: the JSON library's errors for a member of the
//   wrong kind; std::invalid_argument and std::out_of_range of number and time conversions
//   (texts read the way std::stoi reads them included); std::length_error of a failed Base64
//   decode; std::runtime_error of a reflected enumeration's name or number that is no entry, of
//   a time-zone lookup and of certificate generation; std::system_error of a thread that would
//   join itself.
// - A type of its own only where a caller must tell that failure apart from the others:
//   dns::Exception (DNS wire data that cannot be decoded or encoded), skiffen::ControlFormatError
//   (a SysException for an envelope that is no engine control: the dispatcher answers with its
//   reason), std::invalid_argument of the DNS settings and address ranges (the DNS module keeps
//   its old ranges on that one failure), the push module's ConnectCancelled (an attempt
//   overtaken by a newer one, caught where it is thrown) and the command-line parser's errors.
// Callers catch std::exception and use what(), or message() for the text alone.
//
// Which failures are return values instead:
// - Between modules: a failed request is a CBT answered with status false and a text; an
//   engine command that fails is answered "Success": false by the dispatcher.
// - Per packet on the tunnel's and the links' data path: a packet that is malformed, refused
//   or has nowhere to go is dropped and counted (logged now and then), never thrown. (The DNS
//   resolver's codec throws dns::Exception, which its query handler catches per packet.)
// - Platform queries of the runtime's helpers: an empty text or list, false, 0 or -1, with a log
//   line where the failure is worth one; the few helpers that throw say so.
// Every exception ends at a boundary that logs it: a module's processCBT and timer method (the
// CBT is then answered false), the engine's dispatcher (per command) and each thread's body.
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
  // The message with the system error's text, when there is one ("open failed: No such file or
  // directory"), without the place of the throw.
  std::string reason() const;
  // The errno value of the failure (0: none).
  int error() const noexcept { return error_; }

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

// The text of any exception for a person, on one line: a SysException's reason (no source
// file or line), any other exception's OneLineText. For log lines at information and above; the
// place of a throw belongs in a line at debug.
std::string ReasonText(const std::exception& e);

// Builds a SysException for the throw site with the current errno.
#define SKIFFEN_EXCEPTION(msg) ::skiffen::SysException((msg), __FILE__, __LINE__, errno)
// Same, for failures that carry no system error.
#define SKIFFEN_EXCEPTION_NOERR(msg) ::skiffen::SysException((msg), __FILE__, __LINE__, 0)

}  // namespace skiffen
