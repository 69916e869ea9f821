#pragma once
// The client exchange: one request written over an already connected stream, and the
// response head read back. The response body goes on reading from the same stream.
// Nothing here connects, pools, retries or times out: callers bound an exchange with
// their own time-out.
#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"

namespace quil_async_h1::client {

inline constexpr size_t kMaxHeadBytes = 8192;
inline constexpr size_t kMaxHeaders = 128;

// Writes the whole request (body included), flushes, then reads the response.
asio::awaitable<HttpResult<Response>> connect(StreamPtr stream, Request request);

// Reads the response head from `stream` and sets up its body. Interim 1xx responses
// other than 101 are skipped. With `head_request` the response has no body whatever it
// announces. Every failure has status 500.
asio::awaitable<HttpResult<Response>> decode(StreamPtr stream, bool head_request = false);

}  // namespace quil_async_h1::client
