#pragma once
// What the transport fuzz targets share: devices with their own keys (signed or not, with
// loopback endpoints only), a tunnel-layer host over an io_context that the target
// polls, a net listener bound on loopback that never starts its receive threads, a
// cursor over the input bytes, the manual clock of the package stream targets, and the
// SessionData round trip through the real package codec, and loopback TCP pairs made
// with blocking calls that a signal does not break.
//
// Every endpoint a target can make a handler dial is on loopback: the inputs choose
// among the endpoints built here, never an address of their own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/config.h"
#include "quil_zav/tunnel/host.h"

namespace zav_fuzz {
namespace obj = quil_base::objects;
using quil_base::base::Endpoint;

// A broken invariant: names the harness line (with FUZZ_DEBUG set) and traps.
[[noreturn]] inline void fail(int line) {
  if (std::getenv("FUZZ_DEBUG")) std::fprintf(stderr, "invariant broken at line %d\n", line);
  __builtin_trap();
}

inline Endpoint ep(std::string_view s) { return Endpoint::from_str(s).value(); }

inline void quiet() {
  static const bool done = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)done;
}

// A device with its own key; `sign` signs its body so its update time is believed.
struct Signed {
  quil_base::crypto::PrivateKey key = quil_base::crypto::PrivateKey::generate_secp256k1();
  obj::Device device;
  obj::DeviceId id;
  explicit Signed(std::string_view label, bool sign = true, std::vector<Endpoint> endpoints = {},
                  std::optional<Signed*> same_key = std::nullopt)
      : key(same_key ? (*same_key)->key : quil_base::crypto::PrivateKey::generate_secp256k1()),
        device(obj::object_impl::device_new(
                   std::nullopt,
                   obj::UniqueId::from_bytes_padded(
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size())),
                   std::move(endpoints), {}, {}, key.public_key(), obj::Area{}, 0)
                   .build()),
        id(obj::object_impl::device_id(device.desc).value()) {
    if (sign) {
      auto h = device.body->body_hash().value();
      device.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
    }
  }
  quil_zav::protocol::SharedDevice shared() const { return quil_zav::protocol::SharedDevice::make(device).value(); }
  quil_base::crypto::Signer signer() const { return quil_base::crypto::Signer(key.public_key(), key); }
};

// A net listener on loopback (UDP, and TCP when asked); its threads are never started,
// so sends work and nothing is received.
inline std::shared_ptr<quil_zav::interface::NetListener> loopback_listener(const obj::DeviceId& local, bool tcp) {
  std::vector<Endpoint> eps{ep("L4udp127.0.0.1:0")};
  if (tcp) eps.push_back(ep("L4tcp127.0.0.1:0"));
  return quil_zav::interface::NetListener::bind(local, {}, eps, std::nullopt).value();
}

// The tunnel layer's host: seams are set by each target (nullptr: that layer is absent).
class TunnelHost : public quil_zav::tunnel::TunnelHost {
 public:
  explicit TunnelHost(bool with_listener, bool tcp = false)
      : keystore_(local.key, local.signer(), {}),
        cache_(std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{})) {
    if (with_listener) listener = loopback_listener(local.id, tcp);
  }
  asio::any_io_executor executor() const override { return io.get_executor(); }
  obj::DeviceId local_device_id() const override { return local.id; }
  obj::Device local_device() const override { return local.device; }
  quil_zav::history::Keystore keystore() const override { return keystore_; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return cache_; }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return listener; }
  const quil_zav::tunnel::TunnelConfig& tunnel_config() const override { return config; }
  const quil_zav::tunnel::DatagramConfig& datagram_config() const override { return dconfig; }
  std::shared_ptr<quil_zav::tunnel::TunnelManager> tunnel_manager() const override { return nullptr; }
  std::shared_ptr<quil_zav::tunnel::StreamSeam> streams() const override { return streams_; }
  std::shared_ptr<quil_zav::tunnel::BuilderSeam> builders() const override { return builders_; }
  std::shared_ptr<quil_zav::tunnel::DatagramSink> datagrams() const override { return nullptr; }
  std::shared_ptr<quil_zav::tunnel::ChannelSink> channels() const override { return nullptr; }
  std::vector<obj::DeviceId> active_pn_list() const override { return pns; }

  // Runs what is ready now; nothing waits on a timer here.
  void poll() {
    io.poll();
    io.restart();
  }

  Signed local{"fuzz-local", true, {ep("L4udp127.0.0.1:1")}};
  mutable asio::io_context io;
  std::shared_ptr<quil_zav::interface::NetListener> listener;
  std::shared_ptr<quil_zav::tunnel::StreamSeam> streams_;
  std::shared_ptr<quil_zav::tunnel::BuilderSeam> builders_;
  std::vector<obj::DeviceId> pns;
  quil_zav::tunnel::TunnelConfig config;
  quil_zav::tunnel::DatagramConfig dconfig;

 private:
  quil_zav::history::Keystore keystore_;
  std::shared_ptr<quil_zav::finder::DeviceCache> cache_;
};

