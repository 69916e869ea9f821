#pragma once
// The server connection loop: serves the requests that arrive on one connection, one
// after the other, and hands the connection over on an agreed protocol upgrade.
#include <chrono>
#include <functional>
#include <optional>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"

namespace quil_async_h1::server {

struct ServerOptions {
  // How long one request head may take to arrive; nullopt waits without limit.
  // Measured on the process clock (quil_base::base::clock), so tests can move it.
  std::optional<std::chrono::steady_clock::duration> head_timeout = default_headers_timeout();

  static constexpr std::chrono::steady_clock::duration default_headers_timeout() { return std::chrono::seconds(60); }
};

enum class ConnectionDecision : uint8_t { Close, KeepAlive };

// The request handler: takes the request (whose body reads from the connection) and
// yields the response, or an error value.
using Endpoint = std::function<asio::awaitable<HttpResult<Response>>(Request)>;

// Serves requests on `conn` until an exchange closes the connection (success) or
// fails (its error; nothing is written for it). The end of the stream before a head
// and the head time-out end it quietly. It must run on a strand or a one-threaded
// executor: its head timer and its I/O share the connection.
asio::awaitable<HttpResult<void>> accept(StreamPtr conn, Endpoint endpoint, ServerOptions options = {});

}  // namespace quil_async_h1::server
