#include "hox_daemon/config/system_config.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "hox_daemon/repo/manager.h"
#include "hox_daemon/util/fail.h"
#include "quil_base/log/log.h"
#include "quil_base/base/outside_text.h"
#include "quil_base/base/panic.h"
#include "quil_util/util/toml_helper.h"

namespace hox_daemon::config {

using quil_base::ErrorCode;
using quil_util::util::TomlHelper;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::config::system_config";

}  // namespace

namespace config_system_config {
namespace {

std::mutex g_slot_mu;
std::shared_ptr<const SystemConfig> g_slot;

}  // namespace
}  // namespace config_system_config

std::string SystemConfig::debug_string() const {
  return fmt::format(
      "SystemConfig {{ config_desc: \"{}\", service_list_version: {}, service_version: {}, preview: {}, target: \"{}\" }}",
      config_desc, service_list_version.debug_string(), service_version.debug_string(), preview, target);
}

quil_base::Result<void> SystemConfig::init(const DaemonPaths& paths, repo::RepoManager& repos) {
  SystemConfig config;
  QUIL_TRY_VOID(load_from_file(config, paths, repos));
  QLOG_INFO("init system config: {}", config.debug_string());
  publish(std::make_shared<const SystemConfig>(std::move(config)));
  return {};
}

quil_base::Result<void> SystemConfig::init() { return init(DaemonPaths::get(), repo::RepoManager::instance()); }

quil_base::Result<void> SystemConfig::load_from_file(SystemConfig& config, const DaemonPaths& paths,
                                                     repo::RepoManager& repos) {
  const auto& file = paths.system_config_file;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    return HOX_FAIL(ErrorCode::NotFound, fmt::format("load system config file not found! file={}", file.string()));
  QLOG_DEBUG("will load system-config file: {}", file.string());
  QUIL_TRY(toml::table root, load(file));
  return parse_root_node(config, root, paths, repos);
}

quil_base::Result<toml::table> SystemConfig::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    return HOX_FAIL(ErrorCode::IoError, fmt::format("load system config to string error! file={}, {}", file.string(),
                                                       std::error_code(errno, std::generic_category()).message()));
  }
  std::string text = buf.str();
  // A file users edit: deep nesting is refused before the parser, and the record shows
  // the start of the text (it may be megabytes).
  auto root = quil_base::base::read_toml_text(text, "system-config.toml", file.string());
  if (!root) {
    return HOX_FAIL(ErrorCode::InvalidFormat, fmt::format("load system config invalid format! content={}, file={}, {}",
                                                             quil_base::base::text_excerpt(text), file.string(),
                                                             root.error().msg()));
  }
  return std::move(*root);
}

quil_base::Result<void> SystemConfig::parse_root_node(SystemConfig& config, const toml::table& root,
                                                      const DaemonPaths& paths, repo::RepoManager& repos) {
  (void)paths;
  // A file without [device] has no target either, and a node without a platform name
  // cannot pick its packages: the target is required either way.
  if (!root.contains("device")) return HOX_FAIL(ErrorCode::Unknown, "target not specified!");
  // toml::table keeps its keys sorted, so `device` comes before `repository`.
  for (const auto& [key, value] : root) {
    if (key == "device") {
      const toml::table* device = value.as_table();
      if (!device) return HOX_FAIL(ErrorCode::InvalidFormat, "config invalid device node format");
      QUIL_TRY_VOID(parse_device_node(config, *device));
    } else if (key == "repository") {
      const toml::array* list = value.as_array();
      if (!list) return HOX_FAIL(ErrorCode::InvalidFormat, "config invalid repository node format");
      QUIL_TRY_VOID(repos.load(*list));
    } else {
      QLOG_WARN("unknown system config node: {}", key.str());
    }
  }
  return {};
}

quil_base::Result<void> SystemConfig::parse_device_node(SystemConfig& config, const toml::table& device) {
  for (const auto& [key, value] : device) {
    if (key == "target") {
      QUIL_TRY(config.target, TomlHelper::decode_to_string(value));
    } else if (key == "config_desc") {
      QUIL_TRY(config.config_desc, TomlHelper::decode_to_string(value));
    } else if (key == "preview") {
      QUIL_TRY(config.preview, TomlHelper::decode_to_bool(value));
    } else if (key == "service_version") {
      QUIL_TRY(std::string text, TomlHelper::decode_to_string(value));
      QUIL_TRY(config.service_version, version::parse_req(text));
    } else if (key == "service_list_version") {
      QUIL_TRY(std::string text, TomlHelper::decode_to_string(value));
      config.service_list_version = version::parse_list_version(text);
    }
  }
  if (config.target.empty()) return HOX_FAIL(ErrorCode::Unknown, "target not specified!");
  return {};
}

std::shared_ptr<const SystemConfig> SystemConfig::get() {
  auto c = try_get();
  if (!c) quil_base::panic("system config used before it was loaded");
  return c;
}

std::shared_ptr<const SystemConfig> SystemConfig::try_get() {
  std::lock_guard lock(config_system_config::g_slot_mu);
  return config_system_config::g_slot;
}

void SystemConfig::publish(std::shared_ptr<const SystemConfig> config) {
  std::lock_guard lock(config_system_config::g_slot_mu);
  config_system_config::g_slot = std::move(config);
}

}  // namespace hox_daemon::config
