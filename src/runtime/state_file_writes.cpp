#include "runtime/state_file_writes.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace core {

namespace {

// Files are few and named by the service itself (no outside name comes here): the table is
// bounded by the service's own list of state files.
std::mutex& writesMutex() {
  static std::mutex mutex;
  return mutex;
}

// The error number of each file whose last write failed.
std::unordered_map<std::string, int>& failures() {
  static std::unordered_map<std::string, int> table;
  return table;
}

// The path as the administrator finds the file: state files are named relative to the
// service's state folder, its working folder.
std::string shownPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char folder[4096];
  if (::getcwd(folder, sizeof(folder)) == nullptr) return path;
  const std::string relative = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
  return std::string(folder) + (folder[1] == '\0' ? "" : "/") + relative;
}

}  // namespace

void StateFileWrites::note(const std::string& path, int error) {
  std::lock_guard<std::mutex> lock(writesMutex());
  auto& table = failures();
  const auto found = table.find(path);
  if (error == 0) {
    if (found == table.end()) return;
    table.erase(found);
    spdlog::info("The state file {} can be written again", shownPath(path));
    return;
  }
  if (found != table.end() && found->second == error) return;
  table[path] = error;
  spdlog::warn(
      "The state file {} cannot be written: {}; the service goes on with what it holds in "
      "memory and writes the file again at its next change",
      shownPath(path), std::strerror(error));
}

std::size_t StateFileWrites::failing() {
  std::lock_guard<std::mutex> lock(writesMutex());
  return failures().size();
}

void StateFileWrites::clear() {
  std::lock_guard<std::mutex> lock(writesMutex());
  failures().clear();
}

}  // namespace core
