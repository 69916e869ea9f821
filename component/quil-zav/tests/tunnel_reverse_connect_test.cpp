// The reverse TCP connect end to end on loopback: A's accepting TCP tunnel to B places
// an SN call through A's real SN client; the SN (a fake on UDP) relays it to B, which
// is online there; B's SN client opens the caller's box and hands it to B's tunnel
// manager, B dials A back and A's tunnel becomes Active over that connection. When the
// SN is silent, refuses or forges the callee's Device the tunnel dies as soon as the
// call fails; when the call went through but B never connects, the tunnel gives up
// after the connect and confirm time-outs. strace shows A never dials B.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/sn/client/ping/clients.h"
#include "quil_zav/tunnel/tcp.h"
#include "builder_support.h"
#include "tunnel_support.h"

namespace tunnel_reverse_connect_test {

namespace {

using namespace tunnel_test;
namespace interface = quil_zav::interface;
namespace sn = quil_zav::sn;
using iface_test::Identity;
using iface_test::synthetic_id;
using quil_testing::eventually;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::SharedDevice;
using tunnel_test::eventually;
using zav_test::Bytes;
using zav_test::secp_key;
using namespace std::chrono_literals;
using builder_test::SnSide;
using iface_test::FakeSn;
using qt::TcpConnectorKind;
using qt::TcpTunnel;
using qt::TcpTunnelStateKind;
namespace snc = quil_zav::sn::client;
using Level = quil_base::log::Level;

constexpr const char* kPortsEnv = "QUIL_REVERSE_CONNECT_PORTS";
constexpr const char* kEndToEnd = "TunnelReverseConnect.ThroughTheSnBringsBsConnectionToA";

// `d` without its TCP endpoints and naming `sns` as its SNs, signed again by `key`.
Device without_tcp(Device d, std::vector<DeviceId> sns, const quil_base::crypto::PrivateKey& key) {
  std::erase_if(d.body->content.mut_endpoints(),
                [](const Endpoint& e) { return e.protocol() == quil_base::base::EndpointProtocol::Tcp; });
  d.body->content.mut_sn_list() = std::move(sns);
  return sign_device_body(std::move(d), key);
}

class TunnelReverseConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    snc::SnCallConfig call;
    // Below the tunnel's connect limit: the session's own verdict ends a silent call.
    call.session_timeout = 3000ms;
    call.second_stage_delay = 1000ms;
    a_sn = std::make_shared<SnSide>(a.get(), call);
    b_sn = std::make_shared<SnSide>(b.get(), call);
    // A's SN timer alone waits a period that no other task's deadline falls on (the
    // stacks' 1 s recycle tasks, B's SN timer, the call and connect limits), so the wait
    // `tick_a` looks for is that timer's: with 100 ms the tenth tick found a recycle
    // task's wait before A's timer had taken its own, and moved the clock past it.
    a_sn->ping_.timer_interval = 101ms;
    b_sn->ping_.timer_interval = a_sn->ping_.timer_interval + 30ms;
    a_sn->attach();
    b_sn->attach();
    a->device_cache()->add(sn_id.id, sn->device());
    b->device_cache()->add(sn_id.id, sn->device());
    // Only B's first SN is called: the second is unknown to A and would fail the call.
    b_view = without_tcp(b->device(), {sn_id.id, synthetic_id(77)}, b->identity().key);
    a->device_cache()->add(b->id(), b_view);
    sn->forged_device = a->shared_device();
  }
  void TearDown() override {
    a_sn->manager->stop();
    b_sn->manager->stop();
    if (tunnel) tunnel->reset();
    tunnel.reset();
    container.reset();
    a = StackHandle{};
    b = StackHandle{};
  }

  // B pings the SN until it is online there (the first ping goes out at once; loopback
  // loses nothing, so the clock never has to move for a resend).
  void bring_b_online() {
    auto set = b_sn->ping({sn->device()});
    ASSERT_TRUE(tunnel_test::eventually([&] { return set->is_online(); })) << "B online at the SN";
  }

  // A's accepting tunnel to B (nothing to dial), PreActive by B's known body time.
  void make_tunnel() {
    // What A knows of B (B's own connections may have brought a device without SNs).
    a->device_cache()->add(b->id(), b_view);
    container = a->manager->create_container(SharedDevice::make(b_view).value());
    auto accepting = EndpointPair(*a->tcp_endpoint(), Endpoint::default_tcp(*a->tcp_endpoint()));
    tunnel = (*container)->create_tunnel_as<TcpTunnel>(accepting, ProxyType::none()).value().first;
    ASSERT_EQ(tunnel->remote().port(), 0);
    ASSERT_TRUE(tunnel->pre_active(b_view.body->update_time).has_value());
  }

