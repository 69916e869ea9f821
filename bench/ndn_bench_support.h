#pragma once
// What the named-data transfer benches share: an in-process stack on loopback with its
// NDN part (`NdnBenchNode`), and the two ways of joining two of them (a UDP tunnel
// brought up as a builder does, or a dialled TCP tunnel). Each node has its own key,
// signed device naming its bound endpoints, key store, device cache, net listener on
// port 0, tunnel manager, the real datagram manager and an NdnStack whose timer runs; an
// io_context on its own threads. No stream or builder layer: these benches move chunks
// over tunnels that are already up.
//
//   auto a = NdnBenchNode::open("a", {"L4udp127.0.0.1:0"});
//   auto b = NdnBenchNode::open("b", {"L4udp127.0.0.1:0"});
//   auto link = bring_up_udp(*a, *b);
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/time.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/source.h"
#include "quil_zav/ndn/stack.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#if __has_include("quil_zav/utils/ndn/mem_store.h")
#include "quil_zav/utils/ndn/mem_store.h"
#endif

namespace ndn_bench {

using quil_zav::protocol::Device;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::sign_package;
using quil_zav::protocol::SynTunnel;
namespace qt = quil_zav::tunnel;
namespace ndn = quil_zav::ndn;
using quil_base::base::Endpoint;
using quil_base::objects::ChunkId;
using quil_base::objects::DeviceId;
using Bytes = std::vector<uint8_t>;
using Result = quil_base::Result<void>;

// Polls `pred` in real time (1 ms steps) for at most `limit`.
template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

class NdnBenchNode : public qt::TunnelHost,
                     public quil_zav::interface::InterfaceHost,
                     public std::enable_shared_from_this<NdnBenchNode> {
 public:
  // `endpoints` are bound on port 0; `threads` run the io_context.
  static std::shared_ptr<NdnBenchNode> open(std::string_view label, std::vector<std::string> endpoints,
                                            ndn::NdnConfig config = {}, qt::TunnelConfig tunnel = {},
                                            int threads = 2) {
    auto n = std::shared_ptr<NdnBenchNode>(new NdnBenchNode(label));
    n->tunnel_config_ = tunnel;
    n->start(std::move(endpoints), std::move(config), threads);
    return n;
  }
  ~NdnBenchNode() override { close(); }
  NdnBenchNode(const NdnBenchNode&) = delete;
  NdnBenchNode& operator=(const NdnBenchNode&) = delete;

  // Stops the NDN part, the listeners and every container, then the io threads.
  // Idempotent; the owner calls it (never from an io thread).
  void close() {
    if (closed_.exchange(true)) return;
    if (ndn_) {
      ndn_->stop();
      std::lock_guard l(mu_);
      channel_sink_.reset();
    }
    if (manager) manager->stop();
    if (listener) listener->stop();
    if (manager) manager->release_all();
    work_.reset();
    io.stop();
    for (auto& t : runners_) t.join();
    runners_.clear();
    if (manager) manager->release_all();
    io.restart();
    io.poll();
    ndn_.reset();
  }

  const DeviceId& id() const { return id_; }
  SharedDevice shared_device() const { return SharedDevice::make(device_).value(); }
  const std::shared_ptr<ndn::NdnStack>& ndn() const { return ndn_; }
  const std::shared_ptr<ndn::chunk::MemChunkStore>& store() const { return store_; }

  std::optional<Endpoint> first_of(quil_base::base::EndpointProtocol p) const {
    for (const auto& e : bound_)
      if (e.protocol() == p) return e;
    return std::nullopt;
  }
  std::shared_ptr<quil_zav::interface::UdpInterface> udp_interface() const {
    return listener && !listener->udp().empty() ? listener->udp().front() : nullptr;
  }
  qt::TunnelGuard container_for(const NdnBenchNode& peer) { return manager->create_container(peer.shared_device()); }
  qt::TunnelGuard container_for(const Device& peer) { return manager->create_container(SharedDevice::make(peer).value()); }

  // Runs a coroutine on the io threads.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future);
  }

