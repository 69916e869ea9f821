#pragma once
// Test support of the stream pool: a `StreamPoolHost` over a StreamStack (the test
// stacks of stream_support.h), a pair of stacks with a pool on each, an echo server over
// a pool's incoming side, fake streams for the decision core, and the AsyncStream
// adapter through which the HTTP/1 codec runs over a PooledStream.
//
//   PoolPeers p = PoolPeers::open({}, PoolLink::Tcp);   // A and B, each with a pool on 80
//   auto s = p.connect();                               // A's pool to B
//   p.exchange(*s, "hi");                               // "re:hi" comes back
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/log/log.h"
#include "quil_zav/utils/stream_pool.h"
#include "quil_zav/types/timer.h"
#include "stream_support.h"

#include "quil_async_h1/client/client.h"
#include "quil_async_h1/server/server.h"

namespace pool_test {

using namespace stream_test;
namespace qu = quil_zav::utils;
using qu::PooledStream;
using qu::StreamPool;
using qu::StreamPoolConfig;
using TunnelState = quil_zav::tunnel::TunnelState;

// The pool's view of a StreamStack. Holds the stack only weakly; `close` ends every
// sleep_or_stop at once (the stack's stop signal), and a test may replace the tunnel
// state the pool reads for a remote.
class PoolTestHost : public qu::StreamPoolHost {
 public:
  explicit PoolTestHost(DeviceId id) : id_(std::move(id)) {}
  static std::shared_ptr<PoolTestHost> over(StreamStack& s) {
    auto h = std::make_shared<PoolTestHost>(s->id());
    h->stack_ = s.stack.shared();
    h->streams_ = s.streams;
    h->executor_ = s->io.get_executor();
    return h;
  }

  asio::any_io_executor executor() const override { return executor_; }
  DeviceId local_device_id() const override { return id_; }
  std::shared_ptr<qs::StreamManager> stream_manager() const override {
    return stopping() ? nullptr : streams_.lock();
  }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override {
    auto s = stack_.lock();
    return s && !stopping() ? s->device_cache() : nullptr;
  }
  std::optional<TunnelState> tunnel_state(const DeviceId& remote) const override {
    {
      std::lock_guard l(mu_);
      if (tunnel_override_) return tunnel_override_(remote);
    }
    auto s = stack_.lock();
    if (!s || stopping()) return std::nullopt;
    return qu::detail::tunnel_state_in(s->manager, remote);
  }
  // The project clock's sleep (so a manual clock sees it wait) raced against the stop.
  // Each sleep's stop channel belongs to the sleep; the host only knows it weakly, so
  // nothing bound to the io_context outlives it in the host.
  asio::awaitable<bool> sleep_or_stop(std::chrono::nanoseconds d) const override {
    const auto deadline = quil_zav::types::mono_now() + std::chrono::duration_cast<quil_zav::types::MonoTime::duration>(d);
    auto ex = co_await asio::this_coro::executor;
    auto stop = std::make_shared<StopChannel>(ex, 1);
    {
      std::lock_guard l(mu_);
      if (stopped_.load()) co_return false;
      std::erase_if(stops_, [](const auto& w) { return w.expired(); });
      stops_.push_back(stop);
    }
    auto raced = quil_zav::types::race(quil_zav::types::sleep_until(deadline), wait_stop(stop));
    (void)co_await std::move(raced);
    co_return !stopping();
  }
  bool stopping() const override { return stopped_.load(); }

  // The stack's stop signal: every sleeper wakes with false.
  void close() {
    std::vector<std::weak_ptr<StopChannel>> all;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      all.swap(stops_);
    }
    for (const auto& w : all)
      if (auto ch = w.lock()) ch->try_send(std::error_code{}, true);
  }
  // Replaces the tunnel state the pool sees (nullptr: the real container's state).
  void set_tunnel_state(std::function<std::optional<TunnelState>(const DeviceId&)> f) {
    std::lock_guard l(mu_);
    tunnel_override_ = std::move(f);
  }

 private:
  // (A second argument: Asio 1.22 cannot tell its traits apart for `void(error_code)`.)
  using StopChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  static asio::awaitable<void> wait_stop(std::shared_ptr<StopChannel> ch) {
    auto got = ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)co_await std::move(got);
  }

  std::weak_ptr<TestStack> stack_;
  std::weak_ptr<qs::StreamManager> streams_;
  asio::any_io_executor executor_;
  DeviceId id_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::function<std::optional<TunnelState>(const DeviceId&)> tunnel_override_;
  mutable std::vector<std::weak_ptr<StopChannel>> stops_;
};

// ---- one exchange: the client sends [len][bytes], the server answers [len]["re:"bytes] ----

