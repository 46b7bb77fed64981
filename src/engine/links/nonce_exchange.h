// skiffen::NonceExchange: sends a link's nonce to the peer and sends it again at a fixed
// interval on the link's GLib loop until the peer's first DTLS record shows that it arrived.
#pragma once

#include <glib.h>

#include <functional>

namespace skiffen {

// Loop-thread state: Begin, the repeats and Stop run on the loop thread, or Stop after the
// loop thread has ended.
class NonceExchange {
 public:
  // `send` sends the nonce once; `done` says whether the repeats may end (the peer's DTLS
  // has arrived, or the link is going away).
  NonceExchange(unsigned repeatMs, std::function<void()> send, std::function<bool()> done);
  ~NonceExchange();
  NonceExchange(const NonceExchange&) = delete;
  NonceExchange& operator=(const NonceExchange&) = delete;

  // Sends the nonce now and, with a context, again every repeatMs until `done` holds; a
  // second call sends once more but starts no second repeat.
  void Begin(GMainContext* context);
  // Ends the repeats; harmless when repeated.
  void Stop();
  // Whether the repeats still run.
  bool Repeating() const;

 private:
  static gboolean TimerThunk(gpointer self);

  const unsigned repeatMs;
  const std::function<void()> send;
  const std::function<bool()> done;
  GSource* timer = nullptr;
};

}  // namespace skiffen
