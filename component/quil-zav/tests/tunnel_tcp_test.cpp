// The TCP tunnel: its state machine (pre-active, confirmations and their replacement
// rule, failures, mark_dead and reset), the data path over real loopback connections
// (queued packages, the raw-data ring, frames of every length class), the accepted
// first box, and its timers on the manual clock (retain, ping, ping timeout, confirm
// timeout, the reverse-connect bound). Two test stacks bring a tunnel up end to end; `ss`
// shows that a replaced or stale connection is really closed.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <map>

#include "iface_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/tcp.h"
#include "tunnel_support.h"

namespace tunnel_tcp_test {

namespace {
namespace finder = quil_zav::finder;
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
namespace protocol = quil_zav::protocol;
namespace tunnel = quil_zav::tunnel;
using iface_test::Identity;
using iface_test::io_round_trip;
using iface_test::random_session_key;
using iface_test::synthetic_id;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::history::Keystore;
using quil_zav::protocol::AckTunnel;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PackageCommand;
using quil_zav::protocol::PingTunnel;
using quil_zav::protocol::PingTunnelResp;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::TcpSynConnection;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::base::ScopedManualClock;
using quil_zav::interface::AcceptInterface;
using quil_zav::interface::InterfaceConfig;
using quil_zav::interface::NetListener;
using quil_zav::interface::PackageInterface;
using quil_zav::interface::Socket;
using quil_zav::tunnel::DatagramConfig;
using quil_zav::tunnel::DynamicTunnel;
using quil_zav::tunnel::EndpointPair;
using quil_zav::tunnel::ProxyType;
using quil_zav::tunnel::TcpActivation;
using quil_zav::tunnel::TcpConnectorKind;
using quil_zav::tunnel::TcpTunnel;
using quil_zav::tunnel::TcpTunnelStateKind;
using quil_zav::tunnel::TunnelConfig;
using quil_zav::tunnel::TunnelContainer;
using quil_zav::tunnel::TunnelHost;
using quil_zav::tunnel::TunnelState;
using Kind = TcpTunnelStateKind;

using tunnel_test::advance_when_due;
using quil_testing::eventually;
using tunnel_test::ping_pass;
using tunnel_test::with_update_time;

Identity signed_identity(std::string_view label, const quil_base::crypto::PrivateKey& key, uint64_t ts = 100,
                         std::vector<DeviceId> sn_list = {}) {
  auto id = Identity::make(label, key);
  id.device.body->content.mut_sn_list() = std::move(sn_list);
  id.device = with_update_time(id.device, key, ts);
  id.shared = SharedDevice::make(id.device).value();
  return id;
}

class RecordingDatagrams : public quil_zav::tunnel::DatagramSink {
 public:
  quil_base::Result<void> on_datagram(const Datagram& pkg, const DeviceId&, bool) override {
    std::lock_guard l(mu);
    got.push_back(pkg);
    return {};
  }
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<Datagram> got;
};

class RecordingChannels : public quil_zav::tunnel::ChannelSink {
 public:
  quil_base::Result<void> on_raw_data(std::span<const uint8_t> data, quil_zav::protocol::PackageCommand,
                                      const std::shared_ptr<TunnelContainer>&, const DynamicTunnel&) override {
    std::lock_guard l(mu);
    got.emplace_back(data.begin(), data.end());
    return {};
  }
  std::vector<Bytes> snapshot() {
    std::lock_guard l(mu);
    return got;
  }
  std::mutex mu;
  std::vector<Bytes> got;
};

// A test stack: own identity, key store, device cache, a TCP listener on 127.0.0.1 port
// 0, an io_context on one thread; accepted connections go to one container per remote
// (created from a first SynTunnel whose device is the box's sender).
class TcpStack : public TunnelHost,
                 public quil_zav::interface::InterfaceHost,
                 public std::enable_shared_from_this<TcpStack> {
 public:
  static std::shared_ptr<TcpStack> make(Identity me, TunnelConfig config = {}) {
    auto s = std::shared_ptr<TcpStack>(new TcpStack(std::move(me), config));
    s->listener_ =
        NetListener::bind(s->me.id, InterfaceConfig{}, {endpoint("L4tcp127.0.0.1:0")}, std::nullopt).value();
    s->listener_->start(std::weak_ptr<quil_zav::interface::InterfaceHost>(s));
    return s;
  }
  ~TcpStack() override { stop(); }
  void stop() {
    if (stopped_.exchange(true)) return;
    if (listener_) listener_->stop();
    std::map<DeviceId, std::shared_ptr<TunnelContainer>> cs;
    {
      std::lock_guard l(mu_);
      cs.swap(containers_);
    }
    for (auto& [id, c] : cs) c->release();
    cs.clear();
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  uint16_t port() const { return listener_->tcp().at(0)->bound_port(); }
  Endpoint reach() const { return endpoint("L4tcp127.0.0.1:" + std::to_string(port())); }
  std::shared_ptr<TunnelContainer> container_for(const SharedDevice& remote) {
    std::lock_guard l(mu_);
    auto& c = containers_[remote.id()];
    if (!c) c = TunnelContainer::create(weak_from_this(), remote, config_);
    return c;
  }
  std::shared_ptr<TunnelContainer> find(const DeviceId& id) {
    std::lock_guard l(mu_);
    auto it = containers_.find(id);
    return it == containers_.end() ? nullptr : it->second;
  }

  // InterfaceHost
  quil_base::Result<void> on_udp_package_box(PackageBox, std::shared_ptr<quil_zav::interface::UdpInterface>,
                                             const Endpoint&) override {
    return quil_base::err(ErrorCode::NotSupport, "no udp here");
  }
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t>, const quil_zav::history::FoundKey&,
                                          std::shared_ptr<quil_zav::interface::UdpInterface>,
                                          const Endpoint&) override {
    return quil_base::err(ErrorCode::NotSupport, "no udp here");
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<AcceptInterface> iface, PackageBox first) override {
    if (first.starts_with_exchange()) me.keystore.add_key(first.key(), first.remote());
    auto c = find(first.remote());
    if (!c) {
      auto rest = first.packages_after_exchange();
      if (rest.empty() || !rest[0].is<SynTunnel>() ||
          rest[0].as_ref<SynTunnel>().from_device_desc.id() != first.remote())
        return quil_base::err(ErrorCode::InvalidInput, "no container");
      c = container_for(rest[0].as_ref<SynTunnel>().from_device_desc);
    }
    return c->on_tcp_interface(std::move(iface), std::move(first));
  }
  std::chrono::milliseconds first_box_timeout() const override { return 5000ms; }

  quil_zav::history::Keystore keystore() const override { return me.keystore; }
  DeviceId local_device_id() const override { return me.id; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }

  Device local_device() const override { return me.device; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override { return cache_; }
  std::shared_ptr<NetListener> net_listener() const override { return listener_; }
  const TunnelConfig& tunnel_config() const override { return config_; }
  const DatagramConfig& datagram_config() const override { return dconfig_; }
  std::shared_ptr<quil_zav::tunnel::TunnelManager> tunnel_manager() const override { return nullptr; }
  std::shared_ptr<quil_zav::tunnel::StreamSeam> streams() const override { return nullptr; }
  std::shared_ptr<quil_zav::tunnel::BuilderSeam> builders() const override { return nullptr; }
  std::shared_ptr<quil_zav::tunnel::DatagramSink> datagrams() const override { return datagrams_; }
  std::shared_ptr<quil_zav::tunnel::ChannelSink> channels() const override { return channels_; }

  Identity me;
  std::shared_ptr<RecordingDatagrams> datagrams_ = std::make_shared<RecordingDatagrams>();
  std::shared_ptr<RecordingChannels> channels_ = std::make_shared<RecordingChannels>();
  mutable asio::io_context io_;

 private:
  TcpStack(Identity i, TunnelConfig config)
      : me(std::move(i)),
        cache_(std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{})),
        config_(config),
        work_(io_.get_executor()) {
    runner_ = std::thread([this] { io_.run(); });
  }
  std::shared_ptr<quil_zav::finder::DeviceCache> cache_;
  std::shared_ptr<NetListener> listener_;
  TunnelConfig config_;
  DatagramConfig dconfig_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::map<DeviceId, std::shared_ptr<TunnelContainer>> containers_;
};

// What the far end of a link read: boxes (their packages) and raw data, until EOF.
struct PeerLog {
  struct Frame {
    bool raw = false;
    Bytes data;
    std::vector<DynamicPackage> packages;
  };
  std::mutex mu;
  std::vector<Frame> frames;
  bool closed = false;
  std::optional<std::string> error;

