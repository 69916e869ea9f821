#pragma once
// The byte-stream interface over a TCP connection of the asynchronous runtime.
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>

#include "quil_async_h1/io.h"

namespace quil_async_h1 {

class TcpStream : public AsyncStream {
 public:
  // Takes a connected socket; Nagle's delay is switched off, since the codec writes a
  // head and its body separately. The socket is put in non-blocking mode: a write
  // first hands the socket what it takes at once and waits only for the rest.
  explicit TcpStream(asio::ip::tcp::socket socket);
  // The same, with the address texts already known (an accept loop learns the peer
  // from the accept itself), so no address is asked of the socket.
  TcpStream(asio::ip::tcp::socket socket, std::string local_addr, std::string peer_addr);

  // Connects to `endpoint` on the current executor.
  static asio::awaitable<IoResult<std::shared_ptr<TcpStream>>> connect(asio::ip::tcp::endpoint endpoint);

  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<IoResult<void>> write_all(std::span<const uint8_t> buf) override;
  // Up to 8 parts go out in one gathered send (more are written in turns).
  asio::awaitable<IoResult<void>> write_all_vectored(std::span<const std::span<const uint8_t>> parts) override;
  // One non-blocking read.
  size_t try_read_some(std::span<uint8_t> buf) override;
  // One non-blocking gathered send of up to 8 parts.
  IoResult<size_t> try_write_vectored(std::span<const std::span<const uint8_t>> parts) override;
  // Writes go straight to the socket.
  bool needs_flush() const override { return false; }
  void cancel() override;
  void close() override;
  std::string local_addr() const override { return local_; }
  std::string peer_addr() const override { return peer_; }

  asio::ip::tcp::socket& socket() { return socket_; }

  // Lets the socket hold at most about `bytes` that it has not sent yet: a write waits
  // once that much is queued, for a peer that does not read holds up what is queued
  // behind it. (The kernel's send buffer otherwise grows to megabytes for such a peer.)
  // What is sent and not yet acknowledged is bounded by the congestion window.
  IoResult<void> limit_unsent(size_t bytes);

  // "1.2.3.4:80", "[::1]:80".
  static std::string endpoint_text(const asio::ip::tcp::endpoint& ep);
  // An Asio error as an I/O failure of the matching kind ("Connection reset by peer
  // (os error 104)", ConnectionReset).
  static IoFailure failure(const std::error_code& ec);

 private:
  asio::ip::tcp::socket socket_;
  std::string local_;
  std::string peer_;
};

}  // namespace quil_async_h1
