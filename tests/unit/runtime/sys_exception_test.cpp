#include "runtime/sys_exception.h"

#include <gtest/gtest.h>

#include <cstring>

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
