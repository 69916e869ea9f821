/*
 * Converts the mode enumerations to and from their configuration texts. The sandbox and repo
 * parsers send a refused text through logged, which writes the message and returns it as an error,
 * while the source parser only returns an empty optional and leaves the reporting to its caller.
 */
#include "app_manager_lib/def.h"

#include "quil_base/log/log.h"

namespace app_manager_lib::def {

namespace {
constexpr std::string_view kLogTarget = "app_manager_lib::def";

// The message is logged before it is moved into the error, as it can't be relied on after the
// move.
quil_base::Error logged(quil_base::ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return quil_base::Error(code, std::move(msg));
}
}  // namespace

quil_base::Result<SandBoxMode> sandbox_mode_from_str(std::string_view text) {
  if (text == "docker") return SandBoxMode::Docker;
  // Both texts give the same value, so "default" is written back as "no".
  if (text == "no" || text == "default") return SandBoxMode::No;
  return std::unexpected(
      logged(quil_base::ErrorCode::InvalidData, "unknown app manager sandbox mode type: " + std::string(text)));
}

quil_base::Result<RepoMode> repo_mode_from_str(std::string_view text) {
  if (text == "local") return RepoMode::Local;
  if (text == "named_data") return RepoMode::NamedData;
  return std::unexpected(logged(quil_base::ErrorCode::InvalidFormat, "invalid repo str " + std::string(text)));
}

std::optional<AppSource> app_source_from_str(std::string_view text) {
  if (text == "all") return AppSource::All;
  if (text == "system") return AppSource::System;
  if (text == "user") return AppSource::User;
  return std::nullopt;
}

std::string_view to_str(SandBoxMode m) { return m == SandBoxMode::Docker ? "docker" : "no"; }
std::string_view to_str(RepoMode m) { return m == RepoMode::Local ? "local" : "nameddata"; }
std::string_view to_str(AppSource s) {
  switch (s) {
    case AppSource::All: return "all";
    case AppSource::System: return "system";
    case AppSource::User: return "user";
  }
  // Reached only by a value outside the enumerators, since the cases cover all three.
  return "all";
}

}  // namespace app_manager_lib::def
