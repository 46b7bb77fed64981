// core::ApiAnswers: how the local API turns a module's CBT answer into an HTTP answer — the
// body kind and status codes per action — and how secrets are kept out of what it shows.
#pragma once

#include <json/json.h>

#include <string>

namespace core {

class ApiAnswers {
 public:
  enum class Kind {
    TextStatus,  // body: the data as text on success; failure code: the number the text starts with
    Text,        // body: the data as text; 200 or 500
    Styled,      // body: the data as styled JSON; 200 or 500
    NoContent,   // no body; 204 or 500
    Statistics,  // collected for /cbt_times
    Dropped,     // no HTTP answer
  };

  ApiAnswers() = delete;

  static Kind kindOf(int action);
  // The HTTP status a text-status answer starts with; 500 when the text does not start with a
  // number (leading blanks skipped) or the number is no HTTP status (100 to 599).
  static unsigned int statusFromText(const std::string& text);
  // True for answers that may carry link records (with TURN relay credentials).
  static bool carriesLinks(int action);

  // A copy with every non-empty text under a secret member name (JsonUtils::isSecretName,
  // plus "username" when withUserNames) replaced by "*********". The shape stays as it was:
  // numbers, booleans and empty texts are kept.
  static Json::Value maskSecrets(const Json::Value& value, bool withUserNames);
  // The text with the query part of every URL-like word ("?..." up to a blank) removed, so
  // that keys or tokens in query strings do not reach a log line.
  static std::string redactQueries(const std::string& text);
};

}  // namespace core