  // One tick of A's SN client: once its timer task waits for the next tick, the clock
  // moves there and the tick runs (its count grows). False on a hang.
  ::testing::AssertionResult tick_a() {
    const auto interval = a_sn->ping_.timer_interval;
    auto ahead = [&] {
      const auto next = clock->next_deadline();
      return " (waits ahead: " + std::to_string(clock->pending()) + ", next in " +
             (next ? std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*next - clock->mono_now()).count()) + " us"
                   : std::string("none")) + ")";
    };
    if (!clock->wait_deadline(interval)) return ::testing::AssertionFailure() << "A's SN timer never waited" << ahead();
    const auto before = a_sn->manager->ticks();
    if (!clock->advance_and_wake(interval)) return ::testing::AssertionFailure() << "a due wait never woke" << ahead();
    if (!tunnel_test::eventually([&] { return a_sn->manager->ticks() > before; }))
      return ::testing::AssertionFailure() << "A's SN client did not tick" << ahead();
    return ::testing::AssertionSuccess();
  }

  // The one "reverse connect failed for" line (waited for), or empty.
  std::string failure_line() {
    const char* text = "reverse connect failed for";
    if (!tunnel_test::eventually([&] { return logs.capture().count(text) >= 1; })) return {};
    for (const auto& e : logs.capture().entries())
      if (e.message.find(text) != std::string::npos) return e.message;
    return {};
  }

  size_t calls_seen() {
    std::lock_guard l(sn->mu);
    return sn->calls.size();
  }

  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture logs{Level::Debug};
  Identity sn_id = Identity::make("rev-sn", secp_key());
  std::shared_ptr<FakeSn> sn = FakeSn::start(sn_id);
  StackHandle a = TestStack::open("rev-a");
  StackHandle b = TestStack::open("rev-b");
  std::shared_ptr<SnSide> a_sn;
  std::shared_ptr<SnSide> b_sn;
  Device b_view;
  std::optional<TunnelGuard> container;
  std::shared_ptr<TcpTunnel> tunnel;
};

TEST_F(TunnelReverseConnect, ThroughTheSnBringsBsConnectionToA) {
  bring_b_online();
  make_tunnel();
  ASSERT_TRUE(tunnel->connect().has_value());
  // Loopback loses nothing: no resend is needed, the clock stays.
  ASSERT_TRUE(tunnel_test::eventually([&] { return tunnel->state_kind() == TcpTunnelStateKind::Active; }))
      << "B dialled back and A took the connection";
  EXPECT_EQ(tunnel->connector_kind(), TcpConnectorKind::None);
  EXPECT_EQ(b_sn->handed.load(), 1) << "the SN relayed the call to B's SN client";
  // B's answer to the SN and its connection back to A go their own ways: the answer may
  // reach the SN after A took the connection.
  ASSERT_TRUE(tunnel_test::eventually([&] {
    std::lock_guard l(sn->mu);
    return !sn->called_resps.empty();
  })) << "B answered the SnCalled it accepted";

  // The call A placed: one, to B, naming only A's TCP listener as where to connect back.
  {
    std::lock_guard l(sn->mu);
    ASSERT_EQ(sn->calls.size(), 1u);
    const auto& c = sn->calls.front();
    EXPECT_EQ(c.remote, a->id()) << "under A's key";
    EXPECT_EQ(c.call.to_peer_id, b->id());
    EXPECT_EQ(c.call.reverse_endpoint_array, std::optional<std::vector<Endpoint>>(std::vector{*a->tcp_endpoint()}));
    EXPECT_FALSE(c.call.payload.data.empty());
    EXPECT_LE(c.call.payload.data.size(), quil_zav::interface::kBoxBufferSize);
    // B answered the SnCalled it accepted.
    ASSERT_EQ(sn->called_resps.size(), 1u);
    EXPECT_EQ(sn->called_resps.front().seq, c.call.seq);
  }

  // B's side: a tunnel that dialled the endpoint A named, Active over the same link.
  auto cb = b->manager->container_of(a->id());
  ASSERT_TRUE(cb);
  std::shared_ptr<TcpTunnel> tb;
  ASSERT_TRUE(tunnel_test::eventually([&] {
    for (auto& t : (*cb)->tunnels())
      if (auto tcp = qt::clone_as<TcpTunnel>(t); tcp && tcp->state_kind() == TcpTunnelStateKind::Active) tb = tcp;
    return tb != nullptr;
  }));
  EXPECT_EQ(tb->remote(), *a->tcp_endpoint());

  auto b_dg = std::make_shared<DatagramRecorder>();
  b->set_datagrams(b_dg);
  Datagram d;
  d.to_vport = 7;
  d.from_vport = 8;
  d.data.data = Bytes{9, 1, 2};
  ASSERT_TRUE(tunnel->send_package(DynamicPackage::from(std::move(d))).has_value());
  EXPECT_TRUE(tunnel_test::eventually([&] { return b_dg->count() == 1; })) << "A's tunnel carries to B";

  if (const char* f = std::getenv(kPortsEnv)) {
    std::ofstream out(f);
    out << a->tcp_endpoint()->port() << " " << b->tcp_endpoint()->port() << "\n";
  }
}

