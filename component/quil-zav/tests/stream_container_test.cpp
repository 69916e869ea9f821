// The stream container: its transitions and their failures, the first packages it builds
// (bytes checked by hand), the routing of received packages per state, the refusal of
// TCP connections nobody takes, the reverse connector's resend loop on the manual clock,
// the accept-side timer, confirm and establishment.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/tunnel/builder/connect_stream/package.h"
#include "quil_zav/tunnel/udp.h"
#include "stream_support.h"

namespace stream_container_test {

namespace {

using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace stream_test;
using namespace tunnel_test;
namespace interface = quil_zav::interface;
namespace protocol = quil_zav::protocol;
namespace stream = quil_zav::stream;
namespace tunnel = quil_zav::tunnel;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::MergeContext;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PackageEncodeContext;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::protocol::TcpAckAckConnection;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::hex;
using namespace std::chrono_literals;
using qs::OnPackageResult;
using qs::StreamOp;
namespace cs = quil_zav::tunnel::builder::connect_stream;
using quil_base::ErrorCode;
using quil_base::base::ScopedManualClock;

// ---- fakes ----

template <class Pkg>
class RecordingHandler : public qs::OnPackage<Pkg> {
 public:
  quil_base::Result<OnPackageResult> on_package(const Pkg&,
                                                const std::shared_ptr<quil_zav::interface::AcceptInterface>& iface) override {
    calls++;
    if (iface) with_iface++;
    return result;
  }
  std::atomic<int> calls{0};
  std::atomic<int> with_iface{0};
  quil_base::Result<OnPackageResult> result = OnPackageResult::Handled;
};
using SessionRec = RecordingHandler<SessionData>;
using SynRec = RecordingHandler<TcpSynConnection>;
using AckRec = RecordingHandler<TcpAckConnection>;

// A provider that only records what the container asks of it.
class FakeProvider : public qs::StreamProvider, public std::enable_shared_from_this<FakeProvider> {
 public:
  std::string to_string() const override { return "FakeProvider"; }
  IncreaseId remote_id() const override { return IncreaseId(9); }
  Endpoint local_endpoint() const override { return endpoint("L4tcp127.0.0.1:1"); }
  Endpoint remote_endpoint() const override { return endpoint("L4tcp127.0.0.1:2"); }
  // Runs under the stream's write lock: records only.
  void start(const StreamContainerPtr&) override { starts++; }
  std::shared_ptr<qs::SessionDataHandler> clone_as_package_handler() override { return package_handler; }
  std::shared_ptr<qs::StreamProvider> clone_as_provider() override { return shared_from_this(); }
  qs::IoResult<void> shutdown(qs::ShutdownHow, const StreamContainerPtr&) override {
    shutdowns++;
    return {};
  }
  qs::Poll<size_t> readable(const qs::Waker&) override { return std::nullopt; }
  qs::Poll<size_t> read(const qs::Waker&, std::span<uint8_t>) override { return std::nullopt; }
  qs::Poll<size_t> write(const qs::Waker&, std::span<const uint8_t> b) override { return qs::IoResult<size_t>(b.size()); }
  qs::Poll<void> flush(const qs::Waker&) override { return qs::IoResult<void>(); }
  qs::Poll<void> close(const qs::Waker&) override { return qs::IoResult<void>(); }

  std::shared_ptr<qs::SessionDataHandler> package_handler;
  std::atomic<int> starts{0};
  std::atomic<int> shutdowns{0};
};

// The accepting side's builder as the stream sees it.
struct FakeAccept {
  std::shared_ptr<SessionRec> session = std::make_shared<SessionRec>();
  std::shared_ptr<SynRec> syn = std::make_shared<SynRec>();
  std::mutex mu;
  std::vector<Bytes> answers;
  quil_base::Result<void> confirm_result{};

  qs::AcceptBuilderFactory factory(std::shared_ptr<FakeAccept> self) {
    return [self](const StreamContainerPtr&, const std::shared_ptr<qt::TunnelContainer>&) {
      qs::AcceptingBuilder b;
      b.on_session_data = self->session;
      b.on_tcp_syn = self->syn;
      b.confirm = [self](std::span<const uint8_t> answer) {
        std::lock_guard l(self->mu);
        self->answers.emplace_back(answer.begin(), answer.end());
        return self->confirm_result;
      };
      return b;
    };
  }
};

// A connect action whose outcome the test decides.
class FakeAction : public cs::StreamBuildAction, public std::enable_shared_from_this<FakeAction> {
 public:
  std::string to_string() const override { return "FakeAction"; }
  const Endpoint& local() const override { return ep_; }
  const Endpoint& remote() const override { return ep_; }
  std::shared_ptr<cs::StreamBuildAction> clone_as_action() override { return shared_from_this(); }
  cs::StreamActionState state() const override { return cell.state(); }
  // Counts the waits that are running: a waiter's deadline is fixed before its wait
  // starts, so a test that saw the count may advance the clock.
  asio::awaitable<cs::StreamActionState> wait_pre_establish() override {
    waits++;
    auto op = cell.wait_pre_establish();
    co_return co_await std::move(op);
  }
  asio::awaitable<quil_base::Result<qs::ProviderSpec>> continue_connect() override {
    continued++;
    co_return spec;
  }

  cs::ActionStateCell<int> cell;
  quil_base::Result<qs::ProviderSpec> spec = qs::ProviderSpec::package(IncreaseId(5));
  std::atomic<int> continued{0};
  std::atomic<size_t> waits{0};

