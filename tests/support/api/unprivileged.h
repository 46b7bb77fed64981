// Helpers of the tests that play another local user against the service: programs run as uid
// nobody, and folders such a user may enter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// argv run as uid nobody (group nogroup, no supplementary groups), through setpriv.
std::vector<std::string> asNobody(const std::vector<std::string>& argv);

// Makes path (a folder of the test) and its parents readable and searchable by every user,
// so that a program run as nobody can reach what lies in it. Throws on failure.
void openToAllUsers(const std::string& path);

// The system's Python (never a per-user installation that nobody cannot reach).
std::string systemPython();

// Writes into folder a program that opens `count` TCP connections to 127.0.0.1:port one after
// the other (its own descriptor limit raised to its hard limit first) and sends nothing on
// them, prints "holding <n>" once it holds them all and keeps them until it is ended. Opens
// folder to every user; the argv that runs the program as nobody.
std::vector<std::string> idleConnectionHolder(const std::string& folder, int port, int count);

// The number of descriptors a process holds open (/proc/<pid>/fd), what a flood costs it.
std::size_t openDescriptors(pid_t pid);

}  // namespace testsupport
