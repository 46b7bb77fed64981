/*
 * Copies a whole file byte for byte into a string, without newline translation.
 */
#include "support/text_file.h"

#include <fstream>
#include <sstream>

namespace testsupport {

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport
