// Client setup: configuration defaults, identity, endpoints, the stack and pool, SN
// lists, the device store lent to the stack, and what a dropped client gives back.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "nd_client_support.h"
#include "quil_base/async/blocking.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_client/local_port.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/files.h"
#include "quil_testing/proc_state.h"
#include "quil_testing/reserved_port.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_base/async/timer.h"

namespace ndc_test::named_data_client_init_test {
namespace {

using quil_base::codec::IpAddr;
using quil_base::log::Level;
using quil_client::ClientDeviceCache;

class InitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ContentEnv::start(); }
  static void TearDownTestSuite() { ContentEnv::stop(); }
  // A client of `cfg` with no configured identity, initialised; `cap` saw its init make
  // a fresh identity. Null (a failure recorded) when the init failed.
  static std::shared_ptr<NamedDataClient> init_fresh(quil_client::NamedDataClientConfig cfg,
                                                     quil_base::log::ScopedCapture& cap) {
    cfg.peer_desc.reset();
    auto client = NamedDataClient::make(std::move(cfg));
    auto init = client->block_on(client->init());
    if (!init) {
      ADD_FAILURE() << init.error().to_string();
      return nullptr;
    }
    EXPECT_EQ(cap.capture().count("no input peerdesc, create random one.", quil_base::log::Level::Info), 1u);
    return client;
  }
  quil_testing::TempDir root_;
};

// The open descriptors of this process: number -> what it refers to ("socket:[123]",
// "anon_inode:[eventpoll]", a path).
std::map<int, std::string> open_fds() {
  std::map<int, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code rec;
    auto target = std::filesystem::read_symlink(it->path(), rec);
    if (!rec) out.emplace(std::stoi(it->path().filename().string()), target.string());
  }
  return out;
}

// The entries of `now` that were not in `before` (a number reused for another object
// counts as new).
std::map<int, std::string> fds_added(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::map<int, std::string> out;
  for (const auto& [fd, target] : now)
    if (auto it = before.find(fd); it == before.end() || it->second != target) out.emplace(fd, target);
  return out;
}

// The entries of `mine` still open as the same object.
std::string still_open(const std::map<int, std::string>& mine) {
  std::string out;
  const auto now = open_fds();
  for (const auto& [fd, target] : mine)
    if (auto it = now.find(fd); it != now.end() && it->second == target) out += std::to_string(fd) + "->" + target + " ";
  return out;
}

// The UDP sockets bound by this process, as "addr:port" texts (from ss).
std::string ss_udp() {
  return quil_testing::trimmed_output("ss -Hulnp 2>/dev/null | grep 'pid=" + std::to_string(getpid()) + ",' || true");
}

std::vector<quil_base::base::Endpoint> local_endpoints(const NamedDataClient& c) {
  return c.stack()->local_device().body->content.endpoints();
}

// The client's own port: a draw that another socket holds on any of the addresses is
// drawn again; when every allowed draw is taken, the last stands (the stack's bind then
// reports what holds it).
TEST(LocalPortTest, ATakenPortIsDrawnAgain) {
  asio::io_context io;
  auto hold = [&](const char* ip) {
    auto s = std::make_unique<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), 0));
    return s;
  };
  auto on_1 = hold("127.0.0.1");
  auto on_2 = hold("127.0.0.2");
  const uint16_t taken_1 = on_1->local_endpoint().port(), taken_2 = on_2->local_endpoint().port();
  // A port below the ephemeral range that no other test holds: free on both addresses
  // (one the system just gave and took back could be taken again meanwhile).
  const quil_testing::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0) << reserved.failure();
  const uint16_t free_port = reserved.port();
  const std::vector<IpAddr> both = {IpAddr::v4(127, 0, 0, 1), IpAddr::v4(127, 0, 0, 2)};
  struct Case {
    const char* name;
    std::vector<uint16_t> draws;
    uint16_t expect;
    size_t drawn;
  };
  const std::vector<Case> cases = {
      {"free at once", {free_port}, free_port, 1},
      {"taken on the first address", {taken_1, free_port}, free_port, 2},
      {"taken on the second address only", {taken_2, taken_1, free_port}, free_port, 3},
      {"taken every time", std::vector<uint16_t>(quil_client::kLocalPortDraws + 1, taken_2), taken_2,
       size_t(quil_client::kLocalPortDraws)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t drawn = 0;
    const uint16_t got = quil_client::draw_local_port(both, [&] { return c.draws.at(drawn++); });
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(drawn, c.drawn);
  }
  EXPECT_FALSE(quil_client::udp_port_free({IpAddr::v4(127, 0, 0, 1)}, taken_1));
  EXPECT_TRUE(quil_client::udp_port_free({IpAddr::v4(127, 0, 0, 1)}, taken_2)) << "held on another address only";
}

