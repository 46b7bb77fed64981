#include "api/connection_history_module.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "runtime/actions/connection_history_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/state_file_recovery.h"

namespace core {

namespace {

constexpr std::uint64_t kDefaultMaxEvents = 500;

std::uint64_t configuredMaxEvents() {
  return static_cast<std::uint64_t>(Configuration::getInstance().integer(
      config::kConnectionHistory, config::kMaxHistoryDbEvents, kDefaultMaxEvents, 0, 1000000));
}

constexpr std::uint64_t kDefaultMaxBytes = 512 * 1024;

std::uint64_t configuredMaxBytes() {
  return static_cast<std::uint64_t>(
      Configuration::getInstance().integer(config::kConnectionHistory, config::kMaxHistoryDbBytes,
                                           kDefaultMaxBytes, 1, std::int64_t(1) << 30));
}

// The list's brackets and the line feed after it in the file.
constexpr std::size_t kListFraming = 3;

}  // namespace

void HistoryTexts::push(const Json::Value& event, std::uint64_t maxEvents, std::uint64_t maxBytes) {
  if (texts_.size() >= maxEvents && !texts_.empty()) dropOldest();
  std::string text = CoreUtils::styledJson(event);
  text.pop_back();  // the line feed: the list has one at its end
  text.shrink_to_fit();
  bytes_ += text.size() + 1;
  texts_.push_back(std::move(text));
  // The newest event always stays: a bounded event is far smaller than any sane byte bound.
  while (texts_.size() > 1 && bytes_ + kListFraming > maxBytes) dropOldest();
}

void HistoryTexts::dropOldest() {
  bytes_ -= texts_.front().size() + 1;
  texts_.pop_front();
  // A deque keeps the blocks its front has left until the next push needs one: the list's
  // slots stay within its count either way.
}

void HistoryTexts::clear() {
  texts_.clear();
  texts_.shrink_to_fit();
  bytes_ = 0;
}

std::string HistoryTexts::fileBody() const {
  std::string body;
  body.reserve(bytes_ + kListFraming);
  body += '[';
  for (const std::string& text : texts_) {
    if (body.size() > 1) body += ',';
    body += text;
  }
  body += "]\n";
  return body;
}

std::size_t HistoryTexts::heldBytes() const {
  std::size_t held = texts_.size() * sizeof(std::string);
  for (const std::string& text : texts_) {
    // Texts of up to 15 bytes live inside the string itself.
    if (text.capacity() > 15) held += text.capacity() + 1;
  }
  return held;
}

Json::Value ConnectionHistoryModule::boundedEvent(const Json::Value& event, int depth) {
  if (event.isString()) {
    const std::string text = event.asString();
    if (text.size() <= kMaxTextBytes) return event;
    return Json::Value(text.substr(0, kMaxTextBytes) + "... (" + std::to_string(text.size()) +
                       " bytes)");
  }
  if (!event.isArray() && !event.isObject()) return event;
  if (depth >= kMaxDepth) return Json::Value();
  Json::Value bounded(event.type());
  std::size_t count = 0;
  if (event.isArray()) {
    for (const Json::Value& item : event) {
      if (++count > kMaxMembers) break;
      bounded.append(boundedEvent(item, depth + 1));
    }
    return bounded;
  }
  for (const std::string& name : event.getMemberNames()) {
    if (++count > kMaxMembers) break;
    if (name.size() > kMaxTextBytes) continue;
    bounded[name] = boundedEvent(event[name], depth + 1);
  }
  return bounded;
}

ConnectionHistoryModule::ConnectionHistoryModule(CfxHandle* handle)
    : ControllerModule(handle, ModuleType::ConnectionHistory), maxEvents_(configuredMaxEvents()) {}

void ConnectionHistoryModule::initialize() {
  events_.clear();
  listed_ = false;
  const std::string path = CoreUtils::getFilePath(kFileName);
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) return;  // a first start: no history yet
  Json::Value loaded;
  // An unreadable file is set aside by the reader (never overwritten by the next event).
  if (CoreUtils::jsonFromDisk(kFileName, loaded, "the connection history starts empty") &&
      (loaded.isArray() || loaded.isNull())) {
    listed_ = loaded.isArray();
    // A smaller bound than the file was written with drops its oldest events at the next
    // append, one per append, so that a lowered setting does not empty the history at once.
    for (const Json::Value& event : loaded) {
      events_.push(event, std::numeric_limits<std::uint64_t>::max(), configuredMaxBytes());
    }
    return;
  }
  log(log_level::kError, "failed to read connection history db");
  if (!std::filesystem::exists(path, error)) return;
  // Read whole but of another shape: kept aside as well.
  StateFileRecovery::setAsideAndReport(path, "it holds no list of events",
                                       "the connection history starts empty");
}

void ConnectionHistoryModule::processCBT(CBTPtr& cbt) {
  if (cbt->getOpType() == CBT::RESPONSE) {
    freeCBT(cbt);
    return;
  }
  const int action = cbt->getRequest().getAction();
  switch (action) {
    case connection_history_action::kAppend:
      append(cbt->getRequest().getParams());
      cbt->setResponse(true);
      break;
    case connection_history_action::kFetchAll:
      cbt->setResponse(
          withLastUpdate(events_.events([](const Json::Value&) { return true; }), listed_), true);
      break;
    case connection_history_action::kFetchSince:
      cbt->setResponse(fetchSinceTime(cbt->getRequest().getParams()), true);
      break;
    case connection_history_action::kLastUpdate: {
      Json::Value answer(Json::objectValue);
      answer["lastUpdateTime"] = lastUpdateTime_;
      cbt->setResponse(answer, true);
      break;
    }
    case connection_history_action::kStatus:
      cbt->setResponse(true);
      break;
    case connection_history_action::kActionStats:
      replyActionStats(cbt);
      return;
    default:
      log(log_level::kError, "unknown request: ", action);
      unsupportedAction(cbt);
      return;
  }
  completeCBT(cbt);
}

void ConnectionHistoryModule::append(const Json::Value& event) {
  events_.push(boundedEvent(event), maxEvents_, configuredMaxBytes());
  listed_ = true;
  const std::string path = CoreUtils::getFilePath(kFileName);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  // A failure is said by the state-file writer, once, with its reason; the events stay in
  // memory and go to the file with the next one.
  (void)CoreUtils::styledTextToDisk(kFileName, events_.fileBody());
  lastUpdateTime_ = CoreUtils::getCurrentTime();
}

Json::Value ConnectionHistoryModule::fetchSinceTime(const Json::Value& params) const {
  const Json::Value& time = params["time"];
  if (!time.isString()) throw std::invalid_argument("fetchSinceTime: no \"time\" text given");
  // A "time" that cannot be read fails the request (the caller gets a status-false answer).
  const std::int64_t since = CoreUtils::parseTime(time.asString());
  return withLastUpdate(events_.events([since](const Json::Value& event) {
    try {
      return CoreUtils::parseTime(event["time_stamp"].asString()) > since;
    } catch (const std::exception&) {
      return false;  // an event whose time cannot be read is not "after" anything
    }
  }));
}

Json::Value ConnectionHistoryModule::withLastUpdate(const Json::Value& events,
                                                    bool emptyList) const {
  Json::Value answer(Json::objectValue);
  answer["lastUpdateTime"] = lastUpdateTime_;
  answer["events"] = events.empty() && !emptyList ? Json::Value() : events;
  return answer;
}

}  // namespace core
