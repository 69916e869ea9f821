#pragma once
// One entry of the node's service list and its run state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "quil_base/base/error.h"

namespace hox_daemon::config {

struct ServiceState {
  enum class Value : uint8_t { Run = 0, Stop = 1 };
  using enum Value;
  Value value = Stop;

  constexpr ServiceState() = default;
  constexpr ServiceState(Value v) : value(v) {}  // NOLINT: states read as their values

  // "run" or "stop" in any letter case, untrimmed; else NotSupport "unknown service state: {text}".
  static quil_base::Result<ServiceState> from_str(std::string_view text);
  // "run" / "stop"
  std::string_view to_string() const { return value == Run ? "run" : "stop"; }
  // "Run" / "Stop": the name written to device-config.toml and the debug text.
  std::string_view serialized_name() const { return value == Run ? "Run" : "Stop"; }
  friend constexpr bool operator==(const ServiceState&, const ServiceState&) = default;
};

struct ServiceConfig {
  std::string id;
  std::string name;
  std::string fid;
  std::string version;
  bool enable = false;
  ServiceState target_state = ServiceState::Stop;

  // Reads one [[service]] table. Fields of the wrong type take their defaults (logged).
  // Fails with InvalidFormat when name or fid is missing, or when either could lead a
  // path out of the service folders (see check_paths).
  static quil_base::Result<ServiceConfig> load(const toml::table& table);
  // Every valid entry of the "service" array, in order; bad ones are logged and skipped.
  static std::vector<ServiceConfig> load_list(const toml::array& list);

  // The name must be one plain path component; the fid is a base58 object id,
  // optionally followed by "/" and an inner path of plain components.
  quil_base::Result<void> check_paths() const;

  void clone_from(const ServiceConfig& other) { *this = other; }
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
  // ServiceConfig { id: "..", name: "..", fid: "..", version: "..", enable: true, target_state: Run }
  std::string debug_string() const;
};

// True when `name` is one plain path component: not empty, not "." or "..", and without
// "/", "\", ":" or NUL.
bool is_plain_component(std::string_view name);

}  // namespace hox_daemon::config
