#include "hox_daemon/config/device_config_manager.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "hox_daemon/config/device_config.h"
#include "hox_daemon/config_repo/local.h"
#include "hox_daemon/repo/manager.h"
#include "hox_daemon/util/async_util.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_platform/fs.h"
#include "quil_base/async/doorbell.h"
#include "quil_base/async/timer.h"

namespace hox_daemon::config {

using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::crypto::HashValue;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::config::device_config_manager";

}  // namespace

namespace config_device_config_manager {
namespace {

std::mutex g_settings_mu;
DeviceConfigManagerSettings& instance_settings() {
  static DeviceConfigManagerSettings s;
  return s;
}

std::string hash_debug(const std::optional<HashValue>& h) {
  return h ? fmt::format("Some({})", h->to_string()) : std::string("None");
}
}  // namespace
}  // namespace config_device_config_manager

DeviceConfigManager::DeviceConfigManager(DaemonPaths paths, DeviceConfigManagerSettings settings)
    : paths_(std::move(paths)), settings_(std::move(settings)) {}

DeviceConfigManager& DeviceConfigManager::instance() {
  static DeviceConfigManager manager(DaemonPaths::get(), [] {
    std::lock_guard lock(config_device_config_manager::g_settings_mu);
    return config_device_config_manager::instance_settings();
  }());
  return manager;
}

void DeviceConfigManager::set_instance_settings(DeviceConfigManagerSettings settings) {
  std::lock_guard lock(config_device_config_manager::g_settings_mu);
  config_device_config_manager::instance_settings() = std::move(settings);
}

Result<void> DeviceConfigManager::init() {
  QUIL_TRY_VOID(init_repo());
  auto hash = file_hash();
  std::lock_guard lock(hash_mu_);
  current_hash_ = hash;
  return {};
}

Result<void> DeviceConfigManager::init_repo() {
  auto config = SystemConfig::get();
  const std::string& desc = config->config_desc;
  {
    std::lock_guard lock(repo_mu_);
    if (config_repo_) {
      if (config_repo_->first == desc) return {};
      QLOG_INFO("device config's desc changed! {} -> {}", config_repo_->first, desc);
    }
  }
  QLOG_INFO("will init device_config repo: {}", desc);
  std::shared_ptr<config_repo::DeviceConfigRepo> repo;
  if (desc == "quil_repo" || desc == "device") {
    if (!settings_.meta_repo_factory) {
      std::string msg = fmt::format("meta device-config repo not available! desc={}", desc);
      QLOG_ERROR("{}", msg);
      return quil_base::err(ErrorCode::NotSupport, std::move(msg));
    }
    QUIL_TRY(repo, settings_.meta_repo_factory(config));
  } else if (desc == "local") {
    repo = std::make_shared<config_repo::DeviceConfigLocalRepo>(paths_.root / "repo_store");
  } else if (desc.starts_with("http")) {
    QUIL_TRY(auto url, repo::http_repo_url(desc));
    repo = std::make_shared<config_repo::DeviceConfigHttpRepo>(std::move(url), settings_.http);
  } else {
    std::string msg = fmt::format("invalid device-config dep desc: {}", desc);
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::NotSupport, std::move(msg));
  }
  std::lock_guard lock(repo_mu_);
  config_repo_.emplace(desc, std::move(repo));
  return {};
}

std::optional<HashValue> DeviceConfigManager::file_hash() const {
  const auto& file = paths_.device_config_file;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    QLOG_ERROR("load device config file not found! file={}", file.string());
    return std::nullopt;
  }
  auto r = quil_base::crypto::hash_file(file);
  if (!r) {
    QLOG_ERROR("read config file error! file={}, err={}", file.string(), r.error().to_string());
    return std::nullopt;
  }
  QLOG_INFO("current config file hash is path={}, hash={}", file.string(), r->first.to_string());
  return r->first;
}

std::shared_ptr<config_repo::DeviceConfigRepo> DeviceConfigManager::get_repo() const {
  std::lock_guard lock(repo_mu_);
  if (!config_repo_) quil_base::panic("device config repo used before it was selected");
  return config_repo_->second;
}

std::shared_ptr<config_repo::DeviceConfigRepo> DeviceConfigManager::get_repo_if_any() const {
  std::lock_guard lock(repo_mu_);
  return config_repo_ ? config_repo_->second : nullptr;
}

Result<std::vector<ServiceConfig>> DeviceConfigManager::load_config() const {
  std::optional<std::string> held;
  {
    std::lock_guard lock(hash_mu_);
    if (held_) held = held_->first;
  }
  auto r = held ? DeviceConfig::parse_text(*held, paths_.device_config_file) : DeviceConfig::load(paths_.device_config_file);
  if (!r) QLOG_ERROR("load device config failed! err={}", r.error().to_string());
  return r;
}

std::optional<HashValue> DeviceConfigManager::current_hash() const {
  std::lock_guard lock(hash_mu_);
  return current_hash_;
}

