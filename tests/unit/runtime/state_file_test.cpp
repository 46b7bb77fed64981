// State files: the integrity check, the log lines of every rejection and the atomic write.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/atomic_file.h"
#include "runtime/json_utils.h"
#include "runtime/text_utils.h"

namespace {

namespace fs = std::filesystem;
using core::JsonUtils;

// Returns the exact bytes, so line ends and the digest can be compared as they are on disk.
std::string readStateFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes bytes as given, with no digest and no temporary file, to plant good or damaged content.
// The stream is closed at the end of the statement, so the content is on disk before the next call
// reads it.
void writeStateFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives each test its own folder, a sample value and a logger that writes into a string, so a test
// can check the files and the log lines together.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key rests on the fingerprint, which is kept for the process once first read.
    setenv("ORVANE_FINGERPRINT", "state-file-test-device", 1);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal. The folder name can be taken from it after the call.
    char pattern[] = "/tmp/orvane_state_file_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
    setenv("ORVANE_FOLDER_PATH", (folder_ + "/").c_str(), 1);

    auto logger = std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // Source name, function and message, separated by bars. The expected log lines further down
    // begin with the same fields, so the pattern and those texts must change together.
    logger->set_pattern("%s|%!|%v");
    previousLogger_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);

    // A mix of text, numbers, a list, a nested object and a long string, so the round trip covers
    // more than flat values. The word "device" is also what the log is searched for, to show that
    // no content leaks.
    value_["name"] = "device";
    value_["list"].append(1);
    value_["list"].append("two");
    value_["nested"]["flag"] = true;
    value_["note"] = std::string(80, 'n');
  }

  void TearDown() override {
    // The capturing logger writes into a stream that belongs to this fixture. It must stop being
    // the default before the fixture is destroyed, or later log calls would write to a dead
    // object.
    spdlog::set_default_logger(previousLogger_);
    unsetenv("ORVANE_FOLDER_PATH");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  std::string logText() const { return log_.str(); }

  std::string folder_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previousLogger_;
  Json::Value value_;
};

