#include "hox_daemon/config/paths.h"

#include "quil_base/log/log.h"
#include "quil_util/util/path_util.h"

namespace hox_daemon::config {

namespace {
constexpr std::string_view kLogTarget = "hox_daemon::config::paths";
}

DaemonPaths DaemonPaths::new_at(const std::filesystem::path& root) {
  DaemonPaths p;
  p.root = root;
  p.system_config_file = root / "etc/hox-daemon/system-config.toml";
  p.device_config_file = root / "etc/hox-daemon/device-config.toml";
  p.services_dir = root / "services";
  p.tmp_dir = root / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(p.tmp_dir, ec);
  if (ec) QLOG_ERROR("create tmp dir failed! dir={}, {}", p.tmp_dir.string(), ec.message());
  p.repo_cache_dir = p.tmp_dir / "repo";
  return p;
}

const DaemonPaths& DaemonPaths::get() {
  static const DaemonPaths paths = new_at(quil_util::util::get_quil_root_path());
  return paths;
}

}  // namespace hox_daemon::config
