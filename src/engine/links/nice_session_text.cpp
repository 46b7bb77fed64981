/*
 * Builds and reads the texts an ICE link exchanges with its peer, and cuts descriptions and
 * candidates down to what the log may show. The functions keep no state; LocalSdp and
 * PeerFingerprint depend on the same kFingerprintLine, so changing it breaks the exchange with
 * peers that use the old text.
 */
#include "engine/links/nice_session_text.h"

#include <sstream>
#include <vector>

namespace skiffen {
namespace nicetext {

std::string LocalSdp(const char* generated, const std::string& fingerprint) {
  std::ostringstream text;
  // No line break is put between the two parts, so a non-empty `generated` has to end with its
  // own.
  text << (generated != nullptr ? generated : "") << kFingerprintLine << ' ' << fingerprint
       << "\r\n";
  return text.str();
}

std::string DescriptionSummary(const std::string& sdp) {
  std::size_t count = 0;
  for (std::size_t at = sdp.find("a=candidate:"); at != std::string::npos;
       at = sdp.find("a=candidate:", at + 1)) {
    ++count;
  }
  return std::to_string(count) + (count == 1 ? " candidate" : " candidates");
}

std::string CandidateKind(const std::string& candidate) {
  std::istringstream words(candidate);
  std::vector<std::string> list;
  std::string word;
  while (words >> word) list.push_back(word);
  // Stopping one word early keeps list[i + 1] in range; a text that ends in "typ" comes out as
  // "unreadable".
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] != "typ") continue;
    const std::string& type = list[i + 1];
    // The transport is the third word; only a known name is shown.
    const std::string transport = list.size() > 2 && (list[2] == "UDP" || list[2] == "TCP" ||
                                                      list[2] == "udp" || list[2] == "tcp")
                                      ? " " + list[2]
                                      : "";
    const bool known = type == "host" || type == "srflx" || type == "prflx" || type == "relay";
    return (known ? type : "other") + transport;
  }
  return "unreadable";
}

std::string ForParsing(const std::string& remote) {
  std::string text;
  text.reserve(remote.size());
  for (size_t i = 0; i < remote.size(); ++i) {
    // Only a CR directly before LF is dropped: "a\r\r\nb" becomes "a\r\nb", and a lone CR stays.
    if (remote[i] == '\r' && i + 1 < remote.size() && remote[i + 1] == '\n') continue;
    text += remote[i];
  }
  return text;
}

bool PeerFingerprint(const std::string& remote, std::string& fingerprint) {
  bool found = false;
  size_t start = 0;
  // With `<=`, an empty text or one ending in LF gets a last pass over an empty line, which
  // matches nothing.
  while (start <= remote.size()) {
    size_t end = remote.find('\n', start);
    if (end == std::string::npos) end = remote.size();
    const std::string line = remote.substr(start, end - start);
    if (line.size() > 20 && line.find(kFingerprintLine) != std::string::npos) {
      const auto blank = line.find(' ');
      if (blank != std::string::npos) {
        const std::string value = line.substr(blank + 1);
        // Without a CR, find gives npos and substr keeps the whole value.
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
