// Stream listeners: one per vport, the bounded backlog (a full backlog drops the new
// stream, which is then cancelled), the incoming sequence (pending until a push, ended
// by the stop; what is queued is taken without a turn of the executor), stop by the last
// guard, and the config check that refuses a backlog of 0.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "stream_support.h"

namespace stream_listener_test {

namespace {
using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace stream_test;
using namespace tunnel_test;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::log::Level;
using qs::ListenerState;

qs::AcceptBuilderFactory plain_factory() {
  return [](const StreamContainerPtr& s, const std::shared_ptr<TunnelContainer>&) {
    qs::AcceptingBuilder b;
    b.confirm = [](std::span<const uint8_t>) { return quil_base::Result<void>{}; };
    b.builder = std::make_shared<FakeBuilder>(BuilderKind::AcceptStream, s->sequence());
    return b;
  };
}

class Listener : public ::testing::Test {
 protected:
  void open(uint64_t backlog = 100) {
    StreamStack::Options o;
    o.stream.listen_backlog = backlog;
    o.stack.recycle = false;
    b = StreamStack::open("listen-b", o);
    b.streams->set_accept_builder_factory(plain_factory());
    peer = std::make_unique<SilentPeer>(SilentPeer::make("listen-peer"));
    container = b->manager->create_container(peer->shared);
  }
  StreamContainerPtr push(uint32_t seq, std::string_view question) {
    return b.streams->accept_stream(*container, 80, TempSeq(seq), IncreaseId(seq), bytes(question));
  }

  // Accepting streams would time out after 5 s: the clock stands still here.
  quil_base::base::ScopedManualClock clock;
  StreamStack b;
  std::unique_ptr<SilentPeer> peer;
  std::optional<TunnelGuard> container;
};

TEST_F(Listener, OneListenerPerVport) {
  open();
  quil_base::log::ScopedCapture cap(Level::Error);
  std::optional<StreamListenerGuard> first = b.streams->listen(80).value();
  auto second = b.streams->listen(80);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(second.error().msg(), "port is listening");
  EXPECT_EQ(cap.capture().count(" listen on 80 failed for "), 1u);
  EXPECT_TRUE(b.streams->listen(81)) << "another vport";

  auto old = (*first)->shared_from_this();
  first.reset();
  EXPECT_EQ(old->state(), ListenerState::Stopped);
  auto again = b.streams->listen(80);
  ASSERT_TRUE(again) << "the stopped listener unregistered its vport";
  // A late unregistration of the old listener leaves its successor alone.
  b.streams->remove_listener(*old);
  EXPECT_FALSE(b.streams->listen(80));
}

TEST_F(Listener, FullBacklogDropsTheNewStream) {
  struct Case {
    uint64_t backlog;
    size_t pushes;
    size_t delivered;
  };
  for (const auto& cs : std::vector<Case>{{1, 2, 1}, {2, 3, 2}, {3, 3, 3}}) {
    SCOPED_TRACE("backlog " + std::to_string(cs.backlog));
    open(cs.backlog);
    quil_base::log::ScopedCapture cap(Level::Debug);
    auto listener = b.streams->listen(80).value();
    EXPECT_EQ(listener->backlog(), cs.backlog);
    std::vector<StreamContainerPtr> streams;
    for (size_t i = 0; i < cs.pushes; ++i) streams.push_back(push(uint32_t(i + 1), "q" + std::to_string(i + 1)));
    const size_t dropped = cs.pushes - cs.delivered;
    ASSERT_TRUE(eventually([&] {
      return cap.capture().count(" push new pre accepted stream") == cs.delivered &&
             cap.capture().count(" backlog full") == dropped;
    }));
    // A dropped stream loses its last guard before anyone could confirm it.
    for (size_t i = cs.delivered; i < cs.pushes; ++i)
      EXPECT_TRUE(eventually([&] { return streams[i]->phase() == StreamPhase::Closed; })) << i;
    for (size_t i = 0; i < cs.delivered; ++i) {
      auto got = next_incoming(b, listener);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->stream.stream(), streams[i]) << "order of arrival";
      EXPECT_EQ(got->question, bytes("q" + std::to_string(i + 1)));
      EXPECT_EQ(streams[i]->phase(), StreamPhase::Accepting);
    }
    b.close();
  }
}

TEST_F(Listener, IncomingWaitsForThePushAndEndsWithTheStop) {
  open();
  auto listener = b.streams->listen(80).value();
  auto incoming = listener.incoming();
  auto waiting = b->spawn(incoming.next());
  b.drain();  // the wait has started
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "nothing queued: pending";
  auto s = push(1, "hi");
  ASSERT_EQ(waiting.wait_for(kEventLimit), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stream.stream(), s);

  auto next = b->spawn(incoming.next());
  b.drain();
  EXPECT_EQ(next.wait_for(0ms), std::future_status::timeout);
  listener = b.streams->listen(81).value();  // the guard of 80 goes
  ASSERT_EQ(next.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_FALSE(next.get()) << "the stop ends the sequence";
  EXPECT_TRUE(incoming.ended());
  auto later = b->spawn(incoming.next());
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(later.get()) << "and every later poll";
}

// A crowd opened at once sits in the backlog together: an accept loop takes all of it in
// the one turn it runs in, not one stream a turn behind whatever else the executor has
// queued. The loop runs on an executor of its own that the test turns by hand.
TEST_F(Listener, QueuedStreamsAreTakenInOneTurn) {
  open();
  quil_base::log::ScopedCapture cap(Level::Debug);
  auto listener = b.streams->listen(80).value();
  constexpr size_t kQueued = 3;
  for (uint32_t i = 1; i <= kQueued; ++i) ASSERT_TRUE(push(i, "q"));
  ASSERT_TRUE(eventually([&] { return cap.capture().count(" push new pre accepted stream") == kQueued; }));

  asio::io_context loop;
  // The sequences of the streams taken.
  std::vector<uint32_t> taken;
  bool waiting = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto incoming = listener.incoming();
        for (;;) {
          waiting = taken.size() == kQueued;
          auto next = incoming.next();
          auto got = co_await std::move(next);
          if (!got) co_return;
          taken.push_back(got->stream.stream()->sequence().value);
        }
      },
      asio::detached);
  EXPECT_EQ(loop.run_one(), 1u);
  EXPECT_EQ(taken, (std::vector<uint32_t>{1, 2, 3})) << "every queued stream in order, in the loop's first turn";
  EXPECT_TRUE(waiting) << "then the loop waits for the next push";

