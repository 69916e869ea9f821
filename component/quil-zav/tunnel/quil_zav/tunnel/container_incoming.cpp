// What comes to the tunnel container from its remote: boxes and raw data over UDP (with
// the proof of an unproven endpoint), TCP connections, and the packages of the SN and
// the builders.
#include <algorithm>

#include "quil_base/async/recv_batch.h"
#include "quil_zav/tunnel/container_parts.h"

namespace quil_zav::tunnel {

namespace container_incoming {
// The UDP tunnel the last box of the receive batch open on this thread reached, with
// what it came by: the boxes of a batch mostly come from one endpoint of one remote, and
// the next such box goes to the same tunnel without the remote's container and the pair
// looked up again. The tunnel and the container it was in are held until the batch
// ends (its end lets go of them): the boxes after the first take no reference to either,
// on lines the threads that send through them share.
struct BatchTunnel {
  uint64_t batch = 0;
  const void* iface = nullptr;
  std::optional<DeviceId> remote;
  Endpoint from;
  // The same tunnel: as the one the packages came by, and as the UDP tunnel.
  DynamicTunnel via;
  UdpTunnel* tunnel = nullptr;
  std::shared_ptr<TunnelContainer> container;
};

BatchTunnel& batch_tunnel() {
  thread_local BatchTunnel t;
  return t;
}

// What the batch kept for the last box of `remote` from `from` on `iface`, if it is
// that (whether the tunnel still lives, the box finds out as it reaches it).
const BatchTunnel* batch_hit(const DeviceId& remote, const void* iface, const Endpoint& from) {
  const uint64_t batch = quil_base::async::RecvBatch::serial();
  const BatchTunnel& t = batch_tunnel();
  if (batch == 0 || t.batch != batch || !t.tunnel || t.iface != iface || !(t.from == from) || !t.remote ||
      *t.remote != remote)
    return nullptr;
  return &t;
}

void batch_keep(const DeviceId& remote, const void* iface, const Endpoint& from,
                const std::shared_ptr<UdpTunnel>& udp, std::shared_ptr<TunnelContainer> container) {
  const uint64_t batch = quil_base::async::RecvBatch::serial();
  if (batch == 0) return;
  BatchTunnel& t = batch_tunnel();
  // The first keep of a batch has its end let go of what is kept.
  if (t.batch != batch && !quil_base::async::RecvBatch::defer([] {
        BatchTunnel& kept = batch_tunnel();
        kept.via.reset();
        kept.tunnel = nullptr;
        kept.container.reset();
        kept.batch = 0;
      }))
    return;
  t.batch = batch;
  t.iface = iface;
  if (!t.remote || *t.remote != remote) t.remote = remote;
  t.from = from;
  if (t.tunnel != udp.get()) {
    t.via = udp;
    t.tunnel = udp.get();
  }
  if (t.container != container) t.container = std::move(container);
}

// The stream layer of a host, kept for the receive batch open on this thread from its
// first SessionData on: the packages of a batch mostly go to one host, which would
// otherwise be taken and asked for its stream layer (under its components' lock) for each
// one. Kept only while the batch is open: its end lets go of it. Without an open batch
// the host is asked, and `own` holds the answer for the call.
StreamSeam* batch_streams(const std::weak_ptr<TunnelHost>& host, std::shared_ptr<StreamSeam>& own) {
  struct Kept {
    uint64_t batch = 0;
    std::weak_ptr<TunnelHost> host;
    std::shared_ptr<StreamSeam> streams;
  };
  thread_local Kept k;
  const uint64_t batch = quil_base::async::RecvBatch::serial();
  if (batch != 0 && k.batch == batch && !k.host.owner_before(host) && !host.owner_before(k.host))
    return k.streams.get();
  auto h = host.lock();
  own = h ? h->streams() : nullptr;
  if (batch == 0 || !own) return own.get();
  if (k.batch != batch && !quil_base::async::RecvBatch::defer([] { k = Kept{}; })) return own.get();
  k.batch = batch;
  k.host = host;
  k.streams = own;
  return own.get();
}
}  // namespace container_incoming

std::optional<Result<void>> take_batch_udp_box(const PackageBox& box, const interface::UdpInterface* iface,
                                               const Endpoint& from) {
  // An Exchange in front goes the whole way: it may move the tunnel to a new key.
  if (box.starts_with_exchange()) return std::nullopt;
  const auto* kept = container_incoming::batch_hit(box.remote(), iface, from);
  if (!kept) return std::nullopt;
  return kept->tunnel->on_batch_box(box, kept->via, kept->container);
}

constexpr std::string_view kLogTarget = "quil_zav::tunnel::container";

using quil_base::ErrorCode;
using quil_base::err;

// ---- incoming ----

Result<std::shared_ptr<UdpTunnel>> TunnelContainer::udp_tunnel_for(
    const std::shared_ptr<interface::UdpInterface>& iface, const Endpoint& from) {
  if (!iface) return err(ErrorCode::InvalidInput, "no udp interface");
  QUIL_TRY(auto pair, EndpointPair::make(iface->local(), from));
  return udp_tunnel_for(pair);
}

Result<std::shared_ptr<UdpTunnel>> TunnelContainer::udp_tunnel_for(const EndpointPair& pair) {
  if (auto t = tunnel_of_as<UdpTunnel>(pair)) return t;
  QUIL_TRY(auto created, create_tunnel_as<UdpTunnel>(pair, ProxyType::none()));
  return created.first;
}

std::optional<ProvenPath> TunnelContainer::prove(const PackageBox* box, const protocol::SessionKey& key,
                                                 const std::shared_ptr<interface::UdpInterface>& iface,
                                                 const EndpointPair& pair, size_t raw_bytes) {
  const Endpoint& from = pair.remote();
  // What the node may send there is bounded by what came from there (address_budget.h).
  budget_->received(from, box ? AddressBudget::size_of(*box) : raw_bytes);
  // Pings and their answers are not held: the held box is what the endpoint is proven for.
  bool pings_only = box != nullptr;
  if (box) {
    for (const auto& p : box->packages_after_exchange()) {
      if (p.is<protocol::PingTunnelResp>()) {
        if (auto proven = paths_.answered(pair, p.as_ref<protocol::PingTunnelResp>().ack_package_id)) {
          budget_->forget(from);
          QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "endpoint proven", remote().to_string(),
                       "{} endpoint {} proven", to_string(), pair.to_string());
          return proven;
        }
      }
      if (p.is<protocol::PingTunnel>()) {
        // Answered where it came from, and nothing kept for it: a path check of the
        // remote's own gets its answer whether or not this side knows the endpoint, as
        // long as the answer is no larger than what came from there.
        PackageBox resp(remote(), key);
        resp.push(protocol::PingTunnelResp{p.as_ref<protocol::PingTunnel>().package_id,
                                           quil_base::base::time::node_time_now(), 0});
        (void)budget_->send_box(*iface, resp, from, "ping answer");
      } else if (!p.is<protocol::PingTunnelResp>()) {
        pings_only = false;
      }
    }
  }
  std::optional<PackageBox> held;
  if (box && !pings_only) held = *box;
  if (auto id = paths_.probe(pair, std::move(held))) {
    PackageBox ping(remote(), key);
    ping.push(protocol::PingTunnel{*id, quil_base::base::time::node_time_now(), 0});
    if (!budget_->send_box(*iface, ping, from, "path-check ping")) {
      paths_.unping(pair);
      return std::nullopt;
    }
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "prove endpoint", from.addr().ip().to_string(),
                 "{} ping unproven endpoint {}", to_string(), pair.to_string());
  }
  return std::nullopt;
}

