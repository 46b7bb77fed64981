// skiffen::NiceLoopPool: a few GLib main loop threads that the ICE links of one network
// namespace share, instead of a loop thread per link. Each runs one main context; a link's
// agent, timers and hand-overs live on the context of the thread it was given, the thread
// with the fewest links. A thread ends when its last link lets go of it.
#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace skiffen {

class NiceLoopPool {
 public:
  // One shared loop thread; held by the links that use it.
  class Thread {
   public:
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Ends the loop and joins the thread; on the thread itself it cannot join, and leaves it
    // to end on its own with the loop and context it still uses.
    ~Thread();
    GMainContext* Context() const { return context; }
    bool OnThread() const;
    // The shared thread the caller runs on, null on any other thread.
    static const Thread* Current();

   private:
    friend class NiceLoopPool;
    Thread() = default;
    // Makes the context and loop and starts the thread; false (nothing started) when GLib
    // gives no context or loop; throws SysException when no thread can be made.
    bool Start(const std::string& threadName);

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
  };

  // The shared thread with the fewest links among at most `threads` of the caller's network
  // namespace, a new one while there are fewer; null when GLib gives no context. Throws
  // SysException when no thread can be made.
  static std::shared_ptr<Thread> Acquire(unsigned threads);
  // Shared loop threads running now (all namespaces).
  static size_t Running();
};

}  // namespace skiffen
