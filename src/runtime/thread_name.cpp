/*
 * Names the calling thread, cutting first because pthread_setname_np refuses names over 15 bytes.
 */
#include "runtime/thread_name.h"

#include <pthread.h>

namespace core {

void nameThisThread(const std::string& name) {
  constexpr std::size_t kMaxNameChars = 15;
  pthread_setname_np(pthread_self(), name.substr(0, kMaxNameChars).c_str());
}

}  // namespace core
