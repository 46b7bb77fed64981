/*
 * Reads and writes the fields of a DNS message in memory the caller provides, high byte first.
 * Reads and writes share one position, pos_, and check the space left before touching a byte;
 * failures throw dns::Exception. Reading a name follows compression pointers by recursion, with
 * nameGuard_ stopping loops. Writing a name searches the bytes before pos_ for a suffix it can
 * point to.
 */
#include "dns/dns_buffer.h"

#include <algorithm>

#include "dns/dns_exception.h"

namespace dns {

namespace {
constexpr uint8_t kPointerBits = 0xC0;
constexpr uint16_t kMaxPointerOffset = 0x3FFF;
}  // namespace

Buffer::Buffer(uint8_t* data, uint32_t size) : data_(data), writableData_(data), size_(size) {}

// A view for reading: writableData_ stays null, so writable() throws before a byte could be
// written through it.
Buffer::Buffer(const uint8_t* data, uint32_t size)
    : data_(data), writableData_(nullptr), size_(size) {}

void Buffer::setPos(uint32_t offset) {
  // An offset equal to size_ is accepted: it is the end of the buffer, where the next read or
  // write of a byte throws.
  if (offset > size_) throw Exception("Try to set pos behind buffer");
  pos_ = offset;
}

void Buffer::checkAvailable(uint32_t count) const {
  if (data_ == nullptr && size_ > 0) throw Exception("Buffer pointer is invalid");
  // Compared by subtraction because pos_ + count could wrap around. With size_ 512 and pos_ 510, a
  // count of 4 exceeds the 2 bytes left and throws.
  if (pos_ > size_ || count > size_ - pos_) throw Exception("Try to read behind buffer");
}

uint8_t* Buffer::writable() {
  if (writableData_ == nullptr) throw Exception("Buffer pointer is invalid");
  return writableData_;
}

uint8_t Buffer::get8() {
  checkAvailable(1);
  return data_[pos_++];
}

uint16_t Buffer::get16() {
  checkAvailable(2);
  const uint16_t value = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return value;
}

uint32_t Buffer::get32() {
  checkAvailable(4);
  const uint32_t value = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
                         (uint32_t{data_[pos_ + 2]} << 8) | uint32_t{data_[pos_ + 3]};
  pos_ += 4;
  return value;
}

std::vector<uint8_t> Buffer::getBytes(uint32_t count) {
  checkAvailable(count);
  std::vector<uint8_t> bytes(data_ + pos_, data_ + pos_ + count);
  pos_ += count;
  return bytes;
}

std::string Buffer::getCharString() {
  const uint8_t length = get8();
  checkAvailable(length);
  std::string text(reinterpret_cast<const char*>(data_ + pos_), length);
  pos_ += length;
  return text;
}

std::string Buffer::getDomainName(bool allowCompression) {
  const uint32_t start = pos_;
  // nameGuard_ holds the start offsets of the names being decoded, outermost first. A pointer back
  // to one of them would recurse forever. The guard is emptied before the throw, so these offsets
  // do not make a later read look like a loop.
  if (std::find(nameGuard_.begin(), nameGuard_.end(), start) != nameGuard_.end()) {
    nameGuard_.clear();
    throw Exception(
        "Decoding of domain failed because labels compression contains endless loop of links");
  }
  nameGuard_.push_back(start);

  std::string name;
  const auto append = [&name](const std::string& part) {
    // No dot is added for an empty part, which is what a pointer to a lone zero byte yields.
    if (!name.empty() && !part.empty()) name += '.';
    name += part;
    // Checked as the name grows so that a hostile message cannot build a huge text first.
    if (name.size() > kMaxNameLength) {
      throw Exception("Decoding of domain name failed - domain name is too long.");
    }
  };
  while (true) {
    const uint8_t length = get8();
    if (length == 0) break;
    if ((length & kPointerBits) == kPointerBits) {
      if (!allowCompression) {
        throw Exception(
            "Decoding of domain failed because compression link found where links are not "
            "allowed");
      }
      // The low 6 bits of the first byte and the whole second byte form the offset: C0 0C gives
      // 12.
      const uint32_t offset = ((length & ~kPointerBits) << 8) | get8();
      // The nested read moves pos_ to wherever the pointed-to name ends, so the position just
      // after the pointer is kept and restored. A pointer also ends the name, with no zero byte
      // after it.
      const uint32_t after = pos_;
      setPos(offset);
      append(getDomainName(true));
      pos_ = after;
      break;
    }
    // Also refuses length bytes with just one of the two top bits set, 0x40 to 0xBF, as they are
    // above 63 and no pointer.
    if (length > kMaxLabelLength) {
      throw Exception(
          "Decoding failed because of too long domain label (max length is 63 characters)");
    }
    checkAvailable(length);
    const char* label = reinterpret_cast<const char*>(data_ + pos_);
    // The text form separates labels with dots, so a label holding one could not be written
    // back as the same name: such a name is refused here rather than at the encoder.
    if (std::find(label, label + length, '.') != label + length) {
      throw Exception("Decoding failed because a domain label holds a dot");
    }
    append(std::string(label, length));
    pos_ += length;
  }

  // Taken out once the name is complete, so that another name may point to the same offset.
  nameGuard_.erase(std::remove(nameGuard_.begin(), nameGuard_.end(), start), nameGuard_.end());
  return name;
}

void Buffer::put8(uint8_t value) {
  checkAvailable(1);
  writable()[pos_++] = value;
}

void Buffer::put16(uint16_t value) {
  checkAvailable(2);
  uint8_t* out = writable() + pos_;
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
  pos_ += 2;
}

void Buffer::put32(uint32_t value) {
  checkAvailable(4);
  uint8_t* out = writable() + pos_;
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
  pos_ += 4;
}

void Buffer::putHeader(uint16_t id, uint16_t flags, const SectionCounts& counts) {
  put16(id);
  put16(flags);
  put16(counts.questions);
  put16(counts.answers);
  put16(counts.authorities);
  put16(counts.additional);
}

void Buffer::putBytes(const uint8_t* data, uint32_t count) {
  checkAvailable(count);
  // With a count of 0 nothing is copied and `data` is not read. putDomainName relies on this when
  // the whole name becomes a pointer.
  if (count > 0) std::copy(data, data + count, writable() + pos_);
  pos_ += count;
}

void Buffer::putCharString(const std::string& text) {
  // One length byte cannot describe more; writing the low bits would corrupt the message.
  if (text.size() > 255) {
    throw Exception(
        "Encoding failed because of too long character string (max length is 255 characters)");
  }
  put8(static_cast<uint8_t>(text.size()));
  putBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Gives the offset of the first usable copy of `bytes` before pos_, or -1. The match may start
// anywhere, not just where a name began: the bytes sought end in the closing zero, so they read
// back as the same labels wherever they lie.
int64_t Buffer::findWritten(const uint8_t* bytes, size_t count) const {
  if (count > pos_) return -1;
  const uint8_t* end = data_ + pos_;
  for (const uint8_t* at = data_; at + count <= end; ++at) {
    at = std::search(at, end, bytes, bytes + count);
    if (at == end) return -1;
    const uint32_t offset = static_cast<uint32_t>(at - data_);
    // True when the match shares a byte with the two at pendingField_. With the field at 40 and a
    // count of 5, a match at 36 covers 36 to 40 and is passed over, while one at 35 is usable. The
    // search then goes on one byte further.
    const bool overlapsPending = pendingField_ != kNoPendingField && offset < pendingField_ + 2 &&
                                 pendingField_ < offset + count;
    // A pointer has 14 bits for the offset, so a copy beyond 0x3FFF cannot be referred to.
    if (!overlapsPending && offset <= kMaxPointerOffset) return offset;
  }
  return -1;
}

void Buffer::putDomainName(const std::string& name, bool allowCompression) {
  if (name.size() > kMaxNameLength) {
    throw Exception("Domain name too long to be stored in dns message");
  }
  // The wire form is built on the stack: a name of at most 255 characters has at most 128
  // labels and 257 wire bytes (a length byte per label, the closing zero).
  uint8_t wire[kMaxNameLength + 2];
  uint16_t labelStarts[kMaxNameLength / 2 + 1];
  size_t wireLength = 0;
  size_t labels = 0;
  size_t begin = 0;
  // An empty name skips the loop and becomes the single zero byte. One trailing dot is accepted,
  // since `begin` then equals the size and the loop ends; "a..b" or a lone "." has an empty label
  // and throws.
  while (begin < name.size()) {
    size_t dot = name.find('.', begin);
    if (dot == std::string::npos) dot = name.size();
    const size_t labelLength = dot - begin;
    if (labelLength > kMaxLabelLength) {
      throw Exception(
          "Encoding failed because of too long domain label (max length is 63 characters)");
    }
    // An empty label would be read back as the end of the name and shift everything after it.
    if (labelLength == 0) throw Exception("Encoding failed because of empty domain label: " + name);
    labelStarts[labels++] = static_cast<uint16_t>(wireLength);
    wire[wireLength++] = static_cast<uint8_t>(labelLength);
    std::copy(name.begin() + static_cast<std::ptrdiff_t>(begin),
              name.begin() + static_cast<std::ptrdiff_t>(dot), wire + wireLength);
    wireLength += labelLength;
    begin = dot + 1;
  }
  wire[wireLength++] = 0;

  if (allowCompression) {
    for (size_t i = 0; i < labels; ++i) {
      const int64_t offset = findWritten(wire + labelStarts[i], wireLength - labelStarts[i]);
      if (offset >= 0) {
        putBytes(wire, labelStarts[i]);
        put16(static_cast<uint16_t>((kPointerBits << 8) | offset));
        return;
      }
    }
  }
  putBytes(wire, static_cast<uint32_t>(wireLength));
}

}  // namespace dns
