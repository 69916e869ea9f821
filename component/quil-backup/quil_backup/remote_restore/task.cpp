#include "quil_backup/remote_restore/task.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include <asio/ip/address.hpp>

#include "quil_base/base/panic.h"
#include "quil_backup/failure.h"
#include "quil_backup/testing/kill_point.h"
#include "quil_base/log/log.h"
#include "quil_noc/blob/path_rule.h"
#include "quil_platform/http_client.h"
#include "quil_platform/net_if.h"
#include "quil_tracker_cache/sqlite/db.h"
#include "quil_util/util/path_util.h"

namespace quil_backup::remote_restore {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::remote_restore::task";

}  // namespace

namespace fs = std::filesystem;
using archive_download::RemoteArchiveInfo;
using quil_base::Error;
using quil_base::ErrorCode;

namespace remote_restore_task {
namespace {
std::unexpected<quil_base::Error> invalid(quil_base::ErrorCode code, std::string msg,
                                          std::source_location where = std::source_location::current()) {
  return fail_logged(kLogTarget, code, std::move(msg), where);
}

// The URL the run will fetch first; its failure is the request's. Without local hosts,
// a host that names this node (or a link-local peer) is refused here already.
Result<void> check_location(const std::string& location, bool allow_local_hosts) {
  auto info = RemoteArchiveInfo::parse(location);
  auto url = info.url;
  if (info.kind == RemoteArchiveInfo::Kind::Folder) url.file_name = "index";
  QUIL_TRY(auto parsed, url.parse_url());
  if (allow_local_hosts) return {};
  std::string host = quil_platform::http::url_host(parsed.as_str()).value_or("");
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower = host;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  asio::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  const bool local_name = lower == "localhost" || lower.ends_with(".localhost") || lower.ends_with(".localhost.");
  if (local_name || (!ec && !archive_peer_allowed(literal.to_string())))
    return invalid(ErrorCode::InvalidParam, fmt::format("remote archive host is not allowed! host={}", host));
  return {};
}

bool is_own_address(const asio::ip::address& a) {
  auto adapters = quil_platform::net_if::adapters();
  if (!adapters) return false;
  for (const auto& ad : *adapters) {
    for (const auto& ia : ad.addresses) {
      if (ia.family == quil_platform::net_if::IpFamily::V4) {
        if (a.is_v4() && std::memcmp(a.to_v4().to_bytes().data(), ia.ip.data(), 4) == 0) return true;
      } else if (a.is_v6() && std::memcmp(a.to_v6().to_bytes().data(), ia.ip.data(), 16) == 0) {
        return true;
      }
    }
  }
  return false;
}
}  // namespace
}  // namespace remote_restore_task

bool archive_peer_allowed(std::string_view ip) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 0 || (b[0] == 169 && b[1] == 254) || a.to_v4() == asio::ip::address_v4::broadcast()) return false;
  } else {
    const auto v6 = a.to_v6();
    // ::a.b.c.d (the old v4-compatible form) reaches an IPv4 host the checks above skip.
    const auto b = v6.to_bytes();
    if (v6.is_link_local() || std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) return false;
  }
  return !remote_restore_task::is_own_address(a);
}

RemoteRestoreTask::State::~State() {
  // Only reached once the run no longer holds the state, or from the run itself.
  if (run.joinable()) {
    if (run.get_id() == std::this_thread::get_id()) run.detach();
    else run.join();
  }
}

