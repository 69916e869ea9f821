#pragma once
// The chunked transfer coding for bodies without a declared length: every read of the
// body becomes one chunk, framed in place in the caller's buffer; the end of the body
// gives the last chunk and an empty trailer section ("0\r\n\r\n").
#include <cstddef>
#include <span>
#include <string>

#include "quil_async_h1/http_types.h"

namespace quil_async_h1::chunked {

inline constexpr size_t kMinEncodeBuffer = 6;

// The largest payload whose chunk fits in a buffer of `buf_len` bytes (at least 6).
size_t max_bytes_to_read(size_t buf_len);
// Frames the `k` payload bytes at the start of `buf` as one chunk in place (size line
// before, CR LF after) and returns the chunk's length. `buf` must have room for it.
size_t frame_chunk(std::span<uint8_t> buf, size_t k);

class ChunkedEncoder {
 public:
  explicit ChunkedEncoder(Body body) : body_(std::move(body)) {}
  // Reads the body once and returns one chunk; 0 once the last chunk has gone out.
  // `buf` must hold at least 6 bytes (a smaller one is a caller bug: panic).
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf);
  bool done() const { return done_; }
  std::string debug_string() const;

 private:
  Body body_;
  bool done_ = false;
};

}  // namespace quil_async_h1::chunked
