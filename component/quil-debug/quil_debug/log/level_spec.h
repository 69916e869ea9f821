#pragma once
// The per-module filter variable QUIL_LOG and its level filter: a comma-separated
// list whose entries are a level word (the default entry) or `module=level`, for example
// "info,quil_zav=trace". Level words are matched without case; blanks around entries
// are ignored; empty entries are skipped. When the variable is set it wins over the
// program's settings, debug.toml and the two level variables, for every writer built
// while it is set.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_debug/log/log_config.h"

namespace quil_debug::log {

inline constexpr const char* kLogFilterEnv = "QUIL_LOG";

struct LevelSpec {
  // The level of the default entry (the last one given wins).
  std::optional<LogLevel> default_level;
  // module name → level, in the order given (a later entry for a name wins).
  std::vector<std::pair<std::string, LogLevel>> modules;

  // The level for a module name (exact match), without falling back to the default.
  std::optional<LogLevel> module_level(std::string_view name) const;
  // The highest level the filter names anywhere (off when it names none).
  LogLevel max_level() const;
};

// InvalidFormat with a message naming the bad entry's position and why it is bad.
quil_base::Result<LevelSpec> parse_level_spec(std::string_view text);

// The variable's value, when it is set.
std::optional<std::string> log_filter_env();

}  // namespace quil_debug::log
