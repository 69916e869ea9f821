// Two in-process stacks on 127.0.0.1 over an active TCP tunnel: a stream connected,
// listened for and confirmed on vport 80, 64 MiB of random bytes each way (SHA-256 of
// what was sent equals that of what arrived), then no connection of the stream left in
// `ss -tn`, "StreamCount: 0" on both sides, and the reserved caches emptied once the
// retain time passed on the manual clock. The dialling side runs the TCP provider; the
// side that only has the accepted tunnel (remote port 0) asks the other to connect back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "quil_base/base/clock.h"
#include "quil_testing/eventually.h"
#include "stream_support.h"

namespace stream_stacks_test {

namespace {
using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace stream_test;
using namespace tunnel_test;
using zav_test::Bytes;
using namespace std::chrono_literals;

constexpr size_t kTransfer = size_t(64) << 20;

// Lines of `ss -tn` naming both ports (TIME-WAIT leaves no socket behind and is skipped).
std::vector<std::string> ss_lines(uint16_t p1, uint16_t p2) {
  std::vector<std::string> out;
  FILE* f = popen("ss -tnH", "r");
  if (!f) {
    ADD_FAILURE() << "ss not runnable";
    return out;
  }
  char line[512];
  const std::string a = ":" + std::to_string(p1) + " ", b = ":" + std::to_string(p2) + " ";
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    l.push_back(' ');
    if (l.find("TIME-WAIT") != std::string::npos) continue;
    for (auto& c : l)
      if (c == '\t' || c == '\n') c = ' ';
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) out.push_back(l);
  }
  pclose(f);
  return out;
}

// Waits for `f` while the manual clock moves in steps of `step` (the resend loops wait
// on it), each once the process is quiet; at most `steps` steps.
template <class T>
bool wait_stepping(std::future<T>& f, quil_base::base::ScopedManualClock& clock, std::chrono::milliseconds step,
                   int steps) {
  return SettledClock{*clock, step, steps}.wait(f);
}

// `from` connects to vport 80 of `to` with a question; `to` takes it from its listener
// and confirms it with an answer; both ends check what the other sent first.
std::optional<Established> establish(StreamStack& from, StreamStack& to, const StreamListenerGuard& listener,
                                     quil_base::base::ScopedManualClock& clock) {
  auto connecting = from.connect_async(to, 80, bytes("question"));
  // 10 ms steps: well inside the 5 s connect limit even if every step were needed.
  auto incoming = to->spawn(listener->next_pre_accepted());
  if (!wait_stepping(incoming, clock, 10ms, 300)) {
    ADD_FAILURE() << "no stream reached the listener";
    return std::nullopt;
  }
  auto pre = incoming.get();
  if (!pre) {
    ADD_FAILURE() << "listener ended";
    return std::nullopt;
  }
  EXPECT_EQ(pre->question, bytes("question"));
  EXPECT_EQ(pre->stream.stream()->phase(), StreamPhase::Accepting);
  auto confirmed = to->spawn(pre->stream.stream()->confirm(bytes("answer")));
  if (!wait_stepping(connecting, clock, 10ms, 300)) {
    ADD_FAILURE() << "connect did not finish";
    return std::nullopt;
  }
  EXPECT_EQ(confirmed.wait_for(kEventLimit), std::future_status::ready);
  auto c = confirmed.get();
  EXPECT_TRUE(c) << c.error().to_string();
  // The first read gives the answer that came with establishment.
  auto guard = connected_with_answer(from, connecting, "answer");
  if (!guard) return std::nullopt;
  return Established{std::move(*guard), std::move(pre->stream)};
}

// 64 MiB each way at once; SHA-256 of what was sent equals that of what arrived.
void exchange(StreamStack& x, const StreamGuard& gx, StreamStack& y, const StreamGuard& gy) {
  const auto xy = std::make_shared<const Bytes>(random_bytes(kTransfer, 1));
  const auto yx = std::make_shared<const Bytes>(random_bytes(kTransfer, 2));
  auto sent_xy = x->spawn(send_all(gx, xy));
  auto sent_yx = y->spawn(send_all(gy, yx));
  auto recv_xy = y->spawn(receive_hash(gy, kTransfer));
  auto recv_yx = x->spawn(receive_hash(gx, kTransfer));
  for (auto* f : {&sent_xy, &sent_yx, &recv_xy, &recv_yx})
    ASSERT_EQ(f->wait_for(600s), std::future_status::ready) << "transfer stalled";
  EXPECT_EQ(sent_xy.get(), "ok");
  EXPECT_EQ(sent_yx.get(), "ok");
  EXPECT_EQ(recv_xy.get(), sha256sum(*xy));
  EXPECT_EQ(recv_yx.get(), sha256sum(*yx));
}

