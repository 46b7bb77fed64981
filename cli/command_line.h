// orvane-cli's spine: the option table, the choice of the one command a call runs, and the
// handling of option errors.
#pragma once

#include <cxxopts.hpp>

namespace troubleshooting {

// The option set of the tool, nothing else.
cxxopts::Options buildOptions();

// Parses the arguments and runs the first command given (in dispatch order), or prints the
// help text when none is. True when the command succeeded or the help was printed.
bool runCommandLine(int argc, const char* const* argv);

}  // namespace troubleshooting
