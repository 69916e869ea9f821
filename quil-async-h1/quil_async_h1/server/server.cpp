#include "quil_async_h1/server/server.h"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quil_async_h1/process_timer.h"
#include "quil_async_h1/server/decode.h"
#include "quil_async_h1/server/encoder.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"

namespace quil_async_h1::server {

namespace {

constexpr std::string_view kLogTarget = "quil_async_h1::server";

}  // namespace

namespace server_server {
namespace {
using quil_async_h1::ProcessMonoClock;
using HeadTimer = quil_async_h1::ProcessTimer;

// The head time-out, the body idle time-out and the write time-out. One timer per
// connection, armed once: each head, each waiting body read and each waiting write only
// moves the deadline, and the timer, when it fires early, looks again. When a head, a
// body read or a write is awaited past its deadline, the connection's operations are
// interrupted.
struct ReadWatch : BodyReadObserver, std::enable_shared_from_this<ReadWatch> {
  enum class Phase : uint8_t { Idle, Head, Body, Write };
  ReadWatch(const asio::any_io_executor& ex, std::shared_ptr<BufReader> r, const ServerOptions& options)
      : timer(ex),
        reader(std::move(r)),
        head_timeout(options.head_timeout),
        body_timeout(options.body_idle_timeout),
        min_rate(options.body_min_rate),
        min_rate_grace(options.body_min_rate_grace) {
    idle_period = std::max({head_timeout.value_or(std::chrono::seconds(0)), body_timeout.value_or(std::chrono::seconds(0)),
                            options.write_timeout.value_or(std::chrono::seconds(0)),
                            std::chrono::steady_clock::duration(std::chrono::milliseconds(100))});
  }

  HeadTimer timer;
  std::shared_ptr<BufReader> reader;
  std::optional<std::chrono::steady_clock::duration> head_timeout;
  std::optional<std::chrono::steady_clock::duration> body_timeout;
  uint64_t min_rate;
  std::chrono::steady_clock::duration min_rate_grace;
  // When the current request's head arrived: its body's rate is measured from there.
  std::optional<ProcessMonoClock::time_point> body_start;
  // How long the armed timer sleeps while nothing is watched.
  std::chrono::steady_clock::duration idle_period{};
  ProcessMonoClock::time_point deadline{};
  Phase phase = Phase::Idle;
  Phase fired = Phase::Idle;  // what timed out
  bool waiting = false;
  bool closed = false;
  ProcessMonoClock::time_point expiry{};  // of the pending wait
  uint64_t generation = 0;                // of the pending wait
  // A hand-moved process clock (a test's) knows the watched deadline while a head, a
  // body read or a write is watched (none while the connection is idle), so that the
  // test moves it only once the connection waits under that deadline, and sees it
  // woken once the timer's handler ran. The timer's own expiry is never later than the
  // deadline. The timer looks at the clock at least every 50 ms by itself: the clock's
  // wake-up has nothing to do. (Installed clocks live until exit.)
  quil_async_h1::ManualDeadline registration;

  void watch(Phase p, std::chrono::steady_clock::duration timeout) { watch_until(p, ProcessMonoClock::now() + timeout); }
  void watch_until(Phase p, ProcessMonoClock::time_point at) {
    phase = p;
    deadline = at;
    // A later deadline is seen when the pending wait ends; an earlier one needs a new wait.
    if (!waiting || deadline < expiry) arm(deadline);
    else register_expiry(deadline);
  }
  // Nothing is watched until the next head or body read.
  void idle() {
    phase = Phase::Idle;
    unregister();
  }
  bool watches_bodies() const { return body_timeout || min_rate > 0; }
  void close() {
    closed = true;
    unregister();
    timer.cancel();
  }
  // The read may wait until the idle time-out passes, and no longer than the point at
  // which the bytes delivered so far fall below the rate floor.
  void body_read_started(uint64_t delivered) override {
    if (closed || fired != Phase::Idle || !watches_bodies()) return;
    const auto now = ProcessMonoClock::now();
    if (!body_start) body_start = now;
    std::optional<ProcessMonoClock::time_point> at;
    if (body_timeout) at = now + *body_timeout;
    if (min_rate > 0) {
      const double secs = std::min(double(delivered) / double(min_rate), 1e7);
      const auto floor_at = *body_start + min_rate_grace +
                            std::chrono::duration_cast<ProcessMonoClock::duration>(std::chrono::duration<double>(secs));
      if (!at || floor_at < *at) at = floor_at;
    }
    watch_until(Phase::Body, *at);
  }
  void body_read_ended() override {
    if (phase == Phase::Body) idle();
  }

