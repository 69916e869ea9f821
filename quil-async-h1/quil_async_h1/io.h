#pragma once
// The byte-stream interface the HTTP/1 codec runs over (a TCP connection now, a
// transport stream later), and the buffered reader every message is read through.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"

namespace quil_async_h1 {

using quil_base::IoErrorKind;
using quil_base::IoFailure;
template <class T>
using IoResult = std::expected<T, IoFailure>;

inline std::unexpected<IoFailure> io_fail(IoErrorKind kind, std::string text) {
  IoFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return std::unexpected(std::move(f));
}

// An asynchronous byte stream. One task uses a stream at a time; clones of a
// connection are shared_ptr copies of the same object.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // Reads at least one byte into `buf` (which is not empty); 0 means the peer ended
  // the stream.
  virtual asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Writes some of `buf`; the count accepted.
  virtual asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) = 0;
  // Writes all of `buf`. The default loops over write_some; a write that accepts
  // nothing fails with WriteZero.
  virtual asio::awaitable<IoResult<void>> write_all(std::span<const uint8_t> buf);
  // Writes all of `parts`, in order. The default writes them one after the other; a
  // socket gathers them into as few sends as it can.
  virtual asio::awaitable<IoResult<void>> write_all_vectored(std::span<const std::span<const uint8_t>> parts);
  // Pushes out what was written. The default does nothing.
  virtual asio::awaitable<IoResult<void>> flush();
  // Writes what the stream takes at once of `parts`, in order, without waiting: the
  // count written (the default writes nothing). A caller writes the rest with
  // write_all_vectored.
  virtual IoResult<size_t> try_write_vectored(std::span<const std::span<const uint8_t>> parts) {
    (void)parts;
    return size_t(0);
  }
  // Reads what the stream holds now into `buf`, without waiting: the count read; 0 when
  // nothing is there (the default reads nothing), and also at the end of the stream or
  // on an error, which read_some then reports.
  virtual size_t try_read_some(std::span<uint8_t> buf) {
    (void)buf;
    return 0;
  }
  // Whether a read would now give the executor one turn before it looks at the stream
  // (the last read took all there was, and what the peer sends next usually comes
  // within that turn). A caller with a frame of its own may take that turn itself and
  // then call try_read_some, sparing the read's frames. The default: false.
  virtual bool reads_after_a_turn() const { return false; }
  // False when flush() never has anything to do (a stream that writes straight through
  // says so; the default assumes it may).
  virtual bool needs_flush() const { return true; }
  // Makes the operations in progress complete with an error; later ones work again.
  virtual void cancel() = 0;
  // Ends the stream in both directions.
  virtual void close() = 0;
  // Address texts for diagnostics ("127.0.0.1:80", "[::1]:80"); empty when unknown.
  virtual std::string local_addr() const { return {}; }
  virtual std::string peer_addr() const { return {}; }
};
using StreamPtr = std::shared_ptr<AsyncStream>;

// A read buffer in front of a stream. Bytes read ahead stay in the buffer for the
// next reader, so a message body that arrives with its head, or a pipelined request,
// is never lost.
class BufReader {
 public:
  static constexpr size_t kDefaultCapacity = 8192;
  explicit BufReader(StreamPtr stream, size_t capacity = kDefaultCapacity);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // The buffered bytes, reading from the stream first when none are buffered; an
  // empty span means the stream has ended.
  asio::awaitable<IoResult<std::span<const uint8_t>>> fill_buf();
  // Fills an empty buffer with what the stream holds now, without waiting. True when
  // bytes are buffered.
  bool try_fill();
  // Drops `n` buffered bytes (at most what fill_buf returned).
  void consume(size_t n);
  std::span<const uint8_t> buffered() const { return {buf_.data() + pos_, end_ - pos_}; }

  // Reads up to out.size() bytes (buffered bytes first); 0 at the end of the stream.
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> out);
  // Appends the bytes up to and including the next LF to `out`, without letting `out`
  // grow past `limit` bytes. Returns the count appended: 0 at the end of the stream.
  asio::awaitable<IoResult<size_t>> read_line(std::vector<uint8_t>& out, size_t limit);

  const StreamPtr& stream() const { return stream_; }

  // Makes the read in progress and every later one fail with TimedOut until
  // clear_interrupt(); a read that has already completed still delivers its bytes.
  void interrupt();
  void clear_interrupt() { interrupted_ = false; }
  bool interrupted() const { return interrupted_; }

 private:
  StreamPtr stream_;
  bool interrupted_ = false;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A stream that first yields the bytes a BufReader had read ahead, then reads the
// stream itself. Writes go straight to the stream. Used to hand a connection over on
// a protocol upgrade.
class BufferedStream : public AsyncStream {
 public:
  explicit BufferedStream(std::shared_ptr<BufReader> reader);
  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
  asio::awaitable<IoResult<void>> write_all(std::span<const uint8_t> buf) override;
  asio::awaitable<IoResult<void>> write_all_vectored(std::span<const std::span<const uint8_t>> parts) override;
  asio::awaitable<IoResult<void>> flush() override;
  void cancel() override;
  void close() override;
  std::string local_addr() const override;
  std::string peer_addr() const override;

 private:
  std::shared_ptr<BufReader> reader_;
};

}  // namespace quil_async_h1
