#include "quil_async_h1/tcp_stream.h"

#include <algorithm>
#include <array>
#include <limits>

#include <asio/async_result.hpp>
#include <asio/detail/reactive_wait_op.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "quil_async_h1/turn.h"

namespace quil_async_h1 {

// The socket's readiness watch needs the epoll reactor's queues; elsewhere reads stay
// as they are.
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(ASIO_HAS_IOCP)
#define QUIL_TCP_READINESS 1
#endif

// Whether bytes may have come that no read has taken, and whether the watch runs.
struct TcpStream::Readiness {
  asio::ip::tcp::socket* socket = nullptr;  // cleared when the stream goes
  asio::any_io_executor executor;           // the socket's
#ifdef QUIL_TCP_READINESS
  asio::detail::reactor* reactor = nullptr;
#endif
  bool readable = true;
  // The last read took less than it asked for: all the bytes there were, but the end
  // of the stream may lie behind them, unread, its edge already taken by that read.
  bool end_unseen = false;
  uint64_t cancels = 0;   // cancel() calls, which also end a read between its tries
  bool watching = false;  // the watch is queued, or its completion is on its way
};

namespace h1_tcp_stream {

#ifdef QUIL_TCP_READINESS
// The socket's registration with the reactor (a protected member of the socket; a
// pointer to it may be formed through a derived class).
struct SocketAccess : asio::ip::tcp::socket {
  static auto& impl(asio::ip::tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};

// The reactor reports a socket's readiness as an edge, to the operations queued on the
// socket at that moment; an edge that finds no read queued is lost to the next read,
// which therefore first tries the socket (a system call that, between requests, finds
// nothing). This operation stays queued in the socket's read queue for as long as the
// socket lives: a read that has to wait queues behind it without trying the socket,
// and every edge completes it, so that the stream learns that bytes may have come
// while no read waited. It is queued again on the socket's executor each time.
class ReadyWatch : public asio::detail::reactor_op {
 public:
  explicit ReadyWatch(std::shared_ptr<TcpStream::Readiness> r)
      : reactor_op(asio::error_code(), &ReadyWatch::perform, &ReadyWatch::complete), ready_(std::move(r)) {}

  // Queues `w` (which the reactor then owns) on its socket.
  static void start(std::unique_ptr<ReadyWatch> w) {
    TcpStream::Readiness& r = *w->ready_;
    auto& impl = SocketAccess::impl(*r.socket).get_implementation();
    w->ec_ = asio::error_code();
    w->bytes_transferred_ = 0;
    r.watching = true;
    queuing = w.get();
    r.reactor->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, w.release(), false, true);
    queuing = nullptr;
  }

 private:
  // The reactor may ask it as it is queued (then it waits); asked on an edge, it is done.
  static status perform(reactor_op* base) { return base == queuing ? not_done : done; }
  static thread_local const reactor_op* queuing;
  // On the reactor's thread; without an owner the context is going away.
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    std::unique_ptr<ReadyWatch> w(static_cast<ReadyWatch*>(base));
    if (!owner) return;
    const asio::any_io_executor ex = w->ready_->executor;
    asio::dispatch(ex, [w = std::move(w)]() mutable { fired(std::move(w)); });
  }
  // On the socket's executor: bytes may have come (or the watch was cancelled: a read
  // then looks anyway). Queued again while the socket is open.
  static void fired(std::unique_ptr<ReadyWatch> w) {
    TcpStream::Readiness& r = *w->ready_;
    r.watching = false;
    r.readable = true;
    if (r.socket && r.socket->is_open() && w->ec_ != asio::error::bad_descriptor) start(std::move(w));
  }

