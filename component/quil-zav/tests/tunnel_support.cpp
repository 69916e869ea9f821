/*
 * Builds in-process stacks that talk over loopback, along with the fakes that record what the
 * tunnel layer passes on. Traffic enters through the listener's callbacks, has its key stored if
 * an Exchange leads, and goes to an SN or PN hook or to the tunnel manager, which reaches the
 * later layers through replaceable seams. Test threads and the io thread share the recorders,
 * seams and error list, so each of these has its own mutex. A stack is opened in two steps,
 * construction then start, and its owning handle closes it from the owner's thread.
 */
#include "tunnel_support.h"

#include <algorithm>
#include <asio/detached.hpp>

#include "quil_base/base/time.h"

namespace tunnel_test {
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::SynProxy;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::sign_package;
using zav_test::endpoint;

// Leaves the counted boxes in the list and takes out only markers. With two boxes already there,
// the marker makes three, the erase brings it back to two, and a second call returns two again,
// not zero.
size_t boxes_after_marker(FakeHost& peer, quil_zav::interface::UdpInterface& from, const Endpoint& to,
                          const DeviceId& peer_id, const SessionKey& key) {
  constexpr uint16_t kMarkerPort = 999;
  Datagram d;
  d.to_vport = kMarkerPort;
  d.data.data = {0xee};
  PackageBox box(peer_id, key);
  box.push(std::move(d));
  EXPECT_TRUE(from.send_box_to({}, box, to).has_value());
  // Any Datagram to port 999 in a box makes the whole box a marker, so a test's own traffic must
  // not use that port or it would be erased uncounted.
  auto is_marker = [](const FakeHost::UdpBox& u) {
    for (const auto& p : u.box.packages())
      if (p.is<Datagram>() && p.as_ref<Datagram>().to_vport == kMarkerPort) return true;
    return false;
  };
  // A timeout is reported as a test failure but does not leave the function, so the count returned
  // after one proves nothing about what was sent.
  EXPECT_TRUE(peer.wait_for([&] { return std::any_of(peer.udp_boxes.begin(), peer.udp_boxes.end(), is_marker); }))
      << "the marker never came";
  std::lock_guard l(peer.mu);
  std::erase_if(peer.udp_boxes, is_marker);
  return peer.udp_boxes.size();
}

// The clock stays where it is when the wait fails, so a hang is not hidden by a jump in time.
bool advance_when_due(quil_base::base::ManualClock& clock, std::chrono::nanoseconds d) {
  return clock.wait_deadline(d) && clock.advance_and_wake(d);
}

// The signature covers the body hash as it is now, so finish every change to the body before
// calling this. Signatures the device already had are dropped.
Device sign_device_body(Device d, const quil_base::crypto::PrivateKey& key) {
  auto h = d.body->body_hash().value();
  d.signs = {};
  d.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

Device with_update_time(Device d, const quil_base::crypto::PrivateKey& key, uint64_t t) {
  d.body->update_time = t;
  return sign_device_body(std::move(d), key);
}

// The shared device is made after the new signature, and the identity's own shared copy is
// replaced too, so both members show the same update time.
SilentPeer SilentPeer::make(std::string_view label, uint64_t update_time) {
  auto id = Identity::make(label, quil_base::crypto::PrivateKey::generate_secp256k1());
  id.device = with_update_time(id.device, id.key, update_time);
  auto shared = SharedDevice::make(id.device).value();
  id.shared = shared;
  return SilentPeer{std::move(id), std::move(shared)};
}

qt::builder::TunnelBuilderState FakeBuilder::state() const { return state_.load(); }

// Does not wait in spite of its interface: it reads the state once when the coroutine runs, and
// anything but Establish, including the initial Connecting, gives an error. A test that wants
// success must call set_state first.
asio::awaitable<quil_base::Result<void>> FakeBuilder::wait_establish() {
  if (state_.load() == qt::builder::TunnelBuilderState::Establish) co_return quil_base::Result<void>{};
  co_return quil_base::err(quil_base::ErrorCode::Failed, "builder failed");
}

std::string FakeBuilder::to_string() const {
  return std::string(qt::to_string(kind_)) + "{seq:" + std::to_string(seq_.value) + "}";
}

quil_base::Result<void> FakeBuilder::on_ack_proxy(const AckProxy& ack, const DeviceId& proxy) {
  std::lock_guard l(mu);
  ack_proxies.emplace_back(ack, proxy);
  return {};
}

quil_base::Result<void> FakeBuilder::on_sn_called(const SnCalled& called) {
  std::lock_guard l(mu);
  sn_calls.push_back(called);
  return {};
}

// An asio awaitable starts only when awaited or spawned, so `builds` counts procedures that really
// ran, not slots that were made. The by-value pointer lives in the coroutine frame and keeps the
// builder alive until then.
asio::awaitable<void> fake_build(std::shared_ptr<FakeBuilder> b) {
  ++b->builds;
  co_return;
}

// The builder appears a second time in the slot only if its kind is a connect kind; for accept
// kinds that field is null.
BuilderSlot fake_slot(const std::shared_ptr<FakeBuilder>& b) {
  BuilderSlot slot{b->kind(), b, qt::is_connect_builder(b->kind()) ? b : nullptr, {}};
  slot.build = [b] { return fake_build(b); };
  return slot;
}

// Every connect builder gets sequence 1, so tell them apart by their position in `connects`, not
// by sequence.
BuilderSlot BuilderRecorder::connect_tunnel(const std::shared_ptr<TunnelContainer>&,
                                            qt::builder::BuildTunnelParams params) {
  auto b = std::make_shared<FakeBuilder>(BuilderKind::ConnectTunnel, TempSeq(1));
  std::lock_guard l(mu);
  connects.emplace_back(b, std::move(params));
  return fake_slot(b);
}

BuilderSlot BuilderRecorder::accept_tunnel(const std::shared_ptr<TunnelContainer>&, TempSeq sequence, PackageBox caller,
                                           std::vector<DeviceId> active_pn_list) {
  auto b = std::make_shared<FakeBuilder>(BuilderKind::AcceptTunnel, sequence);
  std::lock_guard l(mu);
  accepts.push_back(Accept{b, sequence, std::move(caller), std::move(active_pn_list)});
  return fake_slot(b);
}

size_t BuilderRecorder::connect_count() const {
  std::lock_guard l(mu);
  return connects.size();
}

size_t BuilderRecorder::accept_count() const {
  std::lock_guard l(mu);
  return accepts.size();
}

// The package is recorded before `fail` is looked at, so refused calls count in session_data_count
// as well. The payload is not kept.
Result StreamRecorder::on_session_data(const std::shared_ptr<TunnelContainer>&, const SessionData& pkg,
                                       const DynamicTunnel& via) {
  std::lock_guard l(mu);
  session_data.emplace_back(pkg.clone_without_payload(), via);
  return fail ? quil_base::err(quil_base::ErrorCode::Failed, "stream refused") : Result{};
}

Result StreamRecorder::on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&, const TcpSynConnection& pkg,
                                             const DynamicTunnel&) {
  std::lock_guard l(mu);
  tcp_syn.push_back(pkg.sequence);
  return {};
}

// Syns that arrive with an accepted interface go to a list of their own, so a test can tell them
// from those that came over a tunnel.
Result StreamRecorder::on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&, const TcpSynConnection& pkg,
                                             std::shared_ptr<quil_zav::interface::AcceptInterface>) {
  std::lock_guard l(mu);
  tcp_syn_with_interface.push_back(pkg.sequence);
  return {};
}

