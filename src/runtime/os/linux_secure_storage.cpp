/*
 * Keeps values in a preferences store, sealed with AES-256-GCM under a key derived from a secret
 * key file and the machine's id. putRaw hashes the name, encrypts and stores base64 text; getRaw
 * goes the same way back. sealingKey loads or creates the secret at first use and caches the
 * derived key under keyMutex_. Beside the key file lies a last good copy: keyProven refreshes it
 * once a value has opened, and openWithLastGoodCopy falls back on it when the current key opens
 * nothing.
 */
#include "runtime/os/linux_secure_storage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "runtime/atomic_file.h"
#include "runtime/core_utils.h"
#include "runtime/os/linux_fingerprint.h"
#include "runtime/owned.h"
#include "runtime/shared_preferences.h"
#include "runtime/state_file_recovery.h"
#include "runtime/sys_exception.h"

namespace core::os {

namespace {

// Serves as the length of the secret in the key file and of the derived key, which AES-256
// requires to be 32 bytes.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Both texts enter the key derivation, so a change to either makes values sealed before impossible
// to open.
constexpr const char* kHkdfSalt = "orvane secure storage";
constexpr const char* kHkdfInfo = "orvane secure storage v1 machine ";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

enum class KeyRead { Missing, Ok, WrongSize };

// Reads the whole key file. Whoever can read the key opens every sealed value: a key that is
// not a regular file of this service's user is refused, and one that others may read or write
// is made private again (and the repair logged). A file of the wrong size is reported as such
// (size tells how many bytes it holds).
KeyRead readKeyFile(const std::string& path, std::string& key, ssize_t* size = nullptr) {
  // O_NOFOLLOW makes a symbolic link at this path an error, and O_NONBLOCK keeps the open from
  // hanging on a FIFO, which the file type check below then refuses.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return KeyRead::Missing;
    throw SKIFFEN_EXCEPTION("cannot open secure key file " + path);
  }
  struct stat st {};
  // Inspects the open descriptor rather than the path, so the file checked is the one that is
  // read, even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0)
    throw SKIFFEN_EXCEPTION("cannot inspect secure key file " + path);
  if (!S_ISREG(st.st_mode)) {
    throw SKIFFEN_EXCEPTION_NOERR("secure key file " + path + " is not a regular file");
  }
  if (st.st_uid != ::geteuid()) {
    throw SKIFFEN_EXCEPTION_NOERR("secure key file " + path + " belongs to user " +
                                  std::to_string(st.st_uid) + ", not to this service's user " +
                                  std::to_string(::geteuid()));
  }
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0600) != 0) {
      throw SKIFFEN_EXCEPTION("cannot make secure key file " + path + " private");
    }
    spdlog::warn("secure key file {} was open to other users (mode {:o}); made private (0600)",
                 path, st.st_mode & 07777);
  }
  // One byte more than a key, so that a longer file is noticed: 31 bytes read as 31 and 40 bytes
  // as 33, and both are the wrong size.
  char buffer[kKeySize + 1];
  const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
  if (size != nullptr) *size = n;
  if (n != static_cast<ssize_t>(kKeySize)) return KeyRead::WrongSize;
  key.assign(buffer, kKeySize);
  return KeyRead::Ok;
}

