/*
 * Turns a JSON envelope into a call on the engine facade by looking its command name up in a table
 * built once by the constructor. The table entry says how the command is answered: with a fixed
 * text, with JSON the facade fills in, or later by the facade itself. Exceptions carry failure:
 * the code that runs a command catches what the facade throws, logs it and sends the command's
 * failure text instead. Answers made here leave through Deliver, so the controller link and the
 * facade must both be set before requests arrive.
 */
#include "engine/control_dispatch.h"

#include <exception>
#include <memory>
#include <utility>

#include "engine/engine_log.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

using FacadeApi = SkiffenDispatchInterface;
using StatusOp = void (FacadeApi::*)(const Json::Value&);
using DeferredOp = void (FacadeApi::*)(const Json::Value&, SkiffenControl&);

// A command's failures are logged under the name of the command, as if each had its own handler.
std::string LogName(const char* command) {
  return std::string("skiffen::ControlDispatch::") + command;
}

// Success starts as false and RunData turns it to true only after the call has returned. The empty
// Message array matters for a call that writes nothing, such as ClearDnsMapping: its answer then
// carries [] and not a missing member.
Json::Value dataAnswer(bool withEmptyMessage) {
  Json::Value answer(Json::objectValue);
  answer["Success"] = false;
  if (withEmptyMessage) answer["Message"] = Json::Value(Json::arrayValue);
  return answer;
}

}  // namespace

