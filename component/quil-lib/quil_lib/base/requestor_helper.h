#pragma once
// The HTTP status of an error reply, chosen by the kind of its error code.
//
// Log target: quil_lib::base::requestor_helper.
#include <cstdint>

#include "quil_base/base/error.h"

namespace quil_lib::base {

// Ok 204; InvalidParam, InvalidFormat, InvalidInput, InvalidData 400; PermissionDenied,
// Reject 403; NotFound, InnerPathNotFound 404; Ignored 406; AlreadyExists 409;
// RangeNotSatisfiable 416; Unknown 500; NotHandled 501; Timeout, ErrorState,
// ConnectFailed, ConnectInterZoneFailed 504. Every other code (Meta and Dec codes of
// any number included) is 500 after the warning "unknown error code: <number>".
uint16_t error_code_to_status(const quil_base::ErrorCode& code);

}  // namespace quil_lib::base
