#include "quil_util/http_listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_async_h1/tcp_stream.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_debug/check/reentry_checked_mutex.h"

namespace quil_util {

namespace {
constexpr std::string_view kLogTarget = "quil_util::interface::http_tcp_listener";
}  // namespace

using asio::ip::tcp;
using quil_async_h1::TcpStream;

struct ListenerFields {
  tcp::endpoint listen;
  std::shared_ptr<tcp::acceptor> acceptor;  // present once started: the loop's abort handle
  bool started = false;
  bool stopped = false;
  std::shared_ptr<const HttpServer> server;
  ListenerOptions options;
};

struct HttpTcpListener::State {
  // Held only for short copies and stores, never across a wait.
  quil_debug::check::ReentryCheckedMutex<ListenerFields> fields;
  std::atomic<size_t> active{0};
};

namespace {

using State = HttpTcpListener::State;

std::string addr_text(const tcp::endpoint& ep) { return TcpStream::endpoint_text(ep); }

std::string io_text(const std::error_code& ec) { return TcpStream::failure(ec).text; }

// A strand of its own for the accept loop and for every connection; on an io_context
// executor, a strand of the io_context itself, which dispatches without type erasure.
asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
  if (const auto* io_ex = ex.target<asio::io_context::executor_type>()) return asio::make_strand(io_ex->context());
  return asio::make_strand(ex);
}

// The caller's IP address as the application sees it: dotted IPv4, or IPv6 in its
// standard form without brackets and without a zone ("fe80::1").
std::string peer_ip_text(const asio::ip::address& a) {
  if (!a.is_v6()) return a.to_string();
  asio::ip::address_v6 v6 = a.to_v6();
  v6.scope_id(0);
  return v6.to_string();
}

// The request handler of every connection: log, tag with the peer, let the
// application answer.
asio::awaitable<quil_async_h1::HttpResult<Response>> handle_request(std::shared_ptr<const HttpServer> server,
                                                                    std::string peer_ip, Request req) {
  if (quil_base::log::level_enabled(quil_base::log::Level::Info)) {
    auto len = req.body().len();
    QLOG_INFO("recv tcp http request: {}, len={}", req.debug_string(),
              len ? quil_base::base::some(std::to_string(*len)) : std::string(quil_base::base::kNone));
  }
  // Replaces whatever the client sent under this name, in any letter case.
  req.headers().insert(kRemoteDeviceHeader, peer_ip);
  co_return co_await server->respond(std::move(req));
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state, tcp::socket socket, std::string url,
                                       tcp::endpoint listen, std::shared_ptr<const HttpServer> server,
                                       quil_async_h1::server::ServerOptions options) {
  struct Slot {
    std::atomic<size_t>& active;
    ~Slot() { active.fetch_sub(1); }
  } slot{state->active};
  std::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    QLOG_ERROR("tcp process http connection error: listen={} err={}", addr_text(listen),
               quil_base::Error::from_io(TcpStream::failure(ec)).to_string());
    socket.close(ec);
    co_return;
  }
  QLOG_DEBUG("starting accept new tcp connection at {} from {}", url, addr_text(peer));
  auto stream = std::make_shared<TcpStream>(std::move(socket));
  quil_async_h1::server::Endpoint endpoint = std::bind_front(handle_request, server, peer_ip_text(peer.address()));
  auto r = co_await quil_async_h1::server::accept(stream, std::move(endpoint), options);
  if (!r) QLOG_WARN("accept error, addr={}, peer={}, err={}", url, addr_text(peer), r.error().message);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, std::shared_ptr<tcp::acceptor> acceptor) {
  tcp::endpoint listen;
  std::shared_ptr<const HttpServer> server;
  ListenerOptions options;
  {
    auto f = state->fields.lock();
    listen = f->listen;
    server = f->server;
    options = f->options;
  }
  std::error_code ec;
  std::string url = "http://" + addr_text(acceptor->local_endpoint(ec));
  QLOG_INFO("http listener at {}", url);

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // At the connection cap, further connections wait in the kernel's queue.
    while (state->active.load() >= std::max<size_t>(options.max_connections, 1) && acceptor->is_open()) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    tcp::socket socket = co_await acceptor->async_accept(connection_executor(ex),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      QLOG_INFO("tcp http finished! listen={}", addr_text(listen));
      break;
    }
    if (ec) {
      {
        auto f = state->fields.lock();
        QLOG_ERROR("tcp recv http connection error! listener={}, err={}", addr_text(f->listen), io_text(ec));
      }
      // Out of descriptors and the like: wait before trying again, instead of spinning.
      backoff = std::min<std::chrono::milliseconds>(backoff.count() ? backoff * 2 : std::chrono::milliseconds(10),
                                                    std::chrono::seconds(1));
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    std::error_code pec;
    tcp::endpoint peer = socket.remote_endpoint(pec);
    QLOG_INFO("tcp recv new connection from {}",
              pec ? quil_base::base::err(io_text(pec)) : quil_base::base::ok(addr_text(peer)));
    state->active.fetch_add(1);
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, serve_connection(state, std::move(socket), url, listen, server, options.server),
                   asio::detached);
  }
  acceptor->close(ec);
}

}  // namespace