TEST(NamedDataClientConfigTest, Defaults) {
  const auto c = NamedDataClientConfig::make_default();
  EXPECT_EQ(c.timeout, std::chrono::seconds(180));
  EXPECT_EQ(c.retry_count, 3);
  EXPECT_EQ(c.conn_strategy, ConnStrategy::ZavOnly);
  EXPECT_EQ(c.chunk_port, 1310);
  EXPECT_EQ(c.file_port, 1312);
  EXPECT_EQ(c.local_chunk_port, 1310);
  EXPECT_FALSE(c.peer_desc.has_value());
  EXPECT_FALSE(c.sn_list.has_value());
  EXPECT_FALSE(c.area.has_value());
  struct Case {
    uint8_t stored;
    ConnStrategy effective;
  };
  for (const Case& k : {Case{0, ConnStrategy::ZavOnly}, Case{1, ConnStrategy::TcpFirst}, Case{2, ConnStrategy::TcpOnly},
                        Case{3, ConnStrategy::ZavOnly}, Case{255, ConnStrategy::ZavOnly}})
    EXPECT_EQ(quil_client::effective_strategy(ConnStrategy(k.stored)), k.effective) << int(k.stored);
}

TEST_F(InitTest, RandomIdentityIsSecp256k1OnEveryIpv4Address) {
  auto cfg = ContentEnv::config(root_.path());
  cfg.area = quil_base::objects::Area{44, 1, 7, 0};
  cfg.interface_ips = [] {
    return Result<std::vector<IpAddr>>(
        std::vector<IpAddr>{IpAddr::v4(127, 0, 0, 1), IpAddr::from_str("::1").value(), IpAddr::v4(127, 0, 0, 2)});
  };
  quil_base::log::ScopedCapture cap(Level::Info);
  auto client = init_fresh(std::move(cfg), cap);
  ASSERT_TRUE(client);

  const Device me = client->stack()->local_device();
  const DeviceId id = quil_base::objects::object_impl::device_id(me.desc).value();
  EXPECT_EQ(cap.capture().count("current device_id: " + id.to_string()), 1u);
  // The area as configured, its inner code 2.
  ASSERT_TRUE(me.desc.area.has_value());
  EXPECT_EQ(me.desc.area->country, 44);
  EXPECT_EQ(me.desc.area->city, 7);
  EXPECT_EQ(me.desc.area->inner, 2);

  // openssl reads the key: a valid point on secp256k1 (the compressed point wrapped
  // as a SubjectPublicKeyInfo).
  ASSERT_TRUE(me.desc.public_key.is_secp256k1());
  const auto& point = me.desc.public_key.secp256k1_point()->compressed();
  ASSERT_EQ(point.size(), 33u);
  std::vector<uint8_t> spki = {0x30, 0x36, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                               0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a, 0x03, 0x22, 0x00};
  spki.insert(spki.end(), point.begin(), point.end());
  quil_testing::TempDir dir;
  const auto der_file = dir.path() / "pub.der";
  {
    std::ofstream out(der_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(spki.data()), std::streamsize(spki.size()));
  }
  const std::string text =
      quil_testing::trimmed_output("openssl pkey -pubin -inform DER -in " + der_file.string() + " -noout -text 2>&1");
  EXPECT_NE(text.find("256 bit"), std::string::npos) << text;
  EXPECT_NE(text.find("secp256k1"), std::string::npos) << text;

  // UDP, area L, one per IPv4 address, one port from 30000 to 49999.
  const auto eps = local_endpoints(*client);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].addr().ip().to_string(), "127.0.0.1");
  EXPECT_EQ(eps[1].addr().ip().to_string(), "127.0.0.2");
  const uint16_t port = eps[0].port();
  EXPECT_GE(port, 30000);
  EXPECT_LE(port, 49999);
  for (const auto& ep : eps) {
    EXPECT_TRUE(ep.is_udp());
    EXPECT_EQ(ep.area(), quil_base::base::EndpointArea::Lan);
    EXPECT_EQ(ep.port(), port);
  }
  const std::string ss = ss_udp();
  EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << ss;
  EXPECT_NE(ss.find("127.0.0.2:" + std::to_string(port)), std::string::npos) << ss;
}

