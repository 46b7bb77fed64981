/*
 * Converts and checks texts and bytes without keeping state between calls. The SHA-256 methods
 * share one path: a fresh OpenSSL context, updates with the data, then finishHex, which turns the
 * digest into text through toHex. OpenSSL failures there throw, while a file that cannot be read
 * gives the empty text. Version comparison builds on split, and urlHost on urlOrigin, so a change
 * to either helper reaches its callers.
 */
#include "runtime/text_utils.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "runtime/sys_exception.h"

namespace core {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The unique_ptr owns the context from the start, so it is freed when the initialisation fails and
// this throws, and also when a later update throws.
DigestContext newSha256Context() {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR("SHA-256 context could not be created");
  }
  return context;
}

// Finalising ends the context's use: no more data may be added to it afterwards. The buffer has
// room for OpenSSL's largest digest; length says how much was filled, 32 bytes for SHA-256.
std::string finishHex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR("SHA-256 digest could not be finished");
  }
  return TextUtils::toHex(digest, length);
}

// A fixed set instead of std::isspace, whose answer depends on the locale.
bool isClassicSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string TextUtils::toHex(const unsigned char* data, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(length * 2, '0');
  for (std::size_t i = 0; i < length; ++i) {
    // The high four bits come first: the byte 0xaf becomes "af".
    hex[2 * i] = kDigits[data[i] >> 4];
    hex[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return hex;
}

std::string TextUtils::base64Encode(const unsigned char* data, std::int32_t length) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  const std::size_t expected = length > 0 ? 4 * ((static_cast<std::size_t>(length) + 2) / 3) : 0;
  // A null pointer is accepted only with length 0, which gives the empty text without an error
  // line.
  if (length < 0 || (length > 0 && data == nullptr)) {
    spdlog::error("base64 encode failed {} {} {}", static_cast<const void*>(data), length,
                  expected);
    return {};
  }
  if (length == 0) return {};
  // EVP_EncodeBlock writes a terminating NUL after the characters.
  std::string out(expected + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, length);
  if (written < 0) {
    spdlog::error("base64 encode failed {} {} {}", static_cast<const void*>(data), length,
                  expected);
    return {};
  }
  // Cuts off the terminating NUL, which EVP_EncodeBlock does not count in its result.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string TextUtils::base64Encode(const std::string& data) {
  return base64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<std::int32_t>(data.size()));
}

