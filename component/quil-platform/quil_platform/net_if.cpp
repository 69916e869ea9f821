/*
 * Builds the adapter list in two passes. The first walks getifaddrs, which yields one entry per
 * address, and merges entries by interface name; the second fills in link type, state, hardware
 * address and description from /sys and an ethtool query. Details that cannot be read leave their
 * defaults, so only a failing getifaddrs makes the enumeration fail. Callers of adapters() get
 * this list or that of a replacement source, kept in a global guarded by a mutex.
 */
#include "quil_platform/net_if.h"

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

namespace quil_platform::net_if {
namespace {

// Returns the attribute's first line without trailing blanks. nullopt means it could not be opened
// or read, while an empty string is a readable but empty attribute; callers treat the two
// differently.
std::optional<std::string> read_sys_text(const std::string& name, const char* attr) {
  std::ifstream in("/sys/class/net/" + name + "/" + attr);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// Turns "00:1a:2b" into the bytes 0, 26, 43. A group that is empty, longer than two digits or not
// hexadecimal voids the whole result, so callers never see half an address.
std::vector<uint8_t> parse_hw_addr(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(':', i);
    std::string_view part = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part.empty() || part.size() > 2) return {};
    unsigned v = 0;
    for (char c : part) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return {};
      v = v * 16 + unsigned(d);
    }
    out.push_back(uint8_t(v));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The driver's name as the ethtool driver query reports it; empty when the device
// answers none (loopback, for one).
std::string driver_name(int sock, const std::string& name) {
  // The length test leaves room for the terminator: `req` is zeroed, so a name shorter than
  // IFNAMSIZ stays null-terminated after the copy. A negative `sock` is accepted and simply gives
  // no name.
  if (sock < 0 || name.size() >= IFNAMSIZ) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock, SIOCETHTOOL, &req) != 0) return {};
  // Forces a terminator in case the driver filled the whole field.
  info.driver[sizeof info.driver - 1] = 0;
  return std::string(info.driver);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The adapter's description: VMware's host-only and NAT adapters (vmnetN, driver
// "vmnet") carry VMware's own adapter text, every other adapter its driver's name.
std::string describe(const std::string& name, const std::string& driver) {
  // "vmnet8" qualifies and becomes "...VMnet8"; plain "vmnet" or "vmnet8a" does not and falls
  // through to the driver test.
  bool vmnet_name = starts_with(name, "vmnet") && name.size() > 5 &&
                    std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (vmnet_name) return "VMware Virtual Ethernet Adapter for VMnet" + name.substr(5);
  if (driver == "vmnet") return "VMware Virtual Ethernet Adapter (" + name + ")";
  return driver;
}

// Interface names are single path components, but they come from the kernel and are
// used to build /sys paths: take nothing for granted.
bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

std::mutex g_source_mu;
AdapterSource g_source;

}  // namespace

OperState oper_state_from_text(std::string_view t) {
  if (t == "up") return OperState::Up;
  if (t == "down") return OperState::Down;
  if (t == "lowerlayerdown") return OperState::LowerLayerDown;
  if (t == "notpresent") return OperState::NotPresent;
  if (t == "testing") return OperState::Testing;
  if (t == "dormant") return OperState::Dormant;
  return OperState::Unknown;
}

// The up flag is required in every case. With it set, Unknown plus the running flag (flags 0x41)
// counts as up, whereas an explicit Down or Dormant does not, whatever the running flag says.
bool NetAdapter::is_oper_up() const {
  if ((flags & kFlagUp) == 0) return false;
  if (oper_state == OperState::Up) return true;
  return oper_state == OperState::Unknown && (flags & kFlagRunning) != 0;
}

bool NetAdapter::is_loopback() const { return hw_type == kHwLoopback || (flags & kFlagLoopback) != 0; }

bool NetAdapter::is_tunnel() const {
  switch (hw_type) {
    case kHwTunnel:
    case kHwTunnel6:
    case kHwSit:
    case kHwIpGre:
    case kHwIp6Gre:
    case kHwNone:
      return true;
    default:
      return false;
  }
}

PResult<std::vector<NetAdapter>> system_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(last_error());

