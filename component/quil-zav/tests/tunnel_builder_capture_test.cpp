// What the builders put on the loopback wire, captured by tcpdump and read by scapy: an
// unanswered SynProxy goes to its PN every 200 ms of the manual clock until the 5 s
// connect time-out (25 datagrams, the same box each time); the first box of a direct
// build (on the real clock) carries two packages (the signed Exchange, whose key block
// leads the datagram, then the SynTunnel) under a new key and the SynTunnel alone once
// the key is confirmed. Needs root (a capture on lo), tcpdump and python3-scapy; skipped
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "builder_support.h"
#include "clock_support.h"
#include "process_quiet.h"
#include "lo_capture.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/tunnel/builder/connect_tunnel/builder.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "tunnel_support.h"

namespace tunnel_builder_capture_test {

namespace {

using quil_testing::eventually;
using namespace tunnel_test;
namespace interface = quil_zav::interface;
namespace tunnel = quil_zav::tunnel;
using iface_test::Identity;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SynTunnel;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::process_quiet;
using zav_test::secp_key;
using namespace std::chrono_literals;
using builder_test::TestSnSeam;
using iface_test::LoCapture;
using Captured = LoCapture::Udp;
namespace qb = quil_zav::tunnel::builder;

// A UDP port on 127.0.0.1 where nobody answers. It notes the project time each datagram
// arrives: on a manual clock that moves only once the process is quiet, the time it was
// sent.
struct SilentPort {
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::atomic<bool> stopping{false};
  std::thread reader{[this] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      std::error_code ec;
      sock.receive(asio::buffer(buf), 0, ec);
      if (stopping.load()) return;
      if (ec == asio::error::interrupted) continue;
      if (ec) return;
      std::lock_guard l(mu);
      arrivals.push_back(quil_base::base::clock().mono_now());
    }
  }};
  ~SilentPort() {
    // A datagram of its own wakes the blocked read.
    stopping.store(true);
    std::error_code ec;
    asio::ip::udp::socket waker(io, asio::ip::udp::v4());
    waker.send_to(asio::buffer(std::string_view("x")), sock.local_endpoint(), 0, ec);
    reader.join();
  }
  uint16_t port() const { return sock.local_endpoint().port(); }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard l(mu);
    return arrivals;
  }
};

