// What the builders put on the loopback wire, captured by tcpdump and read by scapy, on
// the real clock: an unanswered SynProxy goes to its PN about every 200 ms until the
// 5 s connect time-out (about 25 datagrams, the same box each time); the first box of a
// direct build carries two packages (the signed Exchange, whose key block leads the
// datagram, then the SynTunnel) under a new key and the SynTunnel alone once the key is
// confirmed. Needs root (a capture on lo), tcpdump and python3-scapy; skipped otherwise.
#include <gtest/gtest.h>

#include <algorithm>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "builder_support.h"
#include "lo_capture.h"
#include "quil_base/log/log.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/tunnel/builder/connect_tunnel/builder.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "tunnel_support.h"

namespace tunnel_builder_capture_test {

namespace {

using namespace tunnel_test;
using namespace iface_test;
using namespace zav_test;
using namespace quil_zav;
using namespace quil_zav::protocol;
using namespace std::chrono_literals;
using builder_test::TestSnSeam;
using iface_test::LoCapture;
using Captured = LoCapture::Udp;
namespace qb = quil_zav::tunnel::builder;

// A UDP port on 127.0.0.1 where nobody answers.
struct SilentPort {
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  uint16_t port() const { return sock.local_endpoint().port(); }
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
  auto proxy = qb::ProxyBuilder::create(a->container_for(*c).container(), 0, first_box(*a, *c), seam).value();
  ASSERT_TRUE(a->spawn(proxy->syn_proxy(qt::ProxyType::active(pn.id))).get());

  // Meanwhile two direct builds A -> B. The first starts with a send, which resets B's
  // keys: a new key. The second is a builder of its own on a new container once B
  // confirmed that key.
  a->set_builders(qb::make_builder_seam(a.shared(), seam));
  // Both builds may share a sequence (each container's generator starts from the
  // clock): the capture's wall-clock times tell them apart.
  double second_build_at = 0;
  {
    auto guard = a->container_for(*b);
    ASSERT_TRUE(guard->build_send(DynamicPackage::from(Datagram{.to_vport = 9, .from_vport = 9}), b->params(), false));
    ASSERT_TRUE(eventually([&] { return guard->state().is_active(); })) << guard->state().to_string();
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
    }));
  }
  // The SynProxy loop ends at its 5 s time-out, and says so (it resets the PN's keys).
  auto action = proxy->actions().front();
  ASSERT_TRUE(eventually([&] { return logs.capture().count("syn proxy timeout, seq") == 1; }, 60s))
      << "the SynProxy loop never ended";
  const uint32_t sent = action->sent_count();
  cap.stop();
  const auto packets = cap.read_udp();
  ASSERT_FALSE(packets.empty()) << "scapy read nothing: " << cap.log_text();

  // ---- SynProxy: about 25, about 200 ms apart, one box resent ----
  std::vector<Captured> syn_proxy;
  for (const auto& p : packets)
    if (p.dport == pn_port.port()) syn_proxy.push_back(p);
  ASSERT_EQ(syn_proxy.size(), sent) << [&] {
    std::string seen;
    for (const auto& p : syn_proxy)
      seen += fmt::format("{:.6f} {} bytes from {}\n", p.time - syn_proxy.front().time, p.payload.size(), p.sport);
    return seen + cap.log_text();
  }();
  EXPECT_LE(syn_proxy.size(), 25u);
  // Each resend is due one interval after the previous send, so late wake-ups on a loaded
  // machine stretch the spacing and cost resends: how many of the 25 go out is no verdict
  // in real time (the manual-clock proxy test counts them); that the box is resent is.
  EXPECT_GE(syn_proxy.size(), 2u);
  const double span = syn_proxy.back().time - syn_proxy.front().time;
  EXPECT_LT(span, 5.0);
  // Real time on a shared machine only bounds the spacing from below; the manual-clock
  // proxy test pins the cadence itself.
  const double mean = span / double(syn_proxy.size() - 1);
  EXPECT_GE(mean, 0.199) << "never faster than the resend interval";
  RecordProperty("syn_proxy_datagrams", int(syn_proxy.size()));
  RecordProperty("syn_proxy_mean_spacing_us", int(mean * 1e6));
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
