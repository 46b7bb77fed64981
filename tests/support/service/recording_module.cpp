/*
 * Turns life-cycle calls and CBTs into JSON records, kept in memory and optionally appended to a
 * file, and completes requests with status true unless their action is held. Every entry passes
 * through record(), which stamps the time and wakes waitFor(). One mutex covers the records, the
 * file writes and the held CBTs, so code that already has it must not call record() or records().
 */
#include "support/service/recording_module.h"

#include <fstream>

#include <spdlog/spdlog.h>

#include "runtime/cbt.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"

namespace testsupport {

RecordingModule::RecordingModule(core::CfxHandle* handle, int moduleType, std::string recordFile)
    : ControllerModule(handle, moduleType), recordFile_(std::move(recordFile)) {}

void RecordingModule::initialize() {
  Record entry;
  entry["event"] = "initialize";
  // What the command line and environment made of the configuration, for the option tests.
  const Json::Value config = (*core::Configuration::getInstance().snapshot());
  entry["ServerAddress"] = config["ServerConnection"]["ServerAddress"];
  entry["NoIpv6"] = config["LinkManager"]["NoIpv6"];
  record(entry);
}

void RecordingModule::terminate() {
  Record entry;
  entry["event"] = "terminate";
  record(entry);
}

void RecordingModule::cleanup() {
  spdlog::info("RecordingModule {} cleanup", core::moduleTypeName(getModuleType()));
  Record entry;
  entry["event"] = "cleanup";
  record(entry);
}

void RecordingModule::processCBT(core::CBTPtr& cbt) {
  Record entry;
  entry["action"] = cbt->getRequest().getAction();
  entry["initiator"] = static_cast<int>(cbt->getRequest().getInitiator());
  entry["params"] = cbt->getRequest().getParams();
  if (cbt->getOpType() == core::CBT::RESPONSE) {
    entry["event"] = "response";
    // A response CBT that carries no response object is recorded with status false and without
    // "data".
    entry["status"] = cbt->getResponse() && cbt->getResponse()->getStatus();
    if (cbt->getResponse()) entry["data"] = cbt->getResponse()->getData();
    record(entry);
    freeCBT(cbt);
    return;
  }
  entry["event"] = "request";
  record(entry);
  {
    // The check and the push share one lock with releaseHeld(): a request is either in held_
    // before the swap or finds heldAction_ already at -1 and is answered at once, so none is left
    // behind.
    std::lock_guard<std::mutex> lock(mutex_);
    if (cbt->getRequest().getAction() == heldAction_) {
      held_.push_back(cbt);
      return;
    }
  }
  cbt->setResponse(true);
  completeCBT(cbt);
}

void RecordingModule::holdAnswers(int action) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One action is held at a time. A second call replaces it, but CBTs held for the earlier action
  // stay in held_ until releaseHeld().
  heldAction_ = action;
}

void RecordingModule::releaseHeld() {
  std::vector<core::CBTPtr> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heldAction_ = -1;
    // Taking the list out lets the answers be completed without the mutex, so processCBT() can go
    // on recording meanwhile.
    held.swap(held_);
  }
  for (core::CBTPtr& cbt : held) {
    cbt->setResponse(true);
    completeCBT(cbt);
  }
}

void RecordingModule::send(int recipient, int action, const Json::Value& params) {
  sendCBT(recipient, action, params);
}

std::vector<RecordingModule::Record> RecordingModule::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

RecordingModule::Record RecordingModule::waitFor(const std::function<bool(const Record&)>& match,
                                                 std::chrono::milliseconds timeout,
                                                 std::size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  Record found;
  // The condition is tested before the first wait, so a record that is already there returns at
  // once. Each wake scans again from `from` and the lowest matching index wins.
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < records_.size(); ++i) {
      if (match(records_[i])) {
        found = records_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

void RecordingModule::record(Record entry) {
  // Monotonic time is the same clock in every process, so records of two modules can be ordered.
  entry["at"] = static_cast<Json::Int64>(std::chrono::steady_clock::now().time_since_epoch() /
                                         std::chrono::nanoseconds(1));
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recordFile_.empty()) {
    // The stream is opened for each record and closed at the end of this block, which flushes it,
    // so another process can read the record while this one still runs.
    std::ofstream out(recordFile_, std::ios::app);
    out << core::CoreUtils::styledJson(entry);
  }
  records_.push_back(std::move(entry));
  changed_.notify_all();
}

std::vector<Json::Value> readRecordFile(const std::string& path) {
  std::vector<Json::Value> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value value;
    std::string error;
    // A line that does not parse is skipped, so a last line that is only half written does no
    // harm; a file that cannot be opened gives an empty list.
    if (core::CoreUtils::parseJson(line, value, error)) records.push_back(value);
  }
  return records;
}

}  // namespace testsupport
