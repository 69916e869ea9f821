// Decoded boxes into a UDP tunnel's receive path (`UdpTunnel::on_package_box`): any
// package list, under two keys, from the container's remote or from another sender,
// optionally behind a well-formed SynTunnel or AckTunnel of the remote (signed or not)
// so the activation paths are reached. A refused box must change nothing: the state,
// `last_active` and the key stay as they were.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>

#include "quil_base/base/time.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/udp.h"

namespace {
namespace qt = quil_zav::tunnel;
namespace obj = quil_base::objects;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SharedDevice;

// A device with the key that signs for it. Members are built in declaration order and depend on
// it: `device` takes its public key from `key`, and `id` is computed from `device.desc`. Each
// instance generates its own key, so two with the same label still hold different keys. With
// `sign` false the body signature is simply left out.
struct Signed {
  quil_base::crypto::PrivateKey key = quil_base::crypto::PrivateKey::generate_secp256k1();
  obj::Device device;
  obj::DeviceId id;
  explicit Signed(std::string_view label, bool sign = true)
      : device(obj::object_impl::device_new(
                   std::nullopt,
                   obj::UniqueId::from_bytes_padded(
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size())),
                   {}, {}, {}, key.public_key(), obj::Area{}, 0)
                   .build()),
        id(obj::object_impl::device_id(device.desc).value()) {
    if (sign) {
      auto h = device.body->body_hash().value();
      device.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
    }
  }
};

class CountingDatagrams : public qt::DatagramSink {
 public:
  // Reports success for each datagram, so the tunnel gets no failure back from its sink.
  quil_base::Result<void> on_datagram(const quil_zav::protocol::Datagram&, const obj::DeviceId&, bool) override {
    ++count;
    return {};
  }
  size_t count = 0;
};

// The tunnel layer's host with nothing above it but a datagram counter.
class Host : public qt::TunnelHost {
 public:
  Host()
      : keystore_(local.key, quil_base::crypto::Signer(local.key.public_key(), local.key), {}),
        cache_(std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{})) {}
  asio::any_io_executor executor() const override { return io.get_executor(); }
  obj::DeviceId local_device_id() const override { return local.id; }
  obj::Device local_device() const override { return local.device; }
  quil_zav::history::Keystore keystore() const override { return keystore_; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return cache_; }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return nullptr; }
  const qt::TunnelConfig& tunnel_config() const override { return config_; }
  const qt::DatagramConfig& datagram_config() const override { return dconfig_; }
  std::shared_ptr<qt::TunnelManager> tunnel_manager() const override { return nullptr; }
  std::shared_ptr<qt::StreamSeam> streams() const override { return nullptr; }
  std::shared_ptr<qt::BuilderSeam> builders() const override { return nullptr; }
  std::shared_ptr<qt::DatagramSink> datagrams() const override { return datagrams_; }
  std::shared_ptr<qt::ChannelSink> channels() const override { return nullptr; }

  // Must stay declared ahead of `keystore_`, whose initialiser reads `local.key`.
  Signed local{"fuzz-udp-local"};
  // Mutable because `executor()` is const while `get_executor()` on an io_context is not.
  mutable asio::io_context io;
  std::shared_ptr<CountingDatagrams> datagrams_ = std::make_shared<CountingDatagrams>();

 private:
  quil_zav::history::Keystore keystore_;
  std::shared_ptr<quil_zav::finder::DeviceCache> cache_;
  qt::TunnelConfig config_;
  qt::DatagramConfig dconfig_;
};