// Creates the key file (mode 0600) with fresh random bytes; when another instance created it
// first, that one's key is used.
std::string createKeyFile(const std::string& path) {
  // Writes the key to a temporary file and then gives it its final name with link, which fails
  // when the name exists. An existing key is thus not overwritten, and no reader finds a
  // half-written one.
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR("cannot generate the secure key");
  }
  // Beside the target, because a hard link cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  Fd fd(::mkstemp(temp.data()));  // mkstemp creates with mode 0600
  if (fd.get() < 0) throw SKIFFEN_EXCEPTION("cannot create secure key file " + path);
  // The bytes are synced before the name appears, so that a crash does not leave the final name on
  // a key that never reached the disk.
  const bool written = ::write(fd.get(), key.data(), kKeySize) == static_cast<ssize_t>(kKeySize) &&
                       ::fsync(fd.get()) == 0;
  const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  // Kept because the unlink and readKeyFile below can change errno; it is put back before the
  // exception is made.
  const int linkErrno = errno;
  ::unlink(temp.c_str());
  if (linked) return key;
  // The other instance's key must win: values sealed under this one could not be opened by it.
  if (written && linkErrno == EEXIST) {
    std::string existing;
    if (readKeyFile(path, existing) == KeyRead::Ok) return existing;
  }
  errno = linkErrno;
  throw SKIFFEN_EXCEPTION("cannot create secure key file " + path);
}

// The same secret and machine id give the same key each time. The id is part of the info input, so
// the key file moved to a machine with another id yields a key that does not open the values.
std::string hkdf(const std::string& secret, const std::string& machineId) {
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  const std::string info = std::string(kHkdfInfo) + machineId;
  std::string out(kKeySize, '\0');
  // Goes in as the room available and comes back as the number of bytes derived, hence the
  // comparison at the end.
  std::size_t outLen = kKeySize;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(kHkdfSalt),
                                  static_cast<int>(std::char_traits<char>::length(kHkdfSalt))) <=
          0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(secret), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen) <= 0 ||
      outLen != kKeySize) {
    throw SKIFFEN_EXCEPTION_NOERR("cannot derive the secure storage key");
  }
  return out;
}

}  // namespace

LinuxSecureStorage::LinuxSecureStorage(const std::string& fileName)
    : LinuxSecureStorage(fileName, KeySource()) {}

LinuxSecureStorage::LinuxSecureStorage(const std::string& fileName, KeySource source)
    : ISecureStorage(fileName, SharedPreferences::getSharedPreferences(fileName)),
      source_(std::move(source)) {}

std::string LinuxSecureStorage::keyPath() const {
  return source_.keyFile.empty() ? CoreUtils::getFilePath(kKeyFileName) : source_.keyFile;
}

std::string LinuxSecureStorage::copyPath() const { return keyPath() + kLastGoodSuffix; }

std::string LinuxSecureStorage::machineId() const {
  return source_.machineId.empty() ? LinuxFingerprint().readMachineGuid() : source_.machineId;
}

// Holds keyMutex_ to the end, so concurrent first callers load or create the key once. The mutex
// is not recursive: a caller must not hold it already. When something throws, derivedKey_ stays
// empty and the next call starts over.
std::string LinuxSecureStorage::sealingKey() {
  std::lock_guard<std::mutex> lock(keyMutex_);
  if (!derivedKey_.empty()) return derivedKey_;
  const std::string path = keyPath();
  std::string secret;
  ssize_t size = 0;
  const KeyRead read = readKeyFile(path, secret, &size);
  if (read != KeyRead::Ok) {
    // Without its key no sealed value opens again: a damaged or lost key is replaced by its
    // last good copy when there is one, and only otherwise by a new key.
    std::string copy;
    const bool haveCopy = readKeyFile(copyPath(), copy) == KeyRead::Ok;
    std::string aside;
    // A damaged file is set aside before its name is used again; createKeyFile's link needs that
    // name to be free.
    if (read == KeyRead::WrongSize) aside = StateFileRecovery::setAside(path);
    const bool restored = haveCopy && writeFileAtomically(path, copy, 0600);
    std::string action;
    if (restored) {
      secret = copy;
      action =
          std::string("restored from its last good copy (") + kKeyFileName + kLastGoodSuffix + ")";
    } else {
      secret = createKeyFile(path);
      writeCopy(secret);
      action =
          "a new key is made: values sealed under the old one cannot be opened (a stored login "
          "is lost: log in again with orvane-cli --login)";
    }
    // A missing key without a copy looks the same as a first run, so nothing is reported then.
    if (read == KeyRead::WrongSize) {
      StateFileRecovery::reportUnreadable(
          kKeyFileName, std::to_string(size) + " bytes instead of " + std::to_string(kKeySize),
          aside, action);
    } else if (restored) {
      StateFileRecovery::report(std::string("State file ") + kKeyFileName +
                                " is missing: " + action);
    }
  }
  // The raw secret is kept next to the derived key because keyProven and openWithLastGoodCopy
  // compare it with the copy on disk.
  secret_ = secret;
  derivedKey_ = hkdf(secret, machineId());
  return derivedKey_;
}

