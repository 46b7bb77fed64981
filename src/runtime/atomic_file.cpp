/*
 * Puts new content into a dot-file next to the target and swaps it in with a rename. The
 * constructor opens that file, write() adds to it as often as needed, and a single commit()
 * flushes, closes and renames it. A failed step sets failed_ and error_, after which write() and
 * commit() return false and the destructor deletes the leftover. writeFileAtomically runs the
 * whole sequence in one call.
 */
#include "runtime/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runtime/sys_exception.h"

namespace core {

namespace {

// "/etc/a.conf" gives "/etc", "/a.conf" gives "/" and a bare "a.conf" gives ".", so syncFolder has
// a folder it can open.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rename is only durable once the folder entry itself is on disk.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

AtomicFile::AtomicFile(std::string path, mode_t mode) : path_(std::move(path)) {
  const auto slash = path_.rfind('/');
  const std::string prefix =
      slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  // "conf/a.json" becomes "conf/.a.json.tmp-XXXXXX". It stays in the target's folder because
  // rename() cannot cross file systems.
  const std::string pattern = prefix + "." + baseNameOf(path_) + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    throw SKIFFEN_EXCEPTION("AtomicFile: cannot create a temporary file for " + path_);
  }
  tempPath_.assign(name.data());
  // mkostemp creates the file with mode 0600; fchmod then sets the wanted mode without the umask.
  // A failure does not throw: it makes the later write() and commit() return false.
  if (::fchmod(fd_, mode) != 0) {
    error_ = errno;
    failed_ = true;
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tempPath_.c_str());
}

bool AtomicFile::write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }

bool AtomicFile::write(const char* data, std::size_t size) {
  if (fd_ < 0 || failed_) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool AtomicFile::commit() {
  if (fd_ < 0 || failed_ || committed_) return false;
  // A full disk may show only at the flush or the close (delayed allocation).
  const bool synced = ::fsync(fd_) == 0;
  if (!synced) error_ = errno;
  const bool closed = ::close(fd_) == 0;
  if (!closed && synced) error_ = errno;
  // Cleared even when close() failed: Linux has released the descriptor by then, and the
  // destructor must not close that number again.
  fd_ = -1;
  if (!synced || !closed) {
    failed_ = true;
    return false;
  }
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    error_ = errno;
    failed_ = true;
    return false;
  }
  // From here the target is the new file, so the destructor must not unlink the old temporary
  // name.
  committed_ = true;
  syncFolder(folderOf(path_));
  return true;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode,
                         int* error) {
  try {
    AtomicFile file(path, mode);
    const bool done = file.write(bytes) && file.commit();
    if (error != nullptr) *error = done ? 0 : file.error();
    return done;
  } catch (const skiffen::SysException& e) {
    if (error != nullptr) *error = e.error();
    return false;
  }
}

}  // namespace core
