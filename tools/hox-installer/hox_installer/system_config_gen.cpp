#include "hox_installer/system_config_gen.h"

#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "hox_installer/paths.h"
#include "quil_base/log/log.h"
#include "quil_platform/fs.h"

namespace hox_installer::system_config_gen {
namespace {

constexpr std::string_view kLogTarget = "hox_installer::system_config_gen";
namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::Result;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The text as a TOML basic string, quotes included.
std::string toml_basic_string(const std::string& text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(text), toml::format_flags::allow_unicode_strings};
  return out.str();
}

}  // namespace

std::string_view config_repo_for(InstallTarget target) { return target == InstallTarget::Solo ? "local" : "quil_repo"; }

std::string_view repo_type_for(InstallTarget target) {
  return (target == InstallTarget::Default || target == InstallTarget::Synology) ? "named_data" : "local";
}

Result<std::string> render(const fs::path& root, InstallTarget target, std::string_view build_target) {
  const std::string store = (root / "repo_store").string();
  if (!valid_utf8(store)) {
    return quil_base::err(ErrorCode::InvalidParam,
                          fmt::format("root path is not valid UTF-8, cannot write it into system-config.toml: {}",
                                      store));
  }
  std::string text(kTemplate);
  replace_all(text, "${config_repo}", config_repo_for(target));
  replace_all(text, "${target}", build_target);
  replace_all(text, "${repo_type}", repo_type_for(target));
  // The root goes in last, so placeholder-like text inside it is never replaced.
  replace_all(text, "\"${repo_store}\"", toml_basic_string(store));
  return text;
}

Result<void> generate(const fs::path& root, const InstallSettings& settings) {
  QUIL_TRY(std::string text, render(root, settings.target));
  QLOG_INFO("system-config.toml as follows:\n{}", text);

  const fs::path dir = root / "etc" / "hox-daemon";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    std::string msg = fmt::format("create system-config etc dir failed! dir={}, err={}", dir.string(), sys_error_text(ec));
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }

  const fs::path file = dir / "system-config.toml";
  if (fs::exists(fs::symlink_status(file, ec))) {
    QLOG_WARN("{} already exists! now will {}.", file.string(), settings.overwrite ? "overwrite" : "skip save");
    if (!settings.overwrite) return {};
  }
  if (auto w = quil_platform::fs::write_file_atomic(file, std::string_view(text), kConfigFileMode); !w) {
    std::string msg = fmt::format("save system-config failed! file={}, err={}", file.string(), sys_error_text(w.error()));
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }
  QLOG_INFO("save system-config success! file={}", file.string());
  return {};
}

}  // namespace hox_installer::system_config_gen
