#pragma once
// `DebugPing`: the echo responder on datagram vport 3. Every datagram that arrives there
// goes back to its source device and vport with the same data and the same send options
// (an encrypted ping is answered encrypted, a plaintext one in plaintext), so a peer can
// measure reachability and the echo time over the datagram service.
//
// The stack creates it, binds it before its threads run and calls `start` once its
// listeners run; the responder loop owns the bound tunnel and ends when the stack closes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/datagram/tunnel.h"

namespace quil_zav::stack {
class ZavStack;
}

namespace quil_zav::debug {

// The datagram vport the responder binds.
inline constexpr uint16_t kPingVport = 3;

class DebugPing : public std::enable_shared_from_this<DebugPing> {
 public:
  static std::shared_ptr<DebugPing> create(std::weak_ptr<stack::ZavStack> stack);
  DebugPing(const DebugPing&) = delete;
  DebugPing& operator=(const DebugPing&) = delete;

  // Binds vport 3 through the stack's datagram manager (`bind_reserved`) and keeps the
  // bound tunnel for `start`. ErrorState when the stack is gone or closing or the
  // responder is bound already, the bind's error when vport 3 is taken. The stack binds
  // before its threads run, so a failure ends the open with nothing started.
  quil_base::Result<void> bind();
  // Spawns the responder loop on the stack's executor with the tunnel that `bind` kept;
  // without one, or once the stack is gone, it does nothing.
  void start();

  // Called between receives; answers false once the responder should end. It may wait
  // (it is raced against the next receive): the stack's waits until the stack closes.
  using KeepRunning = std::function<asio::awaitable<bool>()>;

  // The responder loop over a bound tunnel: answers each batch in arrival order until
  // `keep_running` answers false. Logs a receive error and receives again.
  static asio::awaitable<void> serve(datagram::DatagramTunnelGuard tunnel, KeepRunning keep_running);

  // Answers one batch (what `serve` does with each `recv_v` result); returns how many
  // datagrams were sent back without error.
  static size_t answer(const datagram::DatagramTunnelGuard& tunnel, std::vector<datagram::ReceivedDatagram> batch);

 private:
  explicit DebugPing(std::weak_ptr<stack::ZavStack> stack) : stack_(std::move(stack)) {}
  std::weak_ptr<stack::ZavStack> stack_;
  std::optional<datagram::DatagramTunnelGuard> bound_;
};

}  // namespace quil_zav::debug
