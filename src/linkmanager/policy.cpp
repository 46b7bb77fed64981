/*
 * Decides whether a policy admits a moment, a device's posture and a network service, and converts
 * policies from and to JSON. Policy::fromJson builds two contexts and a list of rules through the
 * nested converters, and the toJson methods write them back; that text is also the key under which
 * a failing policy is logged. Time checks run from Policy::allow or Context::allowsAt through the
 * schedules in turn to Schedule::admits, which compares wall-clock times in the schedule's zones.
 * The memory of logged failures is shared by all policies and guarded by a mutex.
 */
#include "linkmanager/policy.h"

#include <date/date.h>
#include <date/tz.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "runtime/json_utils.h"
#include "runtime/time_utils.h"

namespace policy {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kDaysPerCountUnit = 7;
// Distinct (policy, failure) pairs remembered as logged; past it the memory starts again.
constexpr std::size_t kReportedFailures = 256;

// True the first time this policy fails with this error. A policy is evaluated for every
// link on every tick: its failure is logged once, and again only when the policy changes.
bool firstReport(const std::string& policy, const std::string& error) {
  // Both statics are shared by all callers, so lookup and insert happen under one lock; two
  // threads that meet the same failure cannot both get true.
  static std::mutex mutex;
  static std::unordered_set<std::string> reported;
  const std::string key = policy + '\n' + error;
  std::lock_guard<std::mutex> lock(mutex);
  if (reported.count(key) != 0) return false;
  // Clearing keeps the set at 256 keys at most; the price is that a failure which still lasts is
  // logged once more afterwards.
  if (reported.size() >= kReportedFailures) reported.clear();
  reported.insert(key);
  return true;
}

// A moment as the clock on the wall of one zone shows it.
struct LocalTime {
  std::int64_t seconds = 0;  // local seconds since 1970 (UTC seconds + the zone's offset)
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekDay = 0;  // Sunday 0

  int timeOfDay() const { return (hour * 60 + minute) * 60 + second; }
};

// Division that rounds down where C++ rounds toward zero: floorDiv(-1, 86400) is -1, not 0.
// breakDown relies on it to keep the seconds within a day in 0..86399 for moments before 1970, so
// that local second -1 reads 23:59:59 of day -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Breaks a UTC moment down in a zone of the system's time-zone database. Throws
// std::runtime_error when the database has no such zone (also for an empty name).
LocalTime breakDown(std::int64_t utcSeconds, const std::string& zone) {
  const date::time_zone* tz = date::locate_zone(zone);
  const date::sys_seconds point{std::chrono::seconds{utcSeconds}};
  // The offset is the one in force at this very moment, so with daylight saving time a schedule's
  // start and the present can have different offsets in the same zone.
  const date::sys_info info = tz->get_info(point);
  LocalTime local;
  local.seconds = utcSeconds + info.offset.count();
  const std::int64_t days = floorDiv(local.seconds, kSecondsPerDay);
  const std::int64_t inDay = local.seconds - days * kSecondsPerDay;
  local.hour = static_cast<int>(inDay / 3600);
  local.minute = static_cast<int>(inDay / 60 % 60);
  local.second = static_cast<int>(inDay % 60);
  // 1970-01-01 was a Thursday (4).
  local.weekDay = static_cast<int>(((days % 7) + 7 + 4) % 7);
  return local;
}

// A JSON null counts as absent. isObject has to come first, because jsoncpp raises an error when a
// string, number or array is asked for a member.
bool present(const Json::Value& object, const char* key) {
  return object.isObject() && object.isMember(key) && !object[key].isNull();
}

// Reads one element of "times"; false when it has no start or no end time.
bool readSchedule(const Json::Value& t, Schedule& schedule) {
  // On a const value a missing member reads as null and null as an empty string, so an absent
  // start or end ends up in the emptiness test below.
  const std::string start = t["start"]["dateTime"].asString();
  const std::string end = t["end"]["dateTime"].asString();
  if (start.empty() || end.empty()) return false;
  schedule.startTime = start;
  schedule.startZone = t["start"]["tz"].asString();
  schedule.endTime = end;
  schedule.endZone = t["end"]["tz"].asString();
  if (!present(t, "recurrence")) return true;
  const Json::Value& recurrence = t["recurrence"];
  const Json::Value& cycle = recurrence["cycle"];
  for (const auto& day : cycle["weekDays"]) {
    // An unknown day name throws here, and the converters above this one do not catch it, so the
    // whole parse fails. The integers are later compared with LocalTime::weekDay, so the enum has
    // to number its days from Sunday 0.
    schedule.weekDays.insert(RecurrenceWeekDays::_from_string(day.asString())._to_integral());
  }
  if (present(cycle, "type"))
    schedule.type = RecurrenceType::_from_string(cycle["type"].asString());
  schedule.period = cycle["period"].asInt();
  if (present(recurrence, "end")) {
    const Json::Value& end = recurrence["end"];
    schedule.endDate = end["date"].asString();
    if (present(end, "count")) schedule.count = end["count"].asInt64();
  }
  return true;
}

Json::Value writeSchedule(const Schedule& schedule) {
  Json::Value t(Json::objectValue);
  t["start"]["dateTime"] = schedule.startTime;
  t["start"]["tz"] = schedule.startZone;
  t["end"]["dateTime"] = schedule.endTime;
  t["end"]["tz"] = schedule.endZone;
  // Any one of these three causes the recurrence to be written; a period or week days alone do
  // not. readSchedule takes a missing recurrence as none.
  if (schedule.type != RecurrenceType::NONE || !schedule.endDate.empty() || schedule.count != 0) {
    Json::Value& recurrence = t["recurrence"];
    Json::Value& cycle = recurrence["cycle"];
    cycle["period"] = schedule.period;
    cycle["type"] = schedule.type._to_string();
    for (int day : schedule.weekDays) {
      cycle["weekDays"].append(RecurrenceWeekDays::_from_integral(day)._to_string());
    }
    // Written even when it stays empty: readSchedule then reads an empty date and leaves the count
    // untouched.
    Json::Value end(Json::objectValue);
    if (!schedule.endDate.empty()) end["date"] = schedule.endDate;
    if (schedule.count != 0) end["count"] = Json::Int64(schedule.count);
    recurrence["end"] = end;
  }
  return t;
}

bool contains(const std::vector<AntivirusType>& ids, AntivirusType id) {
  for (AntivirusType candidate : ids) {
    if (candidate == id) return true;
  }
  return false;
}

}  // namespace