  // ---- InterfaceHost ----
  Result on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                            const Endpoint& from) override {
    if (box.starts_with_exchange()) keystore_.add_key(box.key(), box.remote());
    return manager->on_udp_package_box(box, iface, from);
  }
  Result on_udp_raw_data(std::span<const uint8_t> data, const quil_zav::history::FoundKey& key,
                         std::shared_ptr<quil_zav::interface::UdpInterface> iface, const Endpoint& from) override {
    return manager->on_udp_raw_data(data, key, iface, from);
  }
  Result on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> iface, PackageBox first) override {
    if (first.starts_with_exchange()) keystore_.add_key(first.key(), first.remote());
    return manager->on_tcp_interface(std::move(iface), std::move(first));
  }
  quil_zav::history::Keystore keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return id_; }
  asio::any_io_executor executor() const override { return io.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return std::chrono::milliseconds(5000); }

  // ---- TunnelHost ----
  Device local_device() const override { return device_; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return cache_; }
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override { return listener; }
  const qt::TunnelConfig& tunnel_config() const override { return tunnel_config_; }
  const qt::DatagramConfig& datagram_config() const override { return datagram_config_; }
  std::shared_ptr<qt::TunnelManager> tunnel_manager() const override { return manager; }
  std::shared_ptr<qt::StreamSeam> streams() const override { return nullptr; }
  std::shared_ptr<qt::BuilderSeam> builders() const override { return nullptr; }
  std::shared_ptr<qt::DatagramSink> datagrams() const override { return datagram_manager; }
  std::shared_ptr<qt::ChannelSink> channels() const override {
    std::lock_guard l(mu_);
    return channel_sink_;
  }

  // The first box this node sends to `to` under a fresh key: a signed Exchange while the
  // key is new, then a SynTunnel carrying this node's signed device.
  PackageBox first_box_to(const NdnBenchNode& to) const { return first_box_to(to.device_); }
  PackageBox first_box_to(const Device& to) const {
    const DeviceId to_id = quil_base::objects::object_impl::device_id(to.desc).value();
    auto key = keystore_.create_key(to, true).value();
    PackageBox box(to_id, key.key);
    SynTunnel syn{0, 0, quil_zav::TempSeq(7), to_id, shared_device(), quil_base::base::time::node_time_now()};
    if (key.encrypted.is_unconfirmed()) {
      auto ex = Exchange::from(syn, key.encrypted.bytes, key.key.mix_key);
      require(sign_package(ex, keystore_.signer()).has_value(), "exchange not signed");
      box.push(std::move(ex));
    }
    box.push(std::move(syn));
    return box;
  }

  mutable asio::io_context io;
  std::shared_ptr<quil_zav::interface::NetListener> listener;
  std::shared_ptr<qt::TunnelManager> manager;
  std::shared_ptr<quil_zav::datagram::DatagramManager> datagram_manager;

 private:
  explicit NdnBenchNode(std::string_view label)
      : key_(quil_base::crypto::PrivateKey::generate_secp256k1()),
        keystore_(key_, quil_base::crypto::Signer(key_.public_key(), key_), {}),
        cache_(std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{})),
        work_(io.get_executor()),
        device_(new_device(label, key_)),
        id_(quil_base::objects::object_impl::device_id(device_.desc).value()) {}

  static Device new_device(std::string_view label, const quil_base::crypto::PrivateKey& key) {
    auto uid = quil_base::objects::UniqueId::from_bytes_padded(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
    return quil_base::objects::object_impl::device_new(std::nullopt, uid, {}, {}, {}, key.public_key(),
                                                       quil_base::objects::Area{}, 0)
        .build();
  }

  void start(std::vector<std::string> endpoints, ndn::NdnConfig config, int threads) {
    // The device names the bound endpoints (ports as given) and its body is signed, so
    // the remote takes them.
    std::vector<Endpoint> eps;
    for (const auto& e : endpoints) eps.push_back(Endpoint::from_str(e).value());
    listener = quil_zav::interface::NetListener::bind(id_, {}, eps, std::nullopt).value();
    for (const auto& u : listener->udp()) {
      auto ep = u->local();
      ep.set_port(u->bound_port());
      bound_.push_back(ep);
    }
    for (const auto& t : listener->tcp()) {
      auto ep = t->local();
      ep.set_port(t->bound_port());
      bound_.push_back(ep);
    }
    device_.body->content.mut_endpoints() = bound_;
    device_.body->update_time = quil_base::base::time::node_time_now();
    auto h = device_.body->body_hash().value();
    device_.signs = {};
    device_.signs.set_body_sign(
        key_.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());

    auto self = shared_from_this();
    datagram_manager = quil_zav::datagram::DatagramManager::create(std::weak_ptr<qt::TunnelHost>(self)).value();
    manager = qt::TunnelManager::create(std::weak_ptr<qt::TunnelHost>(self));
    store_ = ndn::chunk::MemChunkStore::create();
    auto built = ndn::NdnStack::build(ndn::NdnHostParts{std::weak_ptr<qt::TunnelHost>(self), datagram_manager},
                                      std::move(config), store_, nullptr);
    require(built.has_value(), "NdnStack::build: " + (built ? std::string() : built.error().to_string()));
    ndn_ = *built;
    {
      std::lock_guard l(mu_);
      channel_sink_ = ndn_->channel_manager();
    }
    for (int i = 0; i < threads; ++i) runners_.emplace_back([this] { io.run(); });
    manager->start();
    listener->start(std::weak_ptr<quil_zav::interface::InterfaceHost>(self));
    ndn_->start_timer();
  }

  quil_base::crypto::PrivateKey key_;
  quil_zav::history::Keystore keystore_;
  std::shared_ptr<quil_zav::finder::DeviceCache> cache_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Device device_;
  DeviceId id_;
  std::vector<Endpoint> bound_;
  qt::TunnelConfig tunnel_config_{};
  qt::DatagramConfig datagram_config_{};
  std::shared_ptr<ndn::chunk::MemChunkStore> store_;
  std::shared_ptr<ndn::NdnStack> ndn_;
  mutable std::mutex mu_;
  std::shared_ptr<qt::ChannelSink> channel_sink_;
  std::vector<std::thread> runners_;
  std::atomic<bool> closed_{false};
};

