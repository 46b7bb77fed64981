#include "engine/links/flow_table.h"

#include <chrono>

namespace skiffen {

int64_t FlowTable::SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FlowTable::FlowTable(uint32_t timeoutSeconds, Clock clock)
    : timeout(static_cast<double>(timeoutSeconds)), clock(std::move(clock)) {}

bool FlowTable::Contains(const FlowKey& key) const {
  std::lock_guard<std::mutex> guard(lock);
  return flows.contains(key);
}

void FlowTable::AddBytes(const FlowKey& key, uint32_t received, uint32_t sent) {
  const int64_t now = clock();
  std::lock_guard<std::mutex> guard(lock);
  FlowEntry& entry = flows[key];
  entry.lastSeen = now;
  entry.amountReceived += received;
  entry.amountSent += sent;
}

void FlowTable::AddSentIfPresent(const FlowKey& key, uint32_t sent) {
  std::lock_guard<std::mutex> guard(lock);
  const auto it = flows.find(key);
  if (it != flows.end()) it->second.amountSent += sent;
}

void FlowTable::AddReceivedIfPresent(const FlowKey& key, uint32_t received) {
  std::lock_guard<std::mutex> guard(lock);
  const auto it = flows.find(key);
  if (it != flows.end()) it->second.amountReceived += received;
}

void FlowTable::Expire(bool force) {
  const int64_t now = clock();
  std::lock_guard<std::mutex> guard(lock);
  if (force) {
    flows.clear();
    return;
  }
  absl::erase_if(flows, [&](const auto& flow) {
    return static_cast<double>(now - flow.second.lastSeen) > timeout;
  });
}

void FlowTable::EraseIf(const std::function<bool(uint8_t, uint16_t, uint16_t)>& pred) {
  std::lock_guard<std::mutex> guard(lock);
  absl::erase_if(flows, [&](const auto& flow) {
    const FlowKey& k = flow.first;
    return pred(k.protocol, k.remotePort, k.localPort);
  });
}

void FlowTable::ForEach(
    const std::function<void(uint8_t, uint16_t, uint16_t, uint64_t, uint64_t)>& fn) const {
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [k, e] : flows) {
    fn(k.protocol, k.remotePort, k.localPort, e.amountSent, e.amountReceived);
  }
}

size_t FlowTable::Size() const {
  std::lock_guard<std::mutex> guard(lock);
  return flows.size();
}

}  // namespace skiffen
