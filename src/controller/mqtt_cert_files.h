// core::MqttCertFiles: the push connection's certificate and key material, handed to the MQTT
// library by path for one connect. It is held in anonymous memory files (memfd, reached as
// /proc/self/fd/<n>), so a connect needs no disk space and no key reaches a disk; where the
// kernel offers no memory files, it is written with mode 0600 into a private folder (mode
// 0700). Either way it is gone when the object goes out of scope.
#pragma once

#include <string>
#include <vector>

namespace core {

class MqttCertFiles {
 public:
  enum class Storage { Memory, Folder };

  // `folder` is used only when memory files cannot be made (or Storage::Folder asks for it):
  // it is created when missing; an existing one must be a real directory of this user and is
  // set to mode 0700. Throws skiffen::SysException otherwise.
  explicit MqttCertFiles(std::string folder, Storage storage = Storage::Memory);
  // Closes the memory files and removes every file written.
  ~MqttCertFiles();

  MqttCertFiles(const MqttCertFiles&) = delete;
  MqttCertFiles& operator=(const MqttCertFiles&) = delete;

  // Stores content under the name and returns the path the library reads it from: a memory
  // file, or folder/name as a new file of mode 0600 (any old file of that name is removed
  // first). Throws skiffen::SysException with failureMessage.
  std::string write(const std::string& name, const std::string& content,
                    const std::string& failureMessage);
  // Closes and removes what was written now; returns how many files existed.
  std::size_t removeAll();

  const std::string& folder() const { return folder_; }
  Storage storage() const { return storage_; }

 private:
  std::string writeToMemory(const std::string& name, const std::string& content);
  std::string writeToFolder(const std::string& name, const std::string& content,
                            const std::string& failureMessage);
  void prepareFolder();

  std::string folder_;
  Storage storage_;
  bool folderReady_ = false;
  std::vector<int> memoryFiles_;
  std::vector<std::string> written_;
};

}  // namespace core
