#include "hox_control/device_info.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quil_base/log/log.h"
#include "quil_platform/net_if.h"

namespace hox_control {
namespace {

constexpr std::string_view kLogTarget = "hox_control::device_info";

}  // namespace

namespace sysinfo = quil_platform::sysinfo;

namespace control_device_info {
namespace {

bool all_zero(const std::vector<uint8_t>& v) {
  for (auto b : v)
    if (b) return false;
  return true;
}
}  // namespace
}  // namespace control_device_info

std::string mac_text(std::span<const uint8_t> mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", mac[i]);
  }
  return out;
}

quil_base::Result<std::optional<std::vector<uint8_t>>> primary_mac_address() {
  auto list = quil_platform::net_if::adapters();
  if (!list) return quil_base::err(quil_base::Error::from_error_code(list.error()));
  const quil_platform::net_if::NetAdapter* fallback = nullptr;
  for (const auto& a : *list) {
    if (a.is_loopback() || a.hw_addr.size() != 6 || control_device_info::all_zero(a.hw_addr)) continue;
    if (a.physical) return std::optional<std::vector<uint8_t>>(a.hw_addr);
    if (!fallback) fallback = &a;
  }
  if (fallback) return std::optional<std::vector<uint8_t>>(fallback->hw_addr);
  return std::optional<std::vector<uint8_t>>();
}

std::string processor_brand_from_cpuinfo(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("model name")) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

DeviceInfo load_device_info(const DeviceInfoSources& sources) {
  DeviceInfo info;
  info.model = std::string(kDeviceModel);

  auto mac = primary_mac_address();
  if (!mac) {
    QLOG_ERROR("get mac address error! {}", mac.error().to_string());
  } else if (!*mac) {
    QLOG_ERROR("get mac address but not found!");
  } else {
    info.mac_address = mac_text(**mac);
  }

  std::unique_ptr<sysinfo::SystemInfoService> sys =
      sources.system_info ? sources.system_info() : std::make_unique<sysinfo::LinuxSystemInfo>();
  sys->refresh_all();
  {
    std::ifstream in(sources.cpuinfo_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    info.processor_brand = processor_brand_from_cpuinfo(text);
  }
  info.total_memory = sys->total_memory();

  std::error_code ec;
  if (std::filesystem::exists(sources.sn_file, ec)) {
    std::ifstream in(sources.sn_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto bad = quil_async_h1::utf8_error(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!in.is_open() || in.bad()) {
      QLOG_ERROR("load sn file error! file={}, {}", sources.sn_file.string(), "read failed");
    } else if (bad) {
      QLOG_ERROR("load sn file error! file={}, {}", sources.sn_file.string(), *bad);
    } else {
      info.device_sn = std::move(text);
    }
  }

  for (const auto& d : sys->disks()) {
    if (d.kind == sysinfo::DiskKind::Ssd) {
      info.ssd_total_disk_space += d.total;
      info.ssd_available_disk_space += d.available;
    } else {
      info.hdd_total_disk_space += d.total;
      info.hdd_available_disk_space += d.available;
    }
  }

  auto hosts = sources.hosts ? sources.hosts() : quil_util::net::get_system_hosts();
  if (hosts) {
    for (const auto& a : hosts->private_ip_v4) info.private_ip_address.push_back(a.ip().to_string());
  }
  return info;
}

std::string DeviceInfo::to_json() const {
  nlohmann::ordered_json j;
  j["mac_address"] = mac_address;
  j["model"] = model;
  j["device_sn"] = device_sn;
  j["processor_brand"] = processor_brand;
  j["total_memory"] = total_memory;
  j["ssd_total_disk_space"] = ssd_total_disk_space;
  j["ssd_available_disk_space"] = ssd_available_disk_space;
  j["hdd_total_disk_space"] = hdd_total_disk_space;
  j["hdd_available_disk_space"] = hdd_available_disk_space;
  j["private_ip_address"] = private_ip_address;
  return j.dump();
}

namespace control_device_info {
namespace {

// A JSON string as nlohmann's writer gives it; plain text without escapes is written directly.
void append_json_string(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += nlohmann::json(std::string(text)).dump();
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_check_status(std::string& out, std::string_view addr, const CheckStatus& s) {
  append_json_string(out, addr);
  fmt::format_to(std::back_inserter(out), R"(:{{"access_count":{},"last_access":{}}})", s.access_count,
                 s.last_access);
}

std::string_view check_info_open(bool activation) {
  return activation ? R"({"activation":true,"check_status":{)" : R"({"activation":false,"check_status":{)";
}
}  // namespace
}  // namespace control_device_info

std::string check_info_json(bool activation, const std::map<std::string, CheckStatus>& check_status,
                            std::string_view device_info_json, const AccessInfo& access_info,
                            std::string_view bind_info_json) {
  // Built as text: the records are compact JSON already, and a reply per request
  // should not parse them back.
  std::string out;
  out.reserve(256 + device_info_json.size() + bind_info_json.size());
  out += control_device_info::check_info_open(activation);
  bool first = true;
  for (const auto& [addr, s] : check_status) {
    if (!first) out += ',';
    first = false;
    control_device_info::append_check_status(out, addr, s);
  }
  out += check_info_tail_json(device_info_json, access_info);
  out += bind_info_json;
  out += '}';
  return out;
}

void append_check_info_head(std::string& out, bool activation, std::string_view caller, const CheckStatus& status) {
  out += control_device_info::check_info_open(activation);
  control_device_info::append_check_status(out, caller, status);
}

std::string check_info_tail_json(std::string_view device_info_json, const AccessInfo& access_info) {
  std::string out = R"(},"device_info":)";
  out += device_info_json;
  out += R"(,"access_info":{"addrs":[)";
  for (size_t i = 0; i < access_info.addrs.size(); ++i) {
    if (i) out += ',';
    control_device_info::append_json_string(out, access_info.addrs[i].to_string());
  }
  // The owner's app has the token from the bind code already; a reply never repeats it.
  out += R"(],"access_token":null},"bind_info":)";
  return out;
}

quil_base::Result<std::string> decode_header(const quil_async_h1::Request& req, std::string_view name) {
  auto v = req.headers().last(name);
  if (!v) {
    std::string msg = fmt::format("header not found: {}", name);
    QLOG_TARGET(::quil_base::log::Level::Error, "quil_lib::base::requestor_helper", "{}", msg);
    return quil_base::err(quil_base::ErrorCode::NotFound, std::move(msg));
  }
  return std::string(*v);
}

}  // namespace hox_control
