/*
 * Checks how one JSON control envelope becomes a facade call, an answer on the controller link and
 * lines in the log. The fixture connects a dispatcher to a recording facade and a recording link;
 * a test sets what the facade returns or refuses, sends an envelope, and then reads back the
 * recorded calls, answers and log lines. One table drives a success run and a failure run for its
 * commands, and a second table drives envelopes that must not reach the facade. The remaining
 * tests cover the response part of an envelope, masking of credentials, and a dispatcher whose
 * facade or link is absent or throws.
 */
#include "engine/control_dispatch.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

#include "support/engine/recording_facade.h"

namespace skiffen {
namespace {

using test::LogCapture;
using test::RecordingFacade;
using test::RecordingLink;

// Writes a value on one line so that whole JSON trees can be compared as strings. JsonCpp keeps
// object members sorted by key, so the order in which a test set them does not matter: Success set
// before Message still gives {"Message":[],"Success":true}.
std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value parse(const std::string& text) { return testsupport::parseJson(text); }

// Builds a header the dispatcher accepts: version 6 and type SkiffenRequest. The reject cases
// below show that version 5 or the type "Request" is refused before the command is looked at.
Json::Value requestEnvelope(uint64_t id, const Json::Value& request) {
  Json::Value envelope;
  envelope["ORVANE"]["ProtocolVersion"] = 6;
  // The cast names JsonCpp's own 64-bit type, so the choice of Value constructor does not depend
  // on how the platform defines uint64_t.
  envelope["ORVANE"]["TransactionId"] = Json::UInt64(id);
  envelope["ORVANE"]["ControlType"] = "SkiffenRequest";
  envelope["ORVANE"]["Request"] = request;
  return envelope;
}

// GoogleTest builds a new fixture object for each test, so the facade and the link start without
// calls or answers from an earlier one.
class ControlDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch.SetDispatchInterface(&facade);
    dispatch.SetControllerLink(&link);
  }

  // Runs one command and returns the answers delivered during the call.
  std::vector<Json::Value> Send(const Json::Value& envelope) {
    dispatch(envelope);
    return link.Delivered();
  }

  RecordingFacade facade;
  RecordingLink link;
  // Declared after the facade and the link because it is given their addresses: members are
  // destroyed in reverse order, so the dispatcher goes before the objects it points to.
  ControlDispatch dispatch;
  LogCapture log;
};

// How a successful command is answered: kStatus with a fixed text, kData with the JSON the facade
// produced, kDeferred with nothing during the call. On failure the three kinds behave alike and
// give one answer at once.
enum class Kind { kStatus, kData, kDeferred };

// One row feeds both the success and the failure test, and its command is also the test's name, so
// it must be unique and made of characters GoogleTest allows in names.
struct CommandCase {
  const char* command;
  Kind kind;
  const char* success;  // status commands: the text answered on success
  // Compared in full with the answer, trailing space included; for data commands it must also be
  // the start of the log line.
  const char* failure;
  spdlog::level::level_enum failureLevel;
};

