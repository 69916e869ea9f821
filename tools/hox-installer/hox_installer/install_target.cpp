#include "hox_installer/install_target.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace hox_installer {
namespace {
constexpr std::string_view kLogTarget = "hox_installer::asset";
}  // namespace

quil_base::Result<InstallTarget> InstallTarget::from_str(std::string_view text) {
  if (text == "default") return InstallTarget(Default);
  if (text == "synology") return InstallTarget(Synology);
  if (text == "wemb") return InstallTarget(Wemb);
  if (text == "solo") return InstallTarget(Solo);
  std::string msg = fmt::format("unknown install target: {}", text);
  QLOG_ERROR("{}", msg);
  return quil_base::err(quil_base::ErrorCode::InvalidParam, std::move(msg));
}

std::string_view InstallTarget::to_string() const {
  switch (v_) {
    case Default: return "default";
    case Synology: return "synology";
    case Wemb: return "wemb";
    case Solo: return "solo";
  }
  return "default";
}

std::string_view InstallTarget::asset_folder() const {
  switch (v_) {
    case Synology: return "synology";
    case Wemb: return "wemb";
    case Default:
    case Solo: return "default";
  }
  return "default";
}

}  // namespace hox_installer