// Every way the SN call can fail: the tunnel dies as soon as the call's outcome is
// known, with the call's error in the log, and B is never asked to connect.
TEST_F(TunnelReverseConnect, AFailedCallKillsTheTunnelAtOnce) {
  struct Case {
    const char* name;
    bool b_online;
    FakeSn::Answer answer;
    bool with_call_manager;
    // The SN passes the call to B anyway. B takes it but does not connect back: were it
    // to, its connection could reach A before the answer and make the tunnel Active, and
    // the case is A's verdict on the answer.
    bool relayed;
    std::string error;                  // in the failure's log line
    bool by_time_out;  // dies at the session's time-out (else without the clock moving)
  };
  const std::vector<Case> cases = {
      {"sn answers without a device (callee unknown)", false, FakeSn::Answer::Normal, true, false,
       ", sn response error,", false},
      {"stack without an sn call client", false, FakeSn::Answer::Normal, false, false,
       "(NotSupport, sn call not available,", false},
      {"sn silent", true, FakeSn::Answer::Silent, true, false, "(Timeout, session timeout,", true},
      // This SN still relays the call; A's tunnel must not trust the answer all the same.
      {"sn forges the callee's device", true, FakeSn::Answer::ForgedDevice, true, true,
       "(InvalidData, sn response device mismatch,", false},
  };
  bool online = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.b_online && !online) {
      bring_b_online();
      online = true;
    }
    // A fresh container per case, so each call starts with A's first box again.
    if (tunnel) tunnel->reset();
    tunnel.reset();
    container.reset();
    a->manager->release_all();
    sn->answer = c.answer;
    b_sn->drop_called = c.relayed;
    a->set_sn_call_manager(c.with_call_manager ? a_sn->manager->call() : nullptr);
    logs.capture().clear();
    const int handed = b_sn->handed.load();
    const size_t calls_before = calls_seen();
    make_tunnel();

    ASSERT_TRUE(tunnel->connect().has_value());
    auto dead = [&] { return tunnel->state_kind() == TcpTunnelStateKind::Dead; };
    if (!c.by_time_out) {
      // The answer ends it: the clock never moves (loopback loses no datagram).
      EXPECT_TRUE(tunnel_test::eventually(dead)) << "dead once the answer came";
    } else {
      // The call has started (the SN saw it), so its time-out counts from the clock's
      // current time; A's SN client then ticks its way there.
      ASSERT_TRUE(tunnel_test::eventually([&] { return calls_seen() > calls_before; }));
      const auto timeout = a_sn->sn_call_config().session_timeout;
      const auto interval = a_sn->ping_.timer_interval;
      // The first of A's ticks past the time-out.
      const auto dies_at = interval * (timeout / interval + 1);
      std::chrono::milliseconds moved{0};
      while (!dead() && moved < dies_at) {
        ASSERT_TRUE(tick_a()) << moved.count();
        moved += a_sn->ping_.timer_interval;
        // The session's verdict comes in a tick after its time-out, never before.
        if (moved <= timeout) {
          ASSERT_EQ(tunnel->state_kind(), TcpTunnelStateKind::PreActive) << moved.count();
        }
      }
      EXPECT_TRUE(tunnel_test::eventually(dead)) << "dead by the session's time-out";
      EXPECT_EQ(moved, dies_at) << "at the first tick past the session's time-out, not at the connect time-out";
    }
    const auto line = failure_line();
    EXPECT_NE(line.find(c.error), std::string::npos) << line;
    EXPECT_EQ(logs.capture().count("reverse connect failed for", Level::Info), 1u);
    if (c.relayed) {
      EXPECT_TRUE(tunnel_test::eventually([&] { return b_sn->handed.load() > handed; })) << "relayed to B";
    } else {
      EXPECT_EQ(b_sn->handed.load(), handed) << "nothing relayed to B";
    }
  }
}

