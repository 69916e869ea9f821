#pragma once
// What the tunnel builder tests share beside tests/tunnel_support.h:
//  - TestSnSeam: the SN and PN clients as the builders see them, holding only what a
//    test gives (a call manager, an SN cache, the local device, PN lists);
//  - SnSide: the SN client of a test stack (the host an SN client manager or a call
//    manager needs, made of the stack's identity, listener and caches); an accepted
//    SnCalled is opened and handed to the stack's tunnel manager, as the stack does;
//  - RouteSide: one of two stacks that cannot reach each other directly (what each
//    announces goes through a UdpRelay a test partitions), with SN and PN clients;
//  - a failing signer (an RSA key of a size signatures do not support), for the paths
//    that must never send an unsigned Exchange, and a test host that gives a stack's
//    tunnel layer a key store signing with it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_pn.h"
#include "quil_zav/pn/client/manager.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/sn/client/ping/clients.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/builder/common.h"
#include "sim_link.h"
#include "tunnel_support.h"

namespace builder_test {

using quil_zav::protocol::Endpoint;
namespace qt = tunnel_test::qt;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using tunnel_test::DynamicTunnel;
using tunnel_test::StackHandle;
using tunnel_test::TestStack;
using tunnel_test::TunnelConfig;
using tunnel_test::TunnelManager;
namespace qb = quil_zav::tunnel::builder;
namespace snc = quil_zav::sn::client;
using quil_zav::pn::client::ProxyManager;

// The SN and PN clients as the builders see them: only what a test gives.
struct TestSnSeam : qb::BuilderSnSeam {
  std::shared_ptr<snc::call::CallManager> calls;
  std::shared_ptr<snc::SnCache> cache = std::make_shared<snc::SnCache>();
  Device local;
  std::vector<DeviceId> active, passive;
  explicit TestSnSeam(Device d) : local(std::move(d)) {}
  std::shared_ptr<snc::call::CallManager> call_manager() const override;
  std::shared_ptr<snc::SnCache> sn_cache() const override;
  Device local_device() const override { return local; }
  std::vector<DeviceId> active_pn_list() const override;
  std::vector<DeviceId> passive_pn_list() const override;
};

// The SN client of a test stack. `local` replaces the device the stack announces to
// SNs (the stack's own by default).
class SnSide : public snc::SnClientHost, public std::enable_shared_from_this<SnSide> {
 public:
  explicit SnSide(TestStack* s, snc::SnCallConfig call = {}, std::optional<Device> local = std::nullopt);

  asio::any_io_executor executor() const override;
  quil_zav::history::Keystore keystore() const override;
  DeviceId local_device_id() const override { return s_->id(); }
  Device local_device() const override;
  quil_base::crypto::Signer signer() const override;
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override;
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override;
  const snc::SnPingConfig& sn_ping_config() const override;
  const snc::SnCallConfig& sn_call_config() const override;
  snc::SnCalledHandoff called_handoff() const override;

  // Wires an SN client manager into the stack: SN boxes go to it, reverse connects use
  // its calls.
  void attach();
  // A ping set of the attached manager towards `sns`, started (the caller waits for
  // `is_online`, moving a manual clock if one is set).
  std::shared_ptr<snc::ping::PingClients> ping(std::vector<Device> sns);

  std::shared_ptr<snc::SnClientManager> manager;
  mutable std::atomic<int> handed{0};
  // Accept the SnCalled but never act on it: the callee that does not connect back.
  std::atomic<bool> drop_called{false};
  snc::SnPingConfig ping_;

