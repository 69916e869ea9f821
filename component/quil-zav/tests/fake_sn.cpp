#include "fake_sn.h"

#include "quil_base/base/clock.h"

#include "quil_base/base/time.h"
#include "quil_testing/eventually.h"

namespace iface_test {
using quil_zav::TempSeq;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::SnCallResp;
using quil_zav::protocol::SnPingResp;
using zav_test::endpoint;

std::shared_ptr<FakeSn> FakeSn::start(const Identity& me, const std::string& local) {
  auto sn = std::make_shared<FakeSn>(me);
  sn->iface_ = quil_zav::interface::UdpInterface::bind(endpoint(local), std::nullopt, std::nullopt, {}).value();
  sn->relay_ = std::make_shared<Relay>(sn.get(), me, sn->io_.get_executor());
  sn->iface_->start(sn->relay_);
  return sn;
}

FakeSn::~FakeSn() {
  if (relay_) relay_->detach();
  if (iface_) iface_->stop();
}

Endpoint FakeSn::reach() const {
  const bool v6 = iface_->local().addr().is_ipv6();
  return endpoint((v6 ? "L6udp[::1]:" : "L4udp127.0.0.1:") + std::to_string(iface_->bound_port()));
}

Device FakeSn::device() const {
  Device d = me_.device;
  d.body->content.mut_endpoints() = {reach()};
  d.body->update_time += 1;
  auto hash = d.body->body_hash().value();
  d.signs.set_body_sign(me_.key.sign(hash.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

quil_base::Result<void> FakeSn::on_udp_package_box(PackageBox box,
                                                   std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                                   const Endpoint& from) {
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
      pings.push_back(
          SeenPing{ping, with_exchange,
                   with_exchange ? std::optional<Exchange>(box.packages().front().as_ref<Exchange>()) : std::nullopt,
                   remote, from});
      if (ping.peer_info) sender = ping.peer_info;
      std::erase_if(seen_, [&](const auto& e) { return e.first == remote; });
      seen_.emplace_back(remote, from);
      const auto own = ping_endpoints_of.find(remote);
      SnPingResp resp{ping.seq, me_.id, 0, std::nullopt,
                      own != ping_endpoints_of.end() ? own->second
                                                     : ping_endpoints.value_or(std::vector<Endpoint>{from}),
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
      calls.push_back(SeenCall{call, with_exchange, remote, from, quil_base::base::clock().mono_now()});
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
          Exchange ex =
              Exchange::from(SynTunnel{0, 0, TempSeq(1), remote, me_.shared, quil_base::base::time::node_time_now()},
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

size_t FakeSn::release_held(size_t at_least) {
  size_t sent = 0;
  (void)quil_testing::eventually([&] { return (sent += release_held()) >= at_least; });
  return sent;
}

size_t FakeSn::release_held() {
  std::vector<std::pair<PackageBox, Endpoint>> held;
  {
    std::lock_guard l(mu);
    held.swap(held_);
  }
  for (auto& [box, to] : held) (void)iface_->send_box_to({}, box, to);
  return held.size();
}

size_t FakeSn::ping_count() {
  std::lock_guard l(mu);
  return pings.size();
}

std::vector<FakeSn::SeenPing> FakeSn::seen_pings() {
  std::lock_guard l(mu);
  return pings;
}

std::shared_ptr<quil_zav::interface::UdpInterface> FakeSn::iface() const { return iface_; }

FakeSn::Relay::Relay(FakeSn* sn, const Identity& me, asio::any_io_executor ex)
    : sn_(sn), keystore_(me.keystore), id_(me.id), ex_(std::move(ex)) {}

void FakeSn::Relay::detach() {
  std::lock_guard l(mu_);
  sn_ = nullptr;
}

quil_base::Result<void> FakeSn::Relay::on_udp_package_box(PackageBox box,
                                                          std::shared_ptr<quil_zav::interface::UdpInterface> i,
                                                          const Endpoint& from) {
  std::lock_guard l(mu_);
  return sn_ ? sn_->on_udp_package_box(std::move(box), std::move(i), from) : quil_base::Result<void>{};
}

quil_base::Result<void> FakeSn::Relay::on_udp_raw_data(std::span<const uint8_t> d, const quil_zav::history::FoundKey& k,
                                                       std::shared_ptr<quil_zav::interface::UdpInterface> i,
                                                       const Endpoint& from) {
  std::lock_guard l(mu_);
  return sn_ ? sn_->on_udp_raw_data(d, k, std::move(i), from) : quil_base::Result<void>{};
}

quil_base::Result<void> FakeSn::Relay::on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> i,
                                                          PackageBox first) {
  std::lock_guard l(mu_);
  return sn_ ? sn_->on_tcp_package_box(std::move(i), std::move(first)) : quil_base::Result<void>{};
}

std::chrono::milliseconds FakeSn::Relay::first_box_timeout() const { return std::chrono::milliseconds(5000); }

Device signed_device(const Identity& id, std::vector<Endpoint> endpoints) {
  Device d = id.device;
  d.body->content.mut_endpoints() = std::move(endpoints);
  auto hash = d.body->body_hash().value();
  d.signs.set_body_sign(id.key.sign(hash.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

SnTestStack::SnTestStack(const Identity& me) : me_(me), work_(io_.get_executor()) {}

std::shared_ptr<SnTestStack> SnTestStack::open(const Identity& me, std::vector<std::string> endpoints,
                                               SnPingConfig ping, SnCallConfig call) {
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

void SnTestStack::close() {
  if (closed_.exchange(true)) return;
  if (manager_) manager_->stop();
  if (listener_) listener_->stop();
  work_.reset();
  io_.stop();
  if (runner_.joinable()) runner_.join();
}

quil_base::Result<void> SnTestStack::on_udp_package_box(PackageBox box,
                                                        std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                                                        const Endpoint& from) {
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

quil_base::Result<void> SnTestStack::on_udp_raw_data(std::span<const uint8_t>, const quil_zav::history::FoundKey&,
                                                     std::shared_ptr<quil_zav::interface::UdpInterface>,
                                                     const Endpoint&) {
  ++raw_count;
  return {};
}

quil_base::Result<void> SnTestStack::on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface>,
                                                        PackageBox) {
  return {};
}

asio::any_io_executor SnTestStack::executor() const { return io_.get_executor(); }

std::chrono::milliseconds SnTestStack::first_box_timeout() const { return std::chrono::milliseconds(5000); }

quil_base::crypto::Signer SnTestStack::signer() const { return signer_ ? *signer_ : me_.keystore.signer(); }

std::shared_ptr<quil_zav::interface::NetListener> SnTestStack::net_listener() const { return listener_; }

std::shared_ptr<quil_zav::finder::DeviceCache> SnTestStack::device_cache() const { return devices_; }

const SnTestStack::SnPingConfig& SnTestStack::sn_ping_config() const { return ping_config_; }

const SnTestStack::SnCallConfig& SnTestStack::sn_call_config() const { return call_config_; }

quil_zav::sn::client::SnCalledHandoff SnTestStack::called_handoff() const {
  return [this](const SnCalled& c, const PackageBox& b) -> quil_base::Result<void> {
    std::lock_guard l(mu);
    called.push_back(Called{c, b});
    return {};
  };
}

const std::shared_ptr<quil_zav::sn::client::SnClientManager>& SnTestStack::manager() const { return manager_; }

}  // namespace iface_test
