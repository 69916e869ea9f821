#pragma once
// The bind mode's front end (log target hox_installer::control): reads the bind
// options, then runs the node's bind service until the owner's app has bound the node.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "hox_installer/cli.h"
#include "quil_base/base/error.h"
#include "quil_base/codec/types.h"

namespace hox_installer::control {

// The host choice: Default(ip) or Strict(ip); printed as "Default(1.2.3.4)".
struct ControlTcpHost {
  enum class Kind : uint8_t { Default, Strict };
  Kind kind = Kind::Default;
  quil_base::codec::IpAddr ip;
  std::string to_string() const;
};

enum class ControlAddrType : uint8_t { V4 = 0, V6 = 1, All = 2 };
std::string_view addr_type_name(ControlAddrType t);

struct BindOptions {
  std::optional<uint16_t> port;
  std::optional<ControlTcpHost> host;
  ControlAddrType addr_type = ControlAddrType::All;
};

// The bind options as the options give them. A bad value fails with the text the user
// sees: "invalid port: {}, {}", "invalid host: {}, {}" or "invalid strict-host: {}, {}".
quil_base::Result<BindOptions> read_bind_options(const cli::InstallerOptions& options);

// Runs the bind mode and gives the process's exit code (0 once bound, -1 on failure).
int run_bind_service(const cli::InstallerOptions& options);

}  // namespace hox_installer::control
