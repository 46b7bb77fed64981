// dns::Exception: the one error the DNS wire codec throws, carrying its message text.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace dns {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace dns