Result<void> TunnelContainer::on_udp_package_box(const PackageBox& box,
                                                 const std::shared_ptr<interface::UdpInterface>& iface,
                                                 const Endpoint& from) {
  if (box.remote() != remote()) return err(ErrorCode::InvalidInput, "box from another remote");
  if (!iface) return err(ErrorCode::InvalidInput, "no udp interface");
  // A box after one that reached an existing tunnel from the same endpoint in this
  // batch: that tunnel again.
  if (auto r = take_batch_udp_box(box, iface.get(), from)) return std::move(*r);
  QUIL_TRY(auto pair, EndpointPair::make(iface->local(), from));
  // The same SynTunnel comes on every path a builder tries (its first box goes to each
  // endpoint pair), so over UDP a repeat is no replay by itself: what a copy from an
  // unproven endpoint can do is bounded by the path check below. An Exchange in front passed the interfaces' freshness and replay rules; a box under
  // a known key from an endpoint no tunnel uses has passed none.
  // One lookup of the pair's tunnel a datagram: the check below and the delivery share it.
  const DynamicTunnel existing = tunnel_of(pair);
  std::optional<PackageBox> held;
  if (!box.starts_with_exchange() && !existing && !answers_live_connect(box, pair)) {
    auto proven = prove(&box, box.key(), iface, pair);
    if (!proven) return err(ErrorCode::InvalidInput, "endpoint not proven");
    // Given up here while the remote kept its tunnel: without this its tunnel at the
    // proven endpoint would wait for a SynTunnel the remote has no reason to send, and
    // the remote's streams over it would time out first.
    if (auto ts = given_up_timestamp()) {
      QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container is back", remote().to_string(),
                   "{} remote still holds its tunnel at {}: back from dead", to_string(), pair.to_string());
      return on_proven_udp_box(box, std::move(proven->held), *ts, iface, from);
    }
    held = std::move(proven->held);
  }
  std::shared_ptr<UdpTunnel> udp = clone_as<UdpTunnel>(existing);
  if (!udp) {
    QUIL_TRY(auto made, udp_tunnel_for(pair));
    udp = std::move(made);
  }
  if (held) (void)udp->on_package_box(*held);
  if (existing) container_incoming::batch_keep(remote(), iface.get(), from, udp, shared_from_this());
  return udp->on_package_box(box);
}