 private:
  void arm(ProcessMonoClock::time_point at) {
    waiting = true;
    expiry = at;
    uint64_t g = ++generation;
    timer.expires_at(at);  // ends a pending wait, whose handler then sees a newer generation
    if (phase != Phase::Idle) register_expiry(at);
    else unregister();
    timer.async_wait([self = shared_from_this(), g](std::error_code ec) {
      if (g == self->generation) self->on_timer(ec);
    });
  }
  void register_expiry(ProcessMonoClock::time_point at) { registration.set(at); }
  void unregister() { registration.clear(); }
  void on_timer(std::error_code ec) {
    waiting = false;
    unregister();
    if (ec || closed) return;
    auto now = ProcessMonoClock::now();
    if (phase != Phase::Idle && now >= deadline) {
      fired = phase;
      reader->interrupt();
      return;
    }
    arm(phase != Phase::Idle ? deadline : now + idle_period);
  }
};

bool names_upgrade(std::string_view connection) {
  for (;;) {
    size_t comma = connection.find(',');
    if (ascii_iequals(trim_ows(connection.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    connection.remove_prefix(comma + 1);
  }
}

// Drops the first `sent` bytes of the first `count` parts; the index of the first part
// with bytes left (`count` when none has).
size_t drop_sent(std::array<std::span<const uint8_t>, 2>& parts, size_t count, size_t sent) {
  size_t first = 0;
  while (first < count && sent >= parts[first].size()) sent -= parts[first++].size();
  if (first < count) parts[first] = parts[first].subspan(sent);
  return first;
}

HttpError copy_error(const IoFailure& f) {
  return HttpError{500, "failed to copy the response to the connection: " + f.text, f.kind};
}

HttpError body_timeout_error() {
  return HttpError{408, "the request body sent nothing for longer than its idle time-out", IoErrorKind::TimedOut};
}

HttpError write_timeout_error() { return HttpError{408, std::string(kWriteTimeoutText), IoErrorKind::TimedOut}; }

class ServerConnection {
 public:
  ServerConnection(StreamPtr conn, Endpoint endpoint, ServerOptions options, const asio::any_io_executor& ex,
                   ConnectionObserver* observer)
      : conn_(std::move(conn)),
        endpoint_(std::move(endpoint)),
        options_(options),
        observer_(observer),
        executor_(ex),
        reader_(std::make_shared<BufReader>(conn_)),
        addrs_(std::make_shared<const ConnectionAddrs>(ConnectionAddrs{conn_->local_addr(), conn_->peer_addr()})),
        copy_buf_(8192) {
    if (options_.head_timeout || options_.body_idle_timeout || options_.body_min_rate > 0 || options_.write_timeout)
      watch_ = std::make_shared<ReadWatch>(ex, reader_, options_);
    head_buf_.reserve(512);
  }
  ~ServerConnection() {
    if (watch_) watch_->close();
  }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Serves exchanges until one closes the connection or fails.
  asio::awaitable<HttpResult<void>> serve();

 private:
  // A response whose body is read as it goes out.
  asio::awaitable<IoResult<uint64_t>> write_streamed(ResponseEncoder& enc);
  // Writes `parts` when the connection has taken all it would at once: the peer is
  // not reading now. The wait runs under the write time-out, and the owner may close
  // the connection meanwhile (then owner_closed_ is set and the write fails).
  asio::awaitable<IoResult<void>> write_rest(std::span<const std::span<const uint8_t>> parts);

  StreamPtr conn_;
  Endpoint endpoint_;
  ServerOptions options_;
  ConnectionObserver* observer_;
  asio::any_io_executor executor_;
  std::shared_ptr<BufReader> reader_;
  std::shared_ptr<const ConnectionAddrs> addrs_;
  std::shared_ptr<ReadWatch> watch_;
  bool owner_closed_ = false;
  // The Host of the last request, read once for the requests that name it again.
  UrlCache urls_;
  // Reused by every response of the connection.
  std::string head_buf_;
  std::vector<uint8_t> copy_buf_;
};

asio::awaitable<IoResult<uint64_t>> ServerConnection::write_streamed(ResponseEncoder& enc) {
  uint64_t written = 0;
  while (enc.state() != EncoderState::End) {
    auto n = co_await enc.read(copy_buf_);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    // What the connection does not take at once waits for the peer.
    std::span<const uint8_t> part(copy_buf_.data(), *n);
    auto now = conn_->try_write_vectored(std::span<const std::span<const uint8_t>>(&part, 1));
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (*now < part.size()) {
      part = part.subspan(*now);
      auto w = co_await write_rest(std::span<const std::span<const uint8_t>>(&part, 1));
      if (!w) co_return std::unexpected(std::move(w.error()));
    }
    written += *n;
  }
  auto f = co_await conn_->flush();
  if (!f) co_return std::unexpected(std::move(f.error()));
  co_return written;
}

asio::awaitable<IoResult<void>> ServerConnection::write_rest(std::span<const std::span<const uint8_t>> parts) {
  if (observer_) observer_->write_waiting();
  const bool watched = watch_ && options_.write_timeout;
  if (watched) watch_->watch(ReadWatch::Phase::Write, *options_.write_timeout);
  auto w = co_await conn_->write_all_vectored(parts);
  if (watched) {
    watch_->idle();
    const bool timed_out = watch_->fired == ReadWatch::Phase::Write;
    watch_->fired = ReadWatch::Phase::Idle;
    // A write that completed as the time-out came still counts.
    if (timed_out && !w) co_return io_fail(IoErrorKind::TimedOut, std::string(kWriteTimeoutText));
    if (timed_out) reader_->clear_interrupt();
  }
  if (observer_ && !observer_->write_resumed()) {
    owner_closed_ = true;
    co_return io_fail(IoErrorKind::Interrupted, "the connection is closed by its owner");
  }
  co_return w;
}

asio::awaitable<HttpResult<void>> ServerConnection::serve() {
  // One exchange per turn; the loop's frame serves the whole connection.
  bool first_head = true;
  for (;;) {
    // What is read ahead came before the last reply went out: the peer sends requests
    // without waiting for their answers. Each such request waits for a turn of the
    // executor, so that a peer that pipelines thousands holds the threads no longer
    // than one that sends them one by one: the other connections and the accept loop
    // get their turns in between. (A yield: the task goes to the back of its own
    // executor's queue and resumes there; nothing moves to another executor.)
    const bool pipelined = !reader_->buffered().empty();
    if (pipelined) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // 1. The head, under the time-out that starts now. A first head that has come
    // already is taken at once: the owner then never hears that a new connection waits
    // for its peer. (Later heads are read as they come: the read tries the socket first.)
    const bool arrived = pipelined || (first_head && reader_->try_fill());
    first_head = false;
    if (observer_ && !arrived) observer_->awaiting_head();
    if (watch_) {
      watch_->fired = ReadWatch::Phase::Idle;
      watch_->body_start.reset();
      if (options_.head_timeout) watch_->watch(ReadWatch::Phase::Head, *options_.head_timeout);
    }
    // Waiting for the first bytes here, and parsing a head that arrived whole without a
    // nested coroutine, keeps the usual request free of frame allocations; it is built
    // where it stays until its exchange ends.
    std::optional<DecodedRequest> request;
    HttpResult<void> decoded{};
    bool have = false;
    if (!arrived) {
      auto first = co_await reader_->fill_buf();
      if (!first || first->empty()) {
        auto end = decode_stream_end(first ? nullptr : &first.error());
        if (!end) decoded = std::unexpected(std::move(end.error()));
        else if (*end) request.emplace(std::move(**end));
        have = true;
      }
    }
    if (!have) {
      if (auto whole = decode_buffered_into(reader_, addrs_, request, &urls_)) {
        decoded = std::move(*whole);
      } else {
        auto d = co_await decode(reader_, addrs_);
        if (!d) decoded = std::unexpected(std::move(d.error()));
        else if (*d) request.emplace(std::move(**d));
      }
    }
    bool head_timed_out = false;
    if (watch_) {
      watch_->idle();
      head_timed_out = watch_->fired == ReadWatch::Phase::Head;
      watch_->fired = ReadWatch::Phase::Idle;
    }
    reader_->clear_interrupt();
    // A head that was complete when the timer fired still counts.
    if (head_timed_out && !(decoded && request)) co_return HttpResult<void>{};
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    if (!request) co_return HttpResult<void>{};
    if (observer_ && !observer_->head_received(pipelined)) co_return HttpResult<void>{};
    DecodedRequest& dr = *request;
    // The body's rate floor counts from its head.
    if (watch_) watch_->body_start = ProcessMonoClock::now();
    if (watch_ && watch_->watches_bodies()) dr.body.set_observer(watch_);

    // 2. What the request asks of the connection.
    std::string_view connection = dr.request.headers().first("connection").value_or("");
    bool upgrade_requested = dr.request.headers().contains("upgrade") && names_upgrade(connection);
    bool close_requested = ascii_iequals(connection, "close");
    bool close = close_requested;
    Method method = dr.request.method();

    // 3. The endpoint's answer.
    // Built where it stays: the answer is moved only as far as the encoder.
    std::optional<HttpResult<Response>> answer;
    try {
      answer.emplace(co_await endpoint_(std::move(dr.request)));
    } catch (const std::exception& e) {
      answer.emplace(http_fail(fmt::format("request handler failed: {}", e.what())));
    }
    HttpResult<Response>& res = *answer;
    // A body that stopped sending ends the connection, whatever the handler made of it.
    if (watch_ && watch_->fired == ReadWatch::Phase::Body) co_return std::unexpected(body_timeout_error());
    if (!res) co_return std::unexpected(std::move(res.error()));

    if (ascii_iequals(res->headers().first("connection").value_or(""), "close")) close = true;
    OneShotSender<StreamPtr> upgrade;
    if (upgrade_requested && res->status() == 101 && res->has_upgrade()) upgrade = res->take_upgrade_sender();
    // The client holds back its body until "100 Continue", which the handler never
    // asked for: the rest of that body will not come, so this connection ends here.
    if (dr.body.continue_pending()) close = true;
    // What the handler left of the body. A refused request, or a rest too long to
    // discard, ends the connection: neither may hold it for as long as the client
    // takes to send the rest.
    const bool body_left = !dr.body.finished() && !dr.body.continue_pending();
    if (body_left) {
      auto rest = dr.body.remaining();
      if (res->status() >= 400 || (rest && *rest > options_.max_drain_bytes)) close = true;
    }
    // The client learns that the connection ends after this response.
    if (close && !upgrade) res->headers().insert("connection", "close");

    // 4. The response: one held in memory straight from here, what the connection takes
    // at once without waiting; others through write_streamed.
    IoResult<uint64_t> written = uint64_t(0);
    {
      ResponseEncoder enc(std::move(*res), method);
      enc.set_head_buffer(head_buf_);
      auto parts = enc.take_in_memory();
      if (!parts) {
        written = std::unexpected(std::move(parts.error()));
      } else if (*parts) {
        auto& p = **parts;
        const size_t count = p[1].empty() ? 1 : 2;
        const uint64_t total = p[0].size() + p[1].size();
        auto now = conn_->try_write_vectored(std::span<const std::span<const uint8_t>>(p.data(), count));
        IoResult<void> w{};
        if (!now) w = std::unexpected(std::move(now.error()));
        // What did not go out at once: the parts from the first one left, that one cut.
        const size_t first = w ? drop_sent(p, count, *now) : count;
        if (w && first < count)
          w = co_await write_rest(std::span<const std::span<const uint8_t>>(p.data() + first, count - first));
        if (w && conn_->needs_flush()) w = co_await conn_->flush();
        written = w ? IoResult<uint64_t>(total) : IoResult<uint64_t>(std::unexpected(std::move(w.error())));
      } else {
        written = co_await write_streamed(enc);
      }
    }
    if (!written) {
      if (owner_closed_) co_return HttpResult<void>{};
      if (written.error().kind == IoErrorKind::TimedOut && written.error().text == kWriteTimeoutText)
        co_return std::unexpected(write_timeout_error());
      co_return std::unexpected(copy_error(written.error()));
    }
    QLOG_TRACE("wrote {} response bytes", *written);

    // 5. What the handler left of the body, so it is not taken for the next head (and,
    // before a close, so the client reads the response before the connection ends):
    // at most max_drain_bytes, under the body's time-outs. The request has its answer:
    // the owner may close the connection meanwhile.
    if (body_left) {
      if (observer_) observer_->answered();
      auto drained = co_await dr.body.drain(copy_buf_, options_.max_drain_bytes);
      if (watch_ && watch_->fired == ReadWatch::Phase::Body) co_return std::unexpected(body_timeout_error());
      if (!drained)
        co_return std::unexpected(HttpError{500, "failed to discard the request body: " + drained.error().text,
                                            drained.error().kind});
      QLOG_TRACE("discarded {} unread request body bytes", *drained);
      if (!dr.body.finished()) co_return HttpResult<void>{};
    }

    if (upgrade) {
      // Bytes the client sent after its request go with the connection.
      upgrade.send(std::make_shared<BufferedStream>(reader_));
      co_return HttpResult<void>{};
    }
    if (close) co_return HttpResult<void>{};
  }
}
}  // namespace
}  // namespace server_server

asio::awaitable<HttpResult<void>> accept(StreamPtr conn, Endpoint endpoint, ServerOptions options,
                                         ConnectionObserver* observer) {
  auto ex = co_await asio::this_coro::executor;
  server_server::ServerConnection sc(std::move(conn), std::move(endpoint), options, ex, observer);
  co_return co_await sc.serve();
}

}  // namespace quil_async_h1::server