  size_t size() {
    std::lock_guard l(mu);
    return frames.size();
  }
  bool is_closed() {
    std::lock_guard l(mu);
    return closed;
  }
  std::vector<Frame> snapshot() {
    std::lock_guard l(mu);
    return frames;
  }
  template <class T>
  size_t count_of() {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& f : frames)
      for (auto& p : f.packages) n += p.is<T>();
    return n;
  }
};

// One loopback TCP connection: `a` is the tunnel's side, `b` the far end, which records
// every frame it reads. Both sockets run on the stack's io_context.
struct Link {
  std::shared_ptr<Socket> a_sock, b_sock;
  std::shared_ptr<PackageInterface> a, b;
  std::shared_ptr<PeerLog> log = std::make_shared<PeerLog>();
  uint16_t a_port = 0, b_port = 0;

  // Writes bytes on the far end, on the io thread.
  void write_raw(Bytes bytes) {
    auto ex = b_sock->get_executor();
    std::promise<void> done;
    asio::post(ex, [&] {
      std::error_code ec;
      asio::write(*b_sock, asio::buffer(bytes), ec);
      done.set_value();
    });
    done.get_future().wait();
  }
  // Sends packages from the far end as one box.
  void send(std::vector<DynamicPackage> pkgs) {
    auto f = asio::co_spawn(b_sock->get_executor(), b->send_package(std::move(pkgs)), asio::use_future);
    ASSERT_TRUE(f.get().has_value());
  }
  void close() {
    if (a) a->close();
    if (b) b->close();
  }
};

Link make_link(TcpStack& a_stack, const Identity& b, const SessionKey& key) {
  auto ex = a_stack.executor();
  Link l;
  asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  l.a_sock = std::make_shared<Socket>(ex);
  l.a_sock->connect(acc.local_endpoint());
  l.b_sock = std::make_shared<Socket>(ex);
  acc.accept(*l.b_sock);
  l.a_port = l.a_sock->local_endpoint().port();
  l.b_port = l.b_sock->local_endpoint().port();
  auto ep = [](uint16_t p) { return endpoint("L4tcp127.0.0.1:" + std::to_string(p)); };
  l.a = std::make_shared<PackageInterface>(l.a_sock, ep(l.a_port), ep(l.b_port), b.id, key);
  l.b = std::make_shared<PackageInterface>(l.b_sock, ep(l.b_port), ep(l.a_port), a_stack.me.id, key);
  asio::co_spawn(
      ex,
      [b = l.b, log = l.log]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto f = co_await b->receive_package(buf);
          std::lock_guard g(log->mu);
          if (!f) {
            log->closed = true;
            log->error = f.error().to_string();
            co_return;
          }
          PeerLog::Frame fr;
          if (auto* raw = std::get_if<std::span<uint8_t>>(&*f)) {
            fr.raw = true;
            fr.data.assign(raw->begin(), raw->end());
          } else {
            auto& box = std::get<PackageBox>(*f);
            fr.packages = box.packages();
          }
          log->frames.push_back(std::move(fr));
        }
      },
      asio::detached);
  return l;
}

DynamicPackage datagram(uint8_t tag) {
  Datagram d;
  d.to_vport = 7;
  d.from_vport = 8;
  d.data.data = Bytes{tag, 1, 2, 3};
  return DynamicPackage::from(std::move(d));
}

// True when `ss` lists the established TCP connection from local port `port` to
// `remote_port`. Both ports name it: Linux gives one ephemeral port to connections of
// other processes to other destinations, so the local port alone may see another's.
bool established(uint16_t port, uint16_t remote_port) {
  auto out = quil_testing::command_output("ss -Htn state established '( sport = :" + std::to_string(port) +
                                          " and dport = :" + std::to_string(remote_port) + " )'");
  return out && out->find(":" + std::to_string(port)) != std::string::npos;
}
bool have_ss() { return quil_testing::run("ss -V >/dev/null 2>&1") == 0; }

// Stack A with a container for remote B and one TCP tunnel to a B endpoint; the far
// ends of its connections are links the test drives.
class TcpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(TunnelConfig config) {
    a = TcpStack::make(signed_identity("tcpt-a", fixture_rsa(1024)), config);
    b = std::make_unique<Identity>(signed_identity("tcpt-b", secp_key(), 100, {synthetic_id(9)}));
    key = random_session_key();
    container = a->container_for(b->shared);
  }
  void TearDown() override {
    for (auto& l : links) l.close();
    for (auto& t : tunnels) t->reset();
    tunnels.clear();
    container.reset();
    a->stop();
    links.clear();
    TcpTunnel::set_reverse_call(nullptr);
  }
  // remote_port 0: the accepting tunnel of (local, unspecified:0).
  std::shared_ptr<TcpTunnel> make_tunnel(uint16_t remote_port = 9) {
    const auto remote = remote_port ? endpoint("L4tcp127.0.0.1:" + std::to_string(remote_port))
                                    : endpoint("L4tcp0.0.0.0:0");
    auto t = container->create_tunnel_as<TcpTunnel>(EndpointPair(a->reach(), remote), ProxyType::none())
                 .value()
                 .first;
    tunnels.push_back(t);
    return t;
  }
  Link& link() {
    links.push_back(make_link(*a, *b, key));
    return links.back();
  }
  TcpActivation activation(Link& l, uint64_t ts, uint32_t seq) { return TcpActivation{ts, l.a, TempSeq(seq)}; }
  // A started stack's tunnel made Active over a fresh link (the keep-alive timer tests).
  std::pair<std::shared_ptr<TcpTunnel>, Link*> started_active() {
    start({});
    auto t = make_tunnel();
    auto& l = link();
    t->active_with_interface(activation(l, 10, 1));
    return {t, &l};
  }

  std::shared_ptr<TcpStack> a;
  std::unique_ptr<Identity> b;
  SessionKey key;
  std::shared_ptr<TunnelContainer> container;
  std::vector<std::shared_ptr<TcpTunnel>> tunnels;
  std::deque<Link> links;
};