Result StreamRecorder::on_tcp_ack_connection(const std::shared_ptr<TunnelContainer>&, const TcpAckConnection& pkg,
                                             std::shared_ptr<quil_zav::interface::AcceptInterface>) {
  std::lock_guard l(mu);
  tcp_ack_with_interface.push_back(pkg.sequence);
  return {};
}

// Matches on the sequence alone and ignores the device. The entry stays in `accepting`, so asking
// again yields the same builder.
std::optional<StreamRecorder::AcceptStream> StreamRecorder::accept_stream_builder(const DeviceId&, TempSeq sequence) {
  std::lock_guard l(mu);
  auto it = accepting.find(sequence.value);
  if (it == accepting.end()) return std::nullopt;
  auto b = it->second;
  // The callback runs after this method has released `mu`, so it locks again; calling it with `mu`
  // held would deadlock. It keeps the builder alive but holds the recorder by plain pointer, so
  // the recorder must outlive it.
  return AcceptStream{b, [this, b](const SnCalled& c, const PackageBox&) {
                        std::lock_guard l2(mu);
                        called.emplace_back(b, c);
                      }};
}

// Offering a sequence a second time replaces the builder offered before.
std::shared_ptr<FakeBuilder> StreamRecorder::offer_accept(uint32_t sequence) {
  auto b = std::make_shared<FakeBuilder>(BuilderKind::AcceptStream, TempSeq(sequence));
  std::lock_guard l(mu);
  accepting[sequence] = b;
  return b;
}

