// The user handle of a stream over a small provider of the test's own: the answer comes
// first, a read returns what is readable at once (a short reply never waits for a
// fuller buffer), operations before establishment wait for it, writes after close fail,
// the Asio forms work with Asio's composed operations, and the last guard's release
// ends the stream as its state asks.
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/guard.h"
#include "quil_base/async/timer.h"
#include "stream_support.h"

namespace stream_guard_test {

namespace {

using quil_testing::eventually;
using namespace stream_test;
using namespace tunnel_test;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::Endpoint;
using zav_test::Bytes;
using zav_test::endpoint;
using namespace std::chrono_literals;
using qs::IoResult;
using qs::Poll;
using qs::Waker;
using quil_base::ErrorCode;
using quil_base::IoErrorKind;

// A provider with a coalescing read as the stream providers do it: a read waits until
// it can fill its buffer unless the remote closed. Data and close come from the test.
class RingProvider : public qs::StreamProvider, public std::enable_shared_from_this<RingProvider> {
 public:
  std::string to_string() const override { return "RingProvider"; }
  IncreaseId remote_id() const override { return IncreaseId(0); }
  Endpoint local_endpoint() const override { return endpoint("L4tcp127.0.0.1:1"); }
  Endpoint remote_endpoint() const override { return endpoint("L4tcp127.0.0.1:2"); }
  void start(const StreamContainerPtr&) override {}
  std::shared_ptr<qs::SessionDataHandler> clone_as_package_handler() override { return nullptr; }
  std::shared_ptr<qs::StreamProvider> clone_as_provider() override { return shared_from_this(); }
  qs::IoResult<void> shutdown(qs::ShutdownHow how, const StreamContainerPtr& owner) override {
    shutdowns++;
    if (how == qs::ShutdownHow::Both) owner->on_closed(false);
    return {};
  }
  Poll<size_t> readable(const Waker& w) override {
    std::unique_lock l(mu_);
    if (!ring_.empty()) return IoResult<size_t>(ring_.size());
    if (remote_closed_) return IoResult<size_t>(0);
    readable_waker_ = w;
    return std::nullopt;
  }
  Poll<size_t> read(const Waker& w, std::span<uint8_t> buf) override {
    std::unique_lock l(mu_);
    reads++;
    if (ring_.size() < buf.size() && !remote_closed_) {
      read_waker_ = w;
      pending_len_ = buf.size();
      return std::nullopt;
    }
    size_t n = std::min(buf.size(), ring_.size());
    for (size_t i = 0; i < n; ++i) {
      buf[i] = ring_.front();
      ring_.pop_front();
    }
    return IoResult<size_t>(n);
  }
  Poll<size_t> write(const Waker& w, std::span<const uint8_t> b) override {
    std::lock_guard l(mu_);
    if (block_writes) {
      // One pending write at a time, as the stream providers allow.
      if (write_waker_) return IoResult<size_t>(std::unexpected(qs::io_failure(IoErrorKind::Other, "second pending write")));
      write_waker_ = w;
      return std::nullopt;
    }
    size_t n = std::min<size_t>(b.size(), 1000);  // a short write, as a full send buffer gives
    written.insert(written.end(), b.begin(), b.begin() + std::ptrdiff_t(n));
    write_calls.push_back(n);
    return IoResult<size_t>(n);
  }
  Poll<void> flush(const Waker&) override {
    flushes++;
    return IoResult<void>();
  }
  Poll<void> close(const Waker&) override { return IoResult<void>(); }

  void push(const Bytes& b) {
    Waker r, rd;
    {
      std::lock_guard l(mu_);
      ring_.insert(ring_.end(), b.begin(), b.end());
      r = std::exchange(readable_waker_, nullptr);
      if (ring_.size() >= pending_len_) rd = std::exchange(read_waker_, nullptr);
    }
    if (r) r();
    if (rd) rd();
  }
  void unblock_writes() {
    Waker w;
    {
      std::lock_guard l(mu_);
      block_writes = false;
      w = std::exchange(write_waker_, nullptr);
    }
    if (w) w();
  }
  void close_remote() {
    Waker r, rd;
    {
      std::lock_guard l(mu_);
      remote_closed_ = true;
      r = std::exchange(readable_waker_, nullptr);
      rd = std::exchange(read_waker_, nullptr);
    }
    if (r) r();
    if (rd) rd();
  }