inline Bytes frame(std::string_view s) {
  Bytes b(1 + s.size());
  b[0] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

// Reads exactly one frame from `s` (never a byte of the next): its text, or
// "read: <error>" / "eof".
template <class S>
asio::awaitable<std::string> read_frame(S s) {
  Bytes buf(256);
  size_t want = 1, got = 0;
  while (got < want) {
    auto op = s.read_some(std::span<uint8_t>(buf.data() + got, want - got));
    auto r = co_await std::move(op);
    if (!r) co_return "read: " + qs::to_string(r.error());
    if (*r == 0) co_return "eof";
    got += *r;
    if (got == 1 && want == 1) want = 1 + size_t(buf[0]);
  }
  co_return std::string(buf.begin() + 1, buf.begin() + static_cast<long>(want));
}

template <class S>
asio::awaitable<std::string> write_frame(S s, std::string text) {
  const Bytes b = frame(text);
  auto op = s.write_all(std::span<const uint8_t>(b));
  auto r = co_await std::move(op);
  if (!r) co_return "write: " + qs::to_string(r.error());
  co_return "ok";
}

// The client side of one exchange over `s`: the reply's text (or the failure).
inline asio::awaitable<std::string> ask(PooledStream s, std::string text) {
  auto w = write_frame(s, text);
  auto wr = co_await std::move(w);
  if (wr != "ok") co_return wr;
  auto r = read_frame(s);
  co_return co_await std::move(r);
}

// What the echo server does after answering a request.
enum class ServerAfter : uint8_t { Release, CloseWrite, ExtraTail, Break };

// Serves the pool's incoming side until accept fails: each stream, as it comes, gets one
// exchange (on its own task) and is released.
struct EchoServer {
  std::atomic<int> served{0};
  std::atomic<ServerAfter> after{ServerAfter::Release};
  std::mutex mu;
  std::vector<qs::StreamContainerPtr> seen;  // every stream that served an exchange

  static asio::awaitable<void> one(std::shared_ptr<EchoServer> self, PooledStream s) {
    {
      std::lock_guard l(self->mu);
      self->seen.push_back(s.stream().stream());
    }
    auto r = read_frame(s);
    auto text = co_await std::move(r);
    if (text.rfind("read:", 0) == 0 || text == "eof") co_return;
    auto w = write_frame(s, "re:" + text);
    (void)co_await std::move(w);
    if (self->after == ServerAfter::CloseWrite) (void)s.stream().shutdown(qs::ShutdownHow::Write);
    if (self->after == ServerAfter::Break)
      s.stream().stream()->break_with_error(quil_base::Error(quil_base::ErrorCode::Failed, "broken by test"), false,
                                            false);
    if (self->after == ServerAfter::ExtraTail) {
      auto t = write_frame(s, "tail");
      (void)co_await std::move(t);
    }
    ++self->served;
  }
  static asio::awaitable<void> run(std::shared_ptr<EchoServer> self, StreamPool pool) {
    for (;;) {
      auto a = pool.accept();
      auto s = co_await std::move(a);
      if (!s) co_return;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, one(self, std::move(*s)), asio::detached);
    }
  }
};

enum class PoolLink : uint8_t { Tcp, Udp, None };

// Stacks A and B (B in A's device cache), an active tunnel A -> B of the given kind, a
// pool on vport 80 on each, and B's echo server. Dropped in order: pools, hosts' stop
// signal, streams, stacks.
struct PoolPeers {
  StreamStack a, b;
  std::shared_ptr<PoolTestHost> ha, hb;
  StreamPool pa, pb;
  std::optional<TcpLink> tcp;
  std::optional<UdpLink> udp;
  std::shared_ptr<EchoServer> server = std::make_shared<EchoServer>();
  std::future<void> serving;

  static std::unique_ptr<PoolPeers> open(StreamPoolConfig ca, PoolLink link = PoolLink::Tcp,
                                         StreamPoolConfig cb = {}, bool cache_b = true, bool serve = true) {
    auto p = std::make_unique<PoolPeers>();
    p->a = StreamStack::open("pool-a");
    p->b = StreamStack::open("pool-b");
    if (cache_b) p->a->device_cache()->add(p->b->id(), p->b->device());
    if (link == PoolLink::Tcp) {
      p->tcp = connect_tcp(p->a, p->b);
      if (!p->tcp) ADD_FAILURE() << "no tcp link";
    } else if (link == PoolLink::Udp) {
      p->udp = connect_udp(p->a, p->b);
      if (!p->udp) ADD_FAILURE() << "no udp link";
    }
    p->ha = PoolTestHost::over(p->a);
    p->hb = PoolTestHost::over(p->b);
    auto pa = StreamPool::create(p->ha, 80, ca);
    auto pb = StreamPool::create(p->hb, 80, cb);
    EXPECT_TRUE(pa && pb);
    if (pa) p->pa = *pa;
    if (pb) p->pb = *pb;
    if (pb && serve) p->serving = p->b->spawn(EchoServer::run(p->server, p->pb));
    return p;
  }
  ~PoolPeers() { close(); }
  void close() {
    if (!ha) return;
    pa = StreamPool();
    pb = StreamPool();
    ha->close();
    hb->close();
    // Stops B's listener, so the server's accept ends while the io thread still runs.
    if (b.streams) b.streams->close();
    if (serving.valid()) {
      EXPECT_EQ(serving.wait_for(5s), std::future_status::ready) << "server did not end";
    }
    if (a.streams) a.streams->close();
    // The links hold tunnel containers: they go while the stacks' io_contexts live.
    tcp.reset();
    udp.reset();
    // What the resets queued on the io threads runs before they stop.
    a.drain();
    b.drain();
    a.close();
    b.close();
    ha.reset();
  }

