/*
 * Keeps one shared set of machine figures current for as long as somebody reads it.
 * get_system_info stamps last_access_, starts the refresh coroutine when none runs, and hands out
 * a copy of info_; the coroutine refills info_ from the service, sleeps, and ends itself once the
 * stamp is too old. mu_ guards info_, last_access_ and refreshing_ between them, and it is
 * released before every co_await.
 */
#include "quil_util/util/system_info.h"

#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"

namespace quil_util::util {
namespace {

constexpr std::string_view kLogTarget = "quil_util::util::system_info";

}  // namespace

namespace si = quil_platform::sysinfo;

namespace util_system_info {
namespace {

std::chrono::steady_clock::time_point mono_now() { return quil_base::base::clock().mono_now(); }

// A monotonic instant in its diagnostic form.
std::string instant_debug(std::chrono::steady_clock::time_point t) {
  // 1500000000 ns since the clock's epoch prints as tv_sec 1, tv_nsec 500000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("Instant {{ tv_sec: {}, tv_nsec: {} }}", ns / 1000000000, ns % 1000000000);
}

// A 32-bit float as JSON: shortest form that reads back the same, always with a
// fraction or an exponent ("12.5", "100.0", "1e-7"); not a number is null.
std::string json_f32(float v) {
  // Infinities become null as well, since JSON has no number for them.
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  size_t e = s.find('e');
  if (e == std::string::npos) {
    // A whole number such as 100 formats as "100" and gets ".0" here.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // The formatter pads the exponent: "1e-07" splits into "1" and "-07", the sign is set aside, the
  // leading zero is dropped, and the result is "1e-7". A plus sign is not written back.
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

// The test subtracts instead of adding, so it cannot wrap itself; a sum that would overflow stays
// at UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// An empty address counts as all zero too.
bool all_zero(const std::vector<uint8_t>& v) {
  for (auto b : v)
    if (b) return false;
  return true;
}
}  // namespace
}  // namespace util_system_info

std::string SystemInfo::to_json() const {
  // Arguments are matched to keys by position, so both lists must change together. The name goes
  // through the JSON library for quoting and escaping, and invalid UTF-8 in it is replaced instead
  // of throwing.
  return fmt::format(
      "{{\"name\":{},\"uptime\":{},\"boot_time\":{},\"cpu_usage\":{},\"total_memory\":{},\"used_memory\":{},"
      "\"received_bytes\":{},\"transmitted_bytes\":{},\"total_received_bytes\":{},\"total_transmitted_bytes\":{},"
      "\"ssd_disk_total\":{},\"ssd_disk_avail\":{},\"hdd_disk_total\":{},\"hdd_disk_avail\":{}}}",
      nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), uptime, boot_time,
      util_system_info::json_f32(cpu_usage), total_memory, used_memory, received_bytes, transmitted_bytes, total_received_bytes,
      total_transmitted_bytes, ssd_disk_total, ssd_disk_avail, hdd_disk_total, hdd_disk_avail);
}

SystemInfoManager::SystemInfoManager(CreateKey, std::unique_ptr<si::SystemInfoService> service, Options options)
    : options_(options), service_(std::move(service)) {
  std::optional<std::string> host = service_->host_name();
  // Drops one trailing NUL; a name that is empty after that falls back to the default like a
  // missing one.
  if (host && !host->empty() && host->back() == '\0') host->pop_back();
  info_.name = host && !host->empty() ? *host : "MY PC";
  QLOG_INFO("os name: {}", info_.name);
  info_.uptime = service_->uptime() * 1000000;
  info_.boot_time = quil_base::base::time::unix_micros_to_node_time(service_->boot_time() * 1000000);
  // Creation counts as a read; otherwise a direct call of start_refresh would compare against the
  // clock's epoch and could stop at once.
  last_access_ = util_system_info::mono_now();
}

std::shared_ptr<SystemInfoManager> SystemInfoManager::create(std::unique_ptr<si::SystemInfoService> service,
                                                             Options options) {
  // Shared ownership is required from the start, because start_refresh calls shared_from_this.
  return std::make_shared<SystemInfoManager>(CreateKey(), std::move(service), options);
}

std::shared_ptr<SystemInfoManager> SystemInfoManager::instance() {
  static const std::shared_ptr<SystemInfoManager> manager =
      create(std::make_unique<si::LinuxSystemInfo>(), Options{});
  return manager;
}

bool SystemInfoManager::is_refreshing() const {
  std::lock_guard lk(mu_);
  return refreshing_;
}

asio::awaitable<SystemInfo> SystemInfoManager::get_system_info() {
  bool refreshing;
  {
    // The flag is copied so that the lock is gone before the waits below. Two first readers may
    // both see false; start_refresh checks again, so just one task results and both readers wait.
    std::lock_guard lk(mu_);
    refreshing = refreshing_;
    // Mark the read before a task starts, so that a task started after an idle stop
    // refreshes instead of finding the old instant and stopping at once.
    if (!refreshing) last_access_ = util_system_info::mono_now();
  }
  if (!refreshing) {
    auto executor = co_await asio::this_coro::executor;
    start_refresh(executor);
    // Suspending here, without mu_, lets the new task run its first pass even when the executor
    // has a single thread.
    asio::steady_timer wait(executor, options_.first_read_wait);
    co_await wait.async_wait(asio::use_awaitable);
  }
  SystemInfo copy;
  {
    std::lock_guard lk(mu_);
    // Stamped again so that idle time counts from the copy, not from before the wait. Copying
    // under the lock gives figures of one single pass.
    last_access_ = util_system_info::mono_now();
    copy = info_;
  }
  co_return copy;
}

void SystemInfoManager::start_refresh(const asio::any_io_executor& executor) {
  {
    // Test and set share one lock, so two callers cannot both spawn a task.
    std::lock_guard lk(mu_);
    if (refreshing_) {
      QLOG_INFO("system info already in refreshing!");
      return;
    }
    refreshing_ = true;
  }
  QLOG_INFO("start refresh system info...");
  // The captured shared_ptr keeps the manager alive while the coroutine, which uses a plain this,
  // is running.
  asio::co_spawn(executor, [self = shared_from_this()]() { return self->refresh(); }, asio::detached);
}

asio::awaitable<void> SystemInfoManager::refresh() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // The age test and the clearing of the flag share one lock, so a read that begins afterwards
      // finds no task and starts a new one.
      if (util_system_info::mono_now() - last_access_ >= options_.idle_limit) {
        QLOG_INFO("system info extend max idle duration, now will stop: last_access={}", util_system_info::instant_debug(last_access_));
        refreshing_ = false;
        co_return;
      }
      if (!refreshing_) co_return;
      refresh_figures();
    }
    // Armed after the work, so a full cycle lasts the interval plus the time the refresh took.
    timer.expires_after(options_.refresh_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void SystemInfoManager::refresh_figures() {
  service_->refresh_all();
  info_.total_memory = service_->total_memory();
  uint64_t avail = service_->available_memory();
  // Guards the unsigned subtraction: a total of 100 with 120 available gives 0, not a huge number.
  info_.used_memory = info_.total_memory > avail ? info_.total_memory - avail : 0;
  info_.cpu_usage = service_->global_cpu_usage();

  uint64_t rx = 0, tx = 0, total_rx = 0, total_tx = 0;
  for (const auto& n : service_->networks()) {
    // The match is case-sensitive and hits anywhere in the interface name.
    if (n.name.find("Hyper-V Virtual Ethernet Adapter") != std::string::npos ||
        n.name.find("VMware") != std::string::npos)
      continue;
    // Skipped interfaces add to none of the four sums, and the warning repeats on every pass.
    if (util_system_info::all_zero(n.hw_addr)) {
      QLOG_WARN("will ignore unspecified addr network interface: {}", n.name);
      continue;
    }
    rx = util_system_info::sat_add(rx, n.received);
    tx = util_system_info::sat_add(tx, n.transmitted);
    total_rx = util_system_info::sat_add(total_rx, n.total_received);
    total_tx = util_system_info::sat_add(total_tx, n.total_transmitted);
  }
  info_.received_bytes = rx;
  info_.transmitted_bytes = tx;
  info_.total_received_bytes = total_rx;
  info_.total_transmitted_bytes = total_tx;

  // The disk sums build up directly in info_, so they must restart at zero; otherwise a 500 GB
  // disk would show as 1000 GB after the second pass.
  info_.ssd_disk_total = info_.ssd_disk_avail = info_.hdd_disk_total = info_.hdd_disk_avail = 0;
  for (const auto& d : service_->disks()) {
    if (d.removable) continue;
    // A fixed disk of neither kind is counted in neither pair.
    if (d.kind == si::DiskKind::Ssd) {
      info_.ssd_disk_total = util_system_info::sat_add(info_.ssd_disk_total, d.total);
      info_.ssd_disk_avail = util_system_info::sat_add(info_.ssd_disk_avail, d.available);
    } else if (d.kind == si::DiskKind::Hdd) {
      info_.hdd_disk_total = util_system_info::sat_add(info_.hdd_disk_total, d.total);
      info_.hdd_disk_avail = util_system_info::sat_add(info_.hdd_disk_avail, d.available);
    }
  }
}

}  // namespace quil_util::util
