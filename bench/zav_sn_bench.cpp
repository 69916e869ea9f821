// The SN clients against a small super node on 127.0.0.1 (UDP and TCP), each beside an
// anchor measured in the same run:
//  - a ping session until Responded, beside one round trip through a plain Asio UDP echo;
//  - an SN call over UDP (CallManager, one SN) until its session is Responded with the
//    SN's answer, beside the same UDP echo;
//  - an SN call over TCP (a session with only its TCP carrier: connect, first box,
//    answer) until Responded, beside a plain TCP connect, echo of a box-sized write and
//    close;
// each under a new key (a fresh client: the first box opens with a signed Exchange) and
// under a key the SN already confirmed. Each iteration runs ours then the anchor;
// ours_us / anchor_us are medians, ratio = anchor / ours (above 1: ours is faster).
//  - dispatch: SN answers through SnClientManager's box entry (decode, then
//    on_udp_package_box routing an SnCallResp to its live call), beside the decode alone;
//    boxes_per_s from the median per box (paired batches, see paired.h).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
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
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/call/tcp.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/sn/client/ping/udp.h"
#include "quil_zav/tunnel/temp_seq.h"

namespace {
using namespace quil_zav;
using namespace quil_zav::protocol;
using namespace std::chrono_literals;
using quil_base::base::Endpoint;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace ping = quil_zav::sn::client::ping;
namespace call = quil_zav::sn::client::call;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// How long `f` takes; microseconds.
template <class F>
double micros(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Waits (5 s at most) for an awaitable run on `io`.
template <class T>
T wait_on(asio::io_context& io, asio::awaitable<T> op, const char* what) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error(std::string("no answer: ") + what);
  return f.get();
}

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

// A super node that answers every ping with the endpoint it came from and every call
// (over UDP, or as the first box of a TCP connection) with result 0.
class BenchSn : public UdpBoxHost {
 public:
  static std::shared_ptr<BenchSn> start() {
    auto sn = std::make_shared<BenchSn>();
    sn->iface_ = interface::UdpInterface::bind(Endpoint::from_str("L4udp127.0.0.1:0").value(), std::nullopt,
                                               std::nullopt, {})
                     .value();
    sn->reach_ = Endpoint::from_str("L4udp127.0.0.1:" + std::to_string(sn->iface_->bound_port())).value();
    sn->acceptor_ = std::make_unique<tcp::acceptor>(sn->io_.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    sn->tcp_reach_ =
        Endpoint::from_str("L4tcp127.0.0.1:" + std::to_string(sn->acceptor_->local_endpoint().port())).value();
    sn->device_ = signed_device("bench-sn", sn->key_, {sn->reach_, sn->tcp_reach_});
    sn->id_ = id_of(sn->device_);
    sn->iface_->start(std::weak_ptr<interface::InterfaceHost>(sn));
    sn->live_++;
    asio::co_spawn(sn->io_.io, accept_loop(sn.get()), asio::detached);
    return sn;
  }
  // Closes the listener and its connections and waits until their tasks ended (they do
  // not own the SN, so it always goes away on the thread that drops it).
  void stop() {
    iface_->stop();
    asio::post(io_.io, [this] {
      std::error_code ec;
      acceptor_->close(ec);
      for (auto& c : conns_) c->close(ec);
    });
    while (live_.load() > 0) std::this_thread::sleep_for(1ms);
  }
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
  const DeviceId& id() const { return *id_; }
  const Endpoint& reach() const { return reach_; }
  const Endpoint& tcp_reach() const { return tcp_reach_; }

 private:
  static asio::awaitable<void> accept_loop(BenchSn* sn) {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(sn->io_.io);
      auto [ec] = co_await sn->acceptor_->async_accept(*sock, as_tuple_awaitable);
      if (ec) break;
      std::erase_if(sn->conns_, [](const auto& c) { return !c->is_open(); });
      sn->conns_.push_back(sock);
      sn->live_++;
      asio::co_spawn(sn->io_.io, serve(sn, sock), asio::detached);
    }
    sn->live_--;
  }
  static asio::awaitable<void> serve(BenchSn* sn, std::shared_ptr<tcp::socket> sock) {
    co_await serve_one(sn, sock);
    std::error_code ec;
    sock->close(ec);
    sn->live_--;
  }
  // Reads the first box, answers its call in one frame, holds the connection until the
  // caller closes it.
  static asio::awaitable<void> serve_one(BenchSn* sn, std::shared_ptr<tcp::socket> sock) {
    std::vector<uint8_t> buf(interface::kBoxBufferSize);
    auto frame = co_await interface::receive_box_raw(*sock, buf);
    if (!frame) co_return;
    auto body = frame->body;
    auto box = interface::decode_udp_box(body, {sn->keystore_, true, body, nullptr});
    if (!box) co_return;
    if (box->starts_with_exchange()) sn->keystore_.add_key(box->key(), box->remote());
    PackageBox resp(box->remote(), box->key());
    for (const auto& p : box->packages_after_exchange())
      if (p.is<SnCall>()) resp.push(SnCallResp{p.as_ref<SnCall>().seq, *sn->id_, 0, std::nullopt});
    if (resp.is_empty()) co_return;
    std::vector<uint8_t> out(interface::kBoxBufferSize);
    auto rest = interface::encode_tcp_box(resp, out);
    if (!rest) co_return;
    co_await asio::async_write(*sock, asio::buffer(out.data(), out.size() - rest->size()), as_tuple_awaitable);
    co_await sock->async_read_some(asio::buffer(buf), as_tuple_awaitable);
  }