Result<RemoteRestoreTask> RemoteRestoreTask::new_task(const RemoteRestoreParams& params, RemoteRestoreConfig config) {
  if (!quil_noc::blob::is_plain_component(params.id))
    return remote_restore_task::invalid(ErrorCode::InvalidParam, fmt::format("invalid restore task id! id={}", params.id));
  if (params.isolate && !params.isolate->empty() && !quil_noc::blob::is_plain_component(*params.isolate))
    return remote_restore_task::invalid(ErrorCode::InvalidParam, fmt::format("invalid restore isolate! isolate={}", *params.isolate));
  if (config.root.empty()) config.root = quil_util::util::get_quil_root_path();
  // A restore writes key files and stores under the root it names: only the process's
  // own root is accepted from a request.
  if (params.quil_root && fs::path(*params.quil_root).lexically_normal() != config.root.lexically_normal() &&
      fs::path(*params.quil_root).lexically_normal() / "" != config.root.lexically_normal() / "")
    return remote_restore_task::invalid(ErrorCode::InvalidParam,
                   fmt::format("restore into another root folder is not allowed! quil_root={}", *params.quil_root));
  QUIL_TRY_VOID(remote_restore_task::check_location(params.remote_archive, config.allow_local_archive_hosts));
  if (!config.allow_local_archive_hosts) config.download.allow_peer = archive_peer_allowed;

  auto s = std::make_shared<State>();
  s->id = params.id;
  s->local_dir = config.root / "tmp" / "restore" / params.id;
  s->archive_file = s->local_dir / "archive";
  if (!config.stage_root.empty()) s->staged_dir = config.stage_root / params.id;
  s->config = std::move(config);
  std::error_code ec;
  if (fs::is_directory(s->local_dir, ec)) QLOG_WARN("local archive dir exists already! {}", s->local_dir.string());
  return RemoteRestoreTask(std::move(s));
}

void RemoteRestoreTask::start(RemoteRestoreParams params) const {
  std::lock_guard lk(state_->run_mu);
  if (state_->run.joinable()) quil_base::panic("remote restore task started twice");
  // An abort that came first (it sets the flag before it takes this lock) has cleaned
  // up already: the run must not start after it.
  if (state_->aborted->is_aborted()) return;
  state_->running = true;
  state_->run = std::thread([s = state_, p = std::move(params)] {
    run(s, p);
    s->running = false;
  });
}

void RemoteRestoreTask::run(const std::shared_ptr<State>& s, const RemoteRestoreParams& params) {
  if (s->status->phase() != RemoteRestoreTaskPhase::Init) quil_base::panic("remote restore task run twice");
  auto outcome = run_inner(*s, params);
  if (s->aborted->is_aborted()) {
    // The abort owns the clean-up and leaves the phase where it was.
    std::string msg = fmt::format("The restore task has been aborted! {}", s->id);
    QLOG_WARN("{}", msg);
    QLOG_ERROR("run remote restore task failed! task={}, {}", s->id, Error(ErrorCode::Aborted, msg).to_string());
    return;
  }
  // Clean first: a reader that sees Complete finds the temporary files gone.
  clean(*s);
  s->status->complete(outcome);
  if (outcome) QLOG_INFO("run remote restore task complete! task={}", s->id);
  else QLOG_ERROR("run remote restore task failed! task={}, {}", s->id, outcome.error().to_string());
}

