/*
 * Takes snapshots of this process's threads from /proc/self/task and compares two of them by
 * thread id. The kernel's counters run from each thread's start, so wakeupsBetween() needs a
 * sample from either end of the interval and subtracts the earlier one.
 */
#include "support/thread_wakeups.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace orvane::test {

namespace {

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

long statusField(const std::string& statusPath, const std::string& key) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and be followed by a colon, so "voluntary_ctxt_switches" does
    // not match the "nonvoluntary_ctxt_switches" line.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

}  // namespace

std::map<int, ThreadSample> sampleThreads() {
  std::map<int, ThreadSample> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    const std::string tid = entry->d_name;
    // Skips "." and "..", which std::stoi below could not convert.
    if (tid.empty() || tid[0] == '.') continue;
    const std::string base = "/proc/self/task/" + tid;
    ThreadSample sample;
    sample.name = readFirstLine(base + "/comm");
    sample.voluntary = statusField(base + "/status", "voluntary_ctxt_switches");
    sample.involuntary = statusField(base + "/status", "nonvoluntary_ctxt_switches");
    if (sample.voluntary < 0) continue;  // the thread ended while it was read
    out.emplace(std::stoi(tid), sample);
  }
  closedir(dir);
  return out;
}

long wakeupsBetween(const std::map<int, ThreadSample>& before,
                    const std::map<int, ThreadSample>& after,
                    const std::function<bool(const std::string&)>& nameMatches) {
  long total = 0;
  for (const auto& [tid, sample] : after) {
    if (!nameMatches(sample.name)) continue;
    const auto earlier = before.find(tid);
    // A thread going from 10 to 14 adds 4, and a new one at 3 adds 3, giving 7. Threads present
    // only in the earlier sample add nothing.
    total += sample.voluntary - (earlier == before.end() ? 0 : earlier->second.voluntary);
  }
  return total;
}

std::string threadNames(const std::map<int, ThreadSample>& sample) {
  std::ostringstream out;
  for (const auto& [tid, s] : sample) out << tid << ":" << s.name << " ";
  return out.str();
}

}  // namespace orvane::test
