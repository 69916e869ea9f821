/*
 * Calls a remote device through one or more SNs and collects the answers. The manager makes one
 * session per SN under a shared sequence, gives each its UDP and TCP carriers and returns them as
 * a group; nothing is sent until the group's first next(). Sessions move from Init to Calling or
 * Exchanging and end as Responded or Failed, driven by carrier results and by the periodic time
 * tick. Throughout, state changes under a lock, while waking waiters and starting or cancelling
 * carriers happens after it is released.
 */
#include "quil_zav/sn/client/call/client.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/sn/client/call/tcp.h"
#include "quil_zav/sn/client/call/udp.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

namespace quil_zav::sn::client::call {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::sn::client::call::client";
using protocol::DynamicPackage;
using protocol::Exchange;
using protocol::PackageBox;
using protocol::SharedDevice;
using protocol::SnCall;
using protocol::SnCallResp;
using quil_base::err;

}  // namespace

namespace call_client {
namespace {

// Session times are kept in microseconds, so the configured limits are converted before they are
// compared.
std::chrono::microseconds us(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); }

// The most endpoints of one SN a call dials.
constexpr size_t kMaxSnEndpoints = 8;

std::string pair_text(const EndpointPair& p) {
  // Appended in turn: `"(" + text` trips g++ 12's -Wrestrict false positive when inlined.
  std::string out = "(";
  out += p.local.to_string();
  out += ", ";
  out += p.remote.to_string();
  out += ')';
  return out;
}

// The SnCall of a session box: behind a leading Exchange, or first.
const SnCall* call_of(const PackageBox& box) {
  // The returned pointer borrows from the box and is null when the first real package is not an
  // SnCall.
  auto rest = box.packages_after_exchange();
  if (rest.empty() || !rest.front().is<SnCall>()) return nullptr;
  return &rest.front().as_ref<SnCall>();
}

// The session handle keeps the session alive while its carrier runs.
asio::awaitable<void> tunnel_task(std::shared_ptr<CallSession>, std::shared_ptr<SnCallTunnel> tunnel,
                                  std::function<void(CallOutcome)> done) {
  auto outcome = co_await tunnel->call();
  done(std::move(outcome));
}
}  // namespace
}  // namespace call_client

// Without peer info the SN's result code becomes the error. With it, the device must be the one
// asked for and must verify, otherwise the answer is refused as InvalidData.
Result<Device> answer_result(const SnCallResp& resp, const DeviceId& to_peer_id) {
  if (!resp.to_peer_info) return err(ErrorCode::from_u16(resp.result), "sn response error");
  const auto& dev = *resp.to_peer_info;
  if (dev.id() != to_peer_id || !tunnel::verify_device(dev.device()))
    return err(ErrorCode::InvalidData, "sn response device mismatch");
  return dev.device();
}

// The key is made for the SN, not for the remote device the call asks for. A failure to build or
// sign the Exchange yields no box at all.
Result<PackageBox> make_call_box(const SnClientHost& host, const Device& sn_device, const SnCall& call) {
  auto keystore = host.keystore();
  QUIL_TRY(auto key, keystore.create_key(sn_device, true));
  PackageBox box(call.sn_peer_id, key.key);
  // Whether an Exchange leads the box later decides if the session begins in Exchanging or in
  // Calling.
  if (key.encrypted.is_unconfirmed()) {
    QUIL_TRY(auto ex, Exchange::from(call, key.encrypted.bytes, key.key.mix_key));
    QUIL_TRY_VOID(protocol::sign_package(ex, keystore.signer()));
    box.push(std::move(ex));
  }
  box.push(call);
  return box;
}

// ---- CallSession ----

CallSession::CallSession(std::weak_ptr<SnClientHost> host, std::shared_ptr<SnCache> cache, DeviceId local,
                         DeviceId sn, DeviceId remote, std::shared_ptr<const PackageBox> box, SnCallConfig config)
    : box_(std::move(box)), config_(config), host_(std::move(host)), cache_(std::move(cache)), local_(local),
      sn_(sn), remote_(remote) {}

