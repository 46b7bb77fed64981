/*
 * Checks how a control message, a JSON envelope with an 'ORVANE' header, is numbered, read,
 * refused, written back and shown in error texts. Input goes to a SkiffenControl as parsed JSON or
 * as text; the tests then look at its getters, at ToJson() or at the reason of the
 * ControlFormatError it throws. The rules for the envelope sit in one table that a single
 * parameterised test runs row by row. Default controls draw their ids from a counter shared by the
 * whole process, so the test that needs exact ids runs in a child process.
 */
#include "engine/skiffen_control.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

namespace skiffen {
namespace {

Json::Value parseControlJson(const std::string& text) { return testsupport::parseJson(text); }

// Compares JSON by its text, so 42 written as unsigned equals 42 parsed as signed.
std::string text(const Json::Value& value) {
  // With empty indentation the writer puts everything on one line. JsonCpp keeps object members
  // sorted by name, so the order in which they were set or parsed does not matter.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

TEST(SkiffenControlTest, FirstDefaultControlsOfAProcessAreNumberedFromOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with a fresh counter
  // The child can tell the parent its result through the exit code alone: 0 when the ids were 1
  // and 2, otherwise 1.
  EXPECT_EXIT(
      {
        SkiffenControl first;
        SkiffenControl second;
        std::exit(first.GetTransactionId() == 1 && second.GetTransactionId() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SkiffenControlTest, ConcurrentDefaultControlsNeverShareAnId) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // to an inner vector of its own without a lock.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(SkiffenControl().GetTransactionId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  // Sorting puts equal ids side by side, so one pass over neighbours finds a duplicate among the
  // 80000 ids, whichever threads drew them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
}

struct EnvelopeCase {
  const char* name;
  const char* text;
  // Empty: accepted. Otherwise the bare reason of the protocol error, or "json" for the
  // JSON library's own conversion error.
  const char* error;
  // Compared for accepted rows alone; refused rows carry 0 here and in controlType as filler.
  uint64_t transactionId;
  // 0 goes with "SkiffenRequest" and 1 with "SkiffenResponse".
  int32_t controlType;
};

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

// An accepted row is checked by its getters. A refused row must throw, and the type of the
// exception matters as much as the text: a protocol error and a conversion error of the JSON
// library may not stand in for each other.
TEST_P(EnvelopeTest, ReadsOrRefusesTheEnvelope) {
  const EnvelopeCase& c = GetParam();
  const Json::Value envelope = parseControlJson(c.text);
  if (std::string(c.error).empty()) {
    SkiffenControl control(envelope);
    EXPECT_EQ(control.GetTransactionId(), c.transactionId);
    EXPECT_EQ(control.GetControlType(), c.controlType);
    return;
  }
  try {
    SkiffenControl control(envelope);
    // FAIL() records the failure and returns from the test; it does not throw, so the handlers
    // below do not see it.
    FAIL() << "accepted, expected " << c.error;
  } catch (const ControlFormatError& e) {
    EXPECT_STRNE(c.error, "json") << "protocol error instead of library error: " << e.Reason();
    // rfind(x, 0) == 0 tests for a prefix. The reason may go on after the expected text, as the
    // missing header error does with the input it shows.
    EXPECT_EQ(e.Reason().rfind(c.error, 0), 0u) << e.Reason();
  } catch (const std::exception& e) {
    EXPECT_STREQ(c.error, "json") << "library error instead of protocol error: " << e.what();
  }
}

// The beginning of the reason; a line break and the masked input follow it.
const char* kHeaderError = "The control is invalid, the 'ORVANE' header is missing";

// An absent value reads as its zero: no version is reported as (0), no id is accepted as 0. An
// empty header counts as a missing one, whether it is {}, [] or null, while a header of text is a
// conversion error. A version of 6.0 passes as 6, but "6" does not. An id of -1 wraps to 2^64 - 1,
// the same value as the full unsigned 18446744073709551615 in the next row.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{
            "Request",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":7,"ControlType":"SkiffenRequest","Request":{"Command":"X"}}})",
            "", 7, 0},
        EnvelopeCase{
            "Response",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":8,"ControlType":"SkiffenResponse"}})",
            "", 8, 1},
        EnvelopeCase{"VersionAbsent",
                     R"({"ORVANE":{"TransactionId":1,"ControlType":"SkiffenRequest"}})",
                     "Invalid ORVANE protocol version in control header (0)", 0, 0},
        EnvelopeCase{"VersionFive",
                     R"({"ORVANE":{"ProtocolVersion":5,"ControlType":"SkiffenRequest"}})",
                     "Invalid ORVANE protocol version in control header (5)", 0, 0},
        EnvelopeCase{
            "VersionReal",
            R"({"ORVANE":{"ProtocolVersion":6.0,"TransactionId":3,"ControlType":"SkiffenRequest"}})",
            "", 3, 0},
        EnvelopeCase{"VersionText",
                     R"({"ORVANE":{"ProtocolVersion":"6","ControlType":"SkiffenRequest"}})", "json",
                     0, 0},
        EnvelopeCase{"HeaderEmpty", R"({"ORVANE":{}})", kHeaderError, 0, 0},
        EnvelopeCase{"HeaderAbsent", R"({"Other":{"ProtocolVersion":6}})", kHeaderError, 0, 0},
        EnvelopeCase{"HeaderNull", R"({"ORVANE":null})", kHeaderError, 0, 0},
        EnvelopeCase{"HeaderEmptyArray", R"({"ORVANE":[]})", kHeaderError, 0, 0},
        EnvelopeCase{"HeaderText", R"({"ORVANE":"x"})", "json", 0, 0},
        EnvelopeCase{"TopLevelArray", R"([1])", "json", 0, 0},
        EnvelopeCase{"TypeCase",
                     R"({"ORVANE":{"ProtocolVersion":6,"ControlType":"skiffenrequest"}})",
                     "Invalid control type", 0, 0},
        EnvelopeCase{"TypeAbsent", R"({"ORVANE":{"ProtocolVersion":6}})", "Invalid control type", 0,
                     0},
        EnvelopeCase{"TypeObject", R"({"ORVANE":{"ProtocolVersion":6,"ControlType":{}}})", "json",
                     0, 0},
        EnvelopeCase{"IdAbsent",
                     R"({"ORVANE":{"ProtocolVersion":6,"ControlType":"SkiffenRequest"}})", "", 0,
                     0},
        EnvelopeCase{
            "IdNegative",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":-1,"ControlType":"SkiffenRequest"}})",
            "", std::numeric_limits<uint64_t>::max(), 0},
        EnvelopeCase{
            "IdFullUnsigned",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":18446744073709551615,"ControlType":"SkiffenRequest"}})",
            "", std::numeric_limits<uint64_t>::max(), 0},
        EnvelopeCase{
            "IdText",
            R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":"5","ControlType":"SkiffenRequest"}})",
            "json", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SkiffenControlTest, AbsentPartsReadAsEmptyObjectsAndAreWrittenBack) {
  SkiffenControl control(parseControlJson(
      R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":4,"ControlType":"SkiffenRequest"}})"));
  // Compared with an empty object and not with null, which JsonCpp treats as a different value.
  EXPECT_EQ(control.GetRequest(), Json::Value(Json::objectValue));
  const Json::Value out = control.ToJson();
  EXPECT_EQ(out["ORVANE"]["Request"], Json::Value(Json::objectValue));
  EXPECT_EQ(out["ORVANE"]["Response"], Json::Value(Json::objectValue));
}

TEST(SkiffenControlTest, RoundTripKeepsHeaderAndPartsAndDropsOtherMembers) {
  const Json::Value in =
      parseControlJson(R"({"Extra":1,"ORVANE":{"ProtocolVersion":6,"TransactionId":99,
      "ControlType":"SkiffenResponse","Unknown":"x","Request":{"Command":"BlockLink","Block":true},
      "Response":{"Message":"m","Success":true}}})");
  const Json::Value out = SkiffenControl(in).ToJson();
  // The expectation is the input less one unknown member at each level: "Extra" beside the header
  // and "Unknown" inside it. All the rest, the Response with its own members included, must come
  // back.
  Json::Value expected = in;
  expected.removeMember("Extra");
  expected["ORVANE"].removeMember("Unknown");
  EXPECT_EQ(text(out), text(expected));
}

// The counterpart of a parsed control, which writes absent parts back as empty objects: here the
// members must be missing altogether.
TEST(SkiffenControlTest, DefaultControlWritesNoPartsUntilFilled) {
  SkiffenControl control;
  const Json::Value out = control.ToJson();
  EXPECT_FALSE(out["ORVANE"].isMember("Request"));
  EXPECT_FALSE(out["ORVANE"].isMember("Response"));
  EXPECT_EQ(out["ORVANE"]["ControlType"].asString(), "SkiffenRequest");
  EXPECT_EQ(out["ORVANE"]["ProtocolVersion"].asUInt(), 6u);
}

TEST(SkiffenControlTest, SetTransactionIdWritesHeaderAndRequest) {
  SkiffenControl control;
  control.SetTransactionId(42);
  // The whole text is compared, so the id must be the one member that the call adds to a request
  // that was empty before.
  EXPECT_EQ(text(control.GetRequest()), R"({"TransactionId":42})");
  EXPECT_EQ(control.ToJson()["ORVANE"]["TransactionId"].asUInt64(), 42u);
}

TEST(SkiffenControlTest, TextConstructorReadsTemplatesAndReportsParseFailures) {
  // Wrapped in std::string because a bare literal converts to Json::Value as readily as to
  // std::string.
  SkiffenControl control(std::string(
      R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":0,"ControlType":"SkiffenRequest","Request":{"Command":"NatTest"}}})"));
  EXPECT_EQ(control.GetRequest()["Command"].asString(), "NatTest");

  // Breaks off after a comma with three objects still open, so the parser fails when the password
  // has already gone by.
  const std::string broken = R"({"ORVANE":{"Request":{"Password":"hunter2", )";
  try {
    SkiffenControl bad(broken);
    FAIL() << "broken text accepted";
  } catch (const ControlFormatError& e) {
    EXPECT_EQ(e.Reason().rfind("Unable to parse json control object - ", 0), 0u) << e.Reason();
    EXPECT_EQ(e.Reason().find("hunter2"), std::string::npos) << "credential in error text";
    // The name of the member must stay in the message: that shows the input is quoted with its
    // value masked, not left out.
    EXPECT_NE(e.Reason().find("\"Password\""), std::string::npos) << e.Reason();
  }
}

TEST(SkiffenControlTest, HeaderErrorShowsTheInputWithCredentialsMasked) {
  // Valid JSON without the header, so parsing succeeds and the header check is what refuses it,
  // first as text and then as a parsed value.
  const std::string text = R"({"Request":{"TurnServers":[{"User":"alice","Password":"pw1"}]}})";
  try {
    SkiffenControl bad(text);
    FAIL();
  } catch (const ControlFormatError& e) {
    EXPECT_EQ(e.Reason().rfind(std::string(kHeaderError) + "\n", 0), 0u) << e.Reason();
    EXPECT_EQ(e.Reason().find("alice"), std::string::npos);
    EXPECT_EQ(e.Reason().find("pw1"), std::string::npos);
  }
  try {
    SkiffenControl bad(parseControlJson(text));
    FAIL();
  } catch (const ControlFormatError& e) {
    EXPECT_NE(e.Reason().find("\"TurnServers\""), std::string::npos) << "styled value expected";
    EXPECT_EQ(e.Reason().find("pw1"), std::string::npos);
    // The value is printed in styled form, which ends with a line break.
    EXPECT_EQ(e.Reason().back(), '\n');
  }
}

TEST(SkiffenControlTest, MaskedTextHidesCredentialsAtAnyDepth) {
  const Json::Value value =
      parseControlJson(R"({"ORVANE":{"Request":{"Command":"CreateLink","LinkId":"L1",
      "TurnServers":[{"Address":"turn.example:3478","User":"alice","Password":"pw1"}],
      "authToken":"t0k","apiKey":"k3y","turn":{"user":"bob","password":"pw2"}}}})");
  const std::string text = SkiffenControl::MaskedText(value);
  // None of these strings occurs in a member name or in a kept value, so a hit can come from an
  // unmasked credential alone. They sit in an array element, directly in the request and in a
  // nested object, under names in different letter case.
  for (const char* secret : {"alice", "pw1", "t0k", "k3y", "bob", "pw2"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shown in:\n" << text;
  }
  // The address stands right beside a user and a password and must still be readable; the
  // asterisks show that values were replaced, not dropped.
  for (const char* kept : {"CreateLink", "L1", "turn.example:3478", "*********"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " missing in:\n" << text;
  }
}

}  // namespace
}  // namespace skiffen