// --- NetworkServices ---------------------------------------------------------------------

NetworkServices NetworkServices::fromJson(const Json::Value& json) {
  NetworkServices rule;
  for (const auto& c : json["customNetworkServices"]) {
    CustomNetworkService service;
    if (c.isMember("predefined")) service.predefined = c["predefined"].asString();
    service.transportId = c["transportId"].asInt();
    service.portTo = c["portTo"].asInt();
    service.portFrom = c["portFrom"].asInt();
    rule.customServices.push_back(std::move(service));
  }
  for (const auto& name : json["predefinedNetworkServices"]) {
    rule.predefinedServices.push_back(name.asString());
  }
  return rule;
}

Json::Value NetworkServices::toJson() const {
  Json::Value json(Json::objectValue);
  for (const auto& service : customServices) {
    Json::Value c(Json::objectValue);
    c["portFrom"] = service.portFrom;
    c["portTo"] = service.portTo;
    c["transportId"] = service.transportId;
    // "None" is left out, so fromJson finds no such member and keeps the field's default.
    if (service.predefined != "None") c["predefined"] = service.predefined;
    json["customNetworkServices"].append(c);
  }
  for (const auto& name : predefinedServices) json["predefinedNetworkServices"].append(name);
  return json;
}

// Custom services are alternatives, and one match is enough. The port range includes both ends, so
// 80 to 80 matches port 80 alone. A rule without custom services sets no limit on transport or
// port.
bool NetworkServices::matches(std::int32_t transportId, std::int32_t port) const {
  if (customServices.empty()) return true;
  for (const auto& service : customServices) {
    if (service.transportId == transportId && service.portFrom <= port && port <= service.portTo) {
      return true;
    }
  }
  return false;
}

// --- Schedule ----------------------------------------------------------------------------