// Checks the configuration, the stack and the cached SN device before making a key, so a refused
// session leaves no new key behind. The session starts in Init without carriers.
Result<std::shared_ptr<CallSession>> CallSession::create(std::weak_ptr<SnClientHost> host,
                                                         std::shared_ptr<SnCache> cache, SnCall call,
                                                         SnCallConfig config) {
  QUIL_TRY_VOID(config.validate());
  auto h = host.lock();
  if (!h) return err(ErrorCode::ErrorState, "stack closed");
  auto sn_device = h->device_cache()->get_inner(call.sn_peer_id);
  if (!sn_device) return err(ErrorCode::NotFound, "sn device not cached");
  QUIL_TRY(auto box, make_call_box(*h, *sn_device, call));
  // Taken now because the box is moved into the session below.
  const auto key_text = box.key().to_string();
  auto session = std::make_shared<CallSession>(host, std::move(cache), h->local_device_id(), call.sn_peer_id,
                                               call.to_peer_id, std::make_shared<const PackageBox>(std::move(box)),
                                               config);
  QLOG_INFO("{} created, key={}", session->to_string(), key_text);
  return session;
}

std::string CallSession::to_string() const {
  return "CallSession{local:" + local_.to_string() + ", sn:" + sn_.to_string() + "}";
}

void CallSession::add_tunnel(std::shared_ptr<SnCallTunnel> tunnel) {
  QLOG_INFO("{} add tunnel, tunnel={}", to_string(), tunnel->to_string());
  std::unique_lock l(mu_);
  // call() copies the carrier list when it leaves Init, so a carrier added afterwards would never
  // be started.
  if (!std::holds_alternative<CallSessionState::Init>(state_)) {
    // The call procedure adds every carrier before it starts anything.
    QLOG_ERROR("{} add tunnel after start ignored", to_string());
    return;
  }
  tunnels_.push_back(std::move(tunnel));
}

// The caller must hold mu_, shared or exclusive. Empty for every state but Responded.
std::optional<EndpointPair> CallSession::outcome_locked() const {
  if (auto* r = std::get_if<CallSessionState::Responded>(&state_)) return r->active;
  return std::nullopt;
}

// The spawned task owns the session until the carrier ends, so the callback itself needs only a
// weak handle. If the stack is gone the carrier is not started.
void CallSession::start_tunnel(std::shared_ptr<SnCallTunnel> tunnel) {
  auto host = host_.lock();
  if (!host) return;
  std::weak_ptr<CallSession> weak = weak_from_this();
  asio::co_spawn(host->executor(),
                 call_client::tunnel_task(shared_from_this(), tunnel,
                             [weak](CallOutcome outcome) {
                               if (auto s = weak.lock()) s->on_tunnel_finished(std::move(outcome));
                             }),
                 asio::detached);
}

// The first caller starts the carriers, callers that come while the session runs wait for the same
// outcome, and callers after the end get it at once.
asio::awaitable<std::optional<EndpointPair>> CallSession::call() {
  auto self = shared_from_this();
  std::optional<types::Waiter> waiter;
  std::vector<std::shared_ptr<SnCallTunnel>> start;
  {
    std::unique_lock l(mu_);
    if (std::holds_alternative<CallSessionState::Init>(state_)) {
      // No waiter can exist in Init, so the state can become Failed without waking anybody.
      if (host_.expired()) {
        state_ = CallSessionState::Failed{Error(ErrorCode::ErrorState, "stack closed")};
        co_return std::nullopt;
      }
      // A box with an Exchange already carries new key material and goes straight to the last
      // stage. Otherwise the session tries its existing key in Calling first, and on_time_escape
      // may replace that key later.
      if (box_->starts_with_exchange())
        state_ = CallSessionState::Exchanging{};
      else
        state_ = CallSessionState::Calling{};
      start_time_ = quil_base::async::mono_now_us();
      // Created under the same lock as the state change, so a carrier that finishes immediately
      // still finds this waiter.
      waiter = waiters_.new_waiter();
      start = tunnels_;
    } else if (std::holds_alternative<CallSessionState::Calling>(state_) ||
               std::holds_alternative<CallSessionState::Exchanging>(state_)) {
      waiter = waiters_.new_waiter();
    } else {
      co_return outcome_locked();
    }
  }
  // Started after the lock is released, from a copy of the list, because a finishing carrier takes
  // mu_ itself.
  for (auto& t : start) start_tunnel(t);
  co_await waiter->wait();
  std::shared_lock l(mu_);
  co_return outcome_locked();
}

