/*
 * Runs two state machines, one per IP version, that turn the outcomes of ping sessions into an
 * online status. `wait_online` builds the sessions and leaves Init; a coroutine per session waits
 * for its end and hands the outcome to `on_session_finished`, which picks the next state;
 * `on_time_escape` starts the next cycle when the pause is over. A newly reported outer endpoint
 * goes through `update_local`, which re-signs the local device and pings again to announce it. The
 * coroutines hold strong references, so a client lives at least until its running sessions have
 * ended.
 */
#include "quil_zav/sn/client/ping/client.h"

#include <algorithm>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "quil_base/async/timer.h"

namespace quil_zav::sn::client::ping {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::sn::client::ping::client";
using protocol::SnPingResp;

}  // namespace

namespace ping_client {
namespace {

using State = PingState;
using S6 = PingState6;
using O = OnlineState;

std::string outcome_text(const Result<PingSessionResp>& r) {
  return r ? quil_base::base::ok(r->debug_string()) : quil_base::base::err(r.error().debug_string());
}

bool is_v6(const Endpoint& ep) { return ep.addr().is_ipv6(); }

// The current session of an Online state.
const SessionHandle& online_session(const O::Value& v) {
  // The reference points into `v`, so it holds only while the state lock is kept and the variant
  // is not reassigned.
  return std::visit([](const auto& s) -> const SessionHandle& { return s.session; }, v);
}
}  // namespace
}  // namespace ping_client

std::string_view debug_name(SnStatus s) { return s == SnStatus::Online ? "Online" : "Offline"; }

bool outer_endpoint_acceptable(const Endpoint& local, const Endpoint& outer) {
  if (outer.protocol() != local.protocol() || !outer.is_same_ip_version(local)) return false;
  // The span points at the parameter, so the policy is built and used within this one expression.
  return tunnel::EndpointPolicy(std::span<const Endpoint>(&local, 1), 1).allowed(outer);
}

Result<std::shared_ptr<PingClient>> PingClient::make(std::weak_ptr<SnClientHost> stack, PingClientParams params) {
  // Both ids are taken before `params` is moved into the constructor.
  QUIL_TRY(DeviceId sn_id, quil_base::objects::object_impl::device_id(params.sn.desc));
  QUIL_TRY(DeviceId local_id, quil_base::objects::object_impl::device_id(params.local.desc));
  if (!params.gen_seq || !params.net_listener || !params.cache)
    return std::unexpected(Error(ErrorCode::InvalidParam, "ping client needs a generator, a listener and a cache"));
  return std::shared_ptr<PingClient>(new PingClient(std::move(stack), std::move(params), sn_id, local_id));
}

PingClient::PingClient(std::weak_ptr<SnClientHost> stack, PingClientParams params, DeviceId sn_id, DeviceId local_id)
    : stack_(std::move(stack)),
      gen_seq_(std::move(params.gen_seq)),
      net_listener_(std::move(params.net_listener)),
      cache_(std::move(params.cache)),
      sn_(std::move(params.sn)),
      sn_id_(sn_id),
      local_id_(local_id),
      resend_interval_(params.resend_interval),
      resp_timeout_(params.resp_timeout),
      ping_interval_(params.ping_interval),
      text_("PingClients{local:" + local_id.to_string() + ", sn:" + sn_id.to_string() + "}"),
      local_(std::move(params.local)) {}

// Fixed in the constructor, so logging needs no lock even while `local_` is being replaced.
std::string PingClient::to_string() const { return text_; }

bool PingClient::is_sn_endpoint(const Endpoint& from) const {
  // An SN device without a body matches nothing.
  if (!sn_.body) return false;
  for (const auto& ep : sn_.body->content.endpoints())
    if (ep.is_udp() && ep == from) return true;
  return false;
}

Device PingClient::local() const {
  // Returns a copy, so callers work on a stable snapshot while `update_local` may store a newer
  // device.
  std::shared_lock l(local_mu_);
  return local_;
}

