// The SN clients over UDP against a small super node on 127.0.0.1, each beside an anchor
// measured in the same run (one round trip through a plain Asio UDP echo):
//  - a ping session until Responded;
//  - an SN call (CallManager, one SN) until its session is Responded with the SN's answer;
// each under a new key (a fresh client: the first box opens with a signed Exchange) and
// under a key the SN already confirmed. Each iteration runs ours then the anchor;
// ours_us / anchor_us are medians, ratio = anchor / ours (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "paired.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/base/time.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/ping/udp.h"
#include "quil_zav/tunnel/temp_seq.h"

namespace {
using namespace quil_zav;
using namespace quil_zav::protocol;
using namespace std::chrono_literals;
using quil_base::base::Endpoint;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
namespace ping = quil_zav::sn::client::ping;

// A device of `key` listing `eps`, its body signed.
Device signed_device(std::string_view label, const quil_base::crypto::PrivateKey& key, std::vector<Endpoint> eps) {
  auto uid = quil_base::objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  Device d = quil_base::objects::object_impl::device_new(std::nullopt, uid, std::move(eps), {}, {}, key.public_key(),
                                                         quil_base::objects::Area{}, 0)
                 .build();
  d.body->update_time = quil_base::base::time::node_time_now();
  auto h = d.body->body_hash().value();
  d.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}
DeviceId id_of(const Device& d) { return quil_base::objects::object_impl::device_id(d.desc).value(); }

// An io_context on one thread.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    runner.join();
  }
};

// The interface host both ends share: an own key and key store, an io thread; raw data
// and TCP connections are ignored (everything here is UDP boxes).
class UdpBoxHost : public interface::InterfaceHost {
 public:
  UdpBoxHost()
      : key_(quil_base::crypto::PrivateKey::generate_secp256k1()),
        keystore_(key_, quil_base::crypto::Signer(key_.public_key(), key_), {}) {}
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t>, const history::FoundKey&,
                                          std::shared_ptr<interface::UdpInterface>, const Endpoint&) override {
    return {};
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<interface::AcceptInterface>, PackageBox) override {
    return {};
  }
  history::Keystore keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return *id_; }
  asio::any_io_executor executor() const override { return io_.io.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return 5000ms; }

 protected:
  quil_base::crypto::PrivateKey key_;
  history::Keystore keystore_;
  std::optional<DeviceId> id_;
  mutable IoThread io_;
};

// A super node that answers every ping with the endpoint it came from.
class BenchSn : public UdpBoxHost {
 public:
  static std::shared_ptr<BenchSn> start() {
    auto sn = std::make_shared<BenchSn>();
    sn->iface_ = interface::UdpInterface::bind(Endpoint::from_str("L4udp127.0.0.1:0").value(), std::nullopt,
                                               std::nullopt, {})
                     .value();
    sn->reach_ = Endpoint::from_str("L4udp127.0.0.1:" + std::to_string(sn->iface_->bound_port())).value();
    sn->device_ = signed_device("bench-sn", sn->key_, {sn->reach_});
    sn->id_ = id_of(sn->device_);
    sn->iface_->start(sn);
    return sn;
  }
  void stop() { iface_->stop(); }
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<interface::UdpInterface> via,
                                             const Endpoint& from) override {
    if (box.starts_with_exchange()) keystore_.add_key(box.key(), box.remote());
    PackageBox resp(box.remote(), box.key());
    for (const auto& p : box.packages_after_exchange())
      if (p.is<SnPing>())
        resp.push(SnPingResp{p.as_ref<SnPing>().seq, *id_, 0, std::nullopt, {from}, std::nullopt});
      else if (p.is<SnCall>())
        resp.push(SnCallResp{p.as_ref<SnCall>().seq, *id_, 0, std::nullopt});
    if (!resp.is_empty()) (void)via->send_box_to({}, resp, from);
    return {};
  }

  const Device& device() const { return device_; }
  const Endpoint& reach() const { return reach_; }

 private:
  Device device_;
  Endpoint reach_;
  std::shared_ptr<interface::UdpInterface> iface_;
};

