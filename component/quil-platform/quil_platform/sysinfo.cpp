/*
 * Turns the text the kernel exposes under /proc and /sys into machine figures: pure parsers take
 * text and return values, and the `LinuxSystemInfo` methods read the files, call the parsers and
 * store the results. Processor use and network traffic are differences between two samples, so the
 * object keeps the last sample and measures each refresh against it. A failed read leaves the
 * processor and memory figures as they were, while the disk and network tables are rebuilt from
 * what can be read now. Boot time, uptime and host name are not cached but read on each call. A
 * refresh replaces the vectors behind `networks()` and `disks()`, so element references and
 * iterators taken earlier do not outlive it, and nothing here locks.
 */
#include "quil_platform/sysinfo.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace quil_platform::sysinfo {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Copied until end of file rather than by size, as files in /proc commonly report a size of 0.
  // An empty file yields an empty string, not nullopt.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts a number only when it fills the whole trimmed text: "12kB", an empty text, a value too
// large for T, or a minus sign with an unsigned T all give nullopt.
template <class T>
std::optional<T> to_num(std::string_view s) {
  s = trim(s);
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> read_line(const stdfs::path& p) {
  auto t = read_text(p);
  if (!t) return std::nullopt;
  return std::string(trim(std::string_view(*t).substr(0, t->find('\n'))));
}

// The pieces are views into `s`, so the text behind it must outlive them. Runs of blanks count as
// one separator, and no piece is empty.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Lines of a text, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    // Steps past the line end. A final newline therefore adds no empty last line, while blank
    // lines inside the text do come out as empty views.
    i = j + 1;
  }
  return out;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape_octal(std::string_view s) {
  auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash; anything else is copied as it stands. "\040"
    // becomes 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && is_oct(s[i + 1]) && is_oct(s[i + 2]) && is_oct(s[i + 3])) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// "aa:bb:cc:dd:ee:ff"; empty on any other text.
std::vector<uint8_t> parse_hw_addr(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (true) {
    size_t j = text.find(':', i);
    std::string_view part = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    unsigned v = 0;
    // Each group is one or two hex digits, so its value fits a byte. An empty text, a doubled
    // colon or a trailing colon gives an empty group and rejects the whole address. The number of
    // groups is not fixed, as link types differ in address length.
    if (part.empty() || part.size() > 2) return {};
    auto r = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return {};
    out.push_back(uint8_t(v));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text) {
  for (auto line : lines(text)) {
    auto f = split_ws(line);
    // An exact match takes the line that sums all processors and passes over "cpu0", "cpu1" and so
    // on.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]; the guest
    // times are already part of user and nice.
    if (f.size() < 5) return std::nullopt;
    // Columns the line does not have stay 0; only the four up to idle are required. "cpu 10 0 5 80
    // 5" gives idle 80 + 5 = 85 and busy 10 + 0 + 5 = 15.
    uint64_t v[8] = {};
    for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) {
      auto n = to_num<uint64_t>(f[i + 1]);
      if (!n) return std::nullopt;
      v[i] = *n;
    }
    CpuTimes t;
    // Counters from the file may be anything: sums that do not fit stay at the top.
    t.idle = saturating_add(v[3], v[4]);
    t.busy = 0;
    for (int i : {0, 1, 2, 5, 6, 7}) t.busy = saturating_add(t.busy, v[i]);
    return t;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_proc_stat_btime(std::string_view text) {
  for (auto line : lines(text)) {
    auto f = split_ws(line);
    if (f.size() == 2 && f[0] == "btime") return to_num<uint64_t>(f[1]);
  }
  return std::nullopt;
}

std::optional<MemInfo> parse_meminfo(std::string_view text) {
  std::map<std::string_view, uint64_t> kb;
  for (auto line : lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = split_ws(line.substr(colon + 1));
    if (f.empty()) continue;
    auto n = to_num<uint64_t>(f[0]);
    if (!n) continue;
    uint64_t mult = (f.size() > 1 && f[1] == "kB") ? 1024 : 1;
    // The keys are views into `text`, which outlives this map. A repeated name keeps its last
    // value, and "16 kB" is stored as 16384.
    kb[line.substr(0, colon)] = saturating_mul(*n, mult);
  }
  auto total = kb.find("MemTotal");
  if (total == kb.end()) return std::nullopt;
  MemInfo m;
  m.total = total->second;
  if (auto a = kb.find("MemAvailable"); a != kb.end()) {
    m.available = a->second;
  } else {
    // Indexing the map inserts 0 for a missing name, so an absent figure simply adds nothing.
    m.available = saturating_add(saturating_add(kb["MemFree"], kb["Buffers"]), kb["Cached"]);
  }
  // Keeps available <= total, so a caller may subtract the two without wrapping.
  m.available = std::min(m.available, m.total);
  return m;
}

std::optional<uint64_t> parse_uptime(std::string_view text) {
  auto f = split_ws(trim(text));
  if (f.empty()) return std::nullopt;
  std::string_view first = f[0];
  size_t dot = first.find('.');
  // The fraction is checked, then cut off without rounding: "12345.67" gives 12345.
  if (dot != std::string_view::npos) {
    std::string_view frac = first.substr(dot + 1);
    if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    first = first.substr(0, dot);
  }
  return to_num<uint64_t>(first);
}

// `a` is the earlier sample. Busy going from 100 to 130 and idle from 900 to 970 gives 30 * 100 /
// (30 + 70) = 30 percent. A counter that went down counts as no progress, which keeps the result
// within 0 to 100.
std::optional<float> cpu_usage_between(const CpuTimes& a, const CpuTimes& b) {
  uint64_t busy = saturating_sub(b.busy, a.busy);
  uint64_t idle = saturating_sub(b.idle, a.idle);
  if (busy == 0 && idle == 0) return std::nullopt;
  // The total in floating point: two large counters must not wrap to a small sum.
  return float(double(busy) * 100.0 / (double(busy) + double(idle)));
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (auto line : lines(text)) {
    auto f = split_ws(line);
    // id parent major:minor root mount-point options [optional...] - fstype source super
    if (f.size() < 7) continue;
    // The number of optional fields varies and may be zero, so type and source are found from the
    // lone "-". In "25 1 254:1 / / rw shared:1 - ext4 /dev/vda1 rw" it is field 7, and the two
    // fields after it are read.
    auto sep = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (sep == f.end() || std::distance(sep, f.end()) < 3) continue;
    std::string_view mm = f[2];
    size_t colon = mm.find(':');
    if (colon == std::string_view::npos) continue;
    auto maj = to_num<uint32_t>(mm.substr(0, colon));
    auto min = to_num<uint32_t>(mm.substr(colon + 1));
    if (!maj || !min) continue;
    MountEntry e;
    e.major = *maj;
    e.minor = *min;
    // Decoded only after the split: an escaped space decoded earlier would break the path into two
    // fields.
    e.mount_point = unescape_octal(f[4]);
    e.fs_type = std::string(sep[1]);
    e.source = unescape_octal(sep[2]);
    out.push_back(std::move(e));
  }
  return out;
}

// Only the baselines exist after this: processor use and the per-refresh byte counts stay 0 until
// a second refresh.
LinuxSystemInfo::LinuxSystemInfo(Paths paths) : paths_(std::move(paths)) {
  // Load the tables, so that the first refresh measures from here.
  refresh_all();
}

void LinuxSystemInfo::refresh_all() {
  refresh_cpu();
  refresh_memory();
  refresh_networks();
  refresh_disks();
}

void LinuxSystemInfo::refresh_cpu() {
  auto text = read_text(paths_.proc / "stat");
  if (!text) return;
  auto now = parse_proc_stat_cpu(*text);
  if (!now) return;
  if (cpu_times_) {
    // When no tick passed between samples, the last percentage stands instead of dropping to 0.
    if (auto u = cpu_usage_between(*cpu_times_, *now)) cpu_usage_ = *u;
  }
  cpu_times_ = now;
}

void LinuxSystemInfo::refresh_memory() {
  auto text = read_text(paths_.proc / "meminfo");
  if (!text) return;
  if (auto m = parse_meminfo(*text)) mem_ = *m;
}

void LinuxSystemInfo::refresh_networks() {
  std::map<std::string, NetworkData> previous;
  // Copies, keyed by name, to measure the new counters against. An interface that drops out of the
  // table for one refresh counts as newly seen when it returns.
  for (auto& n : networks_) previous.emplace(n.name, n);
  std::vector<NetworkData> now;
  std::error_code ec;
  stdfs::directory_iterator it(paths_.sys / "class" / "net", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    stdfs::path dir = it->path();
    std::string name = dir.filename().string();
    // Connected (carrier cannot be read while the interface is down), with a
    // hardware address, and with a link speed (loopback and down links have none).
    auto carrier = read_line(dir / "carrier");
    if (!carrier || *carrier != "1") continue;
    auto len = read_line(dir / "addr_len");
    auto addr = read_line(dir / "address");
    if (!len || !addr || to_num<unsigned>(*len).value_or(0) == 0) continue;
    auto hw = parse_hw_addr(*addr);
    if (hw.empty()) continue;
    auto speed = read_line(dir / "speed");
    if (!speed) continue;
    // Signed, because a driver may report -1 for an unknown speed; that interface stays in the
    // table, and only 0 or an unreadable value drops it.
    auto sp = to_num<int64_t>(*speed);
    if (!sp || *sp == 0) continue;
    NetworkData d;
    d.name = name;
    d.hw_addr = std::move(hw);
    d.total_received = read_line(dir / "statistics" / "rx_bytes").and_then(to_num<uint64_t>).value_or(0);
    d.total_transmitted = read_line(dir / "statistics" / "tx_bytes").and_then(to_num<uint64_t>).value_or(0);
    if (auto p = previous.find(name); p != previous.end()) {
      // From 1000 to 1500 gives 500. A counter reset from 1500 to 200 gives 0, and the next
      // refresh measures from 200.
      d.received = saturating_sub(d.total_received, p->second.total_received);
      d.transmitted = saturating_sub(d.total_transmitted, p->second.total_transmitted);
    }
    now.push_back(std::move(d));
  }
  // Directory order is unspecified; sorting gives callers the same order at each refresh.
  std::sort(now.begin(), now.end(), [](const NetworkData& a, const NetworkData& b) { return a.name < b.name; });
  networks_ = std::move(now);
}

void LinuxSystemInfo::refresh_disks() {
  std::vector<DiskData> out;
  auto text = read_text(paths_.proc / "self" / "mountinfo");
  if (!text) {
    disks_.clear();
    return;
  }
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const auto& m : parse_mountinfo(*text)) {
    uint32_t maj = m.major, min = m.minor;
    if (maj == 0 && m.source.starts_with("/dev/")) {
      // File systems such as btrfs report an anonymous device; the source names the disk.
      struct stat st {};
      if (::stat(m.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
      maj = ::major(st.st_rdev);
      min = ::minor(st.st_rdev);
    }
    // What is still 0 here has no block device behind it, such as proc or tmpfs.
    if (maj == 0) continue;
    // Each device counts once, however often it is mounted.
    if (!seen.insert({maj, min}).second) continue;
    std::error_code ec;
    stdfs::path link = paths_.sys / "dev" / "block" / (std::to_string(maj) + ":" + std::to_string(min));
    stdfs::path block = stdfs::canonical(link, ec);
    if (ec) continue;
    // The link resolves to a folder such as .../block/vda/vda1. A partition's folder holds a
    // "partition" file, and the `removable` and `queue` entries read below belong to the whole
    // disk, one level up.
    stdfs::path disk = stdfs::exists(block / "partition", ec) ? block.parent_path() : block;
    DiskData d;
    d.device = block.filename().string();
    d.mount_point = m.mount_point;
    d.removable = read_line(disk / "removable").value_or("0") == "1";
    // A loop device's space is that of its backing file, which its own disk counts.
    constexpr uint32_t kLoopMajor = 7;
    if (maj != kLoopMajor) {
      auto rot = read_line(disk / "queue" / "rotational");
      if (rot && *rot == "1") d.kind = DiskKind::Hdd;
      else if (rot && *rot == "0") d.kind = DiskKind::Ssd;
    }
    struct statvfs vfs {};
    // Asks the running system about the mount point, whatever folders `paths_` names; a file
    // system that cannot be queried is left out.
    if (::statvfs(m.mount_point.c_str(), &vfs) != 0) continue;
    d.total = uint64_t(vfs.f_blocks) * uint64_t(vfs.f_frsize);
    d.available = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    out.push_back(std::move(d));
  }
  disks_ = std::move(out);
}

std::optional<std::string> LinuxSystemInfo::host_name() const {
  char buf[256] = {};
  // One byte less than the zeroed buffer, so the name is terminated even if it was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string n(buf);
  if (n.empty()) return std::nullopt;
  return n;
}

uint64_t LinuxSystemInfo::boot_time() const {
  auto text = read_text(paths_.proc / "stat");
  if (!text) return 0;
  return parse_proc_stat_btime(*text).value_or(0);
}

uint64_t LinuxSystemInfo::uptime() const {
  auto text = read_text(paths_.proc / "uptime");
  if (!text) return 0;
  return parse_uptime(*text).value_or(0);
}

}  // namespace quil_platform::sysinfo
