#include "controller/controller_answer.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace core {

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

AnswerBounds boundsOf(std::size_t maxBytes, std::size_t maxNodes, std::size_t maxStringBytes) {
  AnswerBounds bounds;
  bounds.maxBytes = maxBytes;
  bounds.json = {maxNodes, maxStringBytes, 32};
  return bounds;
}

// Small answers: a login, a token, the push registration (with its certificate), an upload
// address, a relay's location, the device's own name.
AnswerBounds smallAnswer() { return boundsOf(1 * kMiB, 4096, 256 * kKiB); }

// The organisation's device list: one object per device, with its addresses, name, networks
// and state. A device of the organisation holds a few dozen values; the list as a whole is
// kept within a few tens of MB whatever its entries hold.
AnswerBounds deviceList() {
  AnswerBounds bounds = boundsOf(64 * kMiB, 4096, 64 * kKiB);
  bounds.listMembers = {"targetDevices", "devices"};
  bounds.maxEntries = kMaxOrganisationDevices;
  bounds.entry = {512, 4 * kKiB, 8};
  bounds.maxListNodes = 393216;  // 24 values a device on average
  bounds.maxListBytes = 16 * kMiB;
  return bounds;
}

const std::unordered_map<std::string, AnswerBounds>& boundsByName() {
  static const std::unordered_map<std::string, AnswerBounds> table = {
      {"login", smallAnswer()},
      {"renewToken", smallAnswer()},
      {"registerPush", smallAnswer()},
      {"getFqdn", smallAnswer()},
      {"setFqdn", smallAnswer()},
      {"requestFileUpload", smallAnswer()},
      {"requestRelayLocation", smallAnswer()},
      // One device with its candidates and relays.
      {"peerDiscovery", boundsOf(1 * kMiB, 8192, 64 * kKiB)},
      {"getTurnRoutes", boundsOf(4 * kMiB, 65536, 64 * kKiB)},
      // The organisation's settings, its networks and routes, its DNS and proxy settings.
      {"getMetadata", boundsOf(4 * kMiB, 65536, 256 * kKiB)},
      {"getTopology", boundsOf(8 * kMiB, 131072, 64 * kKiB)},
      {"getDnsConfiguration", boundsOf(8 * kMiB, 131072, 64 * kKiB)},
      {"getProxyConfiguration", boundsOf(4 * kMiB, 65536, 64 * kKiB)},
      // A name and two addresses for each device of the organisation.
      {"getHostnameConfiguration", boundsOf(8 * kMiB, 262144, 4 * kKiB)},
      {"requestAvailableDevices", deviceList()},
      // Used as text: the device's public address, and the release information (JSON read
      // by the version updater).
      {"getExternalIp", boundsOf(1 * kKiB, 0, 0)},
      {"getClientVersion", smallAnswer()},
  };
  return table;
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return i;
}

// Past the closing quote of the string whose opening quote is at i; npos when the text ends.
std::size_t stringEnd(std::string_view text, std::size_t i) {
  for (std::size_t j = i + 1; j < text.size();) {
    if (text[j] == '\\') {
      j += 2;
    } else if (text[j] == '"') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// Past the value that starts at i; npos when the text ends first or nests deeper than maxDepth.
// Only the structure is followed: the value's content is checked when it is read.
std::size_t valueEnd(std::string_view text, std::size_t i, unsigned maxDepth) {
  if (i >= text.size()) return std::string_view::npos;
  const char first = text[i];
  if (first == '"') return stringEnd(text, i);
  if (first == '{' || first == '[') {
    unsigned depth = 0;
    for (std::size_t j = i; j < text.size();) {
      const char c = text[j];
      if (c == '"') {
        j = stringEnd(text, j);
        if (j == std::string_view::npos) return j;
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > maxDepth) return std::string_view::npos;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
      ++j;
    }
    return std::string_view::npos;
  }
  std::size_t j = i;
  while (j < text.size() && text[j] != ',' && text[j] != '}' && text[j] != ']' && text[j] != ' ' &&
         text[j] != '\t' && text[j] != '\n' && text[j] != '\r') {
    ++j;
  }
  return j == i ? std::string_view::npos : j;
}

// Values in value, counting each member's name as one (as the bounds count them).
std::size_t countNodes(const Json::Value& value) {
  std::size_t count = 1;
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) count += 1 + countNodes(*it);
  } else if (value.isArray()) {
    for (const Json::Value& item : value) count += countNodes(item);
  }
  return count;
}

class ListReader {
 public:
  ListReader(const AnswerBounds& bounds, AnswerReading& reading)
      : bounds_(bounds), reading_(reading) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    writer_.reset(builder.newStreamWriter());
  }

  // Reads the entry whose text is item into list, or counts it passed over or folded.
  void take(std::string_view item, Json::Value& list) {
    if (list.size() >= bounds_.maxEntries || tried_ >= 4 * bounds_.maxEntries ||
        bytes_ + item.size() > bounds_.maxListBytes) {
      ++reading_.passedOver;
      return;
    }
    // The same text as a kept entry: folded without reading it again.
    if (keptTexts_.count(item) != 0) {
      ++reading_.folded;
      return;
    }
    ++tried_;
    Json::Value entry;
    std::string error;
    if (!readJson(std::string(item), entry, error, bounds_.entry)) {
      ++reading_.passedOver;
      return;
    }
    const std::size_t nodes = countNodes(entry);
    if (nodes_ + nodes > bounds_.maxListNodes) {
      ++reading_.passedOver;
      return;
    }
    // The same entry written otherwise (blanks, order of members).
    std::ostringstream canonical;
    writer_->write(entry, &canonical);
    if (!keptValues_.insert(canonical.str()).second) {
      ++reading_.folded;
      return;
    }
    keptTexts_.insert(item);
    nodes_ += nodes;
    bytes_ += item.size();
    list.append(std::move(entry));
  }

 private:
  const AnswerBounds& bounds_;
  AnswerReading& reading_;
  std::unique_ptr<Json::StreamWriter> writer_;
  std::unordered_set<std::string_view> keptTexts_;  // views into the answer's text
  std::unordered_set<std::string> keptValues_;
  std::size_t tried_ = 0;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