size_t PingClient::state_index() const {
  std::shared_lock l(state_mu_);
  return state_.index();
}
std::optional<size_t> PingClient::online_index() const {
  std::shared_lock l(state_mu_);
  if (auto* on = std::get_if<ping_client::State::Online>(&state_)) return on->online.index();
  return std::nullopt;
}
size_t PingClient::state6_index() const {
  std::shared_lock l(state_mu_);
  return state6_.index();
}

uint64_t PingClient::next_time_from_now() const {
  // The interval is in nanoseconds and the clock in microseconds: the default 25 s is
  // 25,000,000,000 / 1000 = 25,000,000 added. The result is compared with the `now` of
  // `on_time_escape`, so both must come from the same monotonic clock.
  return quil_base::async::mono_now_us() + uint64_t(ping_interval_.count() / 1000);
}

// Gives each UDP interface of the wanted IP version one session that carries all SN UDP endpoints
// of that version. With two IPv4 interfaces and an SN that lists one IPv4 and one IPv6 endpoint,
// `false` gives up to two sessions and `true` gives none.
std::vector<SessionHandle> PingClient::make_sessions(bool ipv6) const {
  std::vector<SessionHandle> out;
  const auto* body = sn_.body ? &sn_.body->content : nullptr;
  if (!body) return out;
  // Taken once, so all sessions of this batch announce the same device.
  const Device local = this->local();
  for (const auto& iface : net_listener_->udp()) {
    const Endpoint le = iface->local();
    if (ping_client::is_v6(le) != ipv6) continue;
    std::vector<Endpoint> eps;
    for (const auto& ep : body->endpoints())
      if (ep.is_udp() && ep.is_same_ip_version(le)) eps.push_back(ep);
    if (eps.empty()) continue;
    auto s = UdpSession::make(stack_, iface,
                              UdpSessionParams{.gen_seq = gen_seq_,
                                               .sn_desc = sn_.desc,
                                               .resend_interval = resend_interval_,
                                               .resp_timeout = resp_timeout_,
                                               .sn_endpoints = std::move(eps),
                                               .local_device = local,
                                               .with_device = !ipv6});
    if (!s) {
      QLOG_WARN("{} make session failed, err={}", text_, s.error().to_string());
      // One interface that fails does not keep the others from being used.
      continue;
    }
    QLOG_INFO("{} add session {}", text_, (*s)->to_string());
    out.push_back(std::move(*s));
    // Reached only after a session was made, so when one IPv6 interface fails the next is still
    // tried.
    if (ipv6) break;  // one IPv6 session at most
  }
  return out;
}

// Call this with `state_mu_` released: the task ends in `on_session_finished`, which locks it
// exclusively.
void PingClient::start_session_task(const SessionHandle& session) {
  auto stack = stack_.lock();
  if (!stack) return;
  asio::co_spawn(
      stack->executor(),
      [self = shared_from_this(), session]() -> asio::awaitable<void> {
        auto outcome = co_await session->wait();
        self->on_session_finished(session, outcome);
      },
      asio::detached);
}

// The closure copies both endpoints, because the caller passes a reference into an outcome that
// goes away with the session task.
void PingClient::start_update_task(const Endpoint& local, const Endpoint& outer) {
  auto stack = stack_.lock();
  if (!stack) return;
  asio::co_spawn(
      stack->executor(),
      [self = shared_from_this(), local, outer]() -> asio::awaitable<void> { co_await self->update_local(local, outer); },
      asio::detached);
}

