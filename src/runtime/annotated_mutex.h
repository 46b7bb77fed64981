// core::Mutex: a std::mutex that Clang's thread-safety analysis knows as a lock, with the
// scoped holders it follows (MutexLock for std::lock_guard, UniqueLock for std::unique_lock).
//
// libstdc++'s std::mutex and its lock holders carry no thread-safety attributes, so members
// guarded by one cannot be checked. These thin wrappers add the attributes and nothing else:
// each is inline and holds only the std::mutex (or std::unique_lock), so the compiled code is
// the code of std::mutex; GCC ignores the attributes. scripts/thread-safety-check.sh compiles
// the annotated code with clang -Wthread-safety -Werror.
//
// Writing it down:
// - a guarded member: `int count ABSL_GUARDED_BY(mutex);`
// - a function its callers call with the lock held: ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex);
//   one that takes the lock itself and so must not be called with it: ABSL_LOCKS_EXCLUDED.
// - lock order within a class: `core::Mutex inner ABSL_ACQUIRED_AFTER(outer);` (checked with
//   -Wthread-safety-beta, which the check turns on); between classes it is written in
//   comments (the engine's at the top of engine/tunnel.h).
// What the analysis does not see, and how the code says it:
// - a condition variable waits on UniqueLock::native(): the wait drops and takes the lock
//   again inside, which the analysis treats as held throughout (as it is when the wait
//   returns). A predicate of the wait is a function of its own to the analysis: it starts
//   with `mutex.AssertHeld();` (no code: the wait calls it with the lock held).
// - a lock held by a caller across a callback (a signal, std::function), and data confined
//   to one thread: comments at the members say so; the analysis has no words for them.
#pragma once

#include <absl/base/thread_annotations.h>

#include <mutex>

namespace core {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mutex_.try_lock(); }
  // Tells the analysis the lock is held where it cannot follow (a condition variable's
  // predicate); no code.
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

// std::lock_guard for core::Mutex.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  // Taken already by the caller (a successful try_lock); released by this holder.
  MutexLock(Mutex& mutex, std::adopt_lock_t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) : mutex_(mutex) {}
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// std::unique_lock for core::Mutex: it may be released and taken again, and a
// std::condition_variable waits on native().
class ABSL_SCOPED_LOCKABLE UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex) : lock_(mutex.mutex_) {}
  // Not taken yet.
  UniqueLock(Mutex& mutex, std::defer_lock_t) ABSL_LOCKS_EXCLUDED(mutex)
      : lock_(mutex.mutex_, std::defer_lock) {}
  // Taken already by the caller (a successful try_lock); released by this holder.
  UniqueLock(Mutex& mutex, std::adopt_lock_t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex)
      : lock_(mutex.mutex_, std::adopt_lock) {}
  ~UniqueLock() ABSL_UNLOCK_FUNCTION() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { lock_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }
  // For std::condition_variable's waits.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace core
