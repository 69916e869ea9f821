// Decoded boxes into the SN clients' receive side (`SnClientManager::on_udp_package_box`,
// reaching the ping set's `on_ping_resp` and `on_called` and the call manager's
// `on_call_resp`) and into the PN client (`ProxyManager::on_package_box`), with the ping
// set pinging two SNs on loopback and the project clock moved on between inputs, so
// answers land in every ping state. A leading well-formed SnPingResp, SnCalled,
// SnCallResp or AckProxy takes fields from the input (its sequence near the live ones);
// any decoded package list may follow.
//
// Checked: a box from a device that is no SN changes neither the ping set's status nor
// its client's state; an SnCalled reaches the stack only from the online SN, about the
// local device; an AckProxy is routed only when it leads a box from an active PN.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/pn/client/manager.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/manager.h"
#include "zav_fuzz_support.h"
#include "zav_sn_fuzz_host.h"

namespace {
namespace sc = quil_zav::sn::client;
namespace proto = quil_zav::protocol;
using proto::DynamicPackage;
using proto::PackageBox;
using proto::SessionKey;
using quil_base::objects::DeviceId;
using zav_fuzz::Endpoint;
using zav_fuzz::ep;
using zav_fuzz::Signed;

struct Handoff {
  size_t count = 0;
  std::optional<DeviceId> local;
  std::vector<DeviceId> sns;
};

class Host : public zav_fuzz::SnHost {
 public:
  Host() : SnHost("fuzz-sn-local") {
    listener = zav_fuzz::loopback_listener(local.id, false);
    handoff->local = local.id;
  }
  sc::SnCalledHandoff called_handoff() const override {
    return [h = handoff](const proto::SnCalled& called, const PackageBox& received) -> quil_base::Result<void> {
      if (called.to_peer_id != *h->local || received.remote() != called.sn_peer_id ||
          std::find(h->sns.begin(), h->sns.end(), called.sn_peer_id) == h->sns.end())
        zav_fuzz::fail(__LINE__);
      ++h->count;
      return {};
    };
  }

