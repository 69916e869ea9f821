#pragma once
// The bind mode's front end (log target hox_installer::control): reads the bind
// options, then runs the node's bind service until the owner's app has bound the node.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "hox_control/interface.h"
#include "hox_installer/cli.h"
#include "quil_base/base/error.h"
#include "quil_base/codec/types.h"

namespace hox_installer::control {

// The host choice (printed as "Default(1.2.3.4)") and the address families kept.
using ControlTcpHost = hox_control::ControlTcpHost;
using ControlAddrType = hox_control::ControlAddrType;
using hox_control::addr_type_name;

struct BindOptions {
  std::optional<uint16_t> port;
  std::optional<ControlTcpHost> host;
  ControlAddrType addr_type = ControlAddrType::All;
};

// The bind options as the options give them. A bad value fails with the text the user
// sees: "invalid port: {}, {}", "invalid host: {}, {}" or "invalid strict-host: {}, {}".
quil_base::Result<BindOptions> read_bind_options(const cli::InstallerOptions& options);

// How long the bind mode keeps serving after a restore has ended, while the owner's app
// has not read its final status: QUIL_RESTORE_STATUS_GRACE_SECS (whole seconds, 30 at
// the least), else 30 s.
inline constexpr std::chrono::milliseconds kDefaultRestoreStatusGrace{std::chrono::seconds(30)};
std::chrono::milliseconds restore_status_grace();

// Runs the bind mode and gives the process's exit code (0 once bound, -1 on failure).
int run_bind_service(const cli::InstallerOptions& options);

}  // namespace hox_installer::control
