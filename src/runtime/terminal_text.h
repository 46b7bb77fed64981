// Texts that come from the command line, the environment or the service, made safe to show on a
// terminal: a control character (the bidirectional-text ones included), or a byte that is no
// part of valid UTF-8, is shown as an escape instead of reaching the terminal, where it could
// move the cursor, recolour or clear the screen, reorder what is shown, or break a line of a
// table. orvane-service and orvane-cli both print what they echo of their input through it.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace core {

// Whether line breaks and tabs pass (in text of several lines) or are escaped too (in one
// line or one table cell).
enum class LineBreaks { Escaped, Kept };

// The text with LF, CR and TAB as \n, \r and \t, every other C0 control character and every
// byte that is no part of valid UTF-8 as \xNN, and DEL, the C1 control characters and the
// bidirectional-text controls (U+202A to U+202E, U+2066 to U+2069) as \uNNNN (as JSON writes
// them, so JSON text stays JSON). Valid UTF-8 (accents, other scripts) and
// backslashes pass as they are.
std::string terminalText(std::string_view text, LineBreaks breaks = LineBreaks::Escaped);

// The same escaping over text that arrives in pieces: a UTF-8 sequence may be split between
// two pieces.
class TerminalTextEscaper {
 public:
  explicit TerminalTextEscaper(LineBreaks breaks) : breaks_(breaks) {}
  // Appends the escaped form of piece to out; an incomplete sequence at its end waits for the
  // next piece.
  void write(std::string_view piece, std::string& out);
  // Appends what still waits (the bytes of an incomplete sequence, escaped) to out.
  void finish(std::string& out);

 private:
  LineBreaks breaks_;
  std::string pending_;  // at most 3 bytes: the start of a UTF-8 sequence
};

// For its lifetime, everything written to std::cout and std::cerr passes the escaping above,
// line breaks kept: the one place where a text on its way to the terminal is made safe, whatever
// command printed it. Restores both streams when it ends.
class TerminalOutputGuard {
 public:
  TerminalOutputGuard();
  ~TerminalOutputGuard();
  TerminalOutputGuard(const TerminalOutputGuard&) = delete;
  TerminalOutputGuard& operator=(const TerminalOutputGuard&) = delete;

 private:
  class Filter;
  std::unique_ptr<Filter> out_;
  std::unique_ptr<Filter> err_;
};

}  // namespace core
