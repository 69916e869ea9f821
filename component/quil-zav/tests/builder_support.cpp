/*
 * Puts a TestStack into the surroundings that the tunnel and stream builders need: an SN client, a
 * UDP relay in front of its socket and a proxy manager. RouteSide::open wires them and
 * StreamRouteSide::open adds a stream host and manager on top. A called package comes in through
 * the stack's SN hook to the SN client manager, then through called_handoff to the stack's tunnel
 * manager. SnSide borrows the stack by raw pointer, so the stack must outlive its use.
 */
#include "builder_support.h"

#include <fstream>

#include "quil_testing/command.h"
#include "quil_testing/files.h"

namespace builder_test {
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SnCalled;
using tunnel_test::sign_device_body;
using zav_test::Bytes;
using zav_test::endpoint;

std::shared_ptr<snc::call::CallManager> TestSnSeam::call_manager() const { return calls; }

std::shared_ptr<snc::SnCache> TestSnSeam::sn_cache() const { return cache; }

std::vector<DeviceId> TestSnSeam::active_pn_list() const { return active; }

std::vector<DeviceId> TestSnSeam::passive_pn_list() const { return passive; }

SnSide::SnSide(TestStack* s, snc::SnCallConfig call, std::optional<Device> local)
    : s_(s), call_(call), local_(std::move(local)) {}

asio::any_io_executor SnSide::executor() const { return s_->io.get_executor(); }

quil_zav::history::Keystore SnSide::keystore() const { return s_->keystore(); }

Device SnSide::local_device() const { return local_ ? *local_ : s_->device(); }

quil_base::crypto::Signer SnSide::signer() const { return s_->keystore().signer(); }

std::shared_ptr<quil_zav::interface::NetListener> SnSide::net_listener() const { return s_->listener; }

std::shared_ptr<quil_zav::finder::DeviceCache> SnSide::device_cache() const { return s_->device_cache(); }

const snc::SnPingConfig& SnSide::sn_ping_config() const { return ping_; }

const snc::SnCallConfig& SnSide::sn_call_config() const { return call_; }

// Captures a weak pointer, so the callback does not keep this object alive and answers ErrorState
// once it is gone. The call is counted before drop_called is looked at: a dropped call still
// raises handed and reports success, but never reaches the tunnel manager.
snc::SnCalledHandoff SnSide::called_handoff() const {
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

// Needs the object to be owned by a shared_ptr already, because weak_from_this is empty before
// that. The stack's box hook holds the manager strongly.
void SnSide::attach() {
  manager = snc::SnClientManager::make(weak_from_this(), s_->listener, local_device());
  s_->on_sn_box = [m = manager](PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                                const Endpoint& from) { return m->on_udp_package_box(box, iface, from); };
  s_->set_sn_call_manager(manager->call());
}

// Call attach first: the sequence, the cache and the manager itself come from there. The set is
// given to the manager before it starts.
std::shared_ptr<snc::ping::PingClients> SnSide::ping(std::vector<Device> sns) {
  auto set = snc::ping::PingClients::make(std::weak_ptr<snc::SnClientHost>(weak_from_this()), manager->sequence(),
                                          s_->listener, manager->cache(), std::move(sns), local_device());
  manager->reset_ping(set);
  set->start();
  return set;
}

// Gives a signer over a fresh 1536-bit RSA key, or nullopt with the reason in why, which may be
// null, when openssl does not deliver a key or the codec refuses it.
std::optional<quil_base::crypto::Signer> failing_signer(std::string* why) {
  // A folder of this process's own: suites that run side by side share /tmp.
  const quil_testing::TempDir dir("builder_rsa_");
  const std::string der = (dir.path() / "rsa1536.der").string();
  // The shell reports the status of the last command in the pipe, so a failed genrsa shows only
  // through the second openssl finding no key to read.
  if (quil_testing::run("openssl genrsa 1536 2>/dev/null | openssl rsa -outform DER -traditional -out " + der +
                        " 2>/dev/null") != 0) {
    if (why) *why = "needs openssl";
    return std::nullopt;
  }
  std::ifstream in(der, std::ios::binary);
  Bytes raw(std::istreambuf_iterator<char>(in), {});
  // The DER length goes in front as two bytes, high byte first: 1000 bytes give 3 and 232, as 3 *
  // 256 + 232 = 1000.
  Bytes form = {0, uint8_t(raw.size() >> 8), uint8_t(raw.size())};
  form.insert(form.end(), raw.begin(), raw.end());
  auto key = quil_base::crypto::PrivateKey::raw_decode(form);
  if (!key) {
    if (why) *why = "the key codec refuses a 1536-bit key";
    return std::nullopt;
  }
  return quil_base::crypto::Signer(key->first.public_key(), key->first);
}

// Pairs the stack's private key with a signer passed in from outside, so what this keystore signs
// need not match the stack's own key.
ResignedHost::ResignedHost(std::shared_ptr<TestStack> s, quil_base::crypto::Signer signer)
    : s_(std::move(s)), keystore_(s_->keystore().private_key(), std::move(signer), {}) {}

asio::any_io_executor ResignedHost::executor() const { return s_->io.get_executor(); }

quil_zav::history::Keystore ResignedHost::keystore() const { return keystore_; }

std::shared_ptr<quil_zav::finder::DeviceCache> ResignedHost::device_cache() const { return s_->device_cache(); }

std::shared_ptr<quil_zav::interface::NetListener> ResignedHost::net_listener() const { return s_->listener; }

const TunnelConfig& ResignedHost::tunnel_config() const { return s_->tunnel_config(); }

const qt::DatagramConfig& ResignedHost::datagram_config() const { return s_->datagram_config(); }

std::shared_ptr<TunnelManager> ResignedHost::tunnel_manager() const { return manager; }

std::shared_ptr<qt::StreamSeam> ResignedHost::streams() const { return s_->streams(); }

std::shared_ptr<qt::BuilderSeam> ResignedHost::builders() const { return builder_seam; }

std::shared_ptr<qt::DatagramSink> ResignedHost::datagrams() const { return s_->datagrams(); }

std::shared_ptr<qt::ChannelSink> ResignedHost::channels() const { return s_->channels(); }

// The endpoints are part of the signed body, so it is signed again with the stack's key after they
// are replaced.
Device announced(const TestStack& s, std::vector<Endpoint> eps) {
  Device d = s.device();
  d.body->content.mut_endpoints() = std::move(eps);
  return sign_device_body(std::move(d), s.identity().key);
}

void RouteSide::open(std::string_view label, uint32_t seed, bool own_tcp, TunnelConfig tunnel) {
  TestStack::Options options;
  options.tunnel = std::move(tunnel);
  stack = TestStack::open(label, std::move(options));
  inbound = std::make_unique<sim_link::UdpRelay>(stack->udp_endpoint()->port(), seed);
  closed_tcp = std::make_unique<ClosedTcpPort>();
  // Without own_tcp the announced TCP port is not the stack's listener, so a dial to it does not
  // reach this stack.
  const uint16_t tcp_port = own_tcp ? stack->tcp_endpoint()->port() : closed_tcp->port;
  // The UDP port announced is the relay's, which puts the relay in the path of peers that use this
  // device.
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
  // A raw pointer on purpose: use_pn lets the stack hold pn, and a strong pointer back could keep
  // both alive forever.
  TestStack* s = stack.get();
  pn = std::make_shared<ProxyManager>(
      stack->device_cache(), [s](const AckProxy& ack, const DeviceId& from) -> std::optional<quil_base::Result<void>> {
        auto guard = s->manager->container_of(ack.to_peer_id);
        if (!guard) return std::nullopt;
        return (*guard)->on_package(ack, from);
      });
}

// The SN manager stops while the stack it borrows still exists. The null checks allow closing a
// side that was never fully opened.
void RouteSide::close() {
  if (sn && sn->manager) sn->manager->stop();
  if (stack) stack->close();
  inbound.reset();
  closed_tcp.reset();
}

// Null means either no container for the peer or a container without a default tunnel.
DynamicTunnel RouteSide::default_of(const TestStack& peer) const {
  auto guard = stack->manager->container_of(peer.id());
  if (!guard) return nullptr;
  auto t = (*guard)->default_tunnel();
  return t ? *t : nullptr;
}

void RouteSide::use_sn(const DeviceId& sn_id, const Device& sn_device) {
  stack->device_cache()->add(sn_id, sn_device);
  seam->cache->reset_known_sn({sn_id});
}

// On a refused proxy the stack's hook stays as it was.
bool RouteSide::use_pn(const Device& pn_device) {
  if (!pn->add_active_proxy(pn_device)) return false;
  stack->on_pn_box = [pm = pn](PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface>, const Endpoint&) {
    return pm->on_package_box(box);
  };
  return true;
}

// The host and the stream manager refer to each other, so the manager is made from a weak host and
// then set on it.
void StreamRouteSide::open(std::string_view label, uint32_t seed, bool own_tcp, quil_zav::stream::StreamConfig config,
                           TunnelConfig tunnel) {
  RouteSide::open(label, seed, own_tcp, std::move(tunnel));
  host = quil_zav::stream::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(stack.shared()), config, seam);
  streams = quil_zav::stream::StreamManager::create(std::weak_ptr<quil_zav::stream::StreamHost>(host));
  host->set_stream_manager(streams);
  stack->set_streams(streams);
}

// Streams close while the stack still runs, and the stack lets go of the manager before it is
// closed itself.
void StreamRouteSide::close() {
  if (streams) streams->close();
  if (stack) stack->set_streams(nullptr);
  RouteSide::close();
  if (host) host->clear_stream_manager();
  streams.reset();
  host.reset();
}

// Both device arguments come from seen, so they carry the relay's UDP port and the TCP port chosen
// in open.
qb::BuildTunnelParams StreamRouteSide::params(std::vector<DeviceId> sns) const {
  return {seen.desc, std::move(sns), seen};
}

}  // namespace builder_test
