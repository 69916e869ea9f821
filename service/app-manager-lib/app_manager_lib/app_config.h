#pragma once
// The application manager's configuration, `etc/app-manager/app-manager.toml`:
//   [config]  sandbox ("no"), repo_mode ("named_data" reads as NamedData)
//   [app]     include, exclude (arrays of application id texts), source ("all"),
//   [app.sandbox]  application id text = sandbox mode text
// Every key is optional (defaults below); unknown keys are ignored at every level. A
// file that fails anywhere is discarded as a whole: the loader then uses the default
// configuration and never fails.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_manager_lib/def.h"
#include "quil_base/base/error.h"
#include "quil_core/app/dec_app.h"

namespace app_manager_lib::app_config {

using quil_core::app::DecAppId;

struct ManagerConfig {
  def::SandBoxMode sandbox = def::SandBoxMode::No;
  def::RepoMode repo_mode = def::RepoMode::NamedData;
  friend bool operator==(const ManagerConfig&, const ManagerConfig&) = default;
};

struct AppConfig {
  // File order, duplicates kept.
  std::vector<DecAppId> include;
  std::vector<DecAppId> exclude;
  def::AppSource source = def::AppSource::All;
  // One value per application; of two keys naming one application the later wins.
  std::unordered_map<DecAppId, def::SandBoxMode> sandbox;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

struct AppManagerConfig {
  ManagerConfig config;
  AppConfig app;

  // Reads {root}/etc/app-manager/app-manager.toml. Never fails: a missing, unreadable
  // or malformed file is logged ("load config file <path> err <error>, use default")
  // and the default configuration is returned. With info logging on, the result is
  // logged as TOML text ("final use app manager config: Ok(\"...\")").
  static AppManagerConfig load();
  // The same for a file of the caller's choice.
  static AppManagerConfig load_from(const std::filesystem::path& path);

  // The file's rules over TOML text. A failure is the reader's text (a syntax error,
  // a wrong type, an unknown source variant, or "invalid string value: <text>, <err>"
  // for a mode or id text refused by its parser).
  static std::expected<AppManagerConfig, std::string> from_toml(std::string_view text);
  // TOML text: [config], then [app], then [app.sandbox]; ids as base58.
  std::string to_toml() const;

  friend bool operator==(const AppManagerConfig&, const AppManagerConfig&) = default;
};

}  // namespace app_manager_lib::app_config