size_t StreamRecorder::session_data_count() const {
  std::lock_guard l(mu);
  return session_data.size();
}

Result DatagramRecorder::on_datagram(const Datagram& pkg, const DeviceId& remote, bool plaintext) {
  std::lock_guard l(mu);
  received.push_back({pkg, remote, plaintext});
  return {};
}

size_t DatagramRecorder::count() const {
  std::lock_guard l(mu);
  return received.size();
}

Result ChannelRecorder::on_raw_data(std::span<const uint8_t> data, PackageCommand cmd,
                                    const std::shared_ptr<TunnelContainer>&, const DynamicTunnel&) {
  std::lock_guard l(mu);
  // The span only views the caller's memory, so the bytes are copied for later checks.
  received.emplace_back(cmd, Bytes(data.begin(), data.end()));
  return {};
}

DatagramManagerSink::DatagramManagerSink(std::shared_ptr<quil_zav::datagram::DatagramManager> m)
    : manager(std::move(m)) {}

Result DatagramManagerSink::on_datagram(const Datagram& pkg, const DeviceId& remote, bool plaintext) {
  return manager->on_datagram(pkg, remote, plaintext);
}

StackHandle::StackHandle(std::shared_ptr<TestStack> s) : s_(std::move(s)) {}

StackHandle TestStack::open(std::string_view label) { return open(label, Options()); }

StackHandle TestStack::open(std::string_view label, Options options) {
  // The constructor is private, which rules out make_shared. The shared_ptr must exist before
  // start, because start calls shared_from_this. If start throws, the destructor still runs close,
  // which is why close tests for a null manager and listener.
  auto s = std::shared_ptr<TestStack>(new TestStack(label, options));
  s->start();
  return StackHandle(std::move(s));
}

void TestStack::close() {
  // Only the first call does the work. A second call made meanwhile returns at once, without
  // waiting for the first to finish.
  if (closed_.exchange(true)) return;
  if (manager) manager->stop();
  if (listener) listener->stop();
  // This first release happens while the io thread still runs; the one after the join catches
  // containers that thread may have made in between.
  if (manager) manager->release_all();
  work_.reset();
  io.stop();
  if (runner_.joinable()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process, so one of the two calls must be made.
    if (runner_.get_id() == std::this_thread::get_id())
      runner_.detach();  // only without a StackHandle; the handle closes from its owner
    else
      runner_.join();
  }
  if (manager) manager->release_all();
  // Completions posted by the releases run here, before the io_context goes.
  io.restart();
  // A stopped context would return at once without the restart. poll runs only handlers that are
  // ready, so a timer still pending cannot hold up the close.
  io.poll();
}

SharedDevice TestStack::shared_device() const { return SharedDevice::make(device_).value(); }

std::optional<Endpoint> TestStack::udp_endpoint() const { return first_of(quil_base::base::EndpointProtocol::Udp); }

std::optional<Endpoint> TestStack::tcp_endpoint() const { return first_of(quil_base::base::EndpointProtocol::Tcp); }

std::shared_ptr<quil_zav::interface::UdpInterface> TestStack::udp_interface() const {
  return listener && !listener->udp().empty() ? listener->udp().front() : nullptr;
}

