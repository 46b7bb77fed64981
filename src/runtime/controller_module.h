// core::ControllerModule: the base of every module — the operations its handle drives, the CBT
// and event operations a module uses in its own name, per-action statistics and the module log.
// "Controller" in its name is the service's module framework; the organisation's controller
// (the server) is the Server module's peer, and the engine's "controller link" is the engine
// interface module (core::SkiffenInterface).
#pragma once

#include <json/json.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "runtime/cbt.h"
#include "runtime/enums.h"
#include "runtime/log_level.h"

namespace core {

class CfxHandle;

class ControllerModule {
 public:
  struct ActionStats {
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    std::uint64_t min = 4294967295ULL;
    std::uint64_t max = 0;
  };

  ControllerModule(CfxHandle* handle, int moduleType) : handle_(handle), moduleType_(moduleType) {}
  virtual ~ControllerModule() = 0;

  ControllerModule(const ControllerModule&) = delete;
  ControllerModule& operator=(const ControllerModule&) = delete;

  // Driven by the handle: initialize on the starting thread, processCBT on the workers,
  // timerMethod every timerInterval seconds on the timer thread, terminate at stop and cleanup
  // after the join. terminate and cleanup run once more when the handle is destroyed.
  virtual void initialize() {}
  virtual void processCBT(CBTPtr& cbt) { (void)cbt; }
  virtual int workerThreadCount() { return 1; }
  virtual void timerMethod() {}
  virtual int timerInterval() { return 0; }
  virtual void terminate() {}
  virtual void cleanup() {}
  // The two halves of splitRequestsAndAnswers.
  virtual void processRequest(CBTPtr& cbt, int action) {
    (void)action;
    unsupportedAction(cbt);
  }
  virtual void processResponse(CBTPtr& cbt, int action) { (void)cbt, (void)action; }

  int getModuleType() const { return moduleType_; }
  CfxHandle* getHandle() const { return handle_; }

  // CBT operations, all through the handle; "owned" CBTs stay the module's until freed.
  CBTPtr createCBT(int initiator, int recipient, int action, const Json::Value& params);
  CBTPtr createLinkedCBT(const CBTPtr& parent);
  CBTPtr sendCBT(int recipient, int action, const Json::Value& params);
  CBTPtr sendLinkedCBT(const CBTPtr& parent, int recipient, int action, const Json::Value& params);
  CBTPtr sendCBTDelayed(int recipient, int action, const Json::Value& params, int delayMs);
  void dispatchCBT(const CBTPtr& cbt);
  void completeCBT(const CBTPtr& cbt);
  // Answers a request with a status, or with a text and a status, and completes it.
  void answer(const CBTPtr& cbt, bool status);
  void answerText(const CBTPtr& cbt, const std::string& text, bool status);
  // Hands an answer's response to its parent, if it has one, and completes the parent.
  void passUp(const CBTPtr& answer);
  void freeCBT(CBTPtr& cbt);
  std::string newUuid();
  void unsupportedAction(const CBTPtr& cbt);
  // For a module that handles requests and answers in two switches: passes a request to
  // processRequest, an answer to one of its own requests to processResponse, each with its
  // action, and frees the answer afterwards unless the handler took it (left the pointer null).
  void splitRequestsAndAnswers(CBTPtr& cbt);

  void recordActionTime(int action, std::uint64_t ms);
  Json::Value getActionStats();
  void replyActionStats(const CBTPtr& cbt);

  // Events: error events to Core, named events to the Logger, history records to
  // ConnectionHistory. The answers come back as ordinary responses for processCBT to free.
  void sendErrorEvent(const std::string& errorId, int level, const std::string& message);
  void reportException(const std::string& errorId, const std::exception& e, int level,
                       const std::string& context);
  void sendNamedEvent(const std::string& name);
  void sendEvent(EventType type, const Json::Value& event);
  void sendConnectionEvent(const std::string& remoteIp, const std::string& linkId, EventType type,
                           const Json::Value& event);
  void sendTurnTestResults(const Json::Value& results);

  // Writes "<ModuleName>: arg1 arg2 ... " at level 1 debug, 2 info, 3 warning, 4 error. The
  // pieces are joined as a sentence's words: a blank between two, none after a piece that
  // ends with "(" and none before one that starts with ")", ";", "," or ".".
  // Nothing is built for a level the logger does not write: a piece that is costly to make
  // (a CBT, a JSON tree written out) is passed as the object itself or as a function that
  // makes its text, which runs only when the line is written.
  template <typename... Args>
  void log(int level, const Args&... args) const {
    const spdlog::level::level_enum spdLevel = toSpdLevel(level);
    if (spdLevel == spdlog::level::off || !spdlog::default_logger_raw()->should_log(spdLevel)) {
      return;
    }
    std::string line = moduleTypeName(moduleType_) + ": ";
    const std::size_t start = line.size();
    (appendLogPiece(line, start, args), ...);
    spdlog::default_logger_raw()->log(spdLevel, "{}", line);
  }

  // Adds one piece to a line that `log` builds: `line` ends with the blank after the last
  // piece (or is `start` long); the blank goes where a sentence has none.
  static void appendLogPiece(std::string& line, std::size_t start, const std::string& piece);
  template <typename T>
  static void appendLogPiece(std::string& line, std::size_t start, const T& value) {
    if constexpr (std::is_invocable_v<const T&>) {
      appendLogPiece(line, start, value());
    } else {
      std::ostringstream out;
      out << value;
      appendLogPiece(line, start, out.str());
    }
  }

  // The longest "msg" of an error event: Logger.MaxErrorEventLen, or its default when the
  // configured value is not a number from 0 to 4294967295.
  static std::uint32_t maxErrorEventLen();

 private:
  static spdlog::level::level_enum toSpdLevel(int level);
  Json::Value historyRecord(EventType type) const;

  CfxHandle* handle_;
  int moduleType_;
  std::mutex statsMutex_;  // guards actionStats_ (Server runs several workers)
  std::unordered_map<int, ActionStats> actionStats_;
};

}  // namespace core
