#include "runtime/json_utils.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "runtime/atomic_file.h"
#include "runtime/core_fingerprint.h"
#include "runtime/json_reader.h"
#include "runtime/state_file_recovery.h"
#include "runtime/state_file_writes.h"
#include "runtime/sys_exception.h"
#include "runtime/system_utils.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

constexpr std::size_t kDigestLength = 64;
constexpr const char* kMask = "*********";
constexpr const char* kFolderVariable = "ORVANE_FOLDER_PATH";
// Second half of the state-file key; every build that reads another build's files must use
// the same text.
constexpr const char kKeySuffix[] = "b7Qe2vN9xKp4Lr8sTz1WcY6mHd3FgJ5uAo0iEnRq";
static_assert(sizeof(kKeySuffix) - 1 == 40, "the state-file key suffix has 40 characters");

// Members with these exact (lowered) names are masked.
// "idp" holds the identity provider's tokens of the automatic login.
constexpr std::array<const char*, 8> kMaskedNames = {
    "cert", "privatekeypksc8", "trustcert", "password", "user", "token", "auth", "idp"};
// Members whose (lowered) name contains one of these are masked, together with everything
// inside them.
constexpr std::array<const char*, 6> kSecretParts = {"token",    "key",  "secret",
                                                     "password", "cred", "auth"};

bool isEmptyMember(const Json::Value& value) {
  return value.isNull() || ((value.isArray() || value.isObject()) && value.empty());
}

bool containsSecretPart(const std::string& lowered) {
  for (const char* part : kSecretParts) {
    if (lowered.find(part) != std::string::npos) return true;
  }
  return false;
}

// A text scalar as the log shows it: with the ICE passwords of any session description in it
// masked.
Json::Value maskedScalar(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  // Looked at in place: most texts hold no description and are kept as they are.
  if (!value.isString() || !value.getString(&begin, &end) ||
      std::string_view(begin, static_cast<std::size_t>(end - begin)).find("a=ice-pwd:") ==
          std::string_view::npos) {
    return value;
  }
  return Json::Value(JsonUtils::maskIcePasswords(std::string(begin, end)));
}

// forceMask: inside a member whose name marks it as secret, every scalar is masked.
Json::Value maskValue(const Json::Value& value, bool forceMask) {
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const auto& element : value) copy.append(maskValue(element, forceMask));
    return copy;
  }
  if (!value.isObject() && !value.isNull()) {
    return forceMask ? Json::Value(kMask) : maskedScalar(value);
  }

  Json::Value copy;  // null until the first member is kept
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json::Value& member = *it;
    if (isEmptyMember(member)) continue;
    const std::string name = it.name();
    const std::string lowered = TextUtils::toLower(name);
    if (member.isObject() || member.isArray()) {
      copy[name] = maskValue(member, forceMask || containsSecretPart(lowered));
    } else {
      copy[name] =
          forceMask || JsonUtils::isSecretName(name) ? Json::Value(kMask) : maskedScalar(member);
    }
  }
  return copy;
}

std::string readWholeFile(std::ifstream& file) {
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Files are written with LF line ends; older or hand-copied ones may carry CR LF.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The one line of a state file that cannot be read: the reader's reason, then what was done.
void reportReadError(int line, const std::string& reason, const std::string& path,
                     const std::string& whenDamaged) {
  StateFileRecovery::setAsideAndReport(
      path, reason, whenDamaged,
      spdlog::source_loc{"core_utils", line, "core::CoreUtils::jsonFromDisk"});
}

// Why a digest check failed, in words: a file cut short or overwritten no longer ends with 64
// lowercase hexadecimal digits; one that does was changed, or written for another machine.
std::string digestMismatchReason(const std::string& stored, std::size_t size) {
  const bool isDigest = std::all_of(stored.begin(), stored.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  const std::string bytes = std::to_string(size) + " bytes: ";
  return isDigest ? "its digest does not match its content, " + bytes +
                        "changed, or written on another machine"
                  : "it does not end with its digest, " + bytes + "cut short or overwritten";
}

}  // namespace

bool JsonUtils::parseJson(const std::string& text, Json::Value& value, std::string& error) {
  return readJson(text, value, error);
}

Json::StreamWriterBuilder JsonUtils::styledWriterBuilder() {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "";
  builder["precision"] = 17;
  builder["precisionType"] = "significant";
  builder["enableYAMLCompatibility"] = false;
  builder["dropNullPlaceholders"] = false;
  builder["useSpecialFloats"] = false;
  builder["emitUTF8"] = false;
  return builder;
}

std::string JsonUtils::styledJson(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = styledWriterBuilder();
  return Json::writeString(builder, value) + "\n";
}

Json::Value JsonUtils::mergeJson(const Json::Value& base, const Json::Value& overlay) {
  Json::Value result(base);
  if (!overlay.isObject()) return result;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    Json::Value& member = result[it.name()];
    if (isEmptyMember(member) || !member.isObject() || !it->isObject()) {
      member = *it;
    } else {
      member = mergeJson(member, *it);
    }
  }
  return result;
}

