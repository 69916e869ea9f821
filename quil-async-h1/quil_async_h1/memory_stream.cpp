/*
 * Implements a two-way in-memory pipe as two byte queues, each with its own mutex, flags and
 * waiter slots. A write appends to the out_ queue and wakes its reader, and a read removes from
 * the in_ queue and wakes its writer, so a full queue holds back writers and an empty one holds
 * back readers. State is looked at again under the lock after each wait, and wakes are sent once
 * that lock has been released.
 */
#include "quil_async_h1/memory_stream.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "quil_async_h1/sync.h"

namespace quil_async_h1 {

// One direction of a pipe.
struct PipeChannel {
  explicit PipeChannel(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<uint8_t> data;
  size_t capacity;
  bool writer_done = false;  // the reader sees the end once `data` is empty
  bool reader_gone = false;  // writes fail
  bool cancel_read = false;
  bool cancel_write = false;
  detail::WakeFn reader_waiter;
  detail::WakeFn writer_waiter;
};

PipeStream::PipeStream(std::shared_ptr<PipeChannel> in, std::shared_ptr<PipeChannel> out)
    : in_(std::move(in)), out_(std::move(out)) {}

// Closing here keeps the peer from waiting on an end that no longer exists.
PipeStream::~PipeStream() { close(); }

asio::awaitable<IoResult<size_t>> PipeStream::read_some(std::span<uint8_t> buf) {
  // The local copy keeps the channel alive while the coroutine is suspended, even if this stream
  // is destroyed meanwhile.
  auto ch = in_;
  co_await detail::wait_until(
      ch->mu, [&ch] { return !ch->data.empty() || ch->writer_done || ch->reader_gone || ch->cancel_read; },
      ch->reader_waiter);
  size_t n = 0;
  {
    std::lock_guard lk(ch->mu);
    if (ch->cancel_read) {
      // The operation that was cancelled uses up the flag, so the next read works again, and
      // queued bytes stay in place for it.
      ch->cancel_read = false;
      co_return io_fail(IoErrorKind::Interrupted, "operation canceled");
    }
    // When the wait ended because of writer_done or reader_gone and the queue is empty, n is 0,
    // which tells the caller that the stream has ended.
    n = std::min(buf.size(), ch->data.size());
    std::copy_n(ch->data.begin(), n, buf.begin());
    ch->data.erase(ch->data.begin(), ch->data.begin() + ptrdiff_t(n));
  }
  detail::wake(ch->mu, ch->writer_waiter);
  co_return n;
}

asio::awaitable<IoResult<size_t>> PipeStream::write_some(std::span<const uint8_t> buf) {
  auto ch = out_;
  co_await detail::wait_until(
      ch->mu,
      [&ch] { return ch->data.size() < ch->capacity || ch->reader_gone || ch->writer_done || ch->cancel_write; },
      ch->writer_waiter);
  size_t n = 0;
  {
    std::lock_guard lk(ch->mu);
    if (ch->cancel_write) {
      ch->cancel_write = false;
      co_return io_fail(IoErrorKind::Interrupted, "operation canceled");
    }
    if (ch->reader_gone || ch->writer_done) co_return io_fail(IoErrorKind::BrokenPipe, "broken pipe");
    // With a capacity of 8 and 6 bytes queued, a write of 5 accepts 2; write_all then offers the
    // other 3.
    n = std::min(buf.size(), ch->capacity - ch->data.size());
    ch->data.insert(ch->data.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
  }
  detail::wake(ch->mu, ch->reader_waiter);
  co_return n;
}

size_t PipeStream::try_read_some(std::span<uint8_t> buf) {
  auto ch = in_;
  size_t n = 0;
  {
    std::lock_guard lk(ch->mu);
    // cancel_read is left set, because the suspended read it was meant for has yet to report it.
    if (ch->cancel_read || ch->reader_gone) return 0;
    n = std::min(buf.size(), ch->data.size());
    std::copy_n(ch->data.begin(), n, buf.begin());
    ch->data.erase(ch->data.begin(), ch->data.begin() + ptrdiff_t(n));
  }
  if (n > 0) detail::wake(ch->mu, ch->writer_waiter);
  return n;
}

IoResult<size_t> PipeStream::try_write_vectored(std::span<const std::span<const uint8_t>> parts) {
  auto ch = out_;
  size_t n = 0;
  {
    std::lock_guard lk(ch->mu);
    if (ch->reader_gone || ch->writer_done) return io_fail(IoErrorKind::BrokenPipe, "broken pipe");
    for (auto part : parts) {
      // Room is worked out afresh for each part, since earlier parts have filled the queue. With
      // 10 bytes free, parts of 6 and 8 give 6 and then 4, and the call returns 10.
      const size_t take = std::min(part.size(), ch->capacity - std::min(ch->capacity, ch->data.size()));
      ch->data.insert(ch->data.end(), part.begin(), part.begin() + ptrdiff_t(take));
      n += take;
      if (take < part.size()) break;
    }
  }
  if (n > 0) detail::wake(ch->mu, ch->reader_waiter);
  return n;
}

void PipeStream::cancel() {
  {
    std::lock_guard lk(in_->mu);
    // Set only while a read is waiting; otherwise the flag would linger and fail a later read.
    if (in_->reader_waiter) in_->cancel_read = true;
  }
  detail::wake(in_->mu, in_->reader_waiter);
  {
    std::lock_guard lk(out_->mu);
    if (out_->writer_waiter) out_->cancel_write = true;
  }
  detail::wake(out_->mu, out_->writer_waiter);
}

void PipeStream::shutdown_write() {
  {
    std::lock_guard lk(out_->mu);
    out_->writer_done = true;
  }
  detail::wake(out_->mu, out_->reader_waiter);
}

void PipeStream::close() {
  shutdown_write();
  {
    std::lock_guard lk(in_->mu);
    in_->reader_gone = true;
    // Unread incoming bytes are dropped, whereas bytes already sent remain for the peer to read.
    in_->data.clear();
  }
  detail::wake(in_->mu, in_->writer_waiter);
  // This end's own pending read is woken too, and finishes with 0.
  detail::wake(in_->mu, in_->reader_waiter);
}

std::pair<std::shared_ptr<PipeStream>, std::shared_ptr<PipeStream>> make_pipe(size_t capacity) {
  auto a_to_b = std::make_shared<PipeChannel>(capacity);
  auto b_to_a = std::make_shared<PipeChannel>(capacity);
  // The channels are crossed: the one `a` writes is the one `b` reads.
  auto a = std::make_shared<PipeStream>(b_to_a, a_to_b);
  auto b = std::make_shared<PipeStream>(a_to_b, b_to_a);
  return {a, b};
}

}  // namespace quil_async_h1