asio::awaitable<Result<bool>> DeviceConfigManager::fetch_config() {
  auto repo = get_repo();
  // The fetch runs as its own task so that it can be abandoned at the time limit
  // without waiting for it; it keeps its source alive until it ends. The limit is on
  // the project clock, the one the source's progress lines count on, so the wait ends
  // when they said it would.
  struct Pending {
    explicit Pending(asio::any_io_executor ex) : done(std::move(ex)) {}
    std::mutex mu;
    std::optional<Result<std::string>> result;
    quil_base::async::Doorbell done;
  };
  auto pending = std::make_shared<Pending>(util::io().get_executor());
  const auto deadline = quil_base::async::mono_now() + settings_.fetch_timeout;
  asio::co_spawn(
      util::io(),
      [repo, pending, deadline]() -> asio::awaitable<void> {
        auto r = co_await repo->fetch_until(deadline);
        {
          std::lock_guard lock(pending->mu);
          pending->result.emplace(std::move(r));
        }
        pending->done.ring();
      },
      asio::detached);
  for (;;) {
    const auto now = quil_base::async::mono_now();
    {
      std::lock_guard lock(pending->mu);
      if (pending->result) break;
    }
    if (now >= deadline) break;
    auto waited = pending->done.wait(deadline - now);
    co_await std::move(waited);
  }
  // A result that is ready when the limit is reached still counts.
  std::optional<Result<std::string>> ready;
  {
    std::lock_guard lock(pending->mu);
    ready = std::move(pending->result);
  }
  if (!ready) {
    std::string msg = fmt::format("fetch device config timeout! repo={}", repo->get_type());
    QLOG_ERROR("{}", msg);
    co_return quil_base::err(ErrorCode::Timeout, std::move(msg));
  }
  Result<std::string> fetched = std::move(*ready);
  if (!fetched) {
    std::string msg = fmt::format("load device config from repo failed! err={}", fetched.error().to_string());
    QLOG_ERROR("{}", msg);
    co_return quil_base::err(fetched.error().code(), std::move(msg));
  }
  const std::string& text = *fetched;
  QLOG_DEBUG("load device_config from {} repo: {}", repo->get_type(), text);
  HashValue hash = quil_base::crypto::hash_data(text);
  std::optional<HashValue> old = current_hash();
  if (old && *old == hash) {
    QLOG_INFO("device_config not changed! hash={}", hash.to_string());
    std::lock_guard lock(hash_mu_);
    held_.reset();
    co_return false;
  }
  QLOG_INFO("device config changed from {} to {}", config_device_config_manager::hash_debug(old), hash.to_string());
  QLOG_INFO("device config: {}", text);
  if (settings_.hold_fetched_until_installed) {
    if (auto checked = check_config(text); !checked) co_return std::unexpected(std::move(checked.error()));
    QLOG_INFO("device config held until its packages are installed! file={}", paths_.device_config_file.string());
    std::lock_guard lock(hash_mu_);
    held_.emplace(text, hash);
    co_return true;
  }
  if (auto saved = save_config(text); !saved) co_return std::unexpected(std::move(saved.error()));
  {
    std::lock_guard lock(hash_mu_);
    current_hash_ = hash;
  }
  co_return true;
}

Result<void> DeviceConfigManager::commit_fetched_config() {
  std::optional<std::pair<std::string, HashValue>> held;
  {
    std::lock_guard lock(hash_mu_);
    held = held_;
  }
  if (!held) return {};
  QUIL_TRY_VOID(save_config(held->first));
  std::lock_guard lock(hash_mu_);
  current_hash_ = held->second;
  if (held_ && held_->second == held->second) held_.reset();
  return {};
}

Result<void> DeviceConfigManager::check_config(std::string_view text) const {
  const auto& file = paths_.device_config_file;
  auto list = DeviceConfig::parse_text(text, file);
  std::string why;
  if (!list) {
    why = list.error().to_string();
  } else if (list->empty() && std::filesystem::exists(file)) {
    // An empty list would stop every service the stored list keeps running; on a node
    // with no list yet (the app modes) it is what the zone configured.
    why = "it lists no service";
  } else if (size_t listed = DeviceConfig::count_entries(text); listed != list->size()) {
    // Entries the reader dropped as invalid would silently stop their services.
    why = fmt::format("{} of its {} service entries are invalid", listed - list->size(), listed);
  } else {
    return {};
  }
  std::string msg = fmt::format("fetched device config is invalid! file={}, err={}", file.string(), why);
  QLOG_ERROR("{}", msg);
  return quil_base::err(list ? ErrorCode::InvalidFormat : list.error().code(), std::move(msg));
}

Result<void> DeviceConfigManager::save_config(std::string_view text) const {
  const auto& file = paths_.device_config_file;
  // A text that does not read as a complete service list would stop the daemon's
  // services at their next load; it never replaces a good file.
  QUIL_TRY_VOID(check_config(text));
  if (auto w = quil_platform::fs::write_file_atomic(file, text); !w) {
    QLOG_ERROR("write to device config file failed! file={}, err={}", file.string(), w.error().message());
    return std::unexpected(quil_base::Error::from_error_code(w.error()));
  }
  return {};
}

}  // namespace hox_daemon::config
