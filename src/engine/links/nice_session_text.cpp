#include "engine/links/nice_session_text.h"

#include <sstream>

namespace skiffen {
namespace nicetext {

std::string LocalSdp(const char* generated, const std::string& fingerprint) {
  std::ostringstream text;
  text << (generated != nullptr ? generated : "") << kFingerprintLine << ' ' << fingerprint
       << "\r\n";
  return text.str();
}

std::string MaskCredentials(const std::string& sdp) {
  std::string out;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* key : {"a=ice-pwd:", "a=ice-ufrag:"}) {
      if (line.rfind(key, 0) == 0) {
        const bool cr = !line.empty() && line.back() == '\r';
        line = std::string(key) + "****" + (cr ? "\r" : "");
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string ForParsing(const std::string& remote) {
  std::string text;
  text.reserve(remote.size());
  for (size_t i = 0; i < remote.size(); ++i) {
    if (remote[i] == '\r' && i + 1 < remote.size() && remote[i + 1] == '\n') continue;
    text += remote[i];
  }
  return text;
}

bool PeerFingerprint(const std::string& remote, std::string& fingerprint) {
  bool found = false;
  size_t start = 0;
  while (start <= remote.size()) {
    size_t end = remote.find('\n', start);
    if (end == std::string::npos) end = remote.size();
    const std::string line = remote.substr(start, end - start);
    if (line.size() > 20 && line.find(kFingerprintLine) != std::string::npos) {
      const auto blank = line.find(' ');
      if (blank != std::string::npos) {
        const std::string value = line.substr(blank + 1);
        fingerprint = value.substr(0, value.find('\r'));
        found = true;
      }
    }
    start = end + 1;
  }
  return found;
}

std::string WithoutAttributePrefix(const std::string& line) {
  return line.size() > 2 ? line.substr(2) : line;
}

}  // namespace nicetext
}  // namespace skiffen
