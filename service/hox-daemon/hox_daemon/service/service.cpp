#include "hox_daemon/service/service.h"

#include <fmt/format.h>

#include <mutex>

#include "hox_daemon/repo/manager.h"
#include "quil_base/log/log.h"
#include "quil_debug/panic/panic.h"
#include "quil_platform/process_group.h"
#include "quil_util/process/process_util.h"

namespace hox_daemon::service {
namespace fs = std::filesystem;
using config::ServiceState;
using quil_platform::process::Child;
using quil_platform::process::Command;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::service::service";

}  // namespace

namespace service_service {
namespace {
std::mutex g_settings_mu;
std::shared_ptr<const ServiceSettings> g_settings;

std::string show_command(const Command& cmd) {
  std::string out = cmd.argv.empty() ? std::string() : cmd.argv[0];
  for (size_t i = 1; i < cmd.argv.size(); ++i) out += fmt::format(" \"{}\"", cmd.argv[i]);
  return out;
}

int exit_code(const quil_platform::process::ExitStatus& s) { return s.code.value_or(0); }
}  // namespace
}  // namespace service_service

bool ServiceSettings::no_bind_state() {
  QLOG_ERROR("no bind state source in this program: the node counts as not bound");
  return false;
}

void set_service_settings(ServiceSettings settings) {
  std::lock_guard lock(service_service::g_settings_mu);
  service_service::g_settings = std::make_shared<const ServiceSettings>(std::move(settings));
}

std::shared_ptr<const ServiceSettings> service_settings() {
  std::lock_guard lock(service_service::g_settings_mu);
  if (!service_service::g_settings) {
    ServiceSettings s;
    s.fetch = [](const std::string& fid) { return repo::RepoManager::instance().fetch(fid); };
    s.download_file = [](const std::string& fid) { return repo::RepoManager::instance().download_path(fid); };
    service_service::g_settings = std::make_shared<const ServiceSettings>(std::move(s));
  }
  return service_service::g_settings;
}

Service::Service(const config::ServiceConfig& config) : name_(config.name), info_(ServiceInfo(config)) {
  auto g = info_.lock();
  fid_ = g->fid();
  full_fid_ = g->full_fid();
}

void Service::bind_root(const fs::path& folder) { info_.lock()->bind_root(folder); }

bool Service::is_daemon() { return info_.lock()->as_hox_daemon(); }

quil_base::Result<void> Service::load_package() { return info_.lock()->load_package(); }
bool Service::check_package() { return info_.lock()->check_package(); }
PackageState Service::package_state() { return info_.lock()->package_state(); }

ServiceState Service::state() { return state_.lock()->state; }

std::optional<uint32_t> Service::process_id() {
  auto g = state_.lock();
  if (!g->process) return std::nullopt;
  return g->process->pid();
}

quil_base::Result<void> Service::init() {
  if (state() != ServiceState::Stop) quil_debug::panic("service init while not stopped");
  // A package.cfg that loads is not enough: an altered package folder (its .hash no
  // longer matching) is downloaded again before any of its scripts runs.
  if (load_package() && check_package()) {
    // An install killed after its folder was in place but before `version` and
    // `current` named it is finished now.
    info_.lock()->complete_install();
    remove_leftover_download();
    check_state();
    return {};
  }
  auto r = sync_package();
  if (r) {
    QLOG_INFO("sync service package success! service={}", name_);
    return {};
  }
  std::string msg = fmt::format("sync service package failed! service={}, err={}", name_, r.error().to_string());
  QLOG_ERROR("{}", msg);
  return quil_base::err(r.error().code(), std::move(msg));
}