// The first carrier with an active pair decides the session. One that ends without a pair is
// ignored, leaving the others or the session time-out to settle it.
void CallSession::on_tunnel_finished(CallOutcome outcome) {
  types::WaiterList taken;
  std::vector<std::shared_ptr<SnCallTunnel>> tunnels;
  std::optional<EndpointPair> active;
  {
    std::unique_lock l(mu_);
    const bool running = std::holds_alternative<CallSessionState::Calling>(state_) ||
                         std::holds_alternative<CallSessionState::Exchanging>(state_);
    if (!running || !outcome.active) return;
    active = outcome.active;
    // Responded means that the SN answered; the stored result can still be an error, such as a
    // device that did not verify.
    state_ = CallSessionState::Responded{*outcome.active, std::move(outcome.result)};
    taken = waiters_.take();
    // Emptying the list keeps later ticks and responses away from carriers that are about to be
    // cancelled.
    tunnels = std::exchange(tunnels_, {});
  }
  QLOG_INFO("{} responded, active={}", to_string(), call_client::pair_text(*active));
  // Stored before the waiters wake, so a caller that calls the same SN again right away finds the
  // pair.
  if (cache_) cache_->add_active(sn_, *active);
  taken.wake();
  for (auto& t : tunnels) t->cancel();
}

// Moves a running session forward by time; now must come from the same microsecond clock as
// start_time_. The step is chosen under the lock and carried out after it.
void CallSession::on_time_escape(uint64_t now) {
  enum class Action { None, Reset, Fail, Tick } action = Action::None;
  std::optional<SnCall> reset_call;
  types::WaiterList taken;
  std::vector<std::shared_ptr<SnCallTunnel>> tunnels;
  {
    std::unique_lock l(mu_);
    const bool calling = std::holds_alternative<CallSessionState::Calling>(state_);
    const bool exchanging = std::holds_alternative<CallSessionState::Exchanging>(state_);
    if (!calling && !exchanging) return;
    // Guards the unsigned subtraction: a start of 500 against a now of 400 would wrap to a huge
    // value, so it counts as 0.
    const bool has_elapsed = start_time_ < now;
    const uint64_t elapsed = has_elapsed ? now - start_time_ : 0;
    // The comparison is strict: with a delay of 1 s, an elapsed 1000000 stays in Calling and
    // 1000001 moves on.
    if (calling && has_elapsed && elapsed > uint64_t(call_client::us(config_.second_stage_delay).count())) {
      // Copied, because box_ is replaced during the reset and a pointer into it would not last.
      if (const SnCall* c = call_client::call_of(*box_)) reset_call = *c;
      // Set here and not in reset(), so the next tick cannot start a second reset.
      state_ = CallSessionState::Exchanging{};
      action = Action::Reset;
    } else if (exchanging && has_elapsed && elapsed > uint64_t(call_client::us(config_.session_timeout).count())) {
      // The time-out is tested only in Exchanging but counts from the start of the session, so
      // time spent in Calling is part of it.
      state_ = CallSessionState::Failed{Error(ErrorCode::Timeout, "session timeout")};
      taken = waiters_.take();
      tunnels = std::exchange(tunnels_, {});
      action = Action::Fail;
    } else {
      tunnels = tunnels_;
      action = Action::Tick;
    }
  }
  switch (action) {
    case Action::Reset: {
      auto host = host_.lock();
      // The state is already Exchanging, so a reset that cannot run still leaves the session to
      // its time-out.
      if (!host || !reset_call) return;
      asio::co_spawn(host->executor(), reset(std::move(*reset_call)), asio::detached);
      return;
    }
    case Action::Fail:
      QLOG_INFO("{} session timeout", to_string());
      taken.wake();
      // Carriers that still run would hold sockets until their own budget ends.
      for (auto& t : tunnels) t->cancel();
      return;
    case Action::Tick:
      for (auto& t : tunnels) t->on_time_escape(now);
      return;
    case Action::None:
      return;
  }
}

