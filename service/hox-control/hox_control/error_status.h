#pragma once
// The HTTP status of an error code, shared by the bind service and the named-data
// clients, and the bind service's error reply.
#include <cstdint>

#include "quil_async_h1/http_types.h"
#include "quil_base/base/error.h"

namespace hox_control {

// Ok 204; InvalidParam, InvalidFormat, InvalidInput, InvalidData 400; PermissionDenied,
// Reject 403; NotFound, InnerPathNotFound 404; Ignored 406; AlreadyExists 409;
// RangeNotSatisfiable 416; Unknown 500; NotHandled 501; Timeout, ErrorState,
// ConnectFailed, ConnectInterZoneFailed 504; any other code 500 after a warning.
uint16_t error_code_to_status(const quil_base::ErrorCode& code);

// Status from the code, Content-Type application/json, body {"code":"<n>","msg":"..."}.
quil_async_h1::Response error_response(quil_base::Error e);

}  // namespace hox_control
