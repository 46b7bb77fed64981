#include "runtime/terminal_text.h"

#include <iostream>
#include <streambuf>

namespace core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(unsigned char byte, std::string& out) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

void appendByteEscape(unsigned char byte, std::string& out) {
  out += "\\x";
  appendHex(byte, out);
}

// The code points 0x7f to 0x9f (DEL and the C1 controls) as JSON writes them.
void appendCodePointEscape(unsigned char codePoint, std::string& out) {
  out += "\\u00";
  appendHex(codePoint, out);
}

void appendAscii(unsigned char c, LineBreaks breaks, std::string& out) {
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else if ((c == '\n' || c == '\t') && breaks == LineBreaks::Kept) {
    out += static_cast<char>(c);
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == 0x7f) {
    appendCodePointEscape(c, out);
  } else {
    appendByteEscape(c, out);
  }
}

// What a lead byte of UTF-8 starts: the length of its sequence (0 for a byte that starts none:
// a continuation byte, an overlong lead, a lead beyond U+10FFFF) and the range of the byte after
// it, which also shuts out overlong forms and the UTF-16 surrogates.
struct Utf8Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

// Whether the valid three-byte sequence at text is a bidirectional-text control: U+202A to
// U+202E (embeddings, overrides and their end) and U+2066 to U+2069 (isolates). A terminal that
// honours them shows the text around them in another order than it has, so that a name or a
// path reads as something it is not.
bool isBidiControl(std::string_view sequence) {
  if (sequence.size() != 3 || static_cast<unsigned char>(sequence[0]) != 0xe2) return false;
  const auto second = static_cast<unsigned char>(sequence[1]);
  const auto third = static_cast<unsigned char>(sequence[2]);
  return (second == 0x80 && third >= 0xaa && third <= 0xae) ||
         (second == 0x81 && third >= 0xa6 && third <= 0xa9);
}

// "\u202e": the code point of a three-byte sequence, as JSON writes it.
void appendBidiEscape(std::string_view sequence, std::string& out) {
  const unsigned codePoint = ((static_cast<unsigned char>(sequence[0]) & 0x0fu) << 12) |
                             ((static_cast<unsigned char>(sequence[1]) & 0x3fu) << 6) |
                             (static_cast<unsigned char>(sequence[2]) & 0x3fu);
  out += "\\u";
  appendHex(static_cast<unsigned char>(codePoint >> 8), out);
  appendHex(static_cast<unsigned char>(codePoint & 0xff), out);
}

Utf8Lead utf8Lead(unsigned char byte) {
  if (byte >= 0xc2 && byte <= 0xdf) return {2, 0x80, 0xbf};
  if (byte == 0xe0) return {3, 0xa0, 0xbf};
  if (byte == 0xed) return {3, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return {3, 0x80, 0xbf};
  if (byte == 0xf0) return {4, 0x90, 0xbf};
  if (byte >= 0xf1 && byte <= 0xf3) return {4, 0x80, 0xbf};
  if (byte == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

}  // namespace

void TerminalTextEscaper::write(std::string_view piece, std::string& out) {
  std::string joined;
  std::string_view text = piece;
  if (!pending_.empty()) {
    joined = pending_;
    joined.append(piece);
    text = joined;
    pending_.clear();
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      appendAscii(byte, breaks_, out);
      ++at;
      continue;
    }
    const Utf8Lead lead = utf8Lead(byte);
    std::size_t valid = lead.length == 0 ? 0 : 1;
    while (valid > 0 && valid < lead.length && at + valid < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + valid]);
      const unsigned char low = valid == 1 ? lead.low : 0x80;
      const unsigned char high = valid == 1 ? lead.high : 0xbf;
      if (next < low || next > high) {
        valid = 0;
        break;
      }
      ++valid;
    }
    if (valid == 0) {
      // Not the start of a valid sequence: this byte alone is shown; the next one is looked at
      // afresh.
      appendByteEscape(byte, out);
      ++at;
    } else if (valid < lead.length) {
      // Valid so far and cut off by the end of the piece.
      pending_.assign(text.substr(at));
      return;
    } else {
      const auto second = static_cast<unsigned char>(text[at + 1]);
      const std::string_view sequence = text.substr(at, lead.length);
      if (byte == 0xc2 && second <= 0x9f) {
        appendCodePointEscape(second, out);  // U+0080 to U+009F: the C1 controls
      } else if (isBidiControl(sequence)) {
        appendBidiEscape(sequence, out);
      } else {
        out.append(text.substr(at, lead.length));
      }
      at += lead.length;
    }
  }
}

void TerminalTextEscaper::finish(std::string& out) {
  for (const char byte : pending_) appendByteEscape(static_cast<unsigned char>(byte), out);
  pending_.clear();
}

std::string terminalText(std::string_view text, LineBreaks breaks) {
  TerminalTextEscaper escaper(breaks);
  std::string out;
  out.reserve(text.size());
  escaper.write(text, out);
  escaper.finish(out);
  return out;
}

// Stands between a standard stream and its buffer: escapes what passes and hands it on at once
// (no buffer of its own, so flushes and the order of the two streams stay as they were).
class TerminalOutputGuard::Filter : public std::streambuf {
 public:
  explicit Filter(std::ostream& stream)
      : stream_(stream), target_(stream.rdbuf()), escaper_(LineBreaks::Kept) {
    stream_.rdbuf(this);
  }

  ~Filter() override {
    std::string rest;
    escaper_.finish(rest);
    target_->sputn(rest.data(), static_cast<std::streamsize>(rest.size()));
    target_->pubsync();
    stream_.rdbuf(target_);
  }

  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return pass(std::string_view(&c, 1)) ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    return pass(std::string_view(text, static_cast<std::size_t>(count))) ? count : 0;
  }

  int sync() override { return target_->pubsync(); }

 private:
  bool pass(std::string_view piece) {
    escaped_.clear();
    escaper_.write(piece, escaped_);
    const auto size = static_cast<std::streamsize>(escaped_.size());
    return target_->sputn(escaped_.data(), size) == size;
  }

  std::ostream& stream_;
  std::streambuf* target_;
  TerminalTextEscaper escaper_;
  std::string escaped_;
};

TerminalOutputGuard::TerminalOutputGuard()
    : out_(std::make_unique<Filter>(std::cout)), err_(std::make_unique<Filter>(std::cerr)) {}

TerminalOutputGuard::~TerminalOutputGuard() = default;

}  // namespace core