// ---- first boxes that open a key, for the receive-path targets ----

// A session key of fixed bytes (the same in every run of a target), seeded by `seed`.
inline quil_zav::protocol::SessionKey fixed_session_key(uint8_t seed) {
  std::array<uint8_t, 48> e{}, m{};
  for (size_t i = 0; i < 48; ++i) {
    e[i] = uint8_t((seed | 1) * i + seed);
    m[i] = uint8_t((0xa0 + seed) ^ i);
  }
  return quil_zav::protocol::SessionKey{quil_base::crypto::AesKey(e), quil_base::crypto::AesKey(m)};
}

// One first box `remote` sends to `local`: a SynTunnel's Exchange under a new key,
// `sent_from_now` after node time `now`, signed by `remote` (or by `other`), for
// `local` (or for `other`), followed by the SynTunnel itself (or alone).
struct FirstBoxVariant {
  int64_t sent_from_now;
  bool well_signed = true;
  bool routing = true;
  bool for_local = true;
};
struct PreparedBox {
  quil_zav::protocol::PackageBox box;
  // Its first copy sent at node time `now` must be taken: fresh, well signed, for
  // `local`, with a routing package.
  bool must_arrive;
};
inline std::vector<PreparedBox> prepared_first_boxes(const Signed& local, const Signed& remote, const Signed& other,
                                                     uint64_t now, std::span<const FirstBoxVariant> variants) {
  namespace qp = quil_zav::protocol;
  std::vector<PreparedBox> out;
  uint32_t seq = 1;
  for (const auto& v : variants) {
    quil_zav::history::Keystore ks(remote.key, remote.signer(), {});
    auto key = ks.create_key(local.device, true).value();
    qp::PackageBox box(local.id, key.key);
    qp::SynTunnel syn{0, 0, quil_zav::TempSeq(seq++), v.for_local ? local.id : other.id, remote.shared(),
                      uint64_t(int64_t(now) + v.sent_from_now)};
    auto ex = qp::Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
    if (!qp::sign_package(ex, v.well_signed ? remote.signer() : other.signer())) fail(__LINE__);
    box.push(std::move(ex));
    if (v.routing) box.push(std::move(syn));
    out.push_back(PreparedBox{std::move(box), v.well_signed && v.routing && v.for_local && v.sent_from_now == 0});
  }
  return out;
}

// Whether a send time lies within `window` of node time `now`, either way.
inline bool within_window(uint64_t send_time, uint64_t now, std::chrono::nanoseconds window) {
  const auto w = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(window).count());
  return (send_time > now ? send_time - now : now - send_time) <= w;
}

// `body` encrypted as a box under `key`, behind its minute mix hash, written `at` bytes
// into the result (the bytes before it left zero).
inline std::vector<uint8_t> known_key_body(const quil_zav::protocol::SessionKey& key, std::span<const uint8_t> body,
                                           size_t at = 0) {
  std::vector<uint8_t> d(at + 8 + body.size() + 16);
  const auto hash = quil_zav::history::minute_mix_hash(key);
  std::memcpy(d.data() + at, hash.as_array().data(), 8);
  std::copy(body.begin(), body.end(), d.begin() + at + 8);
  auto n = key.enc_key.inplace_encrypt(std::span(d).subspan(at + 8), body.size());
  d.resize(at + 8 + (n ? *n : 0));
  return d;
}

// A limiter's summary line ("suppressed <n> "<kind>" lines from <source> in <s> s")
// counts something: n > 0. True for any other line.
inline bool summary_counts(std::string_view message) {
  if (!message.starts_with("suppressed ")) return true;
  return message.size() >= 12 && message[11] >= '1' && message[11] <= '9';
}

