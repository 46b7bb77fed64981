/*
 * Turns the data part of DNS resource records into typed objects, back into wire bytes, and into
 * log text. create() picks a class by record type, decode() then fills that object from the
 * Buffer's current position, and encode() writes the same fields in the same order, so the two
 * must be changed together. Only the TXT and NULL classes use the length given to decode(); the
 * other layouts have a fixed size or fields that mark their own end. The objects share no state;
 * the Buffer's position carries the reading from one field to the next.
 */
#include "dns/dns_rdata.h"

#include <arpa/inet.h>

#include <cstdio>

#include "dns/dns_exception.h"

namespace dns {

std::unique_ptr<RData> RData::create(uint32_t type) {
  switch (type) {
    case kTypeA:
    case kTypeWKS:
      return std::make_unique<RDataA>();
    case kTypeNS:
      return std::make_unique<RDataNS>();
    case kTypeMD:
      return std::make_unique<RDataMD>();
    case kTypeMF:
      return std::make_unique<RDataMF>();
    case kTypeCNAME:
      return std::make_unique<RDataCNAME>();
    case kTypeSOA:
      return std::make_unique<RDataSOA>();
    case kTypeMB:
      return std::make_unique<RDataMB>();
    case kTypeMG:
      return std::make_unique<RDataMG>();
    case kTypeMR:
      return std::make_unique<RDataMR>();
    case kTypePTR:
      return std::make_unique<RDataPTR>();
    case kTypeHINFO:
      return std::make_unique<RDataHINFO>();
    case kTypeMINFO:
      return std::make_unique<RDataMINFO>();
    case kTypeMX:
      return std::make_unique<RDataMX>();
    case kTypeTXT:
      return std::make_unique<RDataTXT>();
    case kTypeAAAA:
      return std::make_unique<RDataAAAA>();
    case kTypeSRV:
      return std::make_unique<RDataSRV>();
    case kTypeNAPTR:
      return std::make_unique<RDataNAPTR>();
    // Takes kTypeNULL itself and every number without a case above, so the caller gets an object
    // for any type and never a null pointer.
    default:
      return std::make_unique<RDataNULL>();
  }
}

// Shared by all the name-only classes the header generates. The flag given to the Buffer is the
// same when reading and writing, and has to stay matched.
void RDataWithName::decode(Buffer& buffer, uint32_t) { name_ = buffer.getDomainName(true); }
void RDataWithName::encode(Buffer& buffer) const { buffer.putDomainName(name_, true); }

void RDataA::decode(Buffer& buffer, uint32_t) {
  const std::vector<uint8_t> read = buffer.getBytes(4);
  std::copy(read.begin(), read.end(), bytes.begin());
}
void RDataA::encode(Buffer& buffer) const { buffer.putBytes(bytes.data(), 4); }
std::string RDataA::asString() const { return "<<RData A addr=" + getAddress(); }
std::string RDataA::getAddress() const {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}
void RDataA::setAddress(const std::string& text) {
  // inet_pton returns 1 only for a full dotted quad and writes it in network order straight into
  // bytes. Short forms such as "10.1" return 0 and so throw.
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) {
    throw Exception("Not an IPv4 address: '" + text + "'");
  }
}

void RDataAAAA::decode(Buffer& buffer, uint32_t) {
  const std::vector<uint8_t> read = buffer.getBytes(16);
  std::copy(read.begin(), read.end(), bytes.begin());
}
void RDataAAAA::encode(Buffer& buffer) const { buffer.putBytes(bytes.data(), 16); }
std::string RDataAAAA::asString() const {
  std::string text = "<<RData AAAA addr=";
  // Four hex digits and the terminating null.
  char group[5];
  for (size_t i = 0; i < 16; i += 2) {
    // Each pair of bytes makes one group with its leading zeros kept: 0x20, 0x01 gives "2001" and
    // 0x00, 0x01 gives "0001". Runs of zeros are not shortened here, so the log text differs from
    // getAddress().
    std::snprintf(group, sizeof(group), "%02x%02x", bytes[i], bytes[i + 1]);
    if (i > 0) text += ':';
    text += group;
  }
  return text;
}
std::string RDataAAAA::getAddress() const {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its null, so inet_ntop has room for any 16
  // bytes.
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
  return text;
}
void RDataAAAA::setAddress(const std::string& text) {
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    throw Exception("Not an IPv6 address: '" + text + "'");
  }
}