 private:
  Endpoint ep_ = endpoint("L4tcp0.0.0.0:0");
};

// ---- fixture helpers ----

StreamContainerPtr new_stream(StreamStack& s, const TunnelGuard& c, uint32_t id = 42, uint32_t seq = 7,
                              uint16_t port = 80) {
  return StreamContainer::create(std::weak_ptr<qs::StreamHost>(s.host), c.container(), port, IncreaseId(id),
                                 TempSeq(seq));
}

// `a`'s container for `b`, Active over a UDP tunnel (b's side too).
TunnelGuard udp_link(StreamStack& a, StreamStack& b) {
  auto c = a->container_for(*b);
  auto created = c->create_tunnel_as<qt::UdpTunnel>(a->udp_pair_to(*b), ProxyType::none());
  EXPECT_TRUE(created.has_value());
  auto first = first_box(*a, *b);
  EXPECT_TRUE(created->first->send_box(first).has_value());
  created->first->activate(first, 200ms);
  EXPECT_TRUE(eventually([&] { return c->state().is_active(); })) << c->state().to_string();
  EXPECT_TRUE(eventually([&] {
    auto cb = b->manager->container_of(a->id());
    return cb && (*cb)->state().is_active();
  }));
  return c;
}

struct Pair {
  StreamStack a;
  StreamStack b;
  TunnelGuard link;
};
Pair udp_pair(std::string_view label) {
  auto a = StreamStack::open(std::string(label) + "-a");
  auto b = StreamStack::open(std::string(label) + "-b");
  auto link = udp_link(a, b);
  return Pair{std::move(a), std::move(b), std::move(link)};
}

std::string error_text(const quil_base::Error& e) { return e.msg(); }

// A stream of `p` brought into `phase` the way the system does it.
StreamContainerPtr stream_in(Pair& p, StreamPhase phase, const std::shared_ptr<FakeAccept>& accept,
                             std::shared_ptr<FakeProvider> provider = nullptr) {
  auto s = new_stream(p.a, p.link);
  switch (phase) {
    case StreamPhase::Initial: break;
    case StreamPhase::Accepting: s->accept(IncreaseId(77), accept->factory(accept)); break;
    case StreamPhase::Connecting:
    case StreamPhase::Establish:
    case StreamPhase::Closed:
    case StreamPhase::Closing:
      s->enter_connecting(bytes("q"));
      if (phase == StreamPhase::Establish) {
        if (!provider) provider = std::make_shared<FakeProvider>();
        EXPECT_TRUE(s->install_provider(provider, 1, std::nullopt).has_value());
      }
      if (phase == StreamPhase::Closed) {
        EXPECT_TRUE(s->cancel_connecting_with(quil_base::Error(ErrorCode::Failed, "x")));
      }
      break;
  }
  EXPECT_EQ(s->phase(), phase);
  return s;
}

// ---- transitions ----

// Every operation from every reachable state: where the stream goes and what it says.
TEST(StreamContainerTransitions, EachOperationFromEachState) {
  auto p = udp_pair("trans");
  struct Case {
    StreamPhase from;
    StreamOp op;
    StreamPhase to;
    std::string error;  // "" = Ok
  };
  const std::vector<Case> cases = {
      {StreamPhase::Initial, StreamOp::CancelConnecting, StreamPhase::Initial, "stream not connecting"},
      {StreamPhase::Connecting, StreamOp::CancelConnecting, StreamPhase::Closed, ""},
      {StreamPhase::Accepting, StreamOp::CancelConnecting, StreamPhase::Closed, ""},
      {StreamPhase::Establish, StreamOp::CancelConnecting, StreamPhase::Establish, "stream not connecting"},
      {StreamPhase::Closed, StreamOp::CancelConnecting, StreamPhase::Closed, "stream not connecting"},
      {StreamPhase::Initial, StreamOp::EstablishWith, StreamPhase::Initial, "stream not connecting"},
      {StreamPhase::Connecting, StreamOp::EstablishWith, StreamPhase::Establish, ""},
      {StreamPhase::Accepting, StreamOp::EstablishWith, StreamPhase::Establish, ""},
      {StreamPhase::Establish, StreamOp::EstablishWith, StreamPhase::Establish, "stream not connecting"},
      {StreamPhase::Closed, StreamOp::EstablishWith, StreamPhase::Closed, "stream not connecting"},
      {StreamPhase::Connecting, StreamOp::BreakWithError, StreamPhase::Connecting, ""},
      {StreamPhase::Accepting, StreamOp::BreakWithError, StreamPhase::Accepting, ""},
      {StreamPhase::Establish, StreamOp::BreakWithError, StreamPhase::Closed, ""},
      {StreamPhase::Closed, StreamOp::BreakWithError, StreamPhase::Closed, ""},
      {StreamPhase::Initial, StreamOp::OnClosed, StreamPhase::Closed, ""},
      {StreamPhase::Connecting, StreamOp::OnClosed, StreamPhase::Closed, ""},
      {StreamPhase::Accepting, StreamOp::OnClosed, StreamPhase::Closed, ""},
      {StreamPhase::Establish, StreamOp::OnClosed, StreamPhase::Closed, ""},
      {StreamPhase::Closed, StreamOp::OnClosed, StreamPhase::Closed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(qs::to_string(c.from)) + " " + std::string(qs::to_string(c.op)));
    auto accept = std::make_shared<FakeAccept>();
    auto s = stream_in(p, c.from, accept);
    auto provider = std::make_shared<FakeProvider>();
    std::string got;
    switch (c.op) {
      case StreamOp::CancelConnecting: {
        auto r = s->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "t"));
        if (!r) got = error_text(r.error());
        break;
      }
      case StreamOp::EstablishWith: {
        auto r = s->install_provider(provider, 3, std::nullopt);
        if (!r) got = error_text(r.error());
        EXPECT_EQ(provider->starts.load(), r ? 1 : 0) << "started once, and only when installed";
        break;
      }
      case StreamOp::BreakWithError: s->break_with_error(quil_base::Error(ErrorCode::Failed, "b"), false, false); break;
      case StreamOp::OnClosed: s->on_closed(false); break;
      default: FAIL();
    }
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(s->phase(), c.to);
    // The table allows exactly the moves that happened.
    if (c.to != c.from || c.op == StreamOp::OnClosed) {
      auto row = qs::find_transition(c.from, c.op);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->to, c.to);
    } else if (c.error.size()) {
      EXPECT_EQ(qs::find_transition(c.from, c.op), nullptr);
    }
  }
}

TEST(StreamContainerTransitions, PublicStateAndShutdownPerState) {
  auto p = udp_pair("pub");
  struct Case {
    StreamPhase phase;
    std::string state;
    std::string shutdown_error;
  };
  const std::vector<Case> cases = {
      {StreamPhase::Connecting, "StreamState::Connecting", "Other: not support when state is not establish"},
      {StreamPhase::Accepting, "StreamState::Connecting", "Other: not support when state is not establish"},
      {StreamPhase::Establish, "StreamState::Establish(1)", ""},
      {StreamPhase::Closed, "StreamState::Closed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(qs::to_string(c.phase)));
    auto accept = std::make_shared<FakeAccept>();
    auto provider = std::make_shared<FakeProvider>();
    auto s = stream_in(p, c.phase, accept, provider);
    EXPECT_EQ(s->state().to_string(), c.state);
    auto r = s->shutdown(qs::ShutdownHow::Both);
    EXPECT_EQ(r ? "" : qs::to_string(r.error()), c.shutdown_error);
    EXPECT_EQ(provider->shutdowns.load(), c.phase == StreamPhase::Establish ? 1 : 0);
    EXPECT_EQ(s->tunnel() == nullptr, c.phase == StreamPhase::Closed);
    auto set = s->set_connector(qs::ConnectorTcp{1, nullptr});
    if (c.phase == StreamPhase::Connecting) {
      EXPECT_TRUE(set.has_value());
      EXPECT_EQ(s->set_connector(qs::ConnectorNone{}).error().msg(), "stream connector exists");
    } else {
      EXPECT_EQ(set.error().msg(), "stream not connecting") << "refused, not a crash";
    }
  }
}

// Every move writes the line of its row, at its level, under the container's target.
TEST(StreamContainerTransitions, EachMoveWritesItsLogLine) {
  using quil_base::log::Level;
  auto p = udp_pair("logs");
  quil_base::log::ScopedCapture cap(Level::Info);
  auto accept = std::make_shared<FakeAccept>();
  auto c = new_stream(p.a, p.link, 1);
  c->enter_connecting({});
  ASSERT_TRUE(c->install_provider(std::make_shared<FakeProvider>(), 1, std::nullopt));
  c->break_with_error(quil_base::Error(ErrorCode::Failed, "send failed"), false, false);
  auto a = new_stream(p.a, p.link, 2);
  a->accept(IncreaseId(77), accept->factory(accept));
  ASSERT_TRUE(a->install_provider(std::make_shared<FakeProvider>(), 1, std::nullopt));
  auto x = new_stream(p.a, p.link, 3);
  x->enter_connecting({});
  ASSERT_TRUE(x->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "future has timed out")));
  auto y = new_stream(p.a, p.link, 4);
  y->accept(IncreaseId(78), accept->factory(accept));
  ASSERT_TRUE(y->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "future has timed out")));
  struct Line {
    StreamContainerPtr s;
    std::string text;
    Level level;
  };
  const std::vector<Line> lines = {
      {c, " initial=>connecting", Level::Info},
      {c, " connecting=>establish with FakeProvider", Level::Info},
      {c, " break with err err: (Failed, send failed, None)", Level::Error},
      {a, " initial=>accepting remote_id 77", Level::Info},
      {a, " accepting=>establish with provider FakeProvider", Level::Info},
      {x, " cancel connecting with error: err: (Timeout, future has timed out, None)", Level::Warn},
      {x, " connecting=>closed", Level::Info},
      {y, " accepting=>closed", Level::Info},
  };
  auto entries = cap.capture().entries();
  for (const auto& l : lines) {
    const auto want = l.s->to_string() + l.text;
    size_t n = 0;
    for (const auto& e : entries)
      if (e.message == want && e.level == l.level && e.target == "quil_zav::stream::container") n++;
    EXPECT_EQ(n, 1u) << want;
  }
}

// Cancelling marks the tunnel dead exactly for the connectors that used it, with their
// remote timestamp; accepting streams leave the manager (reserved) when cancelled.
TEST(StreamContainerTransitions, CancelMarksTheTunnelDeadPerConnector) {
  struct Case {
    std::string name;
    bool marks;
  };
  const std::vector<Case> cases = {{"None", false}, {"Builder", false}, {"Tcp", true}, {"Package", true},
                                   {"Reverse", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still: the first box is not resent, and an answer to it that
    // arrives after the connector is chosen carries the same time, so it does not count
    // as an update that mark_dead must (rightly) refuse to overrule.
    ScopedManualClock clock;
    auto p = udp_pair("cancel-" + c.name);
    const uint64_t ts = p.link->state().remote_timestamp;
    auto s = new_stream(p.a, p.link);
    s->enter_connecting({});
    qs::ConnectorState connector;
    if (c.name == "Builder") connector = qs::ConnectorBuilder{std::make_shared<SessionRec>(), std::make_shared<AckRec>()};
    if (c.name == "Tcp") connector = qs::ConnectorTcp{ts, nullptr};
    if (c.name == "Package") connector = qs::ConnectorPackage{ts, std::make_shared<SessionRec>()};
    if (c.name == "Reverse")
      connector = qs::ConnectorReverse{ts, std::make_shared<AckRec>(), endpoint("L4tcp127.0.0.1:1"), endpoint("L4tcp127.0.0.1:0")};
    s->set_connector(std::move(connector));
    EXPECT_EQ(s->connector_kind(), c.name);
    quil_base::log::ScopedCapture marks(quil_base::log::Level::Info);
    ASSERT_TRUE(s->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "future has timed out")));
    // The mark happens within the cancel; the line says so (a late packet from B may
    // bring the container back to active at once, rightly, so its state cannot tell).
    EXPECT_EQ(marks.capture().count(p.link->to_string() + " Active(" + std::to_string(ts) + ")=>Dead"), c.marks ? 1u : 0u)
        << p.link->state().to_string();
  }

  auto p = udp_pair("cancel-accept");
  auto accept = std::make_shared<FakeAccept>();
  auto s = stream_in(p, StreamPhase::Accepting, accept);
  p.a.streams->register_stream(s);
  EXPECT_EQ(p.a.streams->statistic(), "StreamCount: 1");
  ASSERT_TRUE(s->cancel_connecting_with(quil_base::Error(ErrorCode::AlreadyExists, "duplicate accepting stream")));
  EXPECT_EQ(p.a.streams->statistic(), "StreamCount: 0");
  EXPECT_EQ(p.a.streams->stream_of_id(IncreaseId(42)), s) << "kept in the reserved cache";
  EXPECT_TRUE(p.link->state().is_active());
}

