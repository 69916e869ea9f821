#pragma once
// The node daemon through its service manager: initialised from the device
// configuration, then started.
#include "quil_base/base/error.h"

namespace hox_installer::hox_daemon_init {

// Switches the service manager to installer mode, applies the device configuration's
// service list and requires an entry for "hox-daemon".
quil_base::Result<void> init();
// Asks the service manager to start "hox-daemon".
quil_base::Result<void> start_daemon();

}  // namespace hox_installer::hox_daemon_init