  std::mutex mu_;
  std::deque<uint8_t> ring_;
  bool remote_closed_ = false;
  Waker readable_waker_, read_waker_, write_waker_;
  bool block_writes = false;
  size_t pending_len_ = SIZE_MAX;
  Bytes written;
  std::vector<size_t> write_calls;  // bytes each write took
  std::atomic<int> reads{0}, flushes{0}, shutdowns{0};
};

struct Fixture {
  StreamStack a = StreamStack::open("guard-a");
  StreamStack b = StreamStack::open("guard-b");
  TunnelGuard link = a->container_for(*b);
  std::shared_ptr<RingProvider> provider = std::make_shared<RingProvider>();
  uint32_t next_id = 1;

  StreamContainerPtr connecting() {
    auto s = StreamContainer::create(std::weak_ptr<qs::StreamHost>(a.host), link.container(), 80,
                                     IncreaseId(next_id++), TempSeq(7));
    s->enter_connecting({});
    return s;
  }
  StreamContainerPtr established(std::optional<Bytes> answer = std::nullopt) {
    auto s = connecting();
    EXPECT_TRUE(s->install_provider(provider, 1, std::move(answer)).has_value());
    return s;
  }
  // An accepting stream whose builder confirms without doing anything.
  StreamContainerPtr accepting() {
    const uint32_t id = next_id++;
    auto s = StreamContainer::create(std::weak_ptr<qs::StreamHost>(a.host), link.container(), 80, IncreaseId(id),
                                     TempSeq(id));
    s->accept(IncreaseId(9), [](const StreamContainerPtr&, const std::shared_ptr<qt::TunnelContainer>&) {
      qs::AcceptingBuilder b;
      b.confirm = [](std::span<const uint8_t>) { return quil_base::Result<void>{}; };
      return b;
    });
    return s;
  }
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    return a.await(std::move(op), 5000ms);
  }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The answer that came with establishment is read first, in pieces as the buffer
// allows, before anything reaches the provider.
TEST(StreamGuardRead, AnswerFirstThenAtMostWhatIsReadable) {
  Fixture f;
  auto g = StreamGuard::from(f.established(bytes("0123456789")));
  f.provider->push(bytes("abc"));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    Bytes buf(4);
    auto n = f.run(g.read_some(buf));
    ASSERT_TRUE(n && *n);
    buf.resize(**n);
    got.push_back(text(buf));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0123", "4567", "89"}));
  EXPECT_EQ(f.provider->reads.load(), 0);

  // A large buffer with 3 bytes readable: the 3 bytes at once (the provider would hold a
  // read of the whole buffer back until it fills).
  Bytes big(65536);
  auto n = f.run(g.read_some(big));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 3u);
  EXPECT_EQ(text(Bytes(big.begin(), big.begin() + 3)), "abc");

  // Nothing readable: the read waits for data, then takes what came.
  auto fut = f.a->spawn(g.read_some(big));
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  f.provider->push(bytes("later"));
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get().value(), 5u);

  // The remote closed: end of stream.
  f.provider->close_remote();
  n = f.run(g.read_some(big));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 0u);
}

// A read of exactly the answer's length empties the answer buffer.
TEST(StreamGuardRead, ExactAnswerLengthEmptiesTheBuffer) {
  Fixture f;
  auto s = f.established(bytes("four"));
  auto g = StreamGuard::from(s);
  Bytes buf(4);
  auto n = f.run(g.read_some(buf));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 4u);
  EXPECT_FALSE(s->has_answer());
}

// Reads and writes before establishment wait for it; established, they go on; failed,
// the read ends the stream and the write is refused.
TEST(StreamGuardRead, OperationsWaitForEstablishment) {
  Fixture f;
  auto s = f.connecting();
  auto g = StreamGuard::from(s);
  Bytes buf(8);
  auto reading = f.a->spawn(g.read_some(buf));
  const Bytes data = bytes("hello");
  auto writing = f.a->spawn(g.write_some(data));
  EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(writing.wait_for(0ms), std::future_status::timeout);
  auto r = f.run(g.readable());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(qs::to_string(r->error()), "NotConnected: not establish");
  f.provider->push(bytes("reply"));
  ASSERT_TRUE(s->install_provider(f.provider, 1, std::nullopt).has_value());
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reading.get().value(), 5u) << "the short reply at once";
  ASSERT_EQ(writing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(writing.get().value(), 5u);

  auto failed = f.connecting();
  auto fg = StreamGuard::from(failed);
  auto r2 = f.a->spawn(fg.read_some(buf));
  auto w2 = f.a->spawn(fg.write_some(data));
  f.a.drain();  // both wait on the connecting stream
  ASSERT_TRUE(failed->cancel_connecting_with(quil_base::Error(ErrorCode::Timeout, "future has timed out")));
  ASSERT_EQ(r2.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(r2.get().value(), 0u);
  ASSERT_EQ(w2.wait_for(30s), std::future_status::ready);
  auto werr = w2.get();
  ASSERT_FALSE(werr.has_value());
  EXPECT_EQ(werr.error().kind, IoErrorKind::NotConnected);
  EXPECT_TRUE(werr.error().text.ends_with(" poll-write in close.")) << werr.error().text;
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Error);
  auto fl = f.run(fg.flush());
  EXPECT_EQ(fl->error().kind, IoErrorKind::NotConnected);
  const auto closed_text = failed->to_string() + " poll-write in close.";
  EXPECT_EQ(cap.capture().count(closed_text, quil_base::log::Level::Error), 3u)
      << "the text itself, then the container's and the guard's error lines quoting it";
  EXPECT_EQ(cap.capture().count(fg.to_string() + " poll_flush error: NotConnected: " + closed_text), 2u)
      << "the container's line and the guard's";
}

