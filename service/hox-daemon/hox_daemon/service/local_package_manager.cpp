#include "hox_daemon/service/local_package_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "quil_base/log/log.h"
#include "quil_platform/blocking.h"

namespace hox_daemon::service {
namespace fs = std::filesystem;
using quil_base::ErrorCode;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::service::local_package_manager";

}  // namespace

namespace service_local_package_manager {
namespace {
std::mutex g_installing_mu;
std::multiset<fs::path> g_installing;

fs::path canonical_or_empty(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? fs::path() : c;
}

std::string trim(std::string s) {
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}
}  // namespace
}  // namespace service_local_package_manager

LocalPackageManager::InstallGuard::InstallGuard(fs::path dir) : dir_(service_local_package_manager::canonical_or_empty(dir)) {
  std::lock_guard lock(service_local_package_manager::g_installing_mu);
  service_local_package_manager::g_installing.insert(dir_);
}

LocalPackageManager::InstallGuard::~InstallGuard() {
  std::lock_guard lock(service_local_package_manager::g_installing_mu);
  auto it = service_local_package_manager::g_installing.find(dir_);
  if (it != service_local_package_manager::g_installing.end()) service_local_package_manager::g_installing.erase(it);
}

bool LocalPackageManager::is_installing(const fs::path& dir) {
  fs::path c = service_local_package_manager::canonical_or_empty(dir);
  std::lock_guard lock(service_local_package_manager::g_installing_mu);
  return service_local_package_manager::g_installing.count(c) > 0;
}

quil_base::Result<void> LocalPackageManager::gc(const fs::path& service_dir, std::vector<std::string> keep) {
  std::error_code ec;
  fs::directory_iterator it(service_dir, ec);
  if (ec) {
    std::string msg = fmt::format("read dir error! dir={}, err={}", service_dir.string(), ec.message());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }
  fs::path version_file = service_dir / "version";
  std::ifstream in(version_file, std::ios::binary);
  if (!in) {
    std::string msg = fmt::format("read version file error! file={}, err={}", version_file.string(),
                                  std::generic_category().message(errno));
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }
  std::string version = service_local_package_manager::trim(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  if (std::find(keep.begin(), keep.end(), version) == keep.end()) keep.push_back(version);
  keep.push_back("current");
  fs::path base = service_local_package_manager::canonical_or_empty(service_dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    fs::path path = service_dir / name;
    // Only real folders directly inside the service folder go; links are left alone.
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) continue;
    if (base.empty() || service_local_package_manager::canonical_or_empty(path).parent_path() != base) continue;
    if (is_installing(path)) {
      QLOG_INFO("skip service dir being installed: {}", path.string());
      continue;
    }
    QLOG_INFO("will remove service dir: {}", path.string());
    fs::remove_all(path, ec);
    if (ec) {
      QLOG_ERROR("remove old service dir failed! dir={}, {}", path.string(), ec.message());
      ec.clear();
    } else {
      QLOG_INFO("remove old service dir success! dir={}", path.string());
    }
  }
  if (ec) {
    QLOG_ERROR("read service dir entry error: {}", ec.message());
    return quil_base::err(quil_base::Error::from_error_code(ec));
  }
  return {};
}

namespace local_package_manager {

// The collections started and not yet run. While any is pending, one job on the
// process's blocking pool waits for the next that is due and runs it (gc is file work);
// the job ends when none is left, so the pool lends one thread at most, and only then.
struct DelayedGc {
  std::chrono::steady_clock::time_point due;
  fs::path dir;
  std::string fid;
};
struct DelayedGcs {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<DelayedGc> pending;
  bool running = false;
};

// Never destroyed: the job may still wait at exit.
DelayedGcs& delayed_gcs() {
  static auto* d = new DelayedGcs;
  return *d;
}

void run_delayed_gcs() {
  auto& d = delayed_gcs();
  std::unique_lock l(d.mu);
  while (!d.pending.empty()) {
    auto next = std::ranges::min_element(d.pending, {}, &DelayedGc::due);
    if (const auto due = next->due; std::chrono::steady_clock::now() < due) {
      // A copy: the wait lets go of the lock, and a start meanwhile may grow the list
      // and move its entries (the wait reads its deadline again when it wakes).
      d.changed.wait_until(l, due);
      continue;
    }
    DelayedGc job = std::move(*next);
    d.pending.erase(next);
    l.unlock();
    (void)LocalPackageManager::gc(job.dir, {job.fid});
    l.lock();
  }
  d.running = false;
}

}  // namespace local_package_manager

void LocalPackageManager::start_delayed_gc(fs::path service_dir, std::string fid, std::chrono::milliseconds delay) {
  auto& d = local_package_manager::delayed_gcs();
  {
    std::lock_guard l(d.mu);
    d.pending.push_back({std::chrono::steady_clock::now() + delay, std::move(service_dir), std::move(fid)});
    if (d.running) {
      d.changed.notify_one();  // it may be due before the one the job waits for
      return;
    }
    d.running = true;
  }
  quil_platform::blocking::post(local_package_manager::run_delayed_gcs);
}

}  // namespace hox_daemon::service
