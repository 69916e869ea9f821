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
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects to `endpoint` on the current executor.
  static asio::awaitable<IoResult<std::shared_ptr<TcpStream>>> connect(asio::ip::tcp::endpoint endpoint);

  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<IoResult<void>> write_all(std::span<const uint8_t> buf) override;
  // Up to 8 parts go out in one gathered send (more are written in turns).
  asio::awaitable<IoResult<void>> write_all_vectored(std::span<const std::span<const uint8_t>> parts) override;
  // One non-blocking read; once reads wait on readiness, what it finds is what the
  // next read goes by (bytes left, the socket drained, or an end to report).
  size_t try_read_some(std::span<uint8_t> buf) override;
  // Once reads wait on readiness: the last read took all there was.
  bool reads_after_a_turn() const override;
  // One non-blocking gathered send of up to 8 parts.
  IoResult<size_t> try_write_vectored(std::span<const std::span<const uint8_t>> parts) override;
  // Writes go straight to the socket.
  bool needs_flush() const override { return false; }
  void cancel() override;
  void close() override;
  std::string local_addr() const override { return local_; }
  std::string peer_addr() const override { return peer_; }

  asio::ip::tcp::socket& socket() { return socket_; }

  // From now on a read that finds the socket drained waits for the socket to become
  // readable and only then reads, instead of trying the socket first: between requests a
  // server connection has nothing to read when it starts waiting, and that first try is
  // a system call that finds nothing. The socket is watched for the rest of its life (a
  // watch stays queued in the reactor, which counts as work of the io_context until the
  // socket is closed). Call it on the socket's executor, before any read; where the
  // runtime has no such reactor, reads stay as they are.
  void read_on_readiness();

  // The socket's readiness watch, in tcp_stream.cpp; used on the socket's executor.
  struct Readiness;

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
  std::shared_ptr<Readiness> ready_;  // present once reads wait on readiness
};

}  // namespace quil_async_h1
