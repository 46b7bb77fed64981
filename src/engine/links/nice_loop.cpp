#include "engine/links/nice_loop.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include "engine/links/process_limits.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {

namespace {

// Set on each loop thread: which loop it runs and its link's name.
thread_local const NiceLoop* tlsLoopOwner = nullptr;
thread_local std::string tlsLinkName;

}  // namespace

NiceLoop::NiceLoop(std::string nameIn, std::string threadNameIn, unsigned sharedThreadsIn,
                   unsigned linksPerLoopIn)
    : name(std::move(nameIn)),
      threadName(std::move(threadNameIn)),
      sharedThreads(sharedThreadsIn),
      linksPerLoop(linksPerLoopIn) {}

NiceLoop::~NiceLoop() {
  Quit();
  if (!Joinable()) return;
  if (OnLoopThread()) {
    Detach();
    return;
  }
  Join();
  CancelPending();
  ReleaseLoop();
}

bool NiceLoop::CreateContext() {
  if (Shared()) {
    pooled = NiceLoopPool::Acquire(sharedThreads, linksPerLoop);
    pooledThread.store(pooled.get(), std::memory_order_release);
    return pooled != nullptr;
  }
  mainContext.reset(g_main_context_new());
  return mainContext != nullptr;
}

bool NiceLoop::CreateLoop() {
  if (Shared()) return pooled != nullptr;
  mainLoop.reset(g_main_loop_new(mainContext.get(), FALSE));
  return mainLoop != nullptr;
}

GMainContext* NiceLoop::Context() const {
  if (Shared()) return pooled ? pooled->Context() : nullptr;
  return mainContext.get();
}

const std::string& NiceLoop::ThreadName() { return tlsLinkName; }

guint NiceLoop::SourceMark(GMainContext* context) {
  // Source ids grow within a context: the id a source attached now gets.
  GSource* probe = g_idle_source_new();
  const guint id = g_source_attach(probe, context);
  g_source_destroy(probe);
  g_source_unref(probe);
  return id;
}

void NiceLoop::LetSocketSourcesRecurse(GMainContext* context, guint mark) {
  const guint top = SourceMark(context);
  for (guint id = std::max<guint>(mark, 1); id < top; ++id) {
    GSource* source = g_main_context_find_source_by_id(context, id);
    const char* sourceName = source != nullptr ? g_source_get_name(source) : nullptr;
    if (sourceName != nullptr && std::strcmp(sourceName, "GSocket") == 0) {
      g_source_set_can_recurse(source, TRUE);
    }
  }
}

bool NiceLoop::OnLoopThread() const {
  if (Shared()) {
    // Any thread may ask while the owner lets go of the shared thread: only the pointer is
    // compared, never followed.
    const NiceLoopPool::Thread* current = NiceLoopPool::Thread::Current();
    return current != nullptr && current == pooledThread.load(std::memory_order_acquire);
  }
  return tlsLoopOwner == this;
}

bool NiceLoop::Joinable() const { return Shared() ? pooled != nullptr : thread.joinable(); }

bool NiceLoop::IsOpen() const {
  std::lock_guard<std::mutex> lock(loopMutex);
  return loopOpen;
}

void NiceLoop::Start() {
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    loopOpen = true;
    // The shared thread runs already.
    if (Shared()) return;
  }
  GMainContext* context = mainContext.get();
  GMainLoop* loop = mainLoop.get();
  // Only the loop and context are used once the loop runs: a thread left to end on its own
  // touches nothing of this object.
  try {
    thread = std::thread([this, context, loop, linkName = name, system = threadName] {
      core::nameThisThread(system);
      tlsLoopOwner = this;
      tlsLinkName = linkName;
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
      tlsLoopOwner = nullptr;
    });
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(loopMutex);
    loopOpen = false;
    throw SKIFFEN_EXCEPTION_NOERR(name + " " + ProcessLimits::ThreadFailure(e.what()));
  }
}

void NiceLoop::RunOnLoop(const char* what, const std::function<void()>& work) {
  if (OnLoopThread()) {
    work();
    return;
  }
  // The record lives here; the loop thread touches it only until it marks it done, so the
  // result (an exception included) is released on this thread.
  LoopCall call;
  call.work = &work;
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    if (!loopOpen) {
      throw SKIFFEN_EXCEPTION_NOERR(name + " " + what + ": link not initialized or stopped");
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &NiceLoop::LoopCallThunk, this, nullptr);
    pendingCalls.push_back(&call);
    g_source_attach(source, Context());
    // Shared: kept until the call is done or cancelled, so that a cancelled call's source
    // can be taken off the thread that goes on.
    if (Shared()) {
      call.source = source;
    } else {
      g_source_unref(source);
    }
  }
  std::unique_lock<std::mutex> lock(loopMutex);
  loopDone.wait(lock, [&] { return call.state != LoopCall::Pending; });
  if (call.source != nullptr) g_source_unref(call.source);
  if (call.state == LoopCall::Cancelled) {
    throw SKIFFEN_EXCEPTION_NOERR(name + " " + what + ": link stopped before the call ran");
  }
  if (call.error) std::rethrow_exception(call.error);
}

