#pragma once
// The installer's command line: 17 options besides help and version. Values are checked
// where they are used, not here; no option is required and none may be given twice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hox_installer::cli {

inline constexpr std::string_view kProgramName = "hox-installer";
inline constexpr std::string_view kProductName = "quil-tools";
inline constexpr std::string_view kParserName = "hox installer tools";
inline constexpr std::string_view kParserAbout = "hox installer tools for quil system";
inline constexpr std::string_view kAuthor = "quil developers";
inline constexpr uint16_t kDefaultBindPort = 1325;

struct InstallerOptions {
  bool force = false;
  bool local = false;
  std::string target = "default";
  bool no_start = false;
  bool overwrite = false;
  std::optional<std::string> root;
  bool sync_repo = false;
  bool sync_app_repo = false;
  std::optional<std::string> download_app;
  bool init_hox_daemon = false;
  bool bind = false;
  std::optional<std::string> port;
  std::optional<std::string> host;
  std::optional<std::string> strict_host;
  bool ipv4_only = false;
  bool ipv6_only = false;
  bool only_start = false;  // --start-hox
};

// What parsing decided: run with the options, or end now with the exit code (help and
// version print on standard output and give 0; a parse error prints the message and
// the usage on standard error and gives 1).
struct ParseOutcome {
  std::optional<InstallerOptions> options;
  int exit_code = 0;
};

ParseOutcome parse_command_line(int argc, const char* const* argv);

// "hox installer tools <version>": the help header's first line and the --version text.
std::string version_line();

}  // namespace hox_installer::cli
