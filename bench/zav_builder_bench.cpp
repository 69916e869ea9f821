// Time to Active of the connect tunnel builder's three routes between in-process stacks
// on 127.0.0.1, measured in one run, the three alternating within each iteration so
// drift in load hits them alike:
//  - direct (the reference): B's device known with static WAN endpoints, UDP and TCP;
//  - SN call: A cannot reach what B announces (a partitioned relay, a refusing TCP port);
//    A's first pass finds nothing, A calls the SN (a fake on loopback) nearest to B,
//    the SN relays A's first box to B and B's accept builder answers A;
//  - PN: neither reaches what the other announces; after the SN call both ask a PN (a
//    fake that relays UDP between its two callers) and the proxied tunnel comes up.
// Each build starts with a send (so under a new key: the send resets B's keys) and ends
// when both containers are Active; then both sides release their containers. Counters:
// medians in ms, sn_over_direct / pn_over_direct (medians of the per-iteration ratios),
// and wrong_* (builds whose default tunnel was not on the route meant: must be 0).
//
// The stacks are the test stacks of the transport tests (tests/builder_support.h).
#include <benchmark/benchmark.h>

// The test headers name the tests' data folder and python; nothing here uses either.
#ifndef QUIL_TEST_DATA_DIR
#define QUIL_TEST_DATA_DIR ""
#endif
#ifndef QUIL_PYTHON
#define QUIL_PYTHON "python3"
#endif

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../component/quil-zav/tests/builder_support.h"
#include "../component/quil-zav/tests/fake_pn.h"
#include "../component/quil-zav/tests/fake_sn.h"
#include "paired.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"

namespace {

using namespace tunnel_test;
using namespace iface_test;
using namespace zav_test;
using namespace quil_zav;
using namespace quil_zav::protocol;
using namespace std::chrono_literals;
using quil_testing::eventually;
using builder_test::RouteSide;
using builder_test::TestSnSeam;
using iface_test::FakePn;
using iface_test::FakeSn;
namespace qb = quil_zav::tunnel::builder;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool active(TestStack& from, const TestStack& to) {
  auto g = from.manager->container_of(to.id());
  return g && (*g)->state().is_active();
}

// A datagram from `from` to `to`'s device `to_device`, as a send starts a build; the
// milliseconds until both containers are Active. `route_ok` is asked then (a build that
// came up another way than meant counts in `wrong`); both release their containers.
template <class Check>
double build(TestStack& from, TestStack& to, const Device& to_device, std::optional<std::vector<DeviceId>> sns,
             Check route_ok, size_t& wrong) {
  const auto t0 = Clock::now();
  auto guard = from.manager->create_container(SharedDevice::make(to_device).value());
  if (!guard->build_send(DynamicPackage::from(Datagram{.to_vport = 9, .from_vport = 9}),
                         {to_device.desc, std::move(sns), to_device}, false))
    throw std::runtime_error("build_send failed");
  if (!eventually([&] { return active(from, to) && active(to, from); }, 8000ms))
    throw std::runtime_error("tunnel did not come up");
  const double ms = ms_since(t0);
  if (!route_ok()) ++wrong;
  from.manager->release_all();
  to.manager->release_all();
  return ms;
}

// Two stacks with static WAN endpoints and no SN.
struct Direct {
  StackHandle a, b;
  Direct() {
    TestStack::Options wan;
    wan.endpoints = {"W4udp127.0.0.1:0", "W4tcp127.0.0.1:0"};
    a = TestStack::open("bench-direct-a", wan);
    b = TestStack::open("bench-direct-b", wan);
    for (auto* s : {&a, &b})
      (*s)->set_builders(qb::make_builder_seam(s->shared(), std::make_shared<TestSnSeam>((*s)->device())));
  }
  double once(size_t& wrong) {
    return build(*a, *b, b->device(), std::nullopt, [&] {
      auto g = a->manager->container_of(b->id());
      auto t = g ? (*g)->default_tunnel() : quil_base::Result<DynamicTunnel>(quil_base::err(quil_base::ErrorCode::NotFound, "none"));
      // UDP or TCP, whichever came up first, to one of B's own endpoints.
      return t && (*t)->proxy().is_none() && ((*t)->remote() == *b->udp_endpoint() || (*t)->remote() == *b->tcp_endpoint());
    }, wrong);
  }
};

// Two stacks that reach each other only through the SN (and, with `pn`, the PN).
struct Routed {
  Identity sn_id = Identity::make("bench-sn", secp_key());
  std::shared_ptr<FakeSn> sn = FakeSn::start(sn_id);
  Identity pn_id = Identity::make("bench-pn", secp_key());
  std::shared_ptr<FakePn> pn;
  RouteSide a, b;
  explicit Routed(bool with_pn) {
    a.open(with_pn ? "bench-pn-a" : "bench-sn-a", 11);
    b.open(with_pn ? "bench-pn-b" : "bench-sn-b", 22);
    for (auto* s : {&a, &b}) s->use_sn(sn_id.id, sn->device());
    b.inbound->partition(true);
    if (with_pn) {
      a.inbound->partition(true);
      pn = FakePn::start(pn_id, true);
      for (auto* s : {&a, &b})
        if (!s->use_pn(pn->device())) throw std::runtime_error("pn refused");
      a.seam->active = {pn_id.id};
      b.seam->passive = {pn_id.id};
    }
    auto set = b.sn->ping({sn->device()});
    if (!eventually([&] { return set->is_online(); }, 5000ms)) throw std::runtime_error("B not online at the SN");
  }
  ~Routed() {
    a.close();
    b.close();
    if (pn) pn->stop();
  }
  // The tunnel came up on the PN's relay (with a PN) or on the path B opened (without).
  // Each build gets a relay of its own at the PN (one left from the build before would
  // pass B's first box to A before A learns of the relay).
  double once(size_t& wrong) {
    if (pn) pn->drop_links();
    return build(*a.stack, *b.stack, b.seen, std::vector<DeviceId>{sn_id.id}, [&] {
      auto t = a.default_of(*b.stack);
      if (!t) return false;
      return pn ? !t->proxy().is_none() : t->proxy().is_none() && t->remote().port() == a.inbound->b_port();
    }, wrong);
  }
};

void BM_TimeToActive_SnCall_Pn_vs_Direct(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  Direct direct;
  Routed via_sn(false);
  Routed via_pn(true);
  std::vector<double> d, s, p, rs, rp;
  size_t wrong_direct = 0, wrong_sn = 0, wrong_pn = 0;
  for (auto _ : state) {
    const double dm = direct.once(wrong_direct);
    const double sm = via_sn.once(wrong_sn);
    const double pm = via_pn.once(wrong_pn);
    d.push_back(dm);
    s.push_back(sm);
    p.push_back(pm);
    rs.push_back(sm / dm);
    rp.push_back(pm / dm);
    state.SetIterationTime((dm + sm + pm) / 1e3);
  }
  state.counters["direct_ms"] = paired::median(d);
  state.counters["sn_ms"] = paired::median(s);
  state.counters["pn_ms"] = paired::median(p);
  state.counters["sn_over_direct"] = paired::median(rs);
  state.counters["pn_over_direct"] = paired::median(rp);
  state.counters["wrong_sn"] = double(wrong_sn);
  state.counters["wrong_pn"] = double(wrong_pn);
  state.counters["wrong_direct"] = double(wrong_direct);
}
BENCHMARK(BM_TimeToActive_SnCall_Pn_vs_Direct)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