// Gives the session a new key and box and then restarts its carriers within the time that is left.
// Any failure before the swap keeps the old box and the old carriers.
asio::awaitable<void> CallSession::reset(SnCall call) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return;
  // Has to come before make_call_box, so that the key for this SN is asked for anew after the old
  // one was dropped.
  host->keystore().reset_peer(sn_);
  auto sn_device = host->device_cache()->get_inner(sn_);
  if (!sn_device) {
    QLOG_ERROR("{} reset failed for sn device not cached; the current box stays", to_string());
    co_return;
  }
  auto box = make_call_box(*host, *sn_device, call);
  if (!box) {
    QLOG_ERROR("{} reset failed for {}; the current box stays", to_string(), box.error().to_string());
    co_return;
  }
  QLOG_INFO("{} reset with key {}", to_string(), box->key().to_string());
  std::vector<std::shared_ptr<SnCallTunnel>> replacements;
  {
    std::unique_lock l(mu_);
    // A new object instead of a change in place: whoever still holds the old box goes on reading
    // it undisturbed.
    box_ = std::make_shared<const PackageBox>(std::move(*box));
    const uint64_t now = quil_base::async::mono_now_us();
    const uint64_t elapsed = start_time_ < now ? now - start_time_ : 0;
    const uint64_t limit = uint64_t(call_client::us(config_.session_timeout).count());
    const bool running = std::holds_alternative<CallSessionState::Calling>(state_) ||
                         std::holds_alternative<CallSessionState::Exchanging>(state_);
    // The session may have ended while the box was being made. Checking both also keeps the
    // subtraction below from wrapping.
    if (running && elapsed < limit) {
      // With a time-out of 5 s and 2 s gone, the new carriers get 3 s, so a reset does not
      // lengthen the session.
      const auto remaining = std::chrono::microseconds(limit - elapsed);
      for (const auto& t : tunnels_)
        if (auto r = t->reset(remaining)) replacements.push_back(std::move(r));
      // Added only after the loop over tunnels_, since growing the vector during that loop would
      // invalidate its iterators. Clones go into the list and the replacements themselves are
      // started.
      for (const auto& r : replacements) tunnels_.push_back(r->clone_tunnel());
    }
  }
  for (auto& r : replacements) start_tunnel(r);
}

// Offers the response to every carrier, each of which has to decide whether it concerns it. A
// response after the session has ended finds an empty list and is dropped.
void CallSession::on_call_resp(const SnCallResp& resp, const std::shared_ptr<interface::UdpInterface>& iface,
                               const Endpoint& from) {
  std::vector<std::shared_ptr<SnCallTunnel>> tunnels;
  {
    std::shared_lock l(mu_);
    if (std::holds_alternative<CallSessionState::Calling>(state_) ||
        std::holds_alternative<CallSessionState::Exchanging>(state_))
      tunnels = tunnels_;
  }
  for (auto& t : tunnels) t->on_call_resp(resp, iface, from);
}

// Empty as long as the session has no outcome. A Responded session can return an error too, so a
// value here does not yet mean a device.
std::optional<Result<Device>> CallSession::remote_device() const {
  std::shared_lock l(mu_);
  if (auto* r = std::get_if<CallSessionState::Responded>(&state_)) return r->result;
  if (auto* f = std::get_if<CallSessionState::Failed>(&state_)) return Result<Device>(std::unexpected(f->error));
  return std::nullopt;
}

std::shared_ptr<const PackageBox> CallSession::package_box() const {
  std::shared_lock l(mu_);
  return box_;
}

CallSessionState::Value CallSession::state() const {
  std::shared_lock l(mu_);
  return state_;
}