  Device device_;
  Endpoint reach_;
  Endpoint tcp_reach_;
  std::shared_ptr<interface::UdpInterface> iface_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  // Touched on the SN's io thread only.
  std::vector<std::shared_ptr<tcp::socket>> conns_;
  std::atomic<int> live_{0};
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
    devices_->add_static(sn.id(), sn.device());
    std::shared_ptr<call::CallSession> first;
    const double us = micros([&] {
      auto g = calls_->call(std::nullopt, remote, {sn.id()}, {});
      if (!g) throw std::runtime_error("call: " + g.error().to_string());
      auto group = *g;
      first = wait_on(io_.io, group->next(), "call");
    });
    if (!first) throw std::runtime_error("call without session");
    responded(*first);
    return us;
  }

  // One SN call through `sn` over TCP alone: a session whose one carrier is a TcpCall
  // to the SN's TCP endpoint, waited until Responded; microseconds.
  double tcp_call_once(const BenchSn& sn, const DeviceId& remote) {
    devices_->add_static(sn.id(), sn.device());
    SnCall c{.seq = TempSeq(++tcp_seq_), .sn_peer_id = sn.id(), .to_peer_id = remote, .from_peer_id = *id_,
             .peer_info = SharedDevice::make(device_).value(), .send_time = quil_base::base::time::node_time_now()};
    std::shared_ptr<call::CallSession> session;
    const double us = micros([&] {
      auto s = call::CallSession::create(weak_from_this(), sn_cache_, std::move(c), call_config_);
      if (!s) throw std::runtime_error("session: " + s.error().to_string());
      session = *s;
      session->add_tunnel(call::TcpCall::create(session, sn.tcp_reach(), 5s));
      (void)wait_on(io_.io, session->call(), "tcp call");
    });
    responded(*session);
    return us;
  }
  void close() { listener_->stop(); }

