#include "engine/links/replay_window.h"

#include <algorithm>

namespace skiffendtls {

ReplayWindow::Verdict ReplayWindow::Check(uint64_t sequence) const {
  if (!any || sequence > top) return Verdict::Fresh;
  if (top - sequence >= kRecords) return Verdict::Late;
  return (bits[WordOf(sequence)] & BitOf(sequence)) != 0 ? Verdict::Replayed : Verdict::Fresh;
}

void ReplayWindow::Take(uint64_t sequence) {
  if (!any) {
    bits.fill(0);
    any = true;
    top = sequence;
  } else if (sequence > top) {
    // The words the window moves into held numbers a whole ring below: clear them, at most
    // every word once however far the jump.
    const uint64_t fromWord = top / kBitsPerWord;
    const uint64_t toWord = sequence / kBitsPerWord;
    const uint64_t cleared = std::min<uint64_t>(toWord - fromWord, kWords);
    for (uint64_t i = 1; i <= cleared; ++i) bits[(fromWord + i) % kWords] = 0;
    top = sequence;
  }
  bits[WordOf(sequence)] |= BitOf(sequence);
}

void ReplayWindow::Reset() {
  any = false;
  top = 0;
  bits.fill(0);
}

}  // namespace skiffendtls
