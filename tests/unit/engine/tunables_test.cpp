/*
 * Checks how a JSON request changes the process-wide tunables: which keys match, which values fit
 * each tunable's type, and what is thrown and logged when one does not. Tunables are static
 * members, so the tests share them and the fixture puts the defaults back around each test. A test
 * parses a request, passes it to Tunables::Update, then reads the static members and the captured
 * log. The conversion rules run as a table of cases through one parameterised body.
 */
#include "engine/tunables.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

#include <functional>

#include "runtime/sys_exception.h"
#include "support/engine/recording_facade.h"

namespace skiffen {
namespace {

Json::Value parseTunablesJson(const std::string& text) { return testsupport::parseJson(text); }

// The reset before a test shields it from values left by earlier code in the process, and the one
// afterwards keeps its own changes from leaking out, even when an assertion ends the test early.
// The log member is built before SetUp and destroyed after TearDown, so it spans both resets.
class TunablesTest : public ::testing::Test {
 protected:
  void SetUp() override { Tunables::ResetDefaults(); }
  void TearDown() override { Tunables::ResetDefaults(); }
  test::LogCapture log;
};

TEST_F(TunablesTest, DefaultsHoldUntilChanged) {
  EXPECT_EQ(Tunables::LinkConcurrentAIO, 2);
  EXPECT_EQ(Tunables::TestIntervalMilli, 60000u);
  // EXPECT_EQ compares doubles exactly, so a weight held as a float would fail here: 0.3f widened
  // to double is not 0.3.
  EXPECT_EQ(Tunables::TestThroughputWeight, 0.3);
  EXPECT_EQ(Tunables::TestLatencyWeight, 0.7);
  EXPECT_EQ(Tunables::TestP2PTieBreak, 0.98);
  EXPECT_EQ(Tunables::SocketBufferSize, 212992);
  EXPECT_EQ(Tunables::PmtuIntervalMilli, 3600000u);
  EXPECT_EQ(Tunables::CacheTimeout, 3600u);
  EXPECT_EQ(Tunables::LinkTestPort, 5803);
  EXPECT_EQ(Tunables::MaxQueuedIPPackets, 100u);
  EXPECT_EQ(Tunables::LinkMaxConnectingTime, 30000u);
}

TEST_F(TunablesTest, OneKeyChangesOnlyThatTunable) {
  // The second key differs from the first only in case. Matching without regard to case could
  // leave 7000 instead of 6000. A key that names no tunable is skipped without a throw or a
  // warning.
  Tunables::Update(
      parseTunablesJson(R"({"LinkTestPort":6000,"linktestport":7000,"Unrelated":"x"})"));
  EXPECT_EQ(Tunables::LinkTestPort, 6000);
  EXPECT_EQ(Tunables::LinkTestNumMessagesThroughput, 100);
  EXPECT_EQ(Tunables::MinIcePort, 16384u);
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

// How each kind of value is stored or refused.
struct ConversionCase {
  // Becomes the test name's suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* request;
  bool refused;
  // For a refused case this compares with the default, which must survive the failed update.
  std::function<bool()> stored;  // checks the tunable after the update
};

class ConversionTest : public TunablesTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, StoresOrRefuses) {
  const ConversionCase& c = GetParam();
  if (c.refused) {
    EXPECT_THROW(Tunables::Update(parseTunablesJson(c.request)), SysException);
    const auto lines = log.Lines();
    // Must be an ASSERT: with no captured line, lines[0] below would read past the end.
    ASSERT_EQ(lines.size(), 1u) << log.All();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_NE(lines[0].text.find("refused"), std::string::npos) << lines[0].text;
  } else {
    EXPECT_NO_THROW(Tunables::Update(parseTunablesJson(c.request)));
    EXPECT_TRUE(log.Lines().empty()) << log.All();
  }
  // Runs on both paths, so a refusal must also leave the tunable as it was, not just throw.
  EXPECT_TRUE(c.stored()) << c.request;
}

using T = Tunables;
// The numbers sit at or past the type limits, where a plain cast would go wrong unnoticed. 258 cut
// to a byte is 2, which equals the default, so only the exception and the warning reveal that
// case. 4294967296 is 2^32 and would become 0 in 32 bits; 8589934592 is 2^33 and must be kept
// whole. 3.0 is accepted for an integer but 3.9 is not, and null counts as no value given, without
// a warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    ::testing::Values(ConversionCase{"Byte258Refused", R"({"LinkConcurrentAIO":258})", true,
                                     [] { return T::LinkConcurrentAIO == 2; }},
                      ConversionCase{"Byte255Stored", R"({"LinkConcurrentAIO":255})", false,
                                     [] { return T::LinkConcurrentAIO == 255; }},
                      ConversionCase{"PortAbove16BitsRefused", R"({"LinkTestPort":70000})", true,
                                     [] { return T::LinkTestPort == 5803; }},
                      ConversionCase{"NegativeUnsignedRefused", R"({"MinIcePort":-1})", true,
                                     [] { return T::MinIcePort == 16384u; }},
                      ConversionCase{"FullUnsigned32Stored", R"({"MinIcePort":4294967295})", false,
                                     [] { return T::MinIcePort == 4294967295u; }},
                      ConversionCase{"Above32BitsRefused", R"({"MaxIcePort":4294967296})", true,
                                     [] { return T::MaxIcePort == 32768u; }},
                      ConversionCase{"SignedNegativeStored", R"({"KeepAliveConsecutive":-3})",
                                     false, [] { return T::KeepAliveConsecutive == -3; }},
                      ConversionCase{"SignedOverflowRefused", R"({"SocketBufferSize":2147483648})",
                                     true, [] { return T::SocketBufferSize == 212992; }},
                      ConversionCase{"FractionRefused", R"({"TestMaxWeight":3.9})", true,
                                     [] { return T::TestMaxWeight == 2; }},
                      ConversionCase{"WholeRealStored", R"({"TestMaxWeight":3.0})", false,
                                     [] { return T::TestMaxWeight == 3; }},
                      ConversionCase{"TextRefused", R"({"MinIcePort":"16000"})", true,
                                     [] { return T::MinIcePort == 16384u; }},
                      ConversionCase{"BooleanRefused", R"({"LinkTestPort":true})", true,
                                     [] { return T::LinkTestPort == 5803; }},
                      ConversionCase{"ObjectRefused", R"({"TestWaitTime":{}})", true,
                                     [] { return T::TestWaitTime == 10000u; }},
                      ConversionCase{"NullIgnored", R"({"TestWaitTime":null})", false,
                                     [] { return T::TestWaitTime == 10000u; }},
                      ConversionCase{"WeightFromInteger", R"({"TestThroughputWeight":1})", false,
                                     [] { return T::TestThroughputWeight == 1.0; }},
                      ConversionCase{"WeightKeepsDoublePrecision", R"({"TestP2PTieBreak":0.98})",
                                     false, [] { return T::TestP2PTieBreak == 0.98; }},
                      ConversionCase{"WeightTextRefused", R"({"TestLatencyWeight":"0.5"})", true,
                                     [] { return T::TestLatencyWeight == 0.7; }},
                      ConversionCase{"NegativeTimeRefused", R"({"LinkMaxConnectingTime":-1})", true,
                                     [] { return T::LinkMaxConnectingTime == 30000u; }},
                      ConversionCase{"SixtyFourBitTimeStored",
                                     R"({"LinkMaxConnectingTime":8589934592})", false,
                                     [] { return T::LinkMaxConnectingTime == 8589934592u; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunablesTest, RefusedKeysDoNotStopTheOthers) {
  try {
    Tunables::Update(parseTunablesJson(
        R"({"LinkConcurrentAIO":3,"MinIcePort":"16000","LinkTestPort":70000,"MaxQueuedIPPackets":50})"));
    FAIL() << "refused values must fail the update";
  } catch (const SysException& e) {
    const std::string what = e.what();
    // One search covers both names, their separator and their order. Json::Value keeps members
    // sorted by key, which would put LinkTestPort first, so the order expected here is not that of
    // the parsed object.
    EXPECT_NE(what.find("MinIcePort, LinkTestPort"), std::string::npos) << what;
  }
  // An update is not all or nothing: the valid values are in force although it threw, so a caller
  // that catches the exception cannot assume the old settings.
  EXPECT_EQ(Tunables::LinkConcurrentAIO, 3);
  EXPECT_EQ(Tunables::MaxQueuedIPPackets, 50u);
  EXPECT_EQ(Tunables::MinIcePort, 16384u);
  EXPECT_EQ(Tunables::LinkTestPort, 5803);
  // Each refused key has its own log line, while the caller gets a single exception for both.
  EXPECT_EQ(log.Lines().size(), 2u) << log.All();
}

TEST_F(TunablesTest, RequestThatIsNoObjectIsRefused) {
  EXPECT_THROW(Tunables::Update(parseTunablesJson("[1,2]")), SysException);
  // A default-constructed Json::Value is null, which passes as an empty request, unlike the array
  // above.
  EXPECT_NO_THROW(Tunables::Update(Json::Value()));
}

}  // namespace
}  // namespace skiffen
