#pragma once
// The HTTP-over-TCP listener: binds a socket address, accepts connections and serves
// each with the HTTP/1 server, handing every request to an HTTP application after
// setting "quil-remote-device" to the caller's IP address.
#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_async_h1/server/server.h"
#include "quil_base/base/error.h"
#include "quil_http_server/http_server.h"

namespace quil_http_server {

inline constexpr std::string_view kRemoteDeviceHeader = "quil-remote-device";

struct ListenerOptions {
  // Connections served at once. At the cap, a new connection that waits in the queue
  // makes room by closing a served connection that waits for its peer, across the
  // whole listener the one that has waited longest: first of those whose last request
  // was refused (400 and above), that pipeline requests or leave a reply unread; then
  // of those silent since accepted, once silent for `first_head_grace`; then of those
  // kept alive after an answer, once `keep_alive_grace` has passed since it. When there
  // is none (every connection is in the middle of a request or has just been answered
  // or accepted), new ones wait in the kernel's queue.
  size_t max_connections = 512;
  // Connections served at once from one peer address: half the listener's, so one host
  // never holds them all, while a client that keeps many connections alive (a load
  // tool, an app behind NAT) is served. At this cap a new connection from the address
  // closes that address's connection of the first two kinds above that has waited
  // longest (a silent one at once); connections kept alive after their answers are left
  // alone (a crowd on the address does not close an owner's poll). When there is none,
  // the new one is closed at once.
  size_t max_connections_per_peer = 256;
  // How long a new connection that has sent nothing is kept at the listener's cap: a
  // client sends its request right after connecting.
  std::chrono::steady_clock::duration first_head_grace = std::chrono::milliseconds(100);
  // How long after an answer a connection kept alive is never closed to make room: the
  // client sends its next request on it meanwhile.
  std::chrono::steady_clock::duration keep_alive_grace = std::chrono::seconds(2);
  // The most a connection's socket holds of its replies unsent (0: the system's
  // limit, which grows to megabytes). A peer that does not read its replies meets this
  // bound: the reply that does not fit waits, under the write time-out, no further
  // request is read, and the connection may be closed to make room meanwhile.
  size_t max_unsent_bytes = 16 * 1024;
  // The head time-out (60 s), the request body's idle time-out (60 s), its rate floor,
  // the drain bound and the write time-out (30 s) among them.
  quil_async_h1::server::ServerOptions server;
};

// A shared handle: copies refer to the same listener.
class HttpTcpListener {
 public:
  // Nothing is bound and nothing is logged yet.
  HttpTcpListener(asio::ip::tcp::endpoint listen, std::shared_ptr<const HttpServer> server,
                  ListenerOptions options = {});

  // Binds, records the bound address and launches the accept loop. Await it on the
  // io_context's executor (not on a strand): the loop and every connection get a
  // strand of their own on it, unless the io_context was made for one thread
  // (concurrency hint 1), which then must be the only one to run it. Returns once the
  // loop runs. A listener starts once: a second start is ErrorState.
  asio::awaitable<quil_base::Result<void>> start();

  // Ends the accept loop; connections already accepted run to their own end.
  void stop();

  // The listen address: after start, the address really bound (port 0 resolved).
  asio::ip::tcp::endpoint local_addr() const;
  size_t active_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quil_http_server
