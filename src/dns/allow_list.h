// core::AllowList: the host names the resolver leaves to the system's servers (the controller,
// the broker, relays, this device's own services), so that they are reached outside the
// tunnel. Hosts from this device's configuration stay; hosts others name (the controller's
// broker and relay addresses, a peer's relays, CNAME targets of their answers) are kept among
// the most recently named, at most kMaxLearnt of them.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace core {

class AllowList {
 public:
  // Far above the relays and brokers of one session (a few dozen), far below what a flood of
  // pushes or answers would make.
  static constexpr std::size_t kMaxLearnt = 1024;
  // A DNS name has at most 253 characters; a longer host is no name to resolve.
  static constexpr std::size_t kMaxNameBytes = 253;

  // What `learn` did with a host.
  struct Learnt {
    bool kept = false;                   // false: empty or too long, nothing changed
    std::optional<std::string> givenUp;  // the host named longest ago, dropped for this one
  };

  // A host of this device's configuration: kept until clear. False when it is no name.
  bool addConfigured(const std::string& host);
  // A host named from outside: kept, or made the most recent when it is held already.
  Learnt learn(const std::string& host);
  bool contains(const std::string& host) const;
  // Configured hosts, then learnt ones from the longest ago named.
  std::vector<std::string> hosts() const;
  std::size_t learntCount() const { return learnt_.size(); }
  void clear();

  static bool acceptable(const std::string& host) {
    return !host.empty() && host.size() <= kMaxNameBytes;
  }

 private:
  std::unordered_set<std::string> configured_;
  std::list<std::string> learnt_;  // named longest ago first
  std::unordered_map<std::string, std::list<std::string>::iterator> learntIndex_;
};

}  // namespace core
