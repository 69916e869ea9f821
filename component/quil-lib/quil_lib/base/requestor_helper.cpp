#include "quil_lib/base/requestor_helper.h"

#include "quil_base/log/log.h"

namespace quil_lib::base {
namespace {
constexpr std::string_view kLogTarget = "quil_lib::base::requestor_helper";
}  // namespace

uint16_t error_code_to_status(const quil_base::ErrorCode& code) {
  using C = quil_base::ErrorCode;
  struct Row {
    const C* code;
    uint16_t status;
  };
  static const Row kTable[] = {
      {&C::Ok, 204},
      {&C::InvalidParam, 400},
      {&C::InvalidFormat, 400},
      {&C::InvalidInput, 400},
      {&C::InvalidData, 400},
      {&C::PermissionDenied, 403},
      {&C::Reject, 403},
      {&C::NotFound, 404},
      {&C::InnerPathNotFound, 404},
      {&C::Ignored, 406},
      {&C::AlreadyExists, 409},
      {&C::RangeNotSatisfiable, 416},
      {&C::Unknown, 500},
      {&C::NotHandled, 501},
      {&C::Timeout, 504},
      {&C::ErrorState, 504},
      {&C::ConnectFailed, 504},
      {&C::ConnectInterZoneFailed, 504},
  };
  for (const auto& row : kTable) {
    if (*row.code == code) return row.status;
  }
  QLOG_WARN("unknown error code: {}", code.as_u16());
  return 500;
}

}  // namespace quil_lib::base
