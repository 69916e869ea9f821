#pragma once
// The connect actions of a stream, and the package action among them.
//
// A connect action is one way in which a connecting stream may come up: a TCP
// connection that this side opens (`ConnectTcpStream`, tcp.h), a TCP connection that the
// remote opens back (`AcceptReverseTcpStream`, tcp.h), or the stream's packages over the
// remote's UDP tunnels (`ConnectPackageStream`, here). Every action walks Connecting1 ->
// PreEstablish -> (Connecting2 ->) Establish, or ends Closed; once PreEstablish its
// caller may finish it with `continue_connect`, whose `ProviderSpec` establishes the
// stream (`StreamContainer::establish_with`).
//
// `ConnectPackageStream` sends the stream's SYN SessionData through the tunnel container
// at once and then every `reverse_resend_interval` while Connecting1; the remote's
// SYN|ACK makes it PreEstablish, and `continue_connect` yields the package `ProviderSpec` built
// from that answer. Its stream watcher closes it once the stream's outcome is known.
//
// Locks: each action's state lock is held only to test or change the state; waiters are
// woken, interfaces handed over and packages sent after it is released.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::tunnel::builder::connect_stream {

using quil_base::Error;
using quil_base::Result;
using quil_base::base::Endpoint;

// The state of a connect action: Connecting1 (0) trying its path, PreEstablish (1) the
// path is ready and waits to be continued, Connecting2 (2) the final exchange runs (TCP
// actions), Establish (3) the stream was established through it, Closed (4) over.
enum class StreamActionState : uint8_t { Connecting1 = 0, PreEstablish = 1, Connecting2 = 2, Establish = 3, Closed = 4 };
// "Connecting1", "PreEstablish", "Connecting2", "Establish", "Closed".
std::string_view to_string(StreamActionState s);

// What every connect action offers its builder and the stream's connectors.
class StreamBuildAction {
 public:
  virtual ~StreamBuildAction() = default;
  // The display form, e.g. "ConnectTcpStream{stream:..,local:..,remote:..}".
  virtual std::string to_string() const = 0;
  // The pair the action is keyed under in the builder's table; the package action's is
  // two default endpoints.
  virtual const Endpoint& local() const = 0;
  virtual const Endpoint& remote() const = 0;
  // A new handle on the same action.
  virtual std::shared_ptr<StreamBuildAction> clone_as_action() = 0;
  virtual StreamActionState state() const = 0;
  // Waits while Connecting1, then yields the state (PreEstablish: ready to continue).
  virtual asio::awaitable<StreamActionState> wait_pre_establish() = 0;
  // From PreEstablish: finishes the action and yields what establishes the stream.
  virtual asio::awaitable<Result<stream::ProviderSpec>> continue_connect() = 0;
};

// ---- the state record every action keeps ----

struct ActionConnecting1 {
  types::WaiterList waiters{};
};
template <class T>
struct ActionPreEstablish {
  T value;
};
struct ActionConnecting2 {};
struct ActionEstablish {};
struct ActionClosed {};

// One action's state under its lock; `T` is what PreEstablish holds (the connected
// TcpInterface, the accepted AcceptInterface, the SYN|ACK). Every change wakes the
// Connecting1 waiters after the lock is released.
template <class T>
class ActionStateCell {
 public:
  using State = std::variant<ActionConnecting1, ActionPreEstablish<T>, ActionConnecting2, ActionEstablish, ActionClosed>;

  StreamActionState state() const {
    std::shared_lock l(mu_);
    return static_cast<StreamActionState>(state_.index());
  }

  // Connecting1 -> PreEstablish(value). Otherwise nothing changes and the value is
  // handed back.
  std::optional<T> pre_establish(T value) {
    types::WaiterList woken;
    {
      std::unique_lock l(mu_);
      auto* c1 = std::get_if<ActionConnecting1>(&state_);
      if (!c1) return std::optional<T>(std::move(value));
      woken = c1->waiters.take();
      state_ = ActionPreEstablish<T>{std::move(value)};
    }
    woken.wake();
    return std::nullopt;
  }

  // PreEstablish -> `to` (Connecting2, or Establish for an action without a final
  // exchange), yielding what PreEstablish held; none (and nothing changes) otherwise.
  std::optional<T> take_pre_establish(StreamActionState to) {
    std::unique_lock l(mu_);
    auto* pre = std::get_if<ActionPreEstablish<T>>(&state_);
    if (!pre) return std::nullopt;
    T value = std::move(pre->value);
    if (to == StreamActionState::Establish)
      state_ = ActionEstablish{};
    else
      state_ = ActionConnecting2{};
    return value;
  }

  // Connecting2 -> Establish; false (nothing changes) in any other state.
  bool establish_from_connecting2() {
    std::unique_lock l(mu_);
    if (!std::holds_alternative<ActionConnecting2>(state_)) return false;
    state_ = ActionEstablish{};
    return true;
  }

