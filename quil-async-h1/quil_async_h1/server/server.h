#pragma once
// The server connection loop: serves the requests that arrive on one connection, one
// after the other, and hands the connection over on an agreed protocol upgrade.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"

namespace quil_async_h1::server {

struct ServerOptions {
  // How long one request head may take to arrive; nullopt waits without limit.
  // Measured on the process clock (quil_base::base::clock), so tests can move it.
  std::optional<std::chrono::steady_clock::duration> head_timeout = default_headers_timeout();
  // How long a read of the request body may wait for its next bytes; when it passes,
  // the connection ends (the exchange fails with TimedOut). nullopt waits without
  // limit. On the process clock too.
  std::optional<std::chrono::steady_clock::duration> body_idle_timeout = default_body_idle_timeout();
  // The slowest request body accepted, in bytes per second (0: no floor). Past the
  // grace time a body must have delivered at least this rate since its first wait, or
  // the connection ends (TimedOut), whether the handler or the loop reads it. On the
  // process clock too.
  uint64_t body_min_rate = 1024;
  std::chrono::steady_clock::duration body_min_rate_grace = std::chrono::seconds(5);
  // The most the loop discards of a body the handler left unread before it takes the
  // next request; a longer rest ends the connection instead. A reply with status 400
  // or above to a request whose body is unread always ends the connection (with
  // "connection: close"): a refused request does not hold it.
  uint64_t max_drain_bytes = 64 * 1024;
  // How long one write of a response may wait for the peer to take its bytes; when it
  // passes, the connection ends (the exchange fails with TimedOut, kWriteTimeoutText).
  // A response goes out in one write, or one per 8 KiB of a streamed body. A write the
  // connection takes at once never waits. nullopt waits without limit. On the process
  // clock too.
  std::optional<std::chrono::steady_clock::duration> write_timeout = default_write_timeout();

  static constexpr std::chrono::steady_clock::duration default_headers_timeout() { return std::chrono::seconds(60); }
  static constexpr std::chrono::steady_clock::duration default_body_idle_timeout() { return std::chrono::seconds(60); }
  static constexpr std::chrono::steady_clock::duration default_write_timeout() { return std::chrono::seconds(30); }
};

// The message of the exchange failure when the peer left a response unread past the
// write time-out.
inline constexpr std::string_view kWriteTimeoutText = "the peer took nothing of the response within its write time-out";

// What the connection loop tells its owner about a connection, for a listener that
// manages many at once. Called on the connection's task.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  // The loop waits for its peer to send a request head: after an exchange that keeps
  // the connection, and before the first request when nothing of it has come yet.
  virtual void awaiting_head() {}
  // A complete head has arrived. False ends the connection at once, without calling
  // the endpoint (the owner has chosen to close it). `pipelined`: the head was there
  // before the reply to the request before it went out, so the peer sends requests
  // without waiting for their answers; the owner may treat the connection as one that
  // waits for its peer.
  virtual bool head_received(bool pipelined) {
    (void)pipelined;
    return true;
  }
  // The response is written and the loop discards what is left of the request body:
  // the owner may close the connection from now on, as one that awaits a head.
  virtual void answered() {}
  // A write of the response waits for the peer to take bytes (the connection holds
  // as much unsent as it takes): the peer is not reading its answers, and no further
  // request is read meanwhile. The owner may close the connection from now on, as one
  // that awaits a head.
  virtual void write_waiting() {}
  // That write is done. False ends the connection at once (the owner has chosen to
  // close it).
  virtual bool write_resumed() { return true; }
};

enum class ConnectionDecision : uint8_t { Close, KeepAlive };

// The request handler: reads the request (whose body reads from the connection) and
// yields the response, or an error value. The request belongs to the connection and
// lives until the exchange ends (the response written, the rest of the body
// discarded); the next request is built over its storage. A handler that keeps it
// longer moves it out (the next one then gets storage of its own).
using Endpoint = std::function<asio::awaitable<HttpResult<Response>>(Request&)>;

// Serves requests on `conn` until an exchange closes the connection (success) or
// fails (its error; nothing is written for it). The end of the stream before a head
// and the head time-out end it quietly. It must run on a strand or a one-threaded
// executor: its timer and its I/O share the connection. A response to a request that
// asked to close carries "connection: close". `observer`, when given, must outlive
// the call.
asio::awaitable<HttpResult<void>> accept(StreamPtr conn, Endpoint endpoint, ServerOptions options = {},
                                         ConnectionObserver* observer = nullptr);

}  // namespace quil_async_h1::server