bool JsonUtils::isSecretName(const std::string& name) {
  const std::string lowered = TextUtils::toLower(name);
  for (const char* masked : kMaskedNames) {
    if (lowered == masked) return true;
  }
  return containsSecretPart(lowered);
}

std::string JsonUtils::maskIcePasswords(const std::string& text) {
  static constexpr std::string_view kLine = "a=ice-pwd:";
  std::size_t at = text.find(kLine);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (at != std::string::npos) {
    const std::size_t value = at + kLine.size();
    std::size_t end = text.find_first_of("\r\n\\\"", value);
    if (end == std::string::npos) end = text.size();
    out.append(text, copied, value - copied);
    out.append("****");
    copied = end;
    at = text.find(kLine, end);
  }
  out.append(text, copied, std::string::npos);
  return out;
}

Json::Value JsonUtils::maskJson(const Json::Value& value) { return maskValue(value, false); }

std::string JsonUtils::maskedJsonText(const Json::Value& value) {
  std::string text = styledJson(maskJson(value));
  text.pop_back();
  return text;
}

std::string JsonUtils::maskedText(const std::string& text) {
  Json::Value value;
  std::string errors;
  if (!parseJson(text, value, errors)) {
    return "<" + std::to_string(text.size()) + " bytes, not JSON>";
  }
  return maskedJsonText(value);
}

std::string JsonUtils::hmacHex(const std::string& text, const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
           &length) == nullptr) {
    throw SKIFFEN_EXCEPTION_NOERR("HMAC-SHA256 failed");
  }
  return TextUtils::toHex(digest, length);
}

std::string JsonUtils::hmacHex(const std::string& text) {
  return hmacHex(text, cachedFingerprint(true) + kKeySuffix);
}

std::string JsonUtils::getFilePath(const std::string& name) {
  return SystemUtils::getEnv(kFolderVariable) + name;
}

bool JsonUtils::jsonToDisk(const std::string& name, const Json::Value& value) {
  return styledTextToDisk(name, styledJson(value));
}

bool JsonUtils::styledTextToDisk(const std::string& name, const std::string& body) {
  const std::string path = getFilePath(name);
  int error = 0;
  const bool written = writeFileAtomically(path, body + hmacHex(body), 0600, &error);
  // Every state file's failure is said here, once per file and reason; its owner goes on.
  StateFileWrites::note(path, written ? 0 : (error != 0 ? error : EIO));
  return written;
}

namespace {

// Reads the state file at path: false with `reason` empty when it cannot be opened, with the
// reason it cannot be used when it is damaged.
bool readStateFile(const std::string& path, Json::Value& value, std::string& reason) {
  reason.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  const std::string text = readWholeFile(file);
  file.close();

  if (text.size() < kDigestLength) {
    reason = fmt::format("{} bytes, too short to hold its digest: cut short", text.size());
    return false;
  }
  const std::string body = text.substr(0, text.size() - kDigestLength);
  const std::string stored = text.substr(text.size() - kDigestLength);
  // Neither digest nor body goes to the log: both would help forge a file.
  if (JsonUtils::hmacHex(body) != stored) {
    reason = digestMismatchReason(stored, text.size());
    return false;
  }
  std::string error;
  if (body.empty() || !JsonUtils::parseJson(body, value, error)) {
    // The parser's message alone: the body may hold secrets.
    const std::string why = error.substr(0, error.find('\n'));
    reason = "its content is no JSON" + (why.empty() ? "" : ": " + why);
    return false;
  }
  return true;
}

}  // namespace

bool JsonUtils::jsonFromDisk(const std::string& name, Json::Value& value,
                             const std::string& whenDamaged) {
  const std::string path = getFilePath(name);
  std::string reason;
  if (readStateFile(path, value, reason)) return true;
  // A damaged file is set aside, not left to be overwritten, and its line says what follows.
  if (!reason.empty()) reportReadError(__LINE__, reason, path, whenDamaged);
  return false;
}

bool JsonUtils::peekJsonFromDisk(const std::string& name, Json::Value& value) {
  std::string reason;
  return readStateFile(getFilePath(name), value, reason);
}

}  // namespace core