bool Schedule::admits(std::int64_t now) const {
  // The present is seen in the start's zone, while the end is broken down in its own. An unknown
  // zone throws, which anyScheduleAdmits turns into a refusal.
  const LocalTime n = breakDown(now, startZone);
  LocalTime b = breakDown(core::TimeUtils::parseTime(startTime), startZone);
  LocalTime e = breakDown(core::TimeUtils::parseTime(endTime), endZone);

  // A window over midnight is turned on the clock until it starts at hour 0; only the time of
  // day is compared, so the shifted copies serve that comparison alone.
  LocalTime shiftedNow = n;
  // For 22:00 to 06:00, d is 2 and the window becomes 0:00 to 8:00. A present of 23:30 turns into
  // 1:30 and is inside; 12:00 turns into 14:00 and is outside.
  if (b.timeOfDay() > e.timeOfDay()) {
    const int d = 24 - b.hour;
    b.hour = 0;
    e.hour = (e.hour + d) % 24;
    shiftedNow.hour = (shiftedNow.hour + d) % 24;
  }
  // Both ends belong to the window: one that ends at 17:00:00 admits that second and refuses
  // 17:00:01.
  if (shiftedNow.timeOfDay() < b.timeOfDay() || shiftedNow.timeOfDay() > e.timeOfDay()) {
    return false;
  }
  if (type == RecurrenceType::NONE && endDate.empty() && count == 0) return true;

  if (!endDate.empty()) {
    // The end date is taken in the start's zone, as n is, so the two local second counts are
    // comparable. The moment of the end date itself still passes.
    const LocalTime last = breakDown(core::TimeUtils::parseTime(endDate), startZone);
    if (n.seconds > last.seconds) return false;
  }
  if (count > 0) {
    // The shift above changed hours only, so b.seconds is still the real start. One count is worth
    // seven days whatever the recurrence type: with a count of 2, 14 whole days since the start
    // pass and 15 do not.
    const std::int64_t days = floorDiv(n.seconds - b.seconds, kSecondsPerDay);
    if (days > kDaysPerCountUnit * count) return false;
  }
  switch (type) {
    case RecurrenceType::DAYS:
      return true;
    case RecurrenceType::WEEKDAYS:
      return weekDays.count(n.weekDay) != 0;
    default:
      // A schedule of type NONE that has an end date or a count also arrives here and is refused.
      return false;
  }
}

// --- Context -----------------------------------------------------------------------------

Context Context::fromJson(const Json::Value& json) {
  Context context;
  for (const auto& t : json["times"]) {
    Schedule schedule;
    // An element without a start or end time is dropped without an error, and the remaining ones
    // are still read.
    if (readSchedule(t, schedule)) context.times.push_back(std::move(schedule));
  }
  for (const auto& location : json["locations"]) {
    context.locations.push_back(location["isoCountryCode"].asString());
  }
  if (present(json, "screenSaver")) {
    // Set by the presence of the block, even if its values ask for nothing. matchesPosture and
    // toJson test this flag before they look at the fields.
    context.requirementsPresent = true;
    context.passwordRequired = json["screenSaver"]["hasPassword"].asBool();
    context.lockTimeout = json["screenSaver"]["lockTimeoutSec"].asInt();
  }
  // The index lookup reports an unknown name through its flag, where _from_string, used for the
  // recurrence, would throw.
  if (present(json, "antivirus") && present(json["antivirus"], "antivirusId")) {
    const auto found =
        AntivirusType::_from_string_index(json["antivirus"]["antivirusId"].asString());
    // A product outside the table adds no requirement.
    if (found.first)
      context.antivirusIds.push_back(
          AntivirusType::_from_integral(AntivirusType::_value_array[found.second]));
  }
  if (present(json, "diskEncryption")) {
    context.requirementsPresent = true;
    context.diskEncryptionRequired = json["diskEncryption"]["diskEncrypted"].asBool();
  }
  return context;
}

Json::Value Context::toJson() const {
  // A context without conditions becomes null instead of an object with empty lists; fromJson
  // turns null back into a context without conditions.
  if (times.empty() && locations.empty() && !requirementsPresent && antivirusIds.empty()) {
    return Json::Value();
  }
  Json::Value json(Json::objectValue);
  json["times"] = Json::Value(Json::arrayValue);
  for (const auto& schedule : times) json["times"].append(writeSchedule(schedule));
  json["locations"] = Json::Value(Json::arrayValue);
  for (const auto& location : locations) {
    Json::Value entry(Json::objectValue);
    entry["isoCountryCode"] = location;
    json["locations"].append(entry);
  }
  if (requirementsPresent) {
    if (passwordRequired || lockTimeout != 0) {
      json["screenSaver"]["hasPassword"] = passwordRequired;
      json["screenSaver"]["lockTimeoutSec"] = lockTimeout;
    }
    // Written even when false, so that reading it back sets requirementsPresent again when the
    // screenSaver block was left out.
    json["diskEncryption"]["diskEncrypted"] = diskEncryptionRequired;
  }
  // The format has room for one product and fromJson stores at most one; of a longer list, the
  // first is written.
  if (!antivirusIds.empty()) json["antivirus"]["antivirusId"] = antivirusIds.front()._to_string();
  return json;
}

