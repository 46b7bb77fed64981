// Names the calling thread for ps, top and /proc/<pid>/task/<tid>/comm.
#pragma once

#include <string>

namespace core {

// The system keeps 15 characters of a thread's name; a longer name is cut there.
void nameThisThread(const std::string& name);

}  // namespace core
