// The cost of opening and closing a whole transport stack (ZavStack::open with its
// defaults on loopback UDP and TCP, port 0, then close) beside its floor: binding the
// same sockets through the interface layer (NetListener bind, start, stop) plus the one
// body signature open makes. Each iteration of `BM_StackVsFloor` does both, so load
// drift hits them alike; counters: median microseconds of each and ratio stack / floor
// (goal: at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/interface/host.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/stack/stack.h"
#include "run_verdict.h"

namespace {

namespace obj = quil_base::objects;
using quil_base::base::Endpoint;
using Clock = std::chrono::steady_clock;

struct Local {
  quil_base::crypto::PrivateKey key = quil_base::crypto::PrivateKey::generate_secp256k1();
  obj::Device device;
  obj::DeviceId id;
  Local()
      : device(obj::object_impl::device_new(
                   std::nullopt, obj::UniqueId::from_bytes_padded(std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>("bench-stack"), 11)),
                   {Endpoint::from_str("L4udp127.0.0.1:0").value(), Endpoint::from_str("L4tcp127.0.0.1:0").value()},
                   {}, {}, key.public_key(), obj::Area{}, 0)
                   .build()),
        id(obj::object_impl::device_id(device.desc).value()) {}
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor: the sockets and the signature, nothing else.
void floor_once(const Local& me) {
  auto listener = quil_zav::interface::NetListener::bind(me.id, {}, me.device.body->content.endpoints(), std::nullopt);
  if (!listener) std::abort();
  obj::Device d = me.device;
  d.body->content.mut_endpoints() = (*listener)->endpoints();
  auto hash = d.body->body_hash().value();
  benchmark::DoNotOptimize(me.key.sign(hash.as_slice(), quil_base::crypto::SignatureSource::RefIndex(255)));
  (*listener)->start(std::weak_ptr<quil_zav::interface::InterfaceHost>());
  (*listener)->stop();
}

void stack_once(const Local& me) {
  auto g = quil_zav::stack::ZavStack::open(me.device, me.key, quil_zav::stack::StackOpenParams::make());
  if (!g) std::abort();
  g->stack()->close();
}

void BM_StackVsFloor(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  Local me;
  std::vector<double> stack_us, floor_us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    stack_once(me);
    auto t1 = Clock::now();
    floor_once(me);
    auto t2 = Clock::now();
    stack_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    floor_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double s = median(stack_us), f = median(floor_us);
  state.counters["stack_us"] = s;
  state.counters["floor_us"] = f;
  state.counters["ratio"] = run_verdict::ratio(state, s, f, "the floor");
}
BENCHMARK(BM_StackVsFloor)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
