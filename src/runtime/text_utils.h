// Text helpers shared by every module: Base64, SHA-256 in hex, splitting, trimming, lower
// case and the three-number version texts that decide whether a release is newer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace core {

class TextUtils {
 public:
  TextUtils() = delete;

  // A version text "major.minor.patch[-suffix]"; missing or non-numeric parts read as 0 and
  // the suffix is ignored. Pieces after the third are ignored.
  struct VersionInfo {
    explicit VersionInfo(const std::string& versionText);

    std::string text;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
  };

  // Standard Base64 with "=" padding, no line breaks. A negative length is logged and gives "".
  static std::string base64Encode(const unsigned char* data, std::int32_t length);
  static std::string base64Encode(const std::string& data);
  // Decodes standard Base64 (surrounding white space allowed). Only the bytes that the padding
  // accounts for are dropped, so data ending in zero bytes comes back whole. Throws
  // std::length_error (after an error log line) when the text is not valid Base64.
  static std::string base64Decode(const std::string& text);

  // SHA-256 as 64 lowercase hex digits.
  static std::string sha256(const std::string& text);
  static std::string sha256(const unsigned char* data, std::int32_t length);
  // SHA-256 of a file's bytes, or "" when the file cannot be opened or read.
  static std::string fileSha256(const std::string& path);

  // Pieces between delimiters; empty pieces are kept except after a final delimiter.
  static std::vector<std::string> split(const std::string& text, char delimiter);
  // Consecutive pieces of at most size bytes; size 0 gives an empty list.
  static std::vector<std::string> splitBySize(const std::string& text, std::size_t size);

  // ASCII lower case (only A to Z change).
  static std::string toLower(const std::string& text);
  // Without leading and trailing space, tab, line feed, vertical tab, form feed, carriage return.
  static std::string trim(const std::string& text);

  // 1 when a is newer than b, -1 when b is newer, 0 when major, minor and patch are equal.
  static std::int32_t compareVersions(const std::string& a, const std::string& b);

  // Scheme, host and port of a URL, without user information, path, query or fragment (those
  // may carry credentials or tokens): "https://u:p@host:8443/a?t=1" gives "https://host:8443".
  static std::string urlOrigin(const std::string& url);

  // The host of a URL ("https://u:p@Host:8443/a" gives "host", "https://[fd00::1]/" gives
  // "fd00::1"), lower case; "" when the text has no "scheme://" or no host.
  static std::string urlHost(const std::string& url);

  // True when text has the shape of the ids the controller and this client make: a GUID of
  // 36 characters, 8-4-4-4-12 hex digits (either case) joined by "-", nothing around it.
  static bool isGuid(const std::string& text);

  // Lowercase hex of bytes, two digits per byte.
  static std::string toHex(const unsigned char* data, std::size_t length);
};

}  // namespace core
