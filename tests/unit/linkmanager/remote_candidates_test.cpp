// A peer's candidates and session descriptions as a link keeps them: only what the engine reads,
// within bounds of count and bytes, whatever text a push brings.
#include "linkmanager/remote_candidates.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/json_text.h"

namespace {

using core::RemoteCandidates;

std::string oneLine(const Json::Value& value) { return testsupport::oneLineJson(value); }

// A kind's text: {"Candidates": [entries]}.
std::string kindText(const std::vector<Json::Value>& entries) {
  Json::Value kind(Json::objectValue);
  kind["Candidates"] = Json::Value(Json::arrayValue);
  for (const Json::Value& entry : entries) kind["Candidates"].append(entry);
  return oneLine(kind);
}

Json::Value line(const std::string& text) {
  Json::Value entry(Json::objectValue);
  entry["candidate"] = text;
  entry["sdpMid"] = 0;
  entry["sdpMLineIndex"] = 0;
  return entry;
}

std::string host(int n) {
  return "candidate:" + std::to_string(n) + " 1 UDP 2015363327 10.0.0." + std::to_string(n % 250) +
         " 5000" + std::to_string(n % 10) + " typ host";
}

// kind -> its lines, read back from a text the way the engine reads it ("candidate" only).
std::map<std::string, std::vector<std::string>> engineView(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  const Json::Value cas = testsupport::parseJson(text);
  for (const std::string& kind : cas.getMemberNames()) {
    std::vector<std::string>& lines = out[kind];
    const Json::Value value = testsupport::parseJson(cas[kind].asString());
    if (!value.isObject()) continue;
    for (const Json::Value& e : value["Candidates"]) lines.push_back(e["candidate"].asString());
  }
  return out;
}

using View = std::map<std::string, std::vector<std::string>>;

TEST(RemoteCandidates, KeepsTheLinesOfTheKindsTheEngineMakesAndNothingElse) {
  const std::string tooLong = "candidate:1 1 UDP 1 10.0.0.1 5000 typ host " +
                              std::string(RemoteCandidates::kMaxCandidateBytes, 'x');
  Json::Value padded = line(host(1));
  padded["extra"] = std::string(1000, 'e');
  Json::Value notText(Json::objectValue);
  notText["candidate"] = 7;
  struct Case {
    const char* name;
    Json::Value cas;  // member -> value
    View expected;
  };
  auto cas = [](std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value object(Json::objectValue);
    for (const auto& [name, value] : members) object[name] = value;
    return object;
  };
  std::vector<Json::Value> many;
  for (int n = 0; n < 100; ++n) many.push_back(line(host(n)));
  View firstOfMany{{"P2P", {}}};
  for (std::size_t n = 0; n < RemoteCandidates::kMaxCandidates; ++n) {
    firstOfMany["P2P"].push_back(host(static_cast<int>(n)));
  }
  const std::vector<Case> cases = {
      {"the engine's own form",
       cas({{"P2P", kindText({line(host(1)), line(host(2))})},
            {"RELAY", "null\n"},
            {"ATCP", kindText({line("candidate:1 1 UDP 505413887 192.0.2.9 3478 typ relay")})}}),
       {{"ATCP", {"candidate:1 1 UDP 505413887 192.0.2.9 3478 typ relay"}},
        {"P2P", {host(1), host(2)}},
        {"RELAY", {}}}},
      {"other kinds and members are left out",
       cas({{"P2P", kindText({padded})}, {"TURBO", kindText({line(host(3))})}, {"x", 1}}),
       {{"P2P", {host(1)}}}},
      {"lines that are no candidate are left out",
       cas({{"P2P", kindText({line(""), line(tooLong), line("a\nb"), line("say \"hi\""),
                              line("back\\slash"), notText, Json::Value("text"), line(host(4))})}}),
       {{"P2P", {host(4)}}}},
      {"a line sent twice is kept once",
       cas({{"P2P", kindText({line(host(5)), line(host(5))})}}),
       {{"P2P", {host(5)}}}},
      {"a kind stops at the agent's limit",
       cas({{"RELAY", kindText(many)}}),
       {{"RELAY", firstOfMany["P2P"]}}},
      {"a kind that is no text of candidates is named without any",
       cas({{"P2P", testsupport::parseJson(kindText({line(host(6))}))}, {"RELAY", "{"}}),
       {{"P2P", {}}, {"RELAY", {}}}},
      {"no kind the engine makes", cas({{"TURBO", kindText({line(host(7))})}}), {}},
  };
  for (const Case& c : cases) {
    const RemoteCandidates read = RemoteCandidates::read(oneLine(c.cas));
    EXPECT_FALSE(read.empty()) << c.name;
    EXPECT_EQ(engineView(read.text()), c.expected) << c.name << ": " << read.text();
    // What the link writes reads back the same: the engine interface reads it again.
    EXPECT_EQ(RemoteCandidates::read(read.text()), read) << c.name;
  }
}

TEST(RemoteCandidates, TextNotInTheJsonFormIsKeptUpToItsBound) {
  EXPECT_TRUE(RemoteCandidates::read("").empty());
  EXPECT_EQ(RemoteCandidates::read("").text(), "");
  EXPECT_EQ(RemoteCandidates::read("cas-a-1").text(), "cas-a-1");
  EXPECT_EQ(RemoteCandidates::read("[1,2]").text(), "[1,2]");
  const std::string most(RemoteCandidates::kMaxOtherBytes, 'c');
  EXPECT_EQ(RemoteCandidates::read(most).text(), most);
  EXPECT_TRUE(RemoteCandidates::read(most + "c").empty());
}

// Whatever the pushes bring and however many come, what they add up to stays within the bound
// of text(): full kinds of the longest lines that pass, with every character escaped that can
// be.
TEST(RemoteCandidates, ManyPushesAddUpToNoMoreThanTheBound) {
  RemoteCandidates held;
  const std::string longest =
      "candidate:" + std::string(RemoteCandidates::kMaxCandidateBytes - 10, '/');
  for (int push = 0; push < 2000; ++push) {
    Json::Value cas(Json::objectValue);
    for (const char* kind : RemoteCandidates::kKindNames) {
      std::string text = longest;
      text.replace(10, std::to_string(push).size(), std::to_string(push));
      cas[kind] = kindText({line(text), line(host(push))});
    }
    cas["kind-" + std::to_string(push)] = kindText({line(host(push))});
    held.add(RemoteCandidates::read(oneLine(cas)));
  }
  const View view = engineView(held.text());
  ASSERT_EQ(view.size(), RemoteCandidates::kKinds);
  for (const auto& [kind, lines] : view) {
    EXPECT_EQ(lines.size(), RemoteCandidates::kMaxCandidates) << kind;
  }
  EXPECT_LE(held.text().size(), RemoteCandidates::kMaxTextBytes);
  // A later push for a full kind changes nothing; an empty one neither.
  const RemoteCandidates before = held;
  Json::Value more(Json::objectValue);
  more["P2P"] = kindText({line(host(99999))});
  held.add(RemoteCandidates::read(oneLine(more)));
  held.add(RemoteCandidates());
  EXPECT_EQ(held, before);
}

TEST(RemoteCandidates, SessionDescriptionsKeepTheKindsTheEngineMakesWithinTheirBound) {
  Json::Value fpr(Json::objectValue);
  fpr["P2P"] = "v=0\r\na=fingerprint:sha-256 AB:CD\r\n";
  fpr["RELAY"] = std::string(RemoteCandidates::kMaxDescriptionBytes + 1, 'r');
  fpr["ATCP"] = Json::Value(Json::objectValue);
  fpr["junk"] = std::string(100000, 'j');
  const Json::Value kept =
      testsupport::parseJson(RemoteCandidates::boundedDescriptions(oneLine(fpr)));
  EXPECT_EQ(kept.getMemberNames(), std::vector<std::string>{"P2P"});
  EXPECT_EQ(kept["P2P"], fpr["P2P"]);
  // A JSON object without such kinds stays an object (the engine is still given the peer's
  // data); text in another form only up to its bound.
  EXPECT_EQ(testsupport::parseJson(RemoteCandidates::boundedDescriptions(R"({"x":"y"})")),
            Json::Value(Json::objectValue));
  EXPECT_EQ(RemoteCandidates::boundedDescriptions("fpr-b"), "fpr-b");
  EXPECT_EQ(RemoteCandidates::boundedDescriptions(""), "");
  EXPECT_EQ(
      RemoteCandidates::boundedDescriptions(std::string(RemoteCandidates::kMaxOtherBytes + 1, 'f')),
      "");
}

}  // namespace
