// core::CoreUtils: the static helpers every module shares. Each family of helpers lives in
// its own class and file; CoreUtils gathers them so callers write CoreUtils::name(...).
#pragma once

#include "runtime/address_utils.h"
#include "runtime/json_utils.h"
#include "runtime/network_list_utils.h"
#include "runtime/system_utils.h"
#include "runtime/text_utils.h"
#include "runtime/time_utils.h"

namespace core {

class CoreUtils : public JsonUtils,
                  public AddressUtils,
                  public TimeUtils,
                  public SystemUtils,
                  public TextUtils,
                  public NetworkListUtils {
public:
  CoreUtils() = delete;
};

}  // namespace core
