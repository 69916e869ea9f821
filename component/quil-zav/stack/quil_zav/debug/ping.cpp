#include "quil_zav/debug/ping.h"

#include <exception>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/stack/stack.h"
#include "quil_base/async/timer.h"

namespace quil_zav::debug {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::debug::ping";
using quil_base::Error;
using quil_base::ErrorCode;

}  // namespace

namespace debug_ping {
namespace {

// How long one wait on the stack's stop lasts before the stack is looked up again, so
// the responder never keeps a stack object alive for long.
constexpr std::chrono::seconds kStopPoll{1};

std::string failure_text(const quil_base::IoFailure& f) {
  if (!f.text.empty()) return f.text;
  return Error::from_io(f).to_string();
}

// The stack's keep-running wait: false once the stack is gone or closing, true after a
// poll period.
asio::awaitable<bool> stack_keeps_running(std::weak_ptr<stack::ZavStack> weak) {
  auto s = stack::ZavStack::from_weak(weak);
  if (!s || (*s)->stopping()) co_return false;
  auto stack = std::move(*s);
  auto wait = stack->sleep_or_stop(kStopPoll);
  const bool still = co_await std::move(wait);
  co_return still && !stack->stopping();
}

}  // namespace
}  // namespace debug_ping

std::shared_ptr<DebugPing> DebugPing::create(std::weak_ptr<stack::ZavStack> stack) {
  return std::shared_ptr<DebugPing>(new DebugPing(std::move(stack)));
}

quil_base::Result<void> DebugPing::bind() {
  if (bound_) return quil_base::err(ErrorCode::ErrorState, "ping responder bound already");
  auto s = stack::ZavStack::from_weak(stack_);
  if (!s) return std::unexpected(std::move(s.error()));
  auto stack = std::move(*s);
  if (stack->stopping()) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  auto datagrams = stack->datagram_manager();
  if (!datagrams) return quil_base::err(ErrorCode::ErrorState, "no datagram manager");
  auto bound = datagrams->bind_reserved(kPingVport);
  if (!bound) return std::unexpected(std::move(bound.error()));
  bound_ = std::move(*bound);
  return {};
}

void DebugPing::start() {
  if (!bound_) return;
  auto s = stack::ZavStack::from_weak(stack_);
  if (!s) return;
  std::weak_ptr<stack::ZavStack> weak = stack_;
  KeepRunning keep = [weak]() { return debug_ping::stack_keeps_running(weak); };
  auto tunnel = std::move(*bound_);
  bound_.reset();
  asio::co_spawn((*s)->executor(), serve(std::move(tunnel), std::move(keep)), asio::detached);
}

size_t DebugPing::answer(const datagram::DatagramTunnelGuard& tunnel, std::vector<datagram::ReceivedDatagram> batch) {
  size_t sent = 0;
  for (auto& d : batch) {
    // Every option goes back as it came, the plaintext flag included.
    datagram::DatagramOptions options = d.options;
    auto r = tunnel.send_to(d.data, options, d.source.remote, d.source.vport);
    if (!r) {
      QLOG_ERROR("ping from remote={} vport={} len={} resp err={}", d.source.remote.to_string(), d.source.vport,
                 d.data.size(), debug_ping::failure_text(r.error()));
    } else {
      ++sent;
      QLOG_DEBUG("ping from remote={} vport={} len={}", d.source.remote.to_string(), d.source.vport, d.data.size());
    }
  }
  return sent;
}

asio::awaitable<void> DebugPing::serve(datagram::DatagramTunnelGuard tunnel, KeepRunning keep_running) {
  for (;;) {
    std::variant<std::vector<datagram::ReceivedDatagram>, bool> got;
    bool recv_failed = false;
    try {
      // On a strand: this task runs on the stack's multi-threaded executor, where a
      // plain `||` would cancel the losing branch from the winner's thread while the
      // loser runs on another.
      auto raced = quil_base::async::race(tunnel.recv_v(), keep_running());
      got = co_await std::move(raced);
    } catch (const std::exception& e) {
      QLOG_ERROR("ping recv err={}", e.what());
      recv_failed = true;
    }
    if (recv_failed) {
      // The next receive follows; a stack that is going away still ends the loop.
      auto keep = keep_running();
      const bool again = co_await std::move(keep);
      if (!again) co_return;
      continue;
    }
    if (got.index() == 1) {
      if (!std::get<1>(got)) co_return;
      continue;
    }
    answer(tunnel, std::move(std::get<0>(got)));
  }
}

}  // namespace quil_zav::debug