// ---- sequence rule and raw blocks ----

TEST(TcpTunnelRules, SequenceNewerAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool newer;
  } cases[] = {
      {6, 5, true},          {5, 6, false},         {5, 5, false},
      {16, 4294967280u, true}, {4294967280u, 16, false}, {1, 0, true},
      {0, 1, false},         {0x80000000u, 1, true},  {0x80000001u, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quil_zav::tunnel::tcp_seq_newer(TempSeq(c.a), TempSeq(c.b)), c.newer) << c.a << " vs " << c.b;
}

TEST(TcpTunnelRules, FrameLengthsAgainstTheReceiveBuffer) {
  using quil_zav::interface::FrameKind;
  using quil_zav::interface::parse_frame_header;
  constexpr size_t buf = quil_zav::tunnel::kTcpFrameBufferSize;
  EXPECT_EQ(buf, 30720u);
  auto fits = parse_frame_header(30718, buf);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->kind, FrameKind::Box);
  EXPECT_EQ(fits->body_len, 30718u);
  for (uint16_t word : {uint16_t(30719), uint16_t(0x8000)}) {
    auto r = parse_frame_header(word, buf);
    ASSERT_FALSE(r.has_value()) << word;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), "buffer not enough");
  }
  auto one = parse_frame_header(0x8001, buf);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->kind, FrameKind::RawData);
  EXPECT_EQ(one->body_len, 1u);
}

