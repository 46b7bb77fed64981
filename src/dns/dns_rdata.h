// dns::RData and its family: the typed data of a DNS resource record, each class reading and
// writing its own wire form and printing itself for the log.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_buffer.h"

namespace dns {

// Record types the handler looks at.
enum RecordType : uint32_t {
  // These are the type numbers DNS puts on the wire, so the values are fixed by the protocol. A
  // new entry also needs a class and a case in RData::create(); until then its records are held as
  // RDataNULL.
  kTypeA = 1,
  kTypeNS = 2,
  kTypeMD = 3,
  kTypeMF = 4,
  kTypeCNAME = 5,
  kTypeSOA = 6,
  kTypeMB = 7,
  kTypeMG = 8,
  kTypeMR = 9,
  // Has no case of its own in create(); it reaches RDataNULL through the default branch.
  kTypeNULL = 10,
  kTypeWKS = 11,
  kTypePTR = 12,
  kTypeHINFO = 13,
  kTypeMINFO = 14,
  kTypeMX = 15,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
  kTypeNAPTR = 35,
};

// A new object holds empty or zero fields until decode() or the caller fills them; encode() and
// asString() then work from whatever the fields hold.
class RData {
 public:
  // create() hands out derived objects as unique_ptr<RData>, so they are deleted through this base
  // and need a virtual destructor.
  virtual ~RData() = default;
  // The constant of the class, not the number passed to create(): create(99) gives an RDataNULL
  // whose getType() is 10. Code that needs the original number has to keep it separately.
  virtual uint32_t getType() const = 0;
  // Reads the data of a record whose data length is length.
  virtual void decode(Buffer& buffer, uint32_t length) = 0;
  // Writes the data alone; no type or length goes in front of it.
  virtual void encode(Buffer& buffer) const = 0;
  virtual std::string asString() const = 0;

  // The class for a record type (RDataNULL for types without their own class).
  static std::unique_ptr<RData> create(uint32_t type);
};

// Data made of one domain name.
class RDataWithName : public RData {
 public:
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  virtual void setName(const std::string& name) { name_ = name; }
  virtual const std::string& getName() const { return name_; }

 protected:
  // The generated subclasses read this directly in asString(), as do decode() and encode(), so
  // overriding setName() or getName() does not change what those three use.
  std::string name_;
};

class RDataA : public RData {
 public:
  uint32_t getType() const override { return kTypeA; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  // Dotted decimal.
  std::string getAddress() const;
  // Throws dns::Exception when the text is not dotted IPv4.
  void setAddress(const std::string& text);
  std::array<uint8_t, 4> bytes{};
};

// Has two text forms: asString() prints all eight groups in full, getAddress() the shortened text.
// For "::1" they differ, so the two should not be compared with each other.
class RDataAAAA : public RData {
 public:
  uint32_t getType() const override { return kTypeAAAA; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  // The standard (shortest) IPv6 text.
  std::string getAddress() const;
  // Throws dns::Exception when the text is not IPv6.
  void setAddress(const std::string& text);
  // Network order as well: "::1" sets only bytes[15] to 1.
  std::array<uint8_t, 16> bytes{};
};

// Generates a class that differs from its siblings only in type number and log prefix; wire
// handling is inherited. The prefix is a string literal, and the sum compiles because name_ is a
// std::string. The macro is undefined after its last use so that it does not reach files including
// this header.
#define DNS_RDATA_WITH_NAME(Class, typeNumber, logPrefix)               \
  class Class : public RDataWithName {                                  \
   public:                                                              \
    uint32_t getType() const override { return typeNumber; }            \
    std::string asString() const override { return logPrefix + name_; } \
  };
DNS_RDATA_WITH_NAME(RDataNS, kTypeNS, "<<NS nsdname=")
DNS_RDATA_WITH_NAME(RDataMD, kTypeMD, "<<MD madname=")
DNS_RDATA_WITH_NAME(RDataMF, kTypeMF, "<<MF madname=")
DNS_RDATA_WITH_NAME(RDataCNAME, kTypeCNAME, "<<CNAME domainName=")
DNS_RDATA_WITH_NAME(RDataMB, kTypeMB, "<<MB madname=")
DNS_RDATA_WITH_NAME(RDataMG, kTypeMG, "<<MG madname=")
DNS_RDATA_WITH_NAME(RDataMR, kTypeMR, "<<MR newname=")
DNS_RDATA_WITH_NAME(RDataPTR, kTypePTR, "<<PTR ptrdname=")
#undef DNS_RDATA_WITH_NAME

class RDataSOA : public RData {
 public:
  uint32_t getType() const override { return kTypeSOA; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  // On the wire both names come first, then the five numbers in the order declared below.
  std::string mname, rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
};

class RDataHINFO : public RData {
 public:
  uint32_t getType() const override { return kTypeHINFO; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  // Each is a DNS character string with a one-byte length in front, which limits it to 255 bytes.
  std::string cpu, os;
};

class RDataMINFO : public RData {
 public:
  uint32_t getType() const override { return kTypeMINFO; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  std::string rmailbx, mailbx;
};

class RDataMX : public RData {
 public:
  uint32_t getType() const override { return kTypeMX; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  // Comes before the name on the wire; mail senders try lower values first.
  uint16_t preference = 0;
  std::string exchange;
};

class RDataTXT : public RData {
 public:
  uint32_t getType() const override { return kTypeTXT; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  // decode() adds each string through this virtual method too, so an override also sees strings
  // read from the wire.
  virtual void addItem(const std::string& item) { items.push_back(item); }
  // Order is kept on the wire, and each item is written as its own character string of at most 255
  // bytes.
  std::vector<std::string> items;
};

class RDataSRV : public RData {
 public:
  uint32_t getType() const override { return kTypeSRV; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  // Three 16-bit values, sent in this order ahead of target.
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
};

class RDataNAPTR : public RData {
 public:
  uint32_t getType() const override { return kTypeNAPTR; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  uint16_t order = 0, preference = 0;
  // The first three are character strings, while replacement is a domain name and is encoded
  // differently.
  std::string flags, services, regexp, replacement;
};

// Data of any other type, kept as raw bytes.
class RDataNULL : public RData {
 public:
  uint32_t getType() const override { return kTypeNULL; }
  void decode(Buffer& buffer, uint32_t length) override;
  void encode(Buffer& buffer) const override;
  std::string asString() const override;
  // Kept unchanged, so encoding writes back exactly the bytes that were decoded.
  std::vector<uint8_t> data;
};

}  // namespace dns