bool NiceLoop::Post(std::function<void()> work) {
  // The source owns the work. Its flag, stored after the work and loaded before the work runs
  // or goes, orders the two threads in terms a race checker sees; GLib's own locking, which
  // also orders them, is invisible to it.
  struct Posted {
    std::atomic<bool> published{false};
    std::function<void()> work;
  };
  auto* posted = new Posted;
  posted->work = std::move(work);
  posted->published.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(loopMutex);
  if (!loopOpen) {
    delete posted;
    return false;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        if (p->published.load(std::memory_order_acquire)) p->work();
        return G_SOURCE_REMOVE;
      },
      posted,
      [](gpointer data) {
        auto* p = static_cast<Posted*>(data);
        (void)p->published.load(std::memory_order_acquire);
        delete p;
      });
  g_source_attach(source, Context());
  g_source_unref(source);
  return true;
}

gboolean NiceLoop::LoopCallThunk(gpointer self) {
  auto* loop = static_cast<NiceLoop*>(self);
  // Each source runs the oldest waiting call; the calls were queued in source order.
  LoopCall* call = nullptr;
  {
    std::lock_guard<std::mutex> lock(loop->loopMutex);
    if (loop->pendingCalls.empty()) return G_SOURCE_REMOVE;
    call = loop->pendingCalls.front();
    loop->pendingCalls.pop_front();
  }
  std::exception_ptr error;
  try {
    (*call->work)();
  } catch (...) {
    // Not swallowed: the waiting caller rethrows it.
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(loop->loopMutex);
    call->error = std::move(error);
    call->state = LoopCall::Done;
    // The caller may return and free the record once the lock is released: notify while
    // holding it, and touch the record no more.
    loop->loopDone.notify_all();
  }
  return G_SOURCE_REMOVE;
}

void NiceLoop::Quit() {
  std::lock_guard<std::mutex> lock(loopMutex);
  // A shared thread goes on for the other links.
  if (loopOpen && !Shared() && mainContext && mainLoop) {
    // Quit from inside the loop: a quit before g_main_loop_run has begun would be lost.
    // Calls queued before it are ready in the same pass and still run.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        mainLoop.get(), nullptr);
    g_source_set_priority(quit, G_PRIORITY_DEFAULT);
    g_source_attach(quit, mainContext.get());
    g_source_unref(quit);
  }
  loopOpen = false;
}

void NiceLoop::Join() {
  if (Shared()) {
    RunFinal([] {});
    return;
  }
  thread.join();
}

void NiceLoop::RunFinal(const std::function<void()>& last) {
  if (!pooled) return;
  if (pooled->OnThread()) {
    CancelPending();
    last();
    return;
  }
  // Queued after everything of this loop (same priority, in order): when it runs, the calls
  // before it have run, and those cancelled are taken off here, on the thread itself, so that
  // none of them runs once this loop is gone.
  // The record's flag, stored after the record is filled and loaded before it is read, orders
  // the two threads in terms a race checker sees (GLib's own locking is invisible to it).
  struct Final {
    std::atomic<bool> published{false};
    NiceLoop* loop = nullptr;
    const std::function<void()>* last = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  } final;
  final.loop = this;
  final.last = &last;
  final.published.store(true, std::memory_order_release);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<Final*>(data);
        if (!f->published.load(std::memory_order_acquire)) return G_SOURCE_CONTINUE;
        f->loop->CancelPending();
        try {
          (*f->last)();
        } catch (...) {
          // Not swallowed: the waiting caller rethrows it.
          f->error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(f->mutex);
        f->done = true;
        // The caller may return and free the record once the lock is released.
        f->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &final, nullptr);
  g_source_attach(source, pooled->Context());
  g_source_unref(source);
  std::unique_lock<std::mutex> lock(final.mutex);
  final.cv.wait(lock, [&] { return final.done; });
  if (final.error) std::rethrow_exception(final.error);
}

void NiceLoop::CancelPending() {
  // Callers still waiting for the loop hear that it is gone.
  std::lock_guard<std::mutex> lock(loopMutex);
  for (LoopCall* call : pendingCalls) {
    if (call->source != nullptr) g_source_destroy(call->source);
    call->state = LoopCall::Cancelled;
  }
  pendingCalls.clear();
  loopDone.notify_all();
}

void NiceLoop::Detach() {
  if (Shared()) {
    pooledThread.store(nullptr, std::memory_order_release);
    pooled.reset();
    return;
  }
  thread.detach();
  (void)mainLoop.release();
  (void)mainContext.release();
}

void NiceLoop::ReleaseLoop() {
  if (Shared()) {
    pooledThread.store(nullptr, std::memory_order_release);
    pooled.reset();
    return;
  }
  mainLoop.reset();
}

void PausableFdWatch::Watch(GMainContext* context, int fd, gint priority,
                            GUnixFDSourceFunc readable, gpointer data) {
  DestroyHeldSource(source);
  GSource* watch = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_priority(watch, priority);
  g_source_set_callback(watch, G_SOURCE_FUNC(readable), data, nullptr);
  // No removal from the poll set around each dispatch, which would wake the context (an event
  // write and read and an extra poll per dispatch).
  g_source_set_can_recurse(watch, TRUE);
  g_source_attach(watch, context);
  source = watch;
}

void PausableFdWatch::Pause(GMainContext* context, unsigned afterMs, gint priority,
                            GSourceFunc resumeCall, gpointer data) {
  DestroyHeldSource(source);
  if (resume != nullptr) return;
  resume = afterMs == 0 ? g_idle_source_new() : g_timeout_source_new(afterMs);
  g_source_set_priority(resume, priority);
  g_source_set_callback(resume, resumeCall, data, nullptr);
  g_source_attach(resume, context);
}

void PausableFdWatch::ResumeEnded() {
  // The source is being dispatched and ends with its callback's G_SOURCE_REMOVE.
  if (resume == nullptr) return;
  g_source_unref(resume);
  resume = nullptr;
}

}  // namespace skiffen