std::optional<uint64_t> TunnelContainer::given_up_timestamp() const {
  std::shared_lock l(mu_);
  if (released_) return std::nullopt;
  if (const auto* d = std::get_if<ContainerDead>(&state_)) return d->remote_timestamp;
  return std::nullopt;
}

std::shared_ptr<builder::TunnelBuilder> TunnelContainer::answering_builder() const {
  {
    std::shared_lock l(mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&state_)) return c->builder ? c->builder->builder : nullptr;
    if (!std::holds_alternative<ContainerActive>(state_)) return nullptr;
    for (const auto& [at, t] : tunnels_)
      if (at.local().is_udp() && t->state().is_active()) return nullptr;
  }
  return live_.registered();
}

bool TunnelContainer::answers_live_connect(const PackageBox& box, const EndpointPair& pair) {
  auto in_charge = answering_builder();
  // The builder is asked outside the container's lock.
  if (!in_charge || in_charge->state() != builder::TunnelBuilderState::Connecting) return false;
  if (!live_.answers(in_charge, box)) return false;
  QLOG_INFO("{} take the answer to {} from {}", to_string(), in_charge->to_string(), pair.to_string());
  return true;
}

Result<void> TunnelContainer::on_proven_udp_box(const PackageBox& answer, std::optional<PackageBox> held,
                                                uint64_t remote_timestamp,
                                                const std::shared_ptr<interface::UdpInterface>& iface,
                                                const Endpoint& from) {
  if (answer.remote() != remote() || (held && held->remote() != remote()))
    return err(ErrorCode::InvalidInput, "box from another remote");
  QUIL_TRY(auto udp, udp_tunnel_for(iface, from));
  QUIL_TRY(auto activated, udp->active(answer.key(), false, remote_timestamp));
  (void)activated;
  if (held) (void)udp->on_package_box(*held);
  return udp->on_package_box(answer);
}