TEST(TcpTunnelRules, RawBlocksMustBeWholeWithAPayloadLength) {
  auto block = [](size_t len) {
    Bytes b(quil_zav::tunnel::kTcpRawBlockSize, 0);
    b[0] = uint8_t(len >> 8);
    b[1] = uint8_t(len);
    return b;
  };
  EXPECT_TRUE(quil_zav::tunnel::check_raw_blocks(block(1)).has_value());
  EXPECT_TRUE(quil_zav::tunnel::check_raw_blocks(block(1470)).has_value());
  auto two = block(5);
  auto second = block(1470);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_TRUE(quil_zav::tunnel::check_raw_blocks(two).has_value());
  for (const auto& bad : {block(0), block(1471), Bytes(100, 1), Bytes{}}) {
    auto r = quil_zav::tunnel::check_raw_blocks(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
  }
}


// ---- state machine ----

TEST_F(TcpTunnelTest, PreActiveReportsActiveAndTakesOnlyNewerTimestamps) {
  auto t = make_tunnel();
  EXPECT_EQ(t->state(), TunnelState::connecting());
  ASSERT_TRUE(t->pre_active(10).has_value());
  EXPECT_EQ(t->state_kind(), Kind::PreActive);
  EXPECT_EQ(t->state(), TunnelState::active(10));
  EXPECT_EQ(container->state(), TunnelState::active(10));
  ASSERT_TRUE(t->pre_active(5).has_value());
  EXPECT_EQ(t->state(), TunnelState::active(10));
  ASSERT_TRUE(t->pre_active(12).has_value());
  EXPECT_EQ(t->state(), TunnelState::active(12));

  // Active with an older or equal timestamp: unchanged; a newer one drops the
  // connection, which is shut down for real.
  auto& l = link();
  t->active_with_interface(activation(l, 12, 1));
  ASSERT_EQ(t->state_kind(), Kind::Active);
  ASSERT_TRUE(t->pre_active(12).has_value());
  EXPECT_EQ(t->state_kind(), Kind::Active);
  ASSERT_TRUE(t->pre_active(13).has_value());
  EXPECT_EQ(t->state_kind(), Kind::PreActive);
  EXPECT_EQ(t->state(), TunnelState::active(13));
  EXPECT_TRUE(eventually([&] { return l.log->is_closed(); }));
  if (have_ss()) {
    EXPECT_TRUE(eventually([&] { return !established(l.a_port, l.b_port); })) << "stale connection still established";
  }

  t->reset();
  auto dead = t->pre_active(20);
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(dead.error().msg(), "tunnel dead");
}

TEST_F(TcpTunnelTest, ConfirmationReplacesOnlyANewerConnection) {
  struct Case {
    const char* name;
    uint64_t t0;
    uint32_t s0;
    uint64_t ts;
    uint32_t s;
    bool replaced;
  } cases[] = {
      {"newer sequence", 10, 5, 10, 6, true},
      {"older sequence", 10, 6, 10, 5, false},
      {"equal sequence", 10, 5, 10, 5, false},
      {"sequence wrapped", 10, 4294967280u, 10, 16, true},
      {"sequence before the wrap", 10, 16, 10, 4294967280u, false},
      {"newer remote timestamp", 10, 9, 11, 1, true},
      {"older remote timestamp", 11, 1, 10, 9, false},
  };
  for (const auto& c : cases) {
    auto t = make_tunnel(static_cast<uint16_t>(100 + (&c - cases)));
    auto& first = link();
    auto& second = link();
    t->active_with_interface(activation(first, c.t0, c.s0));
    ASSERT_EQ(t->current_interface(), first.a) << c.name;
    t->active_with_interface(activation(second, c.ts, c.s));
    auto& kept = c.replaced ? second : first;
    auto& gone = c.replaced ? first : second;
    EXPECT_EQ(t->current_interface(), kept.a) << c.name;
    EXPECT_EQ(t->state(), TunnelState::active(c.replaced ? c.ts : c.t0)) << c.name;
    EXPECT_TRUE(eventually([&] { return gone.log->is_closed(); })) << c.name << ": the other socket stays open";
    // The kept connection still carries: a datagram crosses it after the other closed.
    ASSERT_TRUE(t->send_package(datagram(1)).has_value()) << c.name;
    EXPECT_TRUE(eventually([&] { return kept.log->count_of<Datagram>() == 1; })) << c.name;
    EXPECT_FALSE(kept.log->is_closed()) << c.name;
    if (have_ss()) {
      EXPECT_TRUE(eventually([&] { return !established(gone.a_port, gone.b_port); })) << c.name;
      EXPECT_TRUE(established(kept.a_port, kept.b_port)) << c.name;
    }
    // The replaced connection's late error changes nothing; the current one's kills.
    t->on_interface_error(gone.a, quil_base::Error(ErrorCode::ConnectionReset, "late"));
    EXPECT_EQ(t->state_kind(), Kind::Active) << c.name;
    t->on_interface_error(kept.a, quil_base::Error(ErrorCode::ConnectionReset, "now"));
    EXPECT_EQ(t->state_kind(), Kind::Dead) << c.name;
    EXPECT_TRUE(eventually([&] { return kept.log->is_closed(); })) << c.name;
  }
}

TEST_F(TcpTunnelTest, FailedAttemptKillsOnlyATunnelWithoutConnection) {
  const quil_base::Error refused(ErrorCode::InvalidData, "refused");
  auto connecting = make_tunnel(11);
  connecting->active_with_interface(std::unexpected(refused));
  EXPECT_EQ(connecting->state(), TunnelState::dead());

  auto pre = make_tunnel(12);
  ASSERT_TRUE(pre->pre_active(10).has_value());
  pre->active_with_interface(std::unexpected(refused));
  EXPECT_EQ(pre->state(), TunnelState::dead());

  auto active = make_tunnel(13);
  auto& l = link();
  active->active_with_interface(activation(l, 10, 1));
  active->active_with_interface(std::unexpected(refused));
  EXPECT_EQ(active->state(), TunnelState::active(10));
  EXPECT_EQ(active->current_interface(), l.a);

  // A confirmation reaching a dead tunnel is closed, not adopted.
  auto& late = link();
  connecting->active_with_interface(activation(late, 10, 2));
  EXPECT_EQ(connecting->state(), TunnelState::dead());
  EXPECT_TRUE(eventually([&] { return late.log->is_closed(); }));
}

TEST_F(TcpTunnelTest, MarkDeadOnlyFromTheNamedState) {
  auto t = make_tunnel();
  ASSERT_TRUE(t->pre_active(10).has_value());
  // PreActive reports Active too, but has no connection to end.
  t->mark_dead(TunnelState::active(10));
  EXPECT_EQ(t->state_kind(), Kind::PreActive);
  auto& l = link();
  t->active_with_interface(activation(l, 10, 1));
  t->mark_dead(TunnelState::active(9));
  t->mark_dead(TunnelState::connecting());
  EXPECT_EQ(t->state_kind(), Kind::Active);
  t->mark_dead(TunnelState::active(10));
  EXPECT_EQ(t->state_kind(), Kind::Dead);
  EXPECT_TRUE(eventually([&] { return l.log->is_closed(); }));

  auto c = make_tunnel(14);
  c->mark_dead(TunnelState::active(0));
  EXPECT_EQ(c->state_kind(), Kind::Connecting);
  c->mark_dead(TunnelState::connecting());
  EXPECT_EQ(c->state_kind(), Kind::Dead);
}

TEST_F(TcpTunnelTest, ResetEndsEveryLiveStateAndItsConnectTask) {
  TearDown();
  ScopedManualClock clock;
  TunnelConfig cfg;
  cfg.retain_delay = 4s;  // not the connect's 5 s
  start(cfg);
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
  // A listener that accepts and never answers: a forward connect waits on it.
  asio::ip::tcp::acceptor silent(a->io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto connecting = make_tunnel(silent.local_endpoint().port());
  ASSERT_TRUE(connecting->connect().has_value());
  EXPECT_EQ(connecting->connector_kind(), TcpConnectorKind::Connecting);
  // Its dial (or the confirmation after it) waits out its 5 s.
  ASSERT_TRUE(clock->wait_deadline(5s));
  auto pre = make_tunnel(15);
  ASSERT_TRUE(pre->pre_active(10).has_value());
  auto active = make_tunnel(16);
  auto& l = link();
  active->active_with_interface(activation(l, 10, 1));

  for (auto& t : {connecting, pre, active}) {
    t->reset();
    EXPECT_EQ(t->state(), TunnelState::dead()) << t->to_string();
  }
  EXPECT_TRUE(eventually([&] { return l.log->is_closed(); }));
  EXPECT_EQ(cap.capture().count("reset to Dead"), 3u);
  // The aborted connect never reports a result: once its wait has gone (the abort
  // reached it) and the task has run to its end, nothing was logged.
  EXPECT_TRUE(eventually([&] { return clock->pending_at(5s) == 0; }));
  ASSERT_TRUE(io_round_trip(a->io_));
  for (const auto& e : cap.capture().entries())
    EXPECT_EQ(e.message.find("dead for"), std::string::npos) << e.message;
  auto again = connecting->connect();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().msg(), "tunnel already dead");
}

TEST_F(TcpTunnelTest, ConnectRefusalsByState) {
  asio::ip::tcp::acceptor silent(a->io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto t = make_tunnel(silent.local_endpoint().port());
  ASSERT_TRUE(t->connect().has_value());
  auto second = t->connect();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(second.error().msg(), "connector exists");
  // Still refused after the tunnel went PreActive meanwhile: the connector is kept.
  ASSERT_TRUE(t->pre_active(10).has_value());
  EXPECT_EQ(t->connect().error().msg(), "connector exists");
  auto adopt = t->connect_with_interface(nullptr);
  ASSERT_FALSE(adopt.has_value());
  EXPECT_EQ(adopt.error().msg(), "tunnel already active");

  auto accepting = make_tunnel(0);
  auto rev = accepting->connect();
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(rev.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(accepting->state_kind(), Kind::Connecting);

  auto active = make_tunnel(17);
  auto& l = link();
  active->active_with_interface(activation(l, 10, 1));
  EXPECT_EQ(active->connect().error().msg(), "tunnel already active");
}

// ---- data path ----

TEST_F(TcpTunnelTest, SendRefusalsComeBeforeAndByState) {
  auto t = make_tunnel();
  SessionData sd;
  auto r = t->send_package(DynamicPackage::from(sd));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::UnSupport);
  EXPECT_EQ(r.error().msg(), "session data should not send from tcp tunnel");
  auto c = t->send_package(datagram(1));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(c.error().msg(), "tunnel not active");
  Bytes raw(10, 0);
  EXPECT_EQ(t->send_raw_data(raw).error().msg(), "tunnel not active");
  EXPECT_EQ(t->raw_data_buffer_full().error().msg(), "not active");
  EXPECT_EQ(t->raw_data_buffer_free_blocks().error().msg(), "not active");
  EXPECT_EQ(t->write_raw_data_buffer(Bytes(1472, 1)).error().msg(), "not active");
  t->reset();
  EXPECT_EQ(t->send_package(datagram(1)).error().msg(), "tunnel not active");
  EXPECT_EQ(t->send_package(DynamicPackage::from(sd)).error().code(), ErrorCode::UnSupport);
}

TEST_F(TcpTunnelTest, PackagesQueuedWhilePreActiveGoOutOnceActiveAndOverflowIsDropped) {
  // The accepting tunnel: its connect is a reverse connect, answered here by an SN that
  // takes the call, so the tunnel stays PreActive until the connection comes.
  std::atomic<int> calls{0};
  TcpTunnel::set_reverse_call([&](std::shared_ptr<TunnelContainer>, quil_zav::tunnel::ReverseConnectCall call)
                                  -> asio::awaitable<quil_base::Result<void>> {
    EXPECT_EQ(call.remote, b->id);
    EXPECT_FALSE(call.reverse_endpoints.empty());
    ++calls;
    co_return quil_base::Result<void>{};
  });
  a->device_cache()->add(b->id, b->device);
  auto t = make_tunnel(0);
  ASSERT_TRUE(t->pre_active(10).has_value());
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(t->send_package(datagram(uint8_t(i))).has_value()) << i;
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(t->connector_kind(), TcpConnectorKind::ReverseConnecting);

  auto& l = link();
  t->active_with_interface(activation(l, 10, 3));
  ASSERT_EQ(t->state_kind(), Kind::Active);
  EXPECT_EQ(t->connector_kind(), TcpConnectorKind::None);
  ASSERT_TRUE(eventually([&] { return l.log->count_of<Datagram>() >= 100; }));
  // Active sends go out at once, after the queue: once this one is there, nothing of
  // the queue is still on its way.
  ASSERT_TRUE(t->send_package(datagram(200)).has_value());
  ASSERT_TRUE(eventually([&] {
    auto f = l.log->snapshot();
    return !f.empty() && f.back().packages.size() == 1 && f.back().packages[0].as_ref<Datagram>().data.data[0] == 200;
  }));
  auto frames = l.log->snapshot();
  ASSERT_EQ(frames.size(), 101u) << "the queue holds 100; the rest is dropped";
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].packages.size(), 1u);
    EXPECT_EQ(frames[i].packages[0].as_ref<Datagram>().data.data[0], uint8_t(i)) << "in order";
  }
}

