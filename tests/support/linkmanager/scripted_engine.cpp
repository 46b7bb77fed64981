/*
 * Takes control messages through operator(), records them, picks a scripted reply and hands the
 * answer to the controller link. Immediate answers go out on the caller's thread, while delayed
 * answers and notifications wait in jobs_ for the worker that Start creates and Shutdown joins.
 * mutex_ guards the scripts, the record, the queue and the link pointer, and is released before
 * the link or a test's reply function is called. changed_ serves both sides: it wakes the worker
 * for new jobs, and waiting tests for new controls or an idle queue.
 */
#include "support/linkmanager/scripted_engine.h"

#include <utility>

#include "engine/skiffen_control.h"

namespace testsupport {

ScriptedEngine::Reply ScriptedEngine::Reply::now(bool success, Json::Value message) {
  return Reply{When::kNow, success, std::move(message), std::chrono::milliseconds(0)};
}

ScriptedEngine::Reply ScriptedEngine::Reply::later(bool success, Json::Value message,
                                                   std::chrono::milliseconds delay) {
  return Reply{When::kLater, success, std::move(message), delay};
}

ScriptedEngine::Reply ScriptedEngine::Reply::never() {
  return Reply{When::kNever, false, Json::Value(), std::chrono::milliseconds(0)};
}

ScriptedEngine::ScriptedEngine() = default;

// Destroying a std::thread that is still joinable ends the process, so the worker is joined here
// even if nobody called Shutdown.
ScriptedEngine::~ScriptedEngine() { Shutdown(); }

void ScriptedEngine::script(const std::string& command, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[command] = std::move(reply);
}

void ScriptedEngine::scriptOnce(const std::string& command, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  once_[command].push_back(std::move(reply));
}

void ScriptedEngine::scriptWith(const std::string& command,
                                std::function<Reply(const Received&)> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  computed_[command] = std::move(fn);
}

std::vector<ScriptedEngine::Received> ScriptedEngine::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<ScriptedEngine::Received> ScriptedEngine::received(const std::string& command) const {
  std::vector<Received> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : received_) {
    if (entry.command == command) out.push_back(entry);
  }
  return out;
}

// The record is searched from its start at each wake-up, so controls that came before the call
// count too. With A, B, A received, A with count 2 gives the third entry. A count of 0 matches
// nothing and waits out the time-out.
ScriptedEngine::Received ScriptedEngine::waitFor(const std::string& command, std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  Received found;
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& entry : received_) {
      if (entry.command == command && ++seen == count) {
        found = entry;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool ScriptedEngine::waitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The queue alone is not enough: the worker takes a job off before delivering it, and
  // delivering_ covers that gap. A job whose delay has not yet run out also counts as work left.
  return changed_.wait_for(lock, timeout, [&] { return jobs_.empty() && !delivering_; });
}

Json::Value ScriptedEngine::responseEnvelope(std::uint64_t transactionId, bool success,
                                             const Json::Value& message) {
  Json::Value response(Json::objectValue);
  if (!message.isNull()) response["Message"] = message;
  response["Success"] = success;
  Json::Value envelope;
  Json::Value& header = envelope[skiffen::SkiffenControl::kHeader];
  header["ProtocolVersion"] = skiffen::SkiffenControl::kProtocolVersion;
  header["TransactionId"] = Json::UInt64(transactionId);
  header["ControlType"] = "SkiffenResponse";
  header["Response"] = response;
  return envelope;
}

void ScriptedEngine::answer(std::uint64_t transactionId, bool success, const Json::Value& message) {
  deliver(responseEnvelope(transactionId, success, message));
}

void ScriptedEngine::notify(const Json::Value& request) {
  Json::Value envelope;
  Json::Value& header = envelope[skiffen::SkiffenControl::kHeader];
  header["ProtocolVersion"] = skiffen::SkiffenControl::kProtocolVersion;
  header["TransactionId"] = Json::UInt64(0);
  header["ControlType"] = "SkiffenRequest";
  header["Request"] = request;
  // Goes through the queue even without a delay, so the link is called from the worker and not
  // from the test's thread. Before the first Start it waits in the queue; after Shutdown it is
  // dropped.
  schedule(std::chrono::milliseconds(0), std::move(envelope));
}

void ScriptedEngine::Start(skiffen::QuonControllerLink* link) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = link;
    started_ = true;
    stopping_ = false;
    // A second Start while the worker runs only replaces the link; after Shutdown, which leaves
    // worker_ empty, it makes a new thread.
    if (!worker_.joinable()) worker_ = std::thread([this] { runJobs(); });
  }
  // Outside the lock, because a call back into SetControllerLink from here would wait on mutex_
  // forever.
  if (link != nullptr) link->SetDispatch(this);
}

