#pragma once
// The HTTP status of an error code, shared by the bind service and the named-data
// clients, and the bind service's error reply.
#include <cstdint>

#include "quil_async_h1/http_types.h"
#include "quil_base/base/error.h"
#include "quil_lib/base/requestor_helper.h"

namespace hox_control {

// The status of a code (quil_lib/base/requestor_helper.h).
using quil_lib::base::error_code_to_status;

// Status from the code, Content-Type application/json, body {"code":"<n>","msg":"..."}.
quil_async_h1::Response error_response(quil_base::Error e);

}  // namespace hox_control
