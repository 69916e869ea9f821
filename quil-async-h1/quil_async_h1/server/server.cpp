#include "quil_async_h1/server/server.h"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "quil_async_h1/process_timer.h"
#include "quil_async_h1/server/decode.h"
#include "quil_async_h1/server/encoder.h"
#include "quil_async_h1/turn.h"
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
  // What one exchange keeps from its head to its end.
  struct Exchange {
    explicit Exchange(std::optional<DecodedRequest>& r) : request(r) {}
    // The connection's request: built over the one before it, where it stays until
    // the next head is decoded.
    std::optional<DecodedRequest>& request;
    // A head was decoded into `request` in this exchange.
    bool has_request = false;
    Method method = Method::Get;
    // The head was read ahead, before the reply to the request before it went out.
    bool pipelined = false;
    bool upgrade_requested = false;
    bool close = false;
    // The handler left some of the body unread.
    bool body_left = false;
    OneShotSender<StreamPtr> upgrade;
  };
  // How a response goes out: whole already, its `rest` still to write, or through
  // write_streamed; or the failure.
  struct Sending {
    IoResult<uint64_t> written = uint64_t(0);
    std::span<const std::span<const uint8_t>> rest;
    bool streamed = false;
  };
  // How the loop goes on after a step: the next step, or the end of the connection
  // (quietly, or with the error).
  using Step = std::optional<HttpResult<void>>;

  // Tells the owner and the head time-out that a head is awaited; true when one has
  // come already (it was read ahead, or it is the first one and is there at once).
  bool start_head(bool pipelined, bool first_head);
  // What the end of the stream (or its failure) before any byte of a head means.
  static HttpResult<void> stream_ended(const IoResult<std::span<const uint8_t>>& first, Exchange& x);
  // Keeps what decode() gave where the exchange holds its request.
  static HttpResult<void> keep_decoded(HttpResult<std::optional<DecodedRequest>>&& d, Exchange& x);
  // Ends the head's time-out and lets the owner see the head; the end of the
  // connection when no request came, the head timed out or the owner closes it.
  Step finish_head(HttpResult<void>& decoded, Exchange& x);
  // What the request asks of the connection.
  static void read_asks(Exchange& x);
  // What the answer makes of the connection: whether it ends, the upgrade, whether the
  // body the handler left is discarded; the end of the connection on a failed answer.
  Step settle_answer(HttpResult<Response>& res, Exchange& x);
  // Hands the connection what it takes at once of a response held in memory.
  Sending send_at_once(ResponseEncoder& enc);
  // The end of the connection when the response could not be written.
  Step written_end(IoResult<uint64_t>& written) const;
  // The end of the connection when the rest of the body could not be discarded.
  Step drained_end(IoResult<uint64_t>& drained, const Exchange& x) const;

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
  // The request of the current exchange (or the last one), whose storage the next
  // request reuses. The endpoint gets it by reference.
  std::optional<DecodedRequest> request_;
  // Reused by every response of the connection: its head, the parts of one held in
  // memory, and the buffer of streamed bodies and drains.
  std::string head_buf_;
  std::array<std::span<const uint8_t>, 2> parts_;
  std::vector<uint8_t> copy_buf_;
};

bool ServerConnection::start_head(bool pipelined, bool first_head) {
  // A first head that has come already is taken at once: the owner then never hears
  // that a new connection waits for its peer. (Later heads are read as they come.)
  const bool arrived = pipelined || (first_head && reader_->try_fill());
  if (observer_ && !arrived) observer_->awaiting_head();
  if (watch_) {
    watch_->fired = ReadWatch::Phase::Idle;
    watch_->body_start.reset();
    if (options_.head_timeout) watch_->watch(ReadWatch::Phase::Head, *options_.head_timeout);
  }
  return arrived;
}

HttpResult<void> ServerConnection::stream_ended(const IoResult<std::span<const uint8_t>>& first, Exchange& x) {
  auto end = decode_stream_end(first ? nullptr : &first.error());
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end) {
    x.request.emplace(std::move(**end));
    x.has_request = true;
  }
  return {};
}

HttpResult<void> ServerConnection::keep_decoded(HttpResult<std::optional<DecodedRequest>>&& d, Exchange& x) {
  if (!d) return std::unexpected(std::move(d.error()));
  if (*d) {
    x.request.emplace(std::move(**d));
    x.has_request = true;
  }
  return {};
}

