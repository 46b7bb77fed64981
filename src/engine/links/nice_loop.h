// skiffen::NiceLoop: a GLib main context whose main loop runs on a thread of its own, or on a
// thread that the ICE links of the namespace share (NiceLoopPool), and the hand-over of work
// to that thread from any other thread, for one ICE link's agent.
#pragma once

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/links/nice_loop_pool.h"
#include "runtime/owned.h"

namespace skiffen {

// Lock order: loopMutex is never held with another lock and never while foreign code runs.
class NiceLoop {
 public:
  // `name` starts the messages of the errors it throws and names the thread's log lines;
  // `threadName` (at most 15 characters) is the thread's name in the system.
  // `sharedThreads` above 0: the context is that of one of at most this many loop threads
  // shared with other links (NiceLoopPool), and ending this loop leaves the thread running
  // for them; 0: a context and thread of its own. `linksPerLoop` above 0: the shared threads
  // grow past `sharedThreads` by one per that many links (NiceLoopPool::Acquire).
  explicit NiceLoop(std::string name, std::string threadName = "nice-loop",
                    unsigned sharedThreads = 0, unsigned linksPerLoop = 0);
  // Ends the loop and joins its thread; on the loop thread itself it cannot join, and leaves
  // the thread to end on its own with the loop and context it still uses.
  ~NiceLoop();
  NiceLoop(const NiceLoop&) = delete;
  NiceLoop& operator=(const NiceLoop&) = delete;

  // Make the context and then the loop; false when GLib gives none.
  bool CreateContext();
  bool CreateLoop();
  GMainContext* Context() const;
  bool Shared() const { return sharedThreads > 0; }

  // Opens the loop to work and starts its thread, which runs the loop with the context as its
  // thread default. The thread is made by the caller's thread, so it shares its network
  // namespace.
  void Start();
  // Runs `work` on the loop thread and waits for it; its exception is rethrown here. On the
  // loop thread it runs at once. Throws when the loop no longer runs or was never started.
  void RunOnLoop(const char* what, const std::function<void()>& work);
  // Queues `work` to run on the loop thread and returns at once; false (and `work` dropped)
  // when the loop no longer takes work. Work still queued when the loop ends never runs.
  bool Post(std::function<void()> work);
  bool OnLoopThread() const;
  // The loop takes work (started and not told to quit).
  bool IsOpen() const;
  // Tells the loop to end once the calls queued before have run; takes no more work.
  void Quit();
  // The thread runs (shared: the loop holds a shared thread).
  bool Joinable() const;
  // Waits for the loop thread to end; never on the loop thread. Shared: waits until the
  // shared thread has run everything of this loop that was queued, and cancels the rest.
  void Join();
  // Shared only, after Quit, never on the loop thread: runs `last` on the loop thread once
  // everything of this loop queued before has run (the rest is cancelled), and waits for it.
  void RunFinal(const std::function<void()>& last);
  // Lets the loop thread end on its own; the loop and context stay with it (not freed).
  void Detach();
  // Once the thread has ended (shared: on the loop thread): callers still waiting for work
  // that did not run hear that it was cancelled.
  void CancelPending();
  // Frees the loop once its thread has ended; shared: lets go of the shared thread.
  void ReleaseLoop();

  // The name of the link whose loop thread calls, empty on other threads: the thread's own
  // copy, so that a line logged while its link goes away never reads freed memory.
  static const std::string& ThreadName();

  // The agent's socket sources, on the thread that runs `context`. GLib takes a source's
  // descriptors out of the poll set while it dispatches the source and puts them back after,
  // waking its own context each time (two eventfd writes, a read and an extra poll for each
  // datagram read). Nothing here dispatches a context from within a dispatch, so the agent's
  // socket sources need no such guard: LetSocketSourcesRecurse lifts it from the socket
  // sources ("GSocket") attached to `context` since SourceMark answered `mark` (1: all).
  static guint SourceMark(GMainContext* context);
  static void LetSocketSourcesRecurse(GMainContext* context, guint mark);

 private:
  // One piece of work handed to the loop thread by another thread; kept by the caller.
  struct LoopCall {
    enum State { Pending, Done, Cancelled };
    const std::function<void()>* work = nullptr;  // the waiting caller's
    State state = Pending;
    std::exception_ptr error;
    GSource* source = nullptr;  // shared: destroyed when the call is cancelled
  };

  static gboolean LoopCallThunk(gpointer self);

  const std::string name;
  const std::string threadName;
  const unsigned sharedThreads;
  const unsigned linksPerLoop;
  std::shared_ptr<NiceLoopPool::Thread> pooled;  // shared: the thread given
  // Shared: the thread given, for OnLoopThread on any thread; cleared before `pooled` lets go
  // of it, so that a caller on another thread never reads the pointer while it changes.
  std::atomic<const NiceLoopPool::Thread*> pooledThread{nullptr};
  core::Owned<GMainLoop, g_main_loop_unref> mainLoop;
  core::Owned<GMainContext, g_main_context_unref> mainContext;
  std::thread thread;

  mutable std::mutex loopMutex;  // guards loopOpen and pendingCalls
  std::condition_variable loopDone;
  bool loopOpen = false;               // the loop takes work
  std::deque<LoopCall*> pendingCalls;  // the waiting callers' records
};

// Detaches an attached source whose holder keeps a reference to it, drops that reference and
// clears the holder's pointer; nothing when there is none.
inline void DestroyHeldSource(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// A descriptor's watch on a GLib context that pauses: while paused, a timer (or an idle
// source) stands in its place and calls its owner back, which resumes the watch or waits on.
// Holds a reference to each source it attaches; Stop destroys both. Used on the thread that
// runs the context, or on any one thread while none runs it.
class PausableFdWatch {
 public:
  PausableFdWatch() = default;
  ~PausableFdWatch() { Stop(); }
  PausableFdWatch(const PausableFdWatch&) = delete;
  PausableFdWatch& operator=(const PausableFdWatch&) = delete;

  // Watches `fd` for input on `context` at `priority`, calling `readable` with `data`. As for
  // the agent's socket sources, the descriptor stays in the poll set around each dispatch
  // (NiceLoop::LetSocketSourcesRecurse).
  void Watch(GMainContext* context, int fd, gint priority, GUnixFDSourceFunc readable,
             gpointer data);
  // Ends the descriptor's watch (also from within its callback, which then returns
  // G_SOURCE_REMOVE) and, unless a resume waits already, calls `resume` with `data` on
  // `context` after `afterMs` (0: once nothing above `priority` is ready), and again for as
  // long as it returns G_SOURCE_CONTINUE.
  void Pause(GMainContext* context, unsigned afterMs, gint priority, GSourceFunc resume,
             gpointer data);
  // Ends the descriptor's watch only (also from within its callback, as above).
  void EndWatch() { DestroyHeldSource(source); }
  // From within the resume callback, which then returns G_SOURCE_REMOVE: its source is let go.
  void ResumeEnded();
  // Ends the watch and any resume.
  void Stop() {
    DestroyHeldSource(source);
    DestroyHeldSource(resume);
  }
  bool Watching() const { return source != nullptr; }
  // The descriptor's source while watching (for a callback to see whether it was replaced).
  const GSource* Source() const { return source; }

 private:
  GSource* source = nullptr;  // the descriptor's watch
  GSource* resume = nullptr;  // the source that calls the owner back during a pause
};

}  // namespace skiffen