// The texts are expected exactly as they stand, even where they differ from the command's name:
// UpdateStaticRoute answers with "Add Static Routes" and CancelTurnTest with
// "CancelTurnSpeedTest". A changed wording in the dispatcher therefore needs the same change here.
// Failures are logged as warnings, except CreateTunnel at error and UpdateStaticRoute at info.
const CommandCase kCommands[] = {
    {"CreateTunnel", Kind::kData, "", "The CreateTunnel operation failed.", spdlog::level::err},
    {"CreateLink", Kind::kDeferred, "", "CreateLink failed.", spdlog::level::warn},
    {"InjectFrame", Kind::kStatus, "InjectFrame succeeded.", "InjectFrame failed.",
     spdlog::level::warn},
    {"QueryLinkStats", Kind::kData, "", "The QueryLinkStats operation failed. ",
     spdlog::level::warn},
    {"RemoveTunnel", Kind::kStatus, "The RemoveTunnel operation succeeded.",
     "The RemoveTunnel operation failed.", spdlog::level::warn},
    {"RemoveLink", Kind::kStatus, "The RemoveLink operation succeeded",
     "The RemoveLink operation failed.", spdlog::level::warn},
    {"SendData", Kind::kStatus, "The SendData operation succeeded.",
     "The SendData operation failed.", spdlog::level::warn},
    {"UpdateStaticRoute", Kind::kStatus, "The Add Static Routes operation completed successfully.",
     "The Add Static Routes operation failed.", spdlog::level::info},
    {"BlockLink", Kind::kStatus, "The BlockLink operation completed successfully.",
     "The BlockLink operation failed.", spdlog::level::warn},
    {"UpdateRules", Kind::kStatus, "The UpdateRules operation completed successfully.",
     "The UpdateRules operation failed.", spdlog::level::warn},
    {"UpdateMetadata", Kind::kStatus, "The UpdateMetadata operation completed successfully.",
     "The UpdateMetadata operation failed.", spdlog::level::warn},
    {"TurnTest", Kind::kDeferred, "", "TurnTest failed.", spdlog::level::warn},
    {"CancelTurnTest", Kind::kStatus, "The CancelTurnSpeedTest operation completed successfully.",
     "The CancelTurnSpeedTest operation failed.", spdlog::level::warn},
    {"UpdateLinkRoutes", Kind::kStatus, "The UpdateLinkRoutes operation completed successfully.",
     "The UpdateLinkRoutes operation failed.", spdlog::level::warn},
    {"UpdateGwInterface", Kind::kStatus, "The UpdateGwInterface operation completed successfully.",
     "The UpdateGwInterface operation failed.", spdlog::level::warn},
    {"SetDnsMapping", Kind::kStatus, "The SetDnsMapping operation completed successfully.",
     "The SetDnsMapping operation failed.", spdlog::level::warn},
    {"SetDnsAddress", Kind::kStatus, "The SetDnsAddress operation completed successfully.",
     "The SetDnsAddress operation failed.", spdlog::level::warn},
    {"RemoveDnsMapping", Kind::kStatus, "The RemoveDnsMapping operation completed successfully.",
     "The RemoveDnsMapping operation failed.", spdlog::level::warn},
    {"GetDnsMapping", Kind::kData, "", "The GetDnsMapping operation failed. ", spdlog::level::warn},
    {"ClearDnsMapping", Kind::kData, "", "The ClearDnsMapping operation failed. ",
     spdlog::level::warn},
    {"NatTest", Kind::kDeferred, "", "NatTest failed.", spdlog::level::warn},
    {"InjectIcmpResponse", Kind::kStatus, "InjectIcmpResponse succeeded.",
     "InjectIcmpResponse failed.", spdlog::level::warn},
};

class CommandTest : public ControlDispatchTest,
                    public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, SuccessIsAnsweredWithTheCommandsText) {
  const CommandCase& c = GetParam();
  // Set for every kind of command, so a status command that passed the facade's data on instead of
  // its own text would be noticed.
  facade.message = parse(R"([{"TunnelId":"t1","Map":[]}])");
  Json::Value request;
  request["Command"] = c.command;
  request["TunnelId"] = "t1";
  const auto answers = Send(requestEnvelope(77, request));

  ASSERT_EQ(facade.calls.size(), 1u);
  EXPECT_EQ(facade.calls[0].operation, c.command);
  if (c.kind == Kind::kDeferred) {
    EXPECT_TRUE(answers.empty()) << "a deferred command is answered by the facade later";
    // The facade must be given the id, because the later answer has to carry it to be matched with
    // its request.
    EXPECT_EQ(facade.calls[0].transactionId, 77u);
    return;
  }
  ASSERT_EQ(answers.size(), 1u);
  const Json::Value& header = answers[0]["ORVANE"];
  EXPECT_EQ(header["TransactionId"].asUInt64(), 77u);
  EXPECT_EQ(header["ControlType"].asString(), "SkiffenResponse");
  EXPECT_EQ(compact(header["Request"]), compact(request)) << "request part must stay unchanged";
  EXPECT_TRUE(header["Response"]["Success"].asBool());
  const std::string command = c.command;
  if (c.kind == Kind::kStatus) {
    EXPECT_EQ(header["Response"]["Message"].asString(), c.success);
  } else if (command == "ClearDnsMapping") {
    // ClearDnsMapping answers with an empty array although the facade's message was set to an
    // array with one element.
    EXPECT_EQ(compact(header["Response"]["Message"]), "[]");
  } else {
    EXPECT_EQ(compact(header["Response"]["Message"]), compact(facade.message));
  }
}

