// The readers of the kernel's text files (/proc/stat, /proc/meminfo, /proc/uptime,
// /proc/self/mountinfo and the /sys network and block folders) over outside text,
// alone and through the system-information service pointed at a folder made from the
// input, and the JSON of the figures they give. The first byte picks the reader.
//
// Whatever the text, the figures must be sane: processor use within 0 to 100 percent,
// available memory within the total, mount paths no longer than their line, and the
// figures' JSON valid JSON.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quil_base/log/log.h"
#include "quil_platform/net_if.h"
#include "quil_platform/platform.h"
#include "quil_platform/sysinfo.h"
#include "quil_util/util/system_info.h"

namespace {

namespace si = quil_platform::sysinfo;
namespace fs = std::filesystem;

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

// The input's parts between NUL bytes (at most `n`; the last takes the rest).
std::vector<std::string_view> parts(std::string_view text, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t cut = text.find('\0');
    if (cut == std::string_view::npos) break;
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  out.push_back(text);
  out.resize(n);
  return out;
}

void check_usage(float u) { FUZZ_CHECK(u >= 0.0f && u <= 100.0f); }

void proc_stat(std::string_view text) {
  const auto p = parts(text, 2);
  auto a = si::parse_proc_stat_cpu(p[0]);
  auto b = si::parse_proc_stat_cpu(p[1]);
  (void)si::parse_proc_stat_btime(p[0]);
  if (a && b) {
    if (auto u = si::cpu_usage_between(*a, *b)) check_usage(*u);
  }
}

void meminfo(std::string_view text) {
  auto m = si::parse_meminfo(text);
  if (m) FUZZ_CHECK(m->available <= m->total);
}

void uptime(std::string_view text) { (void)si::parse_uptime(text); }

void mountinfo(std::string_view text) {
  const auto entries = si::parse_mountinfo(text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(entries.size() <= lines);
  for (const auto& e : entries) {
    // Decoding an escape only ever shortens a path.
    FUZZ_CHECK(e.mount_point.size() <= text.size() && e.source.size() <= text.size());
    FUZZ_CHECK(!e.fs_type.empty());
  }
}

const fs::path& run_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("quil_proc_text_fuzz_" + std::to_string(quil_platform::current_pid()));
    fs::create_directories(d / "proc" / "self");
    fs::create_directories(d / "sys" / "class" / "net" / "eth0" / "statistics");
    fs::create_directories(d / "sys" / "dev" / "block");
    return d;
  }();
  return dir;
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

std::string json_figures(const si::SystemInfoService& s, float cpu) {
  quil_util::util::SystemInfo info;
  info.cpu_usage = cpu;
  info.total_memory = s.total_memory();
  info.used_memory = s.total_memory() - s.available_memory();
  info.uptime = s.uptime() * 1000000;
  info.boot_time = s.boot_time();
  for (const auto& n : s.networks()) {
    info.received_bytes += n.received;
    info.total_received_bytes += n.total_received;
  }
  for (const auto& d : s.disks()) info.ssd_disk_total += d.total;
  return info.to_json();
}

// A /proc and /sys tree made of the input's parts, read twice by the service.
void service(std::string_view text) {
  const auto p = parts(text, 10);
  const fs::path& d = run_dir();
  const fs::path net = d / "sys" / "class" / "net" / "eth0";
  put(d / "proc" / "stat", p[0]);
  put(d / "proc" / "meminfo", p[1]);
  put(d / "proc" / "uptime", p[2]);
  put(d / "proc" / "self" / "mountinfo", p[3]);
  put(net / "carrier", p[4].empty() ? "1" : p[4]);
  put(net / "addr_len", p[5].empty() ? "6" : p[5]);
  put(net / "address", p[6]);
  put(net / "speed", p[7].empty() ? "1000" : p[7]);
  put(net / "statistics" / "rx_bytes", p[8]);
  put(net / "statistics" / "tx_bytes", p[9]);
  si::LinuxSystemInfo s(si::Paths{d / "proc", d / "sys"});
  // The second read sees the counters changed as a refresh would.
  put(d / "proc" / "stat", p[9]);
  put(net / "statistics" / "rx_bytes", p[0]);
  s.refresh_all();
  check_usage(s.global_cpu_usage());
  FUZZ_CHECK(s.available_memory() <= s.total_memory());
  for (const auto& n : s.networks()) FUZZ_CHECK(!n.hw_addr.empty() && n.received <= n.total_received);
  (void)s.host_name();
  nlohmann::json j = nlohmann::json::parse(json_figures(s, s.global_cpu_usage()), nullptr, false);
  FUZZ_CHECK(j.is_object());
}

// The JSON of figures that came from outside, the processor use given as raw bits.
void figures_json(std::string_view text) {
  quil_util::util::SystemInfo info;
  uint32_t bits = 0;
  std::memcpy(&bits, text.data(), std::min(text.size(), sizeof bits));
  std::memcpy(&info.cpu_usage, &bits, sizeof bits);
  if (text.size() > 4) info.name = std::string(text.substr(4));
  nlohmann::json j = nlohmann::json::parse(info.to_json(), nullptr, false);
  FUZZ_CHECK(j.is_object());
  // A value that is not a finite number is written as null, never as a bare word.
  FUZZ_CHECK(std::isfinite(info.cpu_usage) ? j["cpu_usage"].is_number() : j["cpu_usage"].is_null());
  (void)quil_platform::net_if::oper_state_from_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: proc_stat(text); break;
    case 1: meminfo(text); break;
    case 2: uptime(text); break;
    case 3: mountinfo(text); break;
    case 4: service(text); break;
    default: figures_json(text); break;
  }
  return 0;
}
