/*
 * Follows the system's sleep and wake signals from logind over D-Bus and reports them to a
 * callback, holding an inhibitor lock so that sleep waits for the callback's work. start connects,
 * subscribes, takes the lock and launches a thread whose main loop delivers the signals. On sleep
 * the callback runs before the lock is released; on wake it runs before a new lock is taken. The
 * destructor stops the thread before it takes the connection down.
 */
#include "service/power_monitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace core {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 5000;

// Takes over the error: the message is copied out before the error is freed, so the caller must
// not use it afterwards.
std::string errorText(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

void PowerMonitor::ContextUnref::operator()(GMainContext* context) const {
  g_main_context_unref(context);
}
void PowerMonitor::LoopUnref::operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
void PowerMonitor::ObjectUnref::operator()(GDBusConnection* connection) const {
  g_object_unref(connection);
}

// Members are initialised in the order of their declaration, so context_ has to be declared before
// loop_, which is built on it.
PowerMonitor::PowerMonitor(Callback callback)
    : callback_(std::move(callback)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_.get(), FALSE)) {}

PowerMonitor::~PowerMonitor() {
  if (thread_.joinable()) {
    // The quit is queued in the context instead of called directly: if the thread has not entered
    // its loop yet, a direct quit would be lost and the join would wait forever.
    g_main_context_invoke(
        context_.get(),
        [](void* loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_.get());
    // The callback runs on this thread, so it must not destroy the monitor: the thread would then
    // be joining itself.
    thread_.join();
  }
  if (connection_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  releaseInhibitor();
}

bool PowerMonitor::start() {
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    spdlog::error("PowerMonitor: no system bus, sleep and wake are not followed: {}",
                  errorText(error));
    return false;
  }
  // A private connection: the shared one would end the process when the bus goes away.
  connection_.reset(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_free(address);
  if (!connection_) {
    spdlog::error("PowerMonitor: no system bus, sleep and wake are not followed: {}",
                  errorText(error));
    return false;
  }
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  // Subscriptions deliver to the thread-default context at the time of subscribing.
  g_main_context_push_thread_default(context_.get());
  // The raw this is handed over as user data, so the object must stay at its address until the
  // destructor unsubscribes.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_.get(), kLogindName, kManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &PowerMonitor::onSignal, this, nullptr);
  g_main_context_pop_thread_default(context_.get());
  // Taken before the thread exists, and released by the destructor after the join, so inhibitorFd_
  // is used by one thread at a time and needs no mutex. A signal arriving meanwhile waits in
  // context_ until the loop runs.
  takeInhibitor();
  thread_ = std::thread(&PowerMonitor::run, this);
  spdlog::info("PowerMonitor: following logind's sleep and wake");
  return true;
}

void PowerMonitor::run() {
  g_main_context_push_thread_default(context_.get());
  g_main_loop_run(loop_.get());
  g_main_context_pop_thread_default(context_.get());
}

void PowerMonitor::takeInhibitor() {
  if (inhibitorFd_ >= 0) return;
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  // A "delay" lock only postpones sleep, up to logind's own time limit. Without the lock, signals
  // are still followed, but the system does not wait for the callback.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), kLogindName, kLogindPath, kManagerInterface, "Inhibit",
      g_variant_new("(ssss)", "sleep", "orvane", "Closing links before sleep", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      &error);
  if (!reply) {
    spdlog::warn("PowerMonitor: no sleep inhibitor lock: {}", errorText(error));
    return;
  }
  // The reply carries an index into the descriptor list, not a descriptor.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (fds) {
    // This returns a duplicate that stays open after the list is freed, so releaseInhibitor has to
    // close it.
    inhibitorFd_ = g_unix_fd_list_get(fds, index, &error);
    if (inhibitorFd_ < 0)
      spdlog::warn("PowerMonitor: no sleep inhibitor lock: {}", errorText(error));
    g_object_unref(fds);
  }
}

void PowerMonitor::releaseInhibitor() {
  if (inhibitorFd_ >= 0) {
    // Closing the descriptor is what gives the lock back; logind needs no further call.
    close(inhibitorFd_);
    inhibitorFd_ = -1;
  }
}

void PowerMonitor::onSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* parameters, void* self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  // GLib writes a gboolean, which is as wide as an int; a bool here would be too small.
  gboolean suspending = FALSE;
  g_variant_get(parameters, "(b)", &suspending);
  static_cast<PowerMonitor*>(self)->onPrepareForSleep(suspending);
}

void PowerMonitor::onPrepareForSleep(bool suspending) {
  spdlog::info("PowerMonitor: PrepareForSleep({})", suspending);
  // Runs synchronously while the lock is still held, so work that must finish before sleep has to
  // be done when the callback returns.
  callback_(suspending);
  if (suspending) {
    releaseInhibitor();  // the suspend work is done: let the system sleep
  } else {
    takeInhibitor();  // ready for the next sleep
  }
}

}  // namespace core
