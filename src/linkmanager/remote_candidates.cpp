#include "linkmanager/remote_candidates.h"

#include <json/json.h>

#include <algorithm>

#include "runtime/json_utils.h"

namespace core {

namespace {

constexpr const char* kCandidatesMember = "Candidates";
constexpr const char* kLineMember = "candidate";
// What a kind whose connection has gathered nothing yet carries, as the engine writes it.
constexpr const char* kNothingYet = "null\n";

// The JSON object a text holds, or null when it holds none.
Json::Value objectIn(const std::string& text) {
  Json::Value value;
  std::string error;
  if (text.empty() || !JsonUtils::parseJson(text, value, error) || !value.isObject()) {
    return Json::Value();
  }
  return value;
}

bool isCandidateLine(const std::string& line) {
  if (line.empty() || line.size() > RemoteCandidates::kMaxCandidateBytes) return false;
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

}  // namespace

const std::array<const char*, RemoteCandidates::kKinds> RemoteCandidates::kKindNames = {
    "P2P", "RELAY", "ATCP"};

void RemoteCandidates::addLine(Kind& kind, const std::string& line) {
  if (kind.lines.size() >= kMaxCandidates) return;
  if (std::find(kind.lines.begin(), kind.lines.end(), line) != kind.lines.end()) return;
  kind.lines.push_back(line);
}

RemoteCandidates RemoteCandidates::read(const std::string& text) {
  RemoteCandidates out;
  const Json::Value object = objectIn(text);
  if (object.isNull()) {
    if (text.size() <= kMaxOtherBytes) out.other_ = text;
    return out;
  }
  out.json_ = true;
  for (std::size_t index = 0; index < kKinds; ++index) {
    const Json::Value& member = object[kKindNames[index]];
    // A kind the text does not name stays unnamed; one named with anything but the text of
    // its candidates (the engine's "null" while it gathers, say) is named without candidates.
    if (!object.isMember(kKindNames[index])) continue;
    Kind& kind = out.kinds_[index];
    kind.named = true;
    if (!member.isString()) continue;
    const Json::Value list = objectIn(member.asString())[kCandidatesMember];
    if (!list.isArray()) continue;
    for (const Json::Value& entry : list) {
      if (kind.lines.size() >= kMaxCandidates) break;
      const Json::Value& line =
          entry.isObject() ? entry[kLineMember] : Json::Value::nullSingleton();
      if (line.isString() && isCandidateLine(line.asString())) addLine(kind, line.asString());
    }
  }
  return out;
}

void RemoteCandidates::add(const RemoteCandidates& more) {
  if (more.empty()) return;
  if (!json_ || !more.json_) {
    *this = more;
    return;
  }
  for (std::size_t index = 0; index < kKinds; ++index) {
    const Kind& added = more.kinds_[index];
    if (!added.named) continue;
    Kind& held = kinds_[index];
    held.named = true;
    for (const std::string& line : added.lines) addLine(held, line);
  }
}

std::string RemoteCandidates::text() const {
  if (!json_) return other_;
  Json::Value object(Json::objectValue);
  for (std::size_t index = 0; index < kKinds; ++index) {
    const Kind& kind = kinds_[index];
    if (!kind.named) continue;
    if (kind.lines.empty()) {
      object[kKindNames[index]] = kNothingYet;
      continue;
    }
    Json::Value list(Json::arrayValue);
    for (const std::string& line : kind.lines) {
      Json::Value entry(Json::objectValue);
      entry[kLineMember] = line;
      list.append(entry);
    }
    Json::Value candidates(Json::objectValue);
    candidates[kCandidatesMember] = list;
    object[kKindNames[index]] = JsonUtils::styledJson(candidates);
  }
  return JsonUtils::styledJson(object);
}

std::string RemoteCandidates::boundedDescriptions(const std::string& text) {
  const Json::Value object = objectIn(text);
  if (object.isNull()) return text.size() <= kMaxOtherBytes ? text : std::string();
  Json::Value kept(Json::objectValue);
  for (const char* name : kKindNames) {
    const Json::Value& member = object[name];
    if (member.isString() && member.asString().size() <= kMaxDescriptionBytes) {
      kept[name] = member;
    }
  }
  return JsonUtils::styledJson(kept);
}

}  // namespace core