HttpTcpListener::HttpTcpListener(tcp::endpoint listen, std::shared_ptr<const HttpServer> server,
                                 ListenerOptions options)
    : state_(std::make_shared<State>()) {
  auto f = state_->fields.lock();
  f->listen = listen;
  f->server = std::move(server);
  f->options = std::move(options);
}

asio::awaitable<quil_base::Result<void>> HttpTcpListener::start() {
  tcp::endpoint listen;
  bool started;
  {
    auto f = state_->fields.lock();
    started = f->started;
    listen = f->listen;
  }
  if (started) co_return quil_base::err(quil_base::ErrorCode::ErrorState, "tcp listener already started");
  auto ex = co_await asio::this_coro::executor;
  auto loop_ex = connection_executor(ex);
  auto acceptor = std::make_shared<tcp::acceptor>(loop_ex);
  std::error_code ec;
  acceptor->open(listen.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // An IPv6 listener serves IPv6 only, so it can sit beside an IPv4 one on the same port.
  if (!ec && listen.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(listen, ec);
  if (!ec) acceptor->listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    std::string msg = fmt::format("tcp listener bind addr failed! addr={}, err={}", addr_text(listen), io_text(ec));
    QLOG_ERROR("{}", msg);
    co_return quil_base::err(quil_base::Error::from_str(msg));
  }
  tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    QLOG_ERROR("get tcp listener local addr failed! {}", io_text(ec));
    co_return quil_base::err(quil_base::Error::from_io(TcpStream::failure(ec)));
  }
  {
    auto f = state_->fields.lock();
    started = f->started;
    if (!started) {
      QLOG_INFO("will update tcp listener local addr: {} -> {}", addr_text(f->listen), addr_text(local));
      f->listen = local;
      f->acceptor = acceptor;
      f->started = true;
    }
  }
  if (started) co_return quil_base::err(quil_base::ErrorCode::ErrorState, "tcp listener already started");
  asio::co_spawn(loop_ex, accept_loop(state_, acceptor), asio::detached);
  co_return quil_base::Result<void>{};
}

void HttpTcpListener::stop() {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    auto f = state_->fields.lock();
    if (f->stopped) return;
    f->stopped = true;
    acceptor = f->acceptor;
  }
  if (!acceptor) return;
  // The acceptor belongs to the loop's strand: close it there.
  asio::post(acceptor->get_executor(), [acceptor] {
    std::error_code ec;
    acceptor->close(ec);
  });
}

tcp::endpoint HttpTcpListener::local_addr() const { return state_->fields.lock()->listen; }

size_t HttpTcpListener::active_connections() const { return state_->active.load(); }

}  // namespace quil_util
