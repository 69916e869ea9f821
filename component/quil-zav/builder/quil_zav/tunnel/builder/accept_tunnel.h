#pragma once
// `AcceptTunnelBuilder`: the passive half of tunnel establishment. An SN forwarded a
// remote's call whose payload is the remote's first box (SynTunnel, behind an Exchange
// for a new key); the build answers on every path at once: its own SynTunnel (the
// caller's sequence, send time 0, no Exchange: the caller holds the key) on new UDP
// tunnels to the caller's UDP endpoints, TCP connects to the caller's TCP endpoints,
// then proxy attempts through the caller's active PNs and the local passive PNs. The
// state follows the container through the watcher.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/host.h"

namespace quil_zav::tunnel {
class TunnelContainer;
}

namespace quil_zav::tunnel::builder {

class AcceptTunnelBuilder final : public TunnelBuilder, public std::enable_shared_from_this<AcceptTunnelBuilder> {
 public:
  // Connecting; `sequence` is the caller's SynTunnel sequence.
  static std::shared_ptr<AcceptTunnelBuilder> create(std::weak_ptr<TunnelHost> host,
                                                     std::shared_ptr<BuilderSnSeam> sn,
                                                     std::shared_ptr<TunnelContainer> container, TempSeq sequence);
  ~AcceptTunnelBuilder() override;

  // Runs once. A caller box without a SynTunnel, or whose SynTunnel device is not the
  // box's remote, ends it without effect. A caller device without a verified body has
  // no endpoints to answer on (only the PNs are tried); at most kMaxCallerPns of the
  // caller's PNs are tried.
  asio::awaitable<void> build(PackageBox caller, std::vector<DeviceId> active_pn_list);

  // The answering box: the caller's key, one SynTunnel.
  Result<PackageBox> first_box(const PackageBox& caller, const Device& local_device) const;

  // TunnelBuilder
  Result<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) override;
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override { return cell_->state(); }
  asio::awaitable<Result<void>> wait_establish() override { return BuilderStateCell::wait_establish(cell_); }
  // "AcceptTunnelBuilder{tunnel:<container>}"
  std::string to_string() const override { return cell_->display(); }

  const std::shared_ptr<BuilderStateCell>& cell() const { return cell_; }
  const std::shared_ptr<TunnelContainer>& container() const { return container_; }

  AcceptTunnelBuilder(std::weak_ptr<TunnelHost> host, std::shared_ptr<BuilderSnSeam> sn,
                      std::shared_ptr<TunnelContainer> container, TempSeq sequence);

 private:
  const std::shared_ptr<BuilderStateCell> cell_;
  const std::weak_ptr<TunnelHost> host_;
  const std::shared_ptr<BuilderSnSeam> sn_;
  const std::shared_ptr<TunnelContainer> container_;
  const TempSeq sequence_;
};

}  // namespace quil_zav::tunnel::builder