TEST_P(CommandTest, FailureIsAnsweredAndLoggedAtItsLevel) {
  const CommandCase& c = GetParam();
  facade.failing.insert(c.command);
  facade.failureText = "tunnel t9 is gone";
  // Leftover data that must not show up in the answer: the check below expects the failure text as
  // the whole message.
  facade.message = parse(R"({"partial":true})");
  Json::Value request;
  request["Command"] = c.command;
  request["TunnelId"] = "t9";
  const auto answers = Send(requestEnvelope(5, request));

  ASSERT_EQ(answers.size(), 1u) << "a failed command is answered at once, deferred or not";
  const Json::Value& header = answers[0]["ORVANE"];
  EXPECT_EQ(header["TransactionId"].asUInt64(), 5u);
  EXPECT_EQ(header["ControlType"].asString(), "SkiffenResponse");
  EXPECT_EQ(compact(header["Request"]), compact(request));
  EXPECT_FALSE(header["Response"]["Success"].asBool());
  EXPECT_EQ(header["Response"]["Message"].asString(), c.failure)
      << "the failure text replaces anything the facade wrote";

  // The reason for a person at the command's level; the control's text at debug alone.
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_EQ(lines[0].level, c.failureLevel);
  // The line is expected to come from the dispatcher's method named like the command, for example
  // skiffen::ControlDispatch::BlockLink.
  EXPECT_EQ(lines[0].function, std::string("skiffen::ControlDispatch::") + c.command);
  const std::string& text = lines[0].text;
  EXPECT_NE(text.find("tunnel t9 is gone"), std::string::npos) << text;
  // Searches for the member's name and not its value, since "t9" is rightly there as part of the
  // facade's failure text.
  EXPECT_EQ(text.find("TunnelId"), std::string::npos) << "no control data: " << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  if (c.kind == Kind::kData) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.failure, 0), 0u) << "data failures start with their text: " << text;
  }
  EXPECT_EQ(lines[1].level, spdlog::level::debug);
  // The spaces around the colon come from JsonCpp's indented output, unlike the form compact()
  // writes.
  EXPECT_NE(lines[1].text.find("\"TunnelId\" : \"t9\""), std::string::npos)
      << "control data: " << lines[1].text;
}

INSTANTIATE_TEST_SUITE_P(AllCommands, CommandTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.command); });

// A status answer writes Success and Message into the response object that came with the envelope,
// so its other members survive. The next test shows the opposite for data commands.
TEST_F(ControlDispatchTest, StatusAnswerKeepsOtherMembersOfTheReceivedResponse) {
  Json::Value envelope = requestEnvelope(3, parse(R"({"Command":"BlockLink"})"));
  envelope["ORVANE"]["Response"]["Extra"] = "kept";
  const auto answers = Send(envelope);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ORVANE"]["Response"]["Extra"].asString(), "kept");
}

TEST_F(ControlDispatchTest, DataAnswerReplacesTheReceivedResponse) {
  Json::Value envelope = requestEnvelope(3, parse(R"({"Command":"QueryLinkStats"})"));
  envelope["ORVANE"]["Response"]["Extra"] = "dropped";
  facade.message = parse("[]");
  const auto answers = Send(envelope);
  ASSERT_EQ(answers.size(), 1u);
  // Comparing the whole object proves that exactly two members are left and Extra is gone.
  EXPECT_EQ(compact(answers[0]["ORVANE"]["Response"]), R"({"Message":[],"Success":true})");
}

