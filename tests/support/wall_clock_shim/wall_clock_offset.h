// Moving the wall clock of processes a test starts, through the preloaded library of this folder
// (wall_clock_shim.c): where the library is, the environment that starts a process with it, how
// an offset file is set, and a scope in which what starts (openssl making certificates, servers)
// runs a day behind.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace orvane::test {

inline constexpr const char* kWallOffsetVariable = "ORVANE_TEST_WALL_OFFSET_FILE";
inline constexpr std::int64_t kHourMs = 3600000;

inline std::string wallClockShimLibrary() {
  return std::string(ORVANE_BINARY_DIR) + "/tests/liborvane_test_wall_clock_shim.so";
}

// Sets the offset (milliseconds, possibly negative) of every process started on `file`.
inline void writeWallClockOffset(const std::string& file, std::int64_t ms) {
  const std::string temporary = file + ".new";
  {
    std::ofstream out(temporary);
    out << ms << "\n";
  }
  // Whole or not at all: the library may read the file at any moment.
  ASSERT_EQ(::rename(temporary.c_str(), file.c_str()), 0) << file;
}

// The environment entries that start a process with the library, on its offset file.
inline std::vector<std::string> wallClockShimEnv(const std::string& offsetFile) {
  return {"LD_PRELOAD=" + wallClockShimLibrary(),
          std::string(kWallOffsetVariable) + "=" + offsetFile};
}

// ASan (in a sanitizer build) wants its runtime first among the libraries; the preloaded one
// comes before it, which is harmless. A test holds a ScopedEnv of ASAN_OPTIONS with this value.
inline std::string asanOptionsWithWallClockShim() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string(given ? given : "") + (given && *given ? ":" : "") +
         "verify_asan_link_order=0";
}

// Runs `setUp` with every process it starts a day behind (on `offsetFile`), so that the
// certificates made meanwhile are valid on a clock that is later set back or forward by hours;
// from its end on those processes run on the real time again.
inline void withProcessesADayBehind(const std::string& offsetFile,
                                    const std::function<void()>& setUp) {
  ASSERT_NO_FATAL_FAILURE(writeWallClockOffset(offsetFile, -24 * kHourMs));
  {
    testsupport::ScopedEnv preload("LD_PRELOAD", wallClockShimLibrary().c_str());
    testsupport::ScopedEnv offset(kWallOffsetVariable, offsetFile.c_str());
    setUp();
  }
  ASSERT_NO_FATAL_FAILURE(writeWallClockOffset(offsetFile, 0));
}

}  // namespace orvane::test