Result<void> TunnelContainer::on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                                              const std::shared_ptr<interface::UdpInterface>& iface,
                                              const Endpoint& from) {
  if (key.remote != remote()) return err(ErrorCode::InvalidInput, "raw data under another remote's key");
  if (!iface) return err(ErrorCode::InvalidInput, "no udp interface");
  QUIL_TRY(auto pair, EndpointPair::make(iface->local(), from));
  // Raw data carries no more than the key's mix hash: from an unproven endpoint it is
  // dropped, and the endpoint pinged.
  if (!tunnel_of(pair)) {
    (void)prove(nullptr, key.key, iface, pair, data.size() + quil_base::crypto::KeyMixHash::kLen);
    return err(ErrorCode::InvalidInput, "endpoint not proven");
  }
  QUIL_TRY(auto udp, udp_tunnel_for(iface, from));
  (void)udp->active(key.key, false, std::nullopt);
  return on_raw_data(data, udp);
}

Result<void> TunnelContainer::on_raw_data(std::span<const uint8_t> data, const DynamicTunnel& via) {
  if (data.empty()) return err(ErrorCode::InvalidInput, "empty raw data");
  mark_used();
  QUIL_TRY(auto cmd, protocol::package_command_try_from(data[0]));
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  if (cmd == protocol::PackageCommand::Datagram) {
    protocol::MergeContext merge;
    uint8_t version = 0;
    QUIL_TRY(auto decoded, DynamicPackage::decode_first(data, merge, version));
    if (!decoded.first.is<protocol::Datagram>()) return err(ErrorCode::InvalidData, "raw data not a datagram");
    if (auto sink = host->datagrams()) {
      auto r = sink->on_datagram(decoded.first.as_ref<protocol::Datagram>(), remote(), true);
      if (!r) QLOG_DEBUG("{} plaintext datagram dropped for {}", to_string(), r.error().to_string());
    }
    return {};
  }
  if (cmd == protocol::PackageCommand::SessionData) {
    QLOG_DEBUG("{} ignore raw data of session data", to_string());
    return err(ErrorCode::InvalidInput, "session data is not carried as raw data");
  }
  auto channels = host->channels();
  if (!channels) return container_parts::no_layer("named-data channel");
  return channels->on_raw_data(data, cmd, shared_from_this(), via);
}

Result<void> TunnelContainer::on_tcp_interface(std::shared_ptr<interface::AcceptInterface> iface, PackageBox first) {
  if (!iface) return err(ErrorCode::InvalidInput, "no tcp interface");
  if (iface->remote_device_id() != remote() || first.remote() != remote())
    return err(ErrorCode::InvalidInput, "connection from another remote");
  // A connection carries one first box, and a TCP tunnel makes a SynTunnel of its own
  // for each connection: the same SynTunnel on another connection is a replay (under a
  // known key nothing else tells; an Exchange in front passed the listener's rules).
  const auto* syn = first_syn(first);
  const Endpoint from = iface->remote();
  if (syn && paths_.syn(*syn, from) != PathCheck::Syn::New) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "replayed syn tunnel", from.addr().ip().to_string(),
                 "{} drop syn tunnel {} on connection from {}: it came before", to_string(), syn->sequence.value,
                 from);
    return err(ErrorCode::InvalidInput, "replayed syn tunnel");
  }
  if (syn) paths_.took_syn(*syn, from);
  QUIL_TRY(auto pair, EndpointPair::make(iface->local(), Endpoint::default_tcp(iface->local())));
  // The tunnel found may die before it takes the connection (its former connection
  // ending that moment): the connection then goes to the tunnel made in its place.
  for (int attempt = 1;; ++attempt) {
    QUIL_TRY(auto tcp, live_tcp_tunnel(pair));
    auto taken = tcp->offer_interface(iface, first);
    if (taken && *taken) return {};
    const bool again = attempt < 3 && tcp->state().is_dead();
    if (!again) return taken ? Result<void>{} : std::unexpected(std::move(taken.error()));
  }
}

