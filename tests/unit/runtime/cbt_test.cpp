/*
 * Exercises single request objects without a running kernel: their tags, setting, replacing and
 * merging of responses, the texts made for logs and dumps, and parent links. The helper request
 * builds one from Core to Server, and finish brings it to the completed state. An object destroyed
 * while unfinished or still linked writes an error to the log, so tests finish what they create.
 * The linking test breaks that rule on purpose and counts the resulting log lines.
 */
#include "runtime/cbt.h"

#include <gtest/gtest.h>

#include <sstream>

#include "runtime/actions/logger_actions.h"
#include "runtime/actions/server_actions.h"
#include "support/runtime/test_modules.h"

namespace {

using core::CBT;
using core::ModuleType;
using orvane::test::LogCapture;

std::shared_ptr<CBT> request(const Json::Value& params = Json::Value()) {
  return std::make_shared<CBT>(ModuleType::Core, ModuleType::Server, core::server_action::kLogin,
                               params);
}

// Keeps an answer the test has already set and adds a plain true only when there is none, since
// completion is expected to come with a response.
void finish(CBT& cbt) {
  if (!cbt.hasResponse()) cbt.setResponse(true);
  cbt.markCompleted();
}

TEST(CBT, TagsAreConsecutiveAndStartAtProcessTicks) {
  auto a = request();
  auto b = request();
  // Holds only while nothing else creates a request between the two calls, because the counter is
  // shared by the whole process.
  EXPECT_EQ(a->getTag() + 1, b->getTag());
  // The counter started at the wall-clock ticks of process start: well after 2020.
  EXPECT_GT(a->getTag(), 15778368000000000ULL);
  // The counter grows by one for each request while the clock ticks far faster, so tags stay
  // behind the current ticks.
  EXPECT_LE(static_cast<std::int64_t>(b->getTag()), CBT::systemTicks());
  EXPECT_GT(a->getCreateTime(), 0);
  // The send time stays 0 here because the request is created but never sent.
  EXPECT_EQ(0, a->getSendTime());
  finish(*a);
  finish(*b);
}

TEST(CBT, TextConstructorCarriesTextAsDataTag) {
  // An empty text leaves the parameters null instead of storing an empty DATA_TAG, so readers see
  // no data at all.
  CBT empty(ModuleType::Core, ModuleType::Logger, core::logger_action::kLogWarn, std::string());
  EXPECT_TRUE(empty.getRequest().getParams().isNull());
  CBT one(ModuleType::Core, ModuleType::Logger, core::logger_action::kLogWarn, "x");
  EXPECT_EQ(1u, one.getRequest().getParams().size());
  EXPECT_EQ("x", one.getRequest().getParams()["DATA_TAG"].asString());
  finish(empty);
  finish(one);
}

TEST(CBT, SetResponseSwapsEndsAndReplaces) {
  auto cbt = request();
  cbt->setResponse(std::string("first"), true);
  // The answer travels the other way: the request's recipient becomes its initiator and the
  // request's initiator its recipient. The caller does not pass the ends.
  EXPECT_EQ(CBT::RESPONSE, cbt->getOpType());
  EXPECT_EQ(ModuleType::Server, cbt->getResponse()->initiator);
  EXPECT_EQ(ModuleType::Core, cbt->getResponse()->recipient);
  EXPECT_EQ(ModuleType::Core, cbt->getResponseRecipient());
  // A later answer replaces the earlier one whole: the text "first" is gone, not kept beside the
  // new status.
  cbt->setResponse(false);
  EXPECT_FALSE(cbt->getResponse()->status);
  EXPECT_TRUE(cbt->getResponse()->data.isNull());
  auto other = request();
  other->setResponse(std::string("copied"), true);
  // Takes status and data over from another request's response, as when an answer is passed on to
  // the one who asked.
  cbt->setResponse(*other->getResponse());
  EXPECT_TRUE(cbt->getResponse()->status);
  EXPECT_EQ("copied", cbt->getResponse()->getDataString());
  finish(*cbt);
  finish(*other);
}

TEST(CBT, MergeResponseData) {
  Json::Value a;
  a["a"]["x"] = 1;
  Json::Value b;
  b["a"]["y"] = 2;
  auto fresh = request();
  fresh->mergeResponseData(a);
  EXPECT_TRUE(fresh->getResponse()->status) << "no response yet: one with status true";
  // The merge goes into nested objects: both values have a member "a", and afterwards it holds x
  // from the first and y from the second. A shallow merge would lose x.
  fresh->mergeResponseData(b);
  EXPECT_EQ(1, fresh->getResponse()->data["a"]["x"].asInt());
  EXPECT_EQ(2, fresh->getResponse()->data["a"]["y"].asInt());
  auto failed = request();
  failed->setResponse(a, false);
  failed->mergeResponseData(b);
  EXPECT_FALSE(failed->getResponse()->status) << "the status stays";
  finish(*fresh);
  finish(*failed);
}

// Plain text comes back bare, null and empty containers give an empty string, and other data is
// written as JSON, with the line end the writer adds.
TEST(CBT, ResponseTexts) {
  Json::Value number;
  number["n"] = 5;
  Json::Value nullTag;
  nullTag["DATA_TAG"] = Json::Value();
  struct Case {
    const char* name;
    Json::Value data;
    std::string dataString;
  } cases[] = {
      {"text", CBT::textValue("hello"), "hello"},
      {"null", Json::Value(), ""},
      {"empty object", Json::Value(Json::objectValue), ""},
      {"empty array", Json::Value(Json::arrayValue), ""},
      {"number member", number, "{\"n\":5}\n"},
      {"null DATA_TAG counts as absent", nullTag, "{\"DATA_TAG\":null}\n"},
  };
  for (const auto& c : cases) {
    auto cbt = request();
    cbt->setResponse(c.data, true);
    EXPECT_EQ(c.dataString, cbt->getResponse()->getDataString()) << c.name;
    finish(*cbt);
  }
}

TEST(CBT, ResponseLogTextHidesSecrets) {
  auto bearer = request();
  bearer->setResponse(std::string("Authorization: Bearer abc"), true);
  // A text with a bearer credential is withheld completely, not just masked in part.
  EXPECT_EQ("", bearer->getResponse()->toLogString());
  auto token = request();
  Json::Value data;
  data["token"] = "secret-value";
  data["name"] = "visible";
  token->setResponse(data, true);
  const std::string text = token->getResponse()->toLogString();
  EXPECT_EQ(std::string::npos, text.find("secret-value")) << text;
  // For an object only the secret member's value is replaced, so the other members still help when
  // reading a log.
  EXPECT_NE(std::string::npos, text.find("*********")) << text;
  EXPECT_NE(std::string::npos, text.find("visible")) << text;
  // An engine's text answer about a link: its session description's ICE password is masked.
  auto link = request();
  // In this raw string the \r\n are backslash sequences, not real line ends, so the masking has to
  // find the end of the password in text that is still JSON-escaped.
  link->setResponse(std::string(R"({"FPR":"m=application 0 ICE/SDP\r\na=ice-pwd:Pw9x\r\n"})"),
                    true);
  const std::string linkText = link->getResponse()->toLogString();
  EXPECT_EQ(std::string::npos, linkText.find("Pw9x")) << linkText;
  EXPECT_NE(std::string::npos, linkText.find("a=ice-pwd:****")) << linkText;
  finish(*bearer);
  finish(*token);
  finish(*link);
}

TEST(CBT, RequestLogString) {
  Json::Value params;
  params["b"] = 2;
  params["a"] = "x";
  params["c"] = true;
  auto cbt = request(params);
  // Members come out by name, not in the order they were set, because a JSON object here keeps its
  // keys sorted. Each pair ends in ", ", the last one too.
  EXPECT_EQ("a:x, b:2, c:true, ", cbt->getRequest().toLogString());
  // Once DATA_TAG is set, its text stands for the whole request and the other parameters are no
  // longer listed.
  cbt->getRequest().setParam("DATA_TAG", "only this");
  EXPECT_EQ("only this", cbt->getRequest().toLogString());
  auto empty = request();
  EXPECT_EQ("", empty->getRequest().toLogString());
  finish(*cbt);
  finish(*empty);
}

TEST(CBT, DumpLayout) {
  Json::Value params;
  params["k"] = 1;
  auto cbt = request(params);
  const std::string tag = std::to_string(cbt->getTag());
  // The tag differs on each run, so it is read from the object; the rest of the layout is fixed.
  // Sixteen zeros stand for no parent, and the line break after the parameters comes from the JSON
  // writer.
  EXPECT_EQ("CBT<tag=" + tag +
                ", parent=0000000000000000, child_count=0, completed=0, op_type=REQUEST, "
                "request=Request<initiator=Core, recipient=Server, action=200, params={\"k\":1}\n"
                ">, response=<>>",
            cbt->toString());
  cbt->setResponse(std::string("done"), true);
  cbt->markCompleted();
  std::ostringstream out;
  out << *cbt;
  // After completion the ends of the response are swapped against the request, and a text answer
  // shows as bare text, not as JSON.
  EXPECT_NE(std::string::npos, out.str().find("completed=1, op_type=RESPONSE, ")) << out.str();
  EXPECT_NE(std::string::npos,
            out.str().find(">, response=Response<status=1, initiator=Server, recipient=Core, "
                           "data=done>>"))
      << out.str();
}

TEST(CBT, LinkingAndDestructionComplaints) {
  LogCapture capture;
  {
    // Locals die in reverse order: first the child, unfinished and still linked, then the parent,
    // which is finished but still counts one child. That gives one error line for each of them.
    auto parent = request();
    auto child = request();
    child->unlinkParent();  // no parent: nothing happens
    EXPECT_EQ(nullptr, child->getParent());
    child->setParent(parent);
    EXPECT_EQ(1u, parent->getChildCount());
    EXPECT_EQ(parent, child->getParent());
    finish(*parent);
  }
  EXPECT_EQ(1u, capture.count("CBT not complete CBT<")) << "only the child was unfinished";
  // Outside an orderly stop it is an error, one line for each request, said in words; the
  // dumps are at debug.
  EXPECT_EQ(1u, capture.countAtOrAbove(spdlog::level::err,
                                       "was dropped in a wrong state (an internal fault): never "
                                       "completed, still linked to the request it served"));
  EXPECT_EQ(1u, capture.countAtOrAbove(spdlog::level::err,
                                       "(an internal fault): with requests of its own still open"));
  EXPECT_EQ(0u, capture.countAtOrAbove(spdlog::level::info, "CBT<"));
  EXPECT_EQ(1u, capture.count(" has parent CBT<"));
  EXPECT_EQ(1u, capture.count("CBT has children CBT<"));

  auto parent = request();
  auto child = request();
  child->setParent(parent);
  // Setting a null parent takes the child off the old parent's count, so neither object is linked
  // when it is destroyed.
  child->setParent(nullptr);
  EXPECT_EQ(0u, parent->getChildCount());
  finish(*parent);
  finish(*child);
}

}  // namespace
