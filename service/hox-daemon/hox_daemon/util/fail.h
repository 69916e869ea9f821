#pragma once
// Failing with a logged message: the text is logged at error level under the calling
// file's kLogTarget (or the given target) with the caller's file and line, and becomes
// the message of the returned Error.
#include <string>

#include "quil_base/base/error.h"
#include "quil_base/log/log.h"

#define HOX_FAIL_AT(target, code, msg)                                    \
  ([&]() {                                                                \
    std::string hox_fail_msg_ = (msg);                                    \
    QLOG_TARGET(::quil_base::log::Level::Error, target, "{}", hox_fail_msg_); \
    return ::quil_base::err((code), std::move(hox_fail_msg_));            \
  }())
#define HOX_FAIL(code, msg) HOX_FAIL_AT(kLogTarget, code, msg)
