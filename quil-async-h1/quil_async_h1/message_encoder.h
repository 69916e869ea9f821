#pragma once
// What the request encoder and the response encoder share: a pull-style byte source
// that hands out a head built in memory and then the body, framed by its declared
// length (Fixed) or in chunks (Chunked).
#include <optional>
#include <span>
#include <string>

#include "quil_async_h1/chunked/encoder.h"
#include "quil_async_h1/http_types.h"

namespace quil_async_h1 {

enum class EncoderState : uint8_t { Start, Head, Body, End };
enum class BodyEncoder : uint8_t { None, Fixed, Chunked };

class MessageEncoder {
 public:
  virtual ~MessageEncoder() = default;
  EncoderState state() const { return state_; }
  BodyEncoder body_encoder() const { return body_kind_; }

 protected:
  // Reads the next bytes of the message into `buf` (not empty); 0 once it is complete.
  // While a chunked body is handed out `buf` must hold at least 6 bytes.
  asio::awaitable<IoResult<size_t>> read_message(std::span<uint8_t> buf);
  // "state: Head" etc. for debug forms.
  std::string state_debug() const;

  // Builds the head (called once, at the first read).
  virtual IoResult<std::string> build_head() = 0;
  // The body to hand out after the head; nullopt when none may follow it.
  virtual std::optional<Body> take_body_for_sending() = 0;

 private:
  void start_body();

  EncoderState state_ = EncoderState::Start;
  BodyEncoder body_kind_ = BodyEncoder::None;
  std::string head_;
  size_t pos_ = 0;
  Body fixed_;
  std::optional<chunked::ChunkedEncoder> chunked_;
};

// Writes one "name: value\r\n" line per value, names in ascending byte order; with
// `host_first` the "host" field sorts as if it were named "0".
void append_header_lines(std::string& out, const Headers& headers, bool host_first);

}  // namespace quil_async_h1