Result<std::shared_ptr<TcpTunnel>> TunnelContainer::live_tcp_tunnel(const EndpointPair& pair) {
  // The pair's former connection may have just ended, its tunnel dead and its report on
  // the way: the report is made here as the tunnel makes it (whichever comes second
  // finds the tunnel gone from the table and changes nothing), so the new connection
  // gets a tunnel of its own instead of meeting the dead one.
  if (auto old = tunnel_of_as<TcpTunnel>(pair))
    if (auto former = old->died_from()) sync_tunnel_state(old, *former, TunnelState::dead());
  QUIL_TRY(auto created, create_tunnel_as<TcpTunnel>(pair, ProxyType::none()));
  return created.first;
}

Result<void> TunnelContainer::on_package(const protocol::SnCalled& called, const PackageBox& caller) {
  auto packages = caller.packages_after_exchange();
  if (packages.empty() || !packages[0].is<protocol::SynTunnel>())
    return err(ErrorCode::InvalidInput, "tunnel's first package shoud be SynTunnel");
  const auto& syn = packages[0].as_ref<protocol::SynTunnel>();
  // The caller is the box's sender, the call's peer and this container's remote, or
  // nothing here is about it.
  if (syn.from_device_desc.id() != caller.remote() || syn.from_device_desc.id() != called.peer_info.id() ||
      caller.remote() != remote()) {
    QLOG_DEBUG("{} ignore sn called from {} for sender unmatch", to_string(), syn.from_device_desc.id());
    return err(ErrorCode::InvalidInput, "sn called sender unmatch");
  }
  if (packages.size() > 2 || (packages.size() == 2 && !packages[1].is<protocol::SessionData>())) {
    QLOG_DEBUG("{} ignore sn called for packages after syn tunnel", to_string());
    return err(ErrorCode::InvalidInput, "sn called carries unknown packages");
  }
  const auto caller_ts = verified_update_time(syn.from_device_desc.device());
  if (!caller_ts) {
    QLOG_DEBUG("{} ignore sn called for caller device without verified body", to_string());
    return err(ErrorCode::InvalidInput, "caller device has no verified body");
  }
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  if (auto cache = host->device_cache()) cache->add(syn.from_device_desc.id(), syn.from_device_desc.device());

  auto finish = [&](Install inst, auto&& start) -> Result<void> {
    container_parts::reset_all(inst.reset);
    if (inst.stayed && inst.stayed->sn_called) (void)inst.stayed->sn_called->on_sn_called(called);
    if (inst.installed) start();
    return {};
  };

  if (packages.size() == 2) {
    const auto& data = packages[1].as_ref<protocol::SessionData>();
    if (!data.syn_info || (data.flags & protocol::SessionData::kAck)) {
      QLOG_DEBUG("{} ignore sn called for sesion data not syn", to_string());
      return err(ErrorCode::InvalidInput, "session data in sn called should has has syn flag");
    }
    QUIL_TRY_VOID(on_package(data, nullptr));
    auto streams = host->streams();
    std::optional<StreamSeam::AcceptStream> accept;
    if (streams) accept = streams->accept_stream_builder(remote(), data.syn_info->sequence);
    if (!accept || !accept->builder) {
      QLOG_DEBUG("{} ignore accept stream builder for stream of {{id:{}, seq:{}}} no more connecting", to_string(),
                 remote(), data.syn_info->sequence.value);
      return {};
    }
    BuilderSlot slot{BuilderKind::AcceptStream, accept->builder, nullptr, {}};
    auto inst = install_builder(slot, caller_ts, false);
    if (!inst) {
      QLOG_DEBUG("{} ignore accept stream builder {} for {}", to_string(), accept->builder->to_string(),
                 inst.error().to_string());
      return {};
    }
    return finish(std::move(*inst), [&] {
      spawn_timer();
      if (accept->on_called) accept->on_called(called, caller);
    });
  }

  if (!called.reverse_endpoint_array.empty()) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "reverse connect call", remote().to_string(),
                 "{} called for reverse connect tunnel", to_string());
    return reverse_connect(called);
  }

  auto seam = host->builders();
  if (!seam) return container_parts::no_layer("tunnel builder");
  auto slot = seam->accept_tunnel(shared_from_this(), syn.sequence, caller, called.active_pn_list);
  if (!slot.builder) return err(ErrorCode::InternalError, "tunnel builder not created");
  auto inst = install_builder(slot, caller_ts, false);
  if (!inst) {
    QLOG_DEBUG("{} ignore accept tunnel builder {} for {}", to_string(), slot.builder->to_string(),
               inst.error().to_string());
    return {};
  }
  return finish(std::move(*inst), [&] { start_builder(slot, false); });
}

