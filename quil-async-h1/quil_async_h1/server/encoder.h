#pragma once
// The response encoder: turns a response into HTTP/1.1 bytes, read out piece by piece.
#include <string>

#include "quil_async_h1/message_encoder.h"

namespace quil_async_h1::server {

// Builds the status line and header lines of `response`, completing its headers:
// "content-length" for a body of declared length, "transfer-encoding: chunked"
// otherwise (written as a line; the map holds it only when the handler had set that
// field, whose values it replaces). 1xx, 204 and 304 responses carry no framing
// headers at all. Unless the handler set a "date", one with the current time is
// written too (as a line; the map is left without it). Header lines are in ascending
// name order.
std::string encode_head(Response& response);
// The same, appended to `out`.
void encode_head_into(std::string& out, Response& response);

// Whether a response with this status may carry a body.
bool status_allows_body(uint16_t status);

class ResponseEncoder : public MessageEncoder {
 public:
  // `method` is that of the request answered: a response to HEAD ends after its head.
  ResponseEncoder(Response&& response, Method method) : response_(std::move(response)), method_(method) {}
  ResponseEncoder(const ResponseEncoder&) = delete;
  ResponseEncoder& operator=(const ResponseEncoder&) = delete;

  // The next bytes of the response; 0 once it is complete. A body that ends before
  // its declared length fails with UnexpectedEof.
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) { return read_message(buf); }
  std::string debug_string() const;

 private:
  IoResult<std::string> build_head() override { return encode_head(response_); }
  IoResult<void> build_head_into(std::string& out) override {
    encode_head_into(out, response_);
    return {};
  }
  std::optional<Body> take_body_for_sending() override;

  Response response_;
  Method method_;
};

}  // namespace quil_async_h1::server
