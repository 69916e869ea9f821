#include "quil_zav/sn/client/call/tcp.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_base/async/timer.h"

namespace quil_zav::sn::client::call {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::sn::client::call::tcp";
using protocol::DynamicPackage;
using protocol::Exchange;
using protocol::SnCall;
using protocol::SnCallResp;

}  // namespace

namespace call_tcp {
namespace {

std::chrono::milliseconds ceil_ms(std::chrono::microseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}
}  // namespace
}  // namespace call_tcp

TcpCall::Connector TcpCall::dial_connector() {
  return [](Endpoint remote, DeviceId remote_id, quil_base::objects::DeviceDesc remote_desc, protocol::SessionKey key,
            std::chrono::milliseconds timeout) {
    return interface::TcpInterface::connect(std::move(remote), remote_id, std::move(remote_desc), std::move(key),
                                            timeout);
  };
}

TcpCall::Connector TcpCall::handed_connector(std::shared_ptr<interface::Socket> socket, Endpoint local,
                                             Endpoint remote) {
  struct Handed {
    std::mutex mu;
    std::shared_ptr<interface::Socket> socket;
  };
  auto handed = std::make_shared<Handed>();
  handed->socket = std::move(socket);
  return [handed, local = std::move(local), peer = std::move(remote)](
             Endpoint, DeviceId remote_id, quil_base::objects::DeviceDesc remote_desc, protocol::SessionKey key,
             std::chrono::milliseconds) -> asio::awaitable<Result<std::shared_ptr<interface::TcpInterface>>> {
    std::shared_ptr<interface::Socket> s;
    {
      std::lock_guard l(handed->mu);
      s = std::move(handed->socket);
    }
    if (!s) co_return std::unexpected(Error(ErrorCode::ErrorState, "connection handed out"));
    co_return std::make_shared<interface::TcpInterface>(std::move(s), local, peer, remote_id, std::move(remote_desc),
                                                        std::move(key));
  };
}

TcpCall::TcpCall(std::weak_ptr<CallSession> owner, Endpoint remote, std::chrono::microseconds timeout,
                 Connector connector)
    : owner_(std::move(owner)),
      remote_(std::move(remote)),
      timeout_(timeout),
      connector_(connector ? std::move(connector) : dial_connector()) {}

std::shared_ptr<TcpCall> TcpCall::create(std::weak_ptr<CallSession> owner, Endpoint remote,
                                         std::chrono::microseconds timeout, Connector connector) {
  return std::make_shared<TcpCall>(std::move(owner), std::move(remote), timeout, std::move(connector));
}

std::string TcpCall::to_string() const {
  auto owner = owner_.lock();
  return "TcpCall{owner:" +
         (owner ? quil_base::base::some(owner->to_string()) : std::string(quil_base::base::kNone)) +
         ", remote:" + remote_.to_string() + "}";
}

std::shared_ptr<SnCallTunnel> TcpCall::clone_tunnel() const {
  return std::const_pointer_cast<TcpCall>(shared_from_this());
}

std::shared_ptr<SnCallTunnel> TcpCall::reset(std::chrono::microseconds remaining) {
  return TcpCall::create(owner_, remote_, remaining, connector_);
}

size_t TcpCall::state_index() const {
  std::lock_guard l(mu_);
  return state_.index();
}

CallOutcome TcpCall::outcome_locked() const {
  if (auto* r = std::get_if<TcpCallState::Responded>(&state_))
    return CallOutcome{r->result, EndpointPair{Endpoint::default_tcp(remote_), remote_}};
  if (auto* f = std::get_if<TcpCallState::Failed>(&state_)) return CallOutcome{std::unexpected(f->error), std::nullopt};
  return CallOutcome{std::unexpected(Error(ErrorCode::ErrorState, "tcp call woken while calling")), std::nullopt};
}

asio::awaitable<CallOutcome> TcpCall::call() {
  auto self = shared_from_this();
  std::optional<types::Waiter> waiter;
  std::shared_ptr<TcpCallAbort> start;
  {
    std::lock_guard l(mu_);
    if (std::holds_alternative<TcpCallState::Init>(state_)) {
      auto owner = owner_.lock();
      auto host = owner ? owner->host().lock() : nullptr;
      if (!owner) {
        state_ = TcpCallState::Failed{Error(ErrorCode::Interrupted, "user canceled")};
        co_return outcome_locked();
      }
      if (!host) {
        state_ = TcpCallState::Failed{Error(ErrorCode::ErrorState, "stack closed")};
        co_return outcome_locked();
      }
      start = std::make_shared<TcpCallAbort>(host->executor());
      TcpCallState::Calling calling{types::WaiterList{}, start};
      waiter = calling.waiters.new_waiter();
      state_ = std::move(calling);
    } else if (auto* calling = std::get_if<TcpCallState::Calling>(&state_)) {
      waiter = calling->waiters.new_waiter();
    } else {
      co_return outcome_locked();
    }
  }
  if (start) {
    // The signal lives in the abort handle, which the completion keeps until the
    // task has ended.
    asio::co_spawn(start->strand, body(self),
                   asio::bind_cancellation_slot(start->signal.slot(),
                                                [self, start](std::exception_ptr e, BodyOutcome out) {
                                                  if (e) {
                                                    self->finish(BodyOutcome{
                                                        false, std::unexpected(Error(ErrorCode::Interrupted,
                                                                                     "user canceled"))});
                                                  } else {
                                                    self->finish(std::move(out));
                                                  }
                                                }));
  }
  {
    auto woken = waiter->wait();  // named: g++ 12 destroys a temporary awaitable twice here
    co_await std::move(woken);
  }
  std::lock_guard l(mu_);
  co_return outcome_locked();
}

