#pragma once
// `StackConfig`: every tunable of one transport stack, grouped as the components read
// them (datagrams, interfaces, statistic, SN ping and call, tunnels, streams, device
// cache, key store, named data, debug console). The groups are the components' own
// configuration records, so a component reads its group unchanged; `validate` checks
// every group at open and names the first bad field.
//
// `StackOpenParams`: what `ZavStack::open` takes: the configuration and the optional
// inputs a caller may fill in before opening.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/ndn/config.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/tunnel/config.h"

namespace quil_zav::ndn {
class NdnEventHandler;  // ndn/stack.h
namespace chunk {
class ChunkReader;  // ndn/chunk/manager.h
}
}  // namespace quil_zav::ndn

namespace quil_zav::utils::ndn {
class MemChunkStore;  // utils/ndn/mem_store.h
}

namespace quil_zav::stack {

using quil_base::Result;
using quil_base::objects::Device;

// The optional debug console: a TCP listener on `host` (dotted IPv4 in 127.0.0.0/8) and
// `port`, with the memory store its chunk and file commands use. `files` is the only
// folder its commands read and write files in (empty: no file argument is accepted).
struct StackDebugConfig {
  std::string host;
  std::shared_ptr<utils::ndn::MemChunkStore> chunk_store;
  uint16_t port = 0;
  std::filesystem::path files{};
};

struct StackConfig {
  tunnel::DatagramConfig datagram{};
  interface::InterfaceConfig interface{};
  // Period of the stack's statistic log line; the first line is written at open.
  std::chrono::milliseconds statistic_interval{60000};
  sn::client::SnPingConfig sn_ping{};
  sn::client::SnCallConfig sn_call{};
  tunnel::TunnelConfig tunnel{};
  stream::StreamConfig stream{};
  std::optional<StackDebugConfig> debug{};
  finder::DeviceCacheConfig device_cache{};
  history::KeystoreConfig keystore{};
  // Tick, maintenance interval, channel group and the raw cache capacity.
  ndn::NdnConfig ndn{};
  // Folder of the chunk manager's raw cache; empty: in memory.
  std::string raw_cache_path{};

  // InvalidParam naming the first bad field.
  Result<void> validate() const;
};

// Four decimal octets (0-255, no leading zeros) separated by dots, nothing else.
bool is_dotted_ipv4(std::string_view text);
// A dotted IPv4 text in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view text);

struct StackOpenParams {
  StackConfig config{};
  std::shared_ptr<finder::OuterDeviceCache> outer_cache{};
  std::shared_ptr<ndn::chunk::ChunkReader> chunk_store{};
  std::shared_ptr<ndn::NdnEventHandler> ndn_event{};
  std::optional<interface::PortMapping> tcp_port_mapping{};
  std::optional<std::vector<Device>> known_sn{};
  std::optional<std::vector<Device>> known_device{};
  std::optional<std::vector<Device>> active_pn{};
  std::optional<std::vector<Device>> passive_pn{};

  // Every default, every optional input absent.
  static StackOpenParams make() { return StackOpenParams{}; }
};

}  // namespace quil_zav::stack
