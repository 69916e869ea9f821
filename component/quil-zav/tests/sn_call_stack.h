#pragma once
// Fixtures of the SN call tests: a small stack (identity, key store, device cache, net
// listener on 127.0.0.1, SN cache, call manager, an executor on two threads) that
// routes SnCallResp to its call manager and records what SNs forward to it; and a super
// node on loopback, over UDP and TCP, whose answers the tests choose.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <future>

#include "eventually.h"
#include "iface_support.h"
#include "sn_called.h"
#include "quil_base/base/time.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/call/tcp.h"
#include "quil_zav/sn/client/call/udp.h"

namespace sn_call_test {

inline constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

using namespace iface_test;
using namespace quil_zav::sn::client;
using namespace quil_zav::sn::client::call;
using quil_zav::interface::NetListener;
using quil_zav::interface::UdpInterface;

// Signs the device's body with its own key, as a device publishes itself.
inline void sign_body(Device& d, const quil_base::crypto::PrivateKey& key) {
  auto h = d.body->body_hash().value();
  d.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
}

// An identity whose device lists `endpoints` and is signed.
inline Identity signed_identity(std::string_view label, const quil_base::crypto::PrivateKey& key,
                                std::vector<Endpoint> endpoints = {}) {
  auto d = make_device(label, key.public_key(), std::move(endpoints));
  sign_body(d, key);
  auto id = device_id_of(d);
  return Identity{key, d, id, SharedDevice::make(d).value(), make_keystore(key)};
}

// Runs an awaitable on `ex` and waits (bounded, real time) for its result.
template <class T>
std::optional<T> run_on(asio::any_io_executor ex, asio::awaitable<T> op,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  auto f = asio::co_spawn(ex, std::move(op), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}
template <class T>
std::future<T> spawn(asio::any_io_executor ex, asio::awaitable<T> op) {
  return asio::co_spawn(ex, std::move(op), asio::use_future);
}
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  return f.wait_for(limit) == std::future_status::ready;
}

using zav_test::eventually;

class CallStack : public quil_zav::interface::InterfaceHost,
                  public SnClientHost,
                  public std::enable_shared_from_this<CallStack> {
 public:
  struct Called {
    quil_zav::protocol::SnCalled called;
    Result<PackageBox> opened;
  };

  explicit CallStack(Identity me) : me_(std::move(me)), work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
    devices_ = std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{});
    cache_ = std::make_shared<SnCache>();
  }
  ~CallStack() override {
    if (net_) net_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  // Runs what was queued on the stack's two io threads before this call, then what that
  // queued in turn, `rounds` deep: each round holds both threads at once, which they
  // reach only after the handlers they had taken.
  void drain(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      std::atomic<int> arrived{0}, left{0};
      for (int t = 0; t < 2; ++t)
        asio::post(io_, [&] {
          ++arrived;
          while (arrived.load() < 2) std::this_thread::yield();
          ++left;
        });
      while (left.load() < 2) std::this_thread::yield();
    }
  }

  // Binds the listener and makes the call manager.
  static std::shared_ptr<CallStack> open(Identity me, std::vector<std::string> locals = {"L4udp127.0.0.1:0",
                                                                                        "L4tcp127.0.0.1:0"},
                                         std::optional<uint32_t> seed = std::nullopt) {
    // The last handle may be dropped by a task of the stack's own executor (a handle
    // upgraded for one call); the executor's threads cannot join themselves.
    std::shared_ptr<CallStack> s(new CallStack(std::move(me)), [](CallStack* p) {
      if (p->io_.get_executor().running_in_this_thread())
        std::thread([p] { delete p; }).detach();
      else
        delete p;
    });
    std::vector<Endpoint> eps;
    for (auto& l : locals) eps.push_back(endpoint(l));
    s->net_ = NetListener::bind(s->me_.id, {}, eps, std::nullopt).value();
    s->net_->start(s->weak_from_this());
    s->calls_ = CallManager::create(s->weak_from_this(), s->cache_, {}, [s = s.get()] { return s->pn_list; }, seed);
    return s;
  }

  // The UDP endpoint at which the stack receives.
  Endpoint udp_reach() const {
    return endpoint("L4udp127.0.0.1:" + std::to_string(net_->udp().front()->bound_port()));
  }

  // ---- InterfaceHost ----
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<UdpInterface> iface,
                                             const Endpoint& from) override {
    if (box.starts_with_exchange()) me_.keystore.add_key(box.key(), box.remote());
    for (const auto& p : box.packages_after_exchange()) {
      if (p.is<SnCallResp>()) {
        resp_count++;
        if (auto s = direct_session()) {
          if (box.remote() == s->sn()) s->on_call_resp(p.as_ref<SnCallResp>(), iface, from);
          continue;
        }
        calls_->on_call_resp(p.as_ref<SnCallResp>(), box.remote(), iface, from);
      } else if (p.is<SnCalled>()) {
        const auto& c = p.as_ref<SnCalled>();
        auto opened = open_called_payload(c, me_.keystore, me_.id);
        std::lock_guard l(mu);
        called.push_back(Called{c, std::move(opened)});
      }
    }
    return {};
  }
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t>, const quil_zav::history::FoundKey&,
                                          std::shared_ptr<UdpInterface>, const Endpoint&) override {
    return {};
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface>,
                                             PackageBox) override {
    return {};
  }
  std::chrono::milliseconds first_box_timeout() const override { return std::chrono::milliseconds(5000); }

  // ---- both ----
  Keystore keystore() const override { return me_.keystore; }
  DeviceId local_device_id() const override { return me_.id; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }

  // ---- SnClientHost ----
  Device local_device() const override { return me_.device; }
  quil_base::crypto::Signer signer() const override { return me_.keystore.signer(); }
  std::shared_ptr<NetListener> net_listener() const override { return net_; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return devices_; }
  const SnPingConfig& sn_ping_config() const override { return ping_config; }
  const SnCallConfig& sn_call_config() const override { return call_config; }
  SnCalledHandoff called_handoff() const override { return {}; }

  const Identity& me() const { return me_; }
  // Pings `sn` at `at` with this stack's Device, as an online device does.
  void ping(const Device& sn_device, const Endpoint& at) {
    auto sn_id = device_id_of(sn_device);
    auto key = me_.keystore.create_key(sn_device, true).value();
    PackageBox box(sn_id, key.key);
    SnPing ping{.seq = TempSeq(1), .sn_peer_id = sn_id, .from_peer_id = me_.id, .peer_info = me_.shared,
                .send_time = quil_base::base::time::node_time_now()};
    if (key.encrypted.is_unconfirmed()) {
      auto ex = Exchange::from(ping, me_.shared, key.encrypted.bytes, key.key.mix_key);
      EXPECT_TRUE(sign_package(ex, me_.keystore.signer()).has_value());
      box.push(std::move(ex));
    }
    box.push(std::move(ping));
    EXPECT_TRUE(net_->udp().front()->send_box_to({}, box, at).has_value());
  }
  const std::shared_ptr<CallManager>& calls() const { return calls_; }
  // Routes the SN's answers to `s` (a session made without the call manager) instead of
  // the call manager; none: back to the manager.
  void route_answers_to(std::shared_ptr<CallSession> s) {
    std::lock_guard l(mu);
    direct_ = std::move(s);
  }
  std::shared_ptr<CallSession> direct_session() {
    std::lock_guard l(mu);
    return direct_;
  }
  const std::shared_ptr<SnCache>& cache() const { return cache_; }
  size_t called_count() {
    std::lock_guard l(mu);
    return called.size();
  }

  SnPingConfig ping_config;
  SnCallConfig call_config;
  std::vector<DeviceId> pn_list;
  std::atomic<int> resp_count{0};
  std::mutex mu;
  std::vector<Called> called;

 private:
  Identity me_;
  mutable asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> runners_;
  std::shared_ptr<quil_zav::finder::DeviceCache> devices_;
  std::shared_ptr<SnCache> cache_;
  std::shared_ptr<NetListener> net_;
  std::shared_ptr<CallManager> calls_;
  std::shared_ptr<CallSession> direct_;
};

