#include "quil_async_h1/chunked/encoder.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "quil_base/base/panic.h"

namespace quil_async_h1::chunked {

size_t max_bytes_to_read(size_t buf_len) {
  if (buf_len < kMinEncodeBuffer)
    quil_base::panic(fmt::format("buffers of length {} are too small for this implementation. if this is a problem "
                                 "for you, please open an issue",
                                 buf_len));
  // Two CR LF pairs, and as many hex digits as the size can need.
  double x = double(buf_len - 4);
  double payload = x - std::ceil(std::log2(x) / 4.0);
  return payload <= 0 ? 0 : size_t(payload);
}

size_t frame_chunk(std::span<uint8_t> buf, size_t k) {
  char line[20];
  auto r = fmt::format_to_n(line, sizeof line - 2, "{:X}", k);
  size_t digits = size_t(r.out - line);
  line[digits] = '\r';
  line[digits + 1] = '\n';
  size_t head = digits + 2;
  std::memmove(buf.data() + head, buf.data(), k);
  std::memcpy(buf.data(), line, head);
  buf[head + k] = '\r';
  buf[head + k + 1] = '\n';
  return head + k + 2;
}

asio::awaitable<IoResult<size_t>> ChunkedEncoder::read(std::span<uint8_t> buf) {
  if (done_) co_return size_t(0);
  size_t max = max_bytes_to_read(buf.size());
  auto n = co_await body_.read(buf.first(max));
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) done_ = true;
  co_return frame_chunk(buf, *n);
}

std::string ChunkedEncoder::debug_string() const {
  return fmt::format("ChunkedEncoder {{ reader: {}, done: {} }}", body_.debug_string(), done_);
}

}  // namespace quil_async_h1::chunked
