#include "quil_async_h1/tcp_stream.h"

#include <algorithm>
#include <array>
#include <limits>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace quil_async_h1 {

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
  return ec ? 0 : n;
}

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
  std::error_code ec;
  socket_.cancel(ec);
}

void TcpStream::close() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace quil_async_h1
