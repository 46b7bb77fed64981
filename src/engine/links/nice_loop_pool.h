// skiffen::NiceLoopPool: a few GLib main loop threads that the ICE links of one network
// namespace share, instead of a loop thread per link. Each runs one main context; a link's
// agent, timers and hand-overs live on the context of the thread it was given, the thread
// with the fewest links. A thread ends when its last link lets go of it.
// Every wake-up of a loop walks all the sources and descriptors of its context, so what an
// idle link costs grows with the links that share its loop: the pool takes more threads as
// the links grow (a thread per `linksPerLoop` links), up to the number of processors.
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

  // The shared thread with the fewest links among the threads of the caller's network
  // namespace. A new one is made while there are fewer than `threads`, and, when
  // `linksPerLoop` is above 0, while every thread holds at least `linksPerLoop` links and
  // there are fewer than `maxThreads` (0: MaxThreads(`threads`)). Null when GLib gives no
  // context and no thread runs. Throws SysException when no thread can be made.
  static std::shared_ptr<Thread> Acquire(unsigned threads, unsigned linksPerLoop = 0,
                                         unsigned maxThreads = 0);
  // The most threads a namespace takes as its links grow: the number of processors, and never
  // fewer than `threads`.
  static unsigned MaxThreads(unsigned threads);
  // Shared loop threads running now (all namespaces).
  static size_t Running();
};

}  // namespace skiffen
