#pragma once
// `ConnectTunnelBuilder`: the active half of tunnel establishment. Its build, run once:
// direct tunnels to the remote's static or mapped WAN endpoints when its device is
// known; else a call through the SN nearest to the remote, carrying the first box, for
// at most sn_call_wait; then the rest of sn_call_wait from the builder's start; then,
// when the nearest SN's wait passed, the remote's endpoints once more (all of them) and a
// call through the other SNs. The builder never decides success: its state follows the
// container through the watcher, and the container's build timeout ends a build that
// gets nowhere. Every SN call stops when the builder leaves Connecting.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/host.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {
class TunnelContainer;
}

namespace quil_zav::tunnel::builder::connect_tunnel {

class ConnectTunnelBuilder final : public TunnelBuilder,
                                   public SnCalledHandler,
                                   public std::enable_shared_from_this<ConnectTunnelBuilder> {
 public:
  // Connecting; the sequence comes from the container's generator, `start_at` is now.
  static std::shared_ptr<ConnectTunnelBuilder> create(std::weak_ptr<TunnelHost> host,
                                                      std::shared_ptr<BuilderSnSeam> sn,
                                                      std::shared_ptr<TunnelContainer> container,
                                                      BuildTunnelParams params);
  ~ConnectTunnelBuilder() override;

  // The build procedure; spawned once by the container.
  asio::awaitable<void> build();

  // The first box: [Exchange (signed), SynTunnel] under a new key, [SynTunnel] under a
  // confirmed one. A signing failure is the error: no unsigned Exchange is ever sent.
  Result<PackageBox> first_box(const Device& local_device) const;

  // One SN call (through `sn_list`) that ends Interrupted "canceled" once the builder
  // leaves Connecting; the call runs in its own task and goes on when this await is
  // dropped.
  asio::awaitable<Result<void>> call_sn_attempt(std::vector<DeviceId> sn_list,
                                                std::shared_ptr<const PackageBox> first_box);
  // The calls themselves: one session per SN; each SN answer (a verified device of the
  // remote) starts proxy attempts and a second-pass exploration of its endpoints.
  // Success when at least one SN answered, Failed "all failed" otherwise.
  asio::awaitable<Result<void>> call_sn_inner(std::vector<DeviceId> sn_list,
                                              std::shared_ptr<const PackageBox> first_box);

  // TunnelBuilder
  Result<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override { return cell_->state(); }
  asio::awaitable<Result<void>> wait_establish() override { return BuilderStateCell::wait_establish(cell_); }
  // "ConnectTunnelBuilder{tunnel:<container>}"
  std::string to_string() const override { return cell_->display(); }

  // SnCalledHandler: prepares the proxy builder in a task; never waits.
  Result<void> on_sn_called(const protocol::SnCalled& called) override;

  const std::shared_ptr<BuilderStateCell>& cell() const { return cell_; }
  const BuildTunnelParams& params() const { return params_; }
  const std::shared_ptr<TunnelContainer>& container() const { return container_; }
  // Node time at creation.
  uint64_t start_at() const { return start_at_; }
  // How many times the build has run its steps (for tests: never more than once).
  uint32_t build_count() const { return build_count_.load(); }

  ConnectTunnelBuilder(std::weak_ptr<TunnelHost> host, std::shared_ptr<BuilderSnSeam> sn,
                       std::shared_ptr<TunnelContainer> container, BuildTunnelParams params);

 private:
  // The remote's device: the device cache's, else the parameters'; nothing that is not
  // the remote's verified device.
  std::optional<Device> remote_device() const;
  // Endpoints of `device` to explore; the pass's first-box actions are dropped.
  size_t explore(const Device& device, const PackageBox& first_box, bool static_wan_only) const;
  // The proxy attempts that an SN answer (with the remote's device) starts.
  asio::awaitable<void> proxy_attempts(const Device& remote, std::shared_ptr<const PackageBox> first_box);

  const BuildTunnelParams params_;
  const uint64_t start_at_;
  const quil_base::async::MonoTime start_mono_;
  const std::shared_ptr<BuilderStateCell> cell_;
  const std::weak_ptr<TunnelHost> host_;
  const std::shared_ptr<BuilderSnSeam> sn_;
  const std::shared_ptr<TunnelContainer> container_;
  const TempSeq sequence_;
  std::atomic<uint32_t> build_count_{0};
};

}  // namespace quil_zav::tunnel::builder::connect_tunnel
