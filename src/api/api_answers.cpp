#include "api/api_answers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "runtime/core_utils.h"

namespace core {

namespace {

constexpr const char* kMask = "*********";
constexpr long kLowestStatus = 100;
constexpr long kHighestStatus = 599;

const std::unordered_map<int, ApiAnswers::Kind>& kinds() {
  using Kind = ApiAnswers::Kind;
  static const std::unordered_map<int, Kind> table = {
      // Core login, logout, automatic login; Logger clear; Server host name.
      {700, Kind::TextStatus}, {702, Kind::TextStatus}, {718, Kind::TextStatus},
      {6, Kind::TextStatus},   {206, Kind::TextStatus}, {5, Kind::Text},
      {9, Kind::Text},         {230, Kind::Text},       {304, Kind::Text},
      {123, Kind::Text},       {406, Kind::Text},       {505, Kind::Text},
      {512, Kind::Text},       {603, Kind::Text},       {704, Kind::Text},
      {707, Kind::Text},       {708, Kind::Text},       {721, Kind::Text},
      {725, Kind::Text},       {804, Kind::Text},       {902, Kind::Text},
      {905, Kind::Text},       {1003, Kind::Text},      {508, Kind::Styled},
      {710, Kind::Styled},     {723, Kind::Styled},     {726, Kind::Styled},
      {801, Kind::Styled},     {802, Kind::Styled},     {803, Kind::Styled},
      {904, Kind::Styled},     {1000, Kind::Styled},    {502, Kind::NoContent},
      {10, Kind::Statistics},  {126, Kind::Statistics}, {233, Kind::Statistics},
      {306, Kind::Statistics}, {514, Kind::Statistics}, {727, Kind::Statistics},
      {805, Kind::Statistics}, {908, Kind::Statistics}, {1004, Kind::Statistics},
  };
  return table;
}

Json::Value maskValue(const Json::Value& value, bool secret, bool withUserNames) {
  if (value.isString()) {
    return secret && !value.asString().empty() ? Json::Value(kMask) : value;
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const auto& element : value) copy.append(maskValue(element, secret, withUserNames));
    return copy;
  }
  if (!value.isObject()) return value;
  Json::Value copy(Json::objectValue);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string name = it.name();
    const bool named =
        JsonUtils::isSecretName(name) || (withUserNames && TextUtils::toLower(name) == "username");
    copy[name] = maskValue(*it, secret || named, withUserNames);
  }
  return copy;
}

}  // namespace

ApiAnswers::Kind ApiAnswers::kindOf(int action) {
  const auto it = kinds().find(action);
  return it == kinds().end() ? Kind::Dropped : it->second;
}

unsigned int ApiAnswers::statusFromText(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || number < kLowestStatus || number > kHighestStatus) {
    return 500;
  }
  return static_cast<unsigned int>(number);
}

bool ApiAnswers::carriesLinks(int action) {
  switch (action) {
    case 123:  // Tap status
    case 406:  // LinkManager addresses
    case 502:  // link deletion
    case 505:  // virtual link
    case 508:  // NAT test
    case 512:  // LinkManager status
    case 710:  // statistics
    case 723:  // info
    case 725:  // rules
      return true;
    default:
      return false;
  }
}

Json::Value ApiAnswers::maskSecrets(const Json::Value& value, bool withUserNames) {
  return maskValue(value, false, withUserNames);
}

std::string ApiAnswers::redactQueries(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inQuery = false;
  for (const char c : text) {
    if (inQuery && !std::isspace(static_cast<unsigned char>(c)) && c != '"' && c != '\'') continue;
    inQuery = false;
    if (c == '?') {
      out += "?<query removed>";
      inQuery = true;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace core
