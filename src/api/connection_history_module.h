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
#include "runtime/core_utils.h"

namespace core {

// The history's events as their one-line styled texts, oldest first, within a count and a
// byte bound. A text takes a few hundred bytes where the parsed event took some 2 KiB in small
// heap blocks, and the oldest goes without moving the others, so the history costs the memory
// of its file and no more, however many events passed through it.
class HistoryTexts {
 public:
  // Adds the event's text, dropping the oldest first when `maxEvents` are held, then the
  // oldest while the file would pass `maxBytes` (the newest always stays).
  void push(const Json::Value& event, std::uint64_t maxEvents, std::uint64_t maxBytes);
  void clear();
  bool empty() const { return texts_.empty(); }
  std::size_t size() const { return texts_.size(); }
  // The file's body: the list in styledJson's form.
  std::string fileBody() const;
  // Every event parsed, oldest first, those that `keep` accepts.
  template <typename Keep>
  Json::Value events(Keep keep) const {
    Json::Value list(Json::arrayValue);
    for (const std::string& text : texts_) {
      Json::Value event;
      std::string error;
      if (CoreUtils::parseJson(text, event, error) && keep(event)) list.append(std::move(event));
    }
    return list;
  }
  // The heap bytes the texts hold (their buffers and their slots in the list).
  std::size_t heldBytes() const;

 private:
  void dropOldest();

  std::deque<std::string> texts_;
  std::size_t bytes_ = 0;  // the bytes of the texts in the file: each text and its separator
};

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
  Json::Value fetchSinceTime(const Json::Value& params) const;
  // The answer of a fetch: "events" null when there are none, unless `emptyList`.
  Json::Value withLastUpdate(const Json::Value& events, bool emptyList = false) const;

  // Worker thread only.
  HistoryTexts events_;
  bool listed_ = false;  // a list was loaded or an event appended: the whole list is answered
  std::uint64_t maxEvents_;
  std::string lastUpdateTime_;
};

}  // namespace core