  // A stream pushed later still wakes the waiting loop.
  ASSERT_TRUE(push(kQueued + 1, "late"));
  ASSERT_TRUE(eventually([&] {
    (void)loop.poll();
    return taken.size() == kQueued + 1;
  }));
  EXPECT_EQ(taken.back(), kQueued + 1);
  listener = b.streams->listen(81).value();  // the guard of 80 goes: the loop ends
  ASSERT_TRUE(eventually([&] {
    (void)loop.poll();
    return loop.stopped();
  }));
}

TEST_F(Listener, PushAfterStopIsDropped) {
  open();
  quil_base::log::ScopedCapture cap(Level::Debug);
  auto guard = b.streams->listen(80).value();
  auto listener = guard.listener();
  auto queued = push(1, "queued");
  ASSERT_TRUE(eventually([&] { return cap.capture().count(" push new pre accepted stream") == 1; }));
  guard = b.streams->listen(81).value();  // the last guard of 80 goes
  EXPECT_EQ(listener->state(), ListenerState::Stopped);
  EXPECT_TRUE(eventually([&] { return queued->phase() == StreamPhase::Closed; }))
      << "a stream still queued goes with the backlog";

  auto late = StreamContainer::create(b.host, container->container(), 80, IncreaseId(9), TempSeq(9));
  late->accept(IncreaseId(9), plain_factory());
  listener->push_stream(qs::PreAcceptedStream{StreamGuard::from(late), bytes("late")});
  EXPECT_TRUE(eventually([&] { return cap.capture().count("StreamListener {port:80} not listening") == 1; }));
  EXPECT_TRUE(eventually([&] { return late->phase() == StreamPhase::Closed; }));
  auto r = b.await(listener->next_pre_accepted());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(Listener, LastGuardStopsOnce) {
  open();
  quil_base::log::ScopedCapture cap(Level::Debug);
  std::optional<StreamListenerGuard> one = b.streams->listen(80).value();
  std::optional<StreamListenerGuard> two = *one;
  auto listener = one->listener();
  EXPECT_EQ(one->to_string(), "StreamListenerGuard {listener:StreamListener {port:80}}");
  one.reset();
  EXPECT_EQ(listener->state(), ListenerState::Listening);
  EXPECT_EQ(cap.capture().count("stream listener guard droped and will stop: port=80"), 0u);
  two.reset();
  EXPECT_EQ(listener->state(), ListenerState::Stopped);
  EXPECT_EQ(cap.capture().count("stream listener guard droped and will stop: port=80"), 1u);
  listener->stop();
  EXPECT_EQ(listener->state(), ListenerState::Stopped) << "a second stop does nothing";
}

TEST(ListenerConfig, BacklogOfZeroIsRefused) {
  StreamConfig c;
  c.listen_backlog = 0;
  auto r = c.validate();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg().find("stream.listen_backlog"), std::string::npos) << r.error().msg();
  c.listen_backlog = 1;
  EXPECT_TRUE(c.validate());
}

}  // namespace

}  // namespace stream_listener_test
