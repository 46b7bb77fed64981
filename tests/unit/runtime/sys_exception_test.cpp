#include "runtime/sys_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <stdexcept>

namespace {

struct Case {
  const char* name;
  std::string message;
  int line;
  int error;
  std::string expected;
};

TEST(SysException, ComposesWhatText) {
  const std::string enoent = std::string(" System error: 2-") + std::strerror(ENOENT) + "\n";
  const Case cases[] = {
      {"no error gives two lines", "completeCBT: cbt has children", 127, 0,
       "Exception@ f.cpp (127) \ncompleteCBT: cbt has children\n"},
      {"empty message keeps its line", "", 5, 0, "Exception@ f.cpp (5) \n\n"},
      {"errno adds the system text", "open failed", 9, ENOENT,
       "Exception@ f.cpp (9) \nopen failed\n" + enoent},
  };
  for (const auto& c : cases) {
    skiffen::SysException e(c.message, "f.cpp", c.line, c.error);
    EXPECT_EQ(c.expected, e.what()) << c.name;
  }
}

TEST(SysException, OneLineTextKeepsEveryPartOnOneLine) {
  const std::string enoent = std::strerror(ENOENT);
  const struct {
    std::string message;
    int error;
    std::string expected;
  } cases[] = {
      {"RELAY AddRemoteCandidates json parse error", 0,
       "Exception@ f.cpp (7) RELAY AddRemoteCandidates json parse error"},
      {"open failed", ENOENT, "Exception@ f.cpp (7) open failed System error: 2-" + enoent},
      {"a\r\nb", 0, "Exception@ f.cpp (7) a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skiffen::OneLineText(skiffen::SysException(c.message, "f.cpp", 7, c.error)),
              c.expected);
  }
  EXPECT_EQ(skiffen::OneLineText(std::runtime_error("plain\n")), "plain");
}

// What a person reads of a failure: the message with the system's text for its error, never
// the place of the throw; exceptions of other types as their one-line text.
TEST(SysException, ReasonTextLeavesThePlaceOfTheThrowOut) {
  const std::string enoent = std::strerror(ENOENT);
  EXPECT_EQ(skiffen::ReasonText(skiffen::SysException("ATCP no relay", "f.cpp", 7, 0)),
            "ATCP no relay");
  EXPECT_EQ(skiffen::ReasonText(skiffen::SysException("open failed", "f.cpp", 7, ENOENT)),
            "open failed: " + enoent);
  EXPECT_EQ(skiffen::ReasonText(skiffen::SysException("a\nb\n", "f.cpp", 7, 0)), "a b");
  EXPECT_EQ(skiffen::ReasonText(std::runtime_error("plain\n")), "plain");
  // Caught as std::exception, as boundaries catch it.
  try {
    throw SKIFFEN_EXCEPTION_NOERR("link refused");
  } catch (const std::exception& e) {
    EXPECT_EQ(skiffen::ReasonText(e), "link refused");
  }
}

// The place of a throw names the file from the source root (or from the build folder, as ccache
// hands it over): no absolute path of the build machine.
TEST(SysException, ThePlaceOfAThrowNamesNoFolderOfTheBuildMachine) {
  const std::string text = SKIFFEN_EXCEPTION_NOERR("x").what();
  const std::regex place(
      R"(^Exception@ (\.\./)?tests/unit/runtime/sys_exception_test\.cpp \(\d+\) \n)");
  EXPECT_TRUE(std::regex_search(text, place)) << text;
}

TEST(SysException, IsCopyableAndCaughtAsStdException) {
  try {
    errno = 0;
    throw SKIFFEN_EXCEPTION("bad input");
  } catch (const std::exception& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("bad input\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("Exception@ ", 0), 0u) << text;
  }
}

}  // namespace
