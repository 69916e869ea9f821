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
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_pn.h"
#include "quil_testing/command.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/sn/client/ping/clients.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/pn/client/manager.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/manager.h"
#include "sim_link.h"
#include "tunnel_support.h"

namespace builder_test {

using namespace tunnel_test;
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
  std::shared_ptr<snc::call::CallManager> call_manager() const override { return calls; }
  std::shared_ptr<snc::SnCache> sn_cache() const override { return cache; }
  Device local_device() const override { return local; }
  std::vector<DeviceId> active_pn_list() const override { return active; }
  std::vector<DeviceId> passive_pn_list() const override { return passive; }
};

// The SN client of a test stack. `local` replaces the device the stack announces to
// SNs (the stack's own by default).
class SnSide : public snc::SnClientHost, public std::enable_shared_from_this<SnSide> {
 public:
  explicit SnSide(TestStack* s, snc::SnCallConfig call = {}, std::optional<Device> local = std::nullopt)
      : s_(s), call_(call), local_(std::move(local)) {}

  asio::any_io_executor executor() const override { return s_->io.get_executor(); }
  quil_zav::history::Keystore keystore() const override { return s_->keystore(); }
  DeviceId local_device_id() const override { return s_->id(); }
  Device local_device() const override { return local_ ? *local_ : s_->device(); }
  quil_base::crypto::Signer signer() const override { return s_->keystore().signer(); }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return s_->listener; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return s_->device_cache(); }
  const snc::SnPingConfig& sn_ping_config() const override { return ping_; }
  const snc::SnCallConfig& sn_call_config() const override { return call_; }
  snc::SnCalledHandoff called_handoff() const override {
    return [w = weak_from_this()](const SnCalled& called, const PackageBox&) -> quil_base::Result<void> {
      auto self = w.lock();
      if (!self) return quil_base::err(quil_base::ErrorCode::ErrorState, "closed");
      self->handed++;
      if (self->drop_called) return {};
      auto opened = snc::call::open_called_payload(called, self->s_->keystore(), self->s_->id());
      if (!opened) return std::unexpected(opened.error());
      return self->s_->manager->on_called(called, *opened);
    };
  }

  // Wires an SN client manager into the stack: SN boxes go to it, reverse connects use
  // its calls.
  void attach() {
    manager = snc::SnClientManager::make(weak_from_this(), s_->listener, local_device());
    s_->on_sn_box = [m = manager](PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                                  const Endpoint& from) { return m->on_udp_package_box(box, iface, from); };
    s_->set_sn_call_manager(manager->call());
  }
  // A ping set of the attached manager towards `sns`, started (the caller waits for
  // `is_online`, moving a manual clock if one is set).
  std::shared_ptr<snc::ping::PingClients> ping(std::vector<Device> sns) {
    auto set = snc::ping::PingClients::make(std::weak_ptr<snc::SnClientHost>(weak_from_this()), manager->sequence(),
                                            s_->listener, manager->cache(), std::move(sns), local_device());
    manager->reset_ping(set);
    set->start();
    return set;
  }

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
inline std::optional<quil_base::crypto::Signer> failing_signer(std::string* why = nullptr) {
  const std::string der = ::testing::TempDir() + "/builder_rsa1536.der";
  if (quil_testing::run("openssl genrsa 1536 2>/dev/null | openssl rsa -outform DER -traditional -out " + der +
                        " 2>/dev/null") != 0) {
    if (why) *why = "needs openssl";
    return std::nullopt;
  }
  std::ifstream in(der, std::ios::binary);
  Bytes raw(std::istreambuf_iterator<char>(in), {});
  Bytes form = {0, uint8_t(raw.size() >> 8), uint8_t(raw.size())};
  form.insert(form.end(), raw.begin(), raw.end());
  auto key = quil_base::crypto::PrivateKey::raw_decode(form);
  if (!key) {
    if (why) *why = "the key codec refuses a 1536-bit key";
    return std::nullopt;
  }
  return quil_base::crypto::Signer(key->first.public_key(), key->first);
}

// A test stack's tunnel layer as seen through another key store: every call goes to
// the stack but `keystore()`, which holds the stack's private key and `signer`. A
// tunnel manager made over it gives its containers (and their builders) that key store.
class ResignedHost : public qt::TunnelHost {
 public:
  ResignedHost(std::shared_ptr<TestStack> s, quil_base::crypto::Signer signer)
      : s_(std::move(s)), keystore_(s_->keystore().private_key(), std::move(signer), {}) {}
  asio::any_io_executor executor() const override { return s_->io.get_executor(); }
  DeviceId local_device_id() const override { return s_->id(); }
  Device local_device() const override { return s_->device(); }
  quil_zav::history::Keystore keystore() const override { return keystore_; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return s_->device_cache(); }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return s_->listener; }
  const TunnelConfig& tunnel_config() const override { return s_->tunnel_config(); }
  const qt::DatagramConfig& datagram_config() const override { return s_->datagram_config(); }
  std::shared_ptr<TunnelManager> tunnel_manager() const override { return manager; }
  std::shared_ptr<qt::StreamSeam> streams() const override { return s_->streams(); }
  std::shared_ptr<qt::BuilderSeam> builders() const override { return builder_seam; }
  std::shared_ptr<qt::DatagramSink> datagrams() const override { return s_->datagrams(); }
  std::shared_ptr<qt::ChannelSink> channels() const override { return s_->channels(); }

  std::shared_ptr<TunnelManager> manager;
  std::shared_ptr<qt::BuilderSeam> builder_seam;

 private:
  std::shared_ptr<TestStack> s_;
  quil_zav::history::Keystore keystore_;
};