// The envelope does carry a TunnelId, yet the facade must be handed a null value instead of the
// request.
TEST_F(ControlDispatchTest, GetDnsMappingReadsNoRequest) {
  Send(requestEnvelope(3, parse(R"({"Command":"GetDnsMapping","TunnelId":"ignored"})")));
  ASSERT_EQ(facade.calls.size(), 1u);
  EXPECT_TRUE(facade.calls[0].request.isNull());
}

// An envelope that must not lead to a facade call. Answered cases need TransactionId 12, because
// the test compares the answer's id with that number.
struct RejectCase {
  const char* name;
  const char* envelope;
  bool answered;
  const char* answerText;  // prefix of the answer's "Message"
  const char* logText;     // part of the warning; empty: nothing logged
};

class RejectTest : public ControlDispatchTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, BrokenControlsAreLoggedAndAnsweredWhenTheyCanBe) {
  const RejectCase& c = GetParam();
  const auto answers = Send(parse(c.envelope));
  EXPECT_TRUE(facade.calls.empty());
  // An answer needs a readable id and an envelope that is not itself a response. NoReadableId
  // carries the id as the text "12" and BrokenResponse has the type SkiffenResponse, so both are
  // logged but get no answer.
  if (c.answered) {
    ASSERT_EQ(answers.size(), 1u);
    const Json::Value& header = answers[0]["ORVANE"];
    EXPECT_EQ(header["TransactionId"].asUInt64(), 12u);
    EXPECT_EQ(header["ControlType"].asString(), "SkiffenResponse");
    EXPECT_FALSE(header["Response"]["Success"].asBool());
    EXPECT_EQ(header["Response"]["Message"].asString().rfind(c.answerText, 0), 0u)
        << header["Response"]["Message"].asString();
  } else {
    EXPECT_TRUE(answers.empty());
  }
  // One warning in words; the envelope and the place of a throw at debug alone.
  std::vector<std::decay_t<decltype(log.Lines()[0])>> lines;
  // Debug lines are left out here, because the envelope may be written at that level besides the
  // one warning.
  for (const auto& line : log.Lines()) {
    if (line.level >= spdlog::level::info) lines.push_back(line);
  }
  if (std::string(c.logText).empty()) {
    // Looks at the unfiltered log, so a dropped response may not leave even a debug line.
    EXPECT_TRUE(log.Lines().empty()) << log.All();
    return;
  }
  ASSERT_EQ(lines.size(), 1u) << log.All();
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text.find("Exception@"), std::string::npos) << lines[0].text;
  // find_first_of matches any single character of the set, so one brace or line break is enough to
  // fail.
  EXPECT_EQ(lines[0].text.find_first_of("{}\n"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].function, "skiffen::ControlDispatch::operator ()");
  EXPECT_NE(lines[0].text.find(c.logText), std::string::npos) << lines[0].text;
}

