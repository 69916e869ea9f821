/*
 * Supplies the looping default writes of a stream and a read buffer that sits in front of one. The
 * unread bytes are those from pos_ up to end_; fill_buf and try_fill go to the stream only when
 * that window is empty, and consume moves its start forward. read and read_line copy out of the
 * window that fill_buf returns and then consume what they took. BufferedStream reads through such
 * a buffer and passes its writes straight to the stream beneath.
 */
#include "quil_async_h1/io.h"

#include <algorithm>
#include <cstring>

namespace quil_async_h1 {

asio::awaitable<IoResult<void>> AsyncStream::write_all(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await write_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Without this check a stream that accepts nothing would keep the loop running forever, as
    // `buf` would never shrink.
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    // A partial write is normal: if 4 of 10 bytes are accepted, the next round offers the last 6.
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> AsyncStream::write_all_vectored(std::span<const std::span<const uint8_t>> parts) {
  for (auto part : parts) {
    if (part.empty()) continue;
    auto w = co_await write_all(part);
    if (!w) co_return w;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> AsyncStream::flush() { co_return IoResult<void>{}; }

BufReader::BufReader(StreamPtr stream, size_t capacity) : stream_(std::move(stream)), buf_(capacity) {}

asio::awaitable<IoResult<std::span<const uint8_t>>> BufReader::fill_buf() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    // Checked only once the window is empty, so bytes that were already buffered are still
    // delivered after an interrupt.
    if (interrupted_) co_return io_fail(IoErrorKind::TimedOut, "read interrupted");
    auto n = co_await stream_->read_some(std::span<uint8_t>(buf_));
    if (!n) co_return std::unexpected(std::move(n.error()));
    end_ = *n;
  }
  // The span points into buf_, so a later refill overwrites what it shows; use or copy the bytes
  // first.
  co_return std::span<const uint8_t>(buf_.data() + pos_, end_ - pos_);
}

bool BufReader::try_fill() {
  if (pos_ != end_) return true;
  if (interrupted_) return false;
  pos_ = 0;
  // A count of 0 leaves the window empty, and the result is false both when nothing has arrived
  // and when the stream has ended.
  end_ = stream_->try_read_some(std::span<uint8_t>(buf_));
  return end_ > 0;
}

void BufReader::interrupt() {
  // The cancel stops just the operation in progress; the flag also stops later reads that would
  // need the stream.
  interrupted_ = true;
  stream_->cancel();
}

void BufReader::consume(size_t n) { pos_ = std::min(end_, pos_ + n); }

asio::awaitable<IoResult<size_t>> BufReader::read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t(0);
  // A large read with nothing buffered goes straight to the stream.
  if (pos_ == end_ && out.size() >= buf_.size() && !interrupted_) co_return co_await stream_->read_some(out);
  auto avail = co_await fill_buf();
  if (!avail) co_return std::unexpected(std::move(avail.error()));
  size_t n = std::min(out.size(), avail->size());
  std::memcpy(out.data(), avail->data(), n);
  consume(n);
  co_return n;
}

asio::awaitable<IoResult<size_t>> BufReader::read_line(std::vector<uint8_t>& out, size_t limit) {
  size_t appended = 0;
  // `limit` counts what `out` held on entry. With 3 bytes in `out`, a limit of 10 and 20 buffered
  // bytes without an LF, 7 are appended and the loop ends, so a caller must look at the last byte
  // to know whether the line is complete.
  while (out.size() < limit) {
    auto avail = co_await fill_buf();
    if (!avail) co_return std::unexpected(std::move(avail.error()));
    if (avail->empty()) break;
    size_t room = limit - out.size();
    size_t scan = std::min(room, avail->size());
    // The search stays within the room left, so an LF beyond the limit remains buffered with the
    // bytes before it.
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(avail->data(), '\n', scan));
    size_t take = lf ? size_t(lf - avail->data()) + 1 : scan;
    out.insert(out.end(), avail->data(), avail->data() + take);
    consume(take);
    appended += take;
    if (lf) break;
  }
  co_return appended;
}

BufferedStream::BufferedStream(std::shared_ptr<BufReader> reader) : reader_(std::move(reader)) {}

asio::awaitable<IoResult<size_t>> BufferedStream::read_some(std::span<uint8_t> buf) {
  co_return co_await reader_->read(buf);
}
asio::awaitable<IoResult<size_t>> BufferedStream::write_some(std::span<const uint8_t> buf) {
  co_return co_await reader_->stream()->write_some(buf);
}
asio::awaitable<IoResult<void>> BufferedStream::write_all(std::span<const uint8_t> buf) {
  co_return co_await reader_->stream()->write_all(buf);
}
asio::awaitable<IoResult<void>> BufferedStream::write_all_vectored(std::span<const std::span<const uint8_t>> parts) {
  co_return co_await reader_->stream()->write_all_vectored(parts);
}
asio::awaitable<IoResult<void>> BufferedStream::flush() { co_return co_await reader_->stream()->flush(); }
void BufferedStream::cancel() { reader_->stream()->cancel(); }
void BufferedStream::close() { reader_->stream()->close(); }
std::string BufferedStream::local_addr() const { return reader_->stream()->local_addr(); }
std::string BufferedStream::peer_addr() const { return reader_->stream()->peer_addr(); }

}  // namespace quil_async_h1