TEST_F(StateFileTest, RoundTripWritesBodyAndDigestWithLfOnly) {
  ASSERT_TRUE(JsonUtils::jsonToDisk("state.json", value_));
  const std::string body = JsonUtils::styledJson(value_);
  const std::string onDisk = readStateFile(path("state.json"));
  // The digest follows the body directly, with no separator or final line break, so a reader finds
  // it by counting back from the end.
  EXPECT_EQ(body + JsonUtils::hmacHex(body), onDisk);
  EXPECT_EQ(std::string::npos, onDisk.find('\r'));

  Json::Value read;
  ASSERT_TRUE(JsonUtils::jsonFromDisk("state.json", read)) << logText();
  EXPECT_EQ(value_, read);
  EXPECT_EQ("", logText());

  struct stat info {};
  ASSERT_EQ(0, stat(path("state.json").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
}

TEST_F(StateFileTest, ReaderAcceptsCrLfLineEnds) {
  const std::string body = JsonUtils::styledJson(value_);
  // Just the last line break becomes CR LF, while the digest is still that of the LF text. The
  // reader must turn CR LF into LF before it computes the digest, or this file would be rejected.
  std::string crlfBody = body.substr(0, body.size() - 1) + "\r\n";
  writeStateFile(path("old.json"), crlfBody + JsonUtils::hmacHex(body));
  Json::Value read;
  ASSERT_TRUE(JsonUtils::jsonFromDisk("old.json", read)) << logText();
  EXPECT_EQ(value_, read);
}

TEST_F(StateFileTest, DamagedFilesAreRejectedAndLogged) {
  const std::string body = JsonUtils::styledJson(value_);
  const std::string digest = JsonUtils::hmacHex(body);
  const std::string good = body + digest;
  std::string flipped = good;
  // Flips the lowest bit of one byte in the body. The digest stays well formed, so the file is
  // reported as changed and not as cut.
  flipped[3] ^= 0x01;
  std::string upper = good;
  // The digest must be in lower-case hex. Upper-case digits do not count as a digest at all, so
  // the expected reason is a missing digest and not a mismatch.
  for (std::size_t i = body.size(); i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  const std::string wrongKey = body + JsonUtils::hmacHex(body, "another device's key");
  std::string garbage;
  // A fixed formula gives the same bytes on every run: 7, 138, 13 and so on. The step 131 is odd,
  // so the first 256 bytes take each value once.
  for (int i = 0; i < 300; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  // A correct digest of nothing is 64 characters long and passes both the length and the digest
  // check. It fails later, because an empty text is no JSON.
  const std::string emptyBody = JsonUtils::hmacHex("");

  // One form for every damaged state file: which, why in words, and what was done.
  const std::string head = "State file bad.json cannot be read (";
  // PATH stands for the file's size, which differs per case and is filled in inside the loop.
  const std::string tooSmall = head + "PATH bytes, too short to hold its digest: cut short): ";
  const std::string cut = head + "it does not end with its digest, ";
  const std::string changed = head + "its digest does not match its content, ";
  const std::string parseFailed = head + "its content is no JSON";
  struct Case {
    const char* what;
    std::string bytes;
    std::string expectedLog;  // the start of the line (PATH: the size)
  };
  const Case cases[] = {
      {"flipped body byte", flipped, changed},
      {"upper-case digits", upper, cut},
      {"line break after the digits", good + "\n", cut},
      {"last byte cut off", good.substr(0, good.size() - 1), cut},
      {"cut in the middle", good.substr(0, good.size() / 2), cut},
      {"cut inside the digest", good.substr(0, body.size() + 10), cut},
      {"wrong key", wrongKey, changed},
      {"garbage", garbage, cut},
      {"63 characters", digest.substr(0, 63), tooSmall},
      {"empty file", "", tooSmall},
      {"digest of an empty body", emptyBody, parseFailed},
  };
  for (const auto& c : cases) {
    // Empties the captured log, so the line checked below belongs to this case alone.
    log_.str("");
    writeStateFile(path("bad.json"), c.bytes);
    Json::Value read("untouched");
    EXPECT_FALSE(JsonUtils::jsonFromDisk("bad.json", read)) << c.what;
    // When the digest fails, the caller's value must stay as it was. In the parse case the parser
    // has already been given the content, so nothing is asked of the value there.
    if (c.expectedLog != parseFailed) {
      EXPECT_EQ("untouched", read.asString()) << c.what;
    }

    std::string expected = c.expectedLog;
    // For the 63-character case the line then begins "State file bad.json cannot be read (63
    // bytes".
    const auto at = expected.find("PATH");
    if (at != std::string::npos) expected.replace(at, 4, std::to_string(c.bytes.size()));
    const std::string line = logText();
    // Position 0 means the log starts with this text, so no other line may come before the
    // rejection.
    EXPECT_EQ(0u, line.find("core_utils|core::CoreUtils::jsonFromDisk|" + expected))
        << c.what << ": " << line;
    EXPECT_NE(std::string::npos, line.find("): set aside as bad.json.damaged-"))
        << c.what << ": " << line;
    // The log must not help forge a file: no digest, no body.
    EXPECT_EQ(std::string::npos, line.find(digest)) << c.what << ": " << line;
    EXPECT_EQ(std::string::npos, line.find("device")) << c.what << ": " << line;
  }
}

// A file that does not exist is an ordinary state, for example before the first write, so it gives
// false without a warning and leaves the caller's value alone.
TEST_F(StateFileTest, MissingFileIsFalseWithoutLog) {
  Json::Value read("untouched");
  EXPECT_FALSE(JsonUtils::jsonFromDisk("absent.json", read));
  EXPECT_EQ("untouched", read.asString());
  EXPECT_EQ("", logText());
}

TEST_F(StateFileTest, CrashBeforeRenameLeavesOldFileReadable) {
  ASSERT_TRUE(JsonUtils::jsonToDisk("state.json", value_));
  Json::Value newer;
  newer["name"] = "newer";
  const std::string newBody = JsonUtils::styledJson(newer);

  // The child writes the new content half way into its temporary file and dies before the
  // rename, as a crash or power loss at that point would.
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    core::AtomicFile file(path("state.json"));
    file.write(newBody.substr(0, newBody.size() / 2));
    // _exit ends the child without running destructors, so the writer cannot tidy up its temporary
    // file, just as in a crash. It also keeps the child from running the rest of the test program.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));

  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.path().filename() != "state.json") ++leftovers;
  }
  EXPECT_EQ(1, leftovers) << "the dead writer's temporary file stays beside the state file";

  Json::Value read;
  ASSERT_TRUE(JsonUtils::jsonFromDisk("state.json", read)) << logText();
  EXPECT_EQ(value_, read);

  // The leftover file must not block later writers: the next write succeeds and its content is
  // read back.
  ASSERT_TRUE(JsonUtils::jsonToDisk("state.json", newer));
  ASSERT_TRUE(JsonUtils::jsonFromDisk("state.json", read)) << logText();
  EXPECT_EQ(newer, read);
}

TEST_F(StateFileTest, FailedWritesAreReportedAndChangeNothing) {
  // The target is a folder: the rename fails, the temporary file is removed.
  fs::create_directory(path("taken.json"));
  EXPECT_FALSE(JsonUtils::jsonToDisk("taken.json", value_));
  EXPECT_TRUE(fs::is_directory(path("taken.json")));
  // The one entry is the folder "taken.json" itself, so a second one would be a forgotten
  // temporary file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(1u, entries) << "no temporary file is left behind";

  // The folder does not exist.
  EXPECT_FALSE(JsonUtils::jsonToDisk("missing-folder/state.json", value_));
  // The writer does not create missing folders; it reports the failure and leaves the disk as it
  // was.
  EXPECT_FALSE(fs::exists(path("missing-folder")));
}

TEST_F(StateFileTest, ReplacingKeepsOnlyTheNewContentAndMode) {
  // The old content is longer than the new. Writing over it in place would leave a tail of x
  // characters, and the byte comparison below would show it.
  writeStateFile(path("state.json"), std::string(5000, 'x'));
  // The new file must not take over the wider mode of the old one: after the write it is 0600
  // again.
  chmod(path("state.json").c_str(), 0644);
  ASSERT_TRUE(JsonUtils::jsonToDisk("state.json", value_));
  const std::string body = JsonUtils::styledJson(value_);
  EXPECT_EQ(body + JsonUtils::hmacHex(body), readStateFile(path("state.json")));
  struct stat info {};
  ASSERT_EQ(0, stat(path("state.json").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
}

}  // namespace
