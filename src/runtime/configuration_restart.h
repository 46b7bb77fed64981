// core::SettingsRestart: the service's restart for settings that its modules read only when they
// start. Core decides when one is due (a metadata answer changed such a setting, and no login,
// logout or stop is under way); the process entry performs it (the orderly stop, then the same
// program again with the same arguments). A guard, kept in the state folder, stops a loop: a
// restart for the same start-only values within kLoopWindow of the last one is not made, nor
// more than kMostInWindow restarts within kLoopWindow, whatever their values. The same record
// keeps the time and cause of the last restart, which the started program shows.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace core {

class SettingsRestart {
 public:
  static constexpr const char* kStateFileName = "settings_restart.json";
  static constexpr std::chrono::seconds kLoopWindow{600};
  static constexpr unsigned kMostInWindow = 3;

  // Starts the orderly restart for the cause (the settings in words); false when it cannot be
  // made now (a stop is under way).
  using Handler = std::function<bool(const std::string& cause)>;
  // Installed by the process entry while its modules run; an empty handler removes it. A
  // request without a handler (a module run alone, in tests) is refused.
  static void setHandler(Handler handler);
  static bool request(const std::string& cause);

  // The start-only settings whose values differ between two effective configurations, with
  // their new values, for people: "UI.IdleTimeoutSeconds = 120 (local API), Dns.MaxPendingQueries
  // = 512 (DNS resolver)". A value whose member name marks a secret is masked, as in every log
  // line; a setting the new configuration leaves out reads "(default)".
  static std::string describeChanges(const Json::Value& before, const Json::Value& after);

  // A digest of the start-only settings' values in an effective configuration: two
  // configurations that a restart would bring into force alike have the same digest.
  static std::string digest(const Json::Value& configuration);

  // Whether a restart for the values with this digest may be made at nowSeconds (Unix time):
  // not when the state file names the same digest from less than kLoopWindow ago, nor when it
  // names kMostInWindow restarts within kLoopWindow. When it may, the digest, the time, the
  // cause and this process are written first, so that the next start knows of it.
  static bool allow(const std::string& digest, std::int64_t nowSeconds,
                    const std::string& stateFile = kStateFileName, const std::string& cause = "");

  // The last restart that this process made (it keeps its process id and start time across
  // the restart); none when the record names another process, or none.
  struct Made {
    std::int64_t time = 0;  // Unix time
    std::string cause;
  };
  static std::optional<Made> lastOfThisProcess(const std::string& stateFile = kStateFileName);
};

}  // namespace core
