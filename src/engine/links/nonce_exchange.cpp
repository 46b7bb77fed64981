/*
 * Sends a nonce at once, then repeats it from a GLib timeout source that asks `done` before each
 * resend.
 */
#include "engine/links/nonce_exchange.h"

#include <utility>

#include "engine/links/nice_loop.h"

namespace skiffen {

NonceExchange::NonceExchange(unsigned repeatMsIn, std::function<void()> sendIn,
                             std::function<bool()> doneIn)
    : repeatMs(repeatMsIn), send(std::move(sendIn)), done(std::move(doneIn)) {}

NonceExchange::~NonceExchange() { Stop(); }

void NonceExchange::Begin(GMainContext* context) {
  send();
  if (timer != nullptr || context == nullptr) return;
  timer = g_timeout_source_new(repeatMs);
  // The source holds a bare `this`, so it must be destroyed before the object is; the destructor's
  // Stop sees to that.
  g_source_set_callback(timer, &NonceExchange::TimerThunk, this, nullptr);
  g_source_attach(timer, context);
}

void NonceExchange::Stop() { DestroyHeldSource(timer); }

// When TimerThunk ends the repeats, GLib destroys the source but `timer` stays set, hence the
// second test.
bool NonceExchange::Repeating() const { return timer != nullptr && !g_source_is_destroyed(timer); }

gboolean NonceExchange::TimerThunk(gpointer self) {
  auto* exchange = static_cast<NonceExchange*>(self);
  if (exchange->done()) return G_SOURCE_REMOVE;
  exchange->send();
  return G_SOURCE_CONTINUE;
}

}  // namespace skiffen
