/*
 * Latches seen data and fires the armed call-back.
 */
#include "engine/links/data_watch.h"

namespace skiffen {

void DataWatch::Mark() {
  seen.store(true, std::memory_order_relaxed);
  // The exchange picks one caller among racing threads.
  if (armed.load(std::memory_order_relaxed) && armed.exchange(false) && onData) onData();
}

}  // namespace skiffen
