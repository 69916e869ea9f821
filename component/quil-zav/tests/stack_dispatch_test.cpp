// The stack's package dispatch: which component a box goes to, that a session key is
// added only from a verified Exchange, SN calls without payload, leftover boxes.
#include <gtest/gtest.h>

#include <functional>

#include "iface_support.h"
#include "quil_base/log/log.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/tunnel/manager.h"
#include "stack_support.h"

namespace stack_dispatch_test {

namespace {

using namespace stack_test;
using namespace std::chrono_literals;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_zav::stack::BoxRoute;
using quil_zav::stack::route_of;
namespace qp = quil_zav::protocol;
using qp::PackageBox;
using quil_zav::TempSeq;

// A sender with its own key store (it signs Exchanges) and its device.
struct Sender {
  // Its key store is separate from the stack's, so a key that later shows up in the stack's store
  // can only have come in through the box.
  iface_test::Identity id;
  // Its device body is signed, so the tunnel layer believes it.
  static Sender make(std::string_view label) { return Sender{iface_test::signed_identity(label)}; }
};

// The sequence is 7 in every SynTunnel made here, and only the send time follows the clock. The
// whole device `s.id.shared` goes inside, so a receiver learns the sender from the package itself.
qp::SynTunnel syn_of(const Sender& s, const DeviceId& to) {
  return qp::SynTunnel{0, 0, TempSeq(7), to, s.id.shared, quil_base::base::time::node_time_now()};
}

// The first box `s` sends to `to` under a new key: [Exchange signed by `signer`, first].
// `box.remote()` is the sender, as a decoder sets it.
template <class First>
PackageBox exchange_box(const Sender& s, const Device& to, First first, const quil_base::crypto::Signer& signer) {
  // `key.key` is what the box is bound to, and `key.encrypted` is the form of it that travels in
  // the Exchange. The key is made for `to`'s device, so the choice of `to` decides who the
  // Exchange is for.
  auto key = s.id.keystore.create_key(to, true).value();
  const auto to_id = quil_base::objects::object_impl::device_id(to.desc).value();
  PackageBox box(to_id, key.key);
  // The Exchange gets a SynTunnel of its own, apart from `first`. That lets a test put any package
  // behind it, even one that names another receiver or a second Exchange.
  auto ex = qp::Exchange::from(syn_of(s, to_id), key.encrypted.bytes, key.key.mix_key);
  // Signing comes before the move into the box. EXPECT is used because ASSERT returns without a
  // value and so can't stand in a function that returns a box.
  EXPECT_TRUE(qp::sign_package(ex, signer).has_value());
  box.push(std::move(ex));
  box.push(std::move(first));
  // The box was built with the receiver's id. The tests hand it to the stack without encoding and
  // decoding it, so the remote is turned round here by hand.
  box.set_remote(s.id.id);
  return box;
}

// The first package decides the route, unless it is an Exchange; then the one behind it does. So
// [Exchange, SnPing] goes to Sn, while [Exchange], [Exchange, Exchange] and [] have nothing that
// decides and are dropped. Only the route is asked for, so default keys and unsigned Exchanges are
// enough.
TEST(StackDispatch, RouteByDecidingPackage) {
  auto s = Sender::make("route-sender");
  const auto other = zav_test::device_id("route-other");
  auto plain = [&](auto pkg) {
    PackageBox b(other, qp::SessionKey{});
    b.push(std::move(pkg));
    return b;
  };
  auto behind_exchange = [&](auto pkg) {
    PackageBox b(other, qp::SessionKey{});
    b.push(qp::Exchange::from(syn_of(s, other), {}, {}));
    b.push(std::move(pkg));
    return b;
  };
  struct Case {
    const char* name;
    PackageBox box;
    BoxRoute route;
  };
  PackageBox only_exchange(other, qp::SessionKey{});
  only_exchange.push(qp::Exchange::from(syn_of(s, other), {}, {}));
  const Case cases[] = {
      {"[Exchange, SnPing]", behind_exchange(qp::SnPing{0, 0, TempSeq(1), other}), BoxRoute::Sn},
      {"[Exchange, SynTunnel]", behind_exchange(syn_of(s, other)), BoxRoute::Tunnel},
      {"[TcpAckConnection]", plain(qp::TcpAckConnection{TempSeq(1), {}, 0, s.id.shared}), BoxRoute::TcpStream},
      {"[TcpAckAckConnection]", plain(qp::TcpAckAckConnection{TempSeq(1), 0}), BoxRoute::TcpStream},
      {"[SynProxy]", plain(qp::SynProxy{0, 0, TempSeq(1), other, s.id.shared}), BoxRoute::Proxy},
      {"[Exchange, AckProxy]", behind_exchange(qp::AckProxy{TempSeq(1), other}), BoxRoute::Proxy},
      {"[SynTunnel]", plain(syn_of(s, other)), BoxRoute::Tunnel},
      {"[PingTunnel]", plain(qp::PingTunnel{}), BoxRoute::Tunnel},
      {"[SnPingResp]", plain(qp::SnPingResp{TempSeq(1), other}), BoxRoute::Sn},
      {"[Exchange]", std::move(only_exchange), BoxRoute::Drop},
      {"[Exchange, Exchange]", behind_exchange(qp::Exchange::from(syn_of(s, other), {}, {})), BoxRoute::Drop},
      {"[]", PackageBox(other, qp::SessionKey{}), BoxRoute::Drop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so a failure prints the names of both routes.
    EXPECT_EQ(quil_zav::stack::to_string(route_of(c.box)), quil_zav::stack::to_string(c.route));
  }
}

// Opens a real stack for each test and calls its handlers directly on the test's thread, so
// results are checked as soon as the call returns.
class StackDispatchOnStack : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may use `stack` and
  // `iface` unchecked.
  void SetUp() override {
    auto g = open_stack(me);
    ASSERT_TRUE(g) << g.error().to_string();
    guard.emplace(std::move(*g));
    stack = guard->stack();
    iface = stack->net_listener()->udp().front();
  }
  bool has_key(const DeviceId& remote) const { return stack->keystore().get_key_by_remote(remote, false).has_value(); }
  bool has_container(const DeviceId& remote) const {
    return stack->tunnel_manager()->container_of(remote).has_value();
  }

  LocalIdentity me = LocalIdentity::make("dispatch-local");
  // Members are destroyed in reverse order: `iface` and `stack` drop their references before the
  // guard goes, and `me` outlives them all. Keep this order.
  std::optional<StackGuard> guard;
  std::shared_ptr<ZavStack> stack;
  std::shared_ptr<quil_zav::interface::UdpInterface> iface;
  const quil_base::base::Endpoint from = zav_test::endpoint("L4udp127.0.0.1:9");
};

TEST_F(StackDispatchOnStack, AVerifiedExchangeAddsItsKeyAndRoutes) {
  auto s = Sender::make("dispatch-good");
  auto box = exchange_box(s, stack->local_device(), syn_of(s, stack->local_device_id()), s.id.keystore.signer());
  auto r = stack->on_udp_package_box(std::move(box), iface, from);
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(has_key(s.id.id));
  EXPECT_TRUE(has_container(s.id.id)) << "the SynTunnel reached the tunnel manager";
}

// Each case spoils one thing in the box that the test above sees accepted, so the refusal can be
// put down to that one thing.
TEST_F(StackDispatchOnStack, AnUnverifiedExchangeAddsNoKeyAndRoutesNothing) {
  auto other = LocalIdentity::make("dispatch-other-receiver");
  auto wrong_key = quil_base::crypto::PrivateKey::generate_secp256k1();
  struct Case {
    const char* name;
    std::function<PackageBox(const Sender&)> make;
  };
  const Case cases[] = {
      {"for another receiver",
       [&](const Sender& s) {
         // The Exchange and its key are for `other`, but the SynTunnel behind it names this stack.
         // Only the Exchange speaks against the box.
         auto b = exchange_box(s, other.device, syn_of(s, stack->local_device_id()), s.id.keystore.signer());
         b.set_remote(s.id.id);
         return b;
       }},
      {"signed by another key",
       [&](const Sender& s) {
         return exchange_box(s, stack->local_device(), syn_of(s, stack->local_device_id()),
                             quil_base::crypto::Signer(wrong_key.public_key(), wrong_key));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sender for each case, so a key or container left by one case can't be taken for the
    // next one's.
    auto s = Sender::make(std::string("dispatch-bad-") + c.name);
    ScopedCapture cap(Level::Warn);
    auto r = stack->on_udp_package_box(c.make(s), iface, from);
    EXPECT_FALSE(r);
    EXPECT_FALSE(has_key(s.id.id));
    EXPECT_FALSE(has_container(s.id.id));
    EXPECT_EQ(cap.capture().count("exchange verify failed", Level::Warn), 1u);
  }
}

TEST_F(StackDispatchOnStack, LeftoverBoxesAreDroppedWithoutKey) {
  auto s = Sender::make("dispatch-leftover");
  // The outer Exchange is signed just as in the accepted case, yet its key must not stay: the
  // package behind it is an Exchange again, which routes to Drop.
  auto box = exchange_box(s, stack->local_device(), qp::Exchange::from(syn_of(s, me.id), {}, {}),
                          s.id.keystore.signer());
  // The drop is logged at Debug, so the capture has to reach down to that level.
  ScopedCapture cap(Level::Debug);
  auto r = stack->on_udp_package_box(std::move(box), iface, from);
  EXPECT_FALSE(r);
  EXPECT_FALSE(has_key(s.id.id));
  EXPECT_EQ(cap.capture().count("drop udp box without routable package", Level::Debug), 1u);
}

TEST_F(StackDispatchOnStack, SnCalledWithoutPayloadWarnsAndSucceeds) {
  ScopedCapture cap(Level::Warn);
  auto s = Sender::make("dispatch-called");
  // `payload` keeps its default here. No payload counts as success with a warning, whereas the
  // undecodable bytes in the next test are an error.
  qp::SnCalled called{TempSeq(1), s.id.id, me.id, {}, {}, s.id.shared};
  auto r = stack->on_called(called);
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(cap.capture().count(me.id.to_string() + " ignore called for no payload.", Level::Warn), 1u);
}

TEST_F(StackDispatchOnStack, SnCalledWithGarbageLogsTheDecodeError) {
  ScopedCapture cap(Level::Error);
  auto s = Sender::make("dispatch-called-bad");
  qp::SnCalled called{TempSeq(1), s.id.id, me.id, {}, {}, s.id.shared};
  called.payload.data = {1, 2, 3, 4, 5};
  auto r = stack->on_called(called);
  EXPECT_FALSE(r);
  // The text stops at "err=", so the check doesn't depend on how the decoder words its error.
  EXPECT_EQ(cap.capture().count(me.id.to_string() + " ignore decode payload failed, err=", Level::Error), 1u);
  EXPECT_FALSE(has_key(s.id.id));
}

}  // namespace

}  // namespace stack_dispatch_test
