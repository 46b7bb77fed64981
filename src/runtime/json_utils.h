// JSON helpers shared by every module: parsing, the one-line styled text, merging, masking
// secrets for the log, and state files whose last 64 characters are an HMAC-SHA256 of the rest.
#pragma once

#include <json/json.h>

#include <string>

namespace core {

class JsonUtils {
 public:
  JsonUtils() = delete;

  // Parses text into value (readJson: default reader settings, nesting bounded, no exception);
  // the reason of a failure goes to error. An empty text gives false and leaves value and
  // error untouched.
  static bool parseJson(const std::string& text, Json::Value& value, std::string& error);

  // The writer with this system's defaults: one line, no spaces, members sorted, non-ASCII
  // escaped, 17 significant digits.
  static Json::StreamWriterBuilder styledWriterBuilder();
  // The value's one-line styled text followed by a line feed.
  static std::string styledJson(const Json::Value& value);

  // overlay merged over base: objects merge member by member, everything else (scalars,
  // arrays, null) replaces whole.
  static Json::Value mergeJson(const Json::Value& base, const Json::Value& overlay);

  // A copy fit for the log: secret members become "*********", empty members are left out;
  // an object without kept members gives null.
  static Json::Value maskJson(const Json::Value& value);
  // True when a member of this name is masked by maskJson.
  static bool isSecretName(const std::string& name);
  // The text with the value of every ICE password line of a session description in it
  // ("a=ice-pwd:<password>") replaced by "****": up to the line's end, or, in JSON text, a
  // backslash (an escaped line end) or a quote. Any other text comes back as it was.
  static std::string maskIcePasswords(const std::string& text);
  // Text from outside fit for the log: JSON as the one-line styled text of maskJson (without
  // the line feed), any other text only as its size, since secrets in it cannot be found.
  static std::string maskedText(const std::string& text);
  // The value's masked one-line text (without the line feed).
  static std::string maskedJsonText(const Json::Value& value);

  // HMAC-SHA256 of text under the state-file key (hashed device fingerprint + built-in text),
  // as 64 lowercase hex digits.
  static std::string hmacHex(const std::string& text);
  // Same, under an explicit key.
  static std::string hmacHex(const std::string& text, const std::string& key);

  // ORVANE_FOLDER_PATH (no separator added) followed by the name.
  static std::string getFilePath(const std::string& name);

  // Writes value as a state file (styled text + digest) under getFilePath(name), atomically:
  // a temporary file in the same folder (mode 0600) is written, flushed and renamed over the
  // old one. False when any step fails; the old file is then left as it was.
  static bool jsonToDisk(const std::string& name, const Json::Value& value);
  // Same, for a body already in styledJson's form (e.g. a list joined from its items' texts).
  static bool styledTextToDisk(const std::string& name, const std::string& body);
  // What the owner of a damaged state file does without it, for the log line.
  static constexpr const char* kStartedAfresh = "its content is dropped and it is written anew";

  // Reads a state file written by jsonToDisk. False (and value untouched unless parsing failed)
  // when the file is missing, too small, fails the digest check or is not JSON. A file that
  // exists but cannot be read is set aside ("<name>.damaged-<time>") and one error line names
  // it, the reason and whenDamaged (what its owner does instead).
  static bool jsonFromDisk(const std::string& name, Json::Value& value,
                           const std::string& whenDamaged = kStartedAfresh);
  // Reads a state file as jsonFromDisk does, but leaves a damaged file where it is and logs
  // nothing: for a reader that looks at another process's file.
  static bool peekJsonFromDisk(const std::string& name, Json::Value& value);
};

}  // namespace core
