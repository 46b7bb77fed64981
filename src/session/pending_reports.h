// core::PendingReports: error events and the previous run's crash text that wait for the next
// login, kept on disk as integrity-protected state files until they have been sent.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

namespace core {

class PendingReports {
 public:
  static constexpr const char* kEventsFile = "./pendingErrorEvents.dat";
  static constexpr const char* kCrashFile = "./pendingCrashLog.dat";

  // Loads what an earlier run left; the files stay as they are until the reports are sent.
  void load();

  // Events kept at most; later ones are refused until the list has been sent.
  static constexpr std::size_t kMaxEvents = 100;

  // Appends an event and writes the whole list; false (nothing kept) when the list is full.
  bool addEvent(const Json::Value& event);
  // The waiting events, oldest first; the list and its file become empty.
  Json::Value takeEvents();
  const Json::Value& events() const { return events_; }

  // Keeps the crash text (memory and disk) until takeCrash.
  void setCrash(const std::string& text);
  // The waiting crash text ("" when none); it is forgotten, also on disk.
  std::string takeCrash();
  const std::string& crash() const { return crash_; }

 private:
  void saveEvents();

  Json::Value events_{Json::arrayValue};
  std::string crash_;
};

}  // namespace core
