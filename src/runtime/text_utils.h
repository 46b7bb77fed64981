// Placeholder: filled in by its owner.
#pragma once

namespace core {

class TextUtils {
public:
  TextUtils() = delete;
};

}  // namespace core
