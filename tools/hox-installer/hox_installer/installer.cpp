#include "hox_installer/installer.h"

#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "hox_installer/app_repo_downloader.h"
#include "hox_installer/asset.h"
#include "hox_installer/control.h"
#include "hox_installer/daemon_env.h"
#include "hox_installer/desc_gen.h"
#include "hox_installer/desc_upload.h"
#include "hox_installer/hox_daemon_init.h"
#include "hox_installer/install_target.h"
#include "hox_installer/paths.h"
#include "hox_installer/repo_downloader.h"
#include "hox_installer/system_config_gen.h"
#include "hox_daemon/package/package.h"
#include "quil_base/log/log.h"
#include "quil_debug/log/quil_log.h"
#include "quil_debug/panic/panic.h"
#include "quil_debug/process_info.h"
#include "quil_platform/fs.h"
#include "quil_util/device/local_device_manager.h"
#include "quil_util/process/cmd_exec.h"
#include "quil_util/util/path_util.h"

namespace hox_installer {
namespace {

constexpr std::string_view kLogTarget = "hox_installer";

}  // namespace

namespace fs = std::filesystem;

namespace installer_installer {
namespace {
constexpr std::string_view kAssetTarget = "hox_installer::asset";

// The runtime the network modes run their task on; set by async_main.
runtime::Runtime* g_runtime = nullptr;

// Runs one mode's steps as a single task on the installer's runtime and waits for it.
// Without a runtime (a caller that did not go through async_main) a private one is used.
quil_base::Result<void> run_mode_task(std::function<asio::awaitable<quil_base::Result<void>>()> mode) {
  std::optional<runtime::Runtime> own;
  runtime::Runtime* rt = g_runtime;
  if (!rt) rt = &own.emplace(2);
  std::promise<quil_base::Result<void>> done;
  auto fut = done.get_future();
  asio::co_spawn(
      rt->context(),
      [](std::function<asio::awaitable<quil_base::Result<void>>()> m,
         std::promise<quil_base::Result<void>>& p) -> asio::awaitable<void> {
        auto task = m();
        auto r = co_await std::move(task);
        p.set_value(std::move(r));
      }(std::move(mode), done),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  return fut.get();
}

// The installer defines none of the command runner's own words, so the runner always
// takes its no-command road: the process mutex and the pid file.
class NoCommandWords : public quil_util::process::CommandWords {
 public:
  bool present(std::string_view) const override { return false; }
  std::optional<std::string> value(std::string_view) const override { return std::nullopt; }
};

// Writes that a killed run left behind: a half-committed identity pair is finished,
// then the temporary files of writers that have ended are removed (one of them may
// hold a complete private key).
void recover_interrupted_writes(const fs::path& root) {
  complete_interrupted_identity(root);
  // The folders whose files are written atomically: configuration and identity, the
  // panic files, the package cache a local-store copy fills, and the package store
  // that --sync-repo downloads into.
  for (const fs::path& dir : {root / "etc", root / "log" / "panic", root / "tmp" / "repo", root / "repo_store"}) {
    for (const auto& p : quil_platform::fs::remove_stale_temp_files(dir)) {
      QLOG_INFO("removed temporary file of an interrupted write: {}", p.string());
    }
  }
  // The staging folders and links of a killed package install: in the temporary folder
  // and beside each service's package folders.
  hox_daemon::package::remove_stale_install_temps(root / "tmp");
  std::error_code ec;
  for (fs::directory_iterator it(root / "services", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) hox_daemon::package::remove_stale_install_temps(it->path());
  }
}

int run_identity(const cli::InstallerOptions& options, const fs::path& root) {
  auto& devices = quil_util::device::LocalDeviceManager::instance();
  DeviceDescGenerator gen(root, devices);
  bool force = options.force;
  const bool both = gen.exists();
  if (both) {
    QLOG_WARN("device.desc & device.sec already exists! now will ignore generate and upload to meta");
    if (!gen.load()) {
      QLOG_INFO("load device.desc failed! now will reinit device.desc & device.sec!");
      force = true;
    }
  }
  if (force || !both) {
    if (!gen.generate(force)) return -1;
  } else {
    QLOG_INFO("device.desc & device.sec already exists: id={}", gen.device_id_text());
  }
  if (!desc_upload::upload(devices)) return -1;
  return 0;
}
}  // namespace
}  // namespace installer_installer

int run_start_mode() {
  if (auto r = daemon_env::init_daemon_env(false); !r) {
    QLOG_ERROR("init daemon env error! {}", r.error().to_string());
    return -1;
  }
  if (!hox_daemon_init::init()) return -1;
  if (!hox_daemon_init::start_daemon()) return -1;
  return 0;
}

int run_install(const cli::InstallerOptions& options, const fs::path& root) {
  if (options.local) {
    if (int code = installer_installer::run_identity(options, root); code != 0) return code;
  }

  auto target = InstallTarget::from_str(options.target);
  if (!target) return -1;
  QLOG_INFO("current target: {}", target->to_string());
  const InstallSettings settings{*target, options.overwrite};
  if (options.overwrite) {
    QLOG_TARGET(quil_base::log::Level::Info, installer_installer::kAssetTarget, "hox-installer will overwrite all config files!");
  }
  if (!asset::extract_all(root, settings)) return -1;
  if (!system_config_gen::generate(root, settings)) return -1;

  if (auto r = daemon_env::init_daemon_env(true); !r) {
    QLOG_ERROR("init daemon env error! {}", r.error().to_string());
    return -1;
  }

  if (options.sync_repo) {
    if (!installer_installer::run_mode_task([&root] { return RepoDownloader::sync(root); })) return -1;
    if (!options.init_hox_daemon) return 0;
  }

  if (options.sync_app_repo) {
    auto r = installer_installer::run_mode_task([&]() -> asio::awaitable<quil_base::Result<void>> {
      AppRepoDownloader downloader(root);
      auto init = co_await downloader.init();
      if (!init) co_return init;
      co_return co_await downloader.sync(settings);
    });
    return r ? 0 : -1;
  }
  if (options.download_app) {
    auto app = split_app_value(*options.download_app);
    if (!app) return -1;
    auto app_id = quil_core::app::DecAppId::from_str(app->first);
    if (!app_id) {
      QLOG_ERROR("invalid appid: {}", app->first);
      return -1;
    }
    // An init failure ends the run with its own line; a download failure gets this one.
    bool init_failed = false;
    auto r = installer_installer::run_mode_task([&]() -> asio::awaitable<quil_base::Result<void>> {
      AppRepoDownloader downloader(root);
      auto init = co_await downloader.init();
      if (!init) {
        init_failed = true;
        co_return init;
      }
      co_return co_await downloader.download_app(*app_id, app->second);
    });
    if (!r) {
      if (!init_failed)
        QLOG_ERROR("download app {} ver {} failed: {}", app->first, app->second, r.error().to_string());
      return -1;
    }
    return 0;
  }

  if (!hox_daemon_init::init()) return -1;
  if (!options.no_start) {
    if (!hox_daemon_init::start_daemon()) return -1;
  }
  QLOG_INFO("init hox finished!!!");
  return 0;
}

int dispatch(const cli::InstallerOptions& options, const fs::path& root) {
  if (options.bind) return control::run_bind_service(options);
  if (options.only_start) return run_start_mode();
  return run_install(options, root);
}

int async_main(runtime::Runtime& rt, int argc, const char* const* argv) {
  // The steps run on the main thread, one after another; the network modes run as one
  // task each on the runtime's workers, and the main thread waits for it.
  installer_installer::g_runtime = &rt;
  // Until the logger starts, records go nowhere; what ends the program before then
  // prints its own line.
  quil_debug::log::discard_records_until_started();
  // 1. The command line.
  auto parsed = cli::parse_command_line(argc, argv);
  if (!parsed.options) return parsed.exit_code;
  const cli::InstallerOptions& options = *parsed.options;
  quil_debug::set_process_args(std::vector<std::string>(argv, argv + argc));

  // 2. The root folder, before anything reads it. It must be a usable folder before
  // the lock and the logger put their files in it.
  if (options.root) {
    (void)quil_util::util::bind_quil_root_path(*options.root);
    const fs::path& root = quil_util::util::get_quil_root_path_ref();
    if (std::error_code ec = quil_util::util::create_dir_all(root)) {
      std::string line = fmt::format("mkdir for root path error: root={}, {}\n", root.string(), sys_error_text(ec));
      std::fwrite(line.data(), 1, line.size(), stderr);
      return -1;
    }
  }

  // 3. One installer per machine and per root; another running copy ends this one.
  quil_util::process::ProcessCmdFuncs::check_cmd_and_exec(cli::kProgramName, installer_installer::NoCommandWords());

  // 4, 5. The logger: console off in bind mode, where debug.toml's log sections are ignored.
  const bool bind_mode = options.bind;
  auto logger = quil_debug::log::QuilLoggerBuilder::new_app(cli::kProgramName)
                    .level("info")
                    .console(bind_mode ? "off" : "info")
                    .zav_log("info", "debug")
                    .disable_file_config(bind_mode)
                    .build();
  // The builder has printed "init logger failed! ..." already.
  if (!logger) return -1;
  std::move(*logger).start();

  // 6. The panic hook.
  quil_debug::PanicBuilder(std::string(cli::kProductName), std::string(cli::kProgramName)).build()->start();

  // 7. The root, checked in step 2.
  const fs::path root = quil_util::util::get_quil_root_path();
  if (options.root) QLOG_INFO("root dir is {}", root.string());

  // What an earlier run left when it was killed in the middle of a write.
  installer_installer::recover_interrupted_writes(root);

  // 8. The mode.
  return dispatch(options, root);
}

}  // namespace hox_installer