// The state shared by all inputs of one process. Keys and devices are generated when it is built,
// so they differ from one process to the next. The member order matters: `container` is created
// from `host` and `remote`.
struct World {
  std::shared_ptr<Host> host = std::make_shared<Host>();
  Signed remote{"fuzz-udp-remote"};
  Signed unsigned_remote{"fuzz-udp-remote", false};
  Signed other{"fuzz-udp-other"};
  SessionKey k1{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
  SessionKey k2{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
  // Port 0 lets the system pick a free loopback port, so several fuzzing processes can run side by
  // side.
  std::shared_ptr<quil_zav::interface::UdpInterface> iface =
      quil_zav::interface::UdpInterface::bind(quil_base::base::Endpoint::from_str("L4udp127.0.0.1:0").value(),
                                              std::nullopt, std::nullopt, {})
          .value();
  std::shared_ptr<qt::TunnelContainer> container =
      qt::TunnelContainer::create(host, SharedDevice::make(remote.device).value(), {});
  std::shared_ptr<qt::UdpTunnel> tunnel;
  size_t uses = 0;

  // Hands out one tunnel for 256 inputs, so a state reached by one input is there for the next.
  // The first call creates the tunnel without touching `uses`, because `||` stops at the null
  // pointer; the next 255 calls raise it to 255, and the call after that makes it 256, which
  // resets the tunnel and puts a new one in its place.
  std::shared_ptr<qt::UdpTunnel>& fresh_tunnel() {
    if (!tunnel || ++uses % 256 == 0) {
      if (tunnel) tunnel->reset();
      tunnel = qt::UdpTunnel::create(container, container->clone_as_tunnel_owner(), iface,
                                     quil_base::base::Endpoint::from_str("L4udp127.0.0.1:9").value(),
                                     qt::ProxyType::none());
    }
    return tunnel;
  }
};

// Built on the first call and never deleted, so no destructors of the tunnel or its io_context run
// at process exit. Logging is switched off before anything is constructed.
World& world() {
  static World* w = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return new World();
  }();
  return *w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto& w = world();
  // The first byte picks the case. For example, mode 0x15 has 0x01 set, giving `k2`; its 0x0c bits
  // equal 0x04, giving the unsigned device; and 0x10 puts a SynTunnel in front. With 0x40 clear,
  // the box comes from the remote.
  const uint8_t mode = data[0], arg = data[1];
  std::span<const uint8_t> rest(data + 2, size - 2);
  auto decoded = quil_zav::interface::decode_box_packages(rest, nullptr, true);
  std::vector<DynamicPackage> pkgs;
  // A leading tunnel package of the remote: signed or not, of the remote or of another.
  const Signed& who = (mode & 0x0c) == 0x04 ? w.unsigned_remote : (mode & 0x0c) == 0x08 ? w.other : w.remote;
  const auto dev = SharedDevice::make(who.device).value();
  // When both bits are set, as in mode 0x30, SynTunnel wins and no AckTunnel is added.
  if (mode & 0x10) {
    pkgs.push_back(DynamicPackage::from(
        quil_zav::protocol::SynTunnel{0, 0, quil_zav::TempSeq(arg), w.host->local.id, dev, uint64_t(arg)}));
  } else if (mode & 0x20) {
    pkgs.push_back(
        DynamicPackage::from(quil_zav::protocol::AckTunnel{0, 0, quil_zav::TempSeq(arg), 0, 0, 1472, dev}));
  }
  // Bytes that fail to decode do not end the run: the box then carries just the leading package,
  // or no package at all.
  if (decoded) {
    for (auto& p : *decoded) pkgs.push_back(std::move(p));
  }
  // Sender and key vary independently. As the tunnel outlives the input, changing bit 0x01 can
  // offer a second key to a tunnel already used with the first.
  PackageBox box((mode & 0x40) ? w.other.id : w.remote.id, (mode & 0x01) ? w.k2 : w.k1);
  for (auto& p : pkgs) box.push_dynamic(std::move(p));

  auto& t = w.fresh_tunnel();
  // These copies must be taken before the box is delivered, as they are what a refusal is compared
  // with.
  const auto before = t->state();
  const auto last = t->last_active();
  const auto key = t->active_key();
  auto r = t->on_package_box(box);
  // The refusals made before any package acts (the tunnel's own checks of the box).
  const bool refused_whole = !r && r.error().code() == quil_base::ErrorCode::InvalidInput &&
                             (r.error().msg().starts_with("tunnel package device") ||
                              r.error().msg().ends_with("not taken by udp tunnel") ||
                              r.error().msg() == "box is not from the tunnel's remote");
  // Other errors are not checked, since packages earlier in the same box may already have acted.
  // The match relies on the tunnel's message texts, so rewording one there means changing it here
  // too.
  if (refused_whole) {
    // The trap kills the process, which makes the fuzzer record the input as a crash.
    if (!(t->state() == before) || t->last_active() != last || t->active_key() != key) __builtin_trap();
  }
  // Let the tunnel's tasks run their ready steps; none may block.
  w.host->io.poll();
  // An io_context that runs out of work is stopped, and later `poll()` calls would return at once
  // without this.
  w.host->io.restart();
  return 0;
}
