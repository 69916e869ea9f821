// The tunnel builders' answers from outside, two ways (the first input byte picks):
//  - AckProxy sequences into a `ProxyBuilder` with live attempts through two PNs: any
//    sender, peer, sequence, endpoint (loopback of either IP version and protocol, port 0,
//    none) and error code, one after another on the same builder;
//  - SnCalled packages with their caller boxes into a tunnel container
//    (`TunnelContainer::on_package(SnCalled, caller)`, which installs an
//    `AcceptTunnelBuilder` through the real builder seam), and caller boxes straight into
//    `AcceptTunnelBuilder::build`.
//
// Checked: an attempt leaves SynProxy only for an answer of its own sequence, for the
// container's remote, from its PN; an attempt that left SynProxy never returns to it; an
// answer with an endpoint that is not UDP of the interface's IP version leaves it
// sending; an attempt that went on made the proxied UDP tunnel to the endpoint named;
// a caller box that `build` must ignore creates no tunnel and no proxy builder.
//
// Every endpoint here is on loopback: the builders dial what the devices and answers
// name, so the input only chooses among the endpoints built below.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_zav/tunnel/builder/accept_tunnel.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "zav_fuzz_support.h"

namespace {
namespace qt = quil_zav::tunnel;
namespace qb = quil_zav::tunnel::builder;
namespace proto = quil_zav::protocol;
using proto::DynamicPackage;
using proto::PackageBox;
using proto::SessionKey;
using quil_base::objects::DeviceId;
using zav_fuzz::Endpoint;
using zav_fuzz::ep;
using zav_fuzz::Signed;

class SnSeam : public qb::BuilderSnSeam {
 public:
  explicit SnSeam(quil_base::objects::Device local) : local_(std::move(local)) {}
  std::shared_ptr<quil_zav::sn::client::call::CallManager> call_manager() const override { return nullptr; }
  std::shared_ptr<quil_zav::sn::client::SnCache> sn_cache() const override { return nullptr; }
  quil_base::objects::Device local_device() const override { return local_; }
  std::vector<DeviceId> active_pn_list() const override { return active; }
  std::vector<DeviceId> passive_pn_list() const override { return passive; }
  std::vector<DeviceId> active, passive;

