// Replaces a file's content all at once: the new content goes to a temporary file in the same
// folder, which is flushed to disk and renamed over the target, so a reader sees either the
// old file or the new one, never a mix, even when the process dies half way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace core {

class AtomicFile {
 public:
  // Creates the temporary file beside path with the given mode. Throws skiffen::SysException
  // when it cannot be created.
  explicit AtomicFile(std::string path, mode_t mode = 0600);
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();

  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes to the temporary file. False on a write error (and on every later call).
  bool write(const std::string& bytes);
  bool write(const char* data, std::size_t size);
  // Flushes the temporary file and renames it over the target. False on any failure; the
  // target is then unchanged.
  bool commit();

  const std::string& temporaryPath() const { return tempPath_; }
  // The system's error number of the step that failed (0 while none did).
  int error() const { return error_; }

 private:
  std::string path_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
  bool failed_ = false;
  int error_ = 0;
};

// Writes bytes to path through an AtomicFile. False (with nothing changed) on any failure;
// `error`, when given, then holds the system's error number of the step that failed.
bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode = 0600,
                         int* error = nullptr);

}  // namespace core
