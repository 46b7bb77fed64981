#include "controller/mqtt_cert_files.h"

#include <fcntl.h>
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

MqttCertFiles::MqttCertFiles(std::string folder) : folder_(std::move(folder)) {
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
}

MqttCertFiles::~MqttCertFiles() { removeAll(); }

std::string MqttCertFiles::write(const std::string& name, const std::string& content,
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
  std::size_t removed = 0;
  for (const std::string& path : written_) {
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  written_.clear();
  return removed;
}

}  // namespace core