// The call went through, but B never connects: the tunnel waits PreActive for the time
// a forward connect and its confirmation may take, then dies.
TEST_F(TunnelReverseConnect, ACalleeThatNeverConnectsBackEndsTheWait) {
  bring_b_online();
  b_sn->drop_called = true;
  make_tunnel();
  ASSERT_TRUE(tunnel->connect().has_value());
  ASSERT_TRUE(tunnel_test::eventually([&] { return b_sn->handed.load() == 1; }));
  // The SN's answer came: the reverse connect now waits its bound for B's connection.
  const auto bound = a->tunnel_config().tcp_connect_timeout + a->tunnel_config().tcp_confirm_timeout;
  ASSERT_TRUE(clock->wait_deadline(bound));
  EXPECT_EQ(tunnel->state_kind(), TcpTunnelStateKind::PreActive);
  EXPECT_EQ(tunnel->connector_kind(), TcpConnectorKind::ReverseConnecting);
  EXPECT_EQ(tunnel->connect().error().msg(), "connector exists");

  // A millisecond short of the bound the wait is still there (it would have left had it
  // ended); at the bound it ends the tunnel.
  ASSERT_TRUE(clock->advance_and_wake(bound - 1ms));
  EXPECT_GE(clock->pending_at(1ms), 1u);
  EXPECT_EQ(tunnel->state_kind(), TcpTunnelStateKind::PreActive);
  ASSERT_TRUE(clock->advance_and_wake(1ms));
  EXPECT_TRUE(tunnel_test::eventually([&] { return tunnel->state_kind() == TcpTunnelStateKind::Dead; }));
  const auto line = failure_line();
  EXPECT_NE(line.find("(Timeout, reverse connect got no connection,"), std::string::npos) << line;
  EXPECT_EQ(calls_seen(), 1u) << "one call, no retries";
}

// The whole process under strace while the end-to-end case runs: the only TCP dial of
// either stack goes to A's listener (B connecting back); nothing dials B's listener, and
// no dial is refused.
TEST(TunnelReverseConnectTrace, ANeverDialsB) {
  if (std::getenv(kPortsEnv)) GTEST_SKIP() << "inside the traced run";
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quil-reverse-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto trace = dir / "trace.txt";
  const auto ports = dir / "ports.txt";
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  std::ostringstream cmd;
  cmd << "strace -f -qq -e trace=connect -e signal=none -o " << trace << " env ASAN_OPTIONS=detect_leaks=0 "
      << kPortsEnv << "=" << ports << " " << exe << " --gtest_filter=" << kEndToEnd << " >" << (dir / "out.txt")
      << " 2>&1";
  const int rc = std::system(cmd.str().c_str());
  std::ifstream out_file(dir / "out.txt");
  std::string out((std::istreambuf_iterator<char>(out_file)), {});
  ASSERT_EQ(rc, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);

  std::ifstream pf(ports);
  int a_port = 0, b_port = 0;
  pf >> a_port >> b_port;
  ASSERT_GT(a_port, 0);
  ASSERT_GT(b_port, 0);
  std::ifstream tf(trace);
  std::string line;
  int to_a = 0, to_b = 0, refused = 0;
  const std::regex port_re(R"(sin6?_port=htons\((\d+)\))");
  while (std::getline(tf, line)) {
    if (line.find("connect(") == std::string::npos) continue;
    if (line.find("ECONNREFUSED") != std::string::npos) refused++;
    std::smatch m;
    if (!std::regex_search(line, m, port_re)) continue;
    const int port = std::stoi(m[1]);
    if (port == a_port) to_a++;
    if (port == b_port) to_b++;
  }
  EXPECT_GE(to_a, 1) << "B connected back to A";
  EXPECT_EQ(to_b, 0) << "A never dialled B";
  EXPECT_EQ(refused, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace tunnel_reverse_connect_test