// ---- first packages ----

TEST(StreamContainerFirstPackages, SynBytesAsWrittenByHand) {
  auto p = udp_pair("syn");
  auto s = new_stream(p.a, p.link, 42, 7, 80);
  s->enter_connecting(bytes("hi"));
  auto syn = s->syn_session_data();
  ASSERT_TRUE(syn.has_value());
  Bytes buf(256);
  MergeContext merge;
  PackageEncodeContext ctx{merge};
  auto rest = DynamicPackage::from(*syn).encode(buf, ctx, false);
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  buf.resize(buf.size() - rest->size());
  ASSERT_EQ(buf.size(), 43u);
  std::string send_time;
  for (int i = 7; i >= 0; --i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", unsigned((syn->send_time >> (8 * i)) & 0xff));
    send_time += b;
  }
  EXPECT_EQ(hex(buf), "40" "0044" + std::string(32, '0') + "0000002a" + send_time + "00000007" "0000002a" "0050" "6869");

  // The other first packages: the SYN-ACK (flags 12) and the TcpSynConnection carry the
  // same ids; none of them exists in a state that has no use for it.
  auto accept = std::make_shared<FakeAccept>();
  auto acc = stream_in(p, StreamPhase::Accepting, accept);
  auto syn_ack = acc->syn_ack_session_data(bytes("ok"));
  ASSERT_TRUE(syn_ack.has_value());
  EXPECT_EQ(syn_ack->flags, 12);
  EXPECT_EQ(syn_ack->session_id, IncreaseId(77));
  EXPECT_EQ(syn_ack->to_session_id, IncreaseId(77));
  EXPECT_EQ(syn_ack->syn_info->from_session_id, IncreaseId(42));
  EXPECT_EQ(syn_ack->syn_info->to_vport, 0);
  EXPECT_EQ(syn_ack->payload.data, bytes("ok"));
  auto tcp_syn = s->syn_tcp_connection();
  ASSERT_TRUE(tcp_syn.has_value());
  EXPECT_EQ(tcp_syn->sequence, TempSeq(7));
  EXPECT_EQ(tcp_syn->to_vport, 80);
  EXPECT_EQ(tcp_syn->from_session_id, IncreaseId(42));
  EXPECT_EQ(tcp_syn->to_device_id, p.b->id());
  EXPECT_EQ(tcp_syn->from_device_desc.id(), p.a->id());
  EXPECT_FALSE(tcp_syn->reverse_endpoint.has_value());
  EXPECT_EQ(tcp_syn->payload.data, bytes("hi"));
  auto ack = acc->ack_tcp_connection(bytes("ok"));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->to_session_id, IncreaseId(77));
  EXPECT_EQ(ack->result, 0);
  EXPECT_EQ(ack->to_device_desc.id(), p.a->id());

  for (auto phase : {StreamPhase::Initial, StreamPhase::Establish, StreamPhase::Closed}) {
    SCOPED_TRACE(std::string(qs::to_string(phase)));
    auto other = stream_in(p, phase, accept);
    EXPECT_FALSE(other->syn_session_data());
    EXPECT_FALSE(other->syn_tcp_connection());
    EXPECT_FALSE(other->syn_ack_session_data({}));
    EXPECT_FALSE(other->ack_tcp_connection({}));
  }
  EXPECT_FALSE(acc->syn_session_data());
  EXPECT_FALSE(s->syn_ack_session_data({}));
}

// ---- package routing ----

SessionData session_kind(const std::string& kind) {
  SessionData pkg;
  pkg.session_id = IncreaseId(42);
  if (kind != "data") pkg.syn_info = protocol::SessionSynInfo{TempSeq(7), IncreaseId(77), 80};
  pkg.flags = kind == "syn" ? SessionData::kSyn : kind == "syn-ack" ? (SessionData::kSyn | SessionData::kAck) : 0;
  return pkg;
}