// A TCP port on 127.0.0.1 that refuses every connect: bound, never listening.
struct ClosedTcpPort {
  uint16_t port = 0;
  int fd = iface_test::bound_loopback_socket(SOCK_STREAM, port);
  ClosedTcpPort() = default;
  ~ClosedTcpPort() { ::close(fd); }
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
};

// `s`'s device as it announces itself here: `eps` in place of its bound endpoints.
inline Device announced(const TestStack& s, std::vector<Endpoint> eps) {
  Device d = s.device();
  d.body->content.mut_endpoints() = std::move(eps);
  return sign_device_body(std::move(d), s.identity().key);
}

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
  // place of the refusing port.
  void open(std::string_view label, uint32_t seed, bool own_tcp = false) {
    stack = TestStack::open(label);
    inbound = std::make_unique<sim_link::UdpRelay>(stack->udp_endpoint()->port(), seed);
    closed_tcp = std::make_unique<ClosedTcpPort>();
    const uint16_t tcp_port = own_tcp ? stack->tcp_endpoint()->port() : closed_tcp->port;
    seen = announced(*stack, {endpoint("L4udp127.0.0.1:" + std::to_string(inbound->a_port())),
                              endpoint("L4tcp127.0.0.1:" + std::to_string(tcp_port))});
    sn = std::make_shared<SnSide>(stack.get(), quil_zav::sn::client::SnCallConfig{}, seen);
    sn->attach();
    seam = std::make_shared<TestSnSeam>(seen);
    seam->calls = sn->manager->call();
    seam->cache = sn->manager->cache();
    stack->set_builders(qb::make_builder_seam(stack.shared(), seam));
    // A proxy interface must know its outer endpoint.
    stack->udp_interface()->update_outer(*stack->udp_endpoint());
    TestStack* s = stack.get();
    pn = std::make_shared<ProxyManager>(stack->device_cache(),
                                        [s](const AckProxy& ack, const DeviceId& from)
                                            -> std::optional<quil_base::Result<void>> {
                                          auto guard = s->manager->container_of(ack.to_peer_id);
                                          if (!guard) return std::nullopt;
                                          return (*guard)->on_package(ack, from);
                                        });
  }
  void close() {
    if (sn && sn->manager) sn->manager->stop();
    if (stack) stack->close();
    inbound.reset();
    closed_tcp.reset();
  }
  // The container's default tunnel, if Active.
  DynamicTunnel default_of(const TestStack& peer) const {
    auto guard = stack->manager->container_of(peer.id());
    if (!guard) return nullptr;
    auto t = (*guard)->default_tunnel();
    return t ? *t : nullptr;
  }
  // The SN of `sn_device` is known (cached, and the one SN of the SN cache).
  void use_sn(const DeviceId& sn_id, const Device& sn_device) {
    stack->device_cache()->add(sn_id, sn_device);
    seam->cache->reset_known_sn({sn_id});
  }
  // The PN of `pn_device` is an active proxy of the PN client (and cached); the stack's
  // PN boxes go to that client. False when the client refuses the device.
  bool use_pn(const Device& pn_device) {
    if (!pn->add_active_proxy(pn_device)) return false;
    stack->on_pn_box = [pm = pn](PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface>,
                                 const Endpoint&) { return pm->on_package_box(box); };
    return true;
  }
};

// A route side with the stream layer: a stream host over the stack whose SN seam is the
// builders' (so the stream builders call through the side's SN and PN clients), and the
// real stream manager as the stack's stream seam. `close` ends the streams first.
struct StreamRouteSide : RouteSide {
  std::shared_ptr<quil_zav::stream::BasicStreamHost> host;
  std::shared_ptr<quil_zav::stream::StreamManager> streams;

  void open(std::string_view label, uint32_t seed, bool own_tcp = false,
            quil_zav::stream::StreamConfig config = {}) {
    RouteSide::open(label, seed, own_tcp);
    host = quil_zav::stream::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(stack.shared()), config, seam);
    streams = quil_zav::stream::StreamManager::create(std::weak_ptr<quil_zav::stream::StreamHost>(host));
    host->set_stream_manager(streams);
    stack->set_streams(streams);
  }
  void close() {
    if (streams) streams->close();
    if (stack) stack->set_streams(nullptr);
    RouteSide::close();
    if (host) host->clear_stream_manager();
    streams.reset();
    host.reset();
  }
  // What a connect to this side gives the builders: the device as announced, the SNs.
  qb::BuildTunnelParams params(std::vector<DeviceId> sns) const { return {seen.desc, std::move(sns), seen}; }
};

}  // namespace builder_test
