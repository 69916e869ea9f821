#pragma once
// `StreamGuard`: the user's handle of one stream. Clones share one holder; when the last
// one goes the stream is shut down in both directions (a stream that is not established
// yet is handled then: an accepting stream nobody confirmed is cancelled at once, a
// confirmed or connecting one is shut down as soon as it establishes).
//
// The guard is an Asio AsyncReadStream and AsyncWriteStream (`async_read_some`,
// `async_write_some`, completion signatures void(error_code, size_t)), with
// `async_flush` and `async_readable` beside; each also exists as a coroutine returning
// the I/O result with its text. Reads return the answer that came with establishment
// first, then at most what the stream has readable at that moment, so a short reply is
// returned at once instead of waiting for a fuller buffer. Operations before
// establishment wait for it. One read and one write may be in flight at a time.
//
// Log target: quil_zav::stream::container.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>

#include "quil_zav/stream/container.h"

namespace quil_zav::stream {

// The error code an I/O failure completes an Asio operation with (the generic
// category's errno value of its kind; Other and unknown kinds are EIO).
std::error_code to_error_code(const IoFailure& f);

// Parts written together at most this long are copied into one write.
inline constexpr size_t kGatherBytes = 16 * 1024;

// How write_all_vectored writes `parts`: in order, each run of consecutive non-empty
// parts whose sum fits `limit` copied together into `gathered` (a run of one part is
// not copied), a part of `limit` or more written where it lies. Each write is a span
// into `parts` or into `gathered`, which it fills and which must not change while the
// writes are used.
std::vector<std::span<const uint8_t>> gather_writes(std::span<const std::span<const uint8_t>> parts, size_t limit,
                                                    std::vector<uint8_t>& gathered);

class StreamGuard {
 public:
  using executor_type = asio::any_io_executor;

  StreamGuard() = default;
  // A new holder of `stream` (its release runs once, when the last clone goes).
  static StreamGuard from(StreamContainerPtr stream);

  explicit operator bool() const { return holder_ != nullptr; }
  const StreamContainerPtr& stream() const;
  // "StreamGuard {stream:<stream>}"
  std::string to_string() const;
  executor_type get_executor() const;
  // How many guards share the holder (tests).
  long use_count() const { return holder_.use_count(); }

  // ---- poll forms ----
  Poll<size_t> poll_read(const Waker& waker, std::span<uint8_t> buf) const;
  Poll<size_t> poll_write(const Waker& waker, std::span<const uint8_t> buf) const;
  Poll<void> poll_flush(const Waker& waker) const;

  // ---- coroutine forms ----
  // The answer first; then, once established, at most the readable count (waiting for
  // at least one byte). 0 at the end of the stream (and for an empty buffer).
  // The awaitables hold their own clone of the guard; the buffers must outlive them.
  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) const { return read_some_op(*this, buf); }
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) const {
    return write_some_op(*this, buf);
  }
  // Writes everything; a write that takes nothing fails with WriteZero.
  asio::awaitable<IoResult<void>> write_all(std::span<const uint8_t> buf) const { return write_all_op(*this, buf); }
  // Writes the parts in order, as write_all of each in turn would; consecutive parts
  // that together fit kGatherBytes go as one write (see `gather_writes`), so that a
  // message's head and a short body leave in one package, not one each.
  asio::awaitable<IoResult<void>> write_all_vectored(std::span<const std::span<const uint8_t>> parts) const {
    return write_all_vectored_op(*this, parts);
  }
  asio::awaitable<IoResult<void>> flush() const { return flush_op(*this); }
  // Bytes received and not read (0 once the remote closed); NotConnected "not establish"
  // before establishment.
  asio::awaitable<IoResult<size_t>> readable() const { return readable_op(*this); }
  // The stream's shutdown (established streams only).
  IoResult<void> shutdown(ShutdownHow how) const;

  // ---- Asio forms ----
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) const {
    asio::mutable_buffer b = first_buffer(buffers);
    return asio::async_initiate<ReadToken, void(std::error_code, size_t)>(
        [g = *this, b](auto handler) {
          g.spawn_sized(g.read_some(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size())),
                        std::move(handler));
        },
        token);
  }
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) const {
    asio::const_buffer b = first_buffer(buffers);
    return asio::async_initiate<WriteToken, void(std::error_code, size_t)>(
        [g = *this, b](auto handler) {
          g.spawn_sized(g.write_some(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size())),
                        std::move(handler));
        },
        token);
  }
  template <class FlushToken>
  auto async_flush(FlushToken&& token) const {
    return asio::async_initiate<FlushToken, void(std::error_code)>(
        [g = *this](auto handler) {
          asio::co_spawn(g.get_executor(), g.flush(),
                         [h = std::move(handler)](std::exception_ptr e, IoResult<void> r) mutable {
                           if (e) return std::move(h)(std::make_error_code(std::errc::io_error));
                           std::move(h)(r ? std::error_code() : to_error_code(r.error()));
                         });
        },
        token);
  }
  template <class ReadableToken>
  auto async_readable(ReadableToken&& token) const {
    return asio::async_initiate<ReadableToken, void(std::error_code, size_t)>(
        [g = *this](auto handler) { g.spawn_sized(g.readable(), std::move(handler)); }, token);
  }

 private:
  struct Holder;
  static asio::awaitable<IoResult<size_t>> read_some_op(StreamGuard g, std::span<uint8_t> buf);
  static asio::awaitable<IoResult<size_t>> write_some_op(StreamGuard g, std::span<const uint8_t> buf);
  static asio::awaitable<IoResult<void>> write_all_op(StreamGuard g, std::span<const uint8_t> buf);
  static asio::awaitable<IoResult<void>> write_all_vectored_op(StreamGuard g,
                                                               std::span<const std::span<const uint8_t>> parts);
  static asio::awaitable<IoResult<void>> flush_op(StreamGuard g);
  static asio::awaitable<IoResult<size_t>> readable_op(StreamGuard g);
  explicit StreamGuard(std::shared_ptr<Holder> h) : holder_(std::move(h)) {}

  template <class Buffers>
  static asio::mutable_buffer first_buffer(const Buffers& buffers)
    requires asio::is_mutable_buffer_sequence<Buffers>::value
  {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }
  template <class Buffers>
  static asio::const_buffer first_buffer(const Buffers& buffers)
    requires(!asio::is_mutable_buffer_sequence<Buffers>::value)
  {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::const_buffer b(*it); b.size() > 0) return b;
    return {};
  }
  template <class Handler>
  void spawn_sized(asio::awaitable<IoResult<size_t>> op, Handler handler) const {
    asio::co_spawn(get_executor(), std::move(op),
                   [h = std::move(handler)](std::exception_ptr e, IoResult<size_t> r) mutable {
                     if (e) return std::move(h)(std::make_error_code(std::errc::io_error), size_t(0));
                     if (r) return std::move(h)(std::error_code(), *r);
                     std::move(h)(to_error_code(r.error()), size_t(0));
                   });
  }

  std::shared_ptr<Holder> holder_;
};

}  // namespace quil_zav::stream