std::vector<std::shared_ptr<SnCallTunnel>> CallSession::tunnels() const {
  std::shared_lock l(mu_);
  return tunnels_;
}

// ---- SnCallGroup ----

SnCallGroup::SnCallGroup(std::weak_ptr<SnClientHost> host, std::vector<std::shared_ptr<CallSession>> sessions,
                         TempSeq seq, DeviceId remote)
    : host_(std::move(host)), sessions_(std::move(sessions)), seq_(seq), remote_(remote) {}

// The caller must hold mu_. With two sessions, handing out the first leaves the group Running with
// 1 of 2 finished; handing out the second makes it Finished, and next() then returns null.
std::shared_ptr<CallSession> SnCallGroup::pop_locked() {
  auto* running = std::get_if<SnCallGroupState::Running>(&state_);
  if (!running) return nullptr;
  std::shared_ptr<CallSession> out;
  if (!running->results.empty()) {
    out = std::move(running->results.front());
    running->results.pop_front();
  }
  // This assignment destroys what running points to, so the result has to be moved out before it.
  if (running->results.empty() && running->finished.size() == sessions_.size()) state_ = SnCallGroupState::Finished{};
  return out;
}

// The first call starts all sessions at once; later calls take a queued result or wait for one.
// With no sessions or no stack the group ends immediately.
asio::awaitable<std::shared_ptr<CallSession>> SnCallGroup::next() {
  auto self = shared_from_this();
  std::optional<types::Waiter> waiter;
  std::shared_ptr<SnClientHost> start_on;
  {
    std::lock_guard l(mu_);
    if (std::holds_alternative<SnCallGroupState::Init>(state_)) {
      start_on = host_.lock();
      if (sessions_.empty() || !start_on) {
        state_ = SnCallGroupState::Finished{};
        co_return nullptr;
      }
      state_ = SnCallGroupState::Running{};
      waiter = waiters_.new_waiter();
    } else if (auto* running = std::get_if<SnCallGroupState::Running>(&state_)) {
      if (!running->results.empty()) co_return pop_locked();
      waiter = waiters_.new_waiter();
    } else {
      co_return nullptr;
    }
  }
  if (start_on) {
    std::weak_ptr<SnCallGroup> weak = weak_from_this();
    for (const auto& s : sessions_) {
      // The session and the group are passed as parameters, not captured: the lambda object dies
      // with this statement, while the coroutine frame keeps its parameters. Holding the group
      // also keeps it alive until its sessions end.
      asio::co_spawn(
          start_on->executor(),
          [](std::shared_ptr<CallSession> s, std::shared_ptr<SnCallGroup> g) -> asio::awaitable<void> {
            (void)co_await s->call();
            g->on_session_done(std::move(s));
          }(s, self),
          asio::detached);
    }
  }
  co_await waiter->wait();
  std::lock_guard l(mu_);
  co_return pop_locked();
}

// Failed sessions are queued like successful ones, so the reader sees every outcome. finished only
// counts towards the end of the group, while results holds what has not been handed out.
void SnCallGroup::on_session_done(std::shared_ptr<CallSession> session) {
  types::WaiterList taken;
  {
    std::lock_guard l(mu_);
    auto* running = std::get_if<SnCallGroupState::Running>(&state_);
    if (!running) return;
    running->finished.push_back(session);
    running->results.push_back(std::move(session));
    taken = waiters_.take();
  }
  taken.wake();
}

// ---- CallManager ----

CallManager::CallManager(std::weak_ptr<SnClientHost> host, std::shared_ptr<SnCache> cache,
                         LocalDeviceFn local_device, ActivePnFn active_pn, uint32_t seed, DeviceId local)
    : host_(std::move(host)), cache_(std::move(cache)), local_device_(std::move(local_device)),
      active_pn_(std::move(active_pn)), sequence_(seed), local_(local) {}

