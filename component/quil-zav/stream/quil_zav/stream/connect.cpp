// The active side of opening a stream: the stream's connect procedure and its route
// step, in which the tunnel container either names a usable active tunnel or puts a new
// connect stream builder in charge of itself.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/tunnel/builder/connect_stream/builder.h"
#include "quil_zav/tunnel/container.h"
#include "quil_base/async/timer.h"

namespace quil_zav::stream {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::connect";
using quil_base::ErrorCode;
using quil_base::err;

}  // namespace

namespace stream_connect {
namespace {

constexpr std::string_view kTimedOut = "future has timed out";
}  // namespace
}  // namespace stream_connect

asio::awaitable<Result<void>> StreamContainer::connect(std::vector<uint8_t> question,
                                                       tunnel::builder::BuildTunnelParams params) {
  auto self = shared_from_this();
  std::chrono::milliseconds limit{5000};
  if (auto host = host_.lock()) limit = host->config().stream_connect_timeout;
  // One deadline for the whole connect: the wait for another builder in charge of the
  // container counts against it too, so a connect never outlives its limit.
  const auto deadline = quil_base::async::mono_now() + limit;

  // A stream closed before it could start (its stack closing) stays closed.
  if (auto entered = enter_connecting(std::move(question)); !entered) co_return err(std::move(entered.error()));
  auto container = tunnel();
  if (!container) co_return err(ErrorCode::ErrorState, "stream not connecting");

  // The limit passed: close the stream, unless its fate was decided at that moment
  // (then the result follows the state it reached).
  auto timed_out = [this]() -> Result<void> {
    if (cancel_connecting_with(Error(ErrorCode::Timeout, std::string(stream_connect::kTimedOut))))
      return err(ErrorCode::Timeout, std::string(stream_connect::kTimedOut));
    if (state().kind == StreamState::Kind::Establish) return {};
    return err(ErrorCode::ErrorState, "stream not established");
  };

  auto route_op = quil_base::async::with_deadline(connect_stream(container, std::move(params), self), deadline);
  auto route = co_await std::move(route_op);
  if (!route) co_return timed_out();
  if (!*route) {
    // No route: the stream is closed (its manager removes it).
    Error e = std::move(route->error());
    (void)cancel_connecting_with(e);
    co_return err(std::move(e));
  }

  auto selected = select_provider(self, std::move(**route));
  // The stream may have been closed meanwhile (its stack closing): then there is no
  // connector to install and nothing to start.
  if (auto set = set_connector(std::move(selected.state)); !set) co_return err(std::move(set.error()));
  if (selected.connector) selected.connector->start_connect(self);
  selected.connector.reset();

  // The rest of the limit is kept by a task of its own beside the wait: the wait resumes
  // once the stream is established, where a race against the timer resumed it only
  // after the timer's cancellation and the race's own hand-back had each gone round the
  // executor, milliseconds each while a crowd of established streams keeps it busy.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(co_await asio::this_coro::executor, watch_connect_deadline(self, deadline, expired),
                 asio::detached);
  auto settle = wait_settled();
  if (co_await std::move(settle)) co_return Result<void>{};
  if (expired->load()) co_return err(ErrorCode::Timeout, std::string(stream_connect::kTimedOut));
  QLOG_ERROR("{} wait establish failed, for stream state not establish,state={}", to_string(), state().to_string());
  co_return err(ErrorCode::ErrorState, "stream not established");
}

asio::awaitable<void> StreamContainer::watch_connect_deadline(StreamContainerPtr self,
                                                              std::chrono::steady_clock::time_point deadline,
                                                              std::shared_ptr<std::atomic<bool>> expired) {
  auto wait = quil_base::async::with_deadline(self->wait_settled(), deadline);
  if (co_await std::move(wait)) co_return;
  // Marked before the cancel wakes the connect; a stream that settled at that moment
  // answers by its state, which the connect reads first.
  expired->store(true);
  (void)self->cancel_connecting_with(Error(ErrorCode::Timeout, std::string(stream_connect::kTimedOut)));
}

asio::awaitable<Result<StreamRoute>> connect_stream(std::shared_ptr<tunnel::TunnelContainer> container,
                                                    tunnel::builder::BuildTunnelParams params,
                                                    StreamContainerPtr stream) {
  // Made before the container decides and used only if it needs a new builder: making
  // it touches no container state. The slot is its only holder, so a candidate the
  // container does not take is gone before the wait for the builder in charge.
  auto slot = cs::ConnectStreamBuilder::create(stream->weak_stack(), std::move(params), stream, container)->slot();
  auto op = container->stream_route(std::move(slot));
  auto r = co_await std::move(op);
  if (!r) co_return err(std::move(r.error()));
  switch (r->kind) {
    case tunnel::StreamTunnelRoute::Kind::Package:
      co_return StreamRoute{StreamRoute::Package{r->remote_timestamp}};
    case tunnel::StreamTunnelRoute::Kind::Tcp:
      co_return StreamRoute{StreamRoute::Tcp{r->remote_timestamp, std::move(r->tcp)}};
    case tunnel::StreamTunnelRoute::Kind::Builder:
      break;
  }
  // The builder in charge is the candidate this step made.
  co_return StreamRoute{StreamRoute::Builder{std::static_pointer_cast<cs::ConnectStreamBuilder>(std::move(r->builder))}};
}

}  // namespace quil_zav::stream
