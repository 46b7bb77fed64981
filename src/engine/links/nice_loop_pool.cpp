#include "engine/links/nice_loop_pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/links/process_limits.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {

namespace {

thread_local const NiceLoopPool::Thread* tlsThread = nullptr;

// The caller's network namespace: a thread made by the caller is in the same one, and the
// sockets the agent opens on it are that namespace's.
ino_t NetworkNamespace() {
  struct stat st {};
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

struct Registry {
  std::mutex mutex;
  // Per namespace, the threads given out (a thread ends when its links let go).
  std::map<ino_t, std::vector<std::weak_ptr<NiceLoopPool::Thread>>> threads;
};

Registry& TheRegistry() {
  // Never destroyed: threads may still let go of their entries while the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

bool NiceLoopPool::Thread::OnThread() const { return tlsThread == this; }

const NiceLoopPool::Thread* NiceLoopPool::Thread::Current() { return tlsThread; }

bool NiceLoopPool::Thread::Start(const std::string& threadName) {
  context = g_main_context_new();
  if (context == nullptr) return false;
  loop = g_main_loop_new(context, FALSE);
  if (loop == nullptr) return false;
  try {
    thread = std::thread([this, threadName, ctx = context, lp = loop] {
      core::nameThisThread(threadName);
      tlsThread = this;
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(lp);
      g_main_context_pop_thread_default(ctx);
      tlsThread = nullptr;
    });
  } catch (const std::system_error& e) {
    throw SKIFFEN_EXCEPTION_NOERR(ProcessLimits::ThreadFailure(e.what()));
  }
  return true;
}

NiceLoopPool::Thread::~Thread() {
  if (loop != nullptr && thread.joinable()) {
    // Quit from inside the loop: a quit before g_main_loop_run has begun would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    if (OnThread()) {
      // The last link let go on this thread: it ends with this callback, and keeps what it
      // still uses.
      thread.detach();
      return;
    }
    thread.join();
  }
  if (loop != nullptr) g_main_loop_unref(loop);
  if (context != nullptr) g_main_context_unref(context);
}

unsigned NiceLoopPool::MaxThreads(unsigned threads) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  return std::max(threads, processors > 0 ? static_cast<unsigned>(processors) : 1u);
}

std::shared_ptr<NiceLoopPool::Thread> NiceLoopPool::Acquire(unsigned threads, unsigned linksPerLoop,
                                                            unsigned maxThreads) {
  if (maxThreads == 0) maxThreads = MaxThreads(threads);
  Registry& registry = TheRegistry();
  const ino_t ns = NetworkNamespace();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& list = registry.threads[ns];
  std::shared_ptr<Thread> best;
  long bestUsers = 0;
  size_t live = 0;
  for (auto it = list.begin(); it != list.end();) {
    std::shared_ptr<Thread> t = it->lock();
    if (!t) {
      it = list.erase(it);
      continue;
    }
    ++live;
    const long users = t.use_count() - 1;  // less this look
    if (!best || users < bestUsers) {
      best = t;
      bestUsers = users;
    }
    ++it;
  }
  // A thread that holds no link is taken first; below `threads` a new one comes with each
  // link; above, only once every thread holds its share of links.
  const bool grow =
      live < threads ||
      (linksPerLoop > 0 && bestUsers >= static_cast<long>(linksPerLoop) && live < maxThreads);
  if (best && (bestUsers == 0 || !grow)) return best;
  std::shared_ptr<Thread> fresh(new Thread);
  if (!fresh->Start("nice-loop")) return best;
  list.push_back(fresh);
  return fresh;
}

size_t NiceLoopPool::Running() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  size_t n = 0;
  for (auto& [ns, list] : registry.threads) {
    for (auto& weak : list) n += weak.expired() ? 0 : 1;
  }
  return n;
}

}  // namespace skiffen
