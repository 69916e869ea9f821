#pragma once
// `DatagramManager`: the stack's table of bound datagram vports. Binds a vport (or a
// random free one) to a new `DatagramTunnel`, unbinds it when the tunnel's last guard
// goes, and routes each received Datagram package to the tunnel of its `to_vport`.
//
// Vports below 1024 belong to the stack itself (1 named-data channel control, 3 the
// debug ping responder) and stay bound once bound.
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_zav/datagram/tunnel.h"
#include "quil_zav/tunnel/config.h"
#include "quil_zav/tunnel/host.h"

namespace quil_zav::datagram {

// Vports below this are the stack's own and are never unbound.
inline constexpr uint16_t kReservedVportEnd = 1024;

// Receive-queue capacity of every tunnel the manager binds.
inline constexpr size_t kQueueCapacity = 100;

// The datagram layer over the tunnel layer: sends through the remote's container from
// the stack's tunnel manager and builds with the stack's device cache.
class TunnelDatagramHost : public DatagramHost {
 public:
  explicit TunnelDatagramHost(std::weak_ptr<tunnel::TunnelHost> host) : host_(std::move(host)) {}
  asio::any_io_executor executor() override;
  DirectSend send_if_active(const DeviceId& remote, const protocol::Datagram& pkg, bool plaintext) override;
  asio::awaitable<std::optional<Device>> cached_device(DeviceId remote) override;
  // The container is looked up again (and created when gone or never made).
  quil_base::Result<void> build_send(const Device& remote, protocol::Datagram pkg, bool plaintext,
                                     bool create) override;

 private:
  std::weak_ptr<tunnel::TunnelHost> host_;
};

// The stack hands it to its tunnel containers as their datagram sink.
class DatagramManager : public tunnel::DatagramSink, public std::enable_shared_from_this<DatagramManager> {
 public:
  // Refuses a configuration that `DatagramConfig::validate` refuses (an empty random
  // range, no random draws, a clean period of 0).
  static quil_base::Result<std::shared_ptr<DatagramManager>> create(std::weak_ptr<DatagramHost> host,
                                                                    tunnel::DatagramConfig config);
  // Over the tunnel layer of `host` (a `TunnelDatagramHost` the manager keeps), with
  // the host's datagram group.
  static quil_base::Result<std::shared_ptr<DatagramManager>> create(std::weak_ptr<tunnel::TunnelHost> host);
  DatagramManager(const DatagramManager&) = delete;
  DatagramManager& operator=(const DatagramManager&) = delete;

  // Vport 0: a random free vport. AddrInUse "the vport is in-use" for a bound vport,
  // AddrInUse "try random-vport failed" when every draw hit a bound vport.
  quil_base::Result<DatagramTunnelGuard> bind(uint16_t vport);
  // The stack's own vports, 1 to 1023: InvalidInput for any other.
  quil_base::Result<DatagramTunnelGuard> bind_reserved(uint16_t vport);
  // Removes a binding; vports below 1024 are kept.
  void unbind(uint16_t vport);
  // Routes a received package to the tunnel bound to its `to_vport`: the tunnel's
  // answer, or ErrorState "no datagram-tunnel bind". `remote` is the container's remote
  // device.
  quil_base::Result<void> on_datagram(const protocol::Datagram& pkg, const DeviceId& remote, bool plaintext) override;

  bool is_bound(uint16_t vport) const;
  const tunnel::DatagramConfig& config() const { return config_; }

 private:
  DatagramManager(std::weak_ptr<DatagramHost> host, tunnel::DatagramConfig config);

  tunnel::DatagramConfig config_;
  mutable std::shared_mutex mu_;
  std::map<uint16_t, std::shared_ptr<DatagramTunnel>> table_;
  std::weak_ptr<DatagramHost> host_;
  // Set when the manager made its own host over the tunnel layer.
  std::shared_ptr<DatagramHost> owned_host_;
};

}  // namespace quil_zav::datagram
