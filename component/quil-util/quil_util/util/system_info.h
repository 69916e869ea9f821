#pragma once
// The node's machine figures (host name, uptime, boot time, processor use, memory,
// network traffic, disk space by solid-state and rotating disks), kept by one
// process-wide `SystemInfoManager`. Reading them wakes a refresh task that recomputes
// them once a second on the reader's executor; the task stops by itself when nobody
// has read them for 15 seconds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_platform/sysinfo.h"

namespace quil_util::util {

struct SystemInfo {
  std::string name;
  uint64_t uptime = 0;     // microseconds since boot (whole seconds x 1000000)
  uint64_t boot_time = 0;  // node time of the boot
  float cpu_usage = 0;     // percent, all processors together
  uint64_t total_memory = 0;
  uint64_t used_memory = 0;
  uint64_t received_bytes = 0;     // since the previous refresh
  uint64_t transmitted_bytes = 0;  // since the previous refresh
  uint64_t total_received_bytes = 0;
  uint64_t total_transmitted_bytes = 0;
  uint64_t ssd_disk_total = 0;
  uint64_t ssd_disk_avail = 0;
  uint64_t hdd_disk_total = 0;
  uint64_t hdd_disk_avail = 0;

  // A JSON object with the fields above as keys, in this order.
  std::string to_json() const;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

class SystemInfoManager : public std::enable_shared_from_this<SystemInfoManager> {
 public:
  struct Options {
    // The refresh task stops once nobody has read the figures for this long.
    std::chrono::milliseconds idle_limit{15000};
    std::chrono::milliseconds refresh_interval{1000};
    // A read that starts the task waits this long, so that its first refresh has run.
    std::chrono::milliseconds first_read_wait{2000};
  };

  // The process-wide manager over the system's figures, created on first use.
  static std::shared_ptr<SystemInfoManager> instance();
  // A manager over the given service (tests use their own figures and time limits).
  static std::shared_ptr<SystemInfoManager> create(std::unique_ptr<quil_platform::sysinfo::SystemInfoService> service,
                                                   Options options);

  // A copy of the current figures. When no refresh task runs it starts one on the
  // caller's executor and waits first_read_wait before reading.
  asio::awaitable<SystemInfo> get_system_info();
  // Starts the refresh task on `executor` unless one runs.
  void start_refresh(const asio::any_io_executor& executor);
  bool is_refreshing() const;

  // Made only through create() (the refresh task holds the manager by shared_ptr).
  struct CreateKey {
   private:
    friend class SystemInfoManager;
    CreateKey() = default;
  };
  SystemInfoManager(CreateKey, std::unique_ptr<quil_platform::sysinfo::SystemInfoService> service, Options options);
  SystemInfoManager(const SystemInfoManager&) = delete;
  SystemInfoManager& operator=(const SystemInfoManager&) = delete;

 private:
  asio::awaitable<void> refresh();
  // Recomputes the figures; the caller holds mu_.
  void refresh_figures();

  const Options options_;
  mutable std::mutex mu_;
  SystemInfo info_;
  std::unique_ptr<quil_platform::sysinfo::SystemInfoService> service_;
  std::chrono::steady_clock::time_point last_access_;
  bool refreshing_ = false;
};

}  // namespace quil_util::util
