#include "sn_call_stack.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <future>

#include "quil_base/base/time.h"

namespace sn_call_test {
using quil_zav::TempSeq;
using iface_test::FakeHost;
using iface_test::device_id_of;
using iface_test::make_keystore;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCallResp;
using quil_zav::protocol::SnPing;
using quil_zav::protocol::SnPingResp;
using quil_zav::protocol::sign_package;
using quil_zav::sn::client::call::open_called_payload;
using zav_test::endpoint;
using zav_test::make_device;

void sign_body(Device& d, const quil_base::crypto::PrivateKey& key) {
  auto h = d.body->body_hash().value();
  d.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
}

Identity signed_identity(std::string_view label, const quil_base::crypto::PrivateKey& key,
                         std::vector<Endpoint> endpoints) {
  auto d = make_device(label, key.public_key(), std::move(endpoints));
  sign_body(d, key);
  auto id = device_id_of(d);
  return Identity{key, d, id, SharedDevice::make(d).value(), make_keystore(key)};
}

CallStack::CallStack(Identity me) : me_(std::move(me)), work_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  devices_ = std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{});
  cache_ = std::make_shared<SnCache>();
}

CallStack::~CallStack() {
  if (net_) net_->stop();
  work_.reset();
  io_.stop();
  for (auto& t : runners_) t.join();
}

void CallStack::drain(int rounds) {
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

std::shared_ptr<CallStack> CallStack::open(Identity me, std::vector<std::string> locals, std::optional<uint32_t> seed) {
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
  s->calls_ = CallManager::create(
      s->weak_from_this(), s->cache_, {}, [s = s.get()] { return s->pn_list; }, seed);
  return s;
}

Endpoint CallStack::udp_reach() const {
  return endpoint("L4udp127.0.0.1:" + std::to_string(net_->udp().front()->bound_port()));
}

quil_base::Result<void> CallStack::on_udp_package_box(PackageBox box, std::shared_ptr<UdpInterface> iface,
                                                      const Endpoint& from) {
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

quil_base::Result<void> CallStack::on_udp_raw_data(std::span<const uint8_t>, const quil_zav::history::FoundKey&,
                                                   std::shared_ptr<UdpInterface>, const Endpoint&) {
  return {};
}

quil_base::Result<void> CallStack::on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface>,
                                                      PackageBox) {
  return {};
}

std::chrono::milliseconds CallStack::first_box_timeout() const { return std::chrono::milliseconds(5000); }

asio::any_io_executor CallStack::executor() const { return io_.get_executor(); }

quil_base::crypto::Signer CallStack::signer() const { return me_.keystore.signer(); }

std::shared_ptr<NetListener> CallStack::net_listener() const { return net_; }

std::shared_ptr<quil_zav::finder::DeviceCache> CallStack::device_cache() const { return devices_; }

const SnPingConfig& CallStack::sn_ping_config() const { return ping_config; }

const SnCallConfig& CallStack::sn_call_config() const { return call_config; }

void CallStack::ping(const Device& sn_device, const Endpoint& at) {
  auto sn_id = device_id_of(sn_device);
  auto key = me_.keystore.create_key(sn_device, true).value();
  PackageBox box(sn_id, key.key);
  SnPing ping{.seq = TempSeq(1),
              .sn_peer_id = sn_id,
              .from_peer_id = me_.id,
              .peer_info = me_.shared,
              .send_time = quil_base::base::time::node_time_now()};
  if (key.encrypted.is_unconfirmed()) {
    auto ex = Exchange::from(ping, me_.shared, key.encrypted.bytes, key.key.mix_key);
    EXPECT_TRUE(sign_package(ex, me_.keystore.signer()).has_value());
    box.push(std::move(ex));
  }
  box.push(std::move(ping));
  EXPECT_TRUE(net_->udp().front()->send_box_to({}, box, at).has_value());
}

void CallStack::route_answers_to(std::shared_ptr<CallSession> s) {
  std::lock_guard l(mu);
  direct_ = std::move(s);
}

std::shared_ptr<CallSession> CallStack::direct_session() {
  std::lock_guard l(mu);
  return direct_;
}

size_t CallStack::called_count() {
  std::lock_guard l(mu);
  return called.size();
}

std::shared_ptr<CallSn> CallSn::start(const Identity& me, bool with_v6) {
  auto sn = std::make_shared<CallSn>(me);
  sn->udp_ = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
  sn->udp_->start(sn);
  if (with_v6) {
    sn->udp6_ = UdpInterface::bind(endpoint("L6udp[::1]:0"), std::nullopt, std::nullopt, {}).value();
    sn->udp6_->start(sn);
  }
  sn->acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
      sn->io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sn->live_.add();
  asio::co_spawn(sn->io_, accept_loop(sn.get()), asio::detached);
  return std::shared_ptr<CallSn>(sn.get(), [sn](CallSn*) mutable {
    sn->close_sn();
    sn.reset();
  });
}

void CallSn::close_sn() {
  std::call_once(sn_closed_, [this] {
    if (udp_) udp_->stop();
    if (udp6_) udp6_->stop();
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(io_, [this, closed] {
      std::error_code ec;
      acceptor_->close(ec);
      for (auto& s : conns_) s->close(ec);
      closed->set_value();
    });
    // On the SN's own thread nothing posted can run until this returns.
    if (!io_.get_executor().running_in_this_thread()) {
      constexpr auto kLimit = std::chrono::seconds(30);  // only a hang reaches it
      const auto end = std::chrono::steady_clock::now() + kLimit;
      done.wait_until(end);
      live_.wait_none_until(end);
    }
    close();
  });
}

CallSn::~CallSn() { close_sn(); }

Endpoint CallSn::udp_reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(udp_->bound_port())); }