void TcpCall::finish(BodyOutcome outcome) {
  types::WaiterList taken;
  {
    std::lock_guard l(mu_);
    auto* calling = std::get_if<TcpCallState::Calling>(&state_);
    // Cancelled meanwhile: the body's end is dropped.
    if (!calling) return;
    taken = calling->waiters.take();
    if (outcome.answered)
      state_ = TcpCallState::Responded{std::move(outcome.result)};
    else
      state_ = TcpCallState::Failed{outcome.result ? Error(ErrorCode::Failed, "tcp call without outcome")
                                                   : std::move(outcome.result.error())};
  }
  taken.wake();
}

void TcpCall::cancel() {
  types::WaiterList taken;
  std::shared_ptr<TcpCallAbort> abort;
  {
    std::lock_guard l(mu_);
    auto* calling = std::get_if<TcpCallState::Calling>(&state_);
    if (!calling) return;
    taken = calling->waiters.take();
    abort = calling->abort;
    state_ = TcpCallState::Failed{Error(ErrorCode::Interrupted, "user canceled")};
  }
  taken.wake();
  // The signal belongs to the task's strand; emitting there drops the body (and its
  // connection) at its current wait.
  if (abort) asio::post(abort->strand, [abort] { abort->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<TcpCall::BodyOutcome> TcpCall::body(std::shared_ptr<TcpCall> self) {
  auto fail = [](Error e) { return BodyOutcome{false, std::unexpected(std::move(e))}; };
  auto owner = self->owner_.lock();
  if (!owner) co_return fail(Error(ErrorCode::Interrupted, "user canceled"));
  auto host = owner->host().lock();
  if (!host) co_return fail(Error(ErrorCode::ErrorState, "stack closed"));
  auto box = owner->package_box();
  const DeviceId to_peer_id = owner->remote();
  owner.reset();
  const auto start = quil_base::async::mono_now();

  auto sn_device = host->device_cache()->get_inner(box->remote());
  if (!sn_device) co_return fail(Error(ErrorCode::NotFound, "sn device not cached"));
  auto keystore = host->keystore();
  host.reset();

  const auto budget = call_tcp::ceil_ms(self->timeout_);
  // Awaited operations are named locals: this compiler may destroy temporaries of a
  // co_await expression twice.
  auto connect_op = self->connector_(self->remote_, box->remote(), sn_device->desc, box->key(), budget);
  auto connected = co_await std::move(connect_op);
  sn_device.reset();
  if (!connected) co_return fail(std::move(connected.error()));
  auto iface = std::move(*connected);

  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(quil_base::async::mono_now() - start);
  if (elapsed >= self->timeout_) co_return fail(Error(ErrorCode::Timeout, ""));
  const auto remaining = self->timeout_ - elapsed;

  auto rest = box->packages_after_exchange();
  if (rest.empty() || !rest.front().is<SnCall>())
    co_return fail(Error(ErrorCode::InvalidInput, "session box without sn call"));
  std::vector<DynamicPackage> packages{rest.front()};
  box.reset();

  // The write and the read share what is left of the budget.
  auto confirm_op = iface->confirm_connect(keystore, std::move(packages), call_tcp::ceil_ms(remaining));
  auto answer = co_await std::move(confirm_op);
  if (!answer) co_return fail(std::move(answer.error()));

  auto resp_packages = answer->packages_after_exchange();
  if (resp_packages.empty()) co_return fail(Error(ErrorCode::Failed, "empty resp box"));
  if (!resp_packages.front().is<SnCallResp>()) co_return fail(Error(ErrorCode::Failed, "invalid resp box type"));
  const auto& resp = resp_packages.front().as_ref<SnCallResp>();
  if (resp.sn_peer_id != answer->remote()) {
    QLOG_DEBUG("{} ignore sn call resp naming {}", self->to_string(), resp.sn_peer_id.to_string());
    co_return fail(Error(ErrorCode::InvalidData, "sn response from other sn"));
  }
  co_return BodyOutcome{true, answer_result(resp, to_peer_id)};
}

}  // namespace quil_zav::sn::client::call
