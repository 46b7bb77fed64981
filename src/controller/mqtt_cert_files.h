// core::MqttCertFiles: the push connection's certificate and key files, written with mode 0600
// into a private folder (mode 0700) and removed again when the object goes out of scope.
#pragma once

#include <string>
#include <vector>

namespace core {

class MqttCertFiles {
 public:
  // Creates the folder when it is missing; an existing one must be a real directory of this
  // user and is set to mode 0700. Throws skiffen::SysException otherwise.
  explicit MqttCertFiles(std::string folder);
  // Removes every file written through this object.
  ~MqttCertFiles();

  MqttCertFiles(const MqttCertFiles&) = delete;
  MqttCertFiles& operator=(const MqttCertFiles&) = delete;

  // Writes content to folder/name as a new file of mode 0600 (any old file of that name is
  // removed first) and returns its path. Throws skiffen::SysException with failureMessage.
  std::string write(const std::string& name, const std::string& content,
                    const std::string& failureMessage);
  // Removes the files now; returns how many existed.
  std::size_t removeAll();

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::vector<std::string> written_;
};

}  // namespace core
