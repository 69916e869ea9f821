#pragma once
// One supervised service: its package record, its run state, and the "start", "stop"
// and "status" scripts of its package.cfg that move it towards a target state. The
// daemon ("hox-daemon") never supervises itself: only start() runs its start script.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hox_daemon/config/service_config.h"
#include "hox_daemon/service/service_info.h"
#include "quil_base/base/error.h"
#include "quil_debug/check/reentry_checked_mutex.h"
#include "quil_platform/process.h"

namespace hox_daemon::service {

struct ServiceSettings {
  // Whether the node is bound to its owner; no state changes before it is. The bind
  // service's state, which also sees a bind made by another process in the same root:
  // the daemon does not link the bind service, so the program that links both sets this
  // before services start. The default counts the node as not bound (an error line says
  // why).
  std::function<bool()> is_bind = no_bind_state;
  static bool no_bind_state();
  // Fetches the package of a fid text and returns the downloaded file.
  std::function<quil_base::Result<std::filesystem::path>(const std::string&)> fetch;
  // Where `fetch` puts the package of a fid text (the repository manager's download
  // folder by default): a download that a killed install left there is removed once the
  // package is found installed.
  std::function<std::filesystem::path(const std::string&)> download_file;
  // The longest wait for a status or stop script; past it the script's process group
  // is killed and the attempt fails.
  std::chrono::milliseconds script_timeout{std::chrono::seconds(60)};
};
// The settings every Service uses; set before services are created (tests, daemon).
// Until they are set, the defaults: is_bind as above, fetch and download_file from the
// process-wide repository manager.
void set_service_settings(ServiceSettings settings);
std::shared_ptr<const ServiceSettings> service_settings();

struct ServiceStateInfo {
  std::optional<quil_platform::process::Child> process;
  config::ServiceState state = config::ServiceState::Stop;
};

class Service {
 public:
  explicit Service(const config::ServiceConfig& config);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void bind_root(const std::filesystem::path& folder);
  // Loads package.cfg, or downloads and installs the package when it cannot be loaded.
  quil_base::Result<void> init();
  quil_base::Result<void> sync_package();
  quil_base::Result<void> load_package();
  bool check_package();

  config::ServiceState state();
  void sync_target_state(config::ServiceState target);
  void sync_state(config::ServiceState target);
  void check_state();
  // Spawns the start script unless a process is recorded already. Fails when there is
  // no start script, or its program cannot be spawned (the error names the program and
  // the reason).
  quil_base::Result<void> start_process();
  void stop();
  void change_state(config::ServiceState s);
  // Removes the download of this service's package that a killed install left behind.
  void remove_leftover_download();
  // The first file that the command names and that does not exist: its program when
  // given by a path, or an argument inside the package folder.
  std::optional<std::filesystem::path> missing_program(const quil_platform::process::Command& cmd);
  // The status script's exit code; nothing without a status script.
  std::optional<int> run_check_script();
  // "hox-daemon" only: runs its start script; fails as start_process does.
  quil_base::Result<void> start();
  std::filesystem::path package_info();

  const std::string& name() const { return name_; }
  const std::string& fid() const { return fid_; }
  const std::string& full_fid() const { return full_fid_; }
  PackageState package_state();
  // The recorded child's process id (tests, messages).
  std::optional<uint32_t> process_id();

 private:
  std::optional<quil_platform::process::Command> build_command(const std::string& script, bool detached,
                                                               bool null_streams);
  // How a waited-for script ended: its exit code, or why there is none.
  struct WaitedRun {
    enum class Failure { None, Exec, Wait, Timeout };
    Failure failure = Failure::None;
    int code = 0;
    uint32_t pid = 0;
    std::string err;  // the system's text for Exec and Wait
  };
  // Runs a waited-for script within the bound; a script that overruns it is killed with
  // everything it started.
  WaitedRun run_waited(quil_platform::process::Command cmd);
  bool is_daemon();

  std::string name_;
  std::string fid_;
  std::string full_fid_;
  quil_debug::check::ReentryCheckedMutex<ServiceInfo> info_;
  quil_debug::check::ReentryCheckedMutex<ServiceStateInfo> state_;
};

}  // namespace hox_daemon::service
