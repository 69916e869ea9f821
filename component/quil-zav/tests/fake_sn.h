#pragma once
// A super node for tests, on a real UdpInterface: it answers pings with the endpoint it
// saw (or the endpoints and receipt a test sets) and turns a call into a called package
// for the callee (when the callee has pinged it), its payload relayed unchanged. Every
// ping and call it receives is recorded, whatever it answers. How it answers:
//   Normal        one answer box per request box
//   Silent        nothing (also `silent`)
//   Late          answers are held until `release_held`
//   Twice         every answer box goes out twice
//   Error         answers carry `error_result` and no endpoints
//   ForgedDevice  answers carry `forged_device` as the peer's / callee's device
//   ExchangeOnly  the answer box holds only an Exchange of a new key of the SN's
//   RawData       raw data under the session key instead of a box
//
// `SnTestStack`: a small stack for the SN client tests: own identity and key store, a
// NetListener on loopback, a device cache, an io_context on a thread and an
// `SnClientManager`; SN boxes go to the manager, the others are recorded.
#include <atomic>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <vector>

#include "eventually.h"
#include "iface_support.h"
#include "sn_called.h"
#include "quil_base/base/time.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/manager.h"

namespace iface_test {

class FakeSn : public FakeHost {
 public:
  enum class Answer : uint8_t { Normal, Silent, Late, Twice, Error, ForgedDevice, ExchangeOnly, RawData };

  struct SeenPing {
    SnPing ping;
    // The box led with an Exchange (a key new to the SN).
    bool with_exchange = false;
    std::optional<Exchange> exchange;
    DeviceId remote;
    Endpoint from;
  };
  struct SeenCall {
    SnCall call;
    bool with_exchange = false;
    DeviceId remote;
    Endpoint from;
  };

  explicit FakeSn(const Identity& me) : FakeHost(me), me_(me) {}