TEST_F(TcpTunnelTest, RawDataAndTheRingReachTheWireAsRawFrames) {
  TearDown();
  TunnelConfig cfg;
  cfg.tcp_ring_blocks = 2;
  start(cfg);
  auto t = make_tunnel();
  auto& l = link();
  t->active_with_interface(activation(l, 10, 1));

  Bytes raw{0, 0, 0x04, 9, 8};  // 2 bytes of header room, then the payload
  ASSERT_TRUE(t->send_raw_data(raw).has_value());
  auto block = [](Bytes payload) {
    Bytes b(quil_zav::tunnel::kTcpRawBlockSize, 0xee);
    b[0] = uint8_t(payload.size() >> 8);
    b[1] = uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), b.begin() + 2);
    return b;
  };
  auto blk = block(Bytes(1470, 0x04));
  ASSERT_TRUE(t->write_raw_data_buffer(blk).has_value());
  // Three blocks never fit a ring of two: nothing is written.
  Bytes three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), blk.begin(), blk.end());
  auto full = t->write_raw_data_buffer(three);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code(), ErrorCode::Pending);
  EXPECT_EQ(full.error().msg(), "full");
  EXPECT_EQ(t->write_raw_data_buffer(block({})).error().code(), ErrorCode::InvalidInput);

  ASSERT_TRUE(eventually([&] { return l.log->size() == 2; }));
  auto frames = l.log->snapshot();
  // The direct frame and the ring's block leave on two paths: either may go first.
  if (frames[0].data.size() > frames[1].data.size()) std::swap(frames[0], frames[1]);
  EXPECT_TRUE(frames[0].raw);
  EXPECT_EQ(frames[0].data, (Bytes{0x04, 9, 8}));
  EXPECT_TRUE(frames[1].raw);
  EXPECT_EQ(frames[1].data, Bytes(1470, 0x04)) << "the block's filler never goes out";
  EXPECT_EQ(t->raw_data_buffer_full().value(), false);
}

// The send loop sleeps until its doorbell or its flush tick: blocks written into the
// ring ring the bell, so they leave at once and not a flush interval later.
TEST_F(TcpTunnelTest, RingWritesWakeTheSendLoopAtOnce) {
  TearDown();
  // The flush tick is on the manual clock, which never moves here: only the bell can
  // wake the loop.
  ScopedManualClock clock;
  TunnelConfig cfg;
  cfg.tcp_ring_blocks = 3;
  cfg.flush_interval = std::chrono::milliseconds(60'000);
  start(cfg);
  auto t = make_tunnel();
  auto& l = link();
  t->active_with_interface(activation(l, 10, 1));
  EXPECT_EQ(t->raw_data_buffer_free_blocks().value(), 3u);

  // Something queued first: once it is out, the loop has drained and sleeps.
  Bytes raw{0, 0, 0x04, 1};
  ASSERT_TRUE(t->send_raw_data(raw).has_value());
  ASSERT_TRUE(eventually([&] { return l.log->size() == 1; }));
  // Drained: the loop sleeps until its bell or its flush tick.
  ASSERT_TRUE(clock->wait_deadline(cfg.flush_interval));

  Bytes blocks(2 * quil_zav::tunnel::kTcpRawBlockSize, 0);
  for (size_t b = 0; b < 2; ++b) {
    uint8_t* p = blocks.data() + b * quil_zav::tunnel::kTcpRawBlockSize;
    p[1] = 2;
    p[2] = 0x04;
    p[3] = uint8_t(b + 2);
  }
  ASSERT_TRUE(t->write_raw_data_buffer(blocks).has_value());
  const auto free_after = t->raw_data_buffer_free_blocks().value();
  EXPECT_TRUE(free_after == 1u || free_after == 3u) << "whole blocks only: " << free_after;
  ASSERT_TRUE(eventually([&] { return l.log->size() == 3; })) << "the blocks waited for the flush tick";
  auto frames = l.log->snapshot();
  EXPECT_EQ(frames[1].data, (Bytes{0x04, 2}));
  EXPECT_EQ(frames[2].data, (Bytes{0x04, 3}));
  EXPECT_TRUE(eventually([&] { return t->raw_data_buffer_free_blocks().value() == 3u; }));
}

TEST_F(TcpTunnelTest, ReceivedFramesByLengthClass) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
  auto t = make_tunnel();
  auto& l = link();
  t->active_with_interface(activation(l, 10, 1));
  // 80 01 + one byte: one byte of raw data, handed on by its first byte.
  l.write_raw({0x80, 0x01, 0x04});
  ASSERT_TRUE(eventually([&] { return a->channels_->snapshot().size() == 1; }));
  EXPECT_EQ(a->channels_->snapshot()[0], (Bytes{0x04}));
  // A box with a ping is answered with one PingTunnelResp.
  l.send({DynamicPackage::from(PingTunnel{77, 1, 0})});
  ASSERT_TRUE(eventually([&] { return l.log->count_of<PingTunnelResp>() == 1; }));
  EXPECT_EQ(l.log->snapshot()[0].packages[0].as_ref<PingTunnelResp>().ack_package_id, 77u);
  // A datagram goes to the container, which hands it to the datagram sink.
  l.send({datagram(5)});
  ASSERT_TRUE(eventually([&] { return a->datagrams_->count() == 1; }));
  EXPECT_EQ(t->state_kind(), Kind::Active);

  // A box of 30718 bytes fits the buffer (its bytes are no box, so it fails to decode);
  // 30719 does not fit at all. Both end the connection, for different reasons.
  struct Case {
    uint16_t word;
    bool too_long;
  } cases[] = {{30718, false}, {30719, true}, {0x8000, true}};
  for (const auto& c : cases) {
    cap.capture().clear();
    auto tt = make_tunnel(static_cast<uint16_t>(c.word % 1000 + 20));
    auto& ll = link();
    tt->active_with_interface(activation(ll, 10, 1));
    Bytes frame{uint8_t(c.word >> 8), uint8_t(c.word)};
    frame.resize(2 + std::min<size_t>(c.word, 30718), 0x5a);
    ll.write_raw(frame);
    ASSERT_TRUE(eventually([&] { return tt->state_kind() == Kind::Dead; })) << c.word;
    EXPECT_EQ(cap.capture().count("buffer not enough") > 0, c.too_long) << c.word;
    EXPECT_TRUE(eventually([&] { return ll.log->is_closed(); })) << c.word;
  }
}

// ---- accepted connections ----

// A far end that opens a connection to the tunnel's stack and sends `pkgs` as its first
// box; the tunnel gets it through `on_interface`.
struct Accepted {
  Link link;
  std::shared_ptr<AcceptInterface> iface;
};
Accepted accepted(TcpStack& a, const Identity& b, const SessionKey& key) {
  Accepted r{make_link(a, b, key), nullptr};
  r.iface = std::make_shared<AcceptInterface>(r.link.a_sock, endpoint("L4tcp127.0.0.1:" + std::to_string(r.link.a_port)),
                                              endpoint("L4tcp127.0.0.1:" + std::to_string(r.link.b_port)), b.id, key);
  return r;
}
PackageBox first_box(const DeviceId& from, const SessionKey& key, std::vector<DynamicPackage> pkgs) {
  PackageBox box(from, key);
  for (auto& p : pkgs) box.push_dynamic(std::move(p));
  return box;
}

