#pragma once
// The application manager's mode enumerations and their texts. Matching is exact and
// case-sensitive. RepoMode::NamedData is written "nameddata" but read from
// "named_data" only, so its written text does not read back.
//
//   SandBoxMode  No "no" (also read from "default"), Docker "docker"
//   RepoMode     NamedData "nameddata" (read "named_data"), Local "local"
//   AppSource    All "all", System "system", User "user"
#include <optional>
#include <string_view>

#include "quil_base/base/error.h"

namespace app_manager_lib::def {

enum class SandBoxMode { No, Docker };
enum class RepoMode { NamedData, Local };
enum class AppSource { All, System, User };

// InvalidData "unknown app manager sandbox mode type: <text>", logged at error level.
quil_base::Result<SandBoxMode> sandbox_mode_from_str(std::string_view text);
// InvalidFormat "invalid repo str <text>", logged at error level.
quil_base::Result<RepoMode> repo_mode_from_str(std::string_view text);
// "all", "system" or "user"; nothing else.
std::optional<AppSource> app_source_from_str(std::string_view text);

std::string_view to_str(SandBoxMode m);
std::string_view to_str(RepoMode m);
std::string_view to_str(AppSource s);

}  // namespace app_manager_lib::def