asio::awaitable<Result<SnStatus>> PingClient::wait_online() {
  QLOG_INFO("{} waiting online", text_);
  std::optional<types::Waiter> waiter;
  bool start = false;
  {
    // The waiter is registered under the same lock as the state check, so no transition can slip
    // in between and leave it unwoken.
    std::unique_lock l(state_mu_);
    if (auto* i = std::get_if<ping_client::State::Init>(&state_)) {
      waiter = i->waiters.new_waiter();
      start = true;
    } else if (auto* c = std::get_if<ping_client::State::Connecting>(&state_)) {
      waiter = c->waiters.new_waiter();
    } else if (std::holds_alternative<ping_client::State::Online>(state_)) {
      co_return SnStatus::Online;
    } else if (std::holds_alternative<ping_client::State::Offline>(state_)) {
      co_return SnStatus::Offline;
    } else {
      co_return std::unexpected(Error(ErrorCode::Interrupted, "user canceled"));
    }
  }
  if (start) {
    QLOG_INFO("{} started", text_);
    // Built without the state lock, as this calls into the listener and takes `local_mu_`.
    auto v4 = make_sessions(false);
    auto v6 = make_sessions(true);
    types::WaiterList to_wake;
    bool no_endpoint = false;
    std::vector<SessionHandle> to_start;
    {
      std::unique_lock l(state_mu_);
      // Checked again because the lock was free while the sessions were built: two callers may
      // both have seen Init, or `stop` may have run. The caller that comes second drops its
      // unstarted sessions and just waits; its waiter was handed on with the others.
      if (auto* i = std::get_if<ping_client::State::Init>(&state_)) {
        if (!v4.empty()) {
          types::WaiterList ws = i->waiters.take();
          std::vector<SessionHandle> kept;
          for (const auto& s : v4) kept.push_back(s->clone_as_ping_session());
          state_ = ping_client::State::Connecting{std::move(ws), std::move(kept)};
          to_start = v4;
          // IPv6 runs only beside IPv4: without an IPv4 session the client stops even if `v6`
          // holds one.
          if (!v6.empty()) {
            state6_ = ping_client::S6::Running{v6.front()->clone_as_ping_session()};
            to_start.push_back(v6.front());
          }
        } else {
          to_wake = i->waiters.take();
          // Final: nothing leads from Stopped back to Init, so a client without a usable interface
          // has to be made anew.
          state_ = ping_client::State::Stopped{};
          no_endpoint = true;
        }
      }
    }
    if (no_endpoint) {
      to_wake.wake();
      co_return std::unexpected(Error(ErrorCode::Interrupted, "no bound endpoint"));
    }
    for (const auto& s : to_start) start_session_task(s);
  }
  {
    auto woken = waiter->wait();  // named: g++ 12 destroys a temporary awaitable twice here
    co_await std::move(woken);
  }
  // Waking carries no result, so the state is read afresh. If `stop` ran between the wake and this
  // point, the caller gets the error although the client had been online.
  std::shared_lock l(state_mu_);
  if (std::holds_alternative<ping_client::State::Online>(state_)) co_return SnStatus::Online;
  if (std::holds_alternative<ping_client::State::Offline>(state_)) co_return SnStatus::Offline;
  co_return std::unexpected(Error(ErrorCode::Interrupted, "user canceled"));
}

asio::awaitable<void> PingClient::wait_offline() {
  std::optional<types::Waiter> waiter;
  {
    std::unique_lock l(state_mu_);
    auto* on = std::get_if<ping_client::State::Online>(&state_);
    if (!on) co_return;
    // Ping cycles replace only `online` inside this state, so the waiter survives them until the
    // client goes Offline or is stopped.
    waiter = on->waiters.new_waiter();
  }
  {
    auto woken = waiter->wait();  // named: g++ 12 destroys a temporary awaitable twice here
    co_await std::move(woken);
  }
}

