#pragma once
// What the HTTP/1 stream targets share: a stream that hands out a fixed input in reads
// of a chosen size and collects what is written, running a coroutine to its end, and
// a readable record of a header map for comparing two decodes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"

namespace h1fuzz {

using quil_async_h1::AsyncStream;
using quil_async_h1::Headers;
using quil_async_h1::io_fail;
using quil_async_h1::IoErrorKind;
using quil_async_h1::IoFailure;
using quil_async_h1::IoResult;

// Reads return at most `piece` bytes of the input, then the end of the stream (or,
// with `reset_at_end`, a connection reset).
class InputStream : public AsyncStream {
 public:
  InputStream(std::span<const uint8_t> in, size_t piece, bool reset_at_end)
      : in_(in), piece_(piece), reset_at_end_(reset_at_end) {}

  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override {
    if (buf.empty()) std::abort();  // the stream contract: never asked for nothing
    if (pos_ == in_.size()) {
      if (reset_at_end_) co_return io_fail(IoErrorKind::ConnectionReset, "reset");
      co_return size_t(0);
    }
    size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override {
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  void cancel() override {}
  void close() override {}

  std::string written;

 private:
  std::span<const uint8_t> in_;
  size_t piece_;
  size_t pos_ = 0;
  bool reset_at_end_;
};

// Runs `a` on a fresh one-threaded io_context. A coroutine left waiting when nothing
// more can happen (a reader that waits for what never comes) is a fault.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io(1);
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

inline std::string headers_text(const Headers& h) {
  std::string s;
  for (const auto& e : h) {
    for (const auto& v : e.values) s += e.name + ": " + v + "\n";
  }
  return s;
}

inline std::string io_kind_text(const IoFailure& f) { return "io-error " + std::to_string(int(f.kind)); }

}  // namespace h1fuzz