// Fills the command table; the keys must equal the "Command" text of the requests exactly. The
// three helpers wrap differing facade signatures into one Call type, so the code that runs a
// command needs no knowledge of its arguments. emplace keeps the first entry, so a second
// registration under the same name would have no effect.
ControlDispatch::ControlDispatch() {
  using spdlog::level::err;
  using spdlog::level::info;
  using spdlog::level::warn;

  auto status = [this](const char* name, StatusOp op, std::string ok, std::string failed,
                       spdlog::level::level_enum level = warn) {
    Call call = [op](FacadeApi& f, SkiffenControl& c, Json::Value&) { (f.*op)(c.GetRequest()); };
    commands.emplace(name, Command{Kind::kStatus, LogName(name), std::move(call), std::move(ok),
                                   std::move(failed), level, Json::Value()});
  };
  // The facade also gets the control itself, since it has to answer through it. There is no
  // success text because RunDeferred sends nothing when the call returns normally.
  auto deferred = [this](const char* name, DeferredOp op, std::string failed) {
    Call call = [op](FacadeApi& f, SkiffenControl& c, Json::Value&) { (f.*op)(c.GetRequest(), c); };
    commands.emplace(name, Command{Kind::kDeferred, LogName(name), std::move(call), std::string(),
                                   std::move(failed), warn, Json::Value()});
  };
  // The call receives the answer object as its third argument and writes into its "Message"
  // member; the initial value is what that object holds beforehand.
  auto data = [this](const char* name, Call call, std::string failed, Json::Value initial,
                     spdlog::level::level_enum level = warn) {
    commands.emplace(name, Command{Kind::kData, LogName(name), std::move(call), std::string(),
                                   std::move(failed), level, std::move(initial)});
  };

  // Starts from an empty object without Success, which makes no difference to the controller:
  // RunData sets that member on both paths. A failure here is logged as an error, not as a
  // warning.
  data(
      "CreateTunnel",
      [](FacadeApi& f, SkiffenControl& c, Json::Value& a) {
        f.CreateTunnel(c.GetRequest(), a["Message"]);
      },
      "The CreateTunnel operation failed.", Json::Value(Json::objectValue), err);
  deferred("CreateLink", &FacadeApi::CreateLink, "CreateLink failed.");
  status("InjectFrame", &FacadeApi::InjectFrame, "InjectFrame succeeded.", "InjectFrame failed.");
  data(
      "QueryLinkStats",
      [](FacadeApi& f, SkiffenControl& c, Json::Value& a) {
        f.QueryLinkStats(c.GetRequest(), a["Message"]);
      },
      "The QueryLinkStats operation failed. ", dataAnswer(false));
  status("RemoveTunnel", &FacadeApi::RemoveTunnel,
         std::string("The RemoveTunnel operation ") + "succeeded.",
         std::string("The RemoveTunnel operation ") + "failed.");
  status("RemoveLink", &FacadeApi::RemoveLink, "The RemoveLink operation succeeded",
         "The RemoveLink operation failed.");
  status("SendData", &FacadeApi::SendData, std::string("The SendData operation ") + "succeeded.",
         std::string("The SendData operation ") + "failed.");
  // The last argument lowers the level at which a failure is logged; the answer still reports
  // Success as false.
  status("UpdateStaticRoute", &FacadeApi::UpdateStaticRoute,
         "The Add Static Routes operation completed successfully.",
         "The Add Static Routes operation failed.", info);
  status("BlockLink", &FacadeApi::BlockLink, "The BlockLink operation completed successfully.",
         "The BlockLink operation failed.");
  status("UpdateRules", &FacadeApi::UpdateRules,
         "The UpdateRules operation completed successfully.", "The UpdateRules operation failed.");
  status("UpdateMetadata", &FacadeApi::UpdateMetadata,
         "The UpdateMetadata operation completed successfully.",
         "The UpdateMetadata operation failed.");
  deferred("TurnTest", &FacadeApi::TurnTest, "TurnTest failed.");
  status("CancelTurnTest", &FacadeApi::CancelTurnTest,
         "The CancelTurnSpeedTest operation completed successfully.",
         "The CancelTurnSpeedTest operation failed.");
  status("UpdateLinkRoutes", &FacadeApi::UpdateLinkRoutes,
         "The UpdateLinkRoutes operation completed successfully.",
         "The UpdateLinkRoutes operation failed.");
  status("UpdateGwInterface", &FacadeApi::UpdateGwInterface,
         "The UpdateGwInterface operation completed successfully.",
         "The UpdateGwInterface operation failed.");
  status("SetDnsMapping", &FacadeApi::SetDnsMapping,
         "The SetDnsMapping operation completed successfully.",
         "The SetDnsMapping operation failed.");
  status("SetDnsAddress", &FacadeApi::SetDnsAddress,
         "The SetDnsAddress operation completed successfully.",
         "The SetDnsAddress operation failed.");
  status("SetNamedDestinations", &FacadeApi::SetNamedDestinations,
         "The SetNamedDestinations operation completed successfully.",
         "The SetNamedDestinations operation failed.");
  status("RemoveDnsMapping", &FacadeApi::RemoveDnsMapping,
         "The RemoveDnsMapping operation completed successfully.",
         "The RemoveDnsMapping operation failed.");
  data(
      "GetDnsMapping",
      [](FacadeApi& f, SkiffenControl&, Json::Value& a) { f.GetDnsMapping(a["Message"]); },
      "The GetDnsMapping operation failed. ", dataAnswer(true));
  data(
      "ClearDnsMapping", [](FacadeApi& f, SkiffenControl&, Json::Value&) { f.ClearDnsMapping(); },
      "The ClearDnsMapping operation failed. ", dataAnswer(true));
  deferred("NatTest", &FacadeApi::NatTest, "NatTest failed.");
  status("InjectIcmpResponse", &FacadeApi::InjectIcmpResponse, "InjectIcmpResponse succeeded.",
         "InjectIcmpResponse failed.");
}

// The callers run this before they change the control into a response, so the debug line shows it
// while it is still a request. Only RunData passes a failure text to put before the reason; the
// others pass an empty one.
void ControlDispatch::LogCommandFailure(const Command& command, const std::string& failure,
                                        const std::exception& e, const SkiffenControl& control) {
  // The reason at the command's level; the place of the throw and the control's (masked) text
  // at debug.
  SKIFFEN_LOG_AS(command.failureLevel, command.logName.c_str(), "{}{}", failure, ReasonText(e));
  SKIFFEN_LOG_AS(spdlog::level::debug, command.logName.c_str(), "{} Control Data={}",
                 OneLineText(e), SkiffenControl::MaskedText(control.ToJson()));
}

