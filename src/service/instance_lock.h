// core::InstanceLock: one running service per state folder and per machine, held as a lock on a
// file that the kernel releases when the process ends, however it ends (no pid file that a
// crash leaves behind).
#pragma once

#include <sys/types.h>

#include <string>

namespace core {

class InstanceLock {
 public:
  enum class Outcome {
    Taken,   // this process holds the lock
    Held,    // another process holds it: holderPid() says which, when it can be told
    Failed,  // the lock file could not be opened or locked: error() says why
  };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Opens (or makes, private to this user unless readableByAll) the file at path and takes an
  // exclusive lock on it without waiting. The descriptor closes when a program is started (the
  // watchdog copy and helper programs never hold the lock) and when the program is replaced (a
  // restart's exec: the new program takes the lock anew). While held, the file holds this
  // process's id, which a second process reads to name the holder.
  static InstanceLock take(const std::string& path, bool readableByAll);

  Outcome outcome() const { return outcome_; }
  // The process that holds the lock when outcome() is Held, as it wrote its id; 0 when none is
  // written yet.
  pid_t holderPid() const { return holderPid_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::Failed;
  pid_t holderPid_ = 0;
  std::string error_;
  std::string path_;
};

}  // namespace core
