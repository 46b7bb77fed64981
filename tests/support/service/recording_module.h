// testsupport::RecordingModule: a stand-in for a module that is not built yet; it records every
// CBT it gets (and its start and stop calls) in memory and, when given a file, as JSON lines,
// and answers every request with status true.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/controller_module.h"

namespace testsupport {

class RecordingModule : public core::ControllerModule {
 public:
  // One line of the record: "event" is "initialize", "request", "response", "terminate" or
  // "cleanup"; CBTs add "action", "initiator", "params" and for responses "status" and "data".
  using Record = Json::Value;

  RecordingModule(core::CfxHandle* handle, int moduleType, std::string recordFile = "");

  void initialize() override;
  void processCBT(core::CBTPtr& cbt) override;
  void terminate() override;
  void cleanup() override;

  // Sends a request in this module's name; its answer is recorded as a "response".
  void send(int recipient, int action, const Json::Value& params);
  std::vector<Record> records() const;
  // Waits until some record (from the index `from` on) satisfies the predicate; that record,
  // or null after the time-out. The predicate runs under the record lock.
  Record waitFor(const std::function<bool(const Record&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 std::size_t from = 0);
  // Requests of `action` are recorded but left unanswered until releaseHeld() answers them
  // (status true), as a module busy with a long task would.
  void holdAnswers(int action);
  void releaseHeld();

 private:
  void record(Record entry);

  std::string recordFile_;
  mutable std::mutex mutex_;  // guards records_ and the record file
  std::condition_variable changed_;
  std::vector<Record> records_;
  int heldAction_ = -1;             // guarded by mutex_
  std::vector<core::CBTPtr> held_;  // guarded by mutex_
};

// The records of a record file, one JSON object per line.
std::vector<Json::Value> readRecordFile(const std::string& path);

}  // namespace testsupport