  std::shared_ptr<TcpStream::Readiness> ready_;
};
thread_local const asio::detail::reactor_op* ReadyWatch::queuing = nullptr;

// Waits for the next edge behind the watch (at once when the watch is not queued).
template <class Token>
auto async_wait_readable(TcpStream::Readiness& r, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&r](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        using Op = asio::detail::reactive_wait_op<Handler, asio::any_io_executor>;
        auto& io = SocketAccess::impl(*r.socket);
        auto& impl = io.get_implementation();
        typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(asio::error_code(), handler, io.get_executor());
        r.reactor->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
        p.v = p.p = 0;
      },
      token);
}
#endif

}  // namespace h1_tcp_stream

namespace h1_tcp_stream {
namespace {
// Every step of a write offers the socket all that is left. Asio's transfer_all stops
// each step at 64 KiB: a body of megabytes would cost a system call (and on a full
// socket a wait) per 64 KiB.
struct TransferRest {
  size_t operator()(const std::error_code& ec, size_t) const { return ec ? 0 : std::numeric_limits<size_t>::max(); }
};
}  // namespace
}  // namespace h1_tcp_stream

IoFailure TcpStream::failure(const std::error_code& ec) {
  // Asio reports operating-system errors in a category of its own.
  if (ec.category() == asio::error::get_system_category()) return IoFailure::from_errno(ec.value());
  return IoFailure::from_error_code(ec);
}

std::string TcpStream::endpoint_text(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = endpoint_text(local);
  auto peer = socket_.remote_endpoint(ec);
  if (!ec) peer_ = endpoint_text(peer);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, std::string local_addr, std::string peer_addr)
    : socket_(std::move(socket)), local_(std::move(local_addr)), peer_(std::move(peer_addr)) {
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
}

TcpStream::~TcpStream() {
  if (ready_) ready_->socket = nullptr;
}

void TcpStream::read_on_readiness() {
#ifdef QUIL_TCP_READINESS
  if (ready_ || !socket_.is_open() || !socket_.non_blocking()) return;
  ready_ = std::make_shared<Readiness>();
  ready_->socket = &socket_;
  ready_->executor = socket_.get_executor();
  ready_->reactor = &asio::use_service<asio::detail::reactor>(asio::query(ready_->executor, asio::execution::context));
  h1_tcp_stream::ReadyWatch::start(std::make_unique<h1_tcp_stream::ReadyWatch>(ready_));
#endif
}

asio::awaitable<IoResult<std::shared_ptr<TcpStream>>> TcpStream::connect(asio::ip::tcp::endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  std::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure(ec));
  co_return std::make_shared<TcpStream>(std::move(socket));
}

