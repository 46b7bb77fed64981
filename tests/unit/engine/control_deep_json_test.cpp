// An engine control message nested deeper than the JSON reader takes is a format error of
// the message, like any other text that is not JSON.
#include <gtest/gtest.h>

#include <string>

#include "engine/skiffen_control.h"

namespace skiffen {
namespace {

TEST(ControlDeepJson, DeepControlTextIsAFormatError) {
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string texts[] = {
      deep,
      R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":1,"ControlType":"SkiffenRequest",)"
      R"("Request":{"Command":"x","Data":)" +
          deep + "}}}",
  };
  for (const std::string& text : texts) {
    try {
      SkiffenControl control(text);
      ADD_FAILURE() << "a deep control message was read";
    } catch (const ControlFormatError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("Unable to parse json control"))
          << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a format error: " << e.what();
    }
  }
}

}  // namespace
}  // namespace skiffen
