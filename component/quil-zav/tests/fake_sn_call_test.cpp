// A call through the fake super node on loopback: the callee pings and learns its
// endpoint, the caller's call comes back as a refusal until then, and the relayed
// payload opens, under the values of the call, to the caller's own box.
#include <gtest/gtest.h>

#include "fake_sn.h"
#include "quil_zav/interface/udp_box.h"

namespace fake_sn_call_test {

namespace {
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
using iface_test::FakeHost;
using iface_test::FakeSn;
using iface_test::Identity;
using quil_zav::TempSeq;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::MergeContext;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnCallResp;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SnPing;
using quil_zav::protocol::SnPingResp;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::sign_package;
using quil_zav::protocol::verify_package;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;
using quil_zav::interface::PackageBoxEncodeContext;
using quil_zav::interface::UdpBoxDecodeContext;
using quil_zav::interface::UdpInterface;
using quil_zav::interface::decode_udp_box;
using quil_zav::interface::encode_udp_box;

// A client end for these tests: an identity, a host that records the boxes it receives, and a
// started UDP interface on a loopback port picked by the system.
struct Peer {
  Identity id;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<UdpInterface> iface;
  // `i` has been moved from by the time the host is made, so the host is built from `id`. Members
  // initialise in declaration order, which means `id` has to stay declared ahead of `host`.
  explicit Peer(Identity i) : id(std::move(i)), host(std::make_shared<FakeHost>(id)) {
    iface = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
    iface->start(host);
  }
  ~Peer() { iface->stop(); }

  // One box to the SN led by a signed Exchange made from `first` by `exchange`.
  template <class Pkg, class MakeExchange>
  void send_to_sn(const Identity& sn, const Endpoint& at, Pkg first, MakeExchange exchange) {
    // The Exchange goes in only while the key is unconfirmed, and ahead of the package. A later
    // send from the same peer may therefore carry the package alone.
    auto key = id.keystore.create_key(sn.device, true).value();
    PackageBox box(sn.id, key.key);
    if (key.encrypted.is_unconfirmed()) {
      // `exchange` reads `first`, so it has to run before `first` is moved into the box below.
      Exchange ex = exchange(first, key);
      ASSERT_TRUE(sign_package(ex, id.keystore.signer()).has_value());
      box.push(std::move(ex));
    }
    box.push(std::move(first));
    ASSERT_TRUE(iface->send_box_to({}, box, at).has_value());
  }
  // `nth_box` counts from zero over everything this peer has received, since boxes stay recorded:
  // the caller's refusal is box 0 and its later acceptance box 1. Nothing is returned both when
  // the box doesn't come in time and when it holds no `T`, so an unexpected order of answers fails
  // the test too.
  template <class T>
  std::optional<T> wait_package(size_t nth_box) {
    if (!host->wait_for([&] { return host->udp_boxes.size() > nth_box; })) return std::nullopt;
    // The package is copied out while the lock is held, because the receiving side may still be
    // adding boxes to the list.
    std::lock_guard l(host->mu);
    for (const auto& p : host->udp_boxes[nth_box].box.packages())
      if (p.is<T>()) return p.as_ref<T>();
    return std::nullopt;
  }
};

TEST(FakeSnCall, PingThenCallRelaysAPayloadThatOpensUnderTheCallSeed) {
  Identity sn_id = Identity::make("fake-sn", secp_key());
  auto sn = FakeSn::start(sn_id);
  Peer a(Identity::make("sn-caller", fixture_rsa(1024)));
  Peer b(Identity::make("sn-callee", fixture_rsa(2048)));

  // The Exchange for a ping is also given the sender's device, so this makes one function per
  // peer. The one for a call needs only the call and the key.
  auto ping_exchange = [&](Peer& p) {
    return [&p](const SnPing& ping, const quil_zav::history::FoundKey& k) {
      return Exchange::from(ping, p.id.shared, k.encrypted.bytes, k.key.mix_key);
    };
  };
  auto call_exchange = [](const SnCall& call, const quil_zav::history::FoundKey& k) {
    return Exchange::from(call, k.encrypted.bytes, k.key.mix_key).value();
  };

  // The caller's box for b, carried by the call, encoded under the call's values.
  SnCall call{.seq = TempSeq(41), .sn_peer_id = sn_id.id, .to_peer_id = b.id.id, .from_peer_id = a.id.id,
              .peer_info = a.id.shared, .send_time = 987654321};
  // Taken while the payload is still empty: the payload is encoded under these values, so they
  // have to be settled first.
  const auto seed = MergeContext::from(call);
  auto to_b = a.id.keystore.create_key(b.id.device, true).value();
  // Sequence 41, the callee's id, the caller's device and the send time all repeat the call's.
  // That is what lets the encoding drop them and the callee put them back from the called package.
  SynTunnel syn{0, 0, call.seq, b.id.id, a.id.shared, call.send_time};
  PackageBox inner(b.id.id, to_b.key);
  auto inner_ex = Exchange::from(syn, to_b.encrypted.bytes, to_b.key.mix_key);
  ASSERT_TRUE(sign_package(inner_ex, a.id.keystore.signer()).has_value());
  inner.push(inner_ex);
  inner.push(syn);
  Bytes buf(quil_zav::interface::kBoxBufferSize);
  // The encoder returns the unused tail of `buf`, so the box's length is the buffer's size less
  // the tail's: with 100 bytes of buffer and 30 left over, the box is the first 70.
  auto rest = encode_udp_box(inner, buf, PackageBoxEncodeContext{seed, seed, false, false}).value();
  call.payload.data.assign(buf.begin(), buf.end() - rest.size());
  // This overwrites `buf` with the same box encoded without a seed, so the payload must already
  // have been copied out above.
  auto plain_rest = encode_udp_box(inner, buf).value();
  EXPECT_LT(call.payload.data.size(), buf.size() - plain_rest.size()) << "the call's values are left out";

  // Before b pinged, the SN does not know it: the call is refused, nothing relayed.
  a.send_to_sn(sn_id, sn->reach(), call, call_exchange);
  auto refused = a.wait_package<SnCallResp>(0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->seq, call.seq);
  EXPECT_NE(refused->result, 0);

  SnPing ping{.seq = TempSeq(3), .sn_peer_id = sn_id.id, .from_peer_id = b.id.id, .peer_info = b.id.shared,
              .send_time = 1};
  b.send_to_sn(sn_id, sn->reach(), ping, ping_exchange(b));
  auto pong = b.wait_package<SnPingResp>(0);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->seq, ping.seq);
  EXPECT_EQ(pong->sn_peer_id, sn_id.id);
  // The fake SN by default answers with the one endpoint it saw the ping come from. On loopback
  // nothing rewrites it, so its port is the one b's interface is bound to.
  ASSERT_EQ(pong->end_point_array.size(), 1u);
  EXPECT_EQ(pong->end_point_array[0].addr().port(), b.iface->bound_port());