ServerConnection::Step ServerConnection::finish_head(HttpResult<void>& decoded, Exchange& x) {
  bool head_timed_out = false;
  if (watch_) {
    watch_->idle();
    head_timed_out = watch_->fired == ReadWatch::Phase::Head;
    watch_->fired = ReadWatch::Phase::Idle;
  }
  reader_->clear_interrupt();
  // A head that was complete when the timer fired still counts.
  if (head_timed_out && !(decoded && x.has_request)) return HttpResult<void>{};
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!x.has_request) return HttpResult<void>{};
  if (observer_ && !observer_->head_received(x.pipelined)) return HttpResult<void>{};
  // The body's rate floor counts from its head (a request without a body has none to
  // measure).
  if (watch_ && !x.request->body.finished()) {
    watch_->body_start = ProcessMonoClock::now();
    if (watch_->watches_bodies()) x.request->body.set_observer(watch_);
  }
  return std::nullopt;
}

void ServerConnection::read_asks(Exchange& x) {
  const Request& req = x.request->request;
  std::string_view connection = req.headers().first("connection").value_or("");
  x.upgrade_requested = req.headers().contains("upgrade") && names_upgrade(connection);
  x.close = ascii_iequals(connection, "close");
  x.method = req.method();
}

ServerConnection::Step ServerConnection::settle_answer(HttpResult<Response>& res, Exchange& x) {
  // A body that stopped sending ends the connection, whatever the handler made of it.
  if (watch_ && watch_->fired == ReadWatch::Phase::Body) return std::unexpected(body_timeout_error());
  if (!res) return std::unexpected(std::move(res.error()));
  const RequestBodyHandle& body = x.request->body;
  if (ascii_iequals(res->headers().first("connection").value_or(""), "close")) x.close = true;
  if (x.upgrade_requested && res->status() == 101 && res->has_upgrade()) x.upgrade = res->take_upgrade_sender();
  // The client holds back its body until "100 Continue", which the handler never
  // asked for: the rest of that body will not come, so this connection ends here.
  if (body.continue_pending()) x.close = true;
  // A refused request, or a rest too long to discard, ends the connection: neither
  // may hold it for as long as the client takes to send the rest.
  x.body_left = !body.finished() && !body.continue_pending();
  if (x.body_left) {
    auto rest = body.remaining();
    if (res->status() >= 400 || (rest && *rest > options_.max_drain_bytes)) x.close = true;
  }
  // The client learns that the connection ends after this response.
  if (x.close && !x.upgrade) res->headers().insert_valid("connection", "close");
  return std::nullopt;
}

ServerConnection::Sending ServerConnection::send_at_once(ResponseEncoder& enc) {
  Sending s;
  auto parts = enc.take_in_memory();
  if (!parts) {
    s.written = std::unexpected(std::move(parts.error()));
    return s;
  }
  if (!*parts) {
    s.streamed = true;
    return s;
  }
  // The head and the body in one gathered send.
  parts_ = **parts;
  const size_t count = parts_[1].empty() ? 1 : 2;
  s.written = uint64_t(parts_[0].size() + parts_[1].size());
  auto now = conn_->try_write_vectored(std::span<const std::span<const uint8_t>>(parts_.data(), count));
  if (!now) {
    s.written = std::unexpected(std::move(now.error()));
    return s;
  }
  // What did not go out at once: the parts from the first one left, that one cut.
  const size_t first = drop_sent(parts_, count, *now);
  s.rest = std::span<const std::span<const uint8_t>>(parts_.data() + first, count - first);
  return s;
}

ServerConnection::Step ServerConnection::written_end(IoResult<uint64_t>& written) const {
  if (written) {
    QLOG_TRACE("wrote {} response bytes", *written);
    return std::nullopt;
  }
  if (owner_closed_) return HttpResult<void>{};
  if (written.error().kind == IoErrorKind::TimedOut && written.error().text == kWriteTimeoutText)
    return std::unexpected(write_timeout_error());
  return std::unexpected(copy_error(written.error()));
}

