// testsupport::ScriptedEngine: a stand-in for the tunnel engine behind core::SkiffenInterface.
// It records every control it is given and answers each command as the test scripted it: at
// once (inside the dispatcher call, on the caller's thread), later (from a thread of its own),
// or never; it can also send the engine's notifications.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/quon_controller_dispatch.h"
#include "engine/quon_controller_link.h"
#include "linkmanager/skiffen_interface.h"

namespace testsupport {

class ScriptedEngine : public core::EngineHost, public skiffen::QuonControllerDispatch {
 public:
  enum class When { kNow, kLater, kNever };

  // How one request is answered. `message` becomes the answer's "Message" (null: no member).
  struct Reply {
    When when = When::kNow;
    bool success = true;
    Json::Value message;
    std::chrono::milliseconds delay{0};  // kLater: wait this long before answering

    static Reply now(bool success, Json::Value message = Json::Value());
    static Reply later(bool success, Json::Value message = Json::Value(),
                       std::chrono::milliseconds delay = std::chrono::milliseconds(20));
    static Reply never();
  };

  // One control the engine was given.
  struct Received {
    std::uint64_t transactionId = 0;
    std::string command;
    Json::Value request;   // the control's "Request" object
    Json::Value envelope;  // the whole control
  };

  ScriptedEngine();
  ~ScriptedEngine() override;
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  // The standing reply of a command (default for every command: at once, Success true,
  // "Message" "The <Command> operation succeeded.").
  void script(const std::string& command, Reply reply);
  // A reply used once, before the standing one; several queue up in order.
  void scriptOnce(const std::string& command, Reply reply);
  // Computes the reply from the request (takes precedence over both above while set).
  void scriptWith(const std::string& command, std::function<Reply(const Received&)> fn);

  // Everything received so far, in order.
  std::vector<Received> received() const;
  std::vector<Received> received(const std::string& command) const;
  // Waits until the count-th control (1-based) of that command has come; the control, or a
  // Received with an empty command after the time-out.
  Received waitFor(const std::string& command, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits until no later answer or notification is left to deliver; false after the time-out.
  bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Answers a request by hand (for example one scripted kNever), from the calling thread.
  void answer(std::uint64_t transactionId, bool success, const Json::Value& message);
  // Delivers an engine notification {"Command": command, ...members} from a thread of the
  // engine, as the real engine does for CasUpdate, LinkStateChange and the like.
  void notify(const Json::Value& request);

  // EngineHost.
  void Start(skiffen::QuonControllerLink* link) override;
  void Shutdown() override;
  bool started() const;

  // QuonControllerDispatch.
  void operator()(const Json::Value& control) override;
  void SetControllerLink(skiffen::QuonControllerLink* link) override;

 private:
  struct Job {
    std::chrono::steady_clock::time_point due;
    Json::Value control;
  };

  Reply replyFor(const Received& received);
  void deliver(const Json::Value& control);
  void schedule(std::chrono::milliseconds delay, Json::Value control);
  void runJobs();
  static Json::Value responseEnvelope(std::uint64_t transactionId, bool success,
                                      const Json::Value& message);

  // Lock order: mutex_ is a leaf; it is never held while the controller link is called.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  skiffen::QuonControllerLink* link_ = nullptr;
  bool started_ = false;
  bool stopping_ = false;
  std::vector<Received> received_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> once_;
  std::map<std::string, std::function<Reply(const Received&)>> computed_;
  std::deque<Job> jobs_;
  bool delivering_ = false;  // the worker is inside a delivery
  std::thread worker_;       // answers kLater replies and notifications; joined by Shutdown
};

}  // namespace testsupport