// Returns null when the stack is already gone. The local id is read once here and used as the
// sender of every later call.
std::shared_ptr<CallManager> CallManager::create(std::weak_ptr<SnClientHost> host, std::shared_ptr<SnCache> cache,
                                                 LocalDeviceFn local_device, ActivePnFn active_pn,
                                                 std::optional<uint32_t> seed) {
  auto h = host.lock();
  if (!h) return nullptr;
  const DeviceId local = h->local_device_id();
  return std::make_shared<CallManager>(std::move(host), std::move(cache), std::move(local_device),
                                       std::move(active_pn), seed ? *seed : tunnel::call_seq_seed(), local);
}

std::string CallManager::to_string() const { return "CallManager{local:" + local_.to_string() + "}"; }

// Can include groups that no longer exist, until the next on_time_escape removes their entries.
size_t CallManager::call_count() const {
  std::shared_lock l(mu_);
  return calls_.size();
}

// Prepares one session per SN and returns the group unstarted. All or nothing: an SN missing from
// the cache, or a payload that cannot be made, fails the whole call even if the other SNs are
// fine.
Result<std::shared_ptr<SnCallGroup>> CallManager::call(const std::optional<std::vector<Endpoint>>& reverse_endpoints,
                                                       const DeviceId& remote, const std::vector<DeviceId>& sn_list,
                                                       const MakePayload& make_payload) {
  if (sn_list.empty()) return err(ErrorCode::InvalidParam, "sn list is empty");
  // Shared by all sessions of the group; responses are told apart by the SN id they name.
  const TempSeq seq = sequence_.generate();
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack closed");
  const auto config = host->sn_call_config();
  QUIL_TRY_VOID(config.validate());
  std::vector<DeviceId> pn = active_pn_ ? active_pn_() : std::vector<DeviceId>{};
  QUIL_TRY(auto local_device, SharedDevice::make(local_device_ ? local_device_() : host->local_device()));

  std::vector<std::shared_ptr<CallSession>> sessions;
  for (const auto& sn : sn_list) {
    auto sn_device = host->device_cache()->get_inner(sn);
    if (!sn_device) return err(ErrorCode::NotFound, "sn device not cached");
    SnCall call{.protocol_version = 0,
                .stack_version = 0,
                .seq = seq,
                .sn_peer_id = sn,
                .to_peer_id = remote,
                .from_peer_id = local_,
                .reverse_endpoint_array = reverse_endpoints,
                .active_pn_list = pn.empty() ? std::nullopt : std::optional(pn),
                .peer_info = local_device,
                .send_time = 0};
    // Made after the other fields are set, because the payload is encoded against the contents of
    // this very call.
    if (make_payload) {
      QUIL_TRY(call.payload.data, make_payload(call));
    }
    QUIL_TRY(auto session, CallSession::create(host_, cache_, std::move(call), config));
    // The session is still in Init here, the one state in which carriers are accepted.
    QUIL_TRY_VOID(add_tunnels(*host, session, *sn_device));
    sessions.push_back(std::move(session));
  }
  auto group = std::make_shared<SnCallGroup>(host_, std::move(sessions), seq, remote);
  {
    std::unique_lock l(mu_);
    // The table keeps only a weak handle, so the caller and the running sessions decide how long
    // the group lives.
    calls_[seq.value] = group;
  }
  return group;
}