// The first three cases have a valid header and a command that is unknown, absent or not text; the
// next three break the version or the type; the last four get no answer. Where "convert" is
// expected, the text comes from JsonCpp's conversion error, raised when a value of the wrong type
// is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectTest,
    ::testing::Values(
        RejectCase{
            "UnknownCommand",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":12,"ControlType":"SkiffenRequest","Request":{"Command":"Reboot"}}})",
            true, "Unknown control command \"Reboot\"",
            "An invalid Orvane control operation was received and discarded: "},
        RejectCase{
            "NoRequest",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":12,"ControlType":"SkiffenRequest"}})",
            true, "Unknown control command \"\"",
            "An invalid Orvane control operation was received and discarded: "},
        RejectCase{
            "CommandIsAnObject",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":12,"ControlType":"SkiffenRequest","Request":{"Command":{}}}})",
            true, "The control's command is unreadable: ", "convert"},
        RejectCase{
            "VersionFive",
            R"({"ORVANE":{"ProtocolVersion":5,"TransactionId":12,"ControlType":"SkiffenRequest","Request":{"Command":"BlockLink"}}})",
            true, "Invalid ORVANE protocol version in control header (5)",
            "Invalid ORVANE protocol version in control header (5)"},
        RejectCase{"BadControlType",
                   R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":12,"ControlType":"Request"}})",
                   true, "Invalid control type", "Invalid control type"},
        RejectCase{
            "VersionIsText",
            R"({"ORVANE":{"ProtocolVersion":"6","TransactionId":12,"ControlType":"SkiffenRequest"}})",
            true, "", "convert"},
        RejectCase{"NoHeader", R"({"Request":{"Command":"BlockLink"}})", false, "",
                   "the 'ORVANE' header is missing"},
        RejectCase{
            "NoReadableId",
            R"({"ORVANE":{"ProtocolVersion":5,"TransactionId":"12","ControlType":"SkiffenRequest"}})",
            false, "", "Invalid ORVANE protocol version"},
        RejectCase{
            "BrokenResponse",
            R"({"ORVANE":{"ProtocolVersion":5,"TransactionId":12,"ControlType":"SkiffenResponse"}})",
            false, "", "Invalid ORVANE protocol version"},
        RejectCase{
            "ResponseIsDroppedQuietly",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":12,"ControlType":"SkiffenResponse","Request":{"Command":"BlockLink"}}})",
            false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The warning names the command; the envelope (masked) is at debug.
TEST_F(ControlDispatchTest, UnknownCommandIsNamedAtWarningAndItsEnvelopeAtDebug) {
  Send(requestEnvelope(12, parse(R"({"Command":"Reboot"})")));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  // Compared in full, so the command's name is the only thing from the envelope in the warning.
  EXPECT_EQ(lines[0].text,
            "An invalid Orvane control operation was received and discarded: Reboot");
  EXPECT_EQ(lines[1].level, spdlog::level::debug);
  EXPECT_NE(lines[1].text.find("\"Command\" : \"Reboot\""), std::string::npos) << lines[1].text;
}

TEST_F(ControlDispatchTest, CredentialsNeverReachTheLog) {
  // Both commands are made to fail because a failure is what writes the control's text to the log.
  // Together with the unknown command below, this covers credentials inside an array, inside a
  // nested object and directly in the request.
  facade.failing = {"CreateLink", "TurnTest"};
  Send(requestEnvelope(1, parse(R"({"Command":"CreateLink","LinkId":"L1","TurnServers":[
      {"Address":"turn1:3478","User":"alice","Password":"pw-alice","Transport":"udp"}]})")));
  Send(requestEnvelope(2, parse(R"({"Command":"TurnTest","TestId":"T1",
      "turn":{"Address":"turn2:443","User":"bob","Password":"pw-bob"}})")));
  Send(requestEnvelope(3, parse(R"({"Command":"NoSuch","Password":"pw-carol","User":"carol"})")));
  const std::string all = log.All();
  for (const char* secret : {"alice", "pw-alice", "bob", "pw-bob", "carol", "pw-carol"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " logged:\n" << all;
  }
  // The address must still be readable. Without this check the test would also pass if no control
  // text had been logged at all.
  EXPECT_NE(all.find("turn1:3478"), std::string::npos) << all;
}

// Uses its own dispatcher with only the link set. The missing facade is reported with the
// command's usual failure text, so the controller sees an ordinary failed command.
TEST_F(ControlDispatchTest, WithoutFacadeCommandsFailInsteadOfCrashing) {
  ControlDispatch bare;
  bare.SetControllerLink(&link);
  bare(requestEnvelope(4, parse(R"({"Command":"UpdateRules"})")));
  const auto answers = link.Delivered();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ORVANE"]["Response"]["Message"].asString(),
            "The UpdateRules operation failed.");
}

TEST_F(ControlDispatchTest, NothingEscapesWhenTheLinkThrowsOrIsMissing) {
  link.throwOnDeliver = true;
  EXPECT_NO_THROW(dispatch(requestEnvelope(4, parse(R"({"Command":"BlockLink"})"))));
  ControlDispatch unlinked;
  unlinked.SetDispatchInterface(&facade);
  EXPECT_NO_THROW(unlinked(requestEnvelope(5, parse(R"({"Command":"BlockLink"})"))));
  // One call from each dispatcher: the command ran both times, although neither answer could be
  // delivered.
  EXPECT_EQ(facade.calls.size(), 2u);
}

}  // namespace
}  // namespace skiffen
