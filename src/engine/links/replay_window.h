// skiffendtls::ReplayWindow: which sequence numbers of one epoch's received records have been
// taken, for the record layer's replay check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace skiffendtls {

// A record is taken at most once, and only while it lies within kRecords of the highest
// sequence number taken so far. On a fast link the path reorders many records at once: a
// burst of datagrams that overtakes another by a few milliseconds spans hundreds or thousands
// of records at a gigabit, and a window of a few dozen turns every such overtaken record into
// loss. So the window holds thousands of records, in a ring of bits that moves a word at a
// time: each check and each move costs the same whatever the distance (a move ahead clears at
// most the whole ring, once).
//
// The caller checks a record's number before it authenticates the record, and takes it (Take)
// only once it has authenticated: a forged record neither moves the window nor marks a number.
// Not thread-safe: one reader at a time.
class ReplayWindow {
 public:
  // Records behind the highest one taken that may still arrive: a record this many or more
  // behind is late.
  static constexpr uint64_t kRecords = 8192;

  enum class Verdict {
    Fresh,     // not taken yet, and not behind the window
    Replayed,  // taken before (within the window)
    Late,      // kRecords or more behind the highest one taken: not known, refused
  };

  Verdict Check(uint64_t sequence) const;
  // Marks `sequence` as taken and moves the window when it is the highest so far. Only for a
  // number that Check found Fresh.
  void Take(uint64_t sequence);
  // Forgets everything (a new key).
  void Reset();

  // The highest number taken; meaningful once something was taken.
  bool Any() const { return any; }
  uint64_t Top() const { return top; }

 private:
  static constexpr size_t kBitsPerWord = 64;
  // One word more than the window needs: the word that holds the highest number also holds
  // numbers above it, which are not part of the window yet.
  static constexpr size_t kWords = kRecords / kBitsPerWord + 1;
  static_assert(kRecords % kBitsPerWord == 0, "the window is whole words");

  static size_t WordOf(uint64_t sequence) { return (sequence / kBitsPerWord) % kWords; }
  static uint64_t BitOf(uint64_t sequence) { return uint64_t{1} << (sequence % kBitsPerWord); }

  bool any = false;
  uint64_t top = 0;
  std::array<uint64_t, kWords> bits{};
};

}  // namespace skiffendtls