 private:
  quil_base::objects::Device local_;
};

struct World {
  std::shared_ptr<zav_fuzz::TunnelHost> host = [] {
    auto h = std::make_shared<zav_fuzz::TunnelHost>(true, true);
    // Short attempts: their send loops end within the input that started them.
    h->config.first_box_resend_interval = std::chrono::milliseconds(5);
    h->config.udp_connect_timeout = std::chrono::milliseconds(20);
    return h;
  }();
  std::vector<Endpoint> remote_eps{ep("L4udp127.0.0.1:40011"), ep("L4tcp127.0.0.1:40012"), ep("L6udp[::1]:40013")};
  Signed remote{"fuzz-builder-remote", true, remote_eps};
  Signed unsigned_remote{"fuzz-builder-remote", false, remote_eps, &remote};
  Signed other{"fuzz-builder-other", true, {ep("L4udp127.0.0.1:40014")}};
  Signed pn1{"fuzz-builder-pn1", true, {ep("L4udp127.0.0.1:40021")}};
  Signed pn2{"fuzz-builder-pn2", true, {ep("L4udp127.0.0.1:40022")}};
  Signed pn_tcp{"fuzz-builder-pn3", true, {ep("L4tcp127.0.0.1:40023")}};
  Signed sn{"fuzz-builder-sn", true, {ep("L4udp127.0.0.1:40031")}};
  SessionKey key{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
  std::shared_ptr<SnSeam> seam = std::make_shared<SnSeam>(host->local.device);
  // What an AckProxy may name: loopback of each kind, and refused ones.
  std::vector<std::optional<Endpoint>> answers{std::nullopt,
                                               ep("L4udp127.0.0.1:40041"),
                                               ep("L4udp127.0.0.2:40042"),
                                               ep("L4tcp127.0.0.1:40043"),
                                               ep("L6udp[::1]:40044"),
                                               ep("L4udp127.0.0.1:0"),
                                               ep("L4udp0.0.0.0:40045")};
  std::vector<qt::EndpointPair> made;

  World() {
    // The proxy builder takes the IPv4 UDP interface that knows its outer endpoint.
    auto local = host->listener->udp().front()->local();
    host->listener->update_outer(local, ep("L4udp127.0.0.1:40050"));
    for (const Signed* d : {&pn1, &pn2, &pn_tcp, &remote, &other}) host->device_cache()->add(d->id, d->device);
    seam->passive = {pn2.id};
    host->builders_ = qb::make_builder_seam(host, seam);
  }

  std::shared_ptr<qt::TunnelContainer> container() {
    return qt::TunnelContainer::create(host, remote.shared(), host->config);
  }
  const DeviceId& pn(uint8_t pick) const {
    switch (pick % 4) {
      case 0: return pn1.id;
      case 1: return pn2.id;
      case 2: return pn_tcp.id;
      default: return other.id;
    }
  }
  // Ends what an input started as the manager would: the container is released (Dead,
  // tunnels reset, waiters woken), so its builder's watcher and tasks finish.
  void finish(const std::shared_ptr<qt::TunnelContainer>& c) {
    host->poll();
    c->release();
    host->poll();
  }
};

World& world() {
  static World* w = [] {
    zav_fuzz::quiet();
    return new World();
  }();
  return *w;
}

PackageBox first_box(World& w, quil_zav::TempSeq seq) {
  PackageBox box(w.remote.id, w.key);
  box.push(proto::SynTunnel{0, 0, seq, w.remote.id, w.host->local.shared(), 1});
  return box;
}

void run(World& w, asio::awaitable<void> task) { asio::co_spawn(w.host->io, std::move(task), asio::detached); }

// AckProxy answers, 5 bytes each, into one builder with attempts through pn1 and pn2.
void proxy_acks(World& w, zav_fuzz::Cursor& in) {
  auto c = w.container();
  const quil_zav::TempSeq seq(in.u32() | 1);
  auto made = qb::ProxyBuilder::create(c, 7, first_box(w, seq), w.seam);
  if (!made) zav_fuzz::fail(__LINE__);
  auto builder = *made;
  run(w, [](std::shared_ptr<qb::ProxyBuilder> b, DeviceId a, DeviceId p) -> asio::awaitable<void> {
    auto first = b->syn_proxy(qt::ProxyType::active(a));
    (void)co_await std::move(first);
    auto second = b->syn_proxy(qt::ProxyType::passive(p));
    (void)co_await std::move(second);
  }(builder, w.pn1.id, w.pn2.id));
  w.host->poll();

  while (in.rest().size() >= 5) {
    const uint8_t from = in.u8(), peer = in.u8(), seq_pick = in.u8(), answer = in.u8(), code = in.u8();
    proto::AckProxy ack{seq_pick % 4 == 0 ? quil_zav::TempSeq(seq.value + seq_pick) : seq,
                        peer % 5 == 0 ? w.other.id : w.remote.id};
    ack.proxy_endpoint = w.answers[answer % w.answers.size()];
    static const quil_base::ErrorCode codes[] = {quil_base::ErrorCode::Failed, quil_base::ErrorCode::NotFound,
                                                 quil_base::ErrorCode::Timeout, quil_base::ErrorCode::InvalidInput};
    if (code & 1) ack.err = codes[(code >> 1) % 4];
    const DeviceId& sender = w.pn(from);

    std::shared_ptr<qb::SynProxyTunnel> action;
    for (const auto& a : builder->actions())
      if (a->proxy().pn == sender) action = a;
    const auto before = action ? std::optional(action->state().index()) : std::nullopt;
    const size_t tunnels = c->tunnels().size();

    auto r = builder->on_ack_proxy(ack, sender);

    if (!action) {
      if (r || (r.error().code() != quil_base::ErrorCode::NotFound &&
                r.error().code() != quil_base::ErrorCode::InvalidInput))
        zav_fuzz::fail(__LINE__);
      continue;
    }
    const size_t after = action->state().index();
    const bool was_sending = *before == 1;
    // Left SynProxy: only for its own sequence, for the remote; and never back.
    if (after != *before) {
      if (!was_sending || ack.seq != seq || ack.to_peer_id != w.remote.id) zav_fuzz::fail(__LINE__);
    }
    if (!was_sending && after == 1) zav_fuzz::fail(__LINE__);
    if (was_sending && ack.seq == seq && ack.to_peer_id == w.remote.id && ack.proxy_endpoint) {
      const auto& pe = *ack.proxy_endpoint;
      const bool usable = pe.is_udp() && pe.is_same_ip_version(builder->interface()->local());
      if (!usable && after != 1) zav_fuzz::fail(__LINE__);
      if (after == 2) {
        // On: a proxied tunnel to what the PN named exists now (another PN's attempt
        // may have made it first: the pair is then shared).
        auto pair = qt::EndpointPair::make(builder->interface()->local(), pe).value();
        auto t = c->tunnel_of_as<qt::UdpTunnel>(pair);
        if (!t || t->proxy().is_none()) zav_fuzz::fail(__LINE__);
      }
    }
    // Success is the step into SynTunnel, and only that.
    const bool went_up = was_sending && after == 2;
    if (went_up != bool(r)) zav_fuzz::fail(__LINE__);
    if (after != 2 && c->tunnels().size() != tunnels) zav_fuzz::fail(__LINE__);
    w.host->poll();
  }
  w.finish(c);
}

// An SnCalled and its caller box into a container, or the caller box straight into an
// accept builder.
void called(World& w, zav_fuzz::Cursor& in) {
  const uint8_t mode = in.u8(), who = in.u8(), box_from = in.u8(), extra = in.u8(), pns = in.u8(), rev = in.u8();
  const quil_zav::TempSeq seq(in.u32());
  const Signed& dev = who % 3 == 0 ? w.remote : who % 3 == 1 ? w.unsigned_remote : w.other;
  PackageBox caller(box_from % 4 == 0 ? w.other.id : w.remote.id, w.key);
  if (extra % 5 != 4) caller.push(proto::SynTunnel{0, 0, seq, w.host->local.id, dev.shared(), uint64_t(extra)});
  if (extra % 5 == 1) caller.push(proto::PingTunnel{0, 1, 2});
  if (extra % 5 == 2) caller.push(proto::PingTunnel{0, 3, 4});

  std::vector<DeviceId> pn_list;
  for (int i = 0; i < 10; ++i)
    if (pns & (1u << (i % 8))) pn_list.push_back(w.pn(uint8_t(i)));
  if ((pns & 0x80) && pn_list.size() > 2) pn_list.erase(pn_list.begin() + 2, pn_list.end());
  w.seam->active = pn_list;
  auto c = w.container();

  if (mode & 1) {
    // Straight into the builder, as the container would after its own checks, or not.
    auto b = qb::AcceptTunnelBuilder::create(w.host, w.seam, c, seq);
    const auto after = caller.packages_after_exchange();
    const bool ignored = after.empty() || !after.front().is<proto::SynTunnel>() ||
                         after.front().as_ref<proto::SynTunnel>().from_device_desc.id() != caller.remote() ||
                         caller.remote() != c->remote();
    run(w, b->build(caller, pn_list));
    w.host->poll();
    if (ignored && (!c->tunnels().empty() || b->cell()->proxy())) zav_fuzz::fail(__LINE__);
    w.finish(c);
    return;
  }
  proto::SnCalled call{seq, w.sn.id, (mode & 2) ? w.other.id : w.host->local.id, {},
                       pn_list, (mode & 4) ? w.other.shared() : dev.shared()};
  if (rev & 1) call.reverse_endpoint_array.push_back(ep("L4tcp127.0.0.1:40061"));
  if (rev & 2) call.reverse_endpoint_array.push_back(ep("L4udp127.0.0.1:40062"));
  if (rev & 4) call.reverse_endpoint_array.push_back(ep("L4tcp127.0.0.1:0"));
  call.call_seq = seq;
  const size_t before = c->tunnels().size();
  auto r = c->on_package(call, caller);
  if (!r && c->tunnels().size() != before) zav_fuzz::fail(__LINE__);
  w.host->poll();
  w.finish(c);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  if (in.u8() & 1)
    called(w, in);
  else
    proxy_acks(w, in);
  return 0;
}
