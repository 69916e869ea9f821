#pragma once
// Machine figures: processor use, memory, disks, network counters, host name, boot
// time and uptime, read from /proc, /sys and statvfs. `SystemInfoService` is the
// interface callers keep (so tests can supply their own figures); `LinuxSystemInfo`
// reads the real ones, from folders that tests may point elsewhere.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil_platform/platform.h"

namespace quil_platform::sysinfo {

// One network interface of the counted table (connected, with a hardware address,
// reporting a link speed), with its byte counters.
struct NetworkData {
  std::string name;
  std::vector<uint8_t> hw_addr;
  // Bytes since the previous refresh (0 when a counter went down or on first sight).
  uint64_t received = 0;
  uint64_t transmitted = 0;
  // The interface's cumulative counters.
  uint64_t total_received = 0;
  uint64_t total_transmitted = 0;
};

enum class DiskKind : uint8_t { Unknown, Ssd, Hdd };

// One mounted block-device file system.
struct DiskData {
  std::string device;       // "vda1"
  std::string mount_point;  // "/"
  bool removable = false;
  DiskKind kind = DiskKind::Unknown;
  uint64_t total = 0;      // bytes (f_blocks * f_frsize, as df shows them)
  uint64_t available = 0;  // bytes available to unprivileged users (f_bavail * f_frsize)
};

// The system-information service: its tables are loaded at creation and brought up
// to date by `refresh_all`. It reports no errors: values it cannot read are 0 or empty.
class SystemInfoService {
 public:
  virtual ~SystemInfoService() = default;
  virtual void refresh_all() = 0;
  virtual uint64_t total_memory() const = 0;      // bytes
  virtual uint64_t available_memory() const = 0;  // bytes
  // Use of all processors together between the last two refreshes, in percent.
  virtual float global_cpu_usage() const = 0;
  virtual const std::vector<NetworkData>& networks() const = 0;
  virtual const std::vector<DiskData>& disks() const = 0;
  // The host name as the system reports it; nullopt when it reports none.
  virtual std::optional<std::string> host_name() const = 0;
  virtual uint64_t boot_time() const = 0;  // Unix seconds
  virtual uint64_t uptime() const = 0;     // seconds since boot
};

// Processor time counters of the first line of /proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t idle = 0;  // idle + iowait
};

// Parsers of the text files; each returns nullopt when the text lacks what it needs.
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view proc_stat);
std::optional<uint64_t> parse_proc_stat_btime(std::string_view proc_stat);
struct MemInfo {
  uint64_t total = 0;      // bytes
  uint64_t available = 0;  // bytes
};
// MemAvailable, or on kernels without it MemFree + Buffers + Cached.
std::optional<MemInfo> parse_meminfo(std::string_view meminfo);
// Whole seconds of the first figure of /proc/uptime.
std::optional<uint64_t> parse_uptime(std::string_view uptime);
// Processor use in percent between two samples; nullopt when no tick passed.
std::optional<float> cpu_usage_between(const CpuTimes& before, const CpuTimes& after);

// One line of /proc/self/mountinfo, with the octal escapes of its paths decoded.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string mount_point;
  std::string fs_type;
  std::string source;
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The folders the service reads; tests point them at fixtures.
struct Paths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

class LinuxSystemInfo final : public SystemInfoService {
 public:
  explicit LinuxSystemInfo(Paths paths = {});
  void refresh_all() override;
  uint64_t total_memory() const override { return mem_.total; }
  uint64_t available_memory() const override { return mem_.available; }
  float global_cpu_usage() const override { return cpu_usage_; }
  const std::vector<NetworkData>& networks() const override { return networks_; }
  const std::vector<DiskData>& disks() const override { return disks_; }
  std::optional<std::string> host_name() const override;
  uint64_t boot_time() const override;
  uint64_t uptime() const override;

 private:
  void refresh_cpu();
  void refresh_memory();
  void refresh_networks();
  void refresh_disks();

  Paths paths_;
  MemInfo mem_;
  std::optional<CpuTimes> cpu_times_;
  float cpu_usage_ = 0;
  std::vector<NetworkData> networks_;
  std::vector<DiskData> disks_;
};

}  // namespace quil_platform::sysinfo
