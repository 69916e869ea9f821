#pragma once
// The device facts that /check serves (gathered once, when the controller is made),
// the per-caller access records, and the header reader of the request handlers.
// Log target hox_control::device_info.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hox_control/interface.h"
#include "quil_async_h1/http_types.h"
#include "quil_base/base/error.h"
#include "quil_platform/sysinfo.h"

namespace hox_control {

struct DeviceInfo {
  std::string mac_address;
  std::string model;
  std::string device_sn;
  std::string processor_brand;
  uint64_t total_memory = 0;
  uint64_t ssd_total_disk_space = 0;
  uint64_t ssd_available_disk_space = 0;
  uint64_t hdd_total_disk_space = 0;
  uint64_t hdd_available_disk_space = 0;
  std::vector<std::string> private_ip_address;

  std::string to_json() const;
};

inline constexpr std::string_view kDeviceModel = "Velmo HOX type storage";

// Where the facts come from; tests replace each.
struct DeviceInfoSources {
  std::filesystem::path sn_file = "/etc/sn";
  std::filesystem::path cpuinfo_file = "/proc/cpuinfo";
  // The machine's figures (memory, disks); the system's by default.
  std::function<std::unique_ptr<quil_platform::sysinfo::SystemInfoService>()> system_info;
  HostSource hosts;
};

// Never fails: a fact that cannot be read stays empty or zero (and is logged).
DeviceInfo load_device_info(const DeviceInfoSources& sources = {});

// The primary MAC address: the first physical, non-loopback adapter with a non-zero
// hardware address, else the first non-loopback one. nullopt when there is none.
quil_base::Result<std::optional<std::vector<uint8_t>>> primary_mac_address();
// "0A:1B:2C:3D:4E:5F"
std::string mac_text(std::span<const uint8_t> mac);
// The "model name" of the first processor in a /proc/cpuinfo text; empty when absent.
std::string processor_brand_from_cpuinfo(std::string_view text);

// One caller's record in the access map.
struct CheckStatus {
  uint32_t access_count = 0;
  uint64_t last_access = 0;
};

// The display addresses and the token, as /check shows them to the owner's app.
struct AccessInfo {
  std::vector<SocketAddr> addrs;
  std::optional<std::string> access_token;
};

// The /check reply: activation, check_status, device_info, access_info, bind_info.
// The two records come as their compact JSON texts (DeviceInfo::to_json,
// BindInfo::to_json) and are placed as they are.
std::string check_info_json(bool activation, const std::map<std::string, CheckStatus>& check_status,
                            std::string_view device_info_json, const AccessInfo& access_info,
                            std::string_view bind_info_json);

// The same reply in parts, for a server that keeps the fixed part: the head with one
// caller's record, then check_info_tail_json (fixed while the device information and
// the access information are), then the bind record and "}".
void append_check_info_head(std::string& out, bool activation, std::string_view caller, const CheckStatus& status);
std::string check_info_tail_json(std::string_view device_info_json, const AccessInfo& access_info);

// The last value of the header; NotFound "header not found: <name>" (logged) when absent.
quil_base::Result<std::string> decode_header(const quil_async_h1::Request& req, std::string_view name);

}  // namespace hox_control