// The Asio forms serve Asio's composed reads and writes: a write-all loop over short
// writes, a read of an exact length over several arrivals.
TEST(StreamGuardAsio, ComposedReadAndWrite) {
  Fixture f;
  auto g = StreamGuard::from(f.established());
  Bytes payload(5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  auto wrote = asio::async_write(g, asio::buffer(payload), asio::use_future);
  ASSERT_EQ(wrote.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(wrote.get(), payload.size());
  EXPECT_EQ(f.provider->written, payload);

  auto flushed = g.async_flush(asio::use_future);
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready);
  flushed.get();
  EXPECT_EQ(f.provider->flushes.load(), 1);

  Bytes in(10);
  auto reading = asio::async_read(g, asio::buffer(in), asio::use_future);
  f.provider->push(bytes("01234"));
  f.a.drain();  // the read has taken the first arrival
  f.provider->push(bytes("56789"));
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reading.get(), 10u);
  EXPECT_EQ(text(in), "0123456789");

  auto readable = g.async_readable(asio::use_future);
  f.provider->push(bytes("xy"));
  ASSERT_EQ(readable.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(readable.get(), 2u);

  // Errors arrive as error codes of their kind. The code comes back as a value: an
  // exception thrown out of a future is shared with the thread that stored it, through
  // a count in the C++ runtime that ThreadSanitizer does not see.
  f.provider->close_remote();
  auto s = g.stream();
  s->on_closed(false);
  std::promise<std::pair<std::error_code, size_t>> failing;
  auto failed = failing.get_future();
  g.async_write_some(asio::buffer(payload), [&failing](std::error_code ec, size_t n) { failing.set_value({ec, n}); });
  ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
  auto [ec, n] = failed.get();
  EXPECT_EQ(ec, std::make_error_code(std::errc::not_connected));
  EXPECT_EQ(n, 0u);
}

// Which parts write_all_vectored copies together: consecutive small parts while their
// sum fits, a part of the limit or more where it lies, empty parts skipped, the order
// kept.
TEST(GatherWrites, SmallRunsJoinAndLargePartsStandAlone) {
  struct Case {
    const char* name;
    std::vector<size_t> parts;                // lengths; part i is filled with byte i
    std::vector<std::vector<size_t>> writes;  // the parts each write holds
  };
  const Case cases[] = {
      {"head and short body", {50, 40}, {{0, 1}}},
      {"a part alone", {50}, {{0}}},
      {"empties between", {0, 50, 0, 0, 40, 0}, {{1, 4}}},
      {"nothing", {0, 0}, {}},
      {"a run that fills the limit exactly", {60, 40}, {{0, 1}}},
      {"a run that would pass it", {60, 41, 30}, {{0}, {1, 2}}},
      {"large part between small ones", {10, 100, 20, 30}, {{0}, {1}, {2, 3}}},
      {"large parts", {100, 200}, {{0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> bufs;
    for (size_t i = 0; i < c.parts.size(); ++i) bufs.emplace_back(c.parts[i], uint8_t(i));
    std::vector<std::span<const uint8_t>> parts(bufs.begin(), bufs.end());
    Bytes gathered;
    const auto writes = qs::gather_writes(parts, 100, gathered);  // limit 100 bytes
    ASSERT_EQ(writes.size(), c.writes.size());
    for (size_t w = 0; w < writes.size(); ++w) {
      Bytes want;
      for (size_t k : c.writes[w]) want.insert(want.end(), bufs[k].begin(), bufs[k].end());
      EXPECT_EQ(Bytes(writes[w].begin(), writes[w].end()), want) << w;
      // A part of its own is not copied.
      if (c.writes[w].size() == 1) {
        EXPECT_EQ(writes[w].data(), bufs[c.writes[w][0]].data()) << w;
      }
    }
  }
}

// Through a stream: a head and a short body are one write of the provider; a large part
// is written as it lies, after what came before it.
TEST(StreamGuardWrite, VectoredPartsGoAsFewWrites) {
  Fixture f;
  auto g = StreamGuard::from(f.established());
  const Bytes head(150, 'h'), body(100, 'b'), big(qs::kGatherBytes + 2000, 'B');
  const std::vector<std::span<const uint8_t>> small{head, body};
  auto one = f.run(g.write_all_vectored(small));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(f.provider->write_calls, std::vector<size_t>{250});
  const std::vector<std::span<const uint8_t>> mixed{head, big, body};
  f.provider->write_calls.clear();
  auto two = f.run(g.write_all_vectored(mixed));
  ASSERT_TRUE(two && *two);
  // The large part in the provider's 1000-byte pieces.
  std::vector<size_t> calls{150};
  for (size_t left = big.size(); left > 0; left -= std::min<size_t>(left, 1000)) calls.push_back(std::min<size_t>(left, 1000));
  calls.push_back(100);
  EXPECT_EQ(f.provider->write_calls, calls);
  Bytes want;
  for (const auto* p : {&head, &body, &head, &big, &body}) want.insert(want.end(), p->begin(), p->end());
  EXPECT_EQ(f.provider->written, want);
}

// A write whose caller gave up (a time-out around it) is still the provider's pending
// write: the next write waits for the provider to finish with it rather than start a
// second pending write, which the provider refuses.
TEST(StreamGuardWrite, ACancelledWriteLeavesNoStaleStep) {
  Fixture f;
  auto g = StreamGuard::from(f.established());
  {
    std::lock_guard l(f.provider->mu_);
    f.provider->block_writes = true;
  }
  const Bytes data = bytes("abc");
  auto timed = f.run(quil_base::async::with_timeout(g.write_some(data), 20ms));
  ASSERT_TRUE(timed.has_value());
  EXPECT_FALSE(timed->has_value()) << "the first write timed out";
  auto second = f.a->spawn(g.write_some(data));
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  f.provider->unblock_writes();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto n = second.get();
  ASSERT_TRUE(n.has_value()) << qs::to_string(n.error());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(text(f.provider->written), "abc");
}

// Releasing guards: one of two clones changes nothing; the last one shuts an
// established stream down; an accepting stream nobody confirmed is cancelled at once;
// a confirmed or connecting one is shut down once it establishes.
TEST(StreamGuardRelease, LastGuardEndsTheStreamAsItsStateAsks) {
  Fixture f;
  {
    auto s = f.established();
    auto g1 = StreamGuard::from(s);
    auto g2 = g1;
    EXPECT_EQ(g1.use_count(), 2);
    EXPECT_EQ(g1.to_string(), "StreamGuard {stream:" + s->to_string() + "}");
    g2 = StreamGuard();
    EXPECT_EQ(f.provider->shutdowns.load(), 0);
    g1 = StreamGuard();
    EXPECT_EQ(f.provider->shutdowns.load(), 1);
    EXPECT_EQ(s->phase(), StreamPhase::Closed);
  }
  {
    auto s = f.accepting();
    StreamGuard::from(s);
    EXPECT_EQ(s->phase(), StreamPhase::Closed) << "an unconfirmed accepting stream is cancelled";
  }
  {
    auto s = f.accepting();
    auto g = StreamGuard::from(s);
    auto confirming = f.a->spawn(s->confirm({}));
    ASSERT_TRUE(eventually([&] { return s->confirmed(); }));
    g = StreamGuard();
    EXPECT_EQ(s->phase(), StreamPhase::Accepting) << "confirmed: left to its outcome";
    auto p = std::make_shared<RingProvider>();
    ASSERT_TRUE(s->install_provider(p, 1, std::nullopt).has_value());
    EXPECT_EQ(p->shutdowns.load(), 1) << "shut down once established";
    EXPECT_EQ(s->phase(), StreamPhase::Closed);
    ASSERT_EQ(confirming.wait_for(30s), std::future_status::ready);
  }
  {
    auto s = f.connecting();
    StreamGuard::from(s);
    EXPECT_EQ(s->phase(), StreamPhase::Connecting);
    auto p = std::make_shared<RingProvider>();
    ASSERT_TRUE(s->install_provider(p, 1, std::nullopt).has_value());
    EXPECT_EQ(p->shutdowns.load(), 1);
  }
}

}  // namespace

}  // namespace stream_guard_test
