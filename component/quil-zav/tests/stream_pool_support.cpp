#include "stream_pool_support.h"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace pool_test {
using namespace std::chrono_literals;
using quil_testing::eventually;

std::shared_ptr<PoolTestHost> PoolTestHost::over(StreamStack& s) {
  auto h = std::make_shared<PoolTestHost>(s->id());
  h->stack_ = s.stack.shared();
  h->streams_ = s.streams;
  h->executor_ = s->io.get_executor();
  return h;
}

std::shared_ptr<qs::StreamManager> PoolTestHost::stream_manager() const {
  return stopping() ? nullptr : streams_.lock();
}

std::shared_ptr<quil_zav::finder::DeviceCache> PoolTestHost::device_cache() const {
  auto s = stack_.lock();
  return s && !stopping() ? s->device_cache() : nullptr;
}

std::optional<TunnelState> PoolTestHost::tunnel_state(const DeviceId& remote) const {
  {
    std::lock_guard l(mu_);
    if (tunnel_override_) return tunnel_override_(remote);
  }
  auto s = stack_.lock();
  if (!s || stopping()) return std::nullopt;
  return qu::detail::tunnel_state_in(s->manager, remote);
}

asio::awaitable<bool> PoolTestHost::sleep_or_stop(std::chrono::nanoseconds d) const {
  const auto deadline =
      quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(d);
  auto ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<StopChannel>(ex, 1);
  {
    std::lock_guard l(mu_);
    if (stopped_.load()) co_return false;
    std::erase_if(stops_, [](const auto& w) { return w.expired(); });
    stops_.push_back(stop);
  }
  auto raced = quil_base::async::race(quil_base::async::sleep_until(deadline), wait_stop(stop));
  (void)co_await std::move(raced);
  co_return !stopping();
}

void PoolTestHost::close() {
  std::vector<std::weak_ptr<StopChannel>> all;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    all.swap(stops_);
  }
  for (const auto& w : all)
    if (auto ch = w.lock()) ch->try_send(std::error_code{}, true);
}

void PoolTestHost::set_tunnel_state(std::function<std::optional<TunnelState>(const DeviceId&)> f) {
  std::lock_guard l(mu_);
  tunnel_override_ = std::move(f);
}

asio::awaitable<void> PoolTestHost::wait_stop(std::shared_ptr<StopChannel> ch) {
  auto got = ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)co_await std::move(got);
}

Bytes frame(std::string_view s) {
  Bytes b(1 + s.size());
  b[0] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

asio::awaitable<std::string> ask(PooledStream s, std::string text) {
  auto w = write_frame(s, text);
  auto wr = co_await std::move(w);
  if (wr != "ok") co_return wr;
  auto r = read_frame(s);
  co_return co_await std::move(r);
}

asio::awaitable<void> EchoServer::one(std::shared_ptr<EchoServer> self, PooledStream s) {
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

asio::awaitable<void> EchoServer::run(std::shared_ptr<EchoServer> self, StreamPool pool) {
  for (;;) {
    auto a = pool.accept();
    auto s = co_await std::move(a);
    if (!s) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, one(self, std::move(*s)), asio::detached);
  }
}

std::unique_ptr<PoolPeers> PoolPeers::open(StreamPoolConfig ca, PoolLink link, StreamPoolConfig cb, bool cache_b,
                                           bool serve) {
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

void PoolPeers::close() {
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

quil_base::Result<PooledStream> PoolPeers::connect() {
  auto r = a.await(pa.connect(b->id()), 30000ms);
  if (!r) return quil_base::err(quil_base::ErrorCode::Timeout, "connect did not finish");
  return std::move(*r);
}

std::string PoolPeers::exchange(const PooledStream& s, std::string text) {
  auto r = a.await(ask(s, std::move(text)), 30000ms);
  return r ? *r : std::string("timeout");
}

std::shared_ptr<qu::StreamPoolConnector> PoolPeers::connector() const { return pa.connector_of(b->id()); }

bool PoolPeers::idle_is(size_t n) {
  return eventually([&] {
    auto c = connector();
    return c && c->idle_count() == n;
  });
}

size_t count_lines(quil_base::log::CaptureSink& log, std::string_view prefix, std::string_view text,
                   quil_base::log::Level level) {
  size_t n = 0;
  for (const auto& e : log.entries())
    if (e.level == level && e.message.starts_with(prefix) && e.message.find(text) != std::string::npos) ++n;
  return n;
}

qu::PoolStreamFacts fake_facts(const FakeStream& s) { return *s.facts; }

asio::awaitable<h1::IoResult<size_t>> PooledAsyncStream::read_some(std::span<uint8_t> buf) { return s_.read_some(buf); }

asio::awaitable<h1::IoResult<size_t>> PooledAsyncStream::write_some(std::span<const uint8_t> buf) {
  return s_.write_some(buf);
}

asio::awaitable<h1::IoResult<void>> PooledAsyncStream::write_all_vectored(
    std::span<const std::span<const uint8_t>> parts) {
  return s_.write_all_vectored(parts);
}

asio::awaitable<h1::IoResult<void>> PooledAsyncStream::flush() { return s_.flush(); }

asio::awaitable<void> h1_server(StreamPool pool) {
  for (;;) {
    auto a = pool.accept();
    auto s = co_await std::move(a);
    if (!s) co_return;
    h1::server::Endpoint ep = [](h1::Request& req) -> asio::awaitable<h1::HttpResult<h1::Response>> {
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

asio::awaitable<std::string> h1_post(PooledStream s, std::string path, std::string body) {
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