// Every fresh identity is a new one: two clients get two different keys and device ids.
TEST_F(InitTest, EachFreshIdentityHasAKeyOfItsOwn) {
  std::vector<std::vector<uint8_t>> keys;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    quil_base::log::ScopedCapture cap(Level::Info);
    auto client = init_fresh(ContentEnv::config(root_.path()), cap);
    ASSERT_TRUE(client);
    const Device me = client->stack()->local_device();
    ASSERT_TRUE(me.desc.public_key.is_secp256k1());
    const auto& point = me.desc.public_key.secp256k1_point()->compressed();
    keys.emplace_back(point.begin(), point.end());
    ids.push_back(quil_base::objects::object_impl::device_id(me.desc).value().to_string());
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(InitTest, NoIpv4AddressFallsBackToLoopback) {
  // The enumeration leaves loopback out: a host whose only addresses are loopback or
  // IPv6 still opens its stack, on 127.0.0.1.
  struct Case {
    const char* name;
    std::vector<IpAddr> ips;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"ipv6 only", {IpAddr::from_str("::1").value(), IpAddr::from_str("fd00::7").value()}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto cfg = ContentEnv::config(root_.path());
    auto me = nd::PeerIdentity::make("no-v4", {});
    cfg.peer_desc = std::make_pair(me.device, me.key);
    cfg.interface_ips = [ips = k.ips] { return Result<std::vector<IpAddr>>(ips); };
    quil_base::log::ScopedCapture cap(Level::Info);
    auto client = NamedDataClient::make(std::move(cfg));
    auto init = client->block_on(client->init());
    ASSERT_TRUE(init.has_value()) << init.error().to_string();
    EXPECT_EQ(cap.capture().count("no ipv4 interface address, named data client binds loopback"), 1u);
    const auto eps = local_endpoints(*client);
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_EQ(eps[0].addr().ip().to_string(), "127.0.0.1");
    EXPECT_TRUE(eps[0].is_udp());
    EXPECT_EQ(eps[0].area(), quil_base::base::EndpointArea::Lan);
    EXPECT_GE(eps[0].port(), 30000);
    EXPECT_LE(eps[0].port(), 49999);
    const std::string ss = ss_udp();
    EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(eps[0].port())), std::string::npos) << ss;
  }
  // An enumeration that fails still ends init with its error.
  auto cfg = ContentEnv::config(root_.path());
  auto me = nd::PeerIdentity::make("no-list", {});
  cfg.peer_desc = std::make_pair(me.device, me.key);
  cfg.interface_ips = [] { return Result<std::vector<IpAddr>>(quil_base::err(ErrorCode::IoError, "no netlink")); };
  auto client = NamedDataClient::make(std::move(cfg));
  auto init = client->block_on(client->init());
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().code(), ErrorCode::IoError);
  EXPECT_FALSE(client->initialized());
}

// The case below runs this test binary again inside a network namespace of its own
// (only `lo`), where it takes this branch.
constexpr const char* kLoopbackOnlyEnv = "QUIL_ND_LOOPBACK_ONLY_CHILD";