// Closes both ends and checks nothing of the stream is left.
void close_and_check(Established& e, StreamStack& x, StreamStack& y) {
  auto provider = e.connector.stream()->provider();
  ASSERT_TRUE(provider);
  const uint16_t lport = provider->local_endpoint().port(), rport = provider->remote_endpoint().port();
  EXPECT_EQ(ss_lines(lport, rport).size(), 2u) << "both ends of the stream's connection while it runs";
  auto cs = e.connector.stream(), as = e.acceptor.stream();
  e = Established{};
  EXPECT_TRUE(eventually([&] { return cs->phase() == StreamPhase::Closed && as->phase() == StreamPhase::Closed; }))
      << to_string(cs->phase()) << " " << to_string(as->phase());
  EXPECT_TRUE(eventually([&] { return x.streams->statistic() == "StreamCount: 0"; })) << x.streams->statistic();
  EXPECT_TRUE(eventually([&] { return y.streams->statistic() == "StreamCount: 0"; })) << y.streams->statistic();
  EXPECT_TRUE(eventually([&] { return ss_lines(lport, rport).empty(); }))
      << "left in ss -tn: " << (ss_lines(lport, rport).empty() ? "" : ss_lines(lport, rport)[0]);
}

// The retain time passes in steps, each once the process is quiet, so the tunnels'
// pings keep up with the clock.
void pass_retain_time(quil_base::base::ScopedManualClock& clock) {
  ASSERT_TRUE((SettledClock{*clock, 1s}.pass(61s)));
}

TEST(StreamStacks, TcpProviderCarries64MiBEachWay) {
  quil_base::base::ScopedManualClock clock;
  auto a = StreamStack::open("stacks-tcp-a");
  auto b = StreamStack::open("stacks-tcp-b");
  auto link = connect_tcp(a, b);
  ASSERT_TRUE(link);
  auto listener = b.streams->listen(80).value();
  auto e = establish(a, b, listener, clock);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->connector.stream()->provider()->remote_endpoint().port(), b->tcp_endpoint()->port())
      << "the dialling side connected to the listener";
  exchange(a, e->connector, b, e->acceptor);
  close_and_check(*e, a, b);

  // A stream nobody confirms: the acceptor cancels it when its guard goes (its
  // connection closes, so the connector fails at once, or at the latest at its connect
  // limit); both ends stay reserved until the retain time has passed.
  auto unanswered = a.connect_async(b, 80);
  {
    auto pre = next_incoming(b, listener);
    ASSERT_TRUE(pre);
  }
  ASSERT_TRUE(follow_deadlines_until_ready(*clock, unanswered));
  auto r = unanswered.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(a.streams->statistic(), "StreamCount: 0");
  EXPECT_TRUE(eventually([&] { return b.streams->statistic() == "StreamCount: 0"; }));
  EXPECT_EQ(a.streams->reserved_count(), std::make_pair(size_t(1), size_t(0))) << "the failed connect is reserved";
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(1), size_t(1))) << "so is the cancelled acceptor";
  pass_retain_time(clock);
  EXPECT_EQ(a.streams->reserved_count(), std::make_pair(size_t(0), size_t(0)));
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(0), size_t(0)));
}

TEST(StreamStacks, ReverseProviderCarries64MiBEachWay) {
  quil_base::base::ScopedManualClock clock;
  auto a = StreamStack::open("stacks-rev-a");
  auto b = StreamStack::open("stacks-rev-b");
  auto link = connect_tcp(a, b);
  ASSERT_TRUE(link);
  // B only has the tunnel A dialled (remote port 0): it asks A to connect back.
  auto listener = a.streams->listen(80).value();
  auto e = establish(b, a, listener, clock);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->connector.stream()->provider()->local_endpoint().port(), b->tcp_endpoint()->port())
      << "the connection came in on B's listener";
  exchange(b, e->connector, a, e->acceptor);
  close_and_check(*e, b, a);
  pass_retain_time(clock);
  EXPECT_EQ(a.streams->reserved_count(), std::make_pair(size_t(0), size_t(0)));
  EXPECT_EQ(b.streams->reserved_count(), std::make_pair(size_t(0), size_t(0)));
}

}  // namespace

}  // namespace stream_stacks_test
