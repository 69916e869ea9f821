#pragma once
// Network adapters and their unicast addresses, as the system lists them:
// getifaddrs for the addresses and flags, /sys/class/net for the link type, the
// operational state and the hardware address, and the ethtool driver query for a
// description. Tests replace the enumeration with `ScopedAdapterSource`.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quil_platform/platform.h"

namespace quil_platform::net_if {

enum class IpFamily : uint8_t { V4, V6 };

// One unicast address of an adapter. Addresses are in network byte order; an IPv4
// address uses the first 4 bytes.
struct IfAddress {
  IpFamily family = IpFamily::V4;
  std::array<uint8_t, 16> ip{};
  // The address's own netmask; absent when the system reports none.
  std::optional<std::array<uint8_t, 16>> netmask;
  // IPv6 scope id (the interface index for link-local addresses); 0 for IPv4.
  uint32_t scope_id = 0;
};

// The operational state of /sys/class/net/<name>/operstate (RFC 2863).
enum class OperState : uint8_t { Unknown, NotPresent, Down, LowerLayerDown, Testing, Dormant, Up };
OperState oper_state_from_text(std::string_view text);

// Interface flag bits (the IFF_* values of the flags word).
inline constexpr uint32_t kFlagUp = 0x1;
inline constexpr uint32_t kFlagLoopback = 0x8;
inline constexpr uint32_t kFlagPointToPoint = 0x10;
inline constexpr uint32_t kFlagRunning = 0x40;

// Link types (ARPHRD_* values of /sys/class/net/<name>/type).
inline constexpr uint16_t kHwEther = 1;
inline constexpr uint16_t kHwLoopback = 772;
inline constexpr uint16_t kHwTunnel = 768;
inline constexpr uint16_t kHwTunnel6 = 769;
inline constexpr uint16_t kHwSit = 776;
inline constexpr uint16_t kHwIpGre = 778;
inline constexpr uint16_t kHwIp6Gre = 823;
// No link-layer header: tun devices, WireGuard and other layer-3 tunnels.
inline constexpr uint16_t kHwNone = 0xFFFE;

struct NetAdapter {
  std::string name;
  uint32_t index = 0;
  // A human-readable text for the adapter: the driver's name ("virtio_net", "veth",
  // "bridge"), or for VMware's host adapters a text naming VMware; may be empty.
  std::string description;
  // The interface flags word (kFlag*).
  uint32_t flags = 0;
  // The link type (kHw*); 0 when unknown.
  uint16_t hw_type = 0;
  OperState oper_state = OperState::Unknown;
  std::vector<uint8_t> hw_addr;
  // Backed by a device (/sys/class/net/<name>/device exists): a network card, not a
  // virtual interface (bridge, veth, ifb, tun, dummy) whose address may be random.
  bool physical = false;
  // Unicast addresses, IPv4 before IPv6, each family in the order the system lists them.
  std::vector<IfAddress> addresses;

  // Administratively up and operationally up (or running with a driver that does
  // not report an operational state, as loopback and tun devices do).
  bool is_oper_up() const;
  bool is_loopback() const;
  // A tunnel link: IP-in-IP, SIT, GRE, and the header-less layer-3 devices (tun, WireGuard).
  bool is_tunnel() const;
};

// Every adapter of the current network namespace, in interface index order.
PResult<std::vector<NetAdapter>> system_adapters();

// The enumeration in use: the system's, unless a test installed another.
using AdapterSource = std::function<PResult<std::vector<NetAdapter>>()>;
PResult<std::vector<NetAdapter>> adapters();
// Installs `source` (an empty function restores the system's); returns the previous one.
AdapterSource set_adapter_source(AdapterSource source);

// Installs an enumeration for the guard's lifetime.
class ScopedAdapterSource {
 public:
  explicit ScopedAdapterSource(AdapterSource source) : previous_(set_adapter_source(std::move(source))) {}
  ~ScopedAdapterSource() { set_adapter_source(std::move(previous_)); }
  ScopedAdapterSource(const ScopedAdapterSource&) = delete;
  ScopedAdapterSource& operator=(const ScopedAdapterSource&) = delete;

 private:
  AdapterSource previous_;
};

}  // namespace quil_platform::net_if