// Called with keyMutex_ held. A failure is only logged, since the key itself works without its
// copy.
void LinuxSecureStorage::writeCopy(const std::string& secret) {
  if (!writeFileAtomically(copyPath(), secret, 0600)) {
    spdlog::error("secure storage: cannot write the key's last good copy {}", copyPath());
  }
}

// decrypt calls this when the current key has opened a value, the evidence that it is worth
// copying. The flag is set before the work, so the copy is checked once per object and a failed
// write is not repeated at each read.
void LinuxSecureStorage::keyProven() {
  std::lock_guard<std::mutex> lock(keyMutex_);
  if (copyChecked_) return;
  copyChecked_ = true;
  std::string copy;
  if (readKeyFile(copyPath(), copy) != KeyRead::Ok || copy != secret_) writeCopy(secret_);
}

// The lock is released while the copy's key is derived and tried, then taken again for the repair.
// A copy equal to the current secret offers nothing new and gives false at once.
bool LinuxSecureStorage::openWithLastGoodCopy(const std::string& blob, const std::string& hashedKey,
                                              std::string& plain) {
  std::string copy;
  std::string current;
  {
    std::lock_guard<std::mutex> lock(keyMutex_);
    if (readKeyFile(copyPath(), copy) != KeyRead::Ok || copy == secret_) return false;
    current = secret_;
  }
  const std::string copyKey = hkdf(copy, machineId());
  if (!decryptWith(copyKey, blob, hashedKey, plain)) return false;
  // The copy opens what the key file does not: the key file is the damaged one.
  std::lock_guard<std::mutex> lock(keyMutex_);
  std::string onDisk;
  // The key file is read again because it may already hold the copy's key, for instance restored
  // by another instance; then only the cached keys below change.
  if (readKeyFile(keyPath(), onDisk) != KeyRead::Ok || onDisk != copy) {
    const std::string aside = StateFileRecovery::setAside(keyPath());
    const bool restored = writeFileAtomically(keyPath(), copy, 0600);
    StateFileRecovery::reportUnreadable(
        kKeyFileName, "it does not open the stored values; its last good copy does", aside,
        restored ? "restored from its last good copy" : "restoring it failed; the copy is used");
  }
  // Switches this object to the copy even if writing the key file failed, so later calls work at
  // once. The copy on disk is then the key in use and needs no further check.
  secret_ = copy;
  derivedKey_ = copyKey;
  copyChecked_ = true;
  return true;
}

// Blob: version byte, 12-byte nonce, cipher text, 16-byte tag. The version byte and the hashed
// key name are authenticated, so a value moved to another key does not open.
std::string LinuxSecureStorage::encrypt(const std::string& plain, const std::string& hashedKey) {
  const std::string key = sealingKey();
  // GCM adds no padding, so the cipher text is as long as the plain text. For 5 bytes the blob has
  // 34: version at 0, nonce from 1, cipher text from 13, tag from 18.
  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed by GCM: key and a fresh random nonce, then the authenticated data (updates
  // without an output buffer), then the text, and the tag only after the final step. A nonce must
  // not repeat under the same key.
  const bool ok =
      ctx && RAND_bytes(out + 1, kNonceSize) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), out + 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(hashedKey),
                        static_cast<int>(hashedKey.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out + 1 + kNonceSize, &len, bytes(plain),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + 1 + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + 1 + kNonceSize + plain.size()) == 1;
  if (!ok) throw SKIFFEN_EXCEPTION_NOERR("encryptString Failed");
  return blob;
}

