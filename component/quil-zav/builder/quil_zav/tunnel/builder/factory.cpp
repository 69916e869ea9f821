// The builder factory: the tunnel builders a container installs, made through the
// stack's BuilderSeam.
#include "quil_zav/tunnel/builder/accept_tunnel.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/builder/connect_tunnel/builder.h"

namespace quil_zav::tunnel::builder {
namespace builder_factory {
namespace {
// The build procedures run in coroutines that own their builder.
asio::awaitable<void> run_connect(std::shared_ptr<connect_tunnel::ConnectTunnelBuilder> b) { co_await b->build(); }
asio::awaitable<void> run_accept(std::shared_ptr<AcceptTunnelBuilder> b, protocol::PackageBox caller,
                                 std::vector<DeviceId> pns) {
  co_await b->build(std::move(caller), std::move(pns));
}

class TunnelBuilderSeam final : public BuilderSeam {
 public:
  TunnelBuilderSeam(std::weak_ptr<TunnelHost> host, std::shared_ptr<BuilderSnSeam> sn)
      : host_(std::move(host)), sn_(std::move(sn)) {}

  BuilderSlot connect_tunnel(const std::shared_ptr<TunnelContainer>& container, BuildTunnelParams params) override {
    auto b = connect_tunnel::ConnectTunnelBuilder::create(host_, sn_, container, std::move(params));
    return BuilderSlot{BuilderKind::ConnectTunnel, b, b, [b]() { return run_connect(b); }};
  }
  BuilderSlot accept_tunnel(const std::shared_ptr<TunnelContainer>& container, TempSeq sequence,
                            protocol::PackageBox caller, std::vector<DeviceId> active_pn_list) override {
    auto b = AcceptTunnelBuilder::create(host_, sn_, container, sequence);
    return BuilderSlot{BuilderKind::AcceptTunnel, b, nullptr,
                       [b, caller = std::move(caller), pns = std::move(active_pn_list)]() {
                         return run_accept(b, caller, pns);
                       }};
  }

 private:
  std::weak_ptr<TunnelHost> host_;
  std::shared_ptr<BuilderSnSeam> sn_;
};
}  // namespace
}  // namespace builder_factory

std::shared_ptr<BuilderSeam> make_builder_seam(std::weak_ptr<TunnelHost> host, std::shared_ptr<BuilderSnSeam> sn) {
  return std::make_shared<builder_factory::TunnelBuilderSeam>(std::move(host), std::move(sn));
}

}  // namespace quil_zav::tunnel::builder
