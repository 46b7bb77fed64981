// orvane-cli's spine: the option table, the choice of the one command a call runs, and the
// handling of option errors.
#pragma once

#include <cxxopts.hpp>
#include <string>

namespace troubleshooting {

// The option set of the tool, nothing else.
cxxopts::Options buildOptions();

// Parses the arguments with options. Refuses (with the parser's exception type) what the parser
// refuses, a word that is no option (a value written apart from its option included) and a value
// an option does not accept, naming the accepted forms.
cxxopts::ParseResult parseOptions(cxxopts::Options& options, int argc, const char* const* argv);

// The help text: the usage line and a summary, each option with the forms of its value and what
// it shows, how values are given, the environment and the exit status.
std::string helpText(const cxxopts::Options& options);

// Parses the arguments and runs the first command given (in dispatch order), or prints the
// help text when none is. True when the command succeeded or the help was printed.
bool runCommandLine(int argc, const char* const* argv);

}  // namespace troubleshooting
