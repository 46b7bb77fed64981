// core::ConnectionHistoryModule: the device's bounded connection history — link, block, TURN
// test, login and sleep events that other modules send — kept in an integrity-protected file
// so that it survives restarts, and answered to the local API's history queries.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "runtime/controller_module.h"

namespace core {

class ConnectionHistoryModule : public ControllerModule {
 public:
  static constexpr const char* kFileName = "logs/orvane_connection_history_db.json";

  explicit ConnectionHistoryModule(CfxHandle* handle);

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;

 private:
  // Bounds for what one event may bring (the texts of an event come partly from peers).
  static constexpr std::size_t kMaxTextBytes = 256;
  static constexpr std::size_t kMaxMembers = 64;
  static constexpr int kMaxDepth = 8;
  // The event with every text cut to kMaxTextBytes, every array and object to kMaxMembers
  // and nothing deeper than kMaxDepth.
  static Json::Value boundedEvent(const Json::Value& event, int depth = 0);

  void append(const Json::Value& event);
  void dropOldest();
  // Drops the oldest events while the file would hold more than MaxHistoryDbBytes.
  void trimToBytes();
  Json::Value fetchSinceTime(const Json::Value& params) const;
  Json::Value withLastUpdate(const Json::Value& events) const;

  // Worker thread only.
  Json::Value events_;  // oldest first; null until loaded or first appended
  std::uint64_t maxEvents_;
  std::deque<std::size_t> sizes_;  // the bytes of each event of events_ in the file
  std::size_t bytes_ = 0;          // their sum
  std::string lastUpdateTime_;
};

}  // namespace core
