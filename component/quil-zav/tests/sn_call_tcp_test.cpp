// The SN call over TCP against a super node on loopback: the answers it reads, the one
// budget over connect, write and read, cancellation, and that no connection outlives
// the call (checked with ss).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "quil_base/base/clock.h"
#include "quil_testing/eventually.h"
#include "sn_call_stack.h"

namespace sn_call_tcp_test {

namespace {
using quil_testing::eventually;
using namespace sn_call_test;
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
namespace protocol = quil_zav::protocol;
using iface_test::Identity;
using iface_test::device_id_of;
using iface_test::signed_identity;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageCommand;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::verify_package;
using sn_call_test::signed_identity;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;
using namespace quil_zav::sn::client;
using namespace quil_zav::sn::client::call;
using std::chrono::milliseconds;
using std::chrono::microseconds;
using Answer = CallSn::Answer;
using Kind = quil_zav::protocol::PackageCommand;

// Established TCP connections whose peer is 127.0.0.1:`port`, by `ss -tn`; none when ss
// is missing.
std::optional<int> established_to(uint16_t port) {
  FILE* p = popen("ss -tnH state established 2>/dev/null", "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  int count = 0;
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Recv-Q Send-Q Local Peer
    std::istringstream cols(line);
    std::string rq, sq, local, remote;
    cols >> rq >> sq >> local >> remote;
    if (remote == peer) ++count;
  }
  return count;
}

class TcpCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sn = CallSn::start(sn_id);
    a = CallStack::open(a_id);
    a->device_cache()->add_static(sn_id.id, sn->device());
  }
  std::shared_ptr<CallSession> session() {
    SnCall call{.seq = TempSeq(9), .sn_peer_id = sn_id.id, .to_peer_id = b_id.id, .from_peer_id = a_id.id,
                .peer_info = a_id.shared};
    return CallSession::create(a, a->cache(), call, {}).value();
  }
  void callee_known() { sn->learn(b_id, endpoint("L4udp127.0.0.1:9")); }
  uint16_t sn_port() const { return sn->tcp_reach().port(); }

  Identity sn_id = signed_identity("tcp-sn", secp_key());
  Identity a_id = signed_identity("tcp-a", fixture_rsa(1024));
  Identity b_id = signed_identity("tcp-b", fixture_rsa(2048));
  std::shared_ptr<CallSn> sn;
  std::shared_ptr<CallStack> a;
};

TEST_F(TcpCallTest, AnswersOfTheSn) {
  callee_known();
  struct Case {
    Answer answer;
    bool responded;
    std::optional<std::pair<ErrorCode, std::string>> error;  // none: B's Device
  };
  const std::vector<Case> cases = {
      {Answer::Device, true, std::nullopt},
      {Answer::Error, true, std::pair{ErrorCode::from_u16(7), std::string("sn response error")}},
      {Answer::Forged, true, std::pair{ErrorCode::InvalidData, std::string("sn response device mismatch")}},
      {Answer::Unsigned, true, std::pair{ErrorCode::InvalidData, std::string("sn response device mismatch")}},
      {Answer::ExchangeOnly, false, std::pair{ErrorCode::Failed, std::string("empty resp box")}},
      {Answer::WrongKind, false, std::pair{ErrorCode::Failed, std::string("invalid resp box type")}},
      {Answer::RawData, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.answer));
    sn->answer = c.answer;
    auto s = session();
    auto tcp = TcpCall::create(s, sn->tcp_reach(), milliseconds(3000));
    EXPECT_EQ(tcp->to_string(), "TcpCall{owner:Some(" + s->to_string() + "), remote:" + sn->tcp_reach().to_string() + "}");
    auto out = run_on(a->executor(), tcp->call());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->active.has_value(), c.responded);
    EXPECT_EQ(tcp->state_index(), c.responded ? 2u : 3u);
    if (c.responded) {
      EXPECT_EQ(out->active->local, endpoint("L4tcp0.0.0.0:0"));
      EXPECT_EQ(out->active->remote, sn->tcp_reach());
    }
    if (c.answer == Answer::RawData) {
      ASSERT_FALSE(out->result);
      EXPECT_EQ(out->result.error().code(), ErrorCode::InvalidData);
      EXPECT_NE(out->result.error().msg().find(" recv first box raw data"), std::string::npos);
    } else if (c.error) {
      ASSERT_FALSE(out->result);
      EXPECT_EQ(out->result.error().code(), c.error->first);
      EXPECT_EQ(out->result.error().msg(), c.error->second);
    } else {
      ASSERT_TRUE(out->result) << out->result.error().to_string();
      EXPECT_EQ(device_id_of(*out->result), b_id.id);
    }
    // The outcome stays; a later call opens nothing, cancel changes nothing.
    const int accepted = sn->tcp_accepted;
    tcp->cancel();
    auto again = run_on(a->executor(), tcp->call());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->active.has_value(), c.responded);
    EXPECT_EQ(sn->tcp_accepted, accepted);
    if (established_to(sn_port())) {
      EXPECT_TRUE(eventually([&] { return established_to(sn_port()) == 0; })) << "the call's connection is closed";
    }
  }
}