  // The very same call as before; only b's ping in between turns the refusal into a zero result.
  a.send_to_sn(sn_id, sn->reach(), call, call_exchange);
  auto accepted = a.wait_package<SnCallResp>(1);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->result, 0);
  // Box 0 at b was the answer to its ping, so the called package is box 1.
  auto called = b.wait_package<SnCalled>(1);
  ASSERT_TRUE(called);
  EXPECT_EQ(called->call_seq, call.seq);
  EXPECT_EQ(called->call_send_time, call.send_time);
  EXPECT_EQ(called->to_peer_id, b.id.id);
  EXPECT_EQ(called->payload.data, call.payload.data) << "relayed unchanged";

  // The callee's seed: the called package's values, no from_device_id.
  MergeContext rseed;
  rseed.set<uint32_t>("sequence", called->call_seq.value);
  rseed.set<DeviceId>("to_device_id", called->to_peer_id);
  rseed.set<uint64_t>("send_time", called->call_send_time);
  // The called package's `peer_info` is the caller's device, the same one `syn` was given. The
  // comparison with `syn` below holds only if all the values left out come back equal.
  rseed.set<SharedDevice>("device_desc", called->peer_info);
  // Each decode gets its own copy of the payload, so the second one below starts from the bytes as
  // relayed, whatever the first did to its buffer.
  Bytes payload = called->payload.data;
  auto opened = decode_udp_box(payload, UdpBoxDecodeContext{b.id.keystore, true, payload, &rseed});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_EQ(opened->packages().size(), 2u);
  EXPECT_TRUE(verify_package(opened->packages()[0].as_ref<Exchange>(), b.id.id));
  EXPECT_EQ(opened->packages()[1].as_ref<SynTunnel>(), syn);
  EXPECT_EQ(opened->remote(), a.id.id);

  // Under another call's values the same bytes do not give the caller's SynTunnel.
  MergeContext wrong = rseed;
  // Only the sequence differs, 42 in place of 41; the other values stay right.
  wrong.set<uint32_t>("sequence", called->call_seq.value + 1);
  Bytes again = called->payload.data;
  auto misread = decode_udp_box(again, UdpBoxDecodeContext{b.id.keystore, true, again, &wrong});
  // Either outcome is accepted: the decode may fail, or it may succeed with a package that differs
  // from the caller's.
  if (misread) {
    ASSERT_EQ(misread->packages().size(), 2u);
    EXPECT_NE(misread->packages()[1].as_ref<SynTunnel>(), syn);
  }
}

TEST(FakeSnCall, SilentSnAnswersNothing) {
  Identity sn_id = Identity::make("fake-sn-silent", secp_key());
  auto sn = FakeSn::start(sn_id);
  // Set before the peer sends anything, so that not even the first ping is answered.
  sn->silent = true;
  Peer b(Identity::make("sn-pinger", fixture_rsa(1024)));
  SnPing ping{.seq = TempSeq(4), .sn_peer_id = sn_id.id, .from_peer_id = b.id.id, .peer_info = b.id.shared,
              .send_time = 1};
  b.send_to_sn(sn_id, sn->reach(), ping, [&](const SnPing& p, const quil_zav::history::FoundKey& k) {
    return Exchange::from(p, b.id.shared, k.encrypted.bytes, k.key.mix_key);
  });
  // The expected outcome is that the wait runs out. A box of any kind within the 200 ms fails the
  // test, not just a ping answer.
  EXPECT_FALSE(b.host->wait_for([&] { return !b.host->udp_boxes.empty(); }, std::chrono::milliseconds(200)));
}

}  // namespace

}  // namespace fake_sn_call_test