ServerConnection::Step ServerConnection::drained_end(IoResult<uint64_t>& drained, const Exchange& x) const {
  if (watch_ && watch_->fired == ReadWatch::Phase::Body) return std::unexpected(body_timeout_error());
  if (!drained)
    return std::unexpected(
        HttpError{500, "failed to discard the request body: " + drained.error().text, drained.error().kind});
  QLOG_TRACE("discarded {} unread request body bytes", *drained);
  if (!x.request->body.finished()) return HttpResult<void>{};
  return std::nullopt;
}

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

// One exchange per turn; the loop's frame serves the whole connection. The steps that
// do not wait are plain calls, and a request whose head has come whole, answered from
// memory by what the connection takes at once, waits only for the endpoint: no nested
// coroutine, no frame to allocate.
asio::awaitable<HttpResult<void>> ServerConnection::serve() {
  for (bool first_head = true;; first_head = false) {
    Exchange x(request_);
    // What is read ahead came before the last reply went out: the peer sends requests
    // without waiting for their answers. Each such request waits for a turn of the
    // executor, so that a peer that pipelines thousands holds the threads no longer
    // than one that sends them one by one: the other connections and the accept loop
    // get their turns in between. (A yield: the task goes to the back of its own
    // executor's queue and resumes there; nothing moves to another executor.)
    x.pipelined = !reader_->buffered().empty();
    if (x.pipelined) co_await next_turn(executor_);

    // The head, under the time-out that starts now; parsed where it lies when it has
    // come whole.
    bool arrived = start_head(x.pipelined, first_head);
    // After a reply the peer's next request usually comes within one turn of the
    // executor: the turn is taken here and the stream tried after it, without the
    // frames of a read.
    if (!arrived && conn_->reads_after_a_turn()) {
      co_await next_turn(executor_);
      arrived = reader_->try_fill();
    }
    HttpResult<void> decoded{};
    bool ended = false;
    if (!arrived) {
      auto first = co_await reader_->fill_buf();
      ended = !first || first->empty();
      if (ended) decoded = stream_ended(first, x);
    }
    if (!ended) {
      if (auto whole = decode_buffered_into(reader_, addrs_, x.request, &urls_)) {
        decoded = std::move(*whole);
        x.has_request = decoded.has_value();
      } else {
        decoded = keep_decoded(co_await decode(reader_, addrs_), x);
      }
    }
    if (auto end = finish_head(decoded, x)) co_return std::move(*end);
    read_asks(x);

    // The endpoint's answer, built where it stays: moved only as far as the encoder.
    // The request stays here; the endpoint reads it where it is.
    std::optional<HttpResult<Response>> answer;
    try {
      answer.emplace(co_await endpoint_(x.request->request));
    } catch (const std::exception& e) {
      answer.emplace(http_fail(fmt::format("request handler failed: {}", e.what())));
    }
    if (auto end = settle_answer(*answer, x)) co_return std::move(*end);

    // The response: one held in memory goes out as far as the connection takes it at
    // once, the rest when the peer reads; others through write_streamed.
    IoResult<uint64_t> written = uint64_t(0);
    {
      ResponseEncoder enc(std::move(**answer), x.method);
      enc.set_head_buffer(head_buf_);
      Sending sending = send_at_once(enc);
      written = std::move(sending.written);
      if (sending.streamed) {
        written = co_await write_streamed(enc);
      } else if (written && !sending.rest.empty()) {
        auto w = co_await write_rest(sending.rest);
        if (!w) written = std::unexpected(std::move(w.error()));
      }
      if (written && !sending.streamed && conn_->needs_flush()) {
        auto f = co_await conn_->flush();
        if (!f) written = std::unexpected(std::move(f.error()));
      }
    }
    if (auto end = written_end(written)) co_return std::move(*end);

    // What the handler left of the body, so it is not taken for the next head (and,
    // before a close, so the client reads the response before the connection ends):
    // at most max_drain_bytes, under the body's time-outs. The request has its answer:
    // the owner may close the connection meanwhile.
    if (x.body_left) {
      if (observer_) observer_->answered();
      auto drained = co_await x.request->body.drain(copy_buf_, options_.max_drain_bytes);
      if (auto end = drained_end(drained, x)) co_return std::move(*end);
    }

    if (x.upgrade) {
      // Bytes the client sent after its request go with the connection.
      x.upgrade.send(std::make_shared<BufferedStream>(reader_));
      co_return HttpResult<void>{};
    }
    if (x.close) co_return HttpResult<void>{};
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