TEST_F(TcpTunnelTest, AcceptedSynTunnelIsAnsweredAndDecidedByState) {
  auto t = make_tunnel(0);
  auto syn = [&](uint32_t seq, const SharedDevice& dev) {
    return DynamicPackage::from(SynTunnel{0, 0, TempSeq(seq), a->me.id, dev, 1});
  };
  struct Step {
    const char* name;
    uint32_t seq;
    uint8_t result;
  } steps[] = {
      {"connecting: accepted", 4294967280u, 0},
      {"active, older sequence: refused", 4294967279u, 1},
      {"active, equal sequence: refused", 4294967280u, 1},
      {"active, sequence past the wrap: accepted", 16, 0},
  };
  std::vector<Accepted> conns;
  conns.reserve(8);
  for (const auto& s : steps) {
    conns.push_back(accepted(*a, *b, key));
    auto& c = conns.back();
    const auto before = t->current_interface();
    ASSERT_TRUE(t->on_interface(c.iface, first_box(b->id, key, {syn(s.seq, b->shared)})).has_value()) << s.name;
    ASSERT_TRUE(eventually([&] { return c.link.log->count_of<AckTunnel>() == 1; })) << s.name;
    const auto frames = c.link.log->snapshot();
    const auto& ack = frames[0].packages[0].as_ref<AckTunnel>();
    EXPECT_EQ(ack.result, s.result) << s.name;
    EXPECT_EQ(ack.sequence, TempSeq(s.seq)) << s.name;
    EXPECT_EQ(ack.mtu, 1472) << s.name;
    EXPECT_EQ(ack.to_device_desc.id(), a->me.id) << s.name;
    if (s.result == 0) {
      ASSERT_TRUE(eventually([&] { return t->current_interface() && t->current_interface() != before; })) << s.name;
      EXPECT_EQ(t->state(), TunnelState::active(100)) << s.name;
    } else {
      EXPECT_TRUE(eventually([&] { return c.link.log->is_closed(); })) << s.name << ": refused connection closed";
      EXPECT_EQ(t->current_interface(), before) << s.name;
    }
  }
  // The caller's device was recorded by the container each time.
  EXPECT_TRUE(a->device_cache()->get_inner(b->id).has_value());

  // Dead: no answer, and success.
  t->reset();
  conns.push_back(accepted(*a, *b, key));
  auto& late = conns.back();
  ASSERT_TRUE(t->on_interface(late.iface, first_box(b->id, key, {syn(99, b->shared)})).has_value());
  // Nothing was started for it: whatever the call left on the io thread has run.
  ASSERT_TRUE(io_round_trip(a->io_));
  ASSERT_TRUE(io_round_trip(a->io_));
  EXPECT_EQ(late.link.log->size(), 0u);
}

TEST_F(TcpTunnelTest, AcceptedFirstBoxMustComeFromTheKeyOwnerWithAVerifiedDevice) {
  auto t = make_tunnel(0);
  auto other = signed_identity("tcpt-other", fixture_rsa(1024));
  auto unsigned_b = *b;
  unsigned_b.device.signs = {};
  unsigned_b.shared = SharedDevice::make(unsigned_b.device).value();
  struct Case {
    const char* name;
    DynamicPackage pkg;
    DeviceId box_remote;
  } cases[] = {
      {"syn with another device", DynamicPackage::from(SynTunnel{0, 0, TempSeq(1), a->me.id, other.shared, 1}), b->id},
      {"syn in a box of another key owner", DynamicPackage::from(SynTunnel{0, 0, TempSeq(1), a->me.id, b->shared, 1}),
       other.id},
      {"syn with an unsigned body", DynamicPackage::from(SynTunnel{0, 0, TempSeq(1), a->me.id, unsigned_b.shared, 1}),
       b->id},
      {"tcp syn connection with another device",
       DynamicPackage::from(TcpSynConnection{TempSeq(1), 0, 1, IncreaseId(1), a->me.id, other.shared, {}, {}}), b->id},
      {"ping as first package", DynamicPackage::from(PingTunnel{1, 1, 0}), b->id},
  };
  for (auto& c : cases) {
    auto conn = accepted(*a, *b, key);
    auto r = t->on_interface(conn.iface, first_box(c.box_remote, key, {c.pkg}));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput) << c.name;
    EXPECT_EQ(t->state_kind(), Kind::Connecting) << c.name << ": the tunnel is not disturbed";
    conn.link.close();
  }
  auto conn = accepted(*a, *b, key);
  auto two = first_box(b->id, key,
                       {DynamicPackage::from(SynTunnel{0, 0, TempSeq(1), a->me.id, b->shared, 1}),
                        DynamicPackage::from(PingTunnel{1, 1, 0})});
  EXPECT_FALSE(t->on_interface(conn.iface, two).has_value());
  conn.link.close();
  EXPECT_EQ(t->state_kind(), Kind::Connecting);
}

// ---- timers on the manual clock ----

TEST_F(TcpTunnelTest, KeptActiveTunnelPingsOnceSilentAndDiesAfterThePingTimeout) {
  TearDown();
  ScopedManualClock clock;
  auto [t, lp] = started_active();
  auto& l = *lp;
  const auto interval = a->tunnel_config().tcp_ping_interval;
  // The container keeps its default tunnel; the first keeper of an Active tunnel
  // starts its one keep-alive.
  ASSERT_TRUE(eventually([&] { return t->keeper_count() == 1 && t->ping_loop_running(); }));
  t->release_keeper();
  t->retain_keeper();
  t->retain_keeper();
  t->release_keeper();
  ASSERT_TRUE(ping_pass(*clock, *t, interval));
  EXPECT_EQ(l.log->count_of<PingTunnel>(), 0u) << "30 s of silence is not yet more than the interval";
  ASSERT_TRUE(ping_pass(*clock, *t, interval));
  // A datagram sent after the pass leaves after its ping: once it is there, every ping
  // of the pass is too.
  ASSERT_TRUE(t->send_package(datagram(9)).has_value());
  ASSERT_TRUE(eventually([&] { return l.log->count_of<Datagram>() == 1; }));
  EXPECT_EQ(l.log->count_of<PingTunnel>(), 1u) << "one keep-alive loop, one ping per pass";
  EXPECT_EQ(t->state_kind(), Kind::Active);
  ASSERT_TRUE(advance_when_due(*clock, interval));
  ASSERT_TRUE(eventually([&] { return t->state_kind() == Kind::Dead; }));
  EXPECT_TRUE(eventually([&] { return l.log->is_closed(); }));
  EXPECT_TRUE(eventually([&] { return !t->ping_loop_running(); }));
}

