// The one JSON reader: text nested too deep, or text the library's reader throws on, is a
// failed parse with a reason, never an exception; the state-file reader refuses such a file.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/json_reader.h"
#include "runtime/json_utils.h"

namespace {

// The innermost array is empty, so depth 2 gives "[[]]" and the text is twice as many bytes as the
// depth.
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost value is the number 1, so depth 2 gives {"a":{"a":1}}. That number sits one level
// below the last object, which is why the cases expect objects to be refused one level sooner than
// empty arrays.
std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(JsonReaderDepth, DeepTextIsRefusedWithAReasonAndNoException) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the bound", nestedArrays(core::kMaxJsonDepth), true},
      {"arrays one past the bound", nestedArrays(core::kMaxJsonDepth + 1), false},
      {"objects within the bound", nestedObjects(core::kMaxJsonDepth - 1), true},
      {"objects past the bound", nestedObjects(core::kMaxJsonDepth), false},
      {"the 1,001-deep array of the local API", nestedArrays(1001), false},
      {"deep array inside an object", "{\"a\":1,\"b\":" + nestedArrays(1001) + "}", false},
      {"unclosed deep array", std::string(200000, '['), false},
      {"a piece around a deep array",
       R"({"PushSplit":"x","id":"i","curr":0,"amount":1,"x":)" + nestedArrays(5000) + "}", false},
  };
  for (const auto& c : cases) {
    Json::Value value;
    std::string error;
    // Starting from the opposite of the expected result means a call that throws, and so assigns
    // nothing, also fails the comparison below.
    bool ok = !c.ok;
    EXPECT_NO_THROW(ok = core::readJson(c.text, value, error)) << c.what;
    EXPECT_EQ(c.ok, ok) << c.what << ": " << error;
    EXPECT_EQ(c.ok, error.empty()) << c.what << ": " << error;
    // The shared helpers read through it as well.
    std::string helperError;
    EXPECT_NO_THROW(ok = core::JsonUtils::parseJson(c.text, value, helperError)) << c.what;
    EXPECT_EQ(c.ok, ok) << c.what;
    // Text that cannot be parsed is shown by its size alone: the 1001-deep array is 2002 bytes and
    // gives "<2002 bytes, not JSON>".
    if (!c.ok) {
      EXPECT_EQ("<" + std::to_string(c.text.size()) + " bytes, not JSON>",
                core::JsonUtils::maskedText(c.text))
          << c.what;
    }
  }
}

// Gives the state-file reader a temporary folder of its own and captures the default logger's
// output in a string, because the reason for a refusal is reported only in the log.
class DeepStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVANE_FINGERPRINT", "deep-state-file-test-device", 1);
    // This must be a writable array, as mkdtemp replaces the X characters in place with the name
    // it made.
    char pattern[] = "/tmp/orvane_deep_state_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
    // The variable is put before file names as it stands, so the slash has to be part of it.
    setenv("ORVANE_FOLDER_PATH", (folder_ + "/").c_str(), 1);
    previousLogger_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "deep-capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)));
  }
  void TearDown() override {
    // The capturing sink refers to log_, so the earlier logger goes back before the fixture and
    // its stream are destroyed.
    spdlog::set_default_logger(previousLogger_);
    unsetenv("ORVANE_FOLDER_PATH");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string folder_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previousLogger_;
};

TEST_F(DeepStateFileTest, FileWithAValidDigestAroundDeepJsonIsRefused) {
  // The digest is right, so only the reader stands between the text and the process.
  const std::string body = nestedArrays(1001) + "\n";
  // The digest follows the body directly, on a line of its own thanks to the body's line feed. The
  // temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(folder_ + "/deep.json", std::ios::binary) << body << core::JsonUtils::hmacHex(body);
  Json::Value read("untouched");
  bool ok = true;
  EXPECT_NO_THROW(ok = core::JsonUtils::jsonFromDisk("deep.json", read));
  EXPECT_FALSE(ok);
  // Both messages are checked so that a refusal for another reason, such as a digest mismatch,
  // does not pass for the depth check.
  EXPECT_NE(std::string::npos, log_.str().find("State file deep.json cannot be read"))
      << log_.str();
  EXPECT_NE(std::string::npos, log_.str().find("nested deeper than")) << log_.str();
}

}  // namespace