// Both stacks need a UDP endpoint, since neither the interface nor the optional is checked here.
EndpointPair TestStack::udp_pair_to(const TestStack& peer) const {
  return EndpointPair(udp_interface()->local(), *peer.udp_endpoint());
}

EndpointPair TestStack::tcp_pair_to(const TestStack& peer) const {
  auto remote = *peer.tcp_endpoint();
  // The local side is derived from the remote endpoint, so this stack needs no TCP endpoint of its
  // own, but the peer does.
  return EndpointPair(Endpoint::default_tcp(remote), remote);
}

qt::builder::BuildTunnelParams TestStack::params() const { return {device_.desc, std::nullopt, device_}; }

TunnelGuard TestStack::container_for(const TestStack& peer) { return manager->create_container(peer.shared_device()); }

Result TestStack::on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                                     const Endpoint& from) {
  // Counts on every way out, once the work is done and any error is recorded. Counting on entry
  // would let a test that watches `udp_handled` look too early.
  const CountOnExit counted{udp_handled};
  // The key is stored before the box is routed, so it is known whichever of the handlers below
  // takes the box.
  if (box.starts_with_exchange()) me_.keystore.add_key(box.key(), box.remote());
  if (quil_zav::interface::is_sn_box(box)) {
    if (on_sn_box) return on_sn_box(std::move(box), iface, from);
    return quil_base::err(quil_base::ErrorCode::NotSupport, "no sn client");
  }
  // Without a hook, proxy boxes go on to the manager like others. Results of the SN and PN hooks
  // are returned but not added to errors().
  if (on_pn_box) {
    auto rest = box.packages_after_exchange();
    if (!rest.empty() && (rest.front().is<SynProxy>() || rest.front().is<AckProxy>()))
      return on_pn_box(std::move(box), iface, from);
  }
  auto r = manager->on_udp_package_box(box, iface, from);
  if (!r) record_error(r.error());
  return r;
}

Result TestStack::on_udp_raw_data(std::span<const uint8_t> data, const quil_zav::history::FoundKey& key,
                                  std::shared_ptr<quil_zav::interface::UdpInterface> iface, const Endpoint& from) {
  const CountOnExit counted{udp_handled};
  auto r = manager->on_udp_raw_data(data, key, iface, from);
  if (!r) record_error(r.error());
  return r;
}

Result TestStack::on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> iface, PackageBox first) {
  // Has to come before the call below, which moves the box away. TCP boxes do not count in
  // `udp_handled`.
  if (first.starts_with_exchange()) me_.keystore.add_key(first.key(), first.remote());
  auto r = manager->on_tcp_interface(std::move(iface), std::move(first));
  if (!r) record_error(r.error());
  return r;
}

quil_zav::history::Keystore TestStack::keystore() const { return me_.keystore; }

asio::any_io_executor TestStack::executor() const { return io.get_executor(); }

std::chrono::milliseconds TestStack::first_box_timeout() const { return options_.first_box_timeout; }

std::shared_ptr<quil_zav::finder::DeviceCache> TestStack::device_cache() const { return cache_; }

std::shared_ptr<quil_zav::interface::NetListener> TestStack::net_listener() const { return listener; }

const TunnelConfig& TestStack::tunnel_config() const { return options_.tunnel; }

const qt::DatagramConfig& TestStack::datagram_config() const { return options_.datagram; }

std::shared_ptr<TunnelManager> TestStack::tunnel_manager() const { return manager; }

// Returns a copy taken under the lock, so a caller can go on using the seam it got while a test
// replaces it; the replacement is seen from the next call on.
std::shared_ptr<qt::StreamSeam> TestStack::streams() const {
  std::lock_guard l(seam_mu_);
  return stream_seam;
}

std::shared_ptr<qt::BuilderSeam> TestStack::builders() const {
  std::lock_guard l(seam_mu_);
  return builder_seam;
}

std::shared_ptr<qt::DatagramSink> TestStack::datagrams() const {
  std::lock_guard l(seam_mu_);
  return datagram_sink;
}