TEST_F(InitTest, LoopbackOnlyHostOpensAndFetchesOnLoopback) {
  if (!std::getenv(kLoopbackOnlyEnv)) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run in a network namespace of its own (unshare -n)";
    if (quil_testing::run("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
      GTEST_SKIP() << "`unshare` or `ip` is not installed";
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out;
    const int rc = quil_testing::run(std::string(kLoopbackOnlyEnv) +
                                         "=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
                                         "--gtest_filter=InitTest.LoopbackOnlyHostOpensAndFetchesOnLoopback' " +
                                         exe,
                                     &out, true);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  // Inside: the platform's own enumeration, no seam.
  const std::string addrs = quil_testing::trimmed_output("ip -o -4 addr show");
  ASSERT_EQ(addrs.find("inet ", addrs.find("inet ") + 1), std::string::npos) << "more than loopback: " << addrs;
  ASSERT_NE(addrs.find("127.0.0.1"), std::string::npos) << addrs;
  const ChunkId chunk = ContentEnv::holder().put_chunk(random_bytes(30000, 41));
  auto cfg = ContentEnv::config(root_.path());
  auto me = nd::PeerIdentity::make("lo-only", {});
  cfg.peer_desc = std::make_pair(me.device, me.key);
  auto client = ContentEnv::client(std::move(cfg), ContentEnv::holder().device(), ContentEnv::holder().device());
  ASSERT_TRUE(client->initialized());
  const auto eps = local_endpoints(*client);
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].addr().ip().to_string(), "127.0.0.1");
  const std::string ss = ss_udp();
  EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(eps[0].port())), std::string::npos) << ss;
  // The holder on loopback is reachable over a stream: the local endpoint is loopback
  // too, so the endpoint policy lets the stack dial it.
  MemorySink sink;
  auto got = client->block_on(client->get_chunk(chunk, ContentEnv::holder().device_id(), sink));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(sink.bytes(), random_bytes(30000, 41));
}

TEST_F(InitTest, ConfiguredIdentityKeepsItsEndpoints) {
  auto cfg = ContentEnv::config(root_.path());
  const DeviceId configured = quil_base::objects::object_impl::device_id(cfg.peer_desc->first.desc).value();
  std::atomic<int> enumerations{0};
  cfg.interface_ips = [&] {
    ++enumerations;
    return Result<std::vector<IpAddr>>(std::vector<IpAddr>{IpAddr::v4(127, 0, 0, 3)});
  };
  quil_base::log::ScopedCapture cap(Level::Info);
  auto client = NamedDataClient::make(std::move(cfg));
  ASSERT_TRUE(client->block_on(client->init()).has_value());
  EXPECT_EQ(client->stack()->local_device_id(), configured);
  EXPECT_EQ(enumerations.load(), 0);
  EXPECT_EQ(cap.capture().count("no input peerdesc"), 0u);
  const auto eps = local_endpoints(*client);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_TRUE(eps[0].is_udp());
  EXPECT_TRUE(eps[1].is_tcp());
}

TEST_F(InitTest, ConcurrentAndRepeatedInitOpenOneStack) {
  auto client = NamedDataClient::make(ContentEnv::config(root_.path()));
  EXPECT_FALSE(client->initialized());
  EXPECT_EQ(client->stack(), nullptr);
  EXPECT_FALSE(bool(client->stream_pool()));
  quil_base::log::ScopedCapture cap(Level::Info);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (client->block_on(client->init())) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(cap.capture().count("zav stack created"), 1u);
  auto stack = client->stack();
  ASSERT_NE(stack, nullptr);
  ASSERT_TRUE(bool(client->stream_pool()));
  EXPECT_EQ(client->stream_pool().port(), 80);
  EXPECT_EQ(client->stream_pool().config().to_string(),
            "StreamPoolConfig { capacity: 10, backlog: 10, atomic_interval: 5s, timeout: 60s }");
  ASSERT_TRUE(client->block_on(client->init()).has_value());
  EXPECT_EQ(client->stack(), stack);
  EXPECT_EQ(cap.capture().count("zav stack created"), 1u);
}

