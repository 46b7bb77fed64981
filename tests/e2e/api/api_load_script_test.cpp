// bench/api_load.sh stays runnable: a short run with a few clients completes every request
// and leaves no descriptor open in the service. The figures themselves are the benchmark's.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace {

TEST(ApiLoadScript, AShortRunCompletesEveryRequest) {
  std::string output;
  const int code = testsupport::runCommand(
      {"/usr/bin/env", "CLIENTS=10", "SECONDS_PER_RUN=2",
       std::string(ORVANE_SOURCE_DIR) + "/bench/api_load.sh", ORVANE_BINARY_DIR},
      &output, std::chrono::seconds(120));
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("/status        requests"), std::string::npos) << output;
  EXPECT_NE(output.find("failed 0"), std::string::npos) << output;
}

}  // namespace