Endpoint CallSn::udp6_reach() const { return endpoint("L6udp[::1]:" + std::to_string(udp6_->bound_port())); }

Endpoint CallSn::tcp_reach() const {
  return endpoint("L4tcp127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()));
}

Device CallSn::device(bool with_tcp) const {
  std::vector<Endpoint> eps{udp_reach()};
  if (udp6_) eps.push_back(udp6_reach());
  if (with_tcp) eps.push_back(tcp_reach());
  auto d = make_device(label_of(me_), me_.key.public_key(), eps);
  d.desc = me_.device.desc;
  sign_body(d, me_.key);
  return d;
}

bool CallSn::knows(const DeviceId& id) {
  std::lock_guard l(mu);
  return seen_.contains(id);
}

void CallSn::learn(const Identity& who, const Endpoint& at) {
  std::lock_guard l(mu);
  seen_[who.id] = {at, who.device};
}

quil_base::Result<void> CallSn::on_udp_package_box(PackageBox box, std::shared_ptr<UdpInterface> via,
                                                   const Endpoint& from) {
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

std::string CallSn::label_of(const Identity& me) { return "call-sn-" + me.id.to_string().substr(0, 8); }

std::optional<Device> CallSn::seen_device(const DeviceId& id) {
  std::lock_guard l(mu);
  auto it = seen_.find(id);
  if (it == seen_.end()) return std::nullopt;
  return it->second.second;
}

std::optional<DynamicPackage> CallSn::answer_for(const SnCall& call,
                                                 std::optional<std::pair<Endpoint, SnCalled>>* relay) {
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

asio::awaitable<void> CallSn::accept_loop(CallSn* sn) {
  for (;;) {
    auto sock = std::make_shared<asio::ip::tcp::socket>(sn->io_);
    auto [ec] = co_await sn->acceptor_->async_accept(*sock, as_tuple_awaitable);
    if (ec) break;
    sn->tcp_accepted++;
    sn->conns_.push_back(sock);
    sn->live_.add();
    asio::co_spawn(sn->io_, serve(sn, sock), asio::detached);
  }
  sn->live_.done();
}

asio::awaitable<void> CallSn::serve(CallSn* sn, std::shared_ptr<asio::ip::tcp::socket> sock) {
  co_await serve_one(sn, sock);
  sn->live_.done();
}

asio::awaitable<void> CallSn::serve_one(CallSn* sn, std::shared_ptr<asio::ip::tcp::socket> sock) {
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

}  // namespace sn_call_test
