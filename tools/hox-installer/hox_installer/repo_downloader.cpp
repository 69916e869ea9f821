#include "hox_installer/repo_downloader.h"

#include <fmt/format.h>

#include <string>

#include "hox_daemon/config/device_config_manager.h"
#include "hox_daemon/config/paths.h"
#include "hox_daemon/config/service_config.h"
#include "hox_daemon/repo/manager.h"
#include "hox_daemon/repo/named_data.h"
#include "quil_backup/testing/kill_point.h"
#include "quil_base/async/blocking.h"
#include "quil_base/log/log.h"
#include "quil_client/named_data_client.h"
#include "quil_platform/fs.h"

namespace hox_installer {

namespace fs = std::filesystem;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

namespace {

constexpr std::string_view kLogTarget = "hox_installer::repo_downloader";

}  // namespace

namespace installer_repo_downloader {
namespace {

std::string copy_error_text(const Error& e) { return e.msg().empty() ? e.to_string() : e.msg(); }
}  // namespace
}  // namespace installer_repo_downloader

Result<std::string> repo_package_file_name(std::string_view fid) {
  std::string name(fid);
  for (char& c : name)
    if (c == '/') c = '_';
  if (!hox_daemon::config::is_plain_component(name)) {
    std::string msg = fmt::format("invalid repo package name! fid={}", fid);
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  return name;
}

Result<void> copy_file_durable(const fs::path& from, const fs::path& to) {
  // A temporary file beside the target (the platform's temporary name), fsynced, then
  // renamed over the target; a full disk fails with its own error.
  auto copied = quil_platform::fs::copy_file_atomic(from, to);
  if (!copied) return std::unexpected(Error::from_error_code(copied.error()));
  return {};
}

asio::awaitable<Result<void>> RepoDownloader::sync(fs::path root) {
  using quil_base::async::run_blocking;
  const fs::path store = root / "repo_store";

  // 1. The local store.
  QUIL_CO_TRY_VOID(co_await run_blocking([&]() -> Result<void> {
    std::error_code ec;
    if (fs::is_directory(store, ec)) return {};
    fs::create_directories(store, ec);
    if (!ec) return {};
    std::string msg = fmt::format("create local repo store dir error! dir={}, {}", store.string(), ec.message());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::IoError, std::move(msg));
  }));

  // 2. A repository manager of its own with one named-data repository.
  QUIL_CO_TRY(const auto manager, co_await run_blocking([&]() -> quil_base::Result<std::unique_ptr<hox_daemon::repo::RepoManager>> {
    QUIL_TRY(auto repo, hox_daemon::repo::NamedDataRepo::new_repo());
    return hox_daemon::repo::RepoManager::with_repo(root, std::move(repo));
  }));

  // 3. The service list.
  QUIL_CO_TRY(const auto services, co_await run_blocking([] { return hox_daemon::config::DeviceConfigManager::instance().load_config(); }));

  // 4. Each package not yet in the store.
  for (const auto& service : services) {
    QUIL_CO_TRY(const auto name, repo_package_file_name(service.fid));
    const fs::path target = store / name;
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
      QLOG_INFO("local file already exists! file={}", target.string());
      continue;
    }
    // Straight into a temporary file beside the package path, each chunk on its way to
    // the disk as it lands and the whole synced when the fetch returns; then renamed
    // into place. A killed run leaves only the temporary name, which the next start
    // sweeps; a failed fetch (a chunk that fails its check among them) leaves nothing.
    const fs::path tmp = quil_platform::fs::temp_file_path(target);
    QUIL_CO_TRY_VOID(co_await run_blocking([&] { return manager->fetch_durable_to(service.fid, tmp); }));
    // Test builds can stop dead here (QUIL_RESTORE_KILL_AT=repo-package-fetched): the
    // package whole and synced under its temporary name, not yet renamed.
    quil_backup::testing::kill_point("repo-package-fetched");
    auto committed = co_await run_blocking([&]() -> Result<void> {
      auto r = quil_platform::fs::commit_temp_file(tmp, target);
      if (!r) return std::unexpected(Error::from_error_code(r.error()));
      return {};
    });
    if (!committed) {
      const std::string text = installer_repo_downloader::copy_error_text(committed.error());
      QLOG_ERROR("copy file error! {} -> {}, {}", tmp.string(), target.string(), text);
      // The rename failed and removed the temporary file: the store never holds a part
      // of a package under the package's own name.
      co_return quil_base::err(ErrorCode::IoError, text);
    }
    QLOG_INFO("download repo package success! file={}", target.string());
    // And here (repo-package-stored): the package in place, the configuration copy not
    // yet made.
    quil_backup::testing::kill_point("repo-package-stored");
  }

  // 5. The device configuration beside the packages, written first now that every
  // package it names is in the store.
  QUIL_CO_TRY_VOID(co_await run_blocking([] { return hox_daemon::config::DeviceConfigManager::instance().commit_fetched_config(); }));
  const fs::path config_src = hox_daemon::config::DaemonPaths::new_at(root).device_config_file;
  const fs::path config_dst = store / "device-config.toml";
  auto copied = co_await run_blocking([&] { return copy_file_durable(config_src, config_dst); });
  if (!copied) {
    std::string msg = fmt::format("copy device-config.toml error! {} -> {}, {}", config_src.string(), config_dst.string(),
                                  installer_repo_downloader::copy_error_text(copied.error()));
    QLOG_ERROR("{}", msg);
    co_return quil_base::err(ErrorCode::IoError, std::move(msg));
  }
  co_return Result<void>{};
}

}  // namespace hox_installer
