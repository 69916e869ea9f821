/*
 * Passes body reads on to the connection's buffered reader; one reader counts down a known length,
 * the other runs until the stream ends.
 */
#include "quil_async_h1/body_readers.h"

#include <algorithm>

#include <fmt/format.h>

namespace quil_async_h1 {

asio::awaitable<IoResult<size_t>> LengthReader::read(std::span<uint8_t> buf) {
  if (remaining_ == 0 || buf.empty()) co_return size_t(0);
  // The cap leaves bytes after the body, such as a following message, unread in `inner_`.
  if (buf.size() > remaining_) buf = buf.first(size_t(remaining_));
  auto n = co_await inner_->read(buf);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0)
    co_return io_fail(IoErrorKind::UnexpectedEof,
                      fmt::format("connection ended with {} bytes of the body still to come", remaining_));
  remaining_ -= *n;
  co_return *n;
}

asio::awaitable<IoResult<size_t>> ToEndReader::read(std::span<uint8_t> buf) {
  co_return co_await inner_->read(buf);
}

}  // namespace quil_async_h1