// A super node over UDP and TCP. It learns a device's endpoint and Device from its
// SnPing and answers a call with the callee's Device when it knows the callee (relaying
// an SnCalled to it), else with result 1. `answer` changes what a call gets back.
class CallSn : public FakeHost {
 public:
  enum class Answer {
    Device,        // the callee's Device (or result 1 when unknown)
    Silent,        // nothing
    Error,         // result 7, no Device
    Forged,        // the Device of another device than the callee
    Unsigned,      // the callee's Device with its body signature stripped
    RawData,       // TCP: a raw-data frame
    ExchangeOnly,  // TCP: an answer box of only an Exchange
    WrongKind,     // TCP: an SnPingResp
  };

  explicit CallSn(const Identity& me) : FakeHost(me), me_(me) {}
  // `with_v6`: a second UDP interface on [::1] (the machine must have ::1).
  static std::shared_ptr<CallSn> start(const Identity& me, bool with_v6 = false) {
    auto sn = std::make_shared<CallSn>(me);
    sn->udp_ = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    sn->udp_->start(sn);
    if (with_v6) {
      sn->udp6_ = UdpInterface::bind(endpoint("L6udp[::1]:0"), std::nullopt, std::nullopt, {}).value();
      sn->udp6_->start(sn);
    }
    sn->acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
        sn->io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sn->live_++;
    asio::co_spawn(sn->io_, accept_loop(sn.get()), asio::detached);
    return sn;
  }
  // Closes the listener and every connection and waits until the SN's tasks ended; the
  // tasks do not own the SN, so it always goes away on the thread that drops it.
  ~CallSn() override {
    if (udp_) udp_->stop();
    if (udp6_) udp6_->stop();
    asio::post(io_, [this] {
      std::error_code ec;
      acceptor_->close(ec);
      for (auto& s : conns_) s->close(ec);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (live_ > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Endpoint udp_reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(udp_->bound_port())); }
  // The [::1] UDP endpoint (started with_v6 only).
  Endpoint udp6_reach() const { return endpoint("L6udp[::1]:" + std::to_string(udp6_->bound_port())); }
  Endpoint tcp_reach() const { return endpoint("L4tcp127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port())); }
  // The SN's Device as callers cache it: its UDP and TCP endpoints, signed.
  Device device(bool with_tcp = true) const {
    std::vector<Endpoint> eps{udp_reach()};
    if (udp6_) eps.push_back(udp6_reach());
    if (with_tcp) eps.push_back(tcp_reach());
    auto d = make_device(label_of(me_), me_.key.public_key(), eps);
    d.desc = me_.device.desc;
    sign_body(d, me_.key);
    return d;
  }

  bool knows(const DeviceId& id) {
    std::lock_guard l(mu);
    return seen_.contains(id);
  }
  // A device pings: the SN learns where it is.
  void learn(const Identity& who, const Endpoint& at) {
    std::lock_guard l(mu);
    seen_[who.id] = {at, who.device};
  }

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<UdpInterface> via,
                                             const Endpoint& from) override {
    const DeviceId remote = box.remote();
    const auto key = box.key();
    std::vector<DynamicPackage> answers;
    std::optional<std::pair<Endpoint, SnCalled>> relay;
    for (const auto& p : box.packages_after_exchange()) {
      if (p.is<SnPing>()) {
        const auto& ping = p.as_ref<SnPing>();
        if (ping.peer_info) {
          std::lock_guard l(mu);
          seen_[remote] = {from, ping.peer_info->device()};
        }
        answers.push_back(DynamicPackage::from(SnPingResp{ping.seq, me_.id, 0, std::nullopt, {from}, std::nullopt}));
        continue;
      }
      if (!p.is<SnCall>()) continue;
      calls_seen++;
      {
        std::lock_guard l(mu);
        udp_calls.push_back(UdpCallSeen{via->local(), from});
      }
      const int only = answer_version.load();
      if (only && (only == 6) != via->local().addr().is_ipv6()) continue;
      auto a = answer_for(p.as_ref<SnCall>(), &relay);
      if (a) answers.push_back(std::move(*a));
    }
    auto recorded = FakeHost::on_udp_package_box(std::move(box), via, from);
    if (!answers.empty()) {
      PackageBox resp(remote, key);
      resp.append_packages(std::move(answers));
      (void)via->send_box_to({}, resp, from);
    }
    if (relay) {
      auto k = me_.keystore.get_key_by_remote(relay->second.to_peer_id, true);
      auto dev = seen_device(relay->second.to_peer_id);
      if (!k && dev) k = me_.keystore.create_key(*dev, true).value();
      if (k) {
        PackageBox called(relay->second.to_peer_id, k->key);
        if (k->encrypted.is_unconfirmed()) {
          SnPing ping{.seq = TempSeq(1), .sn_peer_id = relay->second.to_peer_id};
          auto ex = Exchange::from(ping, me_.shared, k->encrypted.bytes, k->key.mix_key);
          ex.to_device_id = relay->second.to_peer_id;
          (void)sign_package(ex, me_.keystore.signer());
          called.push(std::move(ex));
        }
        called.push(std::move(relay->second));
        (void)via->send_box_to({}, called, relay->first);
      }
    }
    return recorded;
  }

  std::atomic<Answer> answer{Answer::Device};
  // 4 or 6: UDP calls are answered only when they came over that IP version.
  std::atomic<int> answer_version{0};
  // The UDP calls received: at which of the SN's interfaces, from where (under mu).
  struct UdpCallSeen {
    Endpoint at;
    Endpoint from;
  };
  std::vector<UdpCallSeen> udp_calls;
  std::atomic<int> calls_seen{0};
  std::atomic<int> tcp_accepted{0};
  // Delay before a TCP answer (real time).
  std::atomic<int> tcp_delay_ms{0};

 private:
  static std::string label_of(const Identity& me) { return "call-sn-" + me.id.to_string().substr(0, 8); }

  std::optional<Device> seen_device(const DeviceId& id) {
    std::lock_guard l(mu);
    auto it = seen_.find(id);
    if (it == seen_.end()) return std::nullopt;
    return it->second.second;
  }

  std::optional<DynamicPackage> answer_for(const SnCall& call, std::optional<std::pair<Endpoint, SnCalled>>* relay) {
    std::optional<std::pair<Endpoint, Device>> callee;
    {
      std::lock_guard l(mu);
      auto it = seen_.find(call.to_peer_id);
      if (it != seen_.end()) callee = it->second;
    }
    SnCallResp resp{call.seq, me_.id, uint8_t(callee ? 0 : 1), std::nullopt};
    switch (answer.load()) {
      case Answer::Silent:
        return std::nullopt;
      case Answer::Error:
        resp.result = 7;
        break;
      case Answer::Forged:
        resp.to_peer_info = me_.shared;
        break;
      case Answer::Unsigned:
        if (callee) {
          auto d = callee->second;
          d.signs = {};
          resp.to_peer_info = SharedDevice::make(d).value();
        }
        break;
      case Answer::WrongKind:
        return DynamicPackage::from(SnPingResp{call.seq, me_.id, 0, std::nullopt, {}, std::nullopt});
      default:
        if (callee) resp.to_peer_info = SharedDevice::make(callee->second).value();
    }
    if (callee && relay && answer.load() == Answer::Device) {
      if (auto c = sn_called_test::called_from(call, me_.id)) relay->emplace(callee->first, std::move(*c));
    }
    return DynamicPackage::from(std::move(resp));
  }

  static asio::awaitable<void> accept_loop(CallSn* sn) {
    for (;;) {
      auto sock = std::make_shared<asio::ip::tcp::socket>(sn->io_);
      auto [ec] = co_await sn->acceptor_->async_accept(*sock, as_tuple_awaitable);
      if (ec) break;
      sn->tcp_accepted++;
      sn->conns_.push_back(sock);
      sn->live_++;
      asio::co_spawn(sn->io_, serve(sn, sock), asio::detached);
    }
    sn->live_--;
  }

  static asio::awaitable<void> serve(CallSn* sn, std::shared_ptr<asio::ip::tcp::socket> sock) {
    co_await serve_one(sn, sock);
    sn->live_--;
  }

  static asio::awaitable<void> serve_one(CallSn* sn, std::shared_ptr<asio::ip::tcp::socket> sock) {
    std::vector<uint8_t> buf(quil_zav::interface::kBoxBufferSize);
    auto frame = co_await quil_zav::interface::receive_box_raw(*sock, buf);
    if (!frame) co_return;
    auto body = frame->body;
    auto box = quil_zav::interface::decode_udp_box(body, {sn->me_.keystore, true, body, nullptr});
    if (!box) co_return;
    if (box->starts_with_exchange()) sn->me_.keystore.add_key(box->key(), box->remote());
    {
      std::lock_guard l(sn->mu);
      sn->tcp_boxes_seen.push_back(*box);
    }
    if (int d = sn->tcp_delay_ms.load()) {
      asio::steady_timer t(sn->io_, std::chrono::milliseconds(d));
      co_await t.async_wait(as_tuple_awaitable);
    }
    const SnCall* call = nullptr;
    for (const auto& p : box->packages_after_exchange())
      if (p.is<SnCall>()) call = &p.as_ref<SnCall>();
    if (!call) co_return;
    sn->calls_seen++;
    std::vector<uint8_t> out(quil_zav::interface::kBoxBufferSize);
    size_t n = 0;
    const auto mode = sn->answer.load();
    if (mode == Answer::Silent) {
      // Hold the connection until the caller gives up.
      std::vector<uint8_t> sink(64);
      co_await sock->async_read_some(asio::buffer(sink), as_tuple_awaitable);
      co_return;
    } else if (mode == Answer::RawData) {
      out[0] = 0x80;
      out[1] = 4;
      n = 6;
    } else {
      PackageBox resp(box->remote(), box->key());
      if (mode == Answer::ExchangeOnly) {
        auto ex = box->starts_with_exchange() ? box->packages().front().as_ref<Exchange>()
                                              : Exchange::from(*call, {}, box->key().mix_key).value();
        resp.push(std::move(ex));
      } else {
        resp.push_dynamic(std::move(*sn->answer_for(*call, nullptr)));
      }
      auto rest = quil_zav::interface::encode_tcp_box(resp, out);
      if (!rest) co_return;
      n = out.size() - rest->size();
    }
    co_await asio::async_write(*sock, asio::buffer(out.data(), n), as_tuple_awaitable);
    std::vector<uint8_t> sink(64);
    co_await sock->async_read_some(asio::buffer(sink), as_tuple_awaitable);
  }

 public:
  std::vector<PackageBox> tcp_boxes_seen;

 private:
  Identity me_;
  std::map<DeviceId, std::pair<Endpoint, Device>> seen_;
  std::shared_ptr<UdpInterface> udp_;
  std::shared_ptr<UdpInterface> udp6_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> conns_;
  std::atomic<int> live_{0};
};

}  // namespace sn_call_test
