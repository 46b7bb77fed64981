// dns::Buffer: a bounds-checked cursor over caller-owned bytes that reads and writes the
// big-endian numbers, character strings and (compressed) domain names of DNS wire messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dns {

// Largest DNS message the codec reads or writes.
constexpr uint32_t kMaxMessageLength = 4096;
// Longest domain name text and longest label.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxLabelLength = 63;

// The counts of a message's four sections, in the header's order.
struct SectionCounts {
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authorities = 0;
  uint16_t additional = 0;
};

class Buffer {
 public:
  // A buffer for writing (and reading) size bytes at data.
  Buffer(uint8_t* data, uint32_t size);
  // A read-only buffer; any write fails.
  Buffer(const uint8_t* data, uint32_t size);

  uint32_t size() const { return size_; }
  uint32_t getPos() const { return pos_; }
  // Moves the cursor; the end (offset == size) is allowed.
  void setPos(uint32_t offset);
  // Throws unless count bytes can be read or written at the cursor.
  void checkAvailable(uint32_t count) const;

  uint8_t get8();
  uint16_t get16();
  uint32_t get32();
  std::vector<uint8_t> getBytes(uint32_t count);
  // One length byte, then that many bytes.
  std::string getCharString();
  std::string getDomainName(bool allowCompression);

  void put8(uint8_t value);
  void put16(uint16_t value);
  void put32(uint32_t value);
  void putBytes(const uint8_t* data, uint32_t count);
  void putCharString(const std::string& text);
  void putDomainName(const std::string& name, bool allowCompression);
  // The 12-byte message header: the id, the flags word (QR, opcode, AA, TC, RD, RA, RCODE),
  // then the section counts.
  void putHeader(uint16_t id, uint16_t flags, const SectionCounts& counts);

  // Marks two bytes already written whose value is still to be filled in (a record's data
  // length): name compression never points into them.
  void setPendingField(uint32_t offset) { pendingField_ = offset; }
  void clearPendingField() { pendingField_ = kNoPendingField; }

 private:
  static constexpr uint32_t kNoPendingField = UINT32_MAX;

  uint8_t* writable();
  // Offset of the first occurrence of the bytes in what was written before the cursor, or -1.
  int64_t findWritten(const uint8_t* bytes, size_t count) const;

  const uint8_t* data_;
  uint8_t* writableData_;
  uint32_t size_;
  uint32_t pos_ = 0;
  uint32_t pendingField_ = kNoPendingField;
  // Start offsets of the names being decoded: a second visit means a pointer loop.
  std::vector<uint32_t> nameGuard_;
};

}  // namespace dns