// A tunnel between two nodes with both containers Active over it; the guards hold the
// containers for as long as the caller keeps the link.
struct BenchLink {
  qt::TunnelGuard from_container;
  std::optional<qt::TunnelGuard> to_container;
};

inline void await_both_active(BenchLink& link, NdnBenchNode& from, NdnBenchNode& to, const char* kind) {
  require(poll_until([&] { return link.from_container->state().is_active(); }),
          std::string(kind) + " tunnel not active on the dialling side");
  require(poll_until([&] {
            link.to_container = to.manager->container_of(from.id());
            return link.to_container && (*link.to_container)->state().is_active();
          }),
          std::string(kind) + " tunnel not active on the answering side");
}

// `from`'s container for `to` up over UDP: a tunnel on the nodes' UDP endpoints, its
// first box sent and resent until the remote answers.
inline BenchLink bring_up_udp(NdnBenchNode& from, NdnBenchNode& to) {
  BenchLink link{from.container_for(to), std::nullopt};
  const qt::EndpointPair pair(from.udp_interface()->local(),
                              *to.first_of(quil_base::base::EndpointProtocol::Udp));
  auto created = link.from_container->create_tunnel_as<qt::UdpTunnel>(pair, qt::ProxyType::none());
  require(created.has_value(), "udp tunnel not created");
  auto tunnel = created->first;
  auto first = from.first_box_to(to);
  require(tunnel->send_box(first).has_value(), "first box not sent");
  tunnel->activate(first, std::chrono::milliseconds(200));
  await_both_active(link, from, to, "udp");
  return link;
}

// The same toward a device of another process, known by its `Device` and its UDP
// endpoint; only this side's container is awaited.
inline qt::TunnelGuard bring_up_udp_to(NdnBenchNode& from, const Device& to, const Endpoint& to_udp) {
  auto container = from.container_for(to);
  const qt::EndpointPair pair(from.udp_interface()->local(), to_udp);
  auto created = container->create_tunnel_as<qt::UdpTunnel>(pair, qt::ProxyType::none());
  require(created.has_value(), "udp tunnel not created");
  auto tunnel = created->first;
  auto first = from.first_box_to(to);
  require(tunnel->send_box(first).has_value(), "first box not sent");
  tunnel->activate(first, std::chrono::milliseconds(200));
  require(poll_until([&] { return container->state().is_active(); }, std::chrono::milliseconds(20000)),
          "udp tunnel not active");
  return container;
}

// `from` dials `to`'s TCP endpoint.
inline BenchLink bring_up_tcp(NdnBenchNode& from, NdnBenchNode& to) {
  BenchLink link{from.container_for(to), std::nullopt};
  const auto remote = *to.first_of(quil_base::base::EndpointProtocol::Tcp);
  const qt::EndpointPair pair(Endpoint::default_tcp(remote), remote);
  auto created = link.from_container->create_tunnel_as<qt::TcpTunnel>(pair, qt::ProxyType::none());
  require(created.has_value(), "tcp tunnel not created");
  require(created->first->connect().has_value(), "tcp connect");
  await_both_active(link, from, to, "tcp");
  return link;
}

// A download context offering one fixed source (the stream coding without values).
class OneSource final : public ndn::DownloadContext, public std::enable_shared_from_this<OneSource> {
 public:
  explicit OneSource(SharedDevice device) : device_(std::move(device)) {}
  std::shared_ptr<ndn::DownloadContext> clone_as_context() override { return shared_from_this(); }
  std::string referer() const override { return ""; }
  asio::awaitable<uint64_t> update_at() override { co_return 1; }
  asio::awaitable<std::pair<std::vector<ndn::DownloadSource>, uint64_t>> sources_of(ndn::DownloadSourceFilter filter,
                                                                                    size_t) override {
    std::vector<ndn::DownloadSource> out;
    ndn::DownloadSource s{device_, ndn::channel::ChunkCodingDesc::stream()};
    if (filter.check(s)) out.push_back(std::move(s));
    co_return std::make_pair(std::move(out), uint64_t(1));
  }
  void on_new_session(const std::shared_ptr<ndn::ContentDownloadTask>&,
                      const std::shared_ptr<ndn::channel::DownloadSession>&, uint64_t) override {}
  void on_drain(const std::shared_ptr<ndn::ContentDownloadTask>&, uint64_t) override {}

 private:
  SharedDevice device_;
};

// Deterministic bytes: a xorshift stream seeded by `seed`.
inline Bytes pattern_bytes(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace ndn_bench
