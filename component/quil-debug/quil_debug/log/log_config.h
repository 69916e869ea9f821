#pragma once
// Log settings: the level words, the settings of one module (or of `global`), and the
// collection of all module settings of one logger, read from the `log` node of
// debug.toml. A module is the first segment of a log target ("quil_zav" for
// "quil_zav::stream::container").
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "quil_base/base/error.h"
#include "quil_base/log/log.h"

namespace quil_debug::log {

// off 0, error 1, warn 2, info 3, debug 4, trace 5: the facade's levels.
using LogLevel = quil_base::log::Level;

// The lower-case word: "off", "error", "warn", "info", "debug", "trace".
std::string_view log_level_word(LogLevel level);
// Exact, case-sensitive match of the six words. Any other text prints
// "invalid log level: {}" and gives off.
LogLevel log_level_from_str(std::string_view word);
// Whether a record of `record` level passes a setting of `setting` (nothing passes off).
inline bool level_passes(LogLevel record, LogLevel setting) {
  return uint8_t(record) != 0 && uint8_t(record) <= uint8_t(setting);
}
inline LogLevel higher_level(LogLevel a, LogLevel b) { return uint8_t(a) >= uint8_t(b) ? a : b; }

inline constexpr uint64_t kDefaultFileMaxSize = 10485760;
inline constexpr uint32_t kDefaultFileMaxCount = 10;

// The environment variables that override the levels of sections read from debug.toml.
inline constexpr const char* kConsoleLevelEnv = "QUIL_CONSOLE_LOG_LEVEL";
inline constexpr const char* kFileLevelEnv = "QUIL_FILE_LOG_LEVEL";

struct LogModuleConfig {
  std::string name;
  LogLevel level = LogLevel::Info;
  LogLevel console = LogLevel::Info;
  // The name part of the module's own log file; absent: the module writes through the
  // global writer. Always one plain file-name component.
  std::optional<std::string> file;
  bool file_enabled = true;
  uint64_t file_max_size = kDefaultFileMaxSize;
  uint32_t file_max_count = kDefaultFileMaxCount;
  // Banner parts: bit 0 the command-line arguments, bit 1 the environment names.
  uint32_t debug_info_flags = 0xffffffffu;

  // The defaults, with `file` set to the name itself.
  explicit LogModuleConfig(std::string module_name);

  // Applies the keys of one section, then the two level variables. Every problem is
  // printed and skipped; nothing fails.
  void load(const toml::table& section);
};

struct LogConfig {
  std::filesystem::path log_dir;
  LogModuleConfig global{"global"};
  std::map<std::string, LogModuleConfig> mods;

  explicit LogConfig(std::filesystem::path dir) : log_dir(std::move(dir)) {}

  // Applies the value of the `log` key of debug.toml: InvalidFormat when it is not a
  // table; bad entries inside it are reported and skipped.
  quil_base::Result<void> load(const toml::node& node);

  // Inserts or replaces the entry of that name; a replacement prints
  // "replace old log module: {}={}" with the name and the old entry's level.
  void add_mod(LogModuleConfig mod);
  // Adds an entry without a file, level and console at `level`, only when the name is
  // free; otherwise prints "module already in config: name={}" and keeps the entry.
  void add_default_mod(std::string_view name, LogLevel level);
};

// Whether the text can name a file inside the log folder: one plain component, no
// separator, not "." or "..", no NUL, not empty.
bool is_plain_file_name(std::string_view name);

// A TOML value's kind for messages ("string", "integer", "table", ...): messages name
// the kind of a wrong value, never the value itself.
std::string_view toml_kind(const toml::node& node);

}  // namespace quil_debug::log
