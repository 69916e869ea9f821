/*
 * Builds the parts of the SN client around one shared cache, then drives them from two sides:
 * packages arriving in UDP boxes and a periodic tick. Both reach the ping set through `ping()`,
 * because `reset_ping` may swap it while they are being handled; the call manager stays the same
 * for the manager's life. `make` has to finish the wiring before it starts the timer, since the
 * task needs a weak reference to an object that already has an owner.
 */
#include "quil_zav/sn/client/manager.h"

#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_base/async/timer.h"

namespace quil_zav::sn::client {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::sn::client::manager";

using protocol::PackageCommand;
using quil_base::Error;
using quil_base::ErrorCode;
}  // namespace

std::shared_ptr<SnClientManager> SnClientManager::make(std::weak_ptr<SnClientHost> stack,
                                                       std::shared_ptr<interface::NetListener> net_listener,
                                                       Device local_device) {
  auto host = stack.lock();
  if (!host) quil_base::panic("SnClientManager::make without a stack");
  const auto interval = std::chrono::nanoseconds(host->sn_ping_config().timer_interval);
  auto sequence = std::make_shared<tunnel::TempSeqGenerator>(tunnel::call_seq_seed());
  auto cache = std::make_shared<SnCache>();
  auto ping = ping::PingClients::make(stack, sequence, std::move(net_listener), cache, {}, std::move(local_device));

  // The call manager announces what the ping set announces; it reaches the set through
  // the manager, which it must not keep alive.
  auto holder = std::make_shared<std::weak_ptr<SnClientManager>>();
  // Called before `*holder` is assigned, or after the manager is gone, this falls back to the
  // host's device; with the host gone too it yields an empty `Device`.
  auto local_fn = [holder, host_weak = stack]() -> Device {
    if (auto self = holder->lock()) return self->ping()->local_device();
    if (auto h = host_weak.lock()) return h->local_device();
    return Device{};
  };
  auto active_pn_fn = [host_weak = stack]() -> std::vector<DeviceId> {
    if (auto h = host_weak.lock()) return h->active_pn_list();
    return {};
  };
  auto call = call::CallManager::create(stack, cache, local_fn, active_pn_fn);
  std::shared_ptr<SnClientManager> self(
      new SnClientManager(std::move(stack), std::move(cache), std::move(sequence), std::move(ping), std::move(call),
                          interval));
  *holder = self;
  // Must follow the creation of the `shared_ptr`: in the constructor `weak_from_this()` would
  // still be empty and the task would end on its first pass.
  self->start_timer();
  return self;
}

SnClientManager::SnClientManager(std::weak_ptr<SnClientHost> stack, std::shared_ptr<SnCache> cache,
                                 std::shared_ptr<tunnel::TempSeqGenerator> sequence,
                                 std::shared_ptr<ping::PingClients> ping, std::shared_ptr<call::CallManager> call,
                                 std::chrono::nanoseconds interval)
    : stack_(std::move(stack)),
      cache_(std::move(cache)),
      sequence_(std::move(sequence)),
      ping_(std::move(ping)),
      call_(std::move(call)),
      interval_(interval) {}

SnClientManager::~SnClientManager() {
  // No lock is taken: a timer pass holds a strong reference, so none can be running once the last
  // one is gone.
  stopped_ = true;
  if (ping_) ping_->stop();
}

std::shared_ptr<ping::PingClients> SnClientManager::ping() const {
  std::shared_lock l(ping_mu_);
  return ping_;
}

void SnClientManager::reset_ping(std::shared_ptr<ping::PingClients> clients) {
  std::shared_ptr<ping::PingClients> old;
  {
    std::unique_lock l(ping_mu_);
    old = std::exchange(ping_, std::move(clients));
  }
  // Stopped after the unlock, so callers of `ping()` do not wait for the shutdown.
  if (old) old->stop();
}

void SnClientManager::stop() {
  // The task looks at the flag only before a pass, so it may sleep out up to one `interval_`
  // before it ends.
  stopped_ = true;
  if (auto p = ping()) p->stop();
}

void SnClientManager::on_time_escape(uint64_t now) {
  if (auto p = ping()) p->on_time_escape(now);
  if (call_) call_->on_time_escape(now);
  ++ticks_;
}

void SnClientManager::start_timer() {
  auto host = stack_.lock();
  if (!host) return;
  asio::co_spawn(
      host->executor(),
      [weak = weak_from_this()]() -> asio::awaitable<void> {
        for (;;) {
          std::chrono::nanoseconds interval;
          {
            // The strong reference lives only in this block. Kept across the sleep, it would hold
            // the manager alive between passes and the destructor would never run.
            auto self = weak.lock();
            if (!self || self->stopped_) co_return;
            // Session intervals are local: the tick carries monotonic time.
            self->on_time_escape(quil_base::async::mono_now_us());
            interval = self->interval_;
          }
          // A fixed delay: the next pass starts one interval after this one ended.
          if (!co_await quil_base::async::sleep_for(interval)) co_return;
        }
      },
      asio::detached);
}

Result<void> SnClientManager::on_udp_package_box(const protocol::PackageBox& box,
                                                 const std::shared_ptr<interface::UdpInterface>& iface,
                                                 const Endpoint& from) {
  // For a box holding SnPingResp, an unrelated kind and SnCalled, the first is delivered, the
  // second returns the error and the third is not reached.
  for (const auto& pkg : box.packages_after_exchange()) {
    if (pkg.is<protocol::SnCallResp>()) {
      if (call_) call_->on_call_resp(pkg.as_ref<protocol::SnCallResp>(), box.remote(), iface, from);
    } else if (pkg.is<protocol::SnCalled>()) {
      if (auto p = ping()) p->on_called(pkg.as_ref<protocol::SnCalled>(), box, from, iface);
    } else if (pkg.is<protocol::SnPingResp>()) {
      if (auto p = ping()) p->on_ping_resp(pkg.as_ref<protocol::SnPingResp>(), box.remote(), from, iface);
    } else {
      return std::unexpected(
          Error(ErrorCode::InvalidData, "unkown package(" + std::string(protocol::debug_name(pkg.cmd_code())) + ")"));
    }
  }
  return {};
}

}  // namespace quil_zav::sn::client
