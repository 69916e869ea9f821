#pragma once
// The system application id: the DecApp id of "quil-system-service" under the
// all-zero owner. The same on every node; computed once per process.
#include "quil_core/app/dec_app.h"

namespace quil_core::app {

inline constexpr std::string_view kSystemDecAppName = "quil-system-service";

// The id; the first call computes it and logs "init system dec app id: <base58>" at
// info level, later calls (from any thread) return the stored value.
const DecAppId& system_dec_app_id();

// Computes the id without the stored value.
DecAppId init_system_dec_app_id();

}  // namespace quil_core::app