// Which handler a SessionData reaches in each state, and what the others get.
TEST(StreamContainerRouting, SessionDataPerStateAndKind) {
  auto p = udp_pair("route");
  struct Case {
    std::string state;
    std::string kind;
    std::string expect;  // "accept", "connector", "provider", "handled", or an error text
  };
  const std::vector<Case> cases = {
      {"initial", "syn", "syn session data on error state"},
      {"initial", "syn-ack", "syn session data on error state"},
      {"initial", "data", "handled"},
      {"connecting-none", "syn", "syn session data on error state"},
      {"connecting-none", "syn-ack", "syn ack session data on error state"},
      {"connecting-none", "data", "handled"},
      {"connecting-package", "syn-ack", "connector"},
      {"connecting-builder", "syn-ack", "connector"},
      {"connecting-tcp", "syn-ack", "syn ack session data on error state"},
      {"accepting", "syn", "accept"},
      {"accepting", "syn-ack", "syn ack session data on error state"},
      {"accepting", "data", "accept"},
      {"establish-tcp", "syn", "syn session data on error state"},
      {"establish-tcp", "syn-ack", "clone handler failed"},
      {"establish-tcp", "data", "handled"},
      {"establish-package", "syn-ack", "provider"},
      {"establish-package", "data", "provider"},
      {"closed", "syn", "syn session data on error state"},
      {"closed", "syn-ack", "syn session data on error state"},
      {"closed", "data", "handled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.kind);
    auto accept = std::make_shared<FakeAccept>();
    auto connector = std::make_shared<SessionRec>();
    auto provider = std::make_shared<FakeProvider>();
    auto provider_handler = std::make_shared<SessionRec>();
    StreamContainerPtr s;
    if (c.state == "initial") s = stream_in(p, StreamPhase::Initial, accept);
    if (c.state == "accepting") s = stream_in(p, StreamPhase::Accepting, accept);
    if (c.state == "closed") s = stream_in(p, StreamPhase::Closed, accept);
    if (c.state.starts_with("connecting")) {
      s = stream_in(p, StreamPhase::Connecting, accept);
      if (c.state == "connecting-package") s->set_connector(qs::ConnectorPackage{1, connector});
      if (c.state == "connecting-builder") s->set_connector(qs::ConnectorBuilder{connector, std::make_shared<AckRec>()});
      if (c.state == "connecting-tcp") s->set_connector(qs::ConnectorTcp{1, nullptr});
    }
    if (c.state.starts_with("establish")) {
      if (c.state == "establish-package") provider->package_handler = provider_handler;
      s = stream_in(p, StreamPhase::Establish, accept, provider);
    }
    const auto before = s->phase();
    auto r = s->on_session_data(session_kind(c.kind));
    std::string got;
    if (!r)
      got = error_text(r.error());
    else if (accept->session->calls)
      got = "accept";
    else if (connector->calls)
      got = "connector";
    else if (provider_handler->calls)
      got = "provider";
    else
      got = "handled";
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(s->phase(), before) << "routing never moves the stream";
    EXPECT_EQ(accept->session->calls + connector->calls + provider_handler->calls, got.find(' ') == std::string::npos &&
                                                                                      got != "handled"
                                                                                  ? 1
                                                                                  : 0);
  }
}

// A loopback connection whose server end is an accepted stream connection; the client
// end reads what the stream sends on it.
struct AcceptedConnection {
  asio::io_context io;
  std::shared_ptr<asio::ip::tcp::socket> server;
  std::shared_ptr<asio::ip::tcp::socket> client;
  std::shared_ptr<quil_zav::interface::AcceptInterface> iface;
  quil_zav::protocol::SessionKey key;

  AcceptedConnection(TestStack& local, TestStack& remote) {
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client = std::make_shared<asio::ip::tcp::socket>(io);
    client->connect(acc.local_endpoint());
    server = std::make_shared<asio::ip::tcp::socket>(local.io);
    asio::ip::tcp::socket accepted = acc.accept();
    server->assign(asio::ip::tcp::v4(), accepted.release());
    key = local.keystore().create_key(remote.device(), true).value().key;
    iface = std::make_shared<quil_zav::interface::AcceptInterface>(
        server, endpoint("L4tcp127.0.0.1:" + std::to_string(server->local_endpoint().port())),
        endpoint("L4tcp127.0.0.1:" + std::to_string(server->remote_endpoint().port())), remote.id(), key);
  }
  // The first box the stream wrote, as the remote's PackageInterface reads it.
  std::optional<PackageBox> read_box(TestStack& remote) {
    auto in = std::make_shared<quil_zav::interface::PackageInterface>(client, iface->remote(), iface->local(),
                                                                       remote.id(), key);
    auto fut = asio::co_spawn(io, read_one(in), asio::use_future);
    io.restart();
    io.run_for(3s);
    if (fut.wait_for(0s) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
  static asio::awaitable<std::optional<PackageBox>> read_one(
      std::shared_ptr<quil_zav::interface::PackageInterface> in) {
    Bytes buf(4096);
    auto op = in->receive_package(buf);
    auto frame = co_await std::move(op);
    if (!frame || !std::holds_alternative<PackageBox>(*frame)) co_return std::nullopt;
    co_return std::get<PackageBox>(std::move(*frame));
  }
};

TcpAckConnection tcp_ack(const TestStack& from) {
  return TcpAckConnection{TempSeq(7), IncreaseId(42), 0, from.shared_device(), {}};
}

// A TcpAckConnection goes to the builder or to the reverse action that expects the
// connection's local endpoint; everything else is refused on the connection with a
// TcpAckAckConnection of result 1, and the handler returns the error.
TEST(StreamContainerRouting, TcpAckConnectionIsTakenOrRefused) {
  auto p = udp_pair("ack");
  struct Case {
    std::string state;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"builder", "taken"},
      {"reverse-match", "taken"},
      {"reverse-other", "tcp ack connection on error state"},
      {"builder-rejects", "not ours"},
      {"accepting", "tcp ack connection on error state"},
      {"establish", "tcp ack connection on error state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    AcceptedConnection conn(*p.a, *p.b);
    auto accept = std::make_shared<FakeAccept>();
    auto handler = std::make_shared<AckRec>();
    StreamContainerPtr s;
    if (c.state == "accepting") {
      s = stream_in(p, StreamPhase::Accepting, accept);
    } else if (c.state == "establish") {
      s = stream_in(p, StreamPhase::Establish, accept);
    } else {
      s = stream_in(p, StreamPhase::Connecting, accept);
      if (c.state == "builder-rejects") handler->result = quil_base::err(ErrorCode::InvalidInput, "not ours");
      if (c.state.starts_with("builder")) s->set_connector(qs::ConnectorBuilder{std::make_shared<SessionRec>(), handler});
      if (c.state.starts_with("reverse")) {
        // Set field by field: g++ 12 -O2 took the handler of a braced temporary, on the
        // path where a later member's construction throws, for uninitialized.
        qs::ConnectorReverse reverse;
        reverse.remote_timestamp = 1;
        reverse.action = handler;
        reverse.local = c.state == "reverse-match" ? conn.iface->local() : endpoint("L4tcp127.0.0.1:1");
        reverse.remote = endpoint("L4tcp127.0.0.1:0");
        s->set_connector(std::move(reverse));
      }
    }
    auto r = s->on_tcp_ack_connection(tcp_ack(*p.b), conn.iface);
    EXPECT_EQ(r ? "taken" : error_text(r.error()), c.expect);
    EXPECT_EQ(handler->with_iface.load(), c.state == "builder" || c.state == "reverse-match" || c.state == "builder-rejects");
    if (r) continue;
    auto box = conn.read_box(*p.b);
    ASSERT_TRUE(box.has_value()) << "refused on the connection";
    ASSERT_EQ(box->packages().size(), 1u);
    ASSERT_TRUE(box->packages()[0].is<TcpAckAckConnection>());
    EXPECT_EQ(box->packages()[0].as_ref<TcpAckAckConnection>().result, 1);
    EXPECT_EQ(box->packages()[0].as_ref<TcpAckAckConnection>().sequence, TempSeq(7));
  }
}

TEST(StreamContainerRouting, TcpSynConnectionsOnlyReachAnAcceptingStream) {
  auto p = udp_pair("syn-conn");
  AcceptedConnection conn(*p.a, *p.b);
  TcpSynConnection pkg{TempSeq(7), 0, 80, IncreaseId(77), p.a->id(), p.b->shared_device(),
                       std::vector<Endpoint>{endpoint("L4tcp127.0.0.1:9")}, {}};
  for (auto phase : {StreamPhase::Initial, StreamPhase::Connecting, StreamPhase::Establish, StreamPhase::Closed,
                     StreamPhase::Accepting}) {
    SCOPED_TRACE(std::string(qs::to_string(phase)));
    auto accept = std::make_shared<FakeAccept>();
    auto s = stream_in(p, phase, accept);
    auto on_conn = s->on_tcp_syn_connection(pkg, conn.iface);
    auto reverse = s->on_reverse_tcp_syn_connection(pkg);
    if (phase == StreamPhase::Accepting) {
      EXPECT_TRUE(on_conn.has_value());
      EXPECT_TRUE(reverse.has_value());
      EXPECT_EQ(accept->syn->calls.load(), 2);
      EXPECT_EQ(accept->syn->with_iface.load(), 1) << "the reverse request comes without connection";
    } else {
      ASSERT_FALSE(on_conn.has_value());
      ASSERT_FALSE(reverse.has_value());
      EXPECT_EQ(on_conn.error().msg(), "tcp syn connection on error state");
      EXPECT_EQ(reverse.error().msg(), "tcp syn connection on error state");
      EXPECT_EQ(accept->syn->calls.load(), 0);
    }
  }
}

// ---- reverse connector ----

// The reverse TcpSynConnection goes out at once, then again once per
// reverse_resend_interval of the manual clock while the action waits for the remote, and
// stops once the stream is Closed; the task ends when the action leaves its first state.
TEST(StreamContainerReverse, ResendsOnTheManualClockUntilTheStreamCloses) {
  ScopedManualClock clock;
  auto p = udp_pair("reverse");
  p.b->set_streams(p.b->stream_recorder);
  auto tcp_syn_count = [&] {
    std::lock_guard l(p.b->stream_recorder->mu);
    return p.b->stream_recorder->tcp_syn.size();
  };
  auto s = new_stream(p.a, p.link);
  s->enter_connecting(bytes("q"));
  auto syn = s->syn_tcp_connection().value();
  syn.reverse_endpoint = std::vector<Endpoint>{*p.a->tcp_endpoint()};
  auto action = std::make_shared<FakeAction>();
  auto done = p.a->spawn(qs::ReverseProvider::wait_reverse_action(s, action, syn));
  for (size_t n = 1; n <= 3; ++n) {
    // Advance only once the n-th wait runs (its deadline is set), and see its resend.
    ASSERT_TRUE(eventually([&] { return action->waits.load() == n; })) << n;
    ASSERT_TRUE(eventually([&] { return tcp_syn_count() >= n; })) << n;
    EXPECT_EQ(tcp_syn_count(), n) << "no wait before the first request";
    clock->advance(100ms);
    ASSERT_TRUE(eventually([&] { return tcp_syn_count() >= n + 1; })) << n;
    EXPECT_EQ(tcp_syn_count(), n + 1);
  }
  ASSERT_TRUE(eventually([&] { return action->waits.load() == 4; }));
  ASSERT_TRUE(s->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "future has timed out")));
  clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return action->waits.load() == 5; })) << "the loop goes on waiting";
  clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return action->waits.load() == 6; }));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "still waits for the action";
  action->cell.close();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(tcp_syn_count(), 4u) << "nothing resent once Closed";
  EXPECT_EQ(action->continued.load(), 0);
}

