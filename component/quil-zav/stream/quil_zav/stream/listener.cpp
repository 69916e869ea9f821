#include "quil_zav/stream/listener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_zav/stream/manager.h"

namespace quil_zav::stream {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::stream::listener";
}  // namespace

std::string_view to_string(ListenerState s) { return s == ListenerState::Listening ? "Listening" : "Stopped"; }

StreamListener::StreamListener(std::weak_ptr<StreamManager> manager, uint16_t vport, size_t backlog,
                               asio::any_io_executor executor)
    : manager_(std::move(manager)),
      vport_(vport),
      capacity_(backlog == 0 ? 1 : backlog),
      executor_(std::move(executor)),
      backlog_(std::make_shared<Backlog>(executor_, capacity_)) {}

std::shared_ptr<StreamListener> StreamListener::create(std::weak_ptr<StreamManager> manager, uint16_t vport,
                                                       size_t backlog, asio::any_io_executor executor) {
  return std::shared_ptr<StreamListener>(new StreamListener(std::move(manager), vport, backlog, std::move(executor)));
}

StreamListener::~StreamListener() {
  if (backlog_) backlog_->close();
}

std::string StreamListener::to_string() const { return fmt::format("StreamListener {{port:{}}}", vport_); }

ListenerState StreamListener::state() const {
  std::shared_lock l(mu_);
  return backlog_ ? ListenerState::Listening : ListenerState::Stopped;
}

void StreamListener::push_stream(PreAcceptedStream item) {
  // The caller (the stream manager, under no lock of ours) never waits on the backlog.
  asio::post(executor_, [self = shared_from_this(), item = std::move(item)]() mutable { self->queue(std::move(item)); });
}

void StreamListener::queue(PreAcceptedStream item) {
  std::shared_ptr<Backlog> backlog;
  {
    std::shared_lock l(mu_);
    backlog = backlog_;
  }
  if (!backlog || !backlog->is_open()) {
    QLOG_DEBUG("{} not listening", to_string());
    return;  // the item goes here, releasing its guard
  }
  // try_send consumes the item only when it succeeds.
  if (backlog->try_send(asio::error_code{}, std::move(item))) {
    QLOG_DEBUG("{} push new pre accepted stream", to_string());
    return;
  }
  if (backlog->is_open())
    QLOG_DEBUG("{} backlog full", to_string());
  else
    QLOG_DEBUG("{} not listening", to_string());
}

asio::awaitable<std::optional<PreAcceptedStream>> StreamListener::next_pre_accepted() {
  std::shared_ptr<Backlog> backlog;
  {
    std::shared_lock l(mu_);
    backlog = backlog_;
  }
  if (!backlog) co_return std::nullopt;
  // A stream already queued is handed out at once, without a turn of the executor: an
  // accept loop then takes a crowd of openings in one turn, where one turn each put every
  // confirm behind all the work the executor had queued meanwhile. A stopped backlog
  // hands out nothing.
  if (backlog->is_open()) {
    std::optional<PreAcceptedStream> ready;
    (void)backlog->try_receive([&ready](asio::error_code ec, PreAcceptedStream item) {
      if (!ec) ready = std::move(item);
    });
    if (ready) co_return ready;
  }
  auto op = backlog->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, item] = co_await std::move(op);
  if (ec) co_return std::nullopt;
  co_return std::move(item);
}

void StreamListener::stop() {
  std::shared_ptr<Backlog> backlog;
  {
    std::unique_lock l(mu_);
    backlog = std::move(backlog_);
  }
  if (!backlog) return;
  // Ends every receive; what is still queued goes with the last handle on the channel.
  backlog->close();
  backlog.reset();
  if (auto manager = manager_.lock()) manager->remove_listener(*this);
}

asio::awaitable<std::optional<PreAcceptedStream>> StreamListenerIncoming::next() {
  if (ended_->load()) co_return std::nullopt;
  auto op = listener_->next_pre_accepted();
  auto item = co_await std::move(op);
  if (!item) ended_->store(true);
  co_return item;
}

StreamListenerGuard::StreamListenerGuard(std::shared_ptr<StreamListener> listener)
    : core_(std::make_shared<Core>(std::move(listener))) {}

StreamListenerGuard::Core::~Core() {
  QLOG_DEBUG("stream listener guard droped and will stop: port={}", listener->vport());
  listener->stop();
}

std::string StreamListenerGuard::to_string() const {
  return fmt::format("StreamListenerGuard {{listener:{}}}", core_->listener->to_string());
}

}  // namespace quil_zav::stream