  // Binds loopback and starts receiving; the interface is returned for reaching it.
  static std::shared_ptr<FakeSn> start(const Identity& me, const std::string& local = "L4udp127.0.0.1:0") {
    auto sn = std::make_shared<FakeSn>(me);
    sn->iface_ = quil_zav::interface::UdpInterface::bind(endpoint(local), std::nullopt, std::nullopt, {}).value();
    sn->relay_ = std::make_shared<Relay>(sn.get(), me, sn->io_.get_executor());
    sn->iface_->start(sn->relay_);
    return sn;
  }
  ~FakeSn() override {
    if (relay_) relay_->detach();
    if (iface_) iface_->stop();
  }
  Endpoint reach() const {
    const bool v6 = iface_->local().addr().is_ipv6();
    return endpoint((v6 ? "L6udp[::1]:" : "L4udp127.0.0.1:") + std::to_string(iface_->bound_port()));
  }
  // The SN's device as clients know it: its key, its UDP endpoint in the body, signed.
  Device device() const {
    Device d = me_.device;
    d.body->content.mut_endpoints() = {reach()};
    d.body->update_time += 1;
    auto hash = d.body->body_hash().value();
    d.signs.set_body_sign(me_.key.sign(hash.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
    return d;
  }

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                             const Endpoint& from) override {
    const DeviceId remote = box.remote();
    const auto key = box.key();
    const bool with_exchange = box.starts_with_exchange();
    std::optional<SharedDevice> sender;
    if (with_exchange) sender = box.packages().front().as_ref<Exchange>().from_device_desc;
    std::vector<DynamicPackage> answers;
    std::optional<std::pair<Endpoint, SnCalled>> relay;
    const Answer mode = silent ? Answer::Silent : answer.load();
    std::unique_lock l(mu);
    for (const auto& p : box.packages_after_exchange()) {
      if (p.is<SnPing>()) {
        const auto& ping = p.as_ref<SnPing>();
        pings.push_back(SeenPing{ping, with_exchange,
                                 with_exchange ? std::optional<Exchange>(box.packages().front().as_ref<Exchange>())
                                               : std::nullopt,
                                 remote, from});
        if (ping.peer_info) sender = ping.peer_info;
        std::erase_if(seen_, [&](const auto& e) { return e.first == remote; });
        seen_.emplace_back(remote, from);
        SnPingResp resp{ping.seq, me_.id, 0, std::nullopt, ping_endpoints.value_or(std::vector<Endpoint>{from}),
                        receipt};
        if (mode == Answer::Error) {
          resp.result = error_result;
          resp.end_point_array.clear();
        }
        if (mode == Answer::ForgedDevice) resp.peer_info = forged_device;
        answers.push_back(DynamicPackage::from(std::move(resp)));
      } else if (p.is<SnCalledResp>()) {
        called_resps.push_back(p.as_ref<SnCalledResp>());
      } else if (p.is<SnCall>()) {
        const auto& call = p.as_ref<SnCall>();
        calls.push_back(SeenCall{call, with_exchange, remote, from});
        std::optional<Endpoint> callee;
        for (const auto& [id, ep] : seen_)
          if (id == call.to_peer_id) callee = ep;
        // Result 0 when the callee is known, else a refusal.
        SnCallResp resp{call.seq, me_.id, uint8_t(callee ? 0 : 1), std::nullopt};
        if (mode == Answer::Error) resp.result = error_result;
        if (callee && callee_devices_.count(call.to_peer_id)) resp.to_peer_info = callee_devices_.at(call.to_peer_id);
        if (mode == Answer::ForgedDevice) resp.to_peer_info = forged_device;
        answers.push_back(DynamicPackage::from(std::move(resp)));
        if (!callee || mode == Answer::Silent) continue;
        if (auto c = sn_called_test::called_from(call, me_.id)) relay.emplace(*callee, std::move(*c));
      }
    }
    // The callee's device as the SN learned it from its pings.
    for (const auto& p : box.packages_after_exchange())
      if (p.is<SnPing>() && sender) callee_devices_.insert_or_assign(remote, *sender);
    l.unlock();
    auto recorded = FakeHost::on_udp_package_box(std::move(box), via, from);  // learns the key
    if (mode == Answer::Silent) return recorded;
    if (!answers.empty()) {
      if (mode == Answer::RawData) {
        std::vector<uint8_t> raw(8 + 16, 0x5a);
        (void)via->send_raw_data(key, raw, from);
      } else if (mode == Answer::ExchangeOnly) {
        if (sender) {
          auto k = me_.keystore.create_key(sender->device(), true);
          if (k) {
            Exchange ex = Exchange::from(SynTunnel{0, 0, TempSeq(1), remote, me_.shared,
                                                   quil_base::base::time::node_time_now()},
                                         k->encrypted.bytes, k->key.mix_key);
            if (sign_package(ex, me_.keystore.signer())) {
              PackageBox only(remote, k->key);
              only.push(std::move(ex));
              (void)via->send_box_to({}, only, from);
            }
          }
        }
      } else {
        PackageBox resp(remote, key);
        resp.append_packages(std::move(answers));
        if (mode == Answer::Late) {
          std::lock_guard hl(mu);
          held_.emplace_back(std::move(resp), from);
        } else {
          (void)via->send_box_to({}, resp, from);
          if (mode == Answer::Twice) (void)via->send_box_to({}, resp, from);
        }
      }
    }
    if (relay) {
      auto k = me_.keystore.get_key_by_remote(relay->second.to_peer_id, true);
      if (k) {
        PackageBox called(relay->second.to_peer_id, k->key);
        called.push(std::move(relay->second));
        (void)via->send_box_to({}, called, relay->first);
      }
    }
    return recorded;
  }

  // Sends the answers held back in Late mode, waiting (bounded) until at least
  // `at_least` went out (an answer is held a moment after its request is recorded);
  // returns how many boxes went out.
  size_t release_held(size_t at_least) {
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      sent += release_held();
      if (sent >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    return sent;
  }
  size_t release_held() {
    std::vector<std::pair<PackageBox, Endpoint>> held;
    {
      std::lock_guard l(mu);
      held.swap(held_);
    }
    for (auto& [box, to] : held) (void)iface_->send_box_to({}, box, to);
    return held.size();
  }
  size_t ping_count() {
    std::lock_guard l(mu);
    return pings.size();
  }
  std::vector<SeenPing> seen_pings() {
    std::lock_guard l(mu);
    return pings;
  }
  std::shared_ptr<quil_zav::interface::UdpInterface> iface() const { return iface_; }

  std::atomic<bool> silent{false};
  std::atomic<Answer> answer{Answer::Normal};
  // Set before traffic (read under mu).
  uint8_t error_result = uint8_t(quil_base::ErrorCode::NotFound.as_u16());
  std::optional<std::vector<Endpoint>> ping_endpoints;
  std::optional<quil_zav::protocol::SnServiceReceipt> receipt;
  std::optional<SharedDevice> forged_device;
  // Recorded under mu.
  std::vector<SeenPing> pings;
  std::vector<SeenCall> calls;
  std::vector<SnCalledResp> called_resps;

 private:
  // What the interface holds: the interface hands boxes that open a key to the
  // executor with a strong handle of its host, so the host it knows is this relay, never
  // the SN itself, which then always dies on the thread that drops it. Once detached
  // (the SN is going away) it forwards nothing.
  class Relay : public quil_zav::interface::InterfaceHost {
   public:
    Relay(FakeSn* sn, const Identity& me, asio::any_io_executor ex)
        : sn_(sn), keystore_(me.keystore), id_(me.id), ex_(std::move(ex)) {}
    void detach() {
      std::lock_guard l(mu_);
      sn_ = nullptr;
    }
    quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> i,
                                               const Endpoint& from) override {
      std::lock_guard l(mu_);
      return sn_ ? sn_->on_udp_package_box(std::move(box), std::move(i), from) : quil_base::Result<void>{};
    }
    quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t> d, const quil_zav::history::FoundKey& k,
                                            std::shared_ptr<quil_zav::interface::UdpInterface> i,
                                            const Endpoint& from) override {
      std::lock_guard l(mu_);
      return sn_ ? sn_->on_udp_raw_data(d, k, std::move(i), from) : quil_base::Result<void>{};
    }
    quil_base::Result<void> on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> i,
                                               PackageBox first) override {
      std::lock_guard l(mu_);
      return sn_ ? sn_->on_tcp_package_box(std::move(i), std::move(first)) : quil_base::Result<void>{};
    }
    Keystore keystore() const override { return keystore_; }
    DeviceId local_device_id() const override { return id_; }
    asio::any_io_executor executor() const override { return ex_; }
    std::chrono::milliseconds first_box_timeout() const override { return std::chrono::milliseconds(5000); }