void PingClient::on_time_escape(uint64_t now) {
  std::vector<SessionHandle> tick;
  std::vector<SessionHandle> start;
  {
    std::unique_lock l(state_mu_);
    if (auto* c = std::get_if<ping_client::State::Connecting>(&state_)) {
      for (const auto& s : c->sessions) tick.push_back(s);
    } else if (auto* on = std::get_if<ping_client::State::Online>(&state_)) {
      if (auto* w = std::get_if<ping_client::O::Waiting>(&on->online)) {
        // Strictly later: with `next_time` 100, a tick at 100 still waits and one at 101 starts
        // the cycle.
        if (now > w->next_time) {
          SessionHandle s = w->session;
          on->online = ping_client::O::FirstTry{s};
          start.push_back(s);
          // Also ticked in this pass, so the new cycle does not lose a whole timer interval before
          // its first tick.
          tick.push_back(s);
        }
      } else {
        tick.push_back(ping_client::online_session(on->online));
      }
    }
    // Looked at whatever the IPv4 state is, so IPv6 cycles go on even after IPv4 went Offline;
    // `stop` ends them.
    if (auto* r = std::get_if<ping_client::S6::Running>(&state6_)) {
      tick.push_back(r->session);
    } else if (auto* w = std::get_if<ping_client::S6::Waiting>(&state6_)) {
      if (now > w->next_time) {
        SessionHandle s = w->session;
        state6_ = ping_client::S6::Running{s};
        start.push_back(s);
        tick.push_back(s);
      }
    }
  }
  for (const auto& s : start) start_session_task(s);
  for (const auto& s : tick) s->on_time_escape(now);
}

// Routes the response by the IP version of `from` and then by the interface it came in on, so
// sessions on other interfaces do not see it.
void PingClient::on_ping_resp(const SnPingResp& resp, const Endpoint& from,
                              const std::shared_ptr<interface::UdpInterface>& iface) {
  if (!iface) return;
  const Endpoint via = iface->local();
  std::vector<SessionHandle> picked;
  {
    std::shared_lock l(state_mu_);
    if (!ping_client::is_v6(from)) {
      if (auto* c = std::get_if<ping_client::State::Connecting>(&state_)) {
        for (const auto& s : c->sessions)
          if (s->local() == via) picked.push_back(s);
      } else if (auto* on = std::get_if<ping_client::State::Online>(&state_)) {
        // Between cycles no session is expecting an answer, so a late response is dropped.
        if (!std::holds_alternative<ping_client::O::Waiting>(on->online)) {
          const auto& s = ping_client::online_session(on->online);
          if (s->local() == via) picked.push_back(s);
        }
      }
    } else if (auto* r = std::get_if<ping_client::S6::Running>(&state6_)) {
      if (r->session->local() == via) picked.push_back(r->session);
    }
  }
  // Delivered after the unlock, since a response can end a session and its end needs the lock.
  for (const auto& s : picked) s->on_ping_resp(resp, from);
}

