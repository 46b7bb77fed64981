// What brings an idle link back to its busy ping pace: records of the device's or the core's
// traffic do; pings, their answers and the tunnel's own link tests and path-MTU probes do not.
#include "engine/links/data_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame_type.h"

namespace skiffen {
namespace {

struct RecordCase {
  std::string name;
  std::vector<uint8_t> record;
  bool data;
};

std::vector<uint8_t> Frame(uint16_t type, size_t length) {
  std::vector<uint8_t> frame(length, 0xAB);
  WriteFrameHeader(frame.data(), type);
  return frame;
}

class DataWatchRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DataWatchRecords, OnlyTrafficCountsAsDataAndWakesAnArmedWatch) {
  const RecordCase& c = GetParam();
  DataWatch watch;
  int wakes = 0;
  watch.SetOnData([&wakes] { ++wakes; });
  watch.Arm();
  watch.Note(c.record.data(), c.record.size());
  EXPECT_EQ(watch.Take(), c.data);
  EXPECT_EQ(wakes, c.data ? 1 : 0);
  // A second record of the same kind: the call-back came at most once per Arm.
  watch.Note(c.record.data(), c.record.size());
  EXPECT_EQ(wakes, c.data ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DataWatchRecords,
    ::testing::Values(RecordCase{"Ping", {'0'}, false},
                      RecordCase{"TestRequest", Frame(kFrameTestRequest, 1000), false},
                      RecordCase{"TestReply", Frame(kFrameTestReply, 100), false},
                      RecordCase{"PmtuProbe", Frame(kFramePmtuProbe, 1400), false},
                      RecordCase{"PmtuReply", Frame(kFramePmtuReply, 23), false},
                      RecordCase{"IpPacket", Frame(kFrameIpPacket, 84), true},
                      RecordCase{"Icc", Frame(kFrameIcc, 40), true},
                      // Too short to carry a frame header: not upkeep, so data.
                      RecordCase{"TwoBytes", {0x02, 0x01}, true},
                      // The upkeep types with another second byte are not upkeep.
                      RecordCase{"OtherFamily", Frame(0x0202, 100), true}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST(DataWatch, UpkeepBetweenTrafficNeitherHidesNorAddsData) {
  DataWatch watch;
  const std::vector<uint8_t> test = Frame(kFrameTestRequest, 1000);
  const std::vector<uint8_t> packet = Frame(kFrameIpPacket, 1000);
  watch.Note(packet.data(), packet.size());
  watch.Note(test.data(), test.size());
  EXPECT_TRUE(watch.Take());
  watch.Note(test.data(), test.size());
  EXPECT_FALSE(watch.Take());
}

}  // namespace
}  // namespace skiffen