// Works in stages: parse the envelope, drop what is not a request, read the command name, look it
// up, run it. Each stage that can refuse a request logs and answers it there and returns. The
// outer catch is for what is left, such as an exception while an answer is built or delivered; it
// only logs, since a further attempt to answer could fail in the same way.
void ControlDispatch::operator()(const Json::Value& envelope) {
  try {
    std::unique_ptr<SkiffenControl> control;
    try {
      // Held by a pointer declared outside the inner try, so that the control outlives that block
      // while its construction is still covered by the handlers.
      control = std::make_unique<SkiffenControl>(envelope);
    } catch (const ControlFormatError& e) {
      // The reason's first line: a missing header's reason goes on with the envelope's text.
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::ControlDispatch::operator ()",
                  "an engine command was refused: {}", e.Reason().substr(0, e.Reason().find('\n')));
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::ControlDispatch::operator ()", "{}",
                  OneLineText(e));
      // The controller gets the whole reason, even where the warning above was cut to its first
      // line. No control exists at this point, so the answer is built from the raw envelope.
      AnswerMalformed(envelope, e.Reason());
      return;
    } catch (const std::exception& e) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::ControlDispatch::operator ()",
                  "an engine command was refused: {}", ReasonText(e));
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::ControlDispatch::operator ()", "{}",
                  OneLineText(e));
      AnswerMalformed(envelope, e.what());
      return;
    }
    if (control->GetControlType() != SkiffenControl::kRequest) return;  // answers are dropped

    std::string name;
    try {
      // The cast picks the const GetRequest, and a lookup in a const Json::Value does not add a
      // missing member. A missing command reads as "" and is refused below as unknown; an array or
      // object makes asString throw and is answered as unreadable.
      name = static_cast<const SkiffenControl&>(*control).GetRequest()["Command"].asString();
    } catch (const std::exception& e) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::ControlDispatch::operator ()",
                  "an engine command was refused: its command is unreadable: {}", ReasonText(e));
      AnswerFailure(*control, std::string("The control's command is unreadable: ") + e.what());
      return;
    }
    const auto found = commands.find(name);
    if (found == commands.end()) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::ControlDispatch::operator ()",
                  "An invalid Orvane control operation was received and discarded: {}", name);
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::ControlDispatch::operator ()", "{}{}{}{}",
                  "discarded: ", SkiffenControl::MaskedText(envelope),
                  "Exception=", "invalid map<K, T> key");
      AnswerFailure(*control, "Unknown control command \"" + name + "\"");
      return;
    }
    // The entry can be passed by reference because the table does not change after construction.
    Run(found->second, *control);
  } catch (const std::exception& e) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::ControlDispatch::operator ()",
                "an engine command could not be answered: {}", ReasonText(e));
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::ControlDispatch::operator ()", "{}",
                OneLineText(e));
  }
}

// There is no default case, so a new Kind needs its own case here; without one its requests would
// be neither run nor answered.
void ControlDispatch::Run(const Command& command, SkiffenControl& control) {
  switch (command.kind) {
    case Kind::kStatus:
      RunStatus(command, control);
      break;
    case Kind::kData:
      RunData(command, control);
      break;
    case Kind::kDeferred:
      RunDeferred(command, control);
      break;
  }
}

// Facade() is evaluated inside the try, so a request that comes before the engine is started gets
// the command's ordinary failure answer.
void ControlDispatch::RunStatus(const Command& command, SkiffenControl& control) {
  std::string message = command.success;
  bool success = true;
  try {
    // Status calls share the Call type with data commands but leave this argument alone.
    Json::Value unused;
    command.call(Facade(), control, unused);
  } catch (const std::exception& e) {
    // UpdateStaticRoute's line has no full stop; it is logged at info level.
    LogCommandFailure(command, "", e, control);
    message = command.failure;
    success = false;
  }
  // Setting a member on a JSON string, number or array throws, so anything but an object is
  // replaced first. An object is kept, and its other members go out with the answer.
  Json::Value& response = control.GetResponse();
  if (!response.isObject()) response = Json::Value(Json::objectValue);
  response["Message"] = message;
  response["Success"] = success;
  // The type must change before ToJson, or the answer would go out marked as a request.
  control.SetControlType(SkiffenControl::kResponse);
  Deliver(control.ToJson());
}