std::shared_ptr<qt::ChannelSink> TestStack::channels() const {
  std::lock_guard l(seam_mu_);
  return channel_sink;
}

std::shared_ptr<quil_zav::tunnel::ReverseConnectCaller> TestStack::sn_call_manager() const {
  std::lock_guard l(seam_mu_);
  return sn_calls_;
}

asio::any_io_executor TestStack::executor() { return io.get_executor(); }

// Never creates a container. Sent means only that a send was tried: the second field holds its
// result, which may be an error. The guard holds the container for the whole call.
TestStack::DirectSend TestStack::send_if_active(const DeviceId& remote, const Datagram& pkg, bool plaintext) {
  auto guard = manager->container_of(remote);
  if (!guard) return {Route::NoContainer, {}};
  if (!(*guard)->state().is_active()) return {Route::NotActive, {}};
  return {Route::Sent, (*guard)->send_package(DynamicPackage::from(pkg), plaintext)};
}

asio::awaitable<std::optional<Device>> TestStack::cached_device(DeviceId remote) {
  co_return co_await cache_->get(remote);
}

Result TestStack::build_send(const Device& remote, Datagram pkg, bool plaintext, bool create) {
  // With `create` the guard is always filled unless the device is refused, so the NotFound below
  // is reached only when looking up an existing container.
  std::optional<TunnelGuard> guard;
  if (create) {
    auto shared = SharedDevice::make(remote);
    if (!shared) return std::unexpected(shared.error());
    guard = manager->create_container(*shared);
  } else {
    guard = manager->container_of(iface_test::device_id_of(remote));
  }
  if (!guard) return quil_base::err(quil_base::ErrorCode::NotFound, "no container");
  return (*guard)->build_send(DynamicPackage::from(std::move(pkg)), {remote.desc, std::nullopt, remote}, plaintext);
}

void TestStack::set_streams(std::shared_ptr<qt::StreamSeam> s) {
  std::lock_guard l(seam_mu_);
  stream_seam = std::move(s);
}

void TestStack::set_builders(std::shared_ptr<qt::BuilderSeam> s) {
  std::lock_guard l(seam_mu_);
  builder_seam = std::move(s);
}

void TestStack::set_datagrams(std::shared_ptr<qt::DatagramSink> s) {
  std::lock_guard l(seam_mu_);
  datagram_sink = std::move(s);
}

void TestStack::set_channels(std::shared_ptr<qt::ChannelSink> s) {
  std::lock_guard l(seam_mu_);
  channel_sink = std::move(s);
}

void TestStack::set_sn_call_manager(std::shared_ptr<quil_zav::tunnel::ReverseConnectCaller> m) {
  std::lock_guard l(seam_mu_);
  sn_calls_ = std::move(m);
}

std::vector<std::string> TestStack::errors() const {
  std::lock_guard l(err_mu_);
  return errors_;
}

TestStack::TestStack(std::string_view label, Options options)
    : me_(Identity::make(label, quil_base::crypto::PrivateKey::generate_secp256k1())),
      options_(std::move(options)),
      cache_(std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{})),
      work_(io.get_executor()) {}

