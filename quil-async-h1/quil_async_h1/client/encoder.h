#pragma once
// The request encoder: turns a request into HTTP/1.1 bytes, read out piece by piece.
#include <string>

#include "quil_async_h1/message_encoder.h"

namespace quil_async_h1::client {

class Encoder : public MessageEncoder {
 public:
  // Takes the request; nothing is computed before the first read.
  explicit Encoder(Request request) : request_(std::move(request)) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The next bytes of the request; 0 once it is complete. The head goes first, with
  // "host" first and the other header lines in ascending name order; a body of
  // declared length follows as it is, one without is chunked.
  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) { return read_message(buf); }

  const Request& request() const { return request_; }
  std::string debug_string() const;

  // Builds the head and completes the request's headers ("host", "content-length" or
  // "transfer-encoding", "proxy-connection" for CONNECT).
  static IoResult<std::string> compute_head(Request& request);

 private:
  IoResult<std::string> build_head() override { return compute_head(request_); }
  std::optional<Body> take_body_for_sending() override { return request_.take_body(); }

  Request request_;
};

}  // namespace quil_async_h1::client