// Prefers the single pair that last worked. Without a usable one it adds one UDP carrier for all
// UDP endpoints and one TCP carrier per TCP endpoint.
Result<void> CallManager::add_tunnels(const SnClientHost& host, const std::shared_ptr<CallSession>& session,
                                      const Device& sn_device) {
  const auto& sn = session->sn();
  const auto listener = host.net_listener();
  static const std::vector<Endpoint> kNone;
  const auto& sn_endpoints = sn_device.body ? sn_device.body->content.endpoints() : kNone;
  const auto timeout = call_client::us(session->config().session_timeout);
  const std::vector<std::shared_ptr<interface::UdpInterface>> no_udp;
  const std::vector<std::shared_ptr<interface::TcpListener>> no_tcp;
  const auto& udp = listener ? listener->udp() : no_udp;
  const auto& tcp = listener ? listener->tcp() : no_tcp;

  if (auto pair = cache_ ? cache_->get_active(sn) : std::nullopt) {
    QLOG_INFO("{} call with cached active endpoints, sn={}, active={}", to_string(), sn.to_string(),
              call_client::pair_text(*pair));
    // A cached pair is used only if the SN's device still lists the remote side and a current
    // listener still has the local side. Either may have changed since the pair was stored.
    const bool known = std::find(sn_endpoints.begin(), sn_endpoints.end(), pair->remote) != sn_endpoints.end();
    if (known && pair->remote.is_udp()) {
      for (const auto& iface : udp) {
        if (iface->local() == pair->local) {
          session->add_tunnel(UdpCall::create(session, {iface}, {pair->remote}));
          return {};
        }
      }
    } else if (known && pair->remote.is_tcp()) {
      for (const auto& l : tcp) {
        if (l->local() == pair->local) {
          session->add_tunnel(TcpCall::create(session, pair->remote, timeout));
          return {};
        }
      }
    }
  }
  // Reached without a pair or with one that no longer fits. Dropping it is no loss, as the next
  // answer stores a new pair.
  QLOG_INFO("{} remove cached active, sn={}", to_string(), sn.to_string());
  if (cache_) cache_->remove_active(sn);

  // The SN's Device names the endpoints to dial: they pass the endpoint policy first.
  std::vector<Endpoint> locals;
  for (const auto& i : udp) locals.push_back(i->local());
  for (const auto& l : tcp) locals.push_back(l->local());
  const tunnel::EndpointPolicy policy(locals, call_client::kMaxSnEndpoints);
  std::vector<Endpoint> v4;
  // Selected before the policy applies its limit, so entries this path cannot dial do not use it
  // up: of 10 IPv6 and 3 IPv4 endpoints the policy sees 3.
  for (const auto& ep : sn_endpoints)
    if (ep.addr().is_ipv4() && (ep.is_udp() || ep.is_tcp())) v4.push_back(ep);
  const auto dialable = policy.filter(v4);
  std::vector<Endpoint> udp_remotes;
  for (const auto& ep : dialable)
    if (ep.is_udp()) udp_remotes.push_back(ep);
  session->add_tunnel(UdpCall::create(session, interface::ipv4_interfaces(udp), std::move(udp_remotes)));
  // TCP endpoints are dialled only when there is a local IPv4 TCP listener; UDP does not depend on
  // this.
  const bool tcp_v4 = std::any_of(tcp.begin(), tcp.end(), [](const auto& l) { return l->local().addr().is_ipv4(); });
  if (tcp_v4) {
    for (const auto& ep : dialable)
      if (ep.is_tcp()) session->add_tunnel(TcpCall::create(session, ep, timeout));
  }
  return {};
}

// Finds the group by sequence and the session by SN id. Unknown sequences, groups that have gone
// and SNs that were not called are dropped silently.
void CallManager::on_call_resp(const SnCallResp& resp, const DeviceId& box_remote,
                               const std::shared_ptr<interface::UdpInterface>& iface, const Endpoint& from) {
  // The key the box came under must belong to the SN the response names, so one SN cannot answer
  // for another.
  if (box_remote != resp.sn_peer_id) {
    QLOG_DEBUG("{} ignore sn call resp {} from {}: the box came under the key of {}", to_string(),
               resp.seq.debug_string(), resp.sn_peer_id.to_string(), box_remote.to_string());
    return;
  }
  std::shared_ptr<SnCallGroup> group;
  {
    std::shared_lock l(mu_);
    auto it = calls_.find(resp.seq.value);
    if (it != calls_.end()) group = it->second.lock();
  }
  if (!group) return;
  auto host = host_.lock();
  if (!host) return;
  for (const auto& s : group->sessions()) {
    if (s->sn() == resp.sn_peer_id) {
      // Checking the answer's device is a signature check: off the receive thread.
      asio::post(host->executor(), [s, resp, iface, from] { s->on_call_resp(resp, iface, from); });
      return;
    }
  }
}