// A keep-alive loop that falls behind its clock (here two intervals in one step) goes on
// at the next pass to come: one ping, not one per missed pass.
TEST_F(TcpTunnelTest, ALoopThatFellBehindPingsOnce) {
  TearDown();
  ScopedManualClock clock;
  auto [t, lp] = started_active();
  auto& l = *lp;
  const auto interval = a->tunnel_config().tcp_ping_interval;
  ASSERT_TRUE(eventually([&] { return t->keeper_count() == 1 && t->ping_loop_running(); }));
  ASSERT_TRUE(clock->wait_deadline(interval));
  ASSERT_TRUE(clock->advance_and_wake(2 * interval));
  // It went on at the next pass to come, not at the one it missed.
  ASSERT_TRUE(clock->wait_deadline(interval));
  ASSERT_TRUE(t->send_package(datagram(9)).has_value());
  ASSERT_TRUE(eventually([&] { return l.log->count_of<Datagram>() == 1; }));
  EXPECT_EQ(l.log->count_of<PingTunnel>(), 1u);
  EXPECT_EQ(t->state_kind(), Kind::Active);
}

TEST_F(TcpTunnelTest, AnsweredPingsKeepTheTunnel) {
  TearDown();
  ScopedManualClock clock;
  auto [t, lp] = started_active();
  auto& l = *lp;
  const auto interval = a->tunnel_config().tcp_ping_interval;
  ASSERT_TRUE(eventually([&] { return t->ping_loop_running(); }));
  // Unanswered, the third pass (90 s of silence) would end it.
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_TRUE(ping_pass(*clock, *t, interval)) << pass;
    // The far end answers whatever it got; any frame refreshes the idle clock. The
    // next pass comes only once the tunnel has read it.
    l.send({DynamicPackage::from(PingTunnelResp{0, 1, 0})});
    ASSERT_TRUE(eventually([&] { return t->last_active() >= quil_base::async::mono_now_us(); })) << pass;
    ASSERT_EQ(t->state_kind(), Kind::Active) << pass;
  }
}

// The retain, the dial's connect and its confirmation wait 5, 5 and 7 s: a test tells
// their waits apart by their deadlines.
TunnelConfig timer_config() {
  TunnelConfig cfg;
  cfg.tcp_confirm_timeout = 7s;
  return cfg;
}

TEST_F(TcpTunnelTest, RetainConnectsAfterTheDelayAndTheConfirmTimeoutEndsIt) {
  TearDown();
  ScopedManualClock clock;
  start(timer_config());
  const auto& cfg = a->tunnel_config();
  asio::ip::tcp::acceptor silent(a->io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto t = make_tunnel(silent.local_endpoint().port());
  ASSERT_TRUE(t->pre_active(10).has_value());
  ASSERT_TRUE(eventually([&] { return t->keeper_count() == 1; })) << "the container keeps its default";
  EXPECT_NE(t->retain_timestamp(), 0u);
  // The retain task waits its delay; a millisecond short of it, it still does.
  ASSERT_TRUE(clock->wait_deadline(cfg.retain_delay));
  ASSERT_TRUE(clock->advance_and_wake(cfg.retain_delay - 1ms));
  EXPECT_GE(clock->pending_at(1ms), 1u);
  EXPECT_EQ(t->connector_kind(), TcpConnectorKind::None);
  ASSERT_TRUE(clock->advance_and_wake(1ms));
  ASSERT_TRUE(eventually([&] { return t->connector_kind() == TcpConnectorKind::Connecting; }));
  EXPECT_TRUE(eventually([&] { return t->ping_loop_running(); })) << "the retain task starts the keep-alive";
  // The listener's kernel takes the dial; the first box then waits for its answer.
  ASSERT_TRUE(clock->wait_deadline(cfg.tcp_confirm_timeout));
  ASSERT_TRUE(clock->advance_and_wake(cfg.tcp_confirm_timeout - 1ms));
  EXPECT_GE(clock->pending_at(1ms), 1u);
  EXPECT_EQ(t->state_kind(), Kind::PreActive) << "the first box waits for its answer";
  ASSERT_TRUE(clock->advance_and_wake(1ms));
  EXPECT_TRUE(eventually([&] { return t->state_kind() == Kind::Dead; }));
}

TEST_F(TcpTunnelTest, RetainOfAnAcceptingTunnelNeverDialsButKeepsAlive) {
  TearDown();
  ScopedManualClock clock;
  start({});
  std::atomic<int> calls{0};
  TcpTunnel::set_reverse_call([&](std::shared_ptr<TunnelContainer>, quil_zav::tunnel::ReverseConnectCall)
                                  -> asio::awaitable<quil_base::Result<void>> {
    ++calls;
    co_return quil_base::Result<void>{};
  });
  auto t = make_tunnel(0);
  ASSERT_TRUE(t->pre_active(10).has_value());
  ASSERT_TRUE(eventually([&] { return t->keeper_count() == 1; }));
  ASSERT_TRUE(advance_when_due(*clock, a->tunnel_config().retain_delay));
  // The retain task starts the keep-alive last, after it decided on the connect.
  ASSERT_TRUE(eventually([&] { return t->ping_loop_running(); }));
  ASSERT_TRUE(io_round_trip(a->io_));
  EXPECT_EQ(calls.load(), 0) << "the retain task makes no connect for a port-0 remote";
  EXPECT_EQ(t->connector_kind(), TcpConnectorKind::None);
  EXPECT_EQ(t->state_kind(), Kind::PreActive);
}

TEST_F(TcpTunnelTest, RetainSkipsWhenTheKeeperLeftMeanwhile) {
  TearDown();
  ScopedManualClock clock;
  start({});
  auto t = make_tunnel(19);
  ASSERT_TRUE(t->pre_active(10).has_value());
  ASSERT_TRUE(eventually([&] { return t->keeper_count() == 1; }));
  ASSERT_TRUE(clock->wait_deadline(a->tunnel_config().retain_delay));
  t->release_keeper();
  ASSERT_TRUE(clock->advance_and_wake(a->tunnel_config().retain_delay + 1s));
  // The retain task woke and decided in the same step: it has run to its end.
  ASSERT_TRUE(io_round_trip(a->io_));
  EXPECT_EQ(t->connector_kind(), TcpConnectorKind::None);
  EXPECT_FALSE(t->ping_loop_running());
  EXPECT_EQ(t->state_kind(), Kind::PreActive);
}

TEST_F(TcpTunnelTest, ConnectTimeoutEndsADialThatGetsNoAnswer) {
  TearDown();
  ScopedManualClock clock;
  start(timer_config());
  const auto& cfg = a->tunnel_config();
  // A listener whose backlog is full: the kernel drops further handshakes.
  asio::ip::tcp::acceptor full(a->io_);
  full.open(asio::ip::tcp::v4());
  full.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fill;
  auto filled = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(a->io_);
    s->async_connect(full.local_endpoint(), [filled](std::error_code ec) {
      if (!ec) ++*filled;
    });
    fill.push_back(std::move(s));
  }
  // The queue holds what the backlog takes.
  ASSERT_TRUE(eventually([&] { return filled->load() >= 1; }));
  auto t = make_tunnel(full.local_endpoint().port());
  ASSERT_TRUE(t->connect().has_value());
  // The dial waits its connect time-out (a dial the kernel answered waits for the first
  // box's answer instead, 7 s).
  ASSERT_TRUE(eventually([&] {
    return clock->pending_at(cfg.tcp_connect_timeout) + clock->pending_at(cfg.tcp_confirm_timeout) >= 1;
  }));
  ASSERT_TRUE(clock->advance_and_wake(cfg.tcp_connect_timeout - 1ms));
  const bool answered = clock->pending_at(1ms) == 0;
  if (answered) {
    std::promise<void> closed;
    asio::post(a->io_, [&] {
      for (auto& f : fill) f->close();
      closed.set_value();
    });
    closed.get_future().wait();
    GTEST_SKIP() << "the kernel answered a dial to a full backlog";
  }
  EXPECT_EQ(t->state_kind(), Kind::Connecting);
  ASSERT_TRUE(clock->advance_and_wake(1ms));
  EXPECT_TRUE(eventually([&] { return t->state_kind() == Kind::Dead; }));
  std::promise<void> closed;
  asio::post(a->io_, [&] {
    for (auto& f : fill) f->close();
    closed.set_value();
  });
  closed.get_future().wait();
}

