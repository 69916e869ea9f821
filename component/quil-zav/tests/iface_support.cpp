#include "iface_support.h"

#include <poll.h>

#include <array>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "quil_base/base/time.h"
#include "quil_zav/interface/blocked_thread.h"

namespace iface_test {
using quil_zav::TempSeq;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::sign_package;
using zav_test::device_id;
using zav_test::make_device;

Keystore make_keystore(const quil_base::crypto::PrivateKey& key, KeystoreConfig config) {
  return Keystore(key, quil_base::crypto::Signer(key.public_key(), key), config);
}

DeviceId synthetic_id(uint32_t n) {
  static const DeviceId base = device_id("synthetic-base");
  auto bytes = base.object_id().as_slice();
  quil_base::objects::ObjectId::Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  for (int i = 0; i < 4; ++i) b[24 + i] = uint8_t(n >> (8 * i));
  return DeviceId::try_from(quil_base::objects::ObjectId(b)).value();
}

bool io_round_trip(asio::io_context& io) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(io, [done] { done->set_value(); });
  return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

DeviceId device_id_of(const Device& d) { return quil_base::objects::object_impl::device_id(d.desc).value(); }

SessionKey random_session_key() {
  return SessionKey{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
}

Identity Identity::make(std::string_view label, const quil_base::crypto::PrivateKey& key, KeystoreConfig config) {
  auto d = make_device(label, key.public_key());
  auto id = device_id_of(d);
  auto shared = SharedDevice::make(d).value();
  return Identity{key, d, id, shared, make_keystore(key, config)};
}

Identity signed_identity(std::string_view label) {
  auto id = Identity::make(label, quil_base::crypto::PrivateKey::generate_secp256k1());
  auto h = id.device.body->body_hash().value();
  id.device.signs.set_body_sign(id.key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  id.shared = SharedDevice::make(id.device).value();
  return id;
}

SynTunnel make_syn(const Identity& from, const DeviceId& to, uint32_t seq) {
  return SynTunnel{0, 0, TempSeq(seq), to, from.shared, quil_base::base::time::node_time_now()};
}

PackageBox syn_box(const Identity& from, const DeviceId& to, const quil_zav::history::FoundKey& key, uint32_t seq) {
  PackageBox box(to, key.key);
  auto syn = make_syn(from, to, seq);
  if (key.encrypted.is_unconfirmed()) {
    auto ex = Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
    EXPECT_TRUE(sign_package(ex, from.keystore.signer()).has_value());
    box.push(std::move(ex));
  }
  box.push(std::move(syn));
  return box;
}

namespace iface_support {

// Hosts not yet destroyed. A test may end while an interface's handler on a host's
// runner still holds the host's last reference; that runner then closes the host and
// hands itself over. At exit the process waits for such hosts to go (a few moments; a
// bound in case a host is kept for good), then joins the runners handed over, before
// the statics they may still use (the crypto library's, the log's) are torn down.
struct LiveHosts {
  std::mutex mu;
  std::condition_variable gone;
  int count = 0;
};

// Never destroyed: a host may still go while the statics do.
LiveHosts& live_hosts() {
  static LiveHosts* const h = new LiveHosts;
  return *h;
}

void join_runners_at_exit() {
  auto& h = live_hosts();
  {
    std::unique_lock l(h.mu);
    h.gone.wait_for(l, std::chrono::seconds(5), [&] { return h.count == 0; });
  }
  quil_zav::interface::EndingThreads::join_all();
}

}  // namespace iface_support

FakeHost::FakeHost(const Identity& me) : keystore_(me.keystore), id_(me.id), work_(io_.get_executor()) {
  // Registered once an identity exists, so after the crypto library's own exit handler:
  // it runs before that one.
  static const bool joined_at_exit = (std::atexit(iface_support::join_runners_at_exit), true);
  (void)joined_at_exit;
  {
    auto& h = iface_support::live_hosts();
    std::lock_guard l(h.mu);
    ++h.count;
  }
  auto started = quil_zav::interface::EndingThreads::start([io = io_ptr_] { io->run(); });
  runner_ = std::move(started.thread);
  ended_ = std::move(started.ended);
}

void FakeHost::join_ended_runners() { iface_support::join_runners_at_exit(); }

FakeHost::~FakeHost() {
  close();
  auto& h = iface_support::live_hosts();
  std::lock_guard l(h.mu);
  if (--h.count == 0) h.gone.notify_all();
}

void FakeHost::close() {
  std::call_once(closed_, [this] {
    work_.reset();
    io_.stop();
    // A handler posted by an interface may hold the last reference: then this runs on
    // the runner itself, which cannot join itself. The runner owns the io_context too,
    // so it may finish its handler after this object is gone; it is handed over to be
    // joined once it has ended.
    if (runner_.get_id() == std::this_thread::get_id())
      quil_zav::interface::EndingThreads::hand_over(std::move(runner_), ended_);
    else
      runner_.join();
    // Sockets of accepted connections belong to io_: they go first.
    decltype(tcp_boxes) gone;
    {
      std::lock_guard l(mu);
      gone.swap(tcp_boxes);
    }
  });
}

quil_base::Result<void> FakeHost::on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface>,
                                                     const Endpoint& from) {
  if (box.starts_with_exchange()) keystore_.add_key(box.key(), box.remote());
  push([&] { udp_boxes.push_back(UdpBox{std::move(box), from}); });
  return {};
}

quil_base::Result<void> FakeHost::on_udp_raw_data(std::span<const uint8_t> data, const quil_zav::history::FoundKey& key,
                                                  std::shared_ptr<quil_zav::interface::UdpInterface>,
                                                  const Endpoint& from) {
  if (raw_hook) raw_hook();
  const bool on_executor = io_.get_executor().running_in_this_thread();
  push([&] { raws.push_back(Raw{{data.begin(), data.end()}, key, from, on_executor}); });
  return {};
}

quil_base::Result<void> FakeHost::on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> iface,
                                                     PackageBox first) {
  if (first.starts_with_exchange()) keystore_.add_key(first.key(), first.remote());
  push([&] { tcp_boxes.emplace_back(std::move(iface), std::move(first)); });
  return {};
}

bool FakeHost::settle(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  asio::post(io_, [done] { done->set_value(); });
  return ready.wait_for(limit) == std::future_status::ready;
}

bool ipv6_loopback_available() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  std::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  if (ec) return false;
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

Heard hear(asio::ip::tcp::socket& s, size_t enough) {
  Heard h;
  s.non_blocking(true);
  std::array<uint8_t, 4096> buf{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end && h.bytes < enough) {
    std::error_code ec;
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Waits for the next bytes (or the close), up to the bound.
      pollfd p{s.native_handle(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      (void)::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
      continue;
    }
    h.bytes += n;
    if (ec) {
      h.closed = true;
      break;
    }
  }
  return h;
}

}  // namespace iface_test
