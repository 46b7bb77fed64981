// testsupport::readFileText: the one way a test reads a whole file it did not make itself (a
// log, a key a service wrote), which may not be there yet.
#pragma once

#include <string>

namespace testsupport {

// A file's bytes ("" when it cannot be read).
std::string readFileText(const std::string& path);

}  // namespace testsupport