void PingClient::on_session_finished(const SessionHandle& session, const Result<PingSessionResp>& outcome) {
  const Endpoint local = session->local();
  QLOG_INFO("{} wait session {} finished {}", text_, session->to_string(), ping_client::outcome_text(outcome));
  // `update` and the IPv6 path depend on this flag, which makes the later
  // `outcome->endpoints.front()` valid: there was a result and its list is not empty.
  const bool with_endpoint = outcome && !outcome->endpoints.empty();

  if (ping_client::is_v6(local)) {
    bool rescheduled = false;
    {
      std::unique_lock l(state_mu_);
      // Success and failure both lead to the next pause; IPv6 has no second try. After `stop` the
      // state is Idle, so a late end schedules nothing.
      if (auto* r = std::get_if<ping_client::S6::Running>(&state6_)) {
        SessionHandle next = r->session->reset(std::nullopt, std::nullopt);
        state6_ = ping_client::S6::Waiting{next_time_from_now(), std::move(next)};
        rescheduled = true;
      }
    }
    if (rescheduled && with_endpoint) start_update_task(local, outcome->endpoints.front());
    return;
  }

  types::WaiterList to_wake;
  std::optional<EndpointPair> add_active;
  bool remove_active = false;
  bool update = false;
  bool once = false;
  SessionHandle second;
  {
    std::unique_lock l(state_mu_);
    if (auto* c = std::get_if<ping_client::State::Connecting>(&state_)) {
      // Matched by local endpoint, because the state holds handles from `clone_as_ping_session`
      // and not necessarily the one that finished.
      auto it = std::find_if(c->sessions.begin(), c->sessions.end(),
                             [&](const SessionHandle& s) { return s->local() == local; });
      if (it == c->sessions.end()) return;
      // The first success decides. With sessions on interfaces A and B, an answer on A makes the
      // client Online with A's session; when B ends later it lands in the Online branch, where
      // only its outer endpoint is used.
      if (outcome) {
        QLOG_INFO("{} online", text_);
        to_wake = c->waiters.take();
        SessionHandle next = session->reset(std::nullopt, outcome->from);
        state_ = ping_client::State::Online{types::WaiterList{}, ping_client::O::Waiting{next_time_from_now(), std::move(next)}};
        add_active = EndpointPair{local, outcome->from};
        update = with_endpoint;
      } else {
        // A failure removes just this session. Of two, the first timeout leaves one and Connecting
        // goes on; the second empties the list and the client goes Offline.
        c->sessions.erase(it);
        if (c->sessions.empty()) {
          QLOG_ERROR("{} timeout", text_);
          to_wake = c->waiters.take();
          state_ = ping_client::State::Offline{};
        }
      }
    } else if (auto* on = std::get_if<ping_client::State::Online>(&state_)) {
      // Refers into `on->online`, so it must not be used once that is assigned; the second try
      // calls `cur->reset` before it replaces the value.
      const SessionHandle& cur = ping_client::online_session(on->online);
      const Endpoint cur_local = cur->local();
      if (!local.is_same_ip_addr(cur_local)) {
        // A first-cycle session on another interface that ended late.
        update = with_endpoint;
      } else if (std::holds_alternative<ping_client::O::Waiting>(on->online) || !(local == cur_local)) {
        // nothing
      } else if (outcome) {
        SessionHandle next = session->reset(std::nullopt, std::nullopt);
        // Set before `once` is acted on, because `ping_once` does nothing unless the state is
        // Waiting.
        on->online = ping_client::O::Waiting{next_time_from_now(), std::move(next)};
        update = with_endpoint;
        // NotFound without an endpoint asks for a new cycle at once, this time with the local
        // device passed to the session. With an endpoint, `update_local` decides whether to ping.
        once = !with_endpoint && outcome->err == ErrorCode::NotFound;
      } else if (std::holds_alternative<ping_client::O::FirstTry>(on->online)) {
        // Done before the second session is prepared, so it does not begin with the keys of the
        // failed try.
        if (auto stack = stack_.lock()) stack->keystore().reset_peer(sn_id_);
        SessionHandle fresh = cur->reset(std::nullopt, std::nullopt);
        QLOG_INFO("{} start second try", text_);
        on->online = ping_client::O::SecondTry{fresh->clone_as_ping_session()};
        second = std::move(fresh);
      } else {
        QLOG_ERROR("{} timeout", text_);
        to_wake = on->waiters.take();
        // Offline is final as well: no method leaves it, and later `wait_online` calls return it
        // at once.
        state_ = ping_client::State::Offline{};
        remove_active = true;
      }
    }
  }
  // The cache is brought up to date before the waiters wake, so a caller that resumes as Online
  // already finds the active pair there.
  if (add_active) cache_->add_active(sn_id_, *add_active);
  if (remove_active) cache_->remove_active(sn_id_);
  to_wake.wake();
  if (second) start_session_task(second);
  if (update) start_update_task(local, outcome->endpoints.front());
  if (once) ping_once();
}

void PingClient::ping_once() {
  QLOG_INFO("{} ping once", text_);
  SessionHandle start;
  {
    std::unique_lock l(state_mu_);
    auto* on = std::get_if<ping_client::State::Online>(&state_);
    if (!on) return;
    auto* w = std::get_if<ping_client::O::Waiting>(&on->online);
    // A cycle that is already running is left alone and the request is dropped.
    if (!w) return;
    // `local()` takes `local_mu_` while `state_mu_` is held. No method here nests them the other
    // way round; doing so could deadlock.
    SessionHandle s = w->session->reset(local(), std::nullopt);
    on->online = ping_client::O::FirstTry{s->clone_as_ping_session()};
    start = std::move(s);
  }
  start_session_task(start);
}

