// Fakes of every module the session talks to (Server, Push, LinkManager, Tap, Dns, UI,
// ConnectionHistory, VersionUpdater, Logger), built to the contracts the Core module relies
// on, on a real kernel, with scripted answers that a test may change or hold back.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// startCore's default argument destroys a std::unique_ptr<core::PacFile> in the caller.
#include "session/pac_file.h"
#include "support/runtime/test_modules.h"

namespace core {
class CoreModule;
class PacFile;
}  // namespace core

namespace orvane::test {

// One scripted answer: status and data (a JSON value, or a text through CBT::textValue).
struct FakeAnswer {
  bool status = true;
  Json::Value data;
  bool hold = false;  // keep the request unanswered until release()
};

class SessionFakes {
 public:
  using Script = std::function<FakeAnswer(const Json::Value& params)>;

  // Starts the fakes on a fresh kernel (Core is started by startCore). Core's secure storage
  // uses storageFile; an empty name gives a name of its own, so that the process-wide
  // preferences registry holds nothing from an earlier test. A restart passes the same name.
  // real: modules started from their factory instead of a fake (e.g. the real Server module);
  // overrides: configuration overrides set before any module starts.
  explicit SessionFakes(std::string storageFile = "",
                        std::map<int, core::FxLib::ModuleFactory> real = {},
                        const Json::Value& overrides = Json::Value());
  ~SessionFakes();

  // Sets how a fake answers one action.
  void script(int module, int action, Script answer);
  void script(int module, int action, bool status, const Json::Value& data);
  void scriptText(int module, int action, bool status, const std::string& text);
  void hold(int module, int action);

  // Answers the held requests of that action with the given answer, oldest first; returns
  // how many were answered.
  int release(int module, int action, bool status, const Json::Value& data);
  int heldCount(int module, int action);

  // pacFile: the proxy keeper Core uses; null gives Core its production keeper.
  core::CoreModule* startCore(std::unique_ptr<core::PacFile> pacFile = nullptr);
  const std::string& storageFile() const { return storageFile_; }
  RecordingModule* fake(int type) { return fakes_.at(type); }
  // Any started module's handle, real ones too.
  std::shared_ptr<core::CfxHandle> handle(int type) { return harness_.handle(type); }
  KernelHarness& harness() { return harness_; }

  // Sends a request to Core from the given fake (UI by default) and waits for its answer.
  // Returns the answer, or a Seen with action 0 when none came in time.
  Seen ask(int action, const Json::Value& params, int from = 6,
           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends without waiting; returns the tag.
  std::uint64_t send(int action, const Json::Value& params, int from = 6);
  // The answer to a request sent with send(), waiting at most timeout.
  Seen answerOf(std::uint64_t tag, int from = 6,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Requests a fake received for that action, in order.
  std::vector<Seen> requests(int module, int action);
  // Waits until the fake has received and handled (answered or held) count requests of that
  // action, so that a held one can be released right after.
  bool waitForRequests(int module, int action, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A barrier for "nothing more came" (flushThrough Core): once it returns true, every request
  // Core sent while handling what it received before the call has been handled by the fake
  // `module`, which also records a marker request of action kFlushAction.
  bool flush(int module, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every request received by any fake, in processing order, as "Module:action".
  std::vector<std::pair<std::string, Seen>> allRequests();

  // Default data used by the scripts.
  static Json::Value pushRegistration();
  static Json::Value topology();
  static std::string tunnelAnswer();

 private:
  void onRequest(RecordingModule& module, core::CBTPtr& cbt);

  std::string storageFile_;
  KernelHarness harness_;
  std::map<int, RecordingModule*> fakes_;
  std::mutex mutex_;
  std::map<std::pair<int, int>, Script> scripts_;
  std::map<std::pair<int, int>, std::vector<core::CBTPtr>> held_;
  // Requests each fake has answered or held; a fake records a request before its script
  // runs, so the record alone does not say the request is held yet.
  std::map<std::pair<int, int>, std::size_t> handled_;
  std::condition_variable handledChanged_;
};

}  // namespace orvane::test
