#pragma once
// Fixtures of the interface-layer tests: key stores for real identities, synthetic
// device ids, and signed devices.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_zav/interface/host.h"
#include "quil_zav/interface/udp.h"

#include "quil_base/crypto/signer.h"
#include "quil_zav/history/keystore.h"
#include "zav_test_util.h"

namespace iface_test {

using namespace zav_test;
using quil_zav::history::Keystore;
using quil_zav::history::KeystoreConfig;

inline Keystore make_keystore(const quil_base::crypto::PrivateKey& key, KeystoreConfig config = {}) {
  return Keystore(key, quil_base::crypto::Signer(key.public_key(), key), config);
}

// A device id that differs from every other index, without making a device.
inline DeviceId synthetic_id(uint32_t n) {
  static const DeviceId base = device_id("synthetic-base");
  auto bytes = base.object_id().as_slice();
  quil_base::objects::ObjectId::Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  for (int i = 0; i < 4; ++i) b[24 + i] = uint8_t(n >> (8 * i));
  return DeviceId::try_from(quil_base::objects::ObjectId(b)).value();
}

// Runs a no-op on `io` and waits for it (bounded only against a hang): whatever its
// thread was running at the call, a coroutine's steps up to its next wait included, has
// finished.
inline bool io_round_trip(asio::io_context& io) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(io, [done] { done->set_value(); });
  return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

inline DeviceId device_id_of(const Device& d) { return quil_base::objects::object_impl::device_id(d.desc).value(); }

// A session key as the remote would send it.
inline SessionKey random_session_key() {
  return SessionKey{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
}

// A device of its own key with its key store: one side of a test pair.
struct Identity {
  quil_base::crypto::PrivateKey key;
  Device device;
  DeviceId id;
  SharedDevice shared;
  Keystore keystore;

  static Identity make(std::string_view label, const quil_base::crypto::PrivateKey& key, KeystoreConfig config = {}) {
    auto d = make_device(label, key.public_key());
    auto id = device_id_of(d);
    auto shared = SharedDevice::make(d).value();
    return Identity{key, d, id, shared, make_keystore(key, config)};
  }
};

// An identity whose device body is signed by its own key, as peers publish it: the
// tunnel layer believes such a device.
inline Identity signed_identity(std::string_view label) {
  auto id = Identity::make(label, quil_base::crypto::PrivateKey::generate_secp256k1());
  auto h = id.device.body->body_hash().value();
  id.device.signs.set_body_sign(id.key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  id.shared = SharedDevice::make(id.device).value();
  return id;
}

inline SynTunnel make_syn(const Identity& from, const DeviceId& to, uint32_t seq = 7) {
  // Sent now: a receiver refuses an Exchange whose send time is far from its node time.
  return SynTunnel{0, 0, TempSeq(seq), to, from.shared, quil_base::base::time::node_time_now()};
}

// The box a sender builds for `to` under `key`: a signed Exchange first while the key
// is Unconfirmed, then a SynTunnel.
inline PackageBox syn_box(const Identity& from, const DeviceId& to, const quil_zav::history::FoundKey& key) {
  PackageBox box(to, key.key);
  auto syn = make_syn(from, to);
  if (key.encrypted.is_unconfirmed()) {
    auto ex = Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
    EXPECT_TRUE(sign_package(ex, from.keystore.signer()).has_value());
    box.push(std::move(ex));
  }
  box.push(std::move(syn));
  return box;
}

// A recording stack: boxes, raw data and accepted connections land in lists that tests
// wait on. Like the stack, it records the key of a box that opens with an Exchange.
class FakeHost : public quil_zav::interface::InterfaceHost, public std::enable_shared_from_this<FakeHost> {
 public:
  struct UdpBox {
    PackageBox box;
    Endpoint from;
  };
  struct Raw {
    std::vector<uint8_t> data;
    quil_zav::history::FoundKey key;
    Endpoint from;
  };

  explicit FakeHost(const Identity& me) : keystore_(me.keystore), id_(me.id), work_(io_.get_executor()) {
    runner_ = std::thread([io = io_ptr_] { io->run(); });
  }
  ~FakeHost() override {
    work_.reset();
    io_.stop();
    // A handler posted by an interface may hold the last reference: then this runs on
    // the runner itself, which cannot join itself. The runner owns the io_context too,
    // so it may finish its handler after this object is gone.
    if (runner_.get_id() == std::this_thread::get_id())
      runner_.detach();
    else
      runner_.join();
    // Sockets of accepted connections belong to io_: they go first.
    tcp_boxes.clear();
  }

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface>,
                                             const Endpoint& from) override {
    if (box.starts_with_exchange()) keystore_.add_key(box.key(), box.remote());
    push([&] { udp_boxes.push_back(UdpBox{std::move(box), from}); });
    return {};
  }
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t> data, const quil_zav::history::FoundKey& key,
                                          std::shared_ptr<quil_zav::interface::UdpInterface>,
                                          const Endpoint& from) override {
    push([&] { raws.push_back(Raw{{data.begin(), data.end()}, key, from}); });
    return {};
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> iface,
                                             PackageBox first) override {
    if (first.starts_with_exchange()) keystore_.add_key(first.key(), first.remote());
    push([&] { tcp_boxes.emplace_back(std::move(iface), std::move(first)); });
    return {};
  }
  Keystore keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return id_; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return first_box_timeout_; }

  // Waits (real time, bounded only against a hang) until `pred` holds over the recorded
  // lists.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, limit, [&] { return pred(); });
  }

  // Waits until what was handed to this host's executor before the call has run. A box
  // that opens a key is checked there, off the receive thread, so a box received after
  // it that needs no check reaches the host first: a test that waited for such a later
  // box settles the host before it counts what came before.
  bool settle(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    asio::post(io_, [done] { done->set_value(); });
    return ready.wait_for(limit) == std::future_status::ready;
  }

  std::mutex mu;
  std::vector<UdpBox> udp_boxes;
  std::vector<Raw> raws;
  std::vector<std::pair<std::shared_ptr<quil_zav::interface::AcceptInterface>, PackageBox>> tcp_boxes;
  std::chrono::milliseconds first_box_timeout_{5000};
  std::shared_ptr<asio::io_context> io_ptr_ = std::make_shared<asio::io_context>();
  asio::io_context& io_ = *io_ptr_;

 private:
  template <class F>
  void push(F f) {
    {
      std::lock_guard l(mu);
      f();
    }
    cv_.notify_all();
  }
  Keystore keystore_;
  DeviceId id_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::condition_variable cv_;
  std::thread runner_;
};

inline bool ipv6_loopback_available() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  std::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  if (ec) return false;
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

}  // namespace iface_test