TEST_F(InitTest, FailedInitStaysUninitialised) {
  auto cfg = ContentEnv::config(root_.path());
  // An address of no local interface: nothing binds, the stack does not open.
  auto me = nd::PeerIdentity::make("unbindable", {"L4udp192.0.2.77:0"});
  cfg.peer_desc = std::make_pair(me.device, me.key);
  auto client = NamedDataClient::make(std::move(cfg));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto init = client->block_on(client->init());
    ASSERT_FALSE(init.has_value());
    EXPECT_FALSE(client->initialized());
    EXPECT_EQ(client->stack(), nullptr);
    EXPECT_FALSE(bool(client->stream_pool()));
    auto reset = client->reset_sn_list({});
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error().code(), ErrorCode::NotInit);
  }
}

TEST_F(InitTest, NothingBeforeInit) {
  // A configured device without a body has no endpoint list to open a stack with.
  auto cfg = ContentEnv::config(root_.path());
  cfg.peer_desc->first.body.reset();
  auto client = NamedDataClient::make(std::move(cfg));
  auto init = client->block_on(client->init());
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().code(), ErrorCode::InvalidParam);
  EXPECT_FALSE(client->initialized());
  // No pool to take a stream from.
  auto stream = client->block_on(quil_client::get_stream(*client, ContentEnv::holder().device_id()));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().code(), ErrorCode::NotInit);
}

TEST_F(InitTest, SnListsAtOpenAndReset) {
  auto sn1 = nd::PeerIdentity::make("sn1", {"W4udp127.0.0.1:9"});
  auto sn2 = nd::PeerIdentity::make("sn2", {"W4udp127.0.0.1:10"});
  // Before init.
  {
    auto client = NamedDataClient::make(ContentEnv::config(root_.path()));
    auto r = client->reset_sn_list({sn1.device});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::NotInit);
    EXPECT_EQ(r.error().msg(), "");
  }
  // Without a list: no line, no known SN.
  {
    quil_base::log::ScopedCapture cap(Level::Info);
    auto client = NamedDataClient::make(ContentEnv::config(root_.path()));
    ASSERT_TRUE(client->block_on(client->init()).has_value());
    EXPECT_EQ(cap.capture().count("named data client use param`s sn list"), 0u);
    EXPECT_TRUE(client->stack()->sn_client()->cache()->known_list().empty());
  }
  // With one, then replaced.
  auto cfg = ContentEnv::config(root_.path());
  cfg.sn_list = std::vector<Device>{sn1.device};
  quil_base::log::ScopedCapture cap(Level::Info);
  auto client = NamedDataClient::make(std::move(cfg));
  ASSERT_TRUE(client->block_on(client->init()).has_value());
  EXPECT_EQ(cap.capture().count("named data client use param`s sn list [" + sn1.id.to_string() + "]"), 1u);
  EXPECT_EQ(client->stack()->sn_client()->cache()->known_list(), std::vector<DeviceId>{sn1.id});
  ASSERT_TRUE(client->reset_sn_list({sn2.device}).has_value());
  EXPECT_EQ(cap.capture().count("named data client reset sn list [" + sn2.id.to_string() + "]"), 1u);
  EXPECT_EQ(client->stack()->sn_client()->cache()->known_list(), std::vector<DeviceId>{sn2.id});
}