// A pre-established action is continued: its error cancels the stream; its `ProviderSpec` goes to
// establish_with, where a package `ProviderSpec` builds a package stream over the default UDP
// tunnel (the peer's id from the ProviderSpec, the answer kept). Over a TCP tunnel the same ProviderSpec fails
// with the tunnel container's error and leaves the stream as it was.
TEST(StreamContainerReverse, ContinuesAPreEstablishedAction) {
  auto p = udp_pair("continue");
  struct Case {
    bool fails;
    StreamPhase after;
  };
  for (const auto& c : {Case{true, StreamPhase::Closed}, Case{false, StreamPhase::Establish}}) {
    auto s = new_stream(p.a, p.link);
    s->enter_connecting({});
    auto action = std::make_shared<FakeAction>();
    if (c.fails) action->spec = quil_base::err(ErrorCode::Failed, "remote rejected");
    ASSERT_FALSE(action->cell.pre_establish(1).has_value());
    auto done = p.a->spawn(qs::ReverseProvider::wait_reverse_action(s, action, s->syn_tcp_connection().value()));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(action->continued.load(), 1);
    EXPECT_EQ(s->phase(), c.after);
    if (c.after == StreamPhase::Establish) {
      auto ps = std::dynamic_pointer_cast<quil_zav::stream::package::PackageStream>(s->provider());
      ASSERT_TRUE(ps) << (s->provider() ? s->provider()->to_string() : "no provider");
      EXPECT_EQ(ps->remote_id(), IncreaseId(5));
    }
    (void)s->shutdown(qs::ShutdownHow::Both);
  }

  auto s = new_stream(p.a, p.link, 43, 8);
  s->enter_connecting({});
  auto r = p.a.await(s->establish_with(qs::ProviderSpec::package(IncreaseId(6), bytes("answer"))));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().to_string();
  EXPECT_EQ(s->phase(), StreamPhase::Establish);
  EXPECT_TRUE(s->has_answer());
  auto ps = std::dynamic_pointer_cast<quil_zav::stream::package::PackageStream>(s->provider());
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->to_string(), "PackageStream{stream:" + s->to_string() + ", remote_id:6}");
  EXPECT_EQ(ps->remote_endpoint(), *p.b->udp_endpoint());
  (void)s->shutdown(qs::ShutdownHow::Both);

  // Over a TCP tunnel the package stream has no UDP tunnel to send on.
  auto ta = StreamStack::open("continue-tcp-a");
  auto tb = StreamStack::open("continue-tcp-b");
  auto tcp = connect_tcp(ta, tb);
  ASSERT_TRUE(tcp.has_value());
  auto t = new_stream(ta, tcp->from_container);
  t->enter_connecting({});
  r = ta.await(t->establish_with(qs::ProviderSpec::package(IncreaseId(5), bytes("answer"))));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().msg(), "default tunnel not udp");
  EXPECT_EQ(t->phase(), StreamPhase::Connecting);
  EXPECT_FALSE(t->has_answer());

  ASSERT_TRUE(t->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "t")));
  r = ta.await(t->establish_with(qs::ProviderSpec::package(IncreaseId(5))));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().msg(), "tunnel not active");
}