TEST_F(TcpCallTest, FirstBoxCarriesAnExchangeOnlyForAnUnconfirmedKey) {
  callee_known();
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed);
    if (confirmed) {
      auto k = a_id.keystore.create_key(sn->device(), true).value();
      (void)a_id.keystore.get_key_by_mix_hash(quil_zav::history::minute_mix_hash(k.key), true, true);
    }
    auto s = session();
    auto tcp = TcpCall::create(s, sn->tcp_reach(), milliseconds(3000));
    auto out = run_on(a->executor(), tcp->call());
    ASSERT_TRUE(out && out->result);
    std::lock_guard l(sn->mu);
    const auto& box = sn->tcp_boxes_seen.back();
    std::vector<Kind> kinds;
    for (auto& p : box.packages()) kinds.push_back(p.cmd_code());
    if (confirmed) {
      EXPECT_EQ(kinds, std::vector{Kind::SnCall});
    } else {
      EXPECT_EQ(kinds, (std::vector{Kind::Exchange, Kind::SnCall}));
      EXPECT_TRUE(quil_zav::protocol::verify_package(box.packages().front().as_ref<Exchange>(), sn_id.id));
    }
  }
}

TEST_F(TcpCallTest, OneBudgetCoversConnectWriteAndRead) {
  quil_base::base::ScopedManualClock clock;
  callee_known();
  // A connect that completes only after the whole budget has passed.
  TcpCall::Connector slow = [&clock](Endpoint remote, DeviceId id, quil_base::objects::DeviceDesc desc,
                                     SessionKey key, milliseconds t)
      -> asio::awaitable<Result<std::shared_ptr<quil_zav::interface::TcpInterface>>> {
    auto op = quil_zav::interface::TcpInterface::connect(remote, id, desc, key, t);
    auto r = co_await std::move(op);
    clock->advance(t);
    co_return r;
  };
  auto s = session();
  auto late = TcpCall::create(s, sn->tcp_reach(), milliseconds(5000), slow);
  auto out = run_on(a->executor(), late->call());
  ASSERT_TRUE(out && !out->result);
  EXPECT_EQ(out->result.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(out->result.error().msg(), "");
  EXPECT_FALSE(out->active);
  a->drain();  // the call has let its connection go, unused
  EXPECT_EQ(sn->calls_seen, 0) << "nothing is sent once the budget is spent";

  // A silent SN: the read ends with what is left of the budget.
  sn->answer = Answer::Silent;
  auto silent = TcpCall::create(s, sn->tcp_reach(), milliseconds(5000));
  auto f = spawn(a->executor(), silent->call());
  ASSERT_TRUE(eventually([&] { return sn->calls_seen == 1; }));
  // The read waits for what is left of the budget: all of it, the clock has not moved.
  ASSERT_TRUE(clock->wait_deadline(milliseconds(5000)));
  ASSERT_TRUE(clock->advance_and_wake(milliseconds(4900)));
  ASSERT_TRUE(clock->wait_deadline(milliseconds(100)));
  EXPECT_FALSE(ready(f, milliseconds(0)));
  ASSERT_TRUE(clock->advance_and_wake(milliseconds(200)));
  ASSERT_TRUE(ready(f));
  auto r = f.get();
  EXPECT_EQ(r.result.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(r.result.error().msg(), "future has timed out");
}

TEST_F(TcpCallTest, CancelEndsTheCallAtOnceAndClosesItsConnection) {
  sn->answer = Answer::Silent;
  auto s = session();
  auto tcp = TcpCall::create(s, sn->tcp_reach(), milliseconds(30000));
  tcp->cancel();
  EXPECT_EQ(tcp->state_index(), 0u) << "cancel before call does nothing";
  auto f1 = spawn(a->executor(), tcp->call());
  auto f2 = spawn(a->executor(), tcp->call());
  ASSERT_TRUE(eventually([&] { return sn->calls_seen == 1; }));
  if (auto n = established_to(sn_port())) {
    EXPECT_EQ(*n, 1);
  }
  tcp->cancel();
  for (auto* f : {&f1, &f2}) {
    ASSERT_TRUE(ready(*f, milliseconds(500)));
    auto out = f->get();
    EXPECT_EQ(out.result.error().code(), ErrorCode::Interrupted);
    EXPECT_EQ(out.result.error().msg(), "user canceled");
    EXPECT_FALSE(out.active);
  }
  EXPECT_EQ(sn->tcp_accepted, 1) << "two callers, one connection";
  if (established_to(sn_port())) {
    EXPECT_TRUE(eventually([&] { return established_to(sn_port()) == 0; })) << "cancel closed the connection";
  } else {
    GTEST_SKIP() << "ss is not available";
  }
}

// A connection handed to the call through its connector seam carries the call: nothing
// is dialled (the call's own endpoint is a closed port), the SN answers over it, and a
// second call on the same connector gets ErrorState.
TEST_F(TcpCallTest, HandedConnectionCarriesTheCallAndServesOnlyOne) {
  callee_known();
  auto socket = std::make_shared<asio::ip::tcp::socket>(a->executor());
  socket->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), sn_port()));
  const auto local = endpoint("L4tcp127.0.0.1:" + std::to_string(socket->local_endpoint().port()));
  auto connector = TcpCall::handed_connector(socket, local, sn->tcp_reach());
  socket.reset();
  const auto nowhere = endpoint("L4tcp127.0.0.1:1");
  auto s = session();
  auto tcp = TcpCall::create(s, nowhere, milliseconds(3000), connector);
  auto out = run_on(a->executor(), tcp->call());
  ASSERT_TRUE(out && out->result) << (out ? out->result.error().to_string() : "no outcome");
  EXPECT_EQ(device_id_of(*out->result), b_id.id);
  EXPECT_EQ(out->active->remote, nowhere) << "the pair names the call's SN endpoint";
  EXPECT_EQ(sn->tcp_accepted, 1);
  EXPECT_EQ(sn->calls_seen, 1);

  auto s2 = session();
  auto again = TcpCall::create(s2, nowhere, milliseconds(3000), connector);
  auto r = run_on(a->executor(), again->call());
  ASSERT_TRUE(r && !r->result);
  EXPECT_EQ(r->result.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(r->result.error().msg(), "connection handed out");
  EXPECT_EQ(sn->tcp_accepted, 1) << "nothing dialled";
}

