/*
 * Converts a message between its object form and wire bytes, with a Buffer carrying the position
 * through header, questions and records. Decoding lets the four header counts drive how many
 * entries are read, and encoding derives those counts from the vectors. Both report errors by
 * throwing, so a decode that fails midway leaves the message partly filled. The text forms serve
 * for display only and are not parsed back here.
 */
#include "dns/dns_message.h"

#include <cstdio>

namespace dns {

namespace {

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

}  // namespace

void QuestionSection::decode(Buffer& buffer) {
  name = buffer.getDomainName(true);
  type = buffer.get16();
  klass = buffer.get16();
}

void QuestionSection::encode(Buffer& buffer) const {
  buffer.putDomainName(name, true);
  buffer.put16(static_cast<uint16_t>(type));
  buffer.put16(static_cast<uint16_t>(klass));
}

std::string QuestionSection::asString() const {
  return "<DNS Question: " + name + " qtype=" + std::to_string(type) +
         " qclass=" + std::to_string(klass) + "\n";
}

void ResourceRecord::decode(Buffer& buffer) {
  name = buffer.getDomainName(true);
  type = buffer.get16();
  klass = buffer.get16();
  ttl = buffer.get32();
  dataLength = buffer.get16();
  data.reset();
  // A record without data keeps a null pointer, so code that uses data must check it first, as
  // encode and asString do.
  if (dataLength == 0) return;
  data = RData::create(type);
  const uint32_t start = buffer.getPos();
  data->decode(buffer, dataLength);
  // The data decoder must consume exactly the announced length; otherwise the next record would be
  // read from the wrong position.
  if (buffer.getPos() - start != dataLength) {
    throw Exception("Number of decoded bytes are different than expected size");
  }
}

// The data's size is known only after it is written, so a zero is put in the length field and
// overwritten afterwards. With the field at 40 and 4 bytes of data, writing ends at 46 and the
// length is 46 - 40 - 2 = 4, the 2 being the field itself.
void ResourceRecord::encode(Buffer& buffer) {
  buffer.putDomainName(name, true);
  buffer.put16(static_cast<uint16_t>(type));
  buffer.put16(static_cast<uint16_t>(klass));
  buffer.put32(ttl);
  const uint32_t lengthPos = buffer.getPos();
  buffer.put16(0);
  dataLength = 0;
  // The zero already written is then the right length.
  if (!data) return;
  buffer.setPendingField(lengthPos);
  data->encode(buffer);
  buffer.clearPendingField();
  const uint32_t end = buffer.getPos();
  dataLength = end - lengthPos - 2;
  if (dataLength > UINT16_MAX)
    throw Exception("Record data too long: " + std::to_string(dataLength));
  buffer.setPos(lengthPos);
  buffer.put16(static_cast<uint16_t>(dataLength));
  // Back to the end of the data, or the next record would overwrite this one.
  buffer.setPos(end);
}

std::string ResourceRecord::asString() const { return (data ? data->asString() : "") + "\n"; }

void Message::clear() {
  questions.clear();
  answers.clear();
  authorities.clear();
  additional.clear();
}

void Message::decode(const uint8_t* bytes, uint32_t length) {
  // Checked before clear, so a message that is too long leaves the present content untouched.
  if (length > kMaxMessageLength) {
    throw Exception("Aborting parse of message which exceedes maximal DNS message length.");
  }
  clear();
  Buffer buffer(bytes, length);
  id = buffer.get16();
  const uint16_t flags = buffer.get16();
  // Flags of 0x8180 give qr 1, opcode 0, rd 1, ra 1 and rcode 0. Bits 4 to 6 are not kept, and
  // encode writes them as zero.
  qr = (flags >> 15) & 1;
  opcode = (flags >> 11) & 0xF;
  aa = (flags >> 10) & 1;
  tc = (flags >> 9) & 1;
  rd = (flags >> 8) & 1;
  ra = (flags >> 7) & 1;
  rcode = flags & 0xF;
  const uint16_t qdCount = buffer.get16();
  const uint16_t anCount = buffer.get16();
  const uint16_t nsCount = buffer.get16();
  const uint16_t arCount = buffer.get16();
  for (uint16_t i = 0; i < qdCount; ++i) {
    questions.emplace_back();
    questions.back().decode(buffer);
  }
  for (auto [list, count] :
       {std::make_pair(&answers, anCount), std::make_pair(&authorities, nsCount),
        std::make_pair(&additional, arCount)}) {
    for (uint16_t i = 0; i < count; ++i) {
      list->emplace_back();
      list->back().decode(buffer);
    }
  }
  // Bytes left over after the last counted record make the whole message invalid.
  if (buffer.getPos() != length) throw Exception("Message buffer not empty after parsing");
}

uint32_t Message::encode(uint8_t* out, uint32_t capacity, uint32_t& length) {
  Buffer buffer(out, capacity);
  const uint32_t flags = ((qr & 1) << 15) | ((opcode & 0xF) << 11) | ((aa & 1) << 10) |
                         ((tc & 1) << 9) | ((rd & 1) << 8) | ((ra & 1) << 7) | (rcode & 0xF);
  // A plain cast would wrap, turning 65536 entries into a count of 0, so a section that large is
  // refused.
  const auto counted = [](size_t count) {
    if (count > UINT16_MAX)
      throw Exception("Too many entries in a section: " + std::to_string(count));
    return static_cast<uint16_t>(count);
  };
  buffer.putHeader(static_cast<uint16_t>(id), static_cast<uint16_t>(flags),
                   {counted(questions.size()), counted(answers.size()), counted(authorities.size()),
                    counted(additional.size())});
  for (const QuestionSection& question : questions) question.encode(buffer);
  for (auto* list : {&answers, &authorities, &additional}) {
    // Not const, because encoding a record also updates its dataLength.
    for (ResourceRecord& record : *list) record.encode(buffer);
  }
  length = buffer.getPos();
  return length;
}

std::string Message::asString() const {
  // The counts are printed in hexadecimal too, so ten answers show as "a".
  std::string text =
      "Header:\nID: 0x" + hex(id) + "\n  fields: [ QR: " + hex(qr) + " opCode: " + hex(opcode) +
      " ]\n  QDcount: " + hex(questions.size()) + "\n  ANcount: " + hex(answers.size()) +
      "\n  NScount: " + hex(authorities.size()) + "\n  ARcount: " + hex(additional.size()) + "\n";
  if (!questions.empty()) {
    text += "Queries:\n";
    for (const QuestionSection& question : questions) text += "  " + question.asString();
  }
  const std::pair<const char*, const std::vector<ResourceRecord>*> sections[] = {
      {"Answers:\n", &answers}, {"Authorities:\n", &authorities}, {"Additional:\n", &additional}};
  for (const auto& [title, list] : sections) {
    if (list->empty()) continue;
    text += title;
    for (const ResourceRecord& record : *list) text += "  " + record.asString();
  }
  return text;
}

}  // namespace dns