// The route decides the connector: packages over UDP, a dial over a TCP tunnel with the
// remote's port, and a request to connect back over an accepted one (remote port 0).
TEST(StreamContainerReverse, SelectProviderPerRoute) {
  auto a = StreamStack::open("select-a");
  auto b = StreamStack::open("select-b");
  auto link = connect_tcp(a, b);
  ASSERT_TRUE(link.has_value());
  ASSERT_NE(link->dialled->remote().port(), 0);
  ASSERT_EQ(link->accepted->remote().port(), 0);
  struct Case {
    std::string name;
    StreamStack* stack;
    const TunnelGuard* container;
    qs::StreamRoute route;
    std::string kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"package", &a, &link->from_container, qs::StreamRoute{qs::StreamRoute::Package{5}}, "Package",
       "PackageProvider:{remote_timestamp:5}"},
      {"dialled", &a, &link->from_container, qs::StreamRoute{qs::StreamRoute::Tcp{6, link->dialled}}, "Tcp",
       "TcpProvider:{tunnel:" + link->dialled->to_string() + ", remote_timestamp:6}"},
      {"accepted", &b, &*link->to_container, qs::StreamRoute{qs::StreamRoute::Tcp{7, link->accepted}}, "Reverse",
       "ReverseProvider:{local\xEF\xBC\x9A" + link->accepted->local().to_string() + ", remote_timestamp:7}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = new_stream(*c.stack, *c.container);
    s->enter_connecting({});
    auto selected = qs::select_provider(s, c.route);
    EXPECT_EQ(qs::connector_name(selected.state), c.kind);
    EXPECT_EQ(selected.connector->to_string(), c.text);
    if (auto* r = std::get_if<qs::ConnectorReverse>(&selected.state)) {
      EXPECT_EQ(r->local, link->accepted->local());
      EXPECT_EQ(r->remote_timestamp, 7u);
    }
    s->set_connector(std::move(selected.state));
    EXPECT_EQ(s->connector_kind(), c.kind);
    ASSERT_TRUE(s->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "t")));
  }
}

