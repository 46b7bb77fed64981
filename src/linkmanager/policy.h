// policy::Policy: the access policy of a v2lan — when a link may exist (schedules on the
// system time-zone database), which device conditions its ends must meet, which services it
// may carry — with its JSON form and the three tests made with it.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/enums.h"

namespace policy {

// Lock time reported by a device without a secure screen saver.
inline constexpr std::int32_t kNoLockTime = 999999;

// What the device reports about itself; the input of the posture test.
struct PostureFacts {
  bool hasPassword = false;
  std::int32_t lockTime = kNoLockTime;  // seconds
  std::vector<AntivirusType> antivirusIds;
  bool mainDiskEncrypted = false;
  // False for a fact this machine could not tell (no user at the console, a disk that cannot be
  // queried): its value above is then the one that meets no requirement, and the device's own
  // answers say "unknown" rather than that value.
  bool passwordKnown = true;
  bool lockTimeKnown = true;
  bool diskKnown = true;
};

// One service a rule admits: a transport (IP protocol number) and a port range.
struct CustomNetworkService {
  std::int32_t portFrom = 0;
  std::int32_t portTo = 0;
  std::int32_t transportId = 0;
  std::string predefined = "None";
};

// One rule: the services a link may carry. A rule without custom services admits everything.
class NetworkServices {
 public:
  static NetworkServices fromJson(const Json::Value& json);
  Json::Value toJson() const;
  bool matches(std::int32_t transportId, std::int32_t port) const;

  std::vector<CustomNetworkService> customServices;
  std::vector<std::string> predefinedServices;  // names only; they play no part in matches
};

// One time window of a context, repeated by its recurrence.
class Schedule {
 public:
  // Whether the window admits `now` (seconds since 1970). Throws std::runtime_error when a zone
  // is not in the time-zone database and std::invalid_argument when a time text cannot be read.
  bool admits(std::int64_t now) const;

  std::string startTime;  // "%FT%T%z" text or milliseconds since 1970
  std::string startZone;
  std::string endTime;
  std::string endZone;
  std::int32_t period = 0;  // carried, not evaluated
  RecurrenceType type = RecurrenceType::NONE;
  std::set<int> weekDays;  // RecurrenceWeekDays values, SUNDAY 0 to SATURDAY 6
  std::string endDate;     // same forms as the times; empty: none
  std::int64_t count = 0;  // 0: none
};

// The conditions of one end of a link: schedules and device requirements.
class Context {
 public:
  static Context fromJson(const Json::Value& json);
  // JSON null for a context that is empty in every respect.
  Json::Value toJson() const;
  // True when one of the schedules admits `now`; throws as Schedule::admits.
  bool allowsAt(std::int64_t now) const;
  bool matchesPosture(const PostureFacts& facts) const;

  std::vector<Schedule> times;
  std::vector<std::string> locations;  // ISO country codes, carried only
  bool requirementsPresent = false;
  bool passwordRequired = false;
  std::int32_t lockTimeout = 0;  // seconds
  std::vector<AntivirusType> antivirusIds;
  bool diskEncryptionRequired = false;
};

class Policy {
 public:
  // Throws std::runtime_error for a week-day or recurrence name outside its table and the JSON
  // library's error for a member of the wrong type.
  static Policy fromJson(const Json::Value& json);
  Json::Value toJson() const;

  // The schedule test of the source context; never throws (a failure is logged and refuses).
  bool allow(std::int64_t now) const;
  bool allowsService(std::int32_t transportId, std::int32_t port) const;
  void swapContexts();
  void clearRules();

  std::vector<NetworkServices> rules;
  Context sourceContext;
  Context targetContext;
};

}  // namespace policy