  // The stack's SN client (made on first use), as the stack routes SN boxes to it.
  std::shared_ptr<sn::client::SnClientManager> sn_manager() {
    std::lock_guard l(mu_);
    if (!manager_) manager_ = sn::client::SnClientManager::make(weak_from_this(), listener_, device_);
    return manager_;
  }
  void add_sn(const BenchSn& sn) { devices_->add_static(sn.id(), sn.device()); }
  template <class T>
  T wait(asio::awaitable<T> op) {
    return wait_on(io_.io, std::move(op), "wait");
  }
  std::shared_ptr<interface::UdpInterface> udp() const { return listener_->udp().front(); }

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
    std::optional<quil_base::Result<ping::PingSessionResp>> r;
    const double us = micros([&] { r = wait_on(io_.io, s->wait(), "ping"); });
    if (!*r) throw std::runtime_error("ping failed: " + r->error().to_string());
    s->stop();
    return us;
  }

  // InterfaceHost
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<interface::UdpInterface> via,
                                             const Endpoint& from) override {
    if (box.starts_with_exchange()) keystore_.add_key(box.key(), box.remote());
    std::shared_ptr<ping::PingSession> s;
    std::shared_ptr<sn::client::SnClientManager> manager;
    {
      std::lock_guard l(mu_);
      s = current_;
      manager = manager_;
    }
    // Once the stack has its SN client, SN boxes go there, as in the stack.
    if (manager) return manager->on_udp_package_box(box, via, from);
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
  static void responded(const call::CallSession& s) {
    if (!std::holds_alternative<call::CallSessionState::Responded>(s.state()))
      throw std::runtime_error("call not responded: " + s.to_string());
  }

  Device device_;
  uint32_t tcp_seq_ = 5000;
  std::shared_ptr<finder::DeviceCache> devices_;
  std::shared_ptr<interface::NetListener> listener_;
  std::shared_ptr<tunnel::TempSeqGenerator> gen_ = std::make_shared<tunnel::TempSeqGenerator>(1000);
  sn::client::SnPingConfig ping_config_{};
  sn::client::SnCallConfig call_config_{};
  std::mutex mu_;
  std::shared_ptr<ping::PingSession> current_;
  std::shared_ptr<sn::client::SnCache> sn_cache_ = std::make_shared<sn::client::SnCache>();
  std::shared_ptr<sn::client::call::CallManager> calls_;
  std::shared_ptr<sn::client::SnClientManager> manager_;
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
    return micros([&] {
      client.send_to(asio::buffer(dgram), to);
      client.receive_from(asio::buffer(buf), from);
    });
  }
};

// A plain TCP echo on loopback: each connection gets back what it wrote, then is closed
// once the client closes. The client times connect, write, read back, close.
struct TcpEcho {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::endpoint to = acceptor.local_endpoint();
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    std::vector<uint8_t> buf(4096);
    while (!stop.load()) {
      tcp::socket s(io);
      std::error_code ec;
      acceptor.accept(s, ec);
      if (ec || stop.load()) break;
      const size_t n = s.read_some(asio::buffer(buf), ec);
      if (!ec) asio::write(s, asio::buffer(buf.data(), n), ec);
      (void)s.read_some(asio::buffer(buf), ec);
    }
  }};
  ~TcpEcho() {
    stop.store(true);
    tcp::socket wake(io);
    std::error_code ec;
    wake.connect(to, ec);
    thread.join();
  }
  // A new connection, one write of `bytes` echoed back, close; microseconds.
  double connect_echo(size_t bytes = 600) {
    std::vector<uint8_t> out(bytes, 0x5a), back(bytes);
    return micros([&] {
      tcp::socket s(io);
      s.connect(to);
      s.set_option(tcp::no_delay(true));
      asio::write(s, asio::buffer(out));
      asio::read(s, asio::buffer(back));
      s.close();
    });
  }
};

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& anchor) {
  paired::report_rounds(state, ours, anchor, "us");
}

// The loop the client benchmarks share. arg 0: a new key each round (a fresh client),
// 1: the key the SN confirmed (one client, warmed by a first round). Each round times
// `op(client)` (microseconds, what the client measured itself), then `anchor()`.
template <class Op, class Anchor>
void client_rounds(benchmark::State& state, const std::string& label, Op op, Anchor anchor) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const bool known = state.range(0) != 0;
  auto client = PingStack::open(label);
  op(*client);  // the key is confirmed from here on
  std::vector<double> ours, anchors;
  int n = 0;
  for (auto _ : state) {
    std::shared_ptr<PingStack> fresh;
    if (!known) fresh = PingStack::open(label + "-" + std::to_string(n++));
    auto& c = known ? *client : *fresh;
    const double t = op(c);
    ours.push_back(t);
    anchors.push_back(anchor());
    state.SetIterationTime(t / 1e6);
    if (fresh) fresh->close();
  }
  report(state, ours, anchors);
  state.SetLabel(known ? "known key" : "new key");
  client->close();
}