// Removes entries of groups that have gone and ticks the others. The strong handles collected
// under the lock let the sessions run their step after it is released.
void CallManager::on_time_escape(uint64_t now) {
  std::vector<std::shared_ptr<SnCallGroup>> live;
  {
    std::unique_lock l(mu_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (auto g = it->second.lock()) {
        live.push_back(std::move(g));
        ++it;
      } else {
        it = calls_.erase(it);
      }
    }
  }
  for (const auto& g : live)
    for (const auto& s : g->sessions()) s->on_time_escape(now);
}

// ---- reverse connect ----

asio::awaitable<Result<Device>> reverse_connect_call(std::shared_ptr<CallManager> manager, DeviceId remote,
                                                     DeviceId sn, std::vector<Endpoint> reverse_endpoints,
                                                     PackageBox box, std::chrono::milliseconds limit) {
  // Capturing the box by reference works because it lives in this coroutine's frame and call()
  // runs the function before it returns.
  auto make_payload = [&box](const SnCall& call) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> buf(interface::kBoxBufferSize);
    interface::PackageBoxEncodeContext ctx;
    ctx.merge_context = protocol::MergeContext::from(call);
    QUIL_TRY(auto rest, interface::encode_udp_box(box, buf, ctx));
    buf.resize(buf.size() - rest.size());
    return buf;
  };
  // The limit counts from the call, not from when its first send has gone out.
  const auto deadline = quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(limit);
  QUIL_CO_TRY(auto group, manager->call(std::move(reverse_endpoints), remote, {sn}, make_payload));
  auto g = std::move(group);
  // One SN was given, so the group has one session and a single next() covers it.
  auto wait_op = quil_base::async::with_deadline(g->next(), deadline);
  auto finished = co_await std::move(wait_op);
  // The deadline, an ended group and a session without an outcome all reach the caller as
  // time-outs; any other error comes from the session itself.
  if (!finished) co_return err(Error::from_timeout());
  if (!*finished) co_return err(ErrorCode::Timeout, "session timeout");
  auto outcome = (*finished)->remote_device();
  if (!outcome) co_return err(ErrorCode::Timeout, "session timeout");
  co_return std::move(*outcome);
}

// Passes the request on and keeps only success or failure; the returned device is not needed here.
asio::awaitable<Result<void>> CallManager::reverse_connect_call(tunnel::ReverseConnectCall req,
                                                                std::chrono::milliseconds limit) {
  auto op = call::reverse_connect_call(shared_from_this(), std::move(req.remote), std::move(req.sn),
                                       std::move(req.reverse_endpoints), std::move(req.box), limit);
  QUIL_CO_TRY_VOID(co_await std::move(op));
  co_return Result<void>{};
}

// ---- SnCalled payload ----

Result<PackageBox> open_called_payload(const protocol::SnCalled& called, const history::Keystore& keystore,
                                       const DeviceId& local) {
  if (called.payload.data.empty()) return err(ErrorCode::InvalidInput, "called without payload");
  // The caller encoded its box against the fields of its SnCall. The same values are restored from
  // the SnCalled, so the decoder can fill in what the inner packages leave out.
  protocol::MergeContext seed;
  seed.set<uint32_t>("sequence", called.call_seq.value);
  seed.set<DeviceId>("to_device_id", called.to_peer_id);
  seed.set<uint64_t>("send_time", called.call_send_time);
  seed.set<SharedDevice>("device_desc", called.peer_info);
  // Copied because the decoder is given a writable buffer, while called is const.
  std::vector<uint8_t> buf = called.payload.data;
  QUIL_TRY(auto box, interface::decode_udp_box(buf, interface::UdpBoxDecodeContext{keystore, true, buf, &seed}));
  if (box.starts_with_exchange()) {
    const auto& ex = box.packages().front().as_ref<Exchange>();
    // Checked before add_key: a key from an Exchange that does not verify must not enter the
    // keystore. A box without an Exchange brings no new key and skips this step.
    if (!protocol::verify_package(ex, local))
      return err(ErrorCode::InvalidInput, "called payload exchange not verified");
    keystore.add_key(box.key(), box.remote());
  }
  return box;
}

}  // namespace quil_zav::sn::client::call
