#pragma once
// Body readers over a connection's buffered reader.
#include <cstdint>
#include <memory>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"

namespace quil_async_h1 {

// The next `length` bytes of the stream. The stream ending before them is
// UnexpectedEof: a message cut short is never taken for a whole one.
class LengthReader : public BodyReader {
 public:
  LengthReader(std::shared_ptr<BufReader> inner, uint64_t length) : inner_(std::move(inner)), remaining_(length) {}
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) override;
  uint64_t remaining() const { return remaining_; }

 private:
  std::shared_ptr<BufReader> inner_;
  uint64_t remaining_;
};

// Everything up to the end of the stream (a response delimited by the connection's close).
class ToEndReader : public BodyReader {
 public:
  explicit ToEndReader(std::shared_ptr<BufReader> inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<BufReader> inner_;
};

}  // namespace quil_async_h1