void ScriptedEngine::Shutdown() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    started_ = false;
    link_ = nullptr;  // the module that owned the link may be gone after this
    jobs_.clear();
    // The thread is moved out so that it can be joined without the lock, which the worker needs in
    // order to see stopping_ and leave. A repeated Shutdown finds nothing to join. Calling it from
    // within a delivery by the worker would make the thread join itself, which fails.
    worker.swap(worker_);
  }
  changed_.notify_all();
  if (worker.joinable()) worker.join();
}

bool ScriptedEngine::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

void ScriptedEngine::SetControllerLink(skiffen::QuonControllerLink* link) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_ = link;
}

// Looks in a fixed order: a queued one-time reply first, then the computed one, then the standing
// one, then the default success. One-time replies are thus used up even while a function is set
// for the command.
ScriptedEngine::Reply ScriptedEngine::replyFor(const Received& received) {
  std::function<Reply(const Received&)> fn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto once = once_.find(received.command);
    if (once != once_.end() && !once->second.empty()) {
      Reply reply = std::move(once->second.front());
      once->second.pop_front();
      return reply;
    }
    auto computed = computed_.find(received.command);
    if (computed != computed_.end()) {
      // Copied so that it runs after the lock is released: the function may itself call received()
      // or script(), which take mutex_.
      fn = computed->second;
    } else {
      auto standing = standing_.find(received.command);
      if (standing != standing_.end()) return standing->second;
    }
  }
  if (fn) return fn(received);
  return Reply::now(true, "The " + received.command + " operation succeeded.");
}

void ScriptedEngine::operator()(const Json::Value& control) {
  // Reads the control as the real dispatcher does; a broken one is not answered.
  const skiffen::SkiffenControl parsed(control);
  Received received;
  received.transactionId = parsed.GetTransactionId();
  received.request = parsed.GetRequest();
  received.command = received.request["Command"].asString();
  received.envelope = control;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply is chosen, so a reply function finds the current control in
    // received(), and waitFor sees commands that get no answer.
    received_.push_back(received);
  }
  changed_.notify_all();
  const Reply reply = replyFor(received);
  switch (reply.when) {
    case When::kNow:
      // The link gets the answer before this call returns, so a caller must not hold a lock that
      // its own answer handling takes.
      deliver(responseEnvelope(received.transactionId, reply.success, reply.message));
      break;
    case When::kLater:
      schedule(reply.delay, responseEnvelope(received.transactionId, reply.success, reply.message));
      break;
    case When::kNever:
      break;
  }
}

void ScriptedEngine::deliver(const Json::Value& control) {
  skiffen::QuonControllerLink* link = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is copied under the lock and used after it. Shutdown waits for the worker only,
    // so a call to answer() on another thread must have ended before the link's owner goes away.
    link = link_;
  }
  if (link != nullptr) link->Deliver(control);
}

void ScriptedEngine::schedule(std::chrono::milliseconds delay, Json::Value control) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this check a late request could leave a job behind for the worker of a following
    // Start.
    if (stopping_) return;
    jobs_.push_back(Job{std::chrono::steady_clock::now() + delay, std::move(control)});
  }
  changed_.notify_all();
}

void ScriptedEngine::runJobs() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (jobs_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // The earliest job first; jobs of equal due time keep their order.
    auto next = jobs_.begin();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      // The strict comparison keeps the first of equals: with jobs due at 30, 10 and 10 ms, the
      // second is taken.
      if (it->due < next->due) next = it;
    }
    if (next->due > std::chrono::steady_clock::now()) {
      changed_.wait_until(lock, next->due);
      // The scan starts over after each wake-up, since a job with an earlier due time may have
      // been added meanwhile, or Shutdown may have begun.
      continue;
    }
    Json::Value control = std::move(next->control);
    // Removed before the lock is released: other threads may then add to or clear jobs_, which
    // would invalidate the iterator.
    jobs_.erase(next);
    // Read at delivery, not when the job was queued, so a link set in between receives it. Without
    // a link the job is silently discarded.
    skiffen::QuonControllerLink* link = link_;
    delivering_ = true;
    lock.unlock();
    if (link != nullptr) link->Deliver(control);
    lock.lock();
    delivering_ = false;
    // Wakes waitUntilIdle, whose condition can only become true once delivering_ is down again.
    changed_.notify_all();
  }
}

}  // namespace testsupport
