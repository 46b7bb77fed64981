/*
 * Gathers what a command needs to call the local HTTPS API: address, key, certificate pin and the
 * path of the service's state file. Settings are first copied from the environment into an
 * ApiAccessSource, then loadApiAccess checks them and reads the key and certificate files.
 * Problems there surface as ApiAccessError with a text meant for the user. apiAccess keeps the
 * first successful result for the whole process, while apiNotUpReason reads the state file afresh
 * on each call.
 */
#include "cli/api_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "src/api/certificate_pin.h"

namespace troubleshooting {

namespace {

constexpr const char* kAuthKeyVariable = "ORVANE_AUTH_KEY";
constexpr const char* kStateDirVariable = "ORVANE_STATE_DIR";
constexpr const char* kPortVariable = "ORVANE_UI_PORT";
constexpr const char* kPublicDirVariable = "ORVANE_PUBLIC_DIR";
constexpr const char* kApiStateFile = "api_state";
// The trailing blank is part of the prefix that apiNotUpReason matches and cuts off.
constexpr const char* kNotUp = "not up: ";
constexpr const char* kAuthKeyFile = "ui_auth.key";
constexpr const char* kCertificateFile = "ui_cert.pem";
constexpr const char* kDefaultPort = "5802";
constexpr const char* kApiHost = "localhost";

// Unset and set to nothing both read as "", so a caller that must tell them apart has to ask
// getenv itself.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Trimming comes first so that the newline ending a key file is not refused as a control
// character. The messages name the origin but never the key.
std::string checkedKey(const std::string& key, const std::string& origin) {
  const std::string value = trimmed(key);
  if (value.empty()) throw ApiAccessError("The local API key in " + origin + " is empty");
  for (const unsigned char c : value) {
    // The key travels in a header line: control characters could end it early.
    if (c < 0x20 || c == 0x7F) {
      throw ApiAccessError("The local API key in " + origin + " holds control characters");
    }
  }
  return value;
}

std::string readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since building the message below may change errno.
    const int error = errno;
    throw ApiAccessError("Cannot read the local API key from " + path + " (" +
                         std::strerror(error) + "): run orvane-cli as root or set " +
                         kAuthKeyVariable);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return checkedKey(text.str(), path);
}

// An empty text means the default port. Writing the parsed number back drops blanks, signs and
// leading zeros, so "+0443" becomes "443", while "5802x" and "70000" are refused.
std::string checkedPort(const std::string& text) {
  const std::string port = text.empty() ? kDefaultPort : text;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0' || number < 1 || number > 65535) {
    throw ApiAccessError(std::string("The local API port in ") + kPortVariable +
                         " is not a port: " + port);
  }
  return std::to_string(number);
}

// On failure text is left alone and problem receives the path with the system's reason.
bool readWhole(const std::string& path, std::string& text, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = path + " (" + std::strerror(errno) + ")";
    return false;
  }
  std::ostringstream whole;
  whole << in.rdbuf();
  text = whole.str();
  return true;
}

// "" when path is owned by root or this user and nobody else may write it.
std::string untrusted(const std::string& path) {
  // stat follows symbolic links, so owner and mode are those of the target. Mode 0644 passes; 0664
  // fails on the group's write bit.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return path + " (" + std::strerror(errno) + ")";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return path + " (owned by another user)";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " (writable by other users)";
  return "";
}

// A public file of the service: read only when it and its folder can be trusted.
bool readPublic(const std::string& folder, const char* name, std::string& text,
                std::string& problem) {
  const std::string path = folder + "/" + name;
  // The folder is checked as well because whoever may write to it can replace the file, whatever
  // the file's own mode.
  problem = untrusted(folder);
  if (problem.empty()) problem = untrusted(path);
  if (!problem.empty()) return false;
  return readWhole(path, text, problem);
}

// The pin of the service's certificate: the state folder's (readable by root), else the public
// copy.
std::string certificatePin(const ApiAccessSource& source) {
  std::string pem;
  std::string privateProblem;
  std::string publicProblem;
  const std::string privatePath = source.stateDir + "/" + kCertificateFile;
  if (readWhole(privatePath, pem, privateProblem)) {
    const std::string pin = orvane::certificatePin(pem);
    // A private certificate that opens but yields no pin ends the search; the public copy is tried
    // only when the private one cannot be opened.
    if (pin.empty()) throw ApiAccessError("The certificate " + privatePath + " cannot be read");
    return pin;
  }
  if (readPublic(source.publicDir, kCertificateFile, pem, publicProblem)) {
    const std::string pin = orvane::certificatePin(pem);
    if (!pin.empty()) return pin;
    // The read succeeded and left publicProblem empty, so the reason is filled in for the message
    // below.
    publicProblem = source.publicDir + "/" + kCertificateFile + " (not a certificate)";
  }
  throw ApiAccessError(
      "Cannot check that the local API is orvane-service's, so the API key is "
      "not sent: no certificate to check it with: " +
      privateProblem + ", " + publicProblem);
}

}  // namespace

ApiAccessSource ApiAccessSource::fromEnvironment() {
  ApiAccessSource source;
  // Tests for the variable itself: one set to nothing still becomes the key and is refused by
  // checkedKey, instead of falling back to the key file.
  if (std::getenv(kAuthKeyVariable)) source.authKey = environment(kAuthKeyVariable);
  const std::string stateDir = environment(kStateDirVariable);
  // Empty folder settings leave the defaults of ApiAccessSource in place.
  if (!stateDir.empty()) source.stateDir = stateDir;
  const std::string publicDir = environment(kPublicDirVariable);
  if (!publicDir.empty()) source.publicDir = publicDir;
  source.port = environment(kPortVariable);
  return source;
}

// The first failing step throws, so a caller never gets a partly filled result. With a key from
// the environment the key file is not opened. The state file's path is only composed here, so its
// absence does no harm.
ApiAccess loadApiAccess(const ApiAccessSource& source) {
  ApiAccess access;
  access.baseUrl = std::string("https://") + kApiHost + ":" + checkedPort(source.port) + "/";
  access.authKey = source.authKey ? checkedKey(*source.authKey, kAuthKeyVariable)
                                  : readKeyFile(source.stateDir + "/" + kAuthKeyFile);
  access.pinnedPublicKey = certificatePin(source);
  access.port = checkedPort(source.port);
  access.apiStateFile = source.publicDir + "/" + kApiStateFile;
  return access;
}

// Every failure gives "", as does a first line without the prefix. A first line "not up: port in
// use" gives "port in use".
std::string apiNotUpReason(const ApiAccess& access) {
  const auto slash = access.apiStateFile.rfind('/');
  if (slash == std::string::npos) return "";
  std::string text;
  std::string problem;
  if (!readPublic(access.apiStateFile.substr(0, slash), kApiStateFile, text, problem)) return "";
  // Without a newline find returns npos and the whole text is taken. Trimming also turns a bare
  // "not up: " into "not up:", which no longer matches the prefix and gives "".
  text = trimmed(text.substr(0, text.find('\n')));
  if (text.rfind(kNotUp, 0) != 0) return "";
  return text.substr(std::strlen(kNotUp));
}

const ApiAccess& apiAccess() {
  // Initialised on the first call; later changes to the environment go unnoticed. If loading
  // throws, nothing is stored and the next call tries again.
  static const ApiAccess access = loadApiAccess(ApiAccessSource::fromEnvironment());
  return access;
}

}  // namespace troubleshooting