asio::awaitable<IoResult<size_t>> TcpStream::read_some(std::span<uint8_t> buf) {
  std::error_code ec;
#ifdef QUIL_TCP_READINESS
  if (ready_) {
    Readiness& r = *ready_;
    for (;;) {
      if (r.readable) {
        const size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
        // A read that did not fill the buffer took all the bytes there were.
        if (!ec) {
          r.readable = n == buf.size();
          if (!r.readable) r.end_unseen = true;
          co_return n;
        }
        if (ec == asio::error::eof) co_return size_t(0);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(failure(ec));
        r.readable = r.end_unseen = false;
        ec.clear();
      }
      if (r.end_unseen) {
        // A peer that ended its sending right after its last bytes (a half-close) sends
        // no more edges: the socket is tried once more, after one turn of the executor,
        // in which the peer's next request usually comes (its edge has then been seen).
        r.end_unseen = false;
        const uint64_t cancels = r.cancels;
        co_await next_turn(co_await asio::this_coro::executor);
        if (r.cancels != cancels) co_return std::unexpected(failure(asio::error::operation_aborted));
        r.readable = true;
        continue;
      }
      if (!r.watching) {
        // Cancelled or never queued: watched from now on, and what came meanwhile read first.
        h1_tcp_stream::ReadyWatch::start(std::make_unique<h1_tcp_stream::ReadyWatch>(ready_));
        r.readable = true;
        continue;
      }
      co_await h1_tcp_stream::async_wait_readable(r, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(failure(ec));
      r.readable = true;
    }
  }
#endif
  size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return size_t(0);
  if (ec) co_return std::unexpected(failure(ec));
  co_return n;
}

asio::awaitable<IoResult<size_t>> TcpStream::write_some(std::span<const uint8_t> buf) {
  std::error_code ec;
  size_t n = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpStream::write_all(std::span<const uint8_t> buf) {
  std::error_code ec;
  // What the socket takes at once needs no turn through the reactor.
  if (socket_.non_blocking()) {
    size_t n = socket_.write_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(failure(ec));
    buf = buf.subspan(ec ? 0 : n);
    ec.clear();
    if (buf.empty()) co_return IoResult<void>{};
  }
  co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()), h1_tcp_stream::TransferRest{},
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failure(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> TcpStream::write_all_vectored(std::span<const std::span<const uint8_t>> parts) {
  constexpr size_t kMaxParts = 8;
  while (!parts.empty()) {
    std::array<asio::const_buffer, kMaxParts> bufs;
    size_t n = std::min(parts.size(), kMaxParts);
    for (size_t i = 0; i < n; ++i) bufs[i] = asio::buffer(parts[i].data(), parts[i].size());
    std::span<const asio::const_buffer> pending(bufs.data(), n);
    std::error_code ec;
    // What the socket takes at once (a reply, usually) needs no turn through the reactor.
    if (socket_.non_blocking()) {
      size_t sent = socket_.write_some(pending, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(failure(ec));
      if (ec) sent = 0;
      ec.clear();
      // Drop what went out: whole parts, then the front of the first one left.
      size_t first = 0;
      while (first < n && sent >= bufs[first].size()) sent -= bufs[first++].size();
      if (first < n) bufs[first] += sent;
      pending = std::span<const asio::const_buffer>(bufs.data() + first, n - first);
    }
    if (!pending.empty()) {
      co_await asio::async_write(socket_, pending, h1_tcp_stream::TransferRest{}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(failure(ec));
    }
    parts = parts.subspan(n);
  }
  co_return IoResult<void>{};
}

size_t TcpStream::try_read_some(std::span<uint8_t> buf) {
  if (!socket_.non_blocking() || buf.empty()) return 0;
  std::error_code ec;
  const size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ready_) {
    // Only a read that took all there was says the socket is drained (and, when it took
    // bytes, that an end may lie behind them); an end or an error is left for read_some
    // to report, and a full buffer says more may wait.
    const bool drained = ec ? ec == asio::error::would_block || ec == asio::error::try_again : n < buf.size();
    ready_->readable = !drained;
    ready_->end_unseen = drained && !ec;
  }
  return ec ? 0 : n;
}

bool TcpStream::reads_after_a_turn() const { return ready_ && !ready_->readable && ready_->end_unseen; }

IoResult<size_t> TcpStream::try_write_vectored(std::span<const std::span<const uint8_t>> parts) {
  if (!socket_.non_blocking()) return size_t(0);
  constexpr size_t kMaxParts = 8;
  std::array<asio::const_buffer, kMaxParts> bufs;
  const size_t n = std::min(parts.size(), kMaxParts);
  for (size_t i = 0; i < n; ++i) bufs[i] = asio::buffer(parts[i].data(), parts[i].size());
  std::error_code ec;
  const size_t sent = socket_.write_some(std::span<const asio::const_buffer>(bufs.data(), n), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return size_t(0);
  if (ec) return std::unexpected(failure(ec));
  return sent;
}

IoResult<void> TcpStream::limit_unsent(size_t bytes) {
  using NotSentLowat = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
  std::error_code ec;
  socket_.set_option(NotSentLowat(int(std::min<size_t>(bytes, std::numeric_limits<int>::max()))), ec);
  if (ec) return std::unexpected(failure(ec));
  return IoResult<void>{};
}

void TcpStream::cancel() {
  if (ready_) ++ready_->cancels;
  std::error_code ec;
  socket_.cancel(ec);
}

void TcpStream::close() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace quil_async_h1