std::string TextUtils::base64Decode(const std::string& text) {
  const std::size_t expected = text.size() / 4 * 3;
  // The decoder skips surrounding white space; the padding is counted on what remains.
  std::size_t end = text.size();
  while (end > 0 && isClassicSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  // EVP_DecodeBlock returns whole groups of three and counts padding as zero bytes. "TQ==" decodes
  // to 3 bytes, padding is 2, and the resize below leaves the single byte "M".
  std::size_t padding = 0;
  while (padding < 2 && end > padding && text[end - 1 - padding] == '=') ++padding;
  // The decoder would also take "=" inside the text and return bytes for it.
  const std::size_t firstPad = text.find('=');
  // In "ab=c" no "=" stands at the end, so padding is 0 and firstPad 2 lies before 4 - 0:
  // rejected.
  const bool misplacedPadding = firstPad != std::string::npos && firstPad < end - padding;

  std::string out(expected + 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  // The last test keeps the subtraction in the resize below from wrapping to a huge size.
  if (misplacedPadding || decoded < 0 || static_cast<std::size_t>(decoded) < padding) {
    spdlog::error("base64 decode failed {} {} {}", text, expected, text.size());
    throw std::length_error("base64 decode failed: input of " + std::to_string(text.size()) +
                            " characters is not valid Base64");
  }
  out.resize(static_cast<std::size_t>(decoded) - padding);
  return out;
}

std::string TextUtils::sha256(const std::string& text) {
  return sha256(reinterpret_cast<const unsigned char*>(text.data()),
                static_cast<std::int32_t>(text.size()));
}

std::string TextUtils::sha256(const unsigned char* data, std::int32_t length) {
  DigestContext context = newSha256Context();
  // A length of zero skips the update, so data may then be null and the result is the digest of
  // empty input.
  if (length > 0 && EVP_DigestUpdate(context.get(), data, static_cast<std::size_t>(length)) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR("SHA-256 update failed");
  }
  return finishHex(context.get());
}

std::string TextUtils::fileSha256(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  DigestContext context = newSha256Context();
  char block[4096];
  // The last read usually comes up short and ends the loop, yet its bytes still count, hence
  // gcount. A file of 5000 bytes is hashed as 4096 and then 904.
  while (file) {
    file.read(block, sizeof(block));
    const std::streamsize got = file.gcount();
    if (got > 0 && EVP_DigestUpdate(context.get(), block, static_cast<std::size_t>(got)) != 1) {
      throw SKIFFEN_EXCEPTION_NOERR("SHA-256 update failed");
    }
  }
  // A read error (not the end of the file) must not pass for the digest of a shorter file.
  if (file.bad()) return {};
  return finishHex(context.get());
}

std::vector<std::string> TextUtils::split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  // "a..b." split at '.' gives "a", "" and "b"; an empty text gives no pieces at all.
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

std::vector<std::string> TextUtils::splitBySize(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  // With size 0 the loop below would never advance.
  if (size == 0) return pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

std::string TextUtils::toLower(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string TextUtils::trim(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && isClassicSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  // For text that is all white space, end is already 0 here, so the result is empty.
  std::size_t start = 0;
  while (start < end && isClassicSpace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start, end - start);
}

TextUtils::VersionInfo::VersionInfo(const std::string& versionText) : text(versionText) {
  if (text.empty()) return;
  // Without a "-" find gives npos and substr takes the whole text. "2.10.3-rc1" leaves "2.10.3",
  // which fills 2, 10 and 3; for "2.10" patch keeps its default 0.
  const std::string numbers = text.substr(0, text.find('-'));
  const std::vector<std::string> pieces = split(numbers, '.');
  std::uint32_t* fields[] = {&major, &minor, &patch};
  for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) {
    *fields[i] = static_cast<std::uint32_t>(std::strtol(pieces[i].c_str(), nullptr, 10));
  }
}

std::int32_t TextUtils::compareVersions(const std::string& a, const std::string& b) {
  const VersionInfo left(a);
  const VersionInfo right(b);
  // Tuples compare major first, then minor, then patch, as numbers: 1.10.0 is newer than 1.9.9,
  // though it sorts before it as text. "1.2.0-beta" and "1.2.0" compare equal.
  const auto l = std::tie(left.major, left.minor, left.patch);
  const auto r = std::tie(right.major, right.minor, right.patch);
  if (l > r) return 1;
  if (l < r) return -1;
  return 0;
}

std::string TextUtils::urlOrigin(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  // The authority must be bounded before the search for "@", since a path or query may hold one
  // too.
  const std::size_t pathStart = std::min(url.find_first_of("/?#", hostStart), url.size());
  const std::size_t at = url.rfind('@', pathStart);
  const std::size_t nameStart = at != std::string::npos && at >= hostStart ? at + 1 : hostStart;
  return url.substr(0, hostStart) + url.substr(nameStart, pathStart - nameStart);
}

std::string TextUtils::urlHost(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const std::string origin = urlOrigin(url);
  // The scheme position found in url also fits origin, because urlOrigin keeps everything up to
  // the host unchanged.
  const std::string authority = origin.substr(scheme + 3);
  std::string host;
  // An IPv6 address holds colons of its own, so its end is the "]" and not the first ":".
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return "";
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return toLower(host);
}

bool TextUtils::isGuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens follow 8, 12, 16 and 20 digits, which puts them at these indexes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace core
