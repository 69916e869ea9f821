#pragma once
// `TunnelHost`: what the tunnel layer (manager, containers, tunnels) needs of the stack
// above it: the executor, the local device and its key store, the device cache, the net
// listener, the tunnel and datagram groups, and one small seam per later layer (streams,
// builders, datagrams, named-data channels, PN lists). The stack implements it; tests
// plug recorders into the seams. Containers and tunnels hold the host weakly and upgrade
// it per call, never across a wait.
//
// A seam that answers nullptr is a layer this stack does not run: what would go to it is
// refused with NotSupport.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/config.h"
#include "quil_zav/tunnel/tunnel.h"

namespace quil_zav::tunnel {

class ReverseConnectCaller;  // tunnel/tcp.h
class TunnelContainer;
class TunnelManager;

using quil_base::objects::Device;

// Which builder is in charge of a connecting container.
enum class BuilderKind : uint8_t { ConnectStream, AcceptStream, ConnectTunnel, AcceptTunnel };
// "ConnectStreamBuilder", "AcceptStreamBuilder", "ConnectTunnelBuilder", "AcceptTunnelBuilder".
std::string_view to_string(BuilderKind k);
inline bool is_connect_builder(BuilderKind k) { return k == BuilderKind::ConnectStream || k == BuilderKind::ConnectTunnel; }

// A builder as a container holds it. `sn_called` is set for the connect kinds; `build`
// is the build procedure, spawned by the container once the builder is installed (the
// accept stream builder has none: its stream drives it). `build` is called once and
// may be dropped before its awaitable runs: the awaitable must own its state (a
// coroutine taking it by value), never refer to the function object's captures.
struct BuilderSlot {
  BuilderKind kind = BuilderKind::ConnectTunnel;
  std::shared_ptr<builder::TunnelBuilder> builder;
  std::shared_ptr<builder::SnCalledHandler> sn_called{};
  std::function<asio::awaitable<void>()> build{};
};

// The stream manager's side of incoming traffic. `via` is the tunnel the package came
// on (empty for one carried inside an SN call).
class StreamSeam {
 public:
  virtual ~StreamSeam() = default;
  virtual Result<void> on_session_data(const std::shared_ptr<TunnelContainer>& container,
                                       const protocol::SessionData& pkg, const DynamicTunnel& via) = 0;
  // A TCP connect request carried by a tunnel.
  virtual Result<void> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& container,
                                             const protocol::TcpSynConnection& pkg, const DynamicTunnel& via) = 0;
  // A connection whose first box is the request / the answer.
  virtual Result<void> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& container,
                                             const protocol::TcpSynConnection& pkg,
                                             std::shared_ptr<interface::AcceptInterface> iface) = 0;
  virtual Result<void> on_tcp_ack_connection(const std::shared_ptr<TunnelContainer>& container,
                                             const protocol::TcpAckConnection& pkg,
                                             std::shared_ptr<interface::AcceptInterface> iface) = 0;

  // Whether a connection whose first box is `pkg` (sent at node time `sent_at`) may go
  // on: a stream holds its opening, or the opening is fresh. Asked before anything is
  // made for the connection, so a refused one moves nothing.
  virtual Result<void> check_tcp_opening(const DeviceId& remote, const protocol::TcpSynConnection& pkg,
                                         uint64_t sent_at) {
    (void)remote, (void)pkg, (void)sent_at;
    return {};
  }

  // The accept builder of the stream (remote, sequence) while it still accepts.
  struct AcceptStream {
    std::shared_ptr<builder::TunnelBuilder> builder;
    // Hands the SN call and the caller's box to the builder.
    std::function<void(const protocol::SnCalled&, const protocol::PackageBox&)> on_called;
  };
  virtual std::optional<AcceptStream> accept_stream_builder(const DeviceId& remote, TempSeq sequence) = 0;
};

// Creates the tunnel builders a container installs.
class BuilderSeam {
 public:
  virtual ~BuilderSeam() = default;
  // For a send that finds no usable tunnel.
  virtual BuilderSlot connect_tunnel(const std::shared_ptr<TunnelContainer>& container,
                                     builder::BuildTunnelParams params) = 0;
  // For an SN call that asks for a tunnel; `build` runs with the caller's box and PN list.
  virtual BuilderSlot accept_tunnel(const std::shared_ptr<TunnelContainer>& container, TempSeq sequence,
                                    protocol::PackageBox caller, std::vector<DeviceId> active_pn_list) = 0;
};

// The datagram manager's receive side (`DatagramManager::on_datagram`).
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // `remote` is the sending container's remote device; log lines name the sender by it,
  // formatted only when a line is written.
  virtual Result<void> on_datagram(const protocol::Datagram& pkg, const DeviceId& remote, bool plaintext) = 0;
};

// The named-data channel manager's raw-data side.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual Result<void> on_raw_data(std::span<const uint8_t> data, protocol::PackageCommand cmd,
                                   const std::shared_ptr<TunnelContainer>& container, const DynamicTunnel& via) = 0;
};

class TunnelHost {
 public:
  virtual ~TunnelHost() = default;

  virtual asio::any_io_executor executor() const = 0;
  virtual DeviceId local_device_id() const = 0;
  // The local device as the stack presents it (signed).
  virtual Device local_device() const = 0;
  // The key store; it holds the local device's signer.
  virtual history::Keystore keystore() const = 0;
  virtual std::shared_ptr<finder::DeviceCache> device_cache() const = 0;
  virtual std::shared_ptr<interface::NetListener> net_listener() const = 0;
  virtual const TunnelConfig& tunnel_config() const = 0;
  virtual const DatagramConfig& datagram_config() const = 0;
  // The stack's tunnel manager (builders and datagram sends get containers from it).
  virtual std::shared_ptr<TunnelManager> tunnel_manager() const = 0;

  // Later layers; nullptr where this stack has none.
  virtual std::shared_ptr<StreamSeam> streams() const = 0;
  virtual std::shared_ptr<BuilderSeam> builders() const = 0;
  virtual std::shared_ptr<DatagramSink> datagrams() const = 0;
  virtual std::shared_ptr<ChannelSink> channels() const = 0;
  // The local side's active proxy nodes (PN client); empty without one.
  virtual std::vector<DeviceId> active_pn_list() const { return {}; }
  // The SN call manager that places a TCP tunnel's reverse connect; nullptr (no SN
  // client): a reverse connect fails with NotSupport.
  virtual std::shared_ptr<ReverseConnectCaller> sn_call_manager() const { return nullptr; }
};

}  // namespace quil_zav::tunnel
