#pragma once
// An in-memory duplex pipe: what one end writes, the other end reads. For running the
// codec without sockets (tests, fuzzing, in-process peers). Thread-safe.
#include <memory>
#include <utility>

#include "quil_async_h1/io.h"

namespace quil_async_h1 {

struct PipeChannel;

class PipeStream : public AsyncStream {
 public:
  PipeStream(std::shared_ptr<PipeChannel> in, std::shared_ptr<PipeChannel> out);
  ~PipeStream() override;

  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  // Takes what the pipe holds now, as a socket does.
  size_t try_read_some(std::span<uint8_t> buf) override;
  // Takes what the pipe has room for now, as a socket does.
  IoResult<size_t> try_write_vectored(std::span<const std::span<const uint8_t>> parts) override;
  void cancel() override;
  // Ends both directions: the peer reads the end of the stream, and writes to this end
  // fail with BrokenPipe.
  void close() override;
  // Ends only this end's writing: the peer reads what is left and then the end.
  void shutdown_write();
  std::string local_addr() const override { return local_; }
  std::string peer_addr() const override { return peer_; }
  void set_addrs(std::string local, std::string peer) {
    local_ = std::move(local);
    peer_ = std::move(peer);
  }

 private:
  std::shared_ptr<PipeChannel> in_;
  std::shared_ptr<PipeChannel> out_;
  std::string local_;
  std::string peer_;
};

// Two connected ends; each direction buffers up to `capacity` bytes before writes wait.
std::pair<std::shared_ptr<PipeStream>, std::shared_ptr<PipeStream>> make_pipe(size_t capacity = 1 << 16);

}  // namespace quil_async_h1