// The order matters: ports are known only after binding, the device must name them before it is
// signed, and the manager and seams must exist before the listener can deliver anything.
void TestStack::start() {
  std::vector<Endpoint> eps;
  for (const auto& e : options_.endpoints) eps.push_back(endpoint(e));
  listener = quil_zav::interface::NetListener::bind(me_.id, options_.interface, eps, std::nullopt).value();
  for (const auto& u : listener->udp()) {
    auto ep = u->local();
    // An endpoint asked for with port 0 is published with the port the system chose: if that is
    // 50123, the device names 50123.
    ep.set_port(u->bound_port());
    bound_.push_back(ep);
  }
  for (const auto& t : listener->tcp()) {
    auto ep = t->local();
    ep.set_port(t->bound_port());
    bound_.push_back(ep);
  }
  device_ = me_.device;
  device_.body->content.mut_endpoints() = bound_;
  device_.body->update_time = options_.update_time ? options_.update_time : quil_base::base::time::node_time_now();
  device_ = sign_device_body(std::move(device_), me_.key);
  // The identity takes over the newly signed device, so me_, device_ and the shared copy all name
  // the same endpoints.
  me_.device = device_;
  me_.shared = SharedDevice::make(device_).value();

  // Set without the seam lock, as the io thread is only started further down.
  stream_seam = stream_recorder;
  builder_seam = builder_recorder;
  channel_sink = channel_recorder;
  auto self = shared_from_this();
  // The host is passed as a weak pointer because the stack owns this manager; a strong one would
  // form a cycle and the stack would never be freed.
  datagram_manager = quil_zav::datagram::DatagramManager::create(std::weak_ptr<quil_zav::datagram::DatagramHost>(self),
                                                                 options_.datagram)
                         .value();
  datagram_sink = std::make_shared<DatagramManagerSink>(datagram_manager);
  manager = TunnelManager::create(std::weak_ptr<qt::TunnelHost>(self));
  runner_ = std::thread([this] { io.run(); });
  if (options_.recycle) manager->start();
  listener->start(std::weak_ptr<quil_zav::interface::InterfaceHost>(self));
}

std::optional<Endpoint> TestStack::first_of(quil_base::base::EndpointProtocol p) const {
  // bound_ lists UDP endpoints before TCP ones, each in the listener's order, so "first" means
  // first within the protocol.
  for (const auto& e : bound_)
    if (e.protocol() == p) return e;
  return std::nullopt;
}

void TestStack::record_error(const quil_base::Error& e) {
  std::lock_guard l(err_mu_);
  errors_.push_back(e.to_string());
}

// Closes the stack held so far here, on the caller's thread, instead of merely dropping a
// reference that a task might outlive. The self check keeps a handle assigned to itself from
// closing its own stack.
StackHandle& StackHandle::operator=(StackHandle&& o) noexcept {
  if (this != &o) {
    if (s_) s_->close();
    s_ = std::move(o.s_);
  }
  return *this;
}

StackHandle::~StackHandle() {
  // A moved-from handle is empty and closes nothing. Other shared pointers may keep the object
  // alive afterwards, but it is closed.
  if (s_) s_->close();
}

PackageBox first_box(const TestStack& from, const TestStack& to, uint32_t seq) {
  auto key = from.keystore().create_key(to.device(), true).value();
  PackageBox box(to.id(), key.key);
  SynTunnel syn{0, 0, TempSeq(seq), to.id(), from.shared_device(), quil_base::base::time::node_time_now()};
  // The Exchange is made from the syn, so this comes before the syn is moved into the box, and it
  // is pushed first because receivers look for it at the front. Once the key is confirmed the box
  // holds the SynTunnel alone.
  if (key.encrypted.is_unconfirmed()) {
    auto ex = Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
    EXPECT_TRUE(sign_package(ex, from.keystore().signer()).has_value());
    box.push(std::move(ex));
  }
  box.push(std::move(syn));
  return box;
}

TunnelConfig promised_only(std::chrono::milliseconds recycle) {
  using std::chrono::milliseconds;
  TunnelConfig c;
  c.tcp_connect_timeout = milliseconds(5000);
  c.tcp_confirm_timeout = milliseconds(5000);
  c.tcp_ping_interval = milliseconds(30000);
  // With passes 30000 ms apart and an answer at time 0, silence is 30000, then 60000, which does
  // not yet exceed the timeout, then 90000, which does. That third pass is what
  // ping_passes_until_dead expects to end the tunnel.
  c.tcp_ping_timeout = milliseconds(60000);
  c.first_box_resend_interval = milliseconds(200);
  c.udp_connect_timeout = milliseconds(5000);
  c.udp_ping_interval = milliseconds(30000);
  c.udp_ping_timeout = milliseconds(180000);
  c.sn_call_wait = milliseconds(2000);
  c.container_timer_interval = milliseconds(5000);
  c.idle_recycle_delay = recycle;
  c.recycle_follows_use = false;
  return c;
}

const char* peer_kind_name(PeerKind k) { return k == PeerKind::Ours ? "Ours" : "PromisedOnly"; }

}  // namespace tunnel_test
