/*
 * Exercises the test helpers against real system binaries, so a broken helper shows up here.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/child_process.h"
#include "support/test_ca.h"

namespace {

TEST(TestSupport, TestCaIssuesCertificatesThatVerify) {
  testsupport::TempDir dir;
  auto ca = testsupport::TestCa::create(dir.path());
  std::string out;
  // One nonzero exit covers both certificates; the captured output says which failed.
  EXPECT_EQ(0, testsupport::runCommand({"/usr/bin/openssl", "verify", "-CAfile", ca.caCert,
                                        ca.serverCert, ca.clientCert},
                                       &out))
      << out;
}

TEST(TestSupport, ChildProcessIsStoppedAndReaped) {
  testsupport::ChildProcess sleeper({"/bin/sleep", "30"});
  EXPECT_TRUE(sleeper.running());
  int status = sleeper.stop();
  // A raw wait status; sleep finishing its 30 seconds would count as exited, not signaled.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(sleeper.running());
}

TEST(TestSupport, RunCommandReportsExitCodeAndOutput) {
  std::string out;
  // Expects the decoded code 3, not the raw wait status 768.
  EXPECT_EQ(3, testsupport::runCommand({"/bin/sh", "-c", "echo hi; exit 3"}, &out));
  EXPECT_EQ("hi\n", out);
}

}  // namespace