// ---- loopback TCP pairs ----
// libFuzzer's -timeout alarm interrupts blocking calls (EINTR), and a connect it
// interrupted goes on in the kernel: what is retried is the wait for its end, never the
// connect itself (a second connect would leave the first one in the listener's backlog).

// Connects `s` (opened and bound, or not) to `to`. ec is the connect's own failure only.
inline void connect_loopback(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& to, std::error_code& ec) {
  s.connect(to, ec);
  if (ec != asio::error::interrupted && ec != asio::error::in_progress && ec != asio::error::already_started) return;
  do s.wait(asio::ip::tcp::socket::wait_write, ec);
  while (ec == asio::error::interrupted);
  if (ec) return;
  asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> pending;
  s.get_option(pending, ec);
  if (!ec && pending.value() != 0) ec = std::error_code(pending.value(), asio::error::get_system_category());
}

// The accepted end of the connection whose connecting end has the local endpoint
// `peer`, on `io`; connections before it in the backlog (strays of an earlier failure)
// are closed. None when accept fails.
inline std::optional<asio::ip::tcp::socket> accept_loopback(asio::ip::tcp::acceptor& a, asio::io_context& io,
                                                            const asio::ip::tcp::endpoint& peer) {
  for (;;) {
    std::error_code ec;
    asio::ip::tcp::socket s(io);
    a.accept(s, ec);
    if (ec == asio::error::interrupted) continue;
    if (ec) return std::nullopt;
    const auto from = s.remote_endpoint(ec);
    if (!ec && from == peer) return s;
  }
}

// A connected loopback pair on `io`: {connecting end, accepted end}. None when either
// call failed.
inline std::optional<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> loopback_pair(
    asio::ip::tcp::acceptor& a, asio::io_context& io) {
  std::error_code ec;
  asio::ip::tcp::socket far(io);
  connect_loopback(far, a.local_endpoint(), ec);
  if (ec) return std::nullopt;
  const auto at = far.local_endpoint(ec);
  if (ec) return std::nullopt;
  auto near = accept_loopback(a, io, at);
  if (!near) return std::nullopt;
  return std::pair(std::move(far), std::move(*near));
}

// Writes all of `bytes` on a blocking socket; a write a signal interrupted goes on.
inline void write_all(asio::ip::tcp::socket& s, std::span<const uint8_t> bytes, std::error_code& ec) {
  ec.clear();
  while (!bytes.empty()) {
    const size_t n = s.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec) return;
    bytes = bytes.subspan(n);
  }
}

// Reads the input front to back; past its end every read gives 0.
struct Cursor {
  std::span<const uint8_t> in;
  size_t at = 0;
  bool empty() const { return at >= in.size(); }
  uint8_t u8() { return at < in.size() ? in[at++] : 0; }
  // Big-endian; each byte is read in its own statement, so the order is fixed.
  uint16_t u16() {
    const uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
  // The next `k` bytes (fewer at the end of the input).
  std::span<const uint8_t> take(size_t k) {
    const auto r = rest().first(std::min(k, rest().size()));
    at += r.size();
    return r;
  }
  std::span<const uint8_t> rest() const { return at < in.size() ? in.subspan(at) : std::span<const uint8_t>{}; }
};

// The process's clock, replaced once by a manual clock that the target advances (log
// output is switched off at the same time).
inline quil_base::base::ManualClock& manual_clock() {
  static std::shared_ptr<quil_base::base::ManualClock> c = [] {
    quiet();
    auto m = std::make_shared<quil_base::base::ManualClock>();
    quil_base::base::set_clock(m);
    return m;
  }();
  return *c;
}

// What the receive-path targets build once per process: the node (`local`), a remote
// whose session key the node holds (`known`), a third device, and the first boxes
// `remote` sends, prepared at a fixed wall time on the manual clock.
struct FirstBoxWorld {
  static constexpr std::chrono::system_clock::time_point kBaseWall{std::chrono::seconds(1700000000)};
  quil_base::base::ManualClock& clock = manual_clock();
  Signed local, remote, other;
  quil_zav::protocol::SessionKey known;
  std::vector<PreparedBox> prepared;