 private:
  TestStack* s_;
  snc::SnCallConfig call_;
  std::optional<Device> local_;
};

// A signer whose every signature fails: an RSA key of 1536 bits, which the signature
// forms do not take. Empty (with the reason) where openssl or the key codec is missing.
std::optional<quil_base::crypto::Signer> failing_signer(std::string* why = nullptr);

// A test stack's tunnel layer as seen through another key store: every call goes to
// the stack but `keystore()`, which holds the stack's private key and `signer`. A
// tunnel manager made over it gives its containers (and their builders) that key store.
class ResignedHost : public qt::TunnelHost {
 public:
  ResignedHost(std::shared_ptr<TestStack> s, quil_base::crypto::Signer signer);
  asio::any_io_executor executor() const override;
  DeviceId local_device_id() const override { return s_->id(); }
  Device local_device() const override { return s_->device(); }
  quil_zav::history::Keystore keystore() const override;
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override;
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override;
  const TunnelConfig& tunnel_config() const override;
  const qt::DatagramConfig& datagram_config() const override;
  std::shared_ptr<TunnelManager> tunnel_manager() const override;
  std::shared_ptr<qt::StreamSeam> streams() const override;
  std::shared_ptr<qt::BuilderSeam> builders() const override;
  std::shared_ptr<qt::DatagramSink> datagrams() const override;
  std::shared_ptr<qt::ChannelSink> channels() const override;

  std::shared_ptr<TunnelManager> manager;
  std::shared_ptr<qt::BuilderSeam> builder_seam;

 private:
  std::shared_ptr<TestStack> s_;
  quil_zav::history::Keystore keystore_;
};

// A TCP port on 127.0.0.1 that refuses every connect: bound, never listening.
struct ClosedTcpPort : iface_test::HeldLoopbackPort {
  ClosedTcpPort() : HeldLoopbackPort(SOCK_STREAM) {}
};

// `s`'s device as it announces itself here: `eps` in place of its bound endpoints.
Device announced(const TestStack& s, std::vector<Endpoint> eps);

// One side of a route test: a stack; what it announces instead of its bound endpoints (a
// UDP relay towards it that a test may partition, a TCP port that refuses); its SN
// client and its builders' view of the SN and PN clients (the real builders); its PN
// client (`use_pn` routes the stack's PN boxes to it).
struct RouteSide {
  StackHandle stack;
  // Where the other side's datagrams to this one go: forwards to the stack's UDP port.
  std::unique_ptr<sim_link::UdpRelay> inbound;
  // Where the other side's TCP connects go.
  std::unique_ptr<ClosedTcpPort> closed_tcp;
  Device seen;
  std::shared_ptr<SnSide> sn;
  std::shared_ptr<TestSnSeam> seam;
  std::shared_ptr<ProxyManager> pn;

  // `own_tcp`: the stack announces its own TCP listener (others may connect to it) in
  // place of the refusing port. `tunnel`: the stack's tunnel group.
  void open(std::string_view label, uint32_t seed, bool own_tcp = false, TunnelConfig tunnel = {});
  void close();
  // The container's default tunnel, if Active.
  DynamicTunnel default_of(const TestStack& peer) const;
  // The SN of `sn_device` is known (cached, and the one SN of the SN cache).
  void use_sn(const DeviceId& sn_id, const Device& sn_device);
  // The PN of `pn_device` is an active proxy of the PN client (and cached); the stack's
  // PN boxes go to that client. False when the client refuses the device.
  bool use_pn(const Device& pn_device);
};

// A route side with the stream layer: a stream host over the stack whose SN seam is the
// builders' (so the stream builders call through the side's SN and PN clients), and the
// real stream manager as the stack's stream seam. `close` ends the streams first.
struct StreamRouteSide : RouteSide {
  std::shared_ptr<quil_zav::stream::BasicStreamHost> host;
  std::shared_ptr<quil_zav::stream::StreamManager> streams;

  void open(std::string_view label, uint32_t seed, bool own_tcp = false, quil_zav::stream::StreamConfig config = {},
            TunnelConfig tunnel = {});
  void close();
  // What a connect to this side gives the builders: the device as announced, the SNs.
  qb::BuildTunnelParams params(std::vector<DeviceId> sns) const;
};

}  // namespace builder_test