TEST_F(InitTest, TwoClientsTwoStacksAndADroppedOneGivesBack) {
  auto a = NamedDataClient::make(ContentEnv::config(root_.path()));
  ASSERT_TRUE(a->block_on(a->init()).has_value());
  // Asio makes a context's timer machinery (three descriptors) at its first timer, which
  // A's own tasks may reach only while B opens: A's contexts take a timer first, so what
  // opens while B does is B's.
  for (auto ex : {a->executor(), a->stack()->executor()}) {
    auto warm = asio::co_spawn(ex, quil_base::async::sleep_for(std::chrono::milliseconds(0)), asio::use_future);
    ASSERT_EQ(warm.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  const auto fds_before = open_fds();
  auto b = NamedDataClient::make(ContentEnv::config(root_.path()));
  ASSERT_TRUE(b->block_on(b->init()).has_value());
  // What the second client opened (other parts of the process may open and close
  // descriptors meanwhile: only these are followed).
  const auto b_fds = fds_added(fds_before, open_fds());
  EXPECT_FALSE(b_fds.empty());
  EXPECT_NE(a->stack(), b->stack());
  EXPECT_NE(a->stack()->local_device_id(), b->stack()->local_device_id());
  const std::string a_port = "127.0.0.1:" + std::to_string(local_endpoints(*a)[0].port());
  const std::string b_port = "127.0.0.1:" + std::to_string(local_endpoints(*b)[0].port());
  EXPECT_NE(a_port, b_port);
  std::string ss = ss_udp();
  EXPECT_NE(ss.find(a_port), std::string::npos) << ss;
  EXPECT_NE(ss.find(b_port), std::string::npos) << ss;
  std::weak_ptr<quil_zav::stack::ZavStack> b_stack = b->stack();
  b.reset();
  // The drop closed the stack and released it: nothing of it is left to wind down.
  EXPECT_TRUE(b_stack.expired());
  ss = ss_udp();
  EXPECT_EQ(ss.find(b_port + " "), std::string::npos) << ss;
  EXPECT_NE(ss.find(a_port), std::string::npos) << ss;
  EXPECT_EQ(still_open(b_fds), "");
}

// ---- dropping a client while its work is away ----

// A blocking call that stays away until released: it reports when it has started and
// when it has returned.
struct Gate {
  std::promise<void> entered;
  std::atomic<bool> open{false};
  std::atomic<bool> returned{false};
  void pass() {
    entered.set_value();
    open.wait(false);
    returned = true;
  }
  // Opens on a thread of its own once `waiter` (a thread id as gettid gives it) has
  // begun to drop what waits for the call (`dropping`) and is blocked in it: whoever
  // waits for the call is already waiting.
  std::thread open_when_blocked(pid_t waiter, const std::atomic<bool>& dropping) {
    return std::thread([this, waiter, &dropping] {
      (void)quil_testing::eventually([&] { return dropping.load() && thread_blocked(waiter); });
      open = true;
      open.notify_all();
    });
  }
  // Whether the thread sleeps in the kernel (state S or D in its stat line).
  static bool thread_blocked(pid_t tid) {
    const char state = quil_testing::thread_state(int(tid));
    return state == 'S' || state == 'D';
  }
};

// Makes the blocking pool start all its threads (it never stops them), so that a count of
// the process's threads taken afterwards holds still.
void warm_blocking_pool() {
  constexpr int kPoolThreads = 4;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  std::promise<void> all;
  auto all_started = all.get_future().share();
  auto job = [&] {
    if (++started == kPoolThreads) all.set_value();
    all_started.wait();
    ++done;
  };
  // The pool adds a thread only when none is idle: jobs go in until four run at once.
  int posted = 0;
  while (all_started.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    quil_platform::blocking::post(job);
    ++posted;
  }
  while (done.load() < posted) std::this_thread::yield();
}

size_t thread_count() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
       ++it)
    ++n;
  return n;
}