// Text of a listing answer's members besides its list, read together.
constexpr std::size_t kMaxListingRestBytes = 1 * kMiB;

// Past the list whose opening bracket is at i, each entry handed to reader; npos when the
// list is not JSON.
std::size_t readList(std::string_view text, std::size_t i, unsigned maxDepth, ListReader& reader,
                     Json::Value& list) {
  std::size_t j = skipSpace(text, i + 1);
  if (j < text.size() && text[j] == ']') return j + 1;
  for (;;) {
    const std::size_t itemEnd = valueEnd(text, j, maxDepth);
    if (itemEnd == std::string_view::npos) return itemEnd;
    reader.take(text.substr(j, itemEnd - j), list);
    j = skipSpace(text, itemEnd);
    if (j >= text.size()) return std::string_view::npos;
    if (text[j] == ']') return j + 1;
    if (text[j] != ',') return std::string_view::npos;
    j = skipSpace(text, j + 1);
  }
}

// Reads a listing answer, an object: the list member's entries one by one, the other members
// together under the answer's bounds.
bool readListing(std::string_view text, const AnswerBounds& bounds, Json::Value& out,
                 std::string& error, AnswerReading& reading) {
  error = "the answer is not a JSON object";
  std::size_t i = skipSpace(text, skipSpace(text, 0) + 1);  // past the opening brace
  std::string rest = "{";
  std::string listName;
  Json::Value list(Json::arrayValue);
  ListReader reader(bounds, reading);
  bool closed = i < text.size() && text[i] == '}';
  if (closed) ++i;
  while (!closed) {
    if (i >= text.size() || text[i] != '"') return false;
    const std::size_t keyEnd = stringEnd(text, i);
    if (keyEnd == std::string_view::npos) return false;
    const std::string_view key = text.substr(i + 1, keyEnd - i - 2);
    std::size_t at = skipSpace(text, keyEnd);
    if (at >= text.size() || text[at] != ':') return false;
    at = skipSpace(text, at + 1);
    std::size_t end;
    if (listName.empty() && at < text.size() && text[at] == '[' &&
        std::find(bounds.listMembers.begin(), bounds.listMembers.end(), key) !=
            bounds.listMembers.end()) {
      listName = std::string(key);
      // Entries deeper than their bound are passed over when read; the list is followed to
      // the reader's own depth bound.
      end = readList(text, at, kMaxJsonDepth, reader, list);
      if (end == std::string_view::npos) {
        error = "the answer's list is not JSON or nested too deep";
        return false;
      }
    } else {
      end = valueEnd(text, at, bounds.json.maxDepth);
      if (end == std::string_view::npos) return false;
      if (rest.size() + 1 + (end - i) > kMaxListingRestBytes) {
        error = "an answer with more than " + std::to_string(kMaxListingRestBytes) +
                " bytes besides its list";
        return false;
      }
      if (rest.size() > 1) rest += ',';
      rest.append(text.substr(i, end - i));
    }
    i = skipSpace(text, end);
    if (i >= text.size()) return false;
    if (text[i] == '}') {
      closed = true;
    } else if (text[i] != ',') {
      return false;
    }
    i = skipSpace(text, i + 1);
  }
  if (skipSpace(text, i) != text.size()) return false;
  error.clear();
  rest += '}';
  if (rest.size() > 2) {
    if (!readJson(rest, out, error, bounds.json)) return false;
  } else {
    out = Json::Value(Json::objectValue);
  }
  if (!listName.empty()) out[listName] = std::move(list);
  return true;
}

}  // namespace

const AnswerBounds& controllerAnswerBounds(const std::string& requestName) {
  static const AnswerBounds kSmall = smallAnswer();
  const auto& table = boundsByName();
  const auto found = table.find(requestName);
  return found == table.end() ? kSmall : found->second;
}

bool answerTextWithinBounds(const std::string& text, const AnswerBounds& bounds,
                            std::string& error) {
  if (text.size() > bounds.maxBytes) {
    error = "an answer of " + std::to_string(text.size()) + " bytes, more than the " +
            std::to_string(bounds.maxBytes) + " this request's answer may have";
    return false;
  }
  return bounds.json.maxNodes == 0 || withinJsonBounds(text, bounds.json, error);
}

bool readControllerAnswer(const std::string& text, const AnswerBounds& bounds, Json::Value& out,
                          std::string& error, AnswerReading* reading) {
  out = Json::Value();
  if (text.size() > bounds.maxBytes) return answerTextWithinBounds(text, bounds, error);
  const std::size_t start = skipSpace(text, 0);
  if (bounds.listMembers.empty() || start >= text.size() || text[start] != '{') {
    if (readJson(text, out, error, bounds.json)) return true;
    if (error.empty()) error = "the answer is empty";
    out = Json::Value();
    return false;
  }
  AnswerReading local;
  if (readListing(text, bounds, out, error, reading != nullptr ? *reading : local)) return true;
  out = Json::Value();
  return false;
}

}  // namespace core