  FirstBoxWorld(const std::string& name, uint8_t key_seed, std::span<const FirstBoxVariant> variants)
      : local(name + "-local"), remote(name + "-remote"), other(name + "-other"), known(fixed_session_key(key_seed)) {
    clock.set_wall(kBaseWall);
    prepared = prepared_first_boxes(local, remote, other,
                                    quil_base::base::time::system_time_to_node_time(kBaseWall), variants);
  }

  // Time passes (or only the wall clock steps); the known key stays live in `keystore`
  // however far the clock went, as its remote keeps using it.
  void step(quil_zav::history::Keystore& keystore, std::chrono::nanoseconds d, bool wall_only) {
    if (wall_only)
      clock.set_wall(clock.wall_now() + d);
    else
      clock.advance(d);
    keystore.add_key(known, remote.id);
  }

  // A box of one SynTunnel under the known key (no Exchange), as the remote sends it.
  quil_zav::protocol::PackageBox known_key_syn(uint32_t seq) const {
    quil_zav::protocol::PackageBox box(local.id, known);
    box.push(quil_zav::protocol::SynTunnel{0, 0, quil_zav::TempSeq(seq), local.id, remote.shared(),
                                           quil_base::base::time::node_time_now()});
    return box;
  }
};

// `sd` as the peer decodes it: encoded as a box's first package and decoded back. The
// decoder must take the encoding whole and give a SessionData (else the target traps).
inline quil_zav::protocol::SessionData through_codec(const quil_zav::protocol::SessionData& sd) {
  namespace qp = quil_zav::protocol;
  qp::MergeContext merge;
  qp::PackageEncodeContext ectx{merge, nullptr};
  std::vector<uint8_t> buf(sd.payload.data.size() + 1024);
  auto rest = qp::DynamicPackage::from(sd).encode(qp::Region(buf), ectx, false);
  if (!rest) fail(__LINE__);
  buf.resize(buf.size() - rest->size());
  qp::MergeContext dmerge;
  uint8_t version = 0;
  auto d = qp::DynamicPackage::decode_first(qp::Input(buf), dmerge, version);
  if (!d || !d->second.empty() || d->first.cmd_code() != qp::PackageCommand::SessionData) fail(__LINE__);
  return d->first.as_ref<qp::SessionData>();
}

// The SessionData that raw bytes decode to as a box's first package, if they do.
inline std::optional<quil_zav::protocol::SessionData> decode_session_data(std::span<const uint8_t> raw) {
  namespace qp = quil_zav::protocol;
  qp::MergeContext ctx;
  uint8_t version = 0;
  auto d = qp::DynamicPackage::decode_first(qp::Input(raw.data(), raw.size()), ctx, version);
  if (!d || d->first.cmd_code() != qp::PackageCommand::SessionData) return std::nullopt;
  return d->first.as_ref<qp::SessionData>();
}

// The packages the rest of the input decodes to (none when it does not decode).
inline std::vector<quil_zav::protocol::DynamicPackage> decoded(std::span<const uint8_t> bytes) {
  auto d = quil_zav::interface::decode_box_packages(bytes, nullptr, true);
  if (!d) return {};
  return std::move(*d);
}

}  // namespace zav_fuzz

// ---- a host that runs the tunnel layer for real ----
#include "quil_zav/tunnel/manager.h"

namespace zav_fuzz {

// The fuzz host with a real TunnelManager behind `tunnel_manager()` and a channel seam
// the target sets (the NDN channel manager); made by `ManagedTunnelHost::create` so the
// manager can hold the host weakly.
class ManagedTunnelHost : public TunnelHost {
 public:
  static std::shared_ptr<ManagedTunnelHost> create(bool with_listener, bool tcp = false) {
    auto h = std::shared_ptr<ManagedTunnelHost>(new ManagedTunnelHost(with_listener, tcp));
    h->manager = quil_zav::tunnel::TunnelManager::create(std::weak_ptr<quil_zav::tunnel::TunnelHost>(h));
    return h;
  }
  std::shared_ptr<quil_zav::tunnel::TunnelManager> tunnel_manager() const override { return manager; }
  std::shared_ptr<quil_zav::tunnel::ChannelSink> channels() const override { return channel_sink; }

  std::shared_ptr<quil_zav::tunnel::TunnelManager> manager;
  std::shared_ptr<quil_zav::tunnel::ChannelSink> channel_sink;

 private:
  ManagedTunnelHost(bool with_listener, bool tcp) : TunnelHost(with_listener, tcp) {}
};

}  // namespace zav_fuzz
