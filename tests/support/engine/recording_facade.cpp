/*
 * Records what the control dispatcher asks of its facade, what is delivered to the controller link
 * and what passes through spdlog's default logger. Facade commands go through Record, which stores
 * the call and then throws if the test listed that operation as failing. Commands that return data
 * first copy a preset message to their output, and those given a control keep just its transaction
 * id and leave it unanswered. The link and the log capture guard their lists with a mutex and
 * return copies, so a test can read while other threads add.
 */
#include "support/engine/recording_facade.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "engine/skiffen_control.h"
#include "runtime/sys_exception.h"

namespace skiffen::test {

// Stores the call before throwing, so a failed operation still shows in the list. Names in the
// failing set must match the operation string exactly. The list has no lock, so calls should come
// from one thread at a time.
void RecordingFacade::Record(const char* operation, const Json::Value& request, uint64_t id) {
  calls.push_back(Call{operation, request, id});
  if (failing.count(operation) != 0) throw SKIFFEN_EXCEPTION_NOERR(failureText);
}

void RecordingFacade::CreateTunnel(const Json::Value& request, Json::Value& out) {
  // The output is filled first, so it holds the message even when Record throws.
  out = message;
  Record("CreateTunnel", request);
}
void RecordingFacade::CreateLink(const Json::Value& request, SkiffenControl& control) {
  Record("CreateLink", request, control.GetTransactionId());
}
void RecordingFacade::InjectFrame(const Json::Value& request) { Record("InjectFrame", request); }
void RecordingFacade::QueryLinkStats(const Json::Value& request, Json::Value& out) {
  out = message;
  Record("QueryLinkStats", request);
}
void RecordingFacade::RemoveTunnel(const Json::Value& request) { Record("RemoveTunnel", request); }
void RecordingFacade::RemoveLink(const Json::Value& request) { Record("RemoveLink", request); }
void RecordingFacade::SendData(const Json::Value& request) { Record("SendData", request); }
// Not recorded, so this wiring step does not show up among the commands a test compares.
void RecordingFacade::SetControllerLink(QuonControllerLink*) {}
void RecordingFacade::UpdateStaticRoute(const Json::Value& request) {
  Record("UpdateStaticRoute", request);
}
void RecordingFacade::BlockLink(const Json::Value& request) { Record("BlockLink", request); }
void RecordingFacade::UpdateRules(const Json::Value& request) { Record("UpdateRules", request); }
void RecordingFacade::UpdateMetadata(const Json::Value& request) {
  Record("UpdateMetadata", request);
}
void RecordingFacade::TurnTest(const Json::Value& request, SkiffenControl& control) {
  Record("TurnTest", request, control.GetTransactionId());
}
void RecordingFacade::CancelTurnTest(const Json::Value& request) {
  Record("CancelTurnTest", request);
}
void RecordingFacade::UpdateLinkRoutes(const Json::Value& request) {
  Record("UpdateLinkRoutes", request);
}
void RecordingFacade::UpdateGwInterface(const Json::Value& request) {
  Record("UpdateGwInterface", request);
}
void RecordingFacade::SetDnsMapping(const Json::Value& request) {
  Record("SetDnsMapping", request);
}
void RecordingFacade::SetDnsAddress(const Json::Value& request) {
  Record("SetDnsAddress", request);
}
void RecordingFacade::SetNamedDestinations(const Json::Value& request) {
  Record("SetNamedDestinations", request);
}
void RecordingFacade::RemoveDnsMapping(const Json::Value& request) {
  Record("RemoveDnsMapping", request);
}
void RecordingFacade::GetDnsMapping(Json::Value& out) {
  out = message;
  // A null request marks an operation that takes none.
  Record("GetDnsMapping", Json::Value());
}
void RecordingFacade::ClearDnsMapping() { Record("ClearDnsMapping", Json::Value()); }
void RecordingFacade::NatTest(const Json::Value& request, SkiffenControl& control) {
  Record("NatTest", request, control.GetTransactionId());
}
void RecordingFacade::InjectIcmpResponse(const Json::Value& request) {
  Record("InjectIcmpResponse", request);
}

void RecordingLink::Deliver(const Json::Value& control) {
  // Throws before the envelope is stored, so a refused delivery does not appear in Delivered.
  if (throwOnDeliver) throw SKIFFEN_EXCEPTION_NOERR("link refuses");
  std::lock_guard<std::mutex> guard(mutex);
  delivered.push_back(control);
}

std::vector<Json::Value> RecordingLink::Delivered() const {
  std::lock_guard<std::mutex> guard(mutex);
  return delivered;
}

// The base sink holds its own mutex while sink_it_ runs, but Lines reads from outside it, so the
// list has a second mutex that both sides take.
struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;
  mutable std::mutex linesMutex;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> guard(linesMutex);
    // The payload is a view that is valid only during this call, so the text is copied. The
    // function name is null when a message was logged without a source location.
    lines.push_back(Line{msg.level, std::string(msg.payload.data(), msg.payload.size()),
                         msg.source.funcname ? msg.source.funcname : ""});
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink(std::make_shared<Sink>()) {
  auto logger = spdlog::default_logger();
  // The level is saved and lowered to trace, since the logger drops messages below its level
  // before they reach a sink.
  previousLevel = logger->level();
  logger->set_level(spdlog::level::trace);
  // The logger's sink list has no lock, so start and end a capture while no other thread is
  // logging.
  logger->sinks().push_back(sink);
}

LogCapture::~LogCapture() {
  auto logger = spdlog::default_logger();
  auto& sinks = logger->sinks();
  // Removes this capture's sink by pointer and leaves others alone. Nested captures must end in
  // reverse order for the first level to come back, and the default logger must be the same one as
  // at the start.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  logger->set_level(previousLevel);
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(sink->linesMutex);
  return sink->lines;
}

std::string LogCapture::All() const {
  std::string all;
  // Lines returns a copy, so the lock is not held while the text is joined.
  for (const auto& line : Lines()) all += line.text + "\n";
  return all;
}

}  // namespace skiffen::test