Result<void> RemoteRestoreTask::run_inner(State& s, const RemoteRestoreParams& params) {
  const auto info = RemoteArchiveInfo::parse(params.remote_archive);
  std::error_code ec;
  if (!fs::is_directory(s.local_dir, ec)) {
    fs::create_directories(s.local_dir, ec);
    if (ec)
      return remote_restore_task::invalid(ErrorCode::IoError,
                     fmt::format("create local archive dir failed! {}, {}", s.local_dir.string(), ec.message()));
  }
  const auto& dl = s.config.download;
  if (info.kind == RemoteArchiveInfo::Kind::Folder) {
    auto progress = archive_download::ArchiveProgressHolder::new_holder();
    s.status->begin_download(progress);
    auto base = quil_base::base::Url::parse(info.url.base_url);
    QLOG_INFO("will download archive to local dir: {} -> {}", base ? base->redacted() : "<invalid url>",
              s.local_dir.string());
    QUIL_TRY_VOID(archive_download::ArchiveFolderDownloader(s.local_dir, info.url, dl, s.aborted).download(*progress));
  } else {
    QUIL_TRY(auto url, info.url.parse_url());
    auto progress = archive_download::ArchiveProgressHolder::new_holder();
    s.status->begin_download(progress);
    QLOG_INFO("will download archive to local file: {} -> {}", url.redacted(), s.archive_file.string());
    QUIL_TRY_VOID(archive_download::ArchiveFileDownloader(s.archive_file, url, dl, s.aborted).download(*progress));
    auto unpack = archive_download::ArchiveProgressHolder::new_holder();
    s.status->begin_unpack(unpack);
    QLOG_INFO("will extract archive to local dir: {} -> {}", s.archive_file.string(), s.local_dir.string());
    QUIL_TRY_VOID(archive_download::unzip_archive(s.archive_file, s.local_dir, *unpack, *s.aborted, s.config.unzip));
  }

  auto manager = backup::RestoreTaskManager::new_manager();
  backup::UniRestoreParams up;
  up.id = s.id;
  up.quil_root = s.config.root.string();
  up.isolate = params.isolate.value_or("");
  up.archive = s.local_dir;
  up.password = params.password;
  QUIL_TRY(auto reg, manager->create_uni_restore_task(up));
  s.status->begin_restore(s.id, manager);
  QLOG_INFO("will uni restore: {}", up.debug_string());
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = s.config.root;
  std::optional<restore::FileStaging> staging;
  if (!s.staged_dir.empty()) staging = restore::FileStaging{s.staged_dir, s.config.staged_paths};
  auto result = backup::UniRestoreTask::run(
      up, reg.second, s.aborted,
      [root](const std::string& isolate) -> Result<std::unique_ptr<quil_tracker_cache::TrackerCache>> {
        QUIL_TRY(auto c, quil_tracker_cache::SqliteTrackerCache::open(root, isolate));
        return std::make_unique<quil_tracker_cache::SqliteTrackerCache>(std::move(c));
      },
      std::move(staging));
  // The point of no return. An abort that came before it (during the restore's last
  // item included) ends the run here and nothing the restore brought is put in place;
  // one that comes after it no longer stops the run, and its caller is told so.
  testing::kill_point("restore-commit");
  if (result && !s.aborted->commit()) {
    auto a = s.aborted->check_aborted();
    result = std::unexpected(a.error());
  }
  testing::kill_point("restore-committed");
  // What the restore brought is checked and put in place before anyone sees the local
  // restore complete.
  Result<void> checked;
  if (result && s.config.after_restore) checked = s.config.after_restore(*result, s.staged_dir);
  if (result) reg.second->complete(std::move(*result));
  else reg.second->complete(result.error());
  reg.second->update_phase(restore::RestoreTaskPhase::Complete);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  QLOG_INFO("run uni restore during: task={}, {}ms", s.id, ms.count());
  if (!result) return std::unexpected(Error(result.error()));
  if (!checked) return std::unexpected(Error(checked.error().code(), checked.error().msg()));
  return {};
}

bool RemoteRestoreTask::abort() const {
  QLOG_WARN("will cancel restore task: {}", state_->id);
  // A run that had ended before the cancel came is simply removed.
  const bool ended = state_->status->phase() == RemoteRestoreTaskPhase::Complete;
  const bool stopped = state_->aborted->abort() || ended;
  testing::kill_point("restore-abort");
  {
    std::lock_guard lk(state_->run_mu);
    if (state_->run.joinable() && state_->run.get_id() != std::this_thread::get_id()) state_->run.join();
  }
  if (!stopped) {
    // The run had passed its point of no return: it ran to its end, which its status
    // tells, and it removed its own temporary files.
    QLOG_WARN("cancel restore task came too late, the task ran to its end! {}", state_->id);
    return false;
  }
  QLOG_WARN("cancel restore task complete, now will clean temp data! {}", state_->id);
  clean(*state_);
  return true;
}

void RemoteRestoreTask::clean(const State& s) {
  std::error_code ec;
  if (fs::is_regular_file(s.archive_file, ec)) {
    fs::remove(s.archive_file, ec);
    if (ec) QLOG_ERROR("remove temp archive file failed! {}, {}", s.archive_file.string(), ec.message());
    else QLOG_INFO("remove temp archive file success! {}", s.archive_file.string());
  }
  ec.clear();
  if (fs::is_directory(fs::symlink_status(s.local_dir, ec))) {
    fs::remove_all(s.local_dir, ec);
    if (ec) QLOG_ERROR("remove temp archive dir failed! {}, {}", s.local_dir.string(), ec.message());
    else QLOG_INFO("remove temp archive dir success! {}", s.local_dir.string());
  }
  // Files the restore staged and nobody put in place (an abort, a failure): they never
  // count for anything.
  ec.clear();
  if (!s.staged_dir.empty() && fs::is_directory(fs::symlink_status(s.staged_dir, ec))) {
    fs::remove_all(s.staged_dir, ec);
    if (ec) QLOG_ERROR("remove staged restore files failed! {}, {}", s.staged_dir.string(), ec.message());
    else QLOG_INFO("remove staged restore files success! {}", s.staged_dir.string());
  }
}

}  // namespace quil_backup::remote_restore