DeviceId some_remote() {
  return id_of(signed_device("call-remote", quil_base::crypto::PrivateKey::generate_secp256k1(), {}));
}

void BM_SnPingUdp_vs_AsioEcho(benchmark::State& state) {
  auto sn = BenchSn::start();
  Echo echo;
  client_rounds(
      state, "ping-client", [&](PingStack& c) { return c.ping_once(*sn); }, [&] { return echo.round_trip(); });
  sn->stop();
}
BENCHMARK(BM_SnPingUdp_vs_AsioEcho)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// SN call over UDP until the SN's answer.
void BM_SnCallUdp_vs_AsioEcho(benchmark::State& state) {
  auto sn = BenchSn::start();
  Echo echo;
  const auto remote = some_remote();
  client_rounds(
      state, "call-client", [&](PingStack& c) { return c.call_once(*sn, remote); },
      [&] { return echo.round_trip(); });
  sn->stop();
}
BENCHMARK(BM_SnCallUdp_vs_AsioEcho)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// SN call over TCP until the SN's answer, beside a plain connect + echo + close.
void BM_SnCallTcp_vs_TcpConnectEcho(benchmark::State& state) {
  auto sn = BenchSn::start();
  TcpEcho echo;
  const auto remote = some_remote();
  client_rounds(
      state, "tcp-call-client", [&](PingStack& c) { return c.tcp_call_once(*sn, remote); },
      [&] { return echo.connect_echo(); });
  sn->stop();
}
BENCHMARK(BM_SnCallTcp_vs_TcpConnectEcho)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// SN answers through the SN client's box entry, the way a receive thread hands them over:
// the datagram decoded, then SnClientManager::on_udp_package_box routing its SnCallResp
// to the live call it answers (the session's check is posted to the io thread). The
// anchor decodes the same datagram and stops there.
void BM_SnDispatch_vs_Decode(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  auto sn = BenchSn::start();
  auto client = PingStack::open("dispatch-client");
  auto manager = client->sn_manager();
  const auto remote = some_remote();
  // A live call through the manager, answered once: its sequence stays registered and
  // the SN's key is confirmed.
  client->add_sn(*sn);
  auto g = manager->call()->call(std::nullopt, remote, {sn->id()}, {});
  if (!g) throw std::runtime_error("call: " + g.error().to_string());
  auto group = *g;
  auto first = client->wait(group->next());
  if (!first) throw std::runtime_error("dispatch call without session");
  const auto key = client->keystore().get_key_by_remote(sn->id(), false);
  if (!key) throw std::runtime_error("no key with the sn");

  PackageBox box(client->local_device_id(), key->key);
  box.push(SnCallResp{group->seq(), sn->id(), 0, std::nullopt});
  std::vector<uint8_t> datagram(interface::kBoxBufferSize);
  auto rest = interface::encode_udp_box(box, datagram).value();
  datagram.resize(datagram.size() - rest.size());
  std::vector<uint8_t> work(interface::kBoxBufferSize);
  const auto keystore = client->keystore();
  auto iface = client->udp();
  const Endpoint from = sn->reach();
  auto decode = [&] {
    auto b = interface::decode_udp_box(datagram, {keystore, false, work, nullptr});
    if (!b || b->remote() != sn->id()) throw std::runtime_error("decode");
    return std::move(*b);
  };
  size_t refused = 0;
  auto ours = [&] {
    auto b = decode();
    if (!manager->on_udp_package_box(b, iface, from)) ++refused;
  };
  auto anchor = [&] { benchmark::DoNotOptimize(decode()); };
  paired::run(state, ours, anchor);
  if (refused) throw std::runtime_error("dispatch refused a box");
  state.counters["boxes_per_s"] = 1e9 / state.counters["ours_ns"];
  state.counters["anchor_boxes_per_s"] = 1e9 / state.counters["anchor_ns"];
  manager->stop();
  client->close();
  sn->stop();
}
BENCHMARK(BM_SnDispatch_vs_Decode)->UseManualTime()->Iterations(300);

}  // namespace