TEST_F(InitTest, DroppedWhileABlockingCallIsAway) {
  // Init's interface enumeration runs on the blocking pool and is held there; the client
  // goes meanwhile. Its io_context must not go before the call has come back (the call
  // completes into it), and the pending init (holding the init lock) is destroyed.
  auto gate = std::make_shared<Gate>();
  auto cfg = ContentEnv::config(root_.path());
  auto me = nd::PeerIdentity::make("gated", {});
  cfg.peer_desc = std::make_pair(me.device, me.key);
  cfg.interface_ips = [gate] {
    gate->pass();
    return Result<std::vector<IpAddr>>(std::vector<IpAddr>{IpAddr::v4(127, 0, 0, 1)});
  };
  auto client = NamedDataClient::make(std::move(cfg));
  std::weak_ptr<NamedDataClient> weak = client;
  std::atomic<bool> finished{false};
  asio::co_spawn(client->executor(), client->init(), [&finished](std::exception_ptr, Result<void>) { finished = true; });
  ASSERT_EQ(gate->entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::atomic<bool> dropping{false};
  std::thread opener = gate->open_when_blocked(pid_t(::syscall(SYS_gettid)), dropping);
  dropping = true;
  client.reset();
  // The drop waited for the call.
  EXPECT_TRUE(gate->returned.load());
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(finished.load());
  opener.join();
}

TEST_F(InitTest, LastHandleDroppedOnTheClientsOwnThread) {
  // A task of the client holds its last handle: the client is destroyed on one of its
  // own threads, which cannot join itself. Its threads still end.
  warm_blocking_pool();
  const size_t threads_before = thread_count();
  auto client = NamedDataClient::make(ContentEnv::config(root_.path()));
  ASSERT_TRUE(client->block_on(client->init()).has_value());
  std::weak_ptr<NamedDataClient> weak = client;
  std::promise<void> started;
  auto ex = client->executor();
  asio::co_spawn(
      ex,
      [](std::shared_ptr<NamedDataClient> last, std::promise<void>& started) -> asio::awaitable<void> {
        // A blocking call in between, as the client's own operations make them.
        auto hop = quil_base::async::run_blocking([] { return 1; });
        co_await std::move(hop);
        started.set_value();
        last.reset();
      }(std::move(client), started),
      asio::detached);
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The client's threads and its stack's threads are gone once the winding down ends.
  size_t threads = thread_count();
  (void)quil_testing::eventually([&] { return (threads = thread_count()) <= threads_before && weak.expired(); });
  EXPECT_TRUE(weak.expired());
  EXPECT_LE(threads, threads_before);
}

TEST_F(InitTest, ExecutorCopiesOutliveTheClient) {
  // A thread that kept a copy of the client's executor may still post through it while
  // and after the client goes: the context stays while a copy is held, and what
  // reaches it after the client has gone is destroyed at once, never run (queued, it
  // would keep the context alive through the executor copy it holds).
  auto client = NamedDataClient::make(ContentEnv::config(root_.path()));
  asio::any_io_executor ex = client->executor();
  std::weak_ptr<NamedDataClient> weak = client;
  client.reset();
  ASSERT_TRUE(weak.expired());

  auto posted = std::make_shared<int>(0);
  auto spawned = std::make_shared<int>(0);
  std::weak_ptr<int> posted_alive = posted;
  std::weak_ptr<int> spawned_alive = spawned;
  std::atomic<int> ran{0};
  asio::post(ex, [posted = std::move(posted), &ran] { ++ran; });
  asio::co_spawn(
      ex,
      [](std::shared_ptr<int> /*held*/, std::atomic<int>& ran) -> asio::awaitable<void> {
        ++ran;
        co_return;
      }(std::move(spawned), ran),
      asio::detached);
  EXPECT_TRUE(posted_alive.expired());
  EXPECT_TRUE(spawned_alive.expired());
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(InitTest, PostsUnderWayWhileTheClientGoes) {
  // A thread posts through an executor copy without pause while the client goes, and
  // goes on after: the context is shut down only when no post is half-way into its
  // queue. Each handler runs before the client has gone or is destroyed; none stays.
  auto client = NamedDataClient::make(ContentEnv::config(root_.path()));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> ran{0};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> token_alive = token;
  std::thread poster([ex = client->executor(), token = std::move(token), &stop, &posted, &ran]() mutable {
    while (!stop.load()) {
      asio::post(ex, [token, &ran] { ++ran; });
      ++posted;
    }
  });
  (void)quil_testing::eventually([&] { return ran.load() >= 1000; });
  ASSERT_GE(ran.load(), 1000u);
  client.reset();
  const uint64_t ran_when_gone = ran.load();
  // Posts after the client has gone.
  const uint64_t posted_when_gone = posted.load();
  (void)quil_testing::eventually([&] { return posted.load() >= posted_when_gone + 1000; });
  stop = true;
  poster.join();
  EXPECT_EQ(ran.load(), ran_when_gone);
  EXPECT_TRUE(token_alive.expired());
}

// ---- the device store ----

class DeviceStoreTest : public InitTest {
 protected:
  // A store over the meta service, and a client whose threads run it.
  DeviceStoreTest()
      : meta_client_(std::make_shared<const quil_meta_lib::MetaClient>(
            quil_meta_lib::MetaClient::new_with_url(meta_.url()).value())),
        store_(meta_client_, std::nullopt),
        runner_(NamedDataClient::make(ContentEnv::config(root_.path()))) {}

  Result<Device> search(const DeviceId& id) { return runner_->block_on(store_.search(id)); }
  std::optional<Device> get(const DeviceId& id) {
    auto r = runner_->block_on([](ClientDeviceCache& s, DeviceId id) -> asio::awaitable<Result<std::optional<Device>>> {
      co_return co_await s.get(id);
    }(store_, id));
    return r.value();
  }

  MetaEnv meta_;
  std::shared_ptr<const quil_meta_lib::MetaClient> meta_client_;
  ClientDeviceCache store_;
  std::shared_ptr<NamedDataClient> runner_;
};

TEST_F(DeviceStoreTest, SearchChecksWhatTheChainAnswers) {
  auto dev = nd::PeerIdentity::make("dev", {"W4tcp127.0.0.1:9"});
  auto other = nd::PeerIdentity::make("other", {});
  const People people = make_people({dev.id});
  meta_.put(StandardObject(dev.device));

  // A device: stored, then served without asking the chain again.
  auto found = search(dev.id);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(store_.size(), 1u);
  const size_t views = meta_.views();
  ASSERT_TRUE(search(dev.id).has_value());
  EXPECT_EQ(meta_.views(), views);
  // Every clone shares the map.
  auto clone = store_.clone_cache();
  auto via_clone = runner_->block_on([](quil_zav::finder::OuterDeviceCache& s,
                                        DeviceId id) -> asio::awaitable<Result<std::optional<Device>>> {
    co_return co_await s.get(id);
  }(*clone, dev.id));
  ASSERT_TRUE(via_clone.value().has_value());

  // A People under an id: NotMatch, and get answers nothing.
  auto stranger = nd::PeerIdentity::make("people-slot", {});
  meta_.put(StandardObject(people), stranger.id.object_id());
  auto not_device = search(stranger.id);
  ASSERT_FALSE(not_device.has_value());
  EXPECT_EQ(not_device.error().code(), ErrorCode::NotMatch);
  EXPECT_FALSE(get(stranger.id).has_value());

  // Another device under the id: refused, nothing kept.
  auto victim = nd::PeerIdentity::make("victim", {});
  meta_.put(StandardObject(other.device), victim.id.object_id());
  auto tampered = search(victim.id);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().code(), ErrorCode::NotMatch);
  EXPECT_EQ(tampered.error().msg(), "object id mismatch");
  EXPECT_FALSE(store_.lookup(victim.id).has_value());
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(DeviceStoreTest, OnlySignedBodiesReachTheStack) {
  auto dev = nd::PeerIdentity::make("signed", {"W4tcp127.0.0.1:9"});
  runner_->block_on(as_result(store_.add(dev.id, dev.device))).value();
  EXPECT_TRUE(get(dev.id).has_value());
  // Endpoints planted without the device's key.
  Device planted = dev.device;
  planted.body->content.mut_endpoints().push_back(quil_base::base::Endpoint::from_str("W4tcp10.9.9.9:1").value());
  runner_->block_on(as_result(store_.add(dev.id, planted))).value();
  ASSERT_TRUE(search(dev.id).has_value());
  EXPECT_FALSE(get(dev.id).has_value());
  runner_->block_on(as_result(store_.remove(dev.id))).value();
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_TRUE(runner_->block_on(store_.flush()).has_value());
  EXPECT_TRUE(runner_->block_on(store_.gc()).has_value());
}

}  // namespace
}  // namespace ndc_test::named_data_client_init_test
