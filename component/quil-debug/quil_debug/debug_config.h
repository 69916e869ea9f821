#pragma once
// debug.toml: the optional file that configures logging (node `log`) and bug reports
// (node `report`). It is searched next to the executable, in the parent of the working
// directory, then under {root}/etc, and loaded at most once per process.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <toml++/toml.h>

#include "quil_base/base/error.h"

namespace quil_debug {

// Where the search looks; the process's own values by default, made-up ones in tests.
struct DebugSearchPaths {
  std::expected<std::filesystem::path, std::error_code> exe;
  std::expected<std::filesystem::path, std::error_code> cwd;
  std::filesystem::path root;

  // The running executable, the working directory and the registered root.
  static DebugSearchPaths from_process();
};

struct DebugConfig {
  std::string config_file_name = "debug.toml";
  std::optional<std::filesystem::path> config_file;

  // Searches the process's candidates; the first regular file (links followed) wins.
  static DebugConfig get_config_file();
  static DebugConfig get_config_file(const DebugSearchPaths& paths);

  // Reads and parses the file: NotFound without a path, IoError when unreadable,
  // InvalidFormat when it is not TOML. Neither the file's content nor its values
  // reach a log line.
  static quil_base::Result<toml::table> load(const std::optional<std::filesystem::path>& path);

  // The process-wide configuration: the first call searches and loads, every later call
  // (from any thread) returns that same result, success or failure.
  static const quil_base::Result<toml::table>& get_config();
};

}  // namespace quil_debug