// The blob must have at least 29 bytes, or the subtraction below wraps around; decrypt checks this
// before either path leads here. False covers a wrong key, altered data and a library failure
// alike, and plain may then hold unverified bytes that must not be used.
bool LinuxSecureStorage::decryptWith(const std::string& key, const std::string& blob,
                                     const std::string& hashedKey, std::string& plain) {
  const auto* in = bytes(blob);
  const std::size_t cipherLen = blob.size() - 1 - kNonceSize - kTagSize;
  plain.assign(cipherLen, '\0');
  // A copy, because the control call takes a non-const pointer.
  std::vector<unsigned char> tag(in + 1 + kNonceSize + cipherLen, in + blob.size());
  Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Mirrors encrypt: the authenticated data must come in the same order. The tag is set before the
  // final step, which compares it and decides whether the value opens.
  return ctx &&
         EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), in + 1) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(hashedKey),
                           static_cast<int>(hashedKey.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                           in + 1 + kNonceSize, static_cast<int>(cipherLen)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                             &len) == 1;
}

std::string LinuxSecureStorage::decrypt(const std::string& blob, const std::string& hashedKey) {
  // 29 bytes is the blob of an empty text, so anything shorter cannot be complete.
  if (blob.size() < 1 + kNonceSize + kTagSize || bytes(blob)[0] != kBlobVersion) {
    throw SKIFFEN_EXCEPTION_NOERR("decryptString Failed");
  }
  std::string plain;
  // The current key is tried first and the copy only when that fails, so the usual read costs one
  // decryption.
  if (decryptWith(sealingKey(), blob, hashedKey, plain)) {
    keyProven();
    return plain;
  }
  if (openWithLastGoodCopy(blob, hashedKey, plain)) return plain;
  throw SKIFFEN_EXCEPTION_NOERR("decryptString Failed");
}

bool LinuxSecureStorage::hasValue(const std::string& key) {
  // Opens the value, so it throws like getRaw when that fails. A raw value of a single byte counts
  // as no value.
  return contains(key) && getRaw(key).size() > 1;
}

void LinuxSecureStorage::remove(const std::string& key) {
  auto editor = store_->edit();
  // Entries are filed under the hash of their name, so each access has to hash the name the same
  // way.
  editor->remove(CoreUtils::sha256(key));
  editor->commit();
}

void LinuxSecureStorage::clear() {
  auto editor = store_->edit();
  editor->clear();
  editor->commit();
}

bool LinuxSecureStorage::contains(const std::string& key) {
  return store_->contains(CoreUtils::sha256(key));
}

std::string LinuxSecureStorage::getRaw(const std::string& key) {
  const std::string hashed = CoreUtils::sha256(key);
  // An empty result stands for a missing entry; putRaw removes the entry instead of storing an
  // empty value.
  if (!store_->contains(hashed)) return std::string();
  std::string blob;
  try {
    blob = CoreUtils::base64Decode(store_->getString(hashed, std::string()));
  } catch (const std::exception&) {
    // Damaged base64 gives callers the same error as a blob that does not open.
    throw SKIFFEN_EXCEPTION_NOERR("decryptString Failed");
  }
  return decrypt(blob, hashed);
}

void LinuxSecureStorage::putRaw(const std::string& key, const std::string& raw) {
  if (raw.empty()) {
    remove(key);
    return;
  }
  const std::string hashed = CoreUtils::sha256(key);
  // The hash is both the entry's name and part of what is authenticated, so getRaw must pass the
  // same one to decrypt. Encryption comes before the edit: if it throws, the old value stays.
  const std::string blob = encrypt(raw, hashed);
  auto editor = store_->edit();
  editor->putString(hashed, CoreUtils::base64Encode(blob));
  editor->commit();
}

}  // namespace core::os
