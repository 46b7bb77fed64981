// Log calls of the tunnel engine: every line goes through spdlog's default logger with the
// source location and the name of the engine function that writes it.
#pragma once

#include <spdlog/spdlog.h>

// SKIFFEN_LOG(spdlog::level::warn, "skiffen::ControlDispatch::BlockLink", "{}", text)
#define SKIFFEN_LOG(level, function, ...)                                                        \
  ::spdlog::default_logger_raw()->log(::spdlog::source_loc{__FILE__, __LINE__, function}, level, \
                                      __VA_ARGS__)