TEST_F(TcpTunnelTest, ReverseConnectIsBoundedAfterTheSnTookTheCall) {
  TearDown();
  ScopedManualClock clock;
  start({});
  std::atomic<int> calls{0};
  std::vector<Endpoint> asked;
  std::mutex mu;
  TcpTunnel::set_reverse_call([&](std::shared_ptr<TunnelContainer>, quil_zav::tunnel::ReverseConnectCall call)
                                  -> asio::awaitable<quil_base::Result<void>> {
    {
      std::lock_guard g(mu);
      asked = call.reverse_endpoints;
    }
    EXPECT_EQ(call.sn, synthetic_id(9));
    EXPECT_TRUE(call.box.starts_with_exchange()) << "a new key travels in an Exchange";
    ++calls;
    co_return quil_base::Result<void>{};
  });
  a->device_cache()->add(b->id, b->device);
  auto t = make_tunnel(0);
  ASSERT_TRUE(t->pre_active(10).has_value());
  ASSERT_TRUE(t->connect().has_value());
  EXPECT_EQ(t->connect().error().msg(), "connector exists");
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // The bound counts from the call's success: the wait for the connection is in place.
  const auto bound = a->tunnel_config().tcp_connect_timeout + a->tunnel_config().tcp_confirm_timeout;
  ASSERT_TRUE(clock->wait_deadline(bound));
  {
    std::lock_guard g(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], a->reach());
  }
  ASSERT_TRUE(clock->advance_and_wake(bound - 1ms));
  EXPECT_GE(clock->pending_at(1ms), 1u);
  EXPECT_EQ(t->state_kind(), Kind::PreActive);
  EXPECT_EQ(t->connector_kind(), TcpConnectorKind::ReverseConnecting);
  ASSERT_TRUE(clock->advance_and_wake(1ms));
  EXPECT_TRUE(eventually([&] { return t->state_kind() == Kind::Dead; })) << "no stuck connector";
}

TEST_F(TcpTunnelTest, ReverseConnectFailuresEndThePreActiveTunnel) {
  struct Case {
    const char* name;
    bool cached;
    bool sn_ok;
    std::vector<DeviceId> sn_list;
  } cases[] = {
      {"device not cached", false, true, {synthetic_id(9)}},
      {"device no sn", true, true, {}},
      {"sn call failed", true, false, {synthetic_id(9)}},
  };
  for (const auto& c : cases) {
    TearDown();
    start({});
    b = std::make_unique<Identity>(signed_identity("tcpt-b", secp_key(), 100, c.sn_list));
    container = a->container_for(b->shared);
    const bool ok = c.sn_ok;
    TcpTunnel::set_reverse_call([ok](std::shared_ptr<TunnelContainer>, quil_zav::tunnel::ReverseConnectCall)
                                    -> asio::awaitable<quil_base::Result<void>> {
      if (ok) co_return quil_base::Result<void>{};
      co_return quil_base::err(ErrorCode::Timeout, "sn call timeout");
    });
    if (c.cached) a->device_cache()->add(b->id, b->device);
    quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
    auto t = make_tunnel(0);
    ASSERT_TRUE(t->pre_active(10).has_value()) << c.name;
    ASSERT_TRUE(t->connect().has_value()) << c.name;
    EXPECT_TRUE(eventually([&] { return t->state_kind() == Kind::Dead; })) << c.name;
    const std::string want = c.sn_ok ? c.name : "sn call timeout";
    EXPECT_GE(cap.capture().count("reverse connect failed for"), 1u) << c.name;
    EXPECT_GE(cap.capture().count(want), 1u) << c.name;
  }
}

// ---- two stacks ----

TEST(TcpTunnelStacks, ForwardConnectAndAcceptedConnectionCarryBothWays) {
  auto a = TcpStack::make(signed_identity("tcps-a", fixture_rsa(1024), 111));
  auto b = TcpStack::make(signed_identity("tcps-b", secp_key(), 222));
  auto ca = a->container_for(b->me.shared);
  auto ta = ca->create_tunnel_as<TcpTunnel>(EndpointPair(a->reach(), b->reach()), ProxyType::none()).value().first;
  ASSERT_TRUE(ta->connect().has_value());
  ASSERT_TRUE(eventually([&] { return ta->state_kind() == Kind::Active; }));
  EXPECT_EQ(ta->state(), TunnelState::active(222)) << "B's device update time";
  EXPECT_TRUE(eventually([&] { return ca->state() == TunnelState::active(222); }));

  auto cb = b->find(a->me.id);
  ASSERT_TRUE(cb);
  std::shared_ptr<TcpTunnel> tb;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : cb->tunnels())
      if (auto tcp = quil_zav::tunnel::clone_as<TcpTunnel>(t); tcp && tcp->state_kind() == Kind::Active) tb = tcp;
    return tb != nullptr;
  }));
  EXPECT_EQ(tb->remote().port(), 0) << "the accepting tunnel";
  EXPECT_EQ(tb->state(), TunnelState::active(111));

  ASSERT_TRUE(ca->send_package(datagram(1)).has_value());
  ASSERT_TRUE(eventually([&] { return b->datagrams_->count() == 1; }));
  ASSERT_TRUE(cb->send_package(datagram(2)).has_value());
  ASSERT_TRUE(eventually([&] { return a->datagrams_->count() == 1; }));
  EXPECT_EQ(a->datagrams_->got[0].data.data[0], 2);

  // Raw data through the ring, seen by B's named-data side.
  Bytes blk(quil_zav::tunnel::kTcpRawBlockSize, 0);
  blk[0] = 0;
  blk[1] = 3;
  blk[2] = 0x04;
  blk[3] = 7;
  blk[4] = 8;
  ASSERT_TRUE(ta->write_raw_data_buffer(blk).has_value());
  ASSERT_TRUE(eventually([&] { return b->channels_->snapshot().size() == 1; }));
  EXPECT_EQ(b->channels_->snapshot()[0], (Bytes{0x04, 7, 8}));

  // A drops its tunnel: B's side sees the connection end and dies with it.
  const auto a_port = ta->current_interface()->local().port();
  const auto b_port = ta->current_interface()->remote().port();
  ta->reset();
  EXPECT_TRUE(eventually([&] { return tb->state_kind() == Kind::Dead; }));
  if (have_ss()) {
    EXPECT_TRUE(eventually([&] { return !established(a_port, b_port); }));
  }
  a->stop();
  b->stop();
}

}  // namespace

}  // namespace tunnel_tcp_test
