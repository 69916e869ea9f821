#pragma once
// `StreamListener`: one local vport on which the stack accepts streams. The stream
// manager hands it each new accepting stream with the question its first package
// carried; the listener keeps them in a bounded backlog until the application takes
// them from `incoming`. States: Listening (holding the backlog) and Stopped (no backlog,
// final). Releasing the last `StreamListenerGuard` stops it and unregisters the vport.
//
// The backlog is an Asio concurrent channel of capacity `backlog`: a push that finds it
// full (`try_send` fails while it is open) drops the stream; `stop` closes it, which
// ends every receive; streams still queued go with the channel.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/stream/guard.h"

namespace quil_zav::stream {

class StreamManager;

// An accepting stream waiting in a backlog, with its first package's payload.
struct PreAcceptedStream {
  StreamGuard stream;
  std::vector<uint8_t> question;
};

enum class ListenerState : uint8_t { Listening, Stopped };
// "Listening", "Stopped".
std::string_view to_string(ListenerState s);

class StreamListener : public std::enable_shared_from_this<StreamListener> {
 public:
  using Backlog = asio::experimental::concurrent_channel<void(asio::error_code, PreAcceptedStream)>;

  // Listening with an empty backlog of `backlog` places (at least 1: the stream config
  // refuses 0). Its pushes run on `executor`.
  static std::shared_ptr<StreamListener> create(std::weak_ptr<StreamManager> manager, uint16_t vport, size_t backlog,
                                                asio::any_io_executor executor);
  ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  uint16_t vport() const { return vport_; }
  size_t backlog() const { return capacity_; }
  ListenerState state() const;

  // Returns at once; a background task queues the stream, or drops it (logged) when the
  // listener stopped (" not listening") or the backlog is full (" backlog full").
  void push_stream(PreAcceptedStream item);
  // The next stream of the backlog; none once the listener stopped (what was queued
  // then is not handed out). A stream already queued comes back without suspending.
  asio::awaitable<std::optional<PreAcceptedStream>> next_pre_accepted();
  // Stops listening and unregisters the vport; a second call does nothing.
  void stop();

  // "StreamListener {port:<vport>}"
  std::string to_string() const;

 private:
  StreamListener(std::weak_ptr<StreamManager> manager, uint16_t vport, size_t backlog,
                 asio::any_io_executor executor);
  // The pushing step of `push_stream`.
  void queue(PreAcceptedStream item);

  const std::weak_ptr<StreamManager> manager_;
  const uint16_t vport_;
  const size_t capacity_;
  asio::any_io_executor executor_;

  mutable std::shared_mutex mu_;
  // Present while Listening.
  std::shared_ptr<Backlog> backlog_;
};

// The sequence of streams a listener hands out; `next` gives none once the listener has
// stopped, and again at every later call.
class StreamListenerIncoming {
 public:
  explicit StreamListenerIncoming(std::shared_ptr<StreamListener> listener) : listener_(std::move(listener)) {}
  asio::awaitable<std::optional<PreAcceptedStream>> next();
  bool ended() const { return ended_->load(); }

 private:
  std::shared_ptr<StreamListener> listener_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// The user's handle on a listener; clones share it, and the listener stops when the last
// clone goes.
class StreamListenerGuard {
 public:
  explicit StreamListenerGuard(std::shared_ptr<StreamListener> listener);
  const std::shared_ptr<StreamListener>& listener() const { return core_->listener; }
  StreamListener* operator->() const { return core_->listener.get(); }
  StreamListenerIncoming incoming() const { return StreamListenerIncoming(core_->listener); }
  // "StreamListenerGuard {listener:StreamListener {port:<vport>}}"
  std::string to_string() const;

 private:
  struct Core {
    explicit Core(std::shared_ptr<StreamListener> l) : listener(std::move(l)) {}
    ~Core();
    std::shared_ptr<StreamListener> listener;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace quil_zav::stream