Result<void> TunnelContainer::reverse_connect(const protocol::SnCalled& called) {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  if (!reverse_gate_.try_pass(config_.container_timer_interval)) {
    QLOG_DEBUG("{} ignore reverse connect for another within build timeout", to_string());
    return {};
  }
  std::vector<Endpoint> locals;
  if (auto listener = host->net_listener()) {
    locals = listener->endpoints();
    for (const auto& u : listener->udp()) locals.push_back(u->local());
    for (const auto& t : listener->tcp()) locals.push_back(t->local());
  }
  std::vector<Endpoint> tcp;
  for (const auto& ep : called.reverse_endpoint_array)
    if (ep.is_tcp()) tcp.push_back(ep);
  EndpointPolicy policy(locals, config_.max_reverse_endpoints);
  for (const auto& ep : policy.filter(tcp)) {
    auto pair = EndpointPair::make(Endpoint::default_tcp(ep), ep);
    if (!pair) continue;
    auto tunnel = live_tcp_tunnel(*pair);
    if (!tunnel) continue;
    (void)(*tunnel)->connect();
  }
  return {};
}

Result<void> TunnelContainer::handled(Result<void> r, std::string_view package) const {
  if (!r)
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, package, remote().to_string(),
                 "{} handle package {} error {}", to_string(), package, r.error().to_string());
  return r;
}

Result<void> TunnelContainer::on_package(const protocol::SynTunnel& pkg) {
  if (pkg.from_device_desc.id() != remote())
    return handled(err(ErrorCode::InvalidInput, "syn tunnel from another device"), "SynTunnel");
  if (auto host = host_.lock())
    if (auto cache = host->device_cache()) cache->add(pkg.from_device_desc.id(), pkg.from_device_desc.device());
  return {};
}

Result<void> TunnelContainer::on_package(const protocol::SessionData& pkg, const DynamicTunnel& via) {
  return on_package(pkg, via, shared_from_this());
}

Result<void> TunnelContainer::on_package(const protocol::SessionData& pkg, const DynamicTunnel& via,
                                         const std::shared_ptr<TunnelContainer>& self) {
  mark_used();
  std::shared_ptr<StreamSeam> own;
  auto* streams = container_incoming::batch_streams(host_, own);
  if (!streams) return handled(container_parts::no_layer("stream manager"), "SessionData");
  return handled(streams->on_session_data(self, pkg, via), "SessionData");
}

Result<void> TunnelContainer::on_package(const protocol::TcpSynConnection& pkg, const DynamicTunnel& via) {
  auto host = host_.lock();
  auto streams = host ? host->streams() : nullptr;
  if (!streams) return handled(container_parts::no_layer("stream manager"), "TcpSynConnection");
  return handled(streams->on_tcp_syn_connection(shared_from_this(), pkg, via), "TcpSynConnection");
}