  std::shared_ptr<Handoff> handoff = std::make_shared<Handoff>();
};

struct Routed {
  size_t count = 0;
  std::vector<DeviceId> active;
};

struct World {
  std::shared_ptr<quil_base::base::ManualClock> clock = [] {
    auto c = std::make_shared<quil_base::base::ManualClock>();
    quil_base::base::set_clock(c);
    return c;
  }();
  std::shared_ptr<Host> host = std::make_shared<Host>();
  // Two SNs (nothing listens at their loopback ports), a stranger, two PNs.
  Signed sn1{"fuzz-sn-1", true, {ep("L4udp127.0.0.1:40001")}};
  Signed sn2{"fuzz-sn-2", true, {ep("L4udp127.0.0.1:40002"), ep("L6udp[::1]:40002")}};
  Signed other{"fuzz-sn-other", true, {ep("L4udp127.0.0.1:40003")}};
  Signed pn1{"fuzz-pn-1", true, {ep("L4udp127.0.0.1:40004")}};
  Signed pn2{"fuzz-pn-2", true, {ep("L4udp127.0.0.1:40005")}};
  SessionKey key{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
  std::shared_ptr<sc::SnClientManager> manager;
  std::shared_ptr<Routed> routed = std::make_shared<Routed>();
  std::shared_ptr<quil_zav::pn::client::ProxyManager> pn;
  // Endpoints an answer may report or come from: loopback, or refused kinds.
  std::vector<Endpoint> endpoints{ep("L4udp127.0.0.1:40001"), ep("L4udp127.0.0.1:40002"), ep("L4udp127.0.0.2:5000"),
                                  ep("L4tcp127.0.0.1:5000"),  ep("L6udp[::1]:40002"),      ep("L4udp127.0.0.1:0"),
                                  ep("L4udp0.0.0.0:7")};
  size_t uses = 0;

  World() {
    host->handoff->sns = {sn1.id, sn2.id};
    manager = sc::SnClientManager::make(host, host->listener, host->local.device);
    pn = std::make_shared<quil_zav::pn::client::ProxyManager>(
        host->cache, [r = routed](const proto::AckProxy&, const DeviceId& from) -> std::optional<quil_base::Result<void>> {
          if (std::find(r->active.begin(), r->active.end(), from) == r->active.end()) zav_fuzz::fail(__LINE__);
          ++r->count;
          if (r->count % 3 == 0) return std::nullopt;
          return quil_base::Result<void>{};
        });
    (void)pn->add_active_proxy(pn1.device);
    (void)pn->add_passive_proxy(pn2.device);
    routed->active = {pn1.id, pn2.id};
    restart();
  }

  void restart() {
    auto set = sc::ping::PingClients::make(host, manager->sequence(), host->listener, manager->cache(),
                                           {sn1.device, sn2.device}, host->local.device);
    manager->reset_ping(set);
    set->start();
    host->io.poll();
    host->io.restart();
  }

  const Signed& device(uint8_t pick) const {
    switch (pick % 5) {
      case 0: return sn1;
      case 1: return sn2;
      case 2: return other;
      case 3: return pn1;
      default: return pn2;
    }
  }
};

World& world() {
  static World* w = [] {
    zav_fuzz::quiet();
    return new World();
  }();
  return *w;
}

// A sequence at or a little before the latest one handed out: where live pings are.
quil_zav::TempSeq near_seq(World& w, uint8_t back) {
  const auto next = w.manager->sequence()->generate();
  return quil_zav::TempSeq(next.value - 1 - back % 8);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  const uint8_t op = in.u8(), sender = in.u8(), peer = in.u8(), back = in.u8(), result = in.u8(), from_pick = in.u8(),
                eps = in.u8(), info = in.u8();
  if ((op & 0x60) == 0x60 && ++w.uses % 64 == 0) w.restart();
  if (op & 0x08) {
    // Time moves on; the clients' timers see it.
    w.clock->advance(std::chrono::milliseconds(50) * (1 + back % 200));
    w.manager->on_time_escape(quil_base::base::time::node_time_now());
  }
  const Signed& from_dev = w.device(sender);
  const DeviceId peer_id = w.device(peer).id;
  std::vector<Endpoint> reported;
  for (size_t i = 0; i < w.endpoints.size(); ++i)
    if (eps & (1u << i)) reported.push_back(w.endpoints[i]);
  std::optional<proto::SharedDevice> peer_info;
  if (info % 4 == 1) peer_info = w.host->local.shared();
  if (info % 4 == 2) peer_info = w.other.shared();
  if (info % 4 == 3) peer_info = from_dev.shared();

  PackageBox box(from_dev.id, w.key);
  const bool to_pn = op & 0x10;
  switch (op % 4) {
    case 0:
      if (to_pn) {
        proto::AckProxy ack{near_seq(w, back), (info & 0x10) ? w.other.id : w.host->local.id};
        if (!reported.empty()) ack.proxy_endpoint = reported.front();
        if (result & 1) ack.err = quil_base::ErrorCode::Failed;
        box.push(std::move(ack));
      } else {
        box.push(proto::SnPingResp{near_seq(w, back), peer_id, result, peer_info, reported, std::nullopt});
      }
      break;
    case 1: {
      proto::SnCalled called{near_seq(w, back), peer_id, (info & 0x10) ? w.other.id : w.host->local.id, {},
                             {},                peer_info ? *peer_info : w.other.shared()};
      if (info & 0x20) called.reverse_endpoint_array = reported;
      if (info & 0x40) called.active_pn_list = {w.pn1.id};
      called.call_seq = quil_zav::TempSeq(back);
      auto rest = in.rest();
      called.payload.data.assign(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), 64));
      box.push(std::move(called));
      break;
    }
    case 2:
      box.push(proto::SnCallResp{near_seq(w, back), peer_id, result, peer_info});
      break;
    default:
      break;
  }
  if ((op & 0x04) || box.is_empty())
    for (auto& p : zav_fuzz::decoded(in.rest())) box.push_dynamic(std::move(p));

  const Endpoint from = w.endpoints[from_pick % w.endpoints.size()];
  auto iface = w.host->listener->udp().front();
  if (to_pn) {
    const size_t routed = w.routed->count;
    auto r = w.pn->on_package_box(box);
    const auto after = box.packages_after_exchange();
    const bool may_route = !after.empty() && after.front().is<proto::AckProxy>() &&
                           (from_dev.id == w.pn1.id || from_dev.id == w.pn2.id);
    if (w.routed->count != routed && !may_route) zav_fuzz::fail(__LINE__);
    if (may_route && w.routed->count == routed) zav_fuzz::fail(__LINE__);
    (void)r;
  } else {
    auto set = w.manager->ping();
    const auto status = set->status();
    auto client = set->current_client();
    const auto state = client ? std::optional(client->state_index()) : std::nullopt;
    const size_t handed = w.host->handoff->count;
    (void)w.manager->on_udp_package_box(box, iface, from);
    if (from_dev.id != w.sn1.id && from_dev.id != w.sn2.id) {
      if (set->status() != status || set->current_client() != client ||
          (client && client->state_index() != *state) || w.host->handoff->count != handed)
        zav_fuzz::fail(__LINE__);
    }
  }
  w.host->io.poll();
  w.host->io.restart();
  return 0;
}