   private:
    std::mutex mu_;
    FakeSn* sn_;
    Keystore keystore_;
    DeviceId id_;
    asio::any_io_executor ex_;
  };

  Identity me_;
  std::shared_ptr<Relay> relay_;
  // Who pinged, at the endpoint the ping came from.
  std::vector<std::pair<DeviceId, Endpoint>> seen_;
  std::map<DeviceId, SharedDevice> callee_devices_;
  std::vector<std::pair<PackageBox, Endpoint>> held_;
  std::shared_ptr<quil_zav::interface::UdpInterface> iface_;
};

using zav_test::eventually;

// A signed device of `id` with `endpoints` in its body.
inline Device signed_device(const Identity& id, std::vector<Endpoint> endpoints) {
  Device d = id.device;
  d.body->content.mut_endpoints() = std::move(endpoints);
  auto hash = d.body->body_hash().value();
  d.signs.set_body_sign(id.key.sign(hash.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

class SnTestStack : public quil_zav::interface::InterfaceHost,
                    public quil_zav::sn::client::SnClientHost,
                    public std::enable_shared_from_this<SnTestStack> {
 public:
  using SnPingConfig = quil_zav::sn::client::SnPingConfig;
  using SnCallConfig = quil_zav::sn::client::SnCallConfig;

  struct Called {
    SnCalled called;
    PackageBox received;
  };

  explicit SnTestStack(const Identity& me) : me_(me), work_(io_.get_executor()) {}

  // Binds `endpoints`, starts the io thread and the SN client manager.
  static std::shared_ptr<SnTestStack> open(const Identity& me,
                                           std::vector<std::string> endpoints = {"L4udp127.0.0.1:0"},
                                           SnPingConfig ping = {}, SnCallConfig call = {}) {
    auto s = std::make_shared<SnTestStack>(me);
    s->ping_config_ = ping;
    s->call_config_ = call;
    std::vector<Endpoint> eps;
    for (const auto& e : endpoints) eps.push_back(endpoint(e));
    s->listener_ = quil_zav::interface::NetListener::bind(me.id, {}, eps, std::nullopt).value();
    s->device_ = signed_device(me, s->listener_->endpoints());
    s->devices_ = std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{});
    s->runner_ = std::thread([p = s.get()] { p->io_.run(); });
    s->listener_->start(s);
    s->manager_ = quil_zav::sn::client::SnClientManager::make(s, s->listener_, s->device_);
    return s;
  }
  ~SnTestStack() override { close(); }
  // Stops the manager and the listener, then the io thread.
  void close() {
    if (closed_.exchange(true)) return;
    if (manager_) manager_->stop();
    if (listener_) listener_->stop();
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  // InterfaceHost
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                                             const Endpoint& from) override {
    if (box.starts_with_exchange()) me_.keystore.add_key(box.key(), box.remote());
    if (quil_zav::interface::is_sn_box(box)) {
      if (sn_tap) {
        sn_tap(box, iface, from);
        return {};
      }
      auto r = manager_->on_udp_package_box(box, iface, from);
      std::lock_guard l(mu);
      sn_results.push_back(r);
      return r;
    }
    std::lock_guard l(mu);
    other_boxes.push_back(std::move(box));
    return {};
  }
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t>, const quil_zav::history::FoundKey&,
                                          std::shared_ptr<quil_zav::interface::UdpInterface>, const Endpoint&) override {
    ++raw_count;
    return {};
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface>,
                                             PackageBox) override {
    return {};
  }
  Keystore keystore() const override { return me_.keystore; }
  DeviceId local_device_id() const override { return me_.id; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return std::chrono::milliseconds(5000); }

  // SnClientHost
  Device local_device() const override { return device_; }
  quil_base::crypto::Signer signer() const override { return signer_ ? *signer_ : me_.keystore.signer(); }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return listener_; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return devices_; }
  const SnPingConfig& sn_ping_config() const override { return ping_config_; }
  const SnCallConfig& sn_call_config() const override { return call_config_; }
  quil_zav::sn::client::SnCalledHandoff called_handoff() const override {
    return [this](const SnCalled& c, const PackageBox& b) -> quil_base::Result<void> {
      std::lock_guard l(mu);
      called.push_back(Called{c, b});
      return {};
    };
  }

  const std::shared_ptr<quil_zav::sn::client::SnClientManager>& manager() const { return manager_; }
  const Identity& identity() const { return me_; }

  // Runs `f` on the io thread, then lets what it queued there (sends, wake-ups) run too.
  template <class F>
  void run_flushed(F f, int rounds = 8) {
    run([&]() -> asio::awaitable<void> {
      f();
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
    });
  }
  // Runs `f` (a coroutine factory) on the io thread and waits for its result.
  template <class F>
  auto run(F f) {
    return asio::co_spawn(io_, f(), asio::use_future).get();
  }

  mutable std::mutex mu;
  std::vector<quil_base::Result<void>> sn_results;
  std::vector<PackageBox> other_boxes;
  mutable std::vector<Called> called;
  std::atomic<size_t> raw_count{0};
  // When set, SN boxes go here instead of the manager (set before traffic).
  std::function<void(const PackageBox&, const std::shared_ptr<quil_zav::interface::UdpInterface>&, const Endpoint&)>
      sn_tap;
  // Replaces the key store's signer (a failing signer for tests).
  std::optional<quil_base::crypto::Signer> signer_;

 private:
  Identity me_;
  mutable asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::atomic<bool> closed_{false};
  SnPingConfig ping_config_;
  SnCallConfig call_config_;
  std::shared_ptr<quil_zav::interface::NetListener> listener_;
  Device device_;
  std::shared_ptr<quil_zav::finder::DeviceCache> devices_;
  std::shared_ptr<quil_zav::sn::client::SnClientManager> manager_;
};

}  // namespace iface_test
