#include "controller/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <utility>

#include "controller/http_session.h"

namespace core {

namespace {

// libcurl's built-in CA bundle or folder: what a handle trusts when it is told nothing.
std::string curlDefault(CURLINFO what) {
  ensureCurlGlobalInit();
  const Owned<CURL, curl_easy_cleanup> easy(curl_easy_init());
  char* path = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy.get(), what, &path) != CURLE_OK ||
      path == nullptr) {
    return std::string();
  }
  return path;
}

std::string lastOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate in it";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

bool TrustStore::FileStamp::operator==(const FileStamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec;
}

TrustStore::FileStamp TrustStore::stampOf(const std::string& path) {
  FileStamp stamp;
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified = info.st_mtim;
  return stamp;
}

TrustStore::TrustStore(std::string systemBundle, std::string systemFolder)
    : systemBundle_(std::move(systemBundle)), systemFolder_(std::move(systemFolder)) {}

TrustStore::TrustStore() : TrustStore(curlDefault(CURLINFO_CAINFO), curlDefault(CURLINFO_CAPATH)) {}

TrustStore::~TrustStore() = default;

int TrustStore::loads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

X509_STORE* TrustStore::acquire(const std::string& extraCaFile, std::string& error) {
  const FileStamp bundleStamp = stampOf(systemBundle_);
  const FileStamp extraStamp = stampOf(extraCaFile);
  std::lock_guard<std::mutex> lock(mutex_);
  if (store_ == nullptr || extraCaFile != extraCaFile_ || !(bundleStamp == bundleStamp_) ||
      !(extraStamp == extraStamp_)) {
    Owned<X509_STORE, X509_STORE_free> fresh(X509_STORE_new());
    if (fresh == nullptr) {
      error = "cannot make a certificate store";
      return nullptr;
    }
    // The system's bundle may be missing (a minimal machine): then only the folder and the
    // extra file are trusted, as libcurl would do.
    if (bundleStamp.exists) X509_STORE_load_file(fresh.get(), systemBundle_.c_str());
    // The folder is looked up by subject hash when a chain is checked: nothing is read now.
    if (!systemFolder_.empty()) X509_STORE_load_path(fresh.get(), systemFolder_.c_str());
    ERR_clear_error();
    if (!extraCaFile.empty() && X509_STORE_load_file(fresh.get(), extraCaFile.c_str()) != 1) {
      error = "cannot load the CA file " + extraCaFile + ": " + lastOpenSslError();
      return nullptr;
    }
    store_ = std::move(fresh);
    extraCaFile_ = extraCaFile;
    bundleStamp_ = bundleStamp;
    extraStamp_ = extraStamp;
    ++loads_;
  }
  X509_STORE_up_ref(store_.get());
  return store_.get();
}

}  // namespace core