asio::awaitable<void> PingClient::update_local(Endpoint local, Endpoint outer) {
  if (!outer_endpoint_acceptable(local, outer)) {
    QLOG_DEBUG("{} ignore outer endpoint {} for {}", text_, outer, local);
    co_return;
  }
  // This ends the circle of ping, reported endpoint, update and ping: a report that changes
  // nothing in the listener causes neither a new signature nor another cycle.
  if (net_listener_->update_outer(local, outer) == interface::UpdateOuterResult::None) co_return;
  QLOG_INFO("{} update local {} => {}", text_, local, outer);
  auto stack = stack_.lock();
  if (!stack) co_return;

  // All changes go to a copy, so readers of `local_` never see a body without its matching
  // signature.
  Device device = this->local();
  if (!device.body) co_return;
  // Read after `update_outer`, so the list reflects the endpoint just applied.
  device.body->content.mut_endpoints() = net_listener_->endpoints();
  const uint64_t old_time = device.body->update_time;
  // If the old time is 500 and the clock still gives 500, the step below makes it 501.
  device.body->touch_update_time();
  // Strictly later than the device it replaces, even within one clock tick.
  if (device.body->update_time <= old_time) device.body->update_time = old_time + 1;
  // A device whose body changed must carry a signature of the new body: when hashing or
  // signing fails the old device stays in place.
  auto hash = device.body->body_hash();
  if (!hash) {
    QLOG_ERROR("{} hash local device body failed, err={}", text_, hash.error().to_string());
    co_return;
  }
  // Endpoints and update time are both part of the body, so nothing in it may change after this
  // point.
  auto sign = stack->signer().sign(hash->as_slice(), quil_base::crypto::SignatureSource::RefIndex(0));
  if (!sign) {
    QLOG_ERROR("{} sign local device body failed, err={}", text_, sign.error().to_string());
    co_return;
  }
  device.signs.set_body_sign(std::move(*sign));
  {
    std::unique_lock l(local_mu_);
    // Another update may have stored its device while this one was signing. Only a strictly later
    // one replaces it, so the announced update time never goes back.
    if (!local_.body || device.body->update_time <= local_.body->update_time) co_return;
    local_ = std::move(device);
  }
  // Released before a wait that may be long, so this coroutine does not keep the host alive.
  stack.reset();
  if (ping_client::is_v6(local)) {
    // An IPv6 answer can arrive while IPv4 is still Connecting, when `ping_once` would do nothing.
    // Waiting for the decision keeps the new device from going unannounced until a later cycle.
    auto status = co_await wait_online();
    if (status && *status == SnStatus::Online) ping_once();
  } else {
    ping_once();
  }
}

void PingClient::stop() {
  std::vector<SessionHandle> sessions;
  types::WaiterList to_wake;
  {
    std::unique_lock l(state_mu_);
    if (auto* i = std::get_if<ping_client::State::Init>(&state_)) {
      to_wake = i->waiters.take();
    } else if (auto* c = std::get_if<ping_client::State::Connecting>(&state_)) {
      to_wake = c->waiters.take();
      // Copied out before the state is replaced below, which destroys the stored list.
      sessions = c->sessions;
    } else if (auto* on = std::get_if<ping_client::State::Online>(&state_)) {
      to_wake = on->waiters.take();
      sessions.push_back(ping_client::online_session(on->online));
    }
    // A client that already went Offline keeps that answer for later `wait_online` calls.
    // Otherwise Stopped makes `on_session_finished` ignore the IPv4 sessions that end from here
    // on.
    if (!std::holds_alternative<ping_client::State::Offline>(state_)) state_ = ping_client::State::Stopped{};
    if (auto* r = std::get_if<ping_client::S6::Running>(&state6_)) sessions.push_back(r->session);
    state6_ = ping_client::S6::Idle{};
  }
  to_wake.wake();
  for (const auto& s : sessions) s->stop();
}

}  // namespace quil_zav::sn::client::ping