void ControlDispatch::RunData(const Command& command, SkiffenControl& control) {
  // A copy, because the command's entry serves every later request and must keep its initial
  // value.
  Json::Value answer = command.initialAnswer;
  try {
    command.call(Facade(), control, answer);
    answer["Success"] = true;
  } catch (const std::exception& e) {
    LogCommandFailure(command, command.failure, e, control);
    // Overwrites whatever the facade had put into Message before it threw, so no partial result is
    // sent as if it were the outcome.
    answer["Message"] = command.failure;
    answer["Success"] = false;
  }
  // Replaces the response as a whole, unlike RunStatus, which sets two members in it.
  control.GetResponse() = answer;
  control.SetControlType(SkiffenControl::kResponse);
  Deliver(control.ToJson());
}

// A normal return means that the facade has taken over the duty to answer, so nothing is sent. A
// facade method must therefore throw only before it has answered, or the controller gets two
// answers. The control belongs to operator() and is destroyed when that returns, so a later answer
// cannot rely on this reference.
void ControlDispatch::RunDeferred(const Command& command, SkiffenControl& control) {
  try {
    Json::Value unused;
    command.call(Facade(), control, unused);
  } catch (const std::exception& e) {
    LogCommandFailure(command, "", e, control);
    AnswerFailure(control, command.failure);
  }
}

// Does not log; each caller has logged the failure before it comes here.
void ControlDispatch::AnswerFailure(SkiffenControl& control, const std::string& text) {
  Json::Value& response = control.GetResponse();
  if (!response.isObject()) response = Json::Value(Json::objectValue);
  response["Message"] = text;
  response["Success"] = false;
  control.SetControlType(SkiffenControl::kResponse);
  Deliver(control.ToJson());
}

void ControlDispatch::AnswerMalformed(const Json::Value& envelope, const std::string& reason) {
  uint64_t id = 0;
  // Without an id the controller could not match an answer to its request, so none is sent and the
  // log entry is the only trace.
  if (!SkiffenControl::PeekTransactionId(envelope, id)) return;
  const Json::Value& header = envelope[SkiffenControl::kHeader];
  // An answer that the controller sent us is never answered, however broken it is.
  const Json::Value& type = header["ControlType"];
  // isString comes first because asString throws for an object or array. A missing or unreadable
  // type is not taken for an answer, so it still gets a reply.
  if (type.isString() && type.asString() == "SkiffenResponse") return;

  Json::Value answer(Json::objectValue);
  Json::Value& out = answer[SkiffenControl::kHeader];
  out["ProtocolVersion"] = Json::UInt(SkiffenControl::kProtocolVersion);
  out["TransactionId"] = Json::UInt64(id);
  out["ControlType"] = "SkiffenResponse";
  // Echoes the request as it came, or {} when there is none, so the answer has the member in
  // either case.
  out["Request"] = header.isMember("Request") ? header["Request"] : Json::Value(Json::objectValue);
  out["Response"]["Message"] = reason;
  out["Response"]["Success"] = false;
  Deliver(answer);
}

// Without a link the answer is dropped, not queued. The error line leaves its content out; the
// masked text appears only at debug level. Exceptions from the link are not caught here and end in
// the outer handler of operator().
void ControlDispatch::Deliver(const Json::Value& envelope) {
  if (controllerLink == nullptr) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::ControlDispatch::Deliver",
                "No controller link; an engine answer is dropped");
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::ControlDispatch::Deliver",
                "No controller link; answer dropped:\n{}", SkiffenControl::MaskedText(envelope));
    return;
  }
  controllerLink->Deliver(envelope);
}

// Throws where a null pointer would otherwise be used, which lets the Run methods treat an engine
// that is not started like any other failed call.
SkiffenDispatchInterface& ControlDispatch::Facade() {
  if (dispatch == nullptr) throw SKIFFEN_EXCEPTION_NOERR("The tunnel engine is not started");
  return *dispatch;
}

}  // namespace skiffen
