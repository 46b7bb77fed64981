// core::SignalThread: receives SIGINT, SIGTERM and SIGCHLD through a signalfd on a thread of its
// own, so that no service code runs inside a signal handler.
#pragma once

#include <functional>
#include <thread>

namespace core {

class SignalThread {
 public:
  // Called on the signal thread with each signal number received.
  using Handler = std::function<void(int signal)>;

  // Blocks the three signals in the calling thread, which every thread started later inherits;
  // call it before any other thread exists.
  static void blockSignals();

  explicit SignalThread(Handler handler);
  ~SignalThread();  // wakes and joins the thread

  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  void run();

  Handler handler_;
  int signalFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends run() at destruction
  std::thread thread_;
};

}  // namespace core