void RDataSOA::decode(Buffer& buffer, uint32_t) {
  mname = buffer.getDomainName(true);
  rname = buffer.getDomainName(true);
  serial = buffer.get32();
  refresh = buffer.get32();
  retry = buffer.get32();
  expire = buffer.get32();
  minimum = buffer.get32();
}
void RDataSOA::encode(Buffer& buffer) const {
  buffer.putDomainName(mname, true);
  buffer.putDomainName(rname, true);
  // The list order is the wire order and has to match the reads in decode(); all five values are
  // 32 bits wide, so a swap would go unnoticed by the compiler.
  for (uint32_t value : {serial, refresh, retry, expire, minimum}) buffer.put32(value);
}
std::string RDataSOA::asString() const {
  return "<<SOA mname=" + mname + " rname=" + rname + " serial=" + std::to_string(serial) +
         " refresh=" + std::to_string(refresh) + " retry=" + std::to_string(retry) +
         " expire=" + std::to_string(expire) + " minimum=" + std::to_string(minimum);
}

void RDataHINFO::decode(Buffer& buffer, uint32_t) {
  cpu = buffer.getCharString();
  os = buffer.getCharString();
}
void RDataHINFO::encode(Buffer& buffer) const {
  buffer.putCharString(cpu);
  buffer.putCharString(os);
}
std::string RDataHINFO::asString() const { return "<<HINFO cpu=" + cpu + " os=" + os; }

void RDataMINFO::decode(Buffer& buffer, uint32_t) {
  rmailbx = buffer.getDomainName(true);
  mailbx = buffer.getDomainName(true);
}
void RDataMINFO::encode(Buffer& buffer) const {
  buffer.putDomainName(rmailbx, true);
  buffer.putDomainName(mailbx, true);
}
std::string RDataMINFO::asString() const {
  return "<<MINFO rmailbx=" + rmailbx + " mailbx=" + mailbx;
}

void RDataMX::decode(Buffer& buffer, uint32_t) {
  preference = buffer.get16();
  exchange = buffer.getDomainName(true);
}
void RDataMX::encode(Buffer& buffer) const {
  buffer.put16(preference);
  buffer.putDomainName(exchange, true);
}
std::string RDataMX::asString() const {
  return "<<MX preference=" + std::to_string(preference) + " exchange=" + exchange;
}

void RDataTXT::decode(Buffer& buffer, uint32_t length) {
  // Decoding into an object that already holds strings replaces them instead of adding to them.
  items.clear();
  // The data carries no count of its strings, so the end is found by comparing the bytes consumed
  // since here with length. With length 12 and the strings "hello" and "world", each takes 1 + 5
  // bytes: after the first, 6 < 12 goes on; after the second, 12 < 12 stops.
  const uint32_t start = buffer.getPos();
  do {
    addItem(buffer.getCharString());
  } while (buffer.getPos() - start < length);
}
void RDataTXT::encode(Buffer& buffer) const {
  for (const std::string& item : items) buffer.putCharString(item);
}
std::string RDataTXT::asString() const {
  std::string text = "<<TXT items=" + std::to_string(items.size());
  for (const std::string& item : items) text += " '" + item + "'";
  return text;
}

void RDataSRV::decode(Buffer& buffer, uint32_t) {
  priority = buffer.get16();
  weight = buffer.get16();
  port = buffer.get16();
  target = buffer.getDomainName(true);
}
void RDataSRV::encode(Buffer& buffer) const {
  buffer.put16(priority);
  buffer.put16(weight);
  buffer.put16(port);
  buffer.putDomainName(target, true);
}
std::string RDataSRV::asString() const {
  // Unlike the other classes' log text, this one has no "<<" prefix and ends with a newline.
  return "mPriority: " + std::to_string(priority) + ", mWeight: " + std::to_string(weight) +
         ", mPort: " + std::to_string(port) + ", mTarget: " + target + "\n";
}

void RDataNAPTR::decode(Buffer& buffer, uint32_t) {
  order = buffer.get16();
  preference = buffer.get16();
  flags = buffer.getCharString();
  services = buffer.getCharString();
  regexp = buffer.getCharString();
  // The only name in these classes read with false; encode() passes false as well, and the two
  // calls must agree.
  replacement = buffer.getDomainName(false);
}
void RDataNAPTR::encode(Buffer& buffer) const {
  buffer.put16(order);
  buffer.put16(preference);
  buffer.putCharString(flags);
  buffer.putCharString(services);
  buffer.putCharString(regexp);
  buffer.putDomainName(replacement, false);
}
std::string RDataNAPTR::asString() const {
  return "<<NAPTR order=" + std::to_string(order) + " preference=" + std::to_string(preference) +
         " flags=" + flags + " services=" + services + " regexp=" + regexp +
         " replacement=" + replacement;
}

// Raw bytes have no inner structure to mark their end, so length alone decides how much is taken.
void RDataNULL::decode(Buffer& buffer, uint32_t length) { data = buffer.getBytes(length); }
void RDataNULL::encode(Buffer& buffer) const {
  buffer.putBytes(data.data(), static_cast<uint32_t>(data.size()));
}
std::string RDataNULL::asString() const { return "<<NULL size=" + std::to_string(data.size()); }

}  // namespace dns
