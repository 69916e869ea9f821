#include "quil_async_h1/server/server.h"

#include <exception>
#include <vector>

#include <asio/basic_waitable_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/wait_traits.hpp>
#include <fmt/format.h>

#include "quil_async_h1/server/decode.h"
#include "quil_async_h1/server/encoder.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"

namespace quil_async_h1::server {

namespace {

constexpr std::string_view kLogTarget = "quil_async_h1::server";

// Monotonic time as the process clock tells it (a test's ManualClock included).
struct ProcessMonoClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ProcessMonoClock, duration>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() { return time_point(quil_base::base::clock().mono_now().time_since_epoch()); }
};

// The reactor looks at the clock at least this often while a timer is pending, so a
// clock that is moved by hand is noticed.
struct ProcessMonoWaitTraits {
  static constexpr std::chrono::milliseconds kMaxWait{50};
  static ProcessMonoClock::duration to_wait_duration(const ProcessMonoClock::duration& d) {
    return std::min<ProcessMonoClock::duration>(d, kMaxWait);
  }
  static ProcessMonoClock::duration to_wait_duration(const ProcessMonoClock::time_point& t) {
    auto d = t - ProcessMonoClock::now();
    if (d < ProcessMonoClock::duration::zero()) return ProcessMonoClock::duration::zero();
    return to_wait_duration(d);
  }
};

using HeadTimer = asio::basic_waitable_timer<ProcessMonoClock, ProcessMonoWaitTraits>;

// The head time-out. One timer per connection, armed once: each head only moves the
// deadline, and the timer, when it fires early, looks again. When a head is awaited
// past its deadline, the connection's reads are interrupted.
struct HeadWatch {
  std::chrono::steady_clock::duration timeout{};
  ProcessMonoClock::time_point deadline{};
  bool in_head = false;
  bool fired = false;
  bool waiting = false;
  bool closed = false;
};

void watch_head(std::shared_ptr<HeadTimer> timer, std::shared_ptr<HeadWatch> watch, std::shared_ptr<BufReader> reader,
                ProcessMonoClock::time_point at) {
  watch->waiting = true;
  timer->expires_at(at);
  timer->async_wait([timer, watch, reader](std::error_code ec) {
    watch->waiting = false;
    if (ec || watch->closed) return;
    auto now = ProcessMonoClock::now();
    if (watch->in_head && now >= watch->deadline) {
      watch->fired = true;
      reader->interrupt();
      return;
    }
    watch_head(timer, watch, reader, watch->in_head ? watch->deadline : now + watch->timeout);
  });
}

bool names_upgrade(std::string_view connection) {
  for (;;) {
    size_t comma = connection.find(',');
    if (ascii_iequals(trim_ows(connection.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    connection.remove_prefix(comma + 1);
  }
}

HttpError copy_error(const IoFailure& f) {
  return HttpError{500, "failed to copy the response to the connection: " + f.text, f.kind};
}

class ServerConnection {
 public:
  ServerConnection(StreamPtr conn, Endpoint endpoint, ServerOptions options, const asio::any_io_executor& ex)
      : conn_(std::move(conn)),
        endpoint_(std::move(endpoint)),
        options_(options),
        reader_(std::make_shared<BufReader>(conn_)),
        timer_(std::make_shared<HeadTimer>(ex)),
        watch_(std::make_shared<HeadWatch>()),
        copy_buf_(8192) {
    if (options_.head_timeout) watch_->timeout = *options_.head_timeout;
  }
  ~ServerConnection() {
    watch_->closed = true;
    timer_->cancel();
  }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  asio::awaitable<HttpResult<ConnectionDecision>> accept_request();

 private:
  StreamPtr conn_;
  Endpoint endpoint_;
  ServerOptions options_;
  std::shared_ptr<BufReader> reader_;
  std::shared_ptr<HeadTimer> timer_;
  std::shared_ptr<HeadWatch> watch_;
  std::vector<uint8_t> copy_buf_;
};

asio::awaitable<HttpResult<ConnectionDecision>> ServerConnection::accept_request() {
  // 1. The head, under the time-out that starts now.
  if (options_.head_timeout) {
    watch_->deadline = ProcessMonoClock::now() + *options_.head_timeout;
    watch_->in_head = true;
    watch_->fired = false;
    if (!watch_->waiting) watch_head(timer_, watch_, reader_, watch_->deadline);
  }
  auto decoded = co_await decode(reader_);
  watch_->in_head = false;
  reader_->clear_interrupt();
  // A head that was complete when the timer fired still counts.
  if (watch_->fired && !(decoded && *decoded)) co_return ConnectionDecision::Close;
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  if (!*decoded) co_return ConnectionDecision::Close;
  DecodedRequest dr = std::move(**decoded);

  // 2. What the request asks of the connection.
  std::string_view connection = dr.request.headers().first("connection").value_or("");
  bool upgrade_requested = dr.request.headers().contains("upgrade") && names_upgrade(connection);
  bool close = ascii_iequals(connection, "close");
  Method method = dr.request.method();

  // 3. The endpoint's answer.
  HttpResult<Response> res = http_fail("no response");
  try {
    res = co_await endpoint_(std::move(dr.request));
  } catch (const std::exception& e) {
    res = http_fail(fmt::format("request handler failed: {}", e.what()));
  }
  if (!res) co_return std::unexpected(std::move(res.error()));

  if (ascii_iequals(res->headers().first("connection").value_or(""), "close")) close = true;
  OneShotSender<StreamPtr> upgrade;
  if (upgrade_requested && res->status() == 101 && res->has_upgrade()) upgrade = res->take_upgrade_sender();
  // The client holds back its body until "100 Continue", which the handler never
  // asked for: the rest of that body will not come, so this connection ends here.
  if (dr.body.continue_pending()) {
    close = true;
    res->headers().insert("connection", "close");
  }

  // 4. The response.
  uint64_t written = 0;
  {
    ResponseEncoder enc(std::move(*res), method);
    while (enc.state() != EncoderState::End) {
      auto n = co_await enc.read(copy_buf_);
      if (!n) co_return std::unexpected(copy_error(n.error()));
      if (*n == 0) break;
      auto w = co_await conn_->write_all(std::span<const uint8_t>(copy_buf_.data(), *n));
      if (!w) co_return std::unexpected(copy_error(w.error()));
      written += *n;
    }
    auto f = co_await conn_->flush();
    if (!f) co_return std::unexpected(copy_error(f.error()));
  }
  QLOG_TRACE("wrote {} response bytes", written);

  // 5. What the handler left of the body, so it is not taken for the next head.
  if (!dr.body.is_empty() && !dr.body.continue_pending()) {
    auto drained = co_await dr.body.drain();
    if (!drained)
      co_return std::unexpected(HttpError{500, "failed to discard the request body: " + drained.error().text,
                                          drained.error().kind});
    QLOG_TRACE("discarded {} unread request body bytes", *drained);
  }

  if (upgrade) {
    // Bytes the client sent after its request go with the connection.
    upgrade.send(std::make_shared<BufferedStream>(reader_));
    co_return ConnectionDecision::Close;
  }
  co_return close ? ConnectionDecision::Close : ConnectionDecision::KeepAlive;
}

}  // namespace

asio::awaitable<HttpResult<void>> accept(StreamPtr conn, Endpoint endpoint, ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  ServerConnection sc(std::move(conn), std::move(endpoint), options, ex);
  for (;;) {
    auto d = co_await sc.accept_request();
    if (!d) co_return std::unexpected(std::move(d.error()));
    if (*d == ConnectionDecision::Close) co_return HttpResult<void>{};
  }
}

}  // namespace quil_async_h1::server
