// Pushes nested deeper than the JSON reader takes: every step that reads a push (the kind, the
// log text, a split piece) refuses it as bad input instead of letting the reader's exception
// end the MQTT library's thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "controller/push_message.h"
#include "controller/split_message_assembler.h"
#include "runtime/sys_exception.h"

namespace {

using ::testing::HasSubstr;

std::string deepArray(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(PushDeepJson, DeepPushIsRefusedAsUnreadable) {
  const std::string texts[] = {
      deepArray(1001),
      R"({"contextType":"SIP","LinkCas":)" + deepArray(1001) + "}",
  };
  for (const std::string& text : texts) {
    try {
      PushMessage message(text);
      ADD_FAILURE() << "a deep push was read";
    } catch (const skiffen::SysException& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr("PushMessage: Unable to parse json control object - <" +
                            std::to_string(text.size()) + " bytes, more than a push may hold>"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not the push's own error: " << e.what();
    }
    EXPECT_EQ("<" + std::to_string(text.size()) + " bytes, more than a push may hold>",
              PushMessage::loggableText(text));
  }
}

TEST(PushDeepJson, DeepPieceIsUnparsableAndStoresNothing) {
  core::SplitMessageAssembler assembler;
  const std::string piece =
      R"({"PushSplit":"x","id":"i","curr":0,"amount":2,"pad":)" + deepArray(1001) + "}";
  core::SplitMessageAssembler::Result result;
  ASSERT_NO_THROW(result = assembler.add(piece, core::SplitMessageAssembler::Limits()));
  EXPECT_EQ(core::SplitMessageAssembler::Status::Unparsable, result.status);
  EXPECT_THAT(result.text, HasSubstr("nested deeper than"));
  EXPECT_EQ(0u, assembler.bufferCount());
}

}  // namespace
