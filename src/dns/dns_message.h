// dns::Message: a DNS message in object form (header, questions and the three record
// sections), decoded from and encoded to the wire form, with the question and record types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_buffer.h"
#include "dns/dns_exception.h"
#include "dns/dns_rdata.h"

namespace dns {

class QuestionSection {
 public:
  QuestionSection() = default;
  QuestionSection(std::string name, uint32_t type, uint32_t klass)
      : name(std::move(name)), type(type), klass(klass) {}

  void decode(Buffer& buffer);
  void encode(Buffer& buffer) const;
  std::string asString() const;

  std::string name;
  uint32_t type = 0;
  uint32_t klass = 0;
};

class ResourceRecord {
 public:
  void decode(Buffer& buffer);
  void encode(Buffer& buffer);
  // The data's log text, or nothing without data, then a line break.
  std::string asString() const;

  std::string name;
  uint32_t type = kTypeNULL;
  uint32_t klass = 1;
  uint32_t ttl = 0;
  uint32_t dataLength = 0;
  std::unique_ptr<RData> data;  // absent when the data length is 0
};

class Message {
 public:
  // Replaces the content with the message in bytes[0, length).
  void decode(const uint8_t* bytes, uint32_t length);
  // Writes the message into buffer (capacity bytes); returns the byte count, also in length.
  uint32_t encode(uint8_t* buffer, uint32_t capacity, uint32_t& length);
  std::string asString() const;
  // Drops every question and record; the header stays.
  void clear();

  uint32_t id = 0;
  uint32_t qr = 0;
  uint32_t opcode = 0;
  uint32_t aa = 0;
  uint32_t tc = 0;
  uint32_t rd = 0;
  uint32_t ra = 0;
  uint32_t rcode = 0;
  std::vector<QuestionSection> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additional;
};

}  // namespace dns
