#include "controller/mqtt_cert_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/sys_exception.h"

namespace core {

namespace {

bool writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

MqttCertFiles::MqttCertFiles(std::string folder, Storage storage)
    : folder_(std::move(folder)), storage_(storage) {
  if (storage_ == Storage::Folder) prepareFolder();
}

MqttCertFiles::~MqttCertFiles() { removeAll(); }

void MqttCertFiles::prepareFolder() {
  if (folderReady_) return;
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SKIFFEN_EXCEPTION("cannot create the push certificate folder " + folder_);
  }
  struct stat st {};
  // lstat: a symbolic link planted in place of the folder is refused, not followed.
  if (::lstat(folder_.c_str(), &st) != 0) {
    throw SKIFFEN_EXCEPTION("cannot read the push certificate folder " + folder_);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw SKIFFEN_EXCEPTION_NOERR("push certificate folder is not a private directory: " + folder_);
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0) {
    throw SKIFFEN_EXCEPTION("cannot make the push certificate folder private: " + folder_);
  }
  folderReady_ = true;
}

std::string MqttCertFiles::write(const std::string& name, const std::string& content,
                                 const std::string& failureMessage) {
  if (storage_ == Storage::Memory) {
    std::string path = writeToMemory(name, content);
    if (!path.empty()) return path;
    // No memory files here (an old kernel, a filter on the call, no /proc): the folder, for
    // this and every later piece.
    storage_ = Storage::Folder;
  }
  try {
    prepareFolder();
  } catch (const skiffen::SysException& e) {
    throw SKIFFEN_EXCEPTION(failureMessage + " (" + e.message() + ")");
  }
  return writeToFolder(name, content, failureMessage);
}

std::string MqttCertFiles::writeToMemory(const std::string& name, const std::string& content) {
  const int fd = ::memfd_create(("orvane-push-" + name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return "";
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Sealed, so that the text the library reads is the text written here.
  if (!writeAll(fd, content) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::access(path.c_str(), R_OK) != 0) {
    ::close(fd);
    return "";
  }
  memoryFiles_.push_back(fd);
  // A file of this name left in the folder by a connect that never finished goes now.
  ::unlink((folder_ + "/" + name).c_str());
  return path;
}

std::string MqttCertFiles::writeToFolder(const std::string& name, const std::string& content,
                                         const std::string& failureMessage) {
  const std::string path = folder_ + "/" + name;
  // A new file, so neither an old file's mode nor a link in its place carries over.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw SKIFFEN_EXCEPTION(failureMessage);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SKIFFEN_EXCEPTION(failureMessage);
  written_.push_back(path);
  const bool ok = writeAll(fd, content);
  const int savedErrno = errno;
  if (::close(fd) != 0 || !ok) {
    errno = ok ? errno : savedErrno;
    throw SKIFFEN_EXCEPTION(failureMessage);
  }
  return path;
}

std::size_t MqttCertFiles::removeAll() {
  std::size_t removed = memoryFiles_.size();
  for (const int fd : memoryFiles_) ::close(fd);
  memoryFiles_.clear();
  for (const std::string& path : written_) {
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  written_.clear();
  return removed;
}

}  // namespace core