// The reverse endpoints come from the local TCP listeners: one entry per listener.
TEST(StreamContainerReverse, ReverseEndpointsOnePerListener) {
  TestStack::Options two;
  two.endpoints = {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0", "L4tcp127.0.0.1:0"};
  auto a = TestStack::open("rev-eps", two);
  auto local = endpoint("L4tcp127.0.0.1:4000");
  auto eps = qs::ReverseProvider::reverse_endpoints(*a->listener, local);
  EXPECT_EQ(eps, (std::vector<Endpoint>{local, local})) << "no outer endpoint known: the expected local twice";
  EXPECT_EQ(qs::ReverseProvider(1, nullptr, local, endpoint("L4tcp127.0.0.1:0")).to_string(),
            "ReverseProvider:{local\xEF\xBC\x9AL4tcp127.0.0.1:4000, remote_timestamp:1}");
}

// ---- accept side ----

// An accepting stream not established within stream_connect_timeout is cancelled.
TEST(StreamContainerAccept, TimerCancelsAtTheConnectTimeout) {
  ScopedManualClock clock;
  auto p = udp_pair("timer");
  auto accept = std::make_shared<FakeAccept>();
  auto s = stream_in(p, StreamPhase::Accepting, accept);
  p.a.drain();  // its timer has started
  ASSERT_TRUE(clock->wait_deadline(5s));
  ASSERT_TRUE(clock->advance_and_wake(4900ms));
  ASSERT_TRUE(clock->wait_deadline(100ms));  // the timer still waits
  EXPECT_EQ(s->phase(), StreamPhase::Accepting) << "not before 5 s";
  ASSERT_TRUE(clock->advance_and_wake(100ms));
  ASSERT_TRUE(eventually([&] { return s->phase() == StreamPhase::Closed; }, kEventLimit));

  // Established in time: the timer does nothing later.
  auto t = stream_in(p, StreamPhase::Accepting, accept);
  ASSERT_TRUE(t->install_provider(std::make_shared<FakeProvider>(), 1, bytes("dropped")).has_value());
  EXPECT_FALSE(t->has_answer()) << "an accepting stream keeps no answer";
  p.a.drain();
  ASSERT_TRUE(advance_when_waited(*clock, 5s));  // its timer wakes, finds it established
  ASSERT_TRUE(clock->advance_and_wake(1s));
  p.a.drain();
  EXPECT_EQ(t->phase(), StreamPhase::Establish);
}

TEST(StreamContainerAccept, ConfirmCallsTheBuilderThenWaitsForEstablishment) {
  auto p = udp_pair("confirm");
  auto accept = std::make_shared<FakeAccept>();
  auto s = stream_in(p, StreamPhase::Accepting, accept);
  auto fut = p.a->spawn(s->confirm(bytes("yes")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(accept->mu);
    return accept->answers.size() == 1;
  }));
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout) << "waits for establishment";
  EXPECT_TRUE(s->confirmed());
  auto provider = std::make_shared<FakeProvider>();
  ASSERT_TRUE(s->install_provider(provider, 1, std::nullopt).has_value());
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fut.get().has_value());
  EXPECT_EQ(provider->starts.load(), 1);

  // A second confirm, and confirms in other states.
  auto again = p.a.await(s->confirm({}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->error().msg(), "confirm on error state");
  auto refused = std::make_shared<FakeAccept>();
  refused->confirm_result = quil_base::err(ErrorCode::ErrorState, "stream has confirmed");
  auto r = stream_in(p, StreamPhase::Accepting, refused);
  auto res = p.a.await(r->confirm({}));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->error().msg(), "stream has confirmed");
  EXPECT_FALSE(r->confirmed());
  auto c = stream_in(p, StreamPhase::Connecting, accept);
  res = p.a.await(c->confirm({}));
  EXPECT_EQ(res->error().msg(), "confirm on error state");
}

// Waiters see Establish with the provider already started; a connecting stream keeps
// its answer for the first reads.
TEST(StreamContainerAccept, WaitersWakeAfterTheProviderStarted) {
  auto p = udp_pair("wake");
  auto accept = std::make_shared<FakeAccept>();
  auto s = stream_in(p, StreamPhase::Connecting, accept);
  auto provider = std::make_shared<FakeProvider>();
  std::vector<std::future<quil_base::Result<void>>> waits;
  for (int i = 0; i < 3; ++i) waits.push_back(p.a->spawn(s->wait_establish()));
  p.a.drain();  // the three wait
  ASSERT_TRUE(s->install_provider(provider, 1, bytes("answer")).has_value());
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(w.get().has_value());
  }
  EXPECT_EQ(provider->starts.load(), 1);
  EXPECT_TRUE(s->has_answer());

  auto closed = stream_in(p, StreamPhase::Connecting, accept);
  auto w = p.a->spawn(closed->wait_establish());
  p.a.drain();
  ASSERT_TRUE(closed->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "t")));
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(w.get().error().msg(), "stream not established");
}

}  // namespace

namespace {

// The stream group is refused with the name of its first bad field.
TEST(StreamConfigCheck, RefusesWithTheFieldName) {
  struct Case {
    std::string name;
    std::function<void(StreamConfig&)> change;
    std::string error;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"defaults", [](StreamConfig&) {}, ""},
      {"backlog 0", [](StreamConfig& c) { c.listen_backlog = 0; }, "stream.listen_backlog must be above 0"},
      {"backlog 1", [](StreamConfig& c) { c.listen_backlog = 1; }, ""},
      {"max_record 0", [](StreamConfig& c) { c.max_record = 0; }, "stream.max_record must be in 1..65519"},
      {"max_record 65520", [](StreamConfig& c) { c.max_record = 65520; }, "stream.max_record must be in 1..65519"},
      {"max_record 65519",
       [](StreamConfig& c) {
         c.max_record = 65519;
         c.min_record = 1;
       },
       ""},
      {"min above max", [](StreamConfig& c) { c.min_record = 2049; },
       "stream.min_record must not be above max_record"},
      {"no connect timeout", [](StreamConfig& c) { c.stream_connect_timeout = 0ms; },
       "stream.stream_connect_timeout must be above 0"},
      {"drain ratio", [](StreamConfig& c) { c.drain_ratio = 0; }, "stream.drain_ratio must be in (0, 1]"},
      {"reserved cap", [](StreamConfig& c) { c.max_reserved_streams = 0; },
       "stream.max_reserved_streams must be above 0"},
  };
  for (const auto& c : cases) {
    StreamConfig cfg;
    c.change(cfg);
    auto r = cfg.validate();
    EXPECT_EQ(r ? "" : r.error().msg(), c.error) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
    }
  }
}

}  // namespace

}  // namespace stream_container_test