Result<void> TunnelContainer::on_connection_request(const SharedDevice& device, std::string_view name,
                                                    const std::function<Result<void>(StreamSeam&)>& deliver) {
  // The device named by a connection's first box is the connection's remote, or the
  // box is not about this container.
  if (device.id() != remote())
    return handled(err(ErrorCode::InvalidInput, std::string(name) + " from another device"), name);
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  if (auto cache = host->device_cache()) cache->add(remote(), device.device());
  auto streams = host->streams();
  if (!streams) return handled(container_parts::no_layer("stream manager"), name);
  return handled(deliver(*streams), name);
}

Result<void> TunnelContainer::on_package(const protocol::TcpSynConnection& pkg,
                                         std::shared_ptr<interface::AcceptInterface> iface) {
  return on_connection_request(pkg.from_device_desc, "TcpSynConnection", [&](StreamSeam& streams) {
    return streams.on_tcp_syn_connection(shared_from_this(), pkg, std::move(iface));
  });
}

Result<void> TunnelContainer::on_package(const protocol::TcpAckConnection& pkg,
                                         std::shared_ptr<interface::AcceptInterface> iface) {
  return on_connection_request(pkg.to_device_desc, "TcpAckConnection", [&](StreamSeam& streams) {
    return streams.on_tcp_ack_connection(shared_from_this(), pkg, std::move(iface));
  });
}

Result<void> TunnelContainer::on_package(const protocol::Datagram& pkg, const DynamicTunnel&) {
  mark_used();
  auto host = host_.lock();
  auto sink = host ? host->datagrams() : nullptr;
  if (!sink) return handled(container_parts::no_layer("datagram manager"), "Datagram");
  return handled(sink->on_datagram(pkg, remote(), false), "Datagram");
}

Result<void> TunnelContainer::on_package(const protocol::AckProxy& pkg, const DeviceId& proxy) {
  std::shared_ptr<builder::TunnelBuilder> b;
  Result<void> refused;
  bool active = false;
  {
    std::shared_lock l(mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
      if (c->builder)
        b = c->builder->builder;
      else
        refused = err(ErrorCode::ErrorState, "no builder");
    } else {
      active = std::holds_alternative<ContainerActive>(state_);
      refused = err(ErrorCode::ErrorState, "not connecting");
    }
  }
  if (active && mark_relay_tunnel(pkg, proxy)) return {};
  if (!b) {
    QLOG_DEBUG("{} ignore ack proxy from {} for {}", to_string(), proxy, refused.error().to_string());
    return refused;
  }
  return b->on_ack_proxy(pkg, proxy);
}

// The PN's answer to a SynProxy that came once the remote's first box through the PN's
// relay had made this container Active: the builder, which marks the tunnel on the
// relay's pair as proxied when it takes the answer, is gone, and the tunnel was made
// unmarked when the box came. It is marked here as the builder would have. Only one of
// this side's own active PNs is believed, and only for the tunnel on the endpoint it
// names; an answer that marks nothing is refused as one to a container not connecting.
Result<void> TunnelContainer::mark_relay_tunnel(const protocol::AckProxy& ack, const DeviceId& pn) {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  if (!ack.proxy_endpoint || ack.to_peer_id != remote())
    return err(ErrorCode::InvalidInput, "not a relay for this remote");
  const auto mine = host->active_pn_list();
  if (std::find(mine.begin(), mine.end(), pn) == mine.end()) return err(ErrorCode::InvalidInput, "not an active pn");
  std::shared_ptr<UdpTunnel> relay;
  {
    std::shared_lock l(mu_);
    for (const auto& [pair, t] : tunnels_)
      if (pair.remote() == *ack.proxy_endpoint) relay = clone_as<UdpTunnel>(t);
  }
  if (!relay) return err(ErrorCode::NotFound, "no tunnel on the relay");
  if (relay->take_proxy_mark(ProxyType::active(pn)))
    QLOG_INFO("{} {} runs through the proxy", to_string(), relay->to_string());
  return {};
}

}  // namespace quil_zav::tunnel