namespace {

// Tries the schedules in order; one that cannot be evaluated refuses and leaves its reason in
// `error` (the first such reason), so a later schedule can still admit.
bool anyScheduleAdmits(const std::vector<Schedule>& times, std::int64_t now, std::string& error) {
  for (const auto& schedule : times) {
    try {
      if (schedule.admits(now)) return true;
    } catch (const std::exception& e) {
      if (error.empty()) error = e.what();
    }
  }
  return false;
}

}  // namespace

// Throws the first schedule's failure reason when no schedule admits, so a caller must be ready
// for std::runtime_error; a failure is dropped when another schedule admits. Unlike Policy::allow,
// an empty list of times gives false.
bool Context::allowsAt(std::int64_t now) const {
  std::string error;
  if (anyScheduleAdmits(times, now, error)) return true;
  if (!error.empty()) throw std::runtime_error(error);
  return false;
}

// The password, disk and antivirus conditions must all hold, but among the listed products one is
// enough, and the entry `any` is met by whichever product was detected. The lock time may equal
// the limit: with a limit of 300, 300 passes and 301 fails. The limit counts only when a password
// is required.
bool Context::matchesPosture(const PostureFacts& facts) const {
  if (requirementsPresent) {
    if (passwordRequired && (!facts.hasPassword || facts.lockTime > lockTimeout)) return false;
    if (diskEncryptionRequired && !facts.mainDiskEncrypted) return false;
  }
  if (antivirusIds.empty()) return true;
  for (AntivirusType id : antivirusIds) {
    if (id == AntivirusType::any ? !facts.antivirusIds.empty() : contains(facts.antivirusIds, id)) {
      return true;
    }
  }
  return false;
}

// --- Policy ------------------------------------------------------------------------------

Policy Policy::fromJson(const Json::Value& json) {
  Policy policy;
  policy.sourceContext = Context::fromJson(json["sourceContext"]);
  policy.targetContext = Context::fromJson(json["targetContext"]);
  for (const auto& rule : json["rules"]) policy.rules.push_back(NetworkServices::fromJson(rule));
  return policy;
}

Json::Value Policy::toJson() const {
  Json::Value json(Json::objectValue);
  for (const auto& rule : rules) json["rules"].append(rule.toJson());
  json["sourceContext"] = sourceContext.toJson();
  json["targetContext"] = targetContext.toJson();
  return json;
}

bool Policy::allow(std::int64_t now) const {
  // No schedules on the source side means no limit in time; the target context's schedules are not
  // consulted.
  if (sourceContext.times.empty()) return true;
  std::string error;
  // In the condition below firstReport has to stay last: it records the failure as logged, and its
  // key needs the whole policy as JSON text, which should not be built for each successful
  // evaluation.
  const bool admitted = anyScheduleAdmits(sourceContext.times, now, error);
  // A schedule that cannot be evaluated (unknown zone, unreadable time) refuses; the reason is
  // logged, never thrown out of the caller's tick.
  if (!admitted && !error.empty() && firstReport(core::JsonUtils::styledJson(toJson()), error)) {
    spdlog::warn("Policy allow exception {}", error);
  }
  return admitted;
}

// The rules are alternatives, so the first match settles it.
bool Policy::allowsService(std::int32_t transportId, std::int32_t port) const {
  if (rules.empty()) return true;
  for (const auto& rule : rules) {
    if (rule.matches(transportId, port)) return true;
  }
  return false;
}

// allow reads the source context alone, so after the swap it judges by the schedules that were the
// target's.
void Policy::swapContexts() { std::swap(sourceContext, targetContext); }

// With no rules allowsService answers true for any service, so this lifts the limits on services
// instead of refusing them all.
void Policy::clearRules() { rules.clear(); }

}  // namespace policy