TEST_F(TcpCallTest, FailuresBeforeAnythingIsSent) {
  // A port nobody listens on.
  auto closed = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acc.local_endpoint().port();
  }();
  auto s = session();
  auto refused = TcpCall::create(s, endpoint("L4tcp127.0.0.1:" + std::to_string(closed)), milliseconds(3000));
  auto r1 = run_on(a->executor(), refused->call());
  ASSERT_TRUE(r1 && !r1->result);
  EXPECT_NE(r1->result.error().code(), ErrorCode::Timeout);

  // The SN's Device left the cache.
  a->device_cache()->remove(sn_id.id);
  auto uncached = TcpCall::create(s, sn->tcp_reach(), milliseconds(3000));
  auto r2 = run_on(a->executor(), uncached->call());
  ASSERT_TRUE(r2 && !r2->result);
  EXPECT_EQ(r2->result.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(r2->result.error().msg(), "sn device not cached");

  // The session is gone.
  auto orphan = TcpCall::create(std::weak_ptr<CallSession>(), sn->tcp_reach(), milliseconds(3000));
  EXPECT_EQ(orphan->to_string(), "TcpCall{owner:None, remote:" + sn->tcp_reach().to_string() + "}");
  auto r3 = run_on(a->executor(), orphan->call());
  ASSERT_TRUE(r3 && !r3->result);
  EXPECT_EQ(r3->result.error().msg(), "user canceled");
  EXPECT_EQ(sn->tcp_accepted, 0);

  // A reset gives a fresh call for the time left; the old one is unchanged.
  auto fresh = std::dynamic_pointer_cast<TcpCall>(orphan->reset(microseconds(1234)));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state_index(), 0u);
  EXPECT_EQ(fresh->timeout(), microseconds(1234));
  EXPECT_EQ(fresh->remote(), orphan->remote());
  EXPECT_EQ(orphan->state_index(), 3u);
}

}  // namespace

}  // namespace sn_call_tcp_test
