#include "quil_zav/sn/client/call/udp.h"

#include <algorithm>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_base/async/timer.h"

namespace quil_zav::sn::client::call {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::sn::client::call::udp";

}  // namespace

namespace call_udp {
namespace {

template <class T, class F>
std::string list_text(const std::vector<T>& items, F text) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text(items[i]);
  }
  return out + "]";
}

uint64_t us_count(std::chrono::milliseconds d) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
}  // namespace
}  // namespace call_udp

UdpCall::UdpCall(std::weak_ptr<CallSession> owner, std::vector<std::shared_ptr<interface::UdpInterface>> locals,
                 std::vector<Endpoint> remotes)
    : owner_(std::move(owner)), locals_(std::move(locals)), remotes_(std::move(remotes)) {}

std::shared_ptr<UdpCall> UdpCall::create(std::weak_ptr<CallSession> owner,
                                         std::vector<std::shared_ptr<interface::UdpInterface>> locals,
                                         std::vector<Endpoint> remotes) {
  return std::make_shared<UdpCall>(std::move(owner), std::move(locals), std::move(remotes));
}

std::string UdpCall::to_string() const {
  auto owner = owner_.lock();
  return "UdpCall{owner:" +
         (owner ? quil_base::base::some(owner->to_string()) : std::string(quil_base::base::kNone)) +
         ", locals:" + call_udp::list_text(locals_, [](const auto& i) { return i->to_string(); }) +
         ", remotes:" + call_udp::list_text(remotes_, [](const Endpoint& e) { return e.to_string(); }) + "}";
}

std::shared_ptr<SnCallTunnel> UdpCall::clone_tunnel() const {
  return std::const_pointer_cast<UdpCall>(shared_from_this());
}

size_t UdpCall::state_index() const {
  std::lock_guard l(mu_);
  return state_.index();
}

void UdpCall::send_box() const {
  auto owner = owner_.lock();
  if (!owner) return;
  auto box = owner->package_box();
  if (!box) return;
  // The interface encodes once and skips the remotes of the other IP version; failures
  // are covered by the next resend.
  for (const auto& iface : locals_) (void)iface->send_box_mult(*box, {}, remotes_, {});
}

CallOutcome UdpCall::outcome_locked() const {
  if (auto* r = std::get_if<UdpCallState::Responded>(&state_)) return CallOutcome{r->result, r->active};
  if (auto* f = std::get_if<UdpCallState::Failed>(&state_)) return CallOutcome{std::unexpected(f->error), std::nullopt};
  // Waiters are woken only once the state left Calling.
  return CallOutcome{std::unexpected(Error(ErrorCode::ErrorState, "udp call woken while calling")), std::nullopt};
}

asio::awaitable<CallOutcome> UdpCall::call() {
  auto self = shared_from_this();
  std::optional<types::Waiter> waiter;
  bool send = false;
  {
    std::lock_guard l(mu_);
    if (auto* init = std::get_if<UdpCallState::Init>(&state_)) {
      waiter = init->waiters.new_waiter();
      const uint64_t now = quil_base::async::mono_now_us();
      UdpCallState::Calling calling{std::move(init->waiters), now, now};
      state_ = std::move(calling);
      send = true;
    } else if (auto* calling = std::get_if<UdpCallState::Calling>(&state_)) {
      waiter = calling->waiters.new_waiter();
    } else {
      co_return outcome_locked();
    }
  }
  if (send) {
    send_box();
    mark_sent();
  }
  {
    auto woken = waiter->wait();  // named: g++ 12 destroys a temporary awaitable twice here
    co_await std::move(woken);
  }
  std::lock_guard l(mu_);
  co_return outcome_locked();
}

void UdpCall::cancel() {
  types::WaiterList taken;
  {
    std::lock_guard l(mu_);
    auto* calling = std::get_if<UdpCallState::Calling>(&state_);
    if (!calling) return;
    taken = calling->waiters.take();
    state_ = UdpCallState::Failed{Error(ErrorCode::Interrupted, "user canceled")};
  }
  taken.wake();
}

void UdpCall::on_time_escape(uint64_t now) {
  types::WaiterList taken;
  bool send = false;
  auto owner = owner_.lock();
  {
    std::lock_guard l(mu_);
    auto* calling = std::get_if<UdpCallState::Calling>(&state_);
    if (!calling) return;
    if (!owner) {
      taken = calling->waiters.take();
      state_ = UdpCallState::Failed{Error(ErrorCode::ErrorState, "udp call canceled")};
    } else if (calling->start_time < now && now - calling->start_time > call_udp::us_count(owner->config().session_timeout)) {
      taken = calling->waiters.take();
      state_ = UdpCallState::Failed{Error(ErrorCode::Timeout, "udp call timeout")};
    } else if (calling->last_send_time < now &&
               now - calling->last_send_time > call_udp::us_count(owner->config().resend_interval)) {
      calling->last_send_time = now;
      send = true;
    }
  }
  taken.wake();
  if (send) {
    send_box();
    mark_sent();
  }
}

// The resend interval counts from when a datagram has gone out: encoding and sealing a
// call box can take a while on a loaded machine, and counting from before it would put
// the next resend closer to this one than the interval.
void UdpCall::mark_sent() {
  const uint64_t now = quil_base::async::mono_now_us();
  std::lock_guard l(mu_);
  if (auto* calling = std::get_if<UdpCallState::Calling>(&state_); calling && calling->last_send_time < now)
    calling->last_send_time = now;
  sends_.fetch_add(1);
}

std::shared_ptr<SnCallTunnel> UdpCall::reset(std::chrono::microseconds) { return nullptr; }

void UdpCall::on_call_resp(const protocol::SnCallResp& resp, const std::shared_ptr<interface::UdpInterface>& iface,
                           const Endpoint& from) {
  const bool our_iface = std::any_of(locals_.begin(), locals_.end(), [&](const auto& i) { return i == iface; });
  const bool called = std::find(remotes_.begin(), remotes_.end(), from) != remotes_.end();
  if (!iface || !our_iface || !called) {
    QLOG_DEBUG("{} ignore sn call resp {} from {}: not an endpoint this call sent to", to_string(),
               resp.seq.debug_string(), from.to_string());
    return;
  }
  auto owner = owner_.lock();
  if (!owner) return;
  EndpointPair active{iface->local(), from};
  auto result = answer_result(resp, owner->remote());
  types::WaiterList taken;
  {
    std::lock_guard l(mu_);
    auto* calling = std::get_if<UdpCallState::Calling>(&state_);
    if (!calling) return;
    taken = calling->waiters.take();
    state_ = UdpCallState::Responded{std::move(active), std::move(result)};
  }
  taken.wake();
}

}  // namespace quil_zav::sn::client::call