  std::vector<NetAdapter> out;
  // Maps a name to its position in `out`, which is also its position in v4 and v6. The three
  // vectors grow together and must not be reordered until the addresses are merged.
  std::map<std::string, size_t> by_name;
  // Addresses per family, so that IPv4 comes before IPv6 whatever the list order.
  std::vector<std::vector<IfAddress>> v4, v6;
  auto adapter_for = [&](const char* cname, uint32_t flags) -> size_t {
    std::string name(cname ? cname : "");
    auto it = by_name.find(name);
    if (it != by_name.end()) return it->second;
    NetAdapter a;
    a.name = name;
    a.flags = flags;
    out.push_back(std::move(a));
    v4.emplace_back();
    v6.emplace_back();
    by_name.emplace(name, out.size() - 1);
    return out.size() - 1;
  };

  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    size_t i = adapter_for(p->ifa_name, p->ifa_flags);
    // Taken only after adapter_for, whose push_back may move the elements and would leave an
    // earlier reference dangling.
    NetAdapter& a = out[i];
    a.flags = p->ifa_flags;
    // Entries without an address still register the adapter, so an interface that has none is
    // listed too.
    if (!p->ifa_addr) continue;
    int family = p->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
      a.index = uint32_t(ll->sll_ifindex);
      // sll_addr holds 8 bytes; a longer hardware address is not copied from here and can still
      // come from /sys below.
      if (a.hw_addr.empty() && ll->sll_halen <= sizeof ll->sll_addr)
        a.hw_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (family == AF_INET) {
      IfAddress ad;
      ad.family = IpFamily::V4;
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      std::memcpy(ad.ip.data(), &sin->sin_addr, 4);
      // The mask's own family is checked before the cast; otherwise the netmask stays absent.
      if (p->ifa_netmask && p->ifa_netmask->sa_family == AF_INET) {
        std::array<uint8_t, 16> m{};
        std::memcpy(m.data(), &reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr, 4);
        ad.netmask = m;
      }
      v4[i].push_back(ad);
    } else if (family == AF_INET6) {
      IfAddress ad;
      ad.family = IpFamily::V6;
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      std::memcpy(ad.ip.data(), &sin6->sin6_addr, 16);
      ad.scope_id = sin6->sin6_scope_id;
      if (p->ifa_netmask && p->ifa_netmask->sa_family == AF_INET6) {
        std::array<uint8_t, 16> m{};
        std::memcpy(m.data(), &reinterpret_cast<const sockaddr_in6*>(p->ifa_netmask)->sin6_addr, 16);
        ad.netmask = m;
      }
      v6[i].push_back(ad);
    }
  }
  ::freeifaddrs(list);

  // The socket only carries the ethtool ioctl. If it cannot be created, descriptions lose the
  // driver's name and everything else still works.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (size_t i = 0; i < out.size(); ++i) {
    NetAdapter& a = out[i];
    a.addresses = std::move(v4[i]);
    a.addresses.insert(a.addresses.end(), v6[i].begin(), v6[i].end());
    // Covers adapters that had no AF_PACKET entry. if_nametoindex gives 0 on failure, and such an
    // adapter sorts first.
    if (a.index == 0) a.index = ::if_nametoindex(a.name.c_str());
    // An adapter with an unsuitable name stays in the list, with its flags and addresses but
    // without the /sys details.
    if (!plain_name(a.name)) continue;
    if (auto t = read_sys_text(a.name, "type")) {
      unsigned v = 0;
      auto r = std::from_chars(t->data(), t->data() + t->size(), v);
      // Text that is no number, or a value beyond 16 bits, leaves hw_type at 0 instead of a
      // truncated type.
      if (r.ec == std::errc() && v <= 0xFFFF) a.hw_type = uint16_t(v);
    } else if (a.flags & kFlagLoopback) {
      a.hw_type = kHwLoopback;
    }
    if (auto s = read_sys_text(a.name, "operstate")) a.oper_state = oper_state_from_text(*s);
    std::error_code dev_ec;
    a.physical = std::filesystem::exists("/sys/class/net/" + a.name + "/device", dev_ec);
    if (auto h = read_sys_text(a.name, "address")) {
      auto hw = parse_hw_addr(*h);
      // An empty or malformed text keeps the address taken from the AF_PACKET entry, if there was
      // one.
      if (!hw.empty()) a.hw_addr = std::move(hw);
    }
    a.description = describe(a.name, driver_name(sock, a.name));
  }
  if (sock >= 0) ::close(sock);

  // Sorting comes last because the loop above pairs out[i] with v4[i] and v6[i] by position.
  std::stable_sort(out.begin(), out.end(), [](const NetAdapter& x, const NetAdapter& y) { return x.index < y.index; });
  return out;
}

PResult<std::vector<NetAdapter>> adapters() {
  AdapterSource s;
  {
    // The source is copied under the lock and called after its release, so a slow source blocks
    // nobody and one that calls set_adapter_source does not deadlock.
    std::lock_guard lk(g_source_mu);
    s = g_source;
  }
  return s ? s() : system_adapters();
}

AdapterSource set_adapter_source(AdapterSource source) {
  std::lock_guard lk(g_source_mu);
  // After the swap the parameter holds the previous source, which is returned so that
  // ScopedAdapterSource can put it back. Nested guards must therefore end in reverse order.
  std::swap(g_source, source);
  return source;
}

}  // namespace quil_platform::net_if