// The client side: identity, key store, a NetListener on loopback; ping answers go to
// the current session.
class PingStack : public UdpBoxHost,
                  public sn::client::SnClientHost,
                  public std::enable_shared_from_this<PingStack> {
 public:
  PingStack() : devices_(std::make_shared<finder::DeviceCache>(finder::DeviceCacheConfig{})) {}
  static std::shared_ptr<PingStack> open(const std::string& label) {
    auto s = std::make_shared<PingStack>();
    s->device_ = signed_device(label, s->key_, {});
    s->id_ = id_of(s->device_);
    s->listener_ =
        interface::NetListener::bind(*s->id_, {}, {Endpoint::from_str("L4udp127.0.0.1:0").value()}, std::nullopt)
            .value();
    s->listener_->start(std::weak_ptr<interface::InterfaceHost>(s));
    s->calls_ = sn::client::call::CallManager::create(s, s->sn_cache_);
    return s;
  }

  // One SN call through `sn` (UDP) to an unknown remote, waited until the session
  // finished with the SN's answer; microseconds.
  double call_once(const BenchSn& sn, const DeviceId& remote) {
    devices_->add_static(id_of(sn.device()), sn.device());
    const auto t0 = Clock::now();
    auto g = calls_->call(std::nullopt, remote, {id_of(sn.device())}, {});
    if (!g) throw std::runtime_error("call: " + g.error().to_string());
    auto group = *g;
    auto f = asio::co_spawn(io_.io, group->next(), asio::use_future);
    if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("no call answer");
    auto first = f.get();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!first || !*first) throw std::runtime_error("call without session");
    if (!std::holds_alternative<sn::client::call::CallSessionState::Responded>((*first)->state()))
      throw std::runtime_error("call not responded: " + (*first)->to_string());
    return us;
  }
  void close() { listener_->stop(); }

  // One ping session to `sn`, waited until Responded; microseconds.
  double ping_once(const BenchSn& sn) {
    auto made = ping::UdpSession::make(weak_from_this(), listener_->udp().front(),
                                       ping::UdpSessionParams{.gen_seq = gen_,
                                                              .sn_desc = sn.device().desc,
                                                              .resend_interval = 500ms,
                                                              .resp_timeout = 5s,
                                                              .sn_endpoints = {sn.reach()},
                                                              .local_device = device_,
                                                              .with_device = true});
    if (!made) throw std::runtime_error("session");
    std::shared_ptr<ping::PingSession> s = *made;
    {
      std::lock_guard l(mu_);
      current_ = s;
    }
    const auto t0 = Clock::now();
    auto f = asio::co_spawn(io_.io, s->wait(), asio::use_future);
    if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("no answer");
    auto r = f.get();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!r) throw std::runtime_error("ping failed: " + r.error().to_string());
    s->stop();
    return us;
  }

  // InterfaceHost
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<interface::UdpInterface> via,
                                             const Endpoint& from) override {
    if (box.starts_with_exchange()) keystore_.add_key(box.key(), box.remote());
    std::shared_ptr<ping::PingSession> s;
    {
      std::lock_guard l(mu_);
      s = current_;
    }
    for (const auto& p : box.packages_after_exchange()) {
      if (p.is<SnPingResp>() && s) s->on_ping_resp(p.as_ref<SnPingResp>(), from);
      if (p.is<SnCallResp>()) calls_->on_call_resp(p.as_ref<SnCallResp>(), box.remote(), via, from);
    }
    return {};
  }

  // SnClientHost (the interface host's answers serve both)
  history::Keystore keystore() const override { return UdpBoxHost::keystore(); }
  DeviceId local_device_id() const override { return UdpBoxHost::local_device_id(); }
  asio::any_io_executor executor() const override { return UdpBoxHost::executor(); }
  Device local_device() const override { return device_; }
  quil_base::crypto::Signer signer() const override { return keystore_.signer(); }
  std::shared_ptr<interface::NetListener> net_listener() const override { return listener_; }
  std::shared_ptr<finder::DeviceCache> device_cache() const override { return devices_; }
  const sn::client::SnPingConfig& sn_ping_config() const override { return ping_config_; }
  const sn::client::SnCallConfig& sn_call_config() const override { return call_config_; }
  sn::client::SnCalledHandoff called_handoff() const override {
    return [](const SnCalled&, const PackageBox&) -> quil_base::Result<void> { return {}; };
  }

 private:
  Device device_;
  std::shared_ptr<finder::DeviceCache> devices_;
  std::shared_ptr<interface::NetListener> listener_;
  std::shared_ptr<tunnel::TempSeqGenerator> gen_ = std::make_shared<tunnel::TempSeqGenerator>(1000);
  sn::client::SnPingConfig ping_config_{};
  sn::client::SnCallConfig call_config_{};
  std::mutex mu_;
  std::shared_ptr<ping::PingSession> current_;
  std::shared_ptr<sn::client::SnCache> sn_cache_ = std::make_shared<sn::client::SnCache>();
  std::shared_ptr<sn::client::call::CallManager> calls_;
};