  // Closed from any state; yields the previous state and what PreEstablish held.
  std::pair<StreamActionState, std::optional<T>> close() {
    types::WaiterList woken;
    std::optional<T> taken;
    StreamActionState was;
    {
      std::unique_lock l(mu_);
      was = static_cast<StreamActionState>(state_.index());
      if (auto* c1 = std::get_if<ActionConnecting1>(&state_)) woken = c1->waiters.take();
      if (auto* pre = std::get_if<ActionPreEstablish<T>>(&state_)) taken = std::move(pre->value);
      state_ = ActionClosed{};
    }
    woken.wake();
    return {was, std::move(taken)};
  }

  // The stream's outcome is known: Connecting1, Connecting2 and Closed become Closed;
  // Establish stays on success and closes on failure; PreEstablish closes (its value is
  // yielded) unless `keep_pre_establish`, where it stays and a copy is yielded.
  std::optional<T> on_stream_outcome(bool established, bool keep_pre_establish) {
    types::WaiterList woken;
    std::optional<T> taken;
    {
      std::unique_lock l(mu_);
      if (auto* c1 = std::get_if<ActionConnecting1>(&state_)) {
        woken = c1->waiters.take();
        state_ = ActionClosed{};
      } else if (auto* pre = std::get_if<ActionPreEstablish<T>>(&state_)) {
        if (keep_pre_establish) {
          taken = pre->value;
        } else {
          taken = std::move(pre->value);
          state_ = ActionClosed{};
        }
      } else if (std::holds_alternative<ActionEstablish>(state_)) {
        if (!established) state_ = ActionClosed{};
      } else {
        state_ = ActionClosed{};
      }
    }
    woken.wake();
    return taken;
  }

  // Waits while Connecting1; then the state.
  asio::awaitable<StreamActionState> wait_pre_establish() {
    std::optional<types::Waiter> waiter;
    {
      std::unique_lock l(mu_);
      if (auto* c1 = std::get_if<ActionConnecting1>(&state_)) waiter = c1->waiters.new_waiter();
    }
    if (waiter) co_await waiter->wait();
    co_return state();
  }

 private:
  mutable std::shared_mutex mu_;
  State state_{ActionConnecting1{}};
};

// ---- the package action ----

class ConnectPackageStream final : public StreamBuildAction,
                                   public stream::SessionDataHandler,
                                   public std::enable_shared_from_this<ConnectPackageStream> {
 public:
  // Connecting1 under the two default endpoints; starts the stream watcher.
  static std::shared_ptr<ConnectPackageStream> create(std::shared_ptr<stream::StreamContainer> stream);

  // Takes the stream's SYN once and starts the resend loop: the SYN at once, then every
  // `reverse_resend_interval` while Connecting1. A stream that gives no SYN (no longer
  // connecting) gets no loop: "{action} ingore sync sync session data proc for stream
  // not in connecting state".
  void start();

  // A SYN|ACK of the stream (syn_info present, Ack flag set): Connecting1 ->
  // PreEstablish with a copy; in any other state it is dropped (a repeated answer to one
  // of the resends). Anything that is not a SYN|ACK is InvalidInput and changes nothing.
  Result<void> on_session_data(const protocol::SessionData& syn_ack);
  // The stream's SessionData handler while its connector is this action: the same, Handled.
  Result<stream::OnPackageResult> on_package(const protocol::SessionData& pkg,
                                             const std::shared_ptr<interface::AcceptInterface>& iface) override;

  // The package action behind a handle; nullptr for another action kind.
  static std::shared_ptr<ConnectPackageStream> from(const std::shared_ptr<StreamBuildAction>& action);

  // StreamBuildAction
  // "ConnectPackageStream {stream:<stream>}"
  std::string to_string() const override { return display_; }
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  std::shared_ptr<StreamBuildAction> clone_as_action() override { return shared_from_this(); }
  StreamActionState state() const override { return cell_.state(); }
  asio::awaitable<StreamActionState> wait_pre_establish() override { return cell_.wait_pre_establish(); }
  // PreEstablish -> Establish with the package `ProviderSpec` (the remote's session id is the
  // answer's from_session_id, the answer its payload); otherwise ErrorState "continue
  // connect on package stream not pre establish", logged at error with the state.
  asio::awaitable<Result<stream::ProviderSpec>> continue_connect() override;

  const std::shared_ptr<stream::StreamContainer>& stream() const { return stream_; }
  // SYNs the resend loop sent (tests).
  uint32_t syn_sent() const { return syn_sent_.load(); }

  explicit ConnectPackageStream(std::shared_ptr<stream::StreamContainer> stream);

 private:
  static asio::awaitable<void> watch_stream(std::shared_ptr<ConnectPackageStream> self);
  static asio::awaitable<void> resend_syn_loop(std::shared_ptr<ConnectPackageStream> self,
                                               protocol::SessionData syn, std::chrono::nanoseconds interval);

  ActionStateCell<protocol::SessionData> cell_;
  const std::shared_ptr<stream::StreamContainer> stream_;
  const Endpoint local_;
  const Endpoint remote_;
  const std::string display_;
  std::atomic<bool> started_{false};
  std::atomic<uint32_t> syn_sent_{0};
};

// Whether `pkg` is a SYN|ACK: syn_info present and the Ack flag set.
inline bool is_syn_ack(const protocol::SessionData& pkg) {
  return pkg.syn_info.has_value() && (pkg.flags & protocol::SessionData::kAck) != 0;
}

}  // namespace quil_zav::tunnel::builder::connect_stream
