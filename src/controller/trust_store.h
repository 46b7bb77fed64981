// core::TrustStore: the CA certificates a controller connection is checked against, parsed once
// and shared by every TLS connection, and parsed again only when one of their files changes.
#pragma once

#include <openssl/x509.h>
#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>

#include "runtime/owned.h"

namespace core {

class TrustStore {
 public:
  // The system's CA bundle and certificate folder as the TLS library would use them; either may
  // be empty.
  TrustStore(std::string systemBundle, std::string systemFolder);
  // The bundle and folder libcurl is built to trust.
  TrustStore();
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The store of the system's CAs and the CAs of extraCaFile (none when empty), with a reference
  // the caller owns (X509_STORE_free). Built at the first call and again when the extra file
  // named, or the content of any file, changed since. Null, with the reason in `error`, when the
  // extra file cannot be read or holds no certificate: a connection must then fail as it would
  // with that file given to libcurl.
  X509_STORE* acquire(const std::string& extraCaFile, std::string& error);

  // How many times the certificates were parsed (for tests and benches).
  int loads() const;

 private:
  // What identifies one version of a file's content without reading it.
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const;
  };
  static FileStamp stampOf(const std::string& path);

  const std::string systemBundle_;
  const std::string systemFolder_;
  mutable std::mutex mutex_;  // guards everything below
  Owned<X509_STORE, X509_STORE_free> store_;
  std::string extraCaFile_;
  FileStamp bundleStamp_;
  FileStamp extraStamp_;
  int loads_ = 0;
};

}  // namespace core
