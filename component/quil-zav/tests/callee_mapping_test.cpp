// A connect through the SN to a callee in a process of its own (quil_zav_netns_peer
// --promised-only: it does what the transport's rules promise and no more) behind a NAT
// whose mapping depends on the destination, on loopback: nftables rewrites the source
// port of the callee's datagrams to us to a port it announces nowhere, and drops what we
// send to its announced port unasked. The callee answers our SN call from that mapping,
// which we never dialled, with its SynTunnel under our key and no Exchange, and its
// tunnel there is Connecting: it answers no ping. Our tunnel must come up on the mapping
// all the same, as that connect's answer, and the callee's with it.
//
// Needs root and `nft` (skips otherwise). The connect time is printed with the prefix
// "[callee mapping]"; it is a figure, not a verdict.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fake_pn.h"
#include "fake_sn.h"
#include "iface_support.h"
#include "peer_process.h"
#include "quil_base/codec/helpers.h"
#include "quil_testing/command.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/manager.h"
#include "stack_support.h"
#include "zav_test_util.h"

namespace callee_mapping_test {

namespace {

using namespace std::chrono_literals;
namespace st = stack_test;
using peer_test::PeerProcess;

// The callee's NAT, while it lives: datagrams from `callee` to `us` leave from `mapped`,
// and new flows from `us` to `callee` are dropped (answers to the mapping pass). Empty
// `error()` once installed.
class CalleeMapping {
 public:
  CalleeMapping(uint16_t us, uint16_t callee, uint16_t mapped) : table_("ip", "qz_callee", rules(us, callee, mapped)) {}
  const std::string& error() const { return table_.error(); }

 private:
  static std::string rules(uint16_t us, uint16_t callee, uint16_t mapped) {
    const std::string u = std::to_string(us), c = std::to_string(callee), m = std::to_string(mapped);
    return "  chain post {\n"
           "    type nat hook postrouting priority 100; policy accept;\n"
           "    ip daddr 127.0.0.1 udp sport " + c + " udp dport " + u + " snat to 127.0.0.1:" + m + "\n"
           "  }\n"
           "  chain out {\n"
           "    type filter hook output priority 0; policy accept;\n"
           "    udp sport " + u + " udp dport " + c + " ct state new drop\n"
           "  }\n";
  }
  st::NftTable table_;
};

std::string hex_of(const st::Device& d) { return quil_base::codec::raw_encode_to_hex(d).value(); }

uint16_t udp_port_of(const st::Device& d) {
  for (const auto& e : d.body->content.endpoints())
    if (e.is_udp()) return e.port();
  return 0;
}

TEST(CalleeMapping, APeerAnsweringFromAnEndpointWeDidNotDialBringsTheTunnelUp) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for nftables";
  if (quil_testing::run("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nft";

  iface_test::Identity sn_id = iface_test::Identity::make("callee-sn", zav_test::secp_key());
  auto sn = iface_test::FakeSn::start(sn_id);

  const auto log = (std::filesystem::temp_directory_path() /
                    ("qz-callee-" + std::to_string(::getpid()) + ".log"))
                       .string();
  std::string why;
  auto callee = PeerProcess::start({QUIL_NETNS_PEER, "--name", "callee", "--promised-only"}, log, why);
  ASSERT_TRUE(callee) << why;
  auto dev = callee->wait_for(std::regex("^device ([0-9a-f]+)$"), 60s);
  ASSERT_TRUE(callee->wait_for(std::regex(R"(^ready port=(\d+) id=(\S+))"), 60s)) << "the callee did not come up";
  ASSERT_TRUE(dev);
  std::vector<uint8_t> scratch;
  auto callee_device = quil_base::codec::raw_decode_from_hex<st::Device>(dev->group(1), scratch);
  ASSERT_TRUE(callee_device) << callee_device.error().to_string();
  ASSERT_TRUE(quil_base::objects::object_impl::device_id(callee_device->desc)) << "the callee's device has an id";

  st::LocalIdentity ia = st::LocalIdentity::make("callee-caller", {"L4udp127.0.0.1:0"});
  auto params = st::StackOpenParams::make();
  params.known_sn = std::vector<st::Device>{sn->device()};
  auto a = st::open_stack(ia, std::move(params));
  ASSERT_TRUE(a) << a.error().to_string();
  const auto& stack = a->stack();

  // The mapping's port, held so that no one else takes it.
  iface_test::HeldLoopbackPort mapped(SOCK_DGRAM);
  ASSERT_GE(mapped.fd, 0);
  CalleeMapping nat(udp_port_of(stack->local_device()), udp_port_of(*callee_device), mapped.port);
  if (!nat.error().empty()) GTEST_SKIP() << nat.error();

  callee->send("know " + hex_of(stack->local_device()));
  ASSERT_TRUE(callee->wait_for(std::regex("^known "), 30s));
  callee->send("sn " + hex_of(sn->device()));
  ASSERT_TRUE(callee->wait_for(std::regex("^sn online"), 30s)) << "the callee is not online at the SN";

  // A datagram to the callee: the connect builder calls the SN (the callee's endpoint
  // is a LAN one, no first-pass dial).
  auto guard = stack->tunnel_manager()->create_container(quil_zav::protocol::SharedDevice::make(*callee_device).value());
  auto container = guard.container();
  quil_zav::tunnel::builder::BuildTunnelParams build{callee_device->desc, std::vector<st::DeviceId>{sn_id.id},
                                                     *callee_device};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(guard->build_send(
      quil_zav::protocol::DynamicPackage::from(quil_zav::protocol::Datagram{.to_vport = 9, .from_vport = 9}), build,
      false));
  auto settled = asio::co_spawn(
      stack->executor(),
      [container]() -> asio::awaitable<quil_zav::tunnel::TunnelState> {
        for (;;) {
          const auto s = co_await container->wait_active();
          if (!s.is_connecting()) co_return s;
        }
      },
      asio::use_future);
  ASSERT_EQ(settled.wait_for(60s), std::future_status::ready) << "the container never settled";
  const auto state = settled.get();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(state.is_active()) << "the connect failed: " << state.to_string();
  std::printf("[callee mapping] connect time %.3f s (SN call, answer from the callee's mapping)\n",
              std::chrono::duration<double>(took).count());

  // The tunnel runs on the mapping, which the builder never dialled.
  auto t = container->default_tunnel();
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->remote().port(), mapped.port) << (*t)->to_string();
  // And the callee's tunnel came up with it, on its own endpoint.
  // Its state, asked until it is active, within a bound only a hang reaches.
  bool callee_active = false;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!callee_active && std::chrono::steady_clock::now() < limit) {
    const size_t from = callee->line_count();
    callee->send("stats");
    auto s = callee->wait_for(std::regex(R"(^stats .* active=(\d+))"), 30s, from);
    ASSERT_TRUE(s) << "no stats from the callee";
    callee_active = std::stoi(s->group(1)) >= 1;
  }
  EXPECT_TRUE(callee_active) << "the callee's tunnel did not come up";
  if (HasFailure()) {
    std::printf("[callee mapping] callee log kept: %s\n", log.c_str());
  } else {
    callee.reset();
    std::filesystem::remove(log);
  }
}

}  // namespace

}  // namespace callee_mapping_test