TEST(TunnelBuilderCapture, SynProxySpacingAndFirstBoxPackagesOnTheWire) {
  if (auto why = LoCapture::unavailable()) GTEST_SKIP() << *why;
  TestStack::Options wan;
  wan.endpoints = {"W4udp127.0.0.1:0", "W4tcp127.0.0.1:0"};
  auto a = TestStack::open("cap-a", wan);
  auto b = TestStack::open("cap-b", wan);
  auto c = TestStack::open("cap-c");
  SilentPort pn_port;
  // Only A's datagrams: other processes on this machine send on loopback too, and one
  // still resending to a port it used before may find the silent port there now.
  LoCapture cap("udp and src port " + std::to_string(a->udp_endpoint()->port()) + " and (dst port " +
                std::to_string(pn_port.port()) + " or dst port " + std::to_string(b->udp_endpoint()->port()) + ")");
  if (!cap.ready()) GTEST_SKIP() << "tcpdump could not capture on lo: " << cap.log_text();

  // A SynProxy to a PN that never answers, for A's container of C.
  auto pn = Identity::make("cap-pn", secp_key());
  {
    auto d = pn.device;
    d.body->content.mut_endpoints() = {endpoint("L4udp127.0.0.1:" + std::to_string(pn_port.port()))};
    a->device_cache()->add(pn.id, sign_device_body(std::move(d), pn.key));
  }
  a->udp_interface()->update_outer(*a->udp_endpoint());
  auto seam = std::make_shared<TestSnSeam>(a->device());
  quil_base::log::ScopedCapture logs{quil_base::log::Level::Info};

  // Two direct builds A -> B. The first starts with a send, which resets B's keys: a new
  // key. The second is a builder of its own on a new container once B confirmed that key.
  a->set_builders(qb::make_builder_seam(a.shared(), seam));
  // Both builds may share a sequence (each container's generator starts from the
  // clock): the capture's wall-clock times tell them apart.
  double second_build_at = 0;
  {
    auto guard = a->container_for(*b);
    ASSERT_TRUE(guard->build_send(DynamicPackage::from(Datagram{.to_vport = 9, .from_vport = 9}), b->params(), false));
    ASSERT_TRUE(eventually([&] { return guard->state().is_active(); })) << guard->state().to_string();
    // The build's TCP attempt settles before the release. Else a loaded B may take its
    // first box only after it released A, beside the second build's: both carry the
    // same sequence when the two containers are made in the same second, so B keeps
    // the connection it took first, the stale one, which A then closes.
    ASSERT_TRUE(eventually([&] {
      for (const auto& t : guard->tunnels())
        if (t->state().is_connecting()) return false;
      return true;
    }));
  }
  a->manager->release_all();
  b->manager->release_all();
  ASSERT_FALSE(a->keystore().get_key_by_remote(b->id(), false)->encrypted.is_unconfirmed());
  {
    auto guard = a->container_for(*b);
    auto builder = qb::connect_tunnel::ConnectTunnelBuilder::create(a.shared(), seam, guard.container(), b->params());
    second_build_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    a->spawn(builder->build()).get();
    ASSERT_TRUE(eventually([&] {
      auto cb = b->manager->container_of(a->id());
      return cb && (*cb)->state().is_active();
    })) << [&] {
      std::string seen;
      for (const auto& e : logs.capture().entries()) seen += e.target + ": " + e.message + "\n";
      return seen;
    }();
  }

  // Then the SynProxy, on a manual clock that moves from deadline to deadline once the
  // process is quiet, until the loop ends at its 5 s time-out and says so (it resets the
  // PN's keys). The PN's port notes each datagram's time on that clock.
  quil_base::base::ScopedManualClock clock;
  const auto proxy_start = clock->mono_now();
  auto proxy = qb::ProxyBuilder::create(a->container_for(*c).container(), 0, first_box(*a, *c), seam).value();
  ASSERT_TRUE(a->spawn(proxy->syn_proxy(qt::ProxyType::active(pn.id))).get());
  auto action = proxy->actions().front();
  const auto ended = [&] { return logs.capture().count("syn proxy timeout, seq") == 1; };
  ASSERT_TRUE((clock_test::SettledClock{*clock, std::nullopt}.until(ended))) << "the SynProxy loop never ended";
  ASSERT_TRUE(zav_test::process_quiet());
  const uint32_t sent = action->sent_count();
  cap.stop();
  const auto packets = cap.read_udp();
  ASSERT_FALSE(packets.empty()) << "scapy read nothing: " << cap.log_text();

  // ---- SynProxy: 25, 200 ms apart, one box resent ----
  std::vector<Captured> syn_proxy;
  for (const auto& p : packets)
    if (p.dport == pn_port.port()) syn_proxy.push_back(p);
  ASSERT_EQ(syn_proxy.size(), sent) << [&] {
    std::string seen;
    for (const auto& p : syn_proxy)
      seen += fmt::format("{:.6f} {} bytes from {}\n", p.time - syn_proxy.front().time, p.payload.size(), p.sport);
    return seen + cap.log_text();
  }();
  // On the manual clock: the first at once, then one every 200 ms, none at or after the
  // 5 s deadline; the PN's port saw each of them, at the time it was sent.
  EXPECT_EQ(syn_proxy.size(), 25u);
  const auto times = pn_port.times();
  ASSERT_EQ(times.size(), syn_proxy.size()) << "the PN's port read every datagram captured";
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(std::chrono::nanoseconds(times[i] - proxy_start).count(),
              std::chrono::nanoseconds(200ms * int64_t(i)).count())
        << "datagram " << i;
  }
  RecordProperty("syn_proxy_datagrams", int(syn_proxy.size()));
  for (const auto& p : syn_proxy) {
    EXPECT_EQ(p.payload.size(), syn_proxy.front().payload.size()) << "the same box every time";
  }

  // ---- first boxes: [Exchange, SynTunnel], then [SynTunnel] ----
  std::vector<std::pair<Bytes, PackageBox>> firsts[2];
  for (const auto& p : packets) {
    if (p.dport != b->udp_endpoint()->port() || p.sport != a->udp_endpoint()->port()) continue;
    Bytes buf = p.payload;
    auto box = quil_zav::interface::decode_udp_box(buf, {b->keystore(), true, buf, nullptr});
    if (!box) continue;
    const auto* syn = qb::syn_tunnel_of(*box);
    if (!syn || syn->from_device_desc.id() != a->id()) continue;
    firsts[p.time < second_build_at ? 0 : 1].emplace_back(p.payload, std::move(*box));
  }
  ASSERT_FALSE(firsts[0].empty());
  ASSERT_FALSE(firsts[1].empty());
  const auto& [first_wire, first_box] = firsts[0].front();
  ASSERT_EQ(first_box.packages().size(), 2u) << first_box.to_string();
  ASSERT_TRUE(first_box.packages()[0].is<Exchange>());
  EXPECT_TRUE(first_box.packages()[1].is<SynTunnel>());
  const auto& block = first_box.packages()[0].as_ref<Exchange>().key_encrypted;
  ASSERT_GT(first_wire.size(), block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), first_wire.begin())) << "the key block leads the datagram";

  const auto& [wire, box] = firsts[1].front();
  ASSERT_EQ(box.packages().size(), 1u) << box.to_string();
  EXPECT_TRUE(box.packages()[0].is<SynTunnel>());
  EXPECT_EQ(box.key(), first_box.key()) << "the key B confirmed";
  EXPECT_FALSE(std::equal(block.begin(), block.end(), wire.begin())) << "no key block under a confirmed key";
  EXPECT_LT(wire.size() + block.size(), first_wire.size());
}

}  // namespace

}  // namespace tunnel_builder_capture_test