// A plain Asio UDP echo on loopback and a client that times one round trip.
struct Echo {
  asio::io_context io;
  udp::socket server{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket client{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::endpoint to = server.local_endpoint();
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    std::vector<uint8_t> buf(2048);
    udp::endpoint from;
    while (!stop.load()) {
      std::error_code ec;
      const size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec && n > 1) server.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  }};
  ~Echo() {
    stop.store(true);
    const uint8_t wake[1] = {0};
    client.send_to(asio::buffer(wake), to);
    thread.join();
  }
  // One round trip of a datagram the size of a ping box; microseconds.
  double round_trip() {
    static const std::vector<uint8_t> dgram(200, 0x5a);
    std::vector<uint8_t> buf(2048);
    udp::endpoint from;
    const auto t0 = Clock::now();
    client.send_to(asio::buffer(dgram), to);
    client.receive_from(asio::buffer(buf), from);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
};

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& anchor) {
  std::vector<double> r;
  for (size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] > 0 ? anchor[i] / ours[i] : 0);
  state.counters["ours_us"] = paired::median(ours);
  state.counters["anchor_us"] = paired::median(anchor);
  state.counters["ratio"] = paired::median(r);
}

// arg 0: a new key each ping (a fresh client), 1: the key the SN confirmed.
void BM_SnPingUdp_vs_AsioEcho(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const bool known = state.range(0) != 0;
  auto sn = BenchSn::start();
  Echo echo;
  auto client = PingStack::open("ping-client");
  client->ping_once(*sn);  // the key is confirmed from here on
  std::vector<double> ours, anchor;
  int n = 0;
  for (auto _ : state) {
    std::shared_ptr<PingStack> fresh;
    if (!known) fresh = PingStack::open("ping-client-" + std::to_string(n++));
    auto& c = known ? *client : *fresh;
    const double t = c.ping_once(*sn);
    ours.push_back(t);
    anchor.push_back(echo.round_trip());
    state.SetIterationTime(t / 1e6);
    if (fresh) fresh->close();
  }
  report(state, ours, anchor);
  state.SetLabel(known ? "known key" : "new key");
  client->close();
  sn->stop();
}
BENCHMARK(BM_SnPingUdp_vs_AsioEcho)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// SN call over UDP until the SN's answer; arg as above.
void BM_SnCallUdp_vs_AsioEcho(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const bool known = state.range(0) != 0;
  auto sn = BenchSn::start();
  Echo echo;
  auto client = PingStack::open("call-client");
  const auto remote = id_of(signed_device("call-remote", quil_base::crypto::PrivateKey::generate_secp256k1(), {}));
  client->call_once(*sn, remote);  // the key is confirmed from here on
  std::vector<double> ours, anchor;
  int n = 0;
  for (auto _ : state) {
    std::shared_ptr<PingStack> fresh;
    if (!known) fresh = PingStack::open("call-client-" + std::to_string(n++));
    auto& c = known ? *client : *fresh;
    const double t = c.call_once(*sn, remote);
    ours.push_back(t);
    anchor.push_back(echo.round_trip());
    state.SetIterationTime(t / 1e6);
    if (fresh) fresh->close();
  }
  report(state, ours, anchor);
  state.SetLabel(known ? "known key" : "new key");
  client->close();
  sn->stop();
}
BENCHMARK(BM_SnCallUdp_vs_AsioEcho)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
