#pragma once
// The NDN channels of one stack: at most one per remote device, made on demand and
// dropped after standing unused for `idle_time`. Binds datagram port 1 and receives the
// control commands on it; takes the tunnel packages 96 to 98 the tunnel layer passes up.
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "quil_zav/datagram/tunnel.h"
#include "quil_zav/ndn/channel/channel.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::ndn::channel {

inline constexpr uint16_t kNdnVport = 1;

class ChannelManager final : public quil_zav::tunnel::ChannelSink,
                             public std::enable_shared_from_this<ChannelManager> {
 public:
  // Binds port 1 (its error is returned) and starts the receive task.
  static Result<std::shared_ptr<ChannelManager>> create(std::weak_ptr<NdnStack> stack);
  // Stops the receive task and unbinds port 1.
  void stop();

  std::shared_ptr<Channel> channel_of(const DeviceId& remote) const;
  // Get-or-create; the tunnel manager's error when the container cannot be made.
  Result<std::shared_ptr<Channel>> create_channel(const protocol::SharedDevice& remote);
  // ChannelSink: NotFound "channel not exists" for a remote without a channel.
  Result<void> on_raw_data(std::span<const uint8_t> data, protocol::PackageCommand cmd,
                           const std::shared_ptr<quil_zav::tunnel::TunnelContainer>& container,
                           const quil_zav::tunnel::DynamicTunnel& via) override;
  void on_tick(uint64_t now);
  void calc_speed(uint64_t now);
  // "ChannelCount: <n>, UploadSessionCount:<u>, DownloadSessionCount:<d>"
  std::string statistic() const;
  // "ChannelManager:{local:<id>}"
  std::string to_string() const;
  size_t channel_count() const;
  // When the entry of `remote` expires (none: in use, or no entry).
  std::optional<uint64_t> expire_at(const DeviceId& remote) const;

 private:
  ChannelManager(std::weak_ptr<NdnStack> stack, datagram::DatagramTunnelGuard tunnel, DeviceId local);
  struct Entry {
    std::optional<uint64_t> expire_at;
    std::shared_ptr<Channel> channel;
    // Keeps the remote's container registered (not recycled) while the channel lives.
    std::optional<quil_zav::tunnel::TunnelGuard> guard;
  };
  static asio::awaitable<void> receive_task(std::weak_ptr<ChannelManager> weak, datagram::DatagramTunnelGuard tunnel,
                                            types::Waiter stop);
  void on_received(const datagram::ReceivedDatagram& datagram);
  std::weak_ptr<NdnStack> stack_;
  datagram::DatagramTunnelGuard tunnel_;
  const DeviceId local_;
  // Locks: `stop_mu_` and `mu_` are never held together. Under `mu_` only the map is
  // changed and a channel's own short calls run (its speed, its session counts);
  // received data, ticks and closes reach the channels after it is released, so nothing
  // is sent under it.
  mutable std::shared_mutex mu_;
  std::map<DeviceId, Entry> channels_;
  std::mutex stop_mu_;
  std::optional<types::WaiterSignal> stop_;
};

}  // namespace quil_zav::ndn::channel
