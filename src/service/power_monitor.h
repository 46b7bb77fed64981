// core::PowerMonitor: turns logind's PrepareForSleep signal on the system D-Bus into suspend and
// resume calls, holding a delay inhibitor lock so the suspend work runs before the system sleeps.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace core {

class PowerMonitor {
 public:
  // Runs on the monitor's thread; true before sleep, false after wake. The inhibitor lock is
  // released when the suspend call returns.
  using Callback = std::function<void(bool suspending)>;

  explicit PowerMonitor(Callback callback);
  ~PowerMonitor();  // stops the loop and joins the thread

  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

  // Connects to the system bus and starts listening. False when there is no system bus (logged;
  // the service goes on without power events).
  bool start();

 private:
  void run();
  void takeInhibitor();
  void releaseInhibitor();
  void onPrepareForSleep(bool suspending);
  static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant* parameters, void* self);

  struct ContextUnref {
    void operator()(GMainContext* context) const;
  };
  struct LoopUnref {
    void operator()(GMainLoop* loop) const;
  };
  struct ObjectUnref {
    void operator()(GDBusConnection* connection) const;
  };

  Callback callback_;
  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  std::unique_ptr<GDBusConnection, ObjectUnref> connection_;
  unsigned subscription_ = 0;
  int inhibitorFd_ = -1;  // touched only on the monitor thread (and at start before it runs)
  std::thread thread_;
};

}  // namespace core