quil_base::Result<void> Service::sync_package() {
  if (check_package()) return {};
  QLOG_INFO("service local package changed or invalid, now will reload! service={}, fid={}", name_, full_fid_);
  info_.lock()->set_package_state(PackageState::Downloading);
  auto file = service_settings()->fetch(full_fid_);
  if (!file) {
    QLOG_ERROR("download service package failed! service={}, fid={}, err={}", name_, full_fid_, file.error().to_string());
    {
      auto g = info_.lock();
      g->set_package_state(PackageState::Missing);
      g->remove_failed_install(std::nullopt);
    }
    return std::unexpected(file.error());
  }
  QLOG_INFO("download service package success! service={}, fid={}", name_, full_fid_);
  sync_target_state(ServiceState::Stop);
  quil_base::Result<void> r;
  {
    auto g = info_.lock();
    r = g->install_package(*file);
    g->set_package_state(r ? PackageState::Ready : PackageState::Invalid);
    if (!r) g->remove_failed_install(*file);
  }
  if (!r) return r;
  sync_target_state(ServiceState::Stop);
  return {};
}

std::optional<fs::path> Service::missing_program(const Command& cmd) {
  std::optional<fs::path> package;
  {
    auto g = info_.lock();
    if (g->current()) package = *g->current();
  }
  std::error_code ec;
  // The program itself when it is named by a path, and every argument that names a file
  // of the package folder (an interpreter's script, "sh {root}/start.sh").
  for (size_t i = 0; i < cmd.argv.size(); ++i) {
    const std::string& word = cmd.argv[i];
    const bool names_path = i == 0 ? word.find('/') != std::string::npos
                                   : package && word.starts_with(package->string() + "/");
    if (!names_path) continue;
    fs::path p = word;
    if (p.is_relative() && !cmd.cwd.empty()) p = cmd.cwd / p;
    if (!fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

void Service::remove_leftover_download() {
  const auto settings = service_settings();
  if (!settings->download_file) return;
  const fs::path file = settings->download_file(full_fid_);
  fs::path part = file;
  part += ".part";
  for (const fs::path& p : {file, part}) {
    std::error_code ec;
    auto type = fs::symlink_status(p, ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
    if (fs::remove(p, ec)) {
      QLOG_INFO("removed package download left by an interrupted install: {}", p.string());
    } else if (ec) {
      QLOG_WARN("remove package download left by an interrupted install failed! file={}, err={}", p.string(), ec.message());
    }
  }
}

void Service::sync_target_state(ServiceState target) {
  if (is_daemon()) return;
  if (!service_settings()->is_bind()) {
    QLOG_WARN("hox not bind yet! service={}, state={}", name_, target.to_string());
    return;
  }
  sync_state(target);
}

void Service::sync_state(ServiceState target) {
  check_state();
  ServiceState current = state();
  if (current == target) {
    QLOG_DEBUG("service state match: service={}, state={}", name_, target.to_string());
    return;
  }
  QLOG_INFO("will sync service state: service={}, {} => {}", name_, current.to_string(), target.to_string());
  if (target == ServiceState::Stop) {
    stop();
  } else if (!is_daemon()) {
    // The supervision logs a failed start and tries again on its next check.
    (void)start_process();
  }
}

void Service::check_state() {
  if (is_daemon()) return;
  {
    auto g = state_.lock();
    std::optional<Child> child = std::move(g->process);
    g->process.reset();
    if (child) {
      uint32_t pid = child->pid();
      auto ended = child->try_wait();
      if (!ended) {
        QLOG_ERROR("update service state error, name={}, err={}, pid={}", name_, ended.error().message(), pid);
      } else if (!*ended) {
        QLOG_DEBUG("service still running: name={}, pid={}", name_, pid);
        g->process = std::move(child);
        if (g->state != ServiceState::Run) {
          QLOG_WARN("process object exists and still running but state is not run! name={}, current state={}, pid={}",
                    name_, g->state.to_string(), pid);
          g->state = ServiceState::Run;
        }
        return;
      } else {
        QLOG_INFO("service exited, name={}, status={}, current state={}, pid={}", name_, service_service::exit_code(**ended),
                  g->state.to_string(), pid);
        QLOG_INFO("wait service process complete! name={}, pid={}", name_, pid);
        g->state = ServiceState::Stop;
        return;
      }
    }
  }
  std::optional<int> code = run_check_script();
  if (!code || *code == 0) {
    change_state(ServiceState::Stop);
  } else if (quil_util::process::is_running_other_exit_code(*code)) {
    QLOG_WARN("service running but fid not match! now will kill process, service={}, fid={}", name_, fid_);
    stop();
    change_state(ServiceState::Stop);
  } else {
    QLOG_DEBUG("check service in running: exit code={}, service={}, fid={}", *code, name_, fid_);
    change_state(ServiceState::Run);
  }
}

std::optional<Command> Service::build_command(const std::string& script, bool detached, bool null_streams) {
  std::vector<std::string> words = quil_util::process::split_command_line(script);
  if (words.empty()) {
    QLOG_ERROR("service script has no program! service={}, cmd={}", name_, script);
    return std::nullopt;
  }
  Command cmd(std::move(words));
  {
    auto g = info_.lock();
    if (g->root()) cmd.cwd = *g->root();
  }
  // Every script runs in a session and process group of its own: a detached start
  // script must outlive the caller's group, and a waited-for script that overruns its
  // bound is ended together with everything it started.
  (void)detached;
  cmd.new_session = true;
  cmd.null_stdio = null_streams;
  return cmd;
}

Service::WaitedRun Service::run_waited(Command cmd) {
  WaitedRun run;
  auto child = quil_platform::process::spawn(cmd);
  if (!child) {
    run.failure = WaitedRun::Failure::Exec;
    run.err = child.error().message();
    return run;
  }
  run.pid = child->pid();
  auto timeout = service_settings()->script_timeout;
  auto ended = child->wait_for(timeout);
  if (ended && *ended) {
    run.code = service_service::exit_code(**ended);
    return run;
  }
  // Overran its bound (or the wait failed): end its whole group and reap it.
  (void)quil_platform::process::kill_process_group(run.pid);
  (void)child->kill();
  (void)child->wait();
  if (!ended) {
    run.failure = WaitedRun::Failure::Wait;
    run.err = ended.error().message();
  } else {
    run.failure = WaitedRun::Failure::Timeout;
  }
  return run;
}

std::optional<int> Service::run_check_script() {
  std::optional<std::string> script = info_.lock()->get_script("status");
  if (!script) {
    QLOG_WARN("check script is none, now will treat as stoped! service={}", name_);
    return std::nullopt;
  }
  auto cmd = build_command(*script, false, true);
  if (!cmd) return 0;
  cmd->argv.push_back("--fid");
  cmd->argv.push_back(fid_);
  auto run = run_waited(std::move(*cmd));
  switch (run.failure) {
    case WaitedRun::Failure::Exec:
      QLOG_ERROR("exec check cmd error! name={}, err={}, cmd={}", name_, run.err, *script);
      return 0;
    case WaitedRun::Failure::Wait:
      QLOG_ERROR("wait check cmd error, name={}, err={}, cmd={}, pid={}", name_, run.err, *script, run.pid);
      return 0;
    case WaitedRun::Failure::Timeout:
      QLOG_ERROR("check cmd timed out and was killed! name={}, timeout={}ms, cmd={}, pid={}", name_,
                 service_settings()->script_timeout.count(), *script, run.pid);
      return 0;
    case WaitedRun::Failure::None:
      break;
  }
  QLOG_DEBUG("check cmd complete, name={}, code={}, cmd={}, pid={}", name_, run.code, *script, run.pid);
  return run.code;
}

quil_base::Result<void> Service::start_process() {
  std::optional<std::string> script = info_.lock()->get_script("start");
  if (!script) {
    std::string msg = fmt::format("start script is none, service={}", name_);
    QLOG_WARN("{}", msg);
    return quil_base::err(quil_base::ErrorCode::NotFound, std::move(msg));
  }
  if (state_.lock()->process) {
    QLOG_WARN("start process but state.process is not empty! name={}", name_);
    return {};
  }
  auto cmd = build_command(*script, true, true);
  if (!cmd) {
    return quil_base::err(quil_base::ErrorCode::InvalidData,
                          fmt::format("service script has no program! service={}, cmd={}", name_, *script));
  }
  // The start is not waited for, so a start script that is missing from the package
  // would go unnoticed: name it.
  if (auto missing = missing_program(*cmd)) {
    QLOG_WARN("start script not found! service={}, script={}, cmd={}", name_, missing->string(), *script);
  }
  auto child = quil_platform::process::spawn(*cmd);
  if (!child) {
    QLOG_ERROR("spawn service error, service={}, err={}, cmd={}", name_, child.error().message(), *script);
    // The program as the start looked for it: a path is taken from the working folder,
    // a bare name from PATH.
    fs::path program = cmd->argv.front();
    if (cmd->argv.front().find('/') != std::string::npos && program.is_relative() && !cmd->cwd.empty())
      program = cmd->cwd / program;
    return quil_base::err(quil_base::ErrorCode::Unknown,
                          fmt::format("start program cannot be run! service={}, program={}, err={}", name_,
                                      program.string(), child.error().message()));
  }
  QLOG_INFO("spawn service success, service={}, cmd={}, pid={}", name_, *script, child->pid());
  state_.lock()->process = std::move(*child);
  change_state(ServiceState::Run);
  return {};
}

void Service::stop() {
  if (is_daemon()) return;
  std::optional<Child> child;
  {
    auto g = state_.lock();
    child = std::move(g->process);
    g->process.reset();
  }
  if (child) {
    uint32_t pid = child->pid();
    auto killed = quil_platform::process::kill_process_group(pid);
    if (killed) {
      QLOG_INFO("kill service success, name={}", name_);
    } else if (killed.error() == std::errc::no_such_process) {
      QLOG_INFO("kill service bus not exists! name={}", name_);
    } else {
      QLOG_ERROR("kill service got err, name={}, err={}", name_, killed.error().message());
      (void)child->kill();
    }
    auto status = child->wait();
    if (status) {
      QLOG_INFO("service exit! service={}, status={}", name_, service_service::exit_code(*status));
    } else {
      QLOG_ERROR("service exit error! service={}, err={}", name_, status.error().message());
    }
  }
  std::optional<std::string> script = info_.lock()->get_script("stop");
  if (!script) {
    QLOG_WARN("stop script is none, service={}", name_);
  } else if (auto cmd = build_command(*script, false, false)) {
    QLOG_INFO("will stop service by cmd: name={}, cmd={}", name_, service_service::show_command(*cmd));
    auto run = run_waited(std::move(*cmd));
    switch (run.failure) {
      case WaitedRun::Failure::Exec:
        QLOG_ERROR("exec stop cmd error! service={}, err={}, cmd={}", name_, run.err, *script);
        break;
      case WaitedRun::Failure::Wait:
        QLOG_ERROR("wait stop cmd error, service={}, err={}, cmd={}, pid={}", name_, run.err, *script, run.pid);
        break;
      case WaitedRun::Failure::Timeout:
        QLOG_ERROR("stop cmd timed out and was killed! service={}, timeout={}ms, cmd={}, pid={}", name_,
                   service_settings()->script_timeout.count(), *script, run.pid);
        break;
      case WaitedRun::Failure::None:
        QLOG_INFO("stop cmd complete, service={}, code={}, cmd={}, pid={}", name_, run.code, *script, run.pid);
        break;
    }
  }
  change_state(ServiceState::Stop);
}

void Service::change_state(ServiceState s) {
  auto g = state_.lock();
  if (g->state != s) {
    QLOG_INFO("change service state: {} {} => {}", name_, g->state.to_string(), s.to_string());
    g->state = s;
  }
}

quil_base::Result<void> Service::start() {
  if (!is_daemon()) quil_debug::panic("Service::start is only for hox-daemon");
  return start_process();
}

fs::path Service::package_info() {
  auto g = info_.lock();
  if (!g->current()) quil_debug::panic("package_info before bind_root");
  return *g->current();
}

}  // namespace hox_daemon::service
