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

#include <asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/log/log.h"
#include "quil_base/async/timer.h"
#include "quil_zav/utils/stream_pool.h"
#include "stream_support.h"

#include "quil_async_h1/client/client.h"
#include "quil_async_h1/server/server.h"

namespace pool_test {

using stream_test::StreamStack;
using stream_test::TcpLink;
namespace qs = stream_test::qs;
using quil_zav::protocol::DeviceId;
using tunnel_test::TestStack;
using tunnel_test::UdpLink;
using zav_test::Bytes;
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
  static std::shared_ptr<PoolTestHost> over(StreamStack& s);

  asio::any_io_executor executor() const override { return executor_; }
  DeviceId local_device_id() const override { return id_; }
  std::shared_ptr<qs::StreamManager> stream_manager() const override;
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override;
  std::optional<TunnelState> tunnel_state(const DeviceId& remote) const override;
  // The project clock's sleep (so a manual clock sees it wait) raced against the stop.
  // Each sleep's stop channel belongs to the sleep; the host only knows it weakly, so
  // nothing bound to the io_context outlives it in the host.
  asio::awaitable<bool> sleep_or_stop(std::chrono::nanoseconds d) const override;
  bool stopping() const override { return stopped_.load(); }

  // The stack's stop signal: every sleeper wakes with false.
  void close();
  // Replaces the tunnel state the pool sees (nullptr: the real container's state).
  void set_tunnel_state(std::function<std::optional<TunnelState>(const DeviceId&)> f);

 private:
  // (A second argument: Asio 1.22 cannot tell its traits apart for `void(error_code)`.)
  using StopChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  static asio::awaitable<void> wait_stop(std::shared_ptr<StopChannel> ch);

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

Bytes frame(std::string_view s);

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
asio::awaitable<std::string> ask(PooledStream s, std::string text);

// What the echo server does after answering a request.
enum class ServerAfter : uint8_t { Release, CloseWrite, ExtraTail, Break };

// Serves the pool's incoming side until accept fails: each stream, as it comes, gets one
// exchange (on its own task) and is released.
struct EchoServer {
  std::atomic<int> served{0};
  std::atomic<ServerAfter> after{ServerAfter::Release};
  std::mutex mu;
  std::vector<qs::StreamContainerPtr> seen;  // every stream that served an exchange

  static asio::awaitable<void> one(std::shared_ptr<EchoServer> self, PooledStream s);
  static asio::awaitable<void> run(std::shared_ptr<EchoServer> self, StreamPool pool);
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

  static std::unique_ptr<PoolPeers> open(StreamPoolConfig ca, PoolLink link = PoolLink::Tcp, StreamPoolConfig cb = {},
                                         bool cache_b = true, bool serve = true);
  ~PoolPeers() { close(); }
  void close();

  const DeviceId& remote() const { return b->id(); }
  // A's pool connects to B.
  quil_base::Result<PooledStream> connect();
  // One exchange over `s`: the reply's text.
  std::string exchange(const PooledStream& s, std::string text);
  std::shared_ptr<qu::StreamPoolConnector> connector() const;
  // Waits until A's connector holds `n` idle streams (the release runs on the executor).
  bool idle_is(size_t n);
};

// Log lines of `log` that begin with `prefix` and contain `text`, at `level`.
size_t count_lines(quil_base::log::CaptureSink& log, std::string_view prefix, std::string_view text,
                   quil_base::log::Level level);

// ---- fake streams for the decision core ----

struct FakeStream {
  int id = 0;
  std::shared_ptr<qu::PoolStreamFacts> facts = std::make_shared<qu::PoolStreamFacts>();
  friend bool operator==(const FakeStream& x, const FakeStream& y) { return x.id == y.id; }
};
qu::PoolStreamFacts fake_facts(const FakeStream& s);

namespace h1 = quil_async_h1;

// The codec's byte stream over a pooled stream; `close` shuts it (never recycled then).
class PooledAsyncStream : public h1::AsyncStream {
 public:
  explicit PooledAsyncStream(PooledStream s) : s_(std::move(s)) {}
  asio::awaitable<h1::IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<h1::IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<h1::IoResult<void>> write_all_vectored(std::span<const std::span<const uint8_t>> parts) override;
  asio::awaitable<h1::IoResult<void>> flush() override;
  void cancel() override {}
  void close() override { (void)s_.shutdown(qs::ShutdownHow::Both); }

 private:
  PooledStream s_;
};

// Serves the pool's incoming streams with the codec's server; each request is answered
// "got <method> <path> <body>".
asio::awaitable<void> h1_server(StreamPool pool);

// One POST of `body` to `path` over `s` with the codec's client: "<status> <body>".
asio::awaitable<std::string> h1_post(PooledStream s, std::string path, std::string body);

}  // namespace pool_test