  const DeviceId& remote() const { return b->id(); }
  // A's pool connects to B.
  quil_base::Result<PooledStream> connect() {
    auto r = a.await(pa.connect(b->id()), 30000ms);
    if (!r) return quil_base::err(quil_base::ErrorCode::Timeout, "connect did not finish");
    return std::move(*r);
  }
  // One exchange over `s`: the reply's text.
  std::string exchange(const PooledStream& s, std::string text) {
    auto r = a.await(ask(s, std::move(text)), 30000ms);
    return r ? *r : std::string("timeout");
  }
  std::shared_ptr<qu::StreamPoolConnector> connector() const { return pa.connector_of(b->id()); }
  // Waits until A's connector holds `n` idle streams (the release runs on the executor).
  bool idle_is(size_t n) {
    return eventually([&] {
      auto c = connector();
      return c && c->idle_count() == n;
    });
  }
};

// Log lines of `log` that begin with `prefix` and contain `text`, at `level`.
inline size_t count_lines(quil_base::log::CaptureSink& log, std::string_view prefix, std::string_view text,
                          quil_base::log::Level level) {
  size_t n = 0;
  for (const auto& e : log.entries())
    if (e.level == level && e.message.starts_with(prefix) && e.message.find(text) != std::string::npos) ++n;
  return n;
}

// ---- fake streams for the decision core ----

struct FakeStream {
  int id = 0;
  std::shared_ptr<qu::PoolStreamFacts> facts = std::make_shared<qu::PoolStreamFacts>();
  friend bool operator==(const FakeStream& x, const FakeStream& y) { return x.id == y.id; }
};
inline qu::PoolStreamFacts fake_facts(const FakeStream& s) { return *s.facts; }

namespace h1 = quil_async_h1;

// The codec's byte stream over a pooled stream; `close` shuts it (never recycled then).
class PooledAsyncStream : public h1::AsyncStream {
 public:
  explicit PooledAsyncStream(PooledStream s) : s_(std::move(s)) {}
  asio::awaitable<h1::IoResult<size_t>> read_some(std::span<uint8_t> buf) override { return s_.read_some(buf); }
  asio::awaitable<h1::IoResult<size_t>> write_some(std::span<const uint8_t> buf) override {
    return s_.write_some(buf);
  }
  asio::awaitable<h1::IoResult<void>> flush() override { return s_.flush(); }
  void cancel() override {}
  void close() override { (void)s_.shutdown(qs::ShutdownHow::Both); }

 private:
  PooledStream s_;
};

// Serves the pool's incoming streams with the codec's server; each request is answered
// "got <method> <path> <body>".
inline asio::awaitable<void> h1_server(StreamPool pool) {
  for (;;) {
    auto a = pool.accept();
    auto s = co_await std::move(a);
    if (!s) co_return;
    h1::server::Endpoint ep = [](h1::Request req) -> asio::awaitable<h1::HttpResult<h1::Response>> {
      auto reading = req.body().read_to_string(1 << 20);
      auto body = co_await std::move(reading);
      h1::Response res(200);
      res.set_body(h1::Body::from_string("got " + std::string(h1::method_name(req.method())) + " " +
                                         std::string(req.url().path()) + " " + (body ? *body : "?")));
      co_return res;
    };
    auto ex = co_await asio::this_coro::executor;
    auto serving = h1::server::accept(std::make_shared<PooledAsyncStream>(std::move(*s)), std::move(ep));
    asio::co_spawn(ex, std::move(serving), asio::detached);
  }
}

// One POST of `body` to `path` over `s` with the codec's client: "<status> <body>".
inline asio::awaitable<std::string> h1_post(PooledStream s, std::string path, std::string body) {
  auto url = quil_base::base::Url::parse("http://pool" + path);
  if (!url) co_return "bad url";
  h1::Request req(h1::Method::Post, *url);
  req.set_body(h1::Body::from_string(std::move(body)));
  auto c = h1::client::connect(std::make_shared<PooledAsyncStream>(std::move(s)), std::move(req));
  auto res = co_await std::move(c);
  if (!res) co_return "error: " + res.error().message;
  auto reading = res->body().read_to_string(1 << 20);
  auto got = co_await std::move(reading);
  co_return std::to_string(res->status()) + " " + (got ? *got : "?");
}

}  // namespace pool_test
