/*
 * Runs the life of the tunnels to one remote: a Connecting, Active or Dead state beside a table
 * with at most one tunnel per endpoint pair, both guarded by mu_. Sends go to the default tunnel
 * or wait in the Connecting state while a builder works, and tunnels report their changes through
 * sync_tunnel_state, which settles state, table and default. Incoming boxes, raw data and
 * connections are matched to the remote, given a tunnel by pair (after a path check where the
 * endpoint is unproven) and passed to the host's stream, datagram or channel layer. State changes
 * are decided under the lock, while tunnels to reset and waiters to wake are moved into locals and
 * handled after it, since the reports and state queries that may follow take the same lock.
 */
#include "quil_zav/tunnel/container.h"
#include "quil_base/base/overloaded.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_zav/types/timer.h"

namespace quil_zav::tunnel {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::container";

using quil_base::ErrorCode;
using quil_base::err;

// State changes are stamped by the monotonic clock: `last_update` is compared with
// the moments a stream took (`mark_dead`), locally only.
uint64_t now_mono() { return types::mono_now_us(); }

using quil_base::base::Overloaded;

Result<void> no_layer(std::string_view what) {
  return err(ErrorCode::NotSupport, "no " + std::string(what) + " in this stack");
}

// Called with mu_ free, on tunnels that are no longer in the table.
void reset_all(const std::vector<DynamicTunnel>& tunnels) {
  for (const auto& t : tunnels) t->reset();
}

// Needs mu_ held exclusively. The returned list keeps the tunnels alive, so the caller can change
// the state under the lock and reset them after it.
std::vector<DynamicTunnel> take_table(TunnelTable& table) {
  std::vector<DynamicTunnel> out;
  out.reserve(table.size());
  for (auto& [pair, t] : table) out.push_back(std::move(t));
  table.clear();
  return out;
}
}  // namespace

// What install_builder decided, for its caller to carry out once the lock is gone. On success
// either installed is true or stayed is set, not both.
struct TunnelContainer::Install {
  std::vector<DynamicTunnel> reset{};
  // The connect builder that stays in charge and takes the SN call.
  std::optional<BuilderSlot> stayed{};
  bool installed = false;
};

// The container has to live in a shared_ptr, because its timer, its builders and its tunnels are
// given shared_from_this().
std::shared_ptr<TunnelContainer> TunnelContainer::create(std::weak_ptr<TunnelHost> host, SharedDevice remote,
                                                         TunnelConfig config) {
  return std::shared_ptr<TunnelContainer>(new TunnelContainer(std::move(host), std::move(remote), config));
}

TunnelContainer::TunnelContainer(std::weak_ptr<TunnelHost> host, SharedDevice remote, TunnelConfig config)
    : host_(std::move(host)), remote_(std::move(remote)), config_(config), sequence_(call_seq_seed()),
      state_(ContainerConnecting{}), last_update_(now_mono()) {
  auto h = host_.lock();
  // Kept as text so that to_string still names the local device after the host is gone.
  if (h) local_text_ = h->local_device_id().to_string();
  // Containers of one manager take its limiter and budget, so sends to unproven addresses are
  // counted together rather than once per remote.
  if (auto manager = h ? h->tunnel_manager() : nullptr) {
    log_limit_ = manager->log_limit();
    budget_ = manager->address_budget();
  }
  // A container of its own (a host without manager): limits of its own.
  if (!log_limit_) log_limit_ = std::make_shared<types::LogLimiter>();
  if (!budget_) budget_ = std::make_shared<AddressBudget>(AddressBudget::of(config_), log_limit_);
}

TunnelContainer::~TunnelContainer() = default;

std::string TunnelContainer::to_string() const {
  return "TunnelContainer{local:" + local_text_ + ", remote:" + remote().to_string() + "}";
}

// Needs mu_ held by the caller. The timestamp survives only for Active: a Dead state reduces to
// plain dead, even when it still remembers the timestamp of the run that ended.
TunnelState TunnelContainer::reduce(const ContainerState& s) {
  return std::visit(Overloaded{[](const ContainerConnecting&) { return TunnelState::connecting(); },
                             [](const ContainerActive& a) { return TunnelState::active(a.remote_timestamp); },
                             [](const ContainerDead&) { return TunnelState::dead(); }},
                    s);
}

TunnelState TunnelContainer::state() const {
  std::shared_lock l(mu_);
  return reduce(state_);
}

uint64_t TunnelContainer::last_update() const {
  std::shared_lock l(mu_);
  return last_update_;
}

std::optional<types::MonoTime> TunnelContainer::last_used() const {
  const auto ticks = last_used_.load(std::memory_order_relaxed);
  // Zero ticks stand for never used. Relaxed order is enough because no other data is published
  // through this value.
  if (ticks == 0) return std::nullopt;
  return types::MonoTime(types::MonoTime::duration(ticks));
}

void TunnelContainer::mark_used() {
  last_used_.store(types::mono_now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::optional<BuilderKind> TunnelContainer::builder_kind() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<ContainerConnecting>(&state_); c && c->builder) return c->builder->kind;
  return std::nullopt;
}

// Hands out a shared reference, so the caller can question the builder after the lock is released,
// even if the state has moved on by then.
std::shared_ptr<builder::TunnelBuilder> TunnelContainer::builder() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<ContainerConnecting>(&state_); c && c->builder) return c->builder->builder;
  return nullptr;
}

Result<DynamicTunnel> TunnelContainer::default_tunnel() const {
  std::shared_lock l(mu_);
  // There is no default yet while Connecting, but a UDP tunnel may already be active before its
  // report has been taken. The first such tunnel in table order serves; an active TCP tunnel is
  // not considered here.
  if (std::holds_alternative<ContainerConnecting>(state_)) {
    for (const auto& [pair, t] : tunnels_)
      if (pair.local().is_udp() && t->state().is_active()) return t;
    return err(ErrorCode::NotFound, "no default tunnel");
  }
  if (auto* a = std::get_if<ContainerActive>(&state_)) return a->default_tunnel;
  return err(ErrorCode::ErrorState, "tunnel's dead");
}

Result<std::shared_ptr<UdpTunnel>> TunnelContainer::default_udp_tunnel() const {
  QUIL_TRY(auto t, default_tunnel());
  if (!t->local().is_udp()) return err(ErrorCode::NotMatch, "default tunnel not udp");
  auto udp = clone_as<UdpTunnel>(t);
  if (!udp) return err(ErrorCode::NotMatch, "default tunnel not udp");
  return udp;
}

std::vector<DynamicTunnel> TunnelContainer::tunnels() const {
  std::shared_lock l(mu_);
  std::vector<DynamicTunnel> out;
  for (const auto& [pair, t] : tunnels_) out.push_back(t);
  return out;
}

// ---- tunnel reports ----

struct TunnelContainer::Report {
  // Tunnels already removed from the table, or found not to be in it.
  std::vector<DynamicTunnel> reset{};
  types::WaiterList waiters{};
  // Packages queued while Connecting. They are moved out of the old state so that act_on can send
  // them through the new default.
  std::deque<PendingPackage> pending{};
  DynamicTunnel former_default{};
  DynamicTunnel new_default{};
  // The state left behind, dropped with the report once everything else is done (a
  // Connecting state holds the builder).
  ContainerState old_state = ContainerDead{};
};

// Entry point for a tunnel's report of its own change. The two take_ methods only decide and
// collect under mu_; act_on does the rest without it, because resending a pending package takes
// the lock again through default_tunnel.
void TunnelContainer::sync_tunnel_state(const DynamicTunnel& tunnel, TunnelState former, TunnelState now) {
  if (!tunnel) return;
  if (now.is_connecting()) {
    QLOG_ERROR("{} refused report of {} from {} to Connecting", to_string(), tunnel->to_string(), former.to_string());
    return;
  }
  // Declared outside the locked block so that the tunnels, the builder and the old state it
  // gathers are destroyed with mu_ free.
  Report report;
  {
    std::unique_lock l(mu_);
    if (now.is_active()) {
      take_active_report(tunnel, now.remote_timestamp, report);
    } else {
      take_dead_report(tunnel, former, report);
    }
  }
  act_on(report);
}

// Needs mu_ held exclusively. Makes the container Active, or moves the default of one that already
// is, and leaves the side effects in out.
void TunnelContainer::take_active_report(const DynamicTunnel& tunnel, uint64_t ts, Report& out) {
  auto it = tunnels_.find(tunnel->pair());
  // The pair may be gone from the table or belong to a newer tunnel by now. Such a tunnel must not
  // become the default, so it is reset and the state stays as it was.
  if (it == tunnels_.end() || !tunnel->ptr_eq(it->second)) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Warn, "reset tunnel not in table", remote().to_string(),
                 "{} reset tunnel {} for not in ep map", to_string(), tunnel->to_string());
    out.reset.push_back(tunnel);
    return;
  }
  // Every other tunnel that is active with an older remote timestamp belongs to a
  // former run of the remote.
  for (auto i = tunnels_.begin(); i != tunnels_.end();) {
    if (!tunnel->ptr_eq(i->second)) {
      auto s = i->second->state();
      // With a report at timestamp 200, another tunnel active at 100 is taken out and reset, while
      // one active at 200 or still connecting stays.
      if (s.is_active() && s.remote_timestamp < ts) {
        out.reset.push_back(std::move(i->second));
        i = tunnels_.erase(i);
        continue;
      }
    }
    ++i;
  }
  if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container active", remote().to_string(),
                 "{} connecting=>active with default {}", to_string(), tunnel->to_string());
    // Waiters and pending packages are taken before the exchange, which moves the rest of the
    // Connecting state, builder included, into old_state. Otherwise they would be dropped with it
    // instead of being woken and sent.
    out.waiters = c->waiters.take();
    out.pending = std::move(c->pending);
    out.old_state = std::exchange(state_, ContainerActive{tunnel, ts});
  } else if (std::holds_alternative<ContainerDead>(state_)) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container active", remote().to_string(),
                 "{} dead=>active with default {}", to_string(), tunnel->to_string());
    // Each path to Dead empties the table, so the tunnel reported here was created after the
    // container died. A Dead state holds no waiters or packages to carry over.
    state_ = ContainerActive{tunnel, ts};
  } else {
    auto& a = std::get<ContainerActive>(state_);
    // A tunnel that does not displace the default stays in the table as a spare. Neither the
    // default nor last_update_ changes.
    if (!replaces_default(a, tunnel, ts)) return;
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container default", remote().to_string(),
                 "{} change default from {} to {}", to_string(), a.default_tunnel->to_string(), tunnel->to_string());
    out.former_default = std::exchange(a.default_tunnel, tunnel);
    a.remote_timestamp = ts;
  }
  out.new_default = tunnel;
  // Moving the stamp makes mark_dead refuse a caller whose view is older than this change.
  last_update_ = now_mono();
}

// The rules are tried in order, and a tie keeps the current default. Remote port 0 stands for an
// accepted TCP connection: at equal timestamps and without proxies, a default with remote port 0
// gives way to a TCP tunnel towards port 4000, but not to a second accepted one.
bool TunnelContainer::replaces_default(const ContainerActive& active, const DynamicTunnel& tunnel, uint64_t ts) {
  const auto& d = active.default_tunnel;
  // A newer run of the remote; else a direct tunnel over a proxied one, UDP over TCP,
  // and an outgoing TCP tunnel over an accepted one.
  if (active.remote_timestamp < ts) return true;
  if (!d->proxy().is_none()) return tunnel->proxy().is_none();
  if (tunnel->local().is_udp() && d->local().is_tcp()) return true;
  return tunnel->local().is_tcp() && tunnel->remote().port() != 0 && d->remote().port() == 0;
}

void TunnelContainer::take_dead_report(const DynamicTunnel& tunnel, TunnelState former, Report& out) {
  auto it = tunnels_.find(tunnel->pair());
  // A report about a tunnel that has left the table, or whose pair now belongs to another tunnel,
  // changes nothing. That lets live_tcp_tunnel make a death report early while the tunnel's own
  // report is still on its way.
  if (it == tunnels_.end() || !tunnel->ptr_eq(it->second)) return;
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container remove tunnel", remote().to_string(),
               "{} remove tunnel {}", to_string(), tunnel->to_string());
  tunnels_.erase(it);
  // The container dies with its default tunnel only.
  auto* a = std::get_if<ContainerActive>(&state_);
  if (!a || !former.is_active() || a->remote_timestamp != former.remote_timestamp) return;
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container dead", remote().to_string(),
               "{} active=>dead for tunnel {} dead", to_string(), tunnel->to_string());
  out.former_default = a->default_tunnel;
  // The remaining tunnels leave the table together with the state change, so nobody finds them
  // under a Dead container. act_on resets them after the lock.
  out.reset = take_table(tunnels_);
  const uint64_t t = now_mono();
  last_update_ = t;
  // The Dead state remembers the timestamp of the run that ended and the moment it ended.
  out.old_state = std::exchange(state_, ContainerDead{former.remote_timestamp, t});
}

// Must run without mu_. The former default gives up its keeper before the new one takes it, and
// the pending packages go last so that they find the new default in place. A package whose send
// fails is dropped, since its sender was told of success when it was queued.
void TunnelContainer::act_on(Report& report) {
  report.waiters.wake();
  if (report.former_default) report.former_default->release_keeper();
  if (report.new_default) report.new_default->retain_keeper();
  reset_all(report.reset);
  for (auto& p : report.pending) (void)send_package(std::move(p.package), p.plaintext);
}

// Lets a user of the container declare it dead, but only if nothing has changed since that user
// looked. active_timestamp and last_update are the values it saw then.
Result<void> TunnelContainer::mark_dead(uint64_t active_timestamp, uint64_t last_update) {
  QLOG_INFO("{} mark dead with active timestamp {} last_update {}", to_string(), active_timestamp, last_update);
  std::vector<DynamicTunnel> reset_list;
  ContainerState old_state = ContainerDead{};
  {
    std::unique_lock l(mu_);
    // A caller that took its stamp at 500 is refused if the container changed at 700. An equal
    // stamp passes.
    if (last_update < last_update_) {
      QLOG_INFO("{} ignore mark dead for updated", to_string());
      return err(ErrorCode::ErrorState, "tunnel has updated");
    }
    if (std::holds_alternative<ContainerConnecting>(state_)) return err(ErrorCode::ErrorState, "tunnel's connecting");
    if (std::holds_alternative<ContainerDead>(state_)) return err(ErrorCode::ErrorState, "tunnel's dead");
    auto& a = std::get<ContainerActive>(state_);
    // A TCP default is not ended on a caller's word; the TCP tunnel has a ping time-out of its
    // own.
    if (a.default_tunnel->local().is_tcp()) {
      QLOG_INFO("{} ignore mark dead for tcp default", to_string());
      return err(ErrorCode::ErrorState, "default tcp tunnel");
    }
    // Another timestamp means that the caller speaks of a different run of the remote than the one
    // now active.
    if (a.remote_timestamp != active_timestamp) return err(ErrorCode::ErrorState, "tunnel's active");
    QLOG_INFO("{} Active({})=>Dead", to_string(), a.remote_timestamp);
    const uint64_t t = now_mono();
    last_update_ = t;
    old_state = std::exchange(state_, ContainerDead{a.remote_timestamp, t});
    reset_list = take_table(tunnels_);
  }
  // The default's keeper goes with it: it was the container's.
  if (auto* a = std::get_if<ContainerActive>(&old_state)) a->default_tunnel->release_keeper();
  reset_all(reset_list);
  return {};
}

// Final end of the container: whatever its state, its tunnels are taken out and reset. Packages
// still pending are dropped with old_state, unsent, and woken waiters then read the Dead state.
void TunnelContainer::release() {
  std::vector<DynamicTunnel> reset_list;
  types::WaiterList waiters;
  ContainerState old_state = ContainerDead{};
  {
    std::unique_lock l(mu_);
    // Set under the same lock that create_tunnel holds when it checks the flag, so no tunnel can
    // enter the table after it is emptied below.
    released_ = true;
    const uint64_t t = now_mono();
    if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
      waiters = c->waiters.take();
      old_state = std::exchange(state_, ContainerDead{std::nullopt, t});
      last_update_ = t;
    } else if (auto* a = std::get_if<ContainerActive>(&state_)) {
      const uint64_t ts = a->remote_timestamp;
      old_state = std::exchange(state_, ContainerDead{ts, t});
      last_update_ = t;
    }
    reset_list = take_table(tunnels_);
  }
  QLOG_DEBUG("{} released", to_string());
  reset_all(reset_list);
  waiters.wake();
}

// Starts the limit on a connecting phase. The task owns a reference to the container, which
// therefore lives at least until the state settles or the deadline passes.
void TunnelContainer::spawn_timer() {
  auto host = host_.lock();
  if (!host) return;
  // The limit counts from here, not from when the task first runs.
  const auto deadline =
      types::mono_now() + std::chrono::duration_cast<types::MonoTime::duration>(config_.container_timer_interval);
  asio::co_spawn(host->executor(), build_timeout_task(shared_from_this(), deadline), asio::detached);
}

// Loops because wait_active reads the state anew after its wake-up, and by then a new builder may
// have put the container back to Connecting. self is taken by value so that the coroutine frame
// keeps the container alive.
asio::awaitable<void> TunnelContainer::wait_settled(std::shared_ptr<TunnelContainer> self) {
  // No co_await inside a condition or beside temporaries: this compiler mishandles both.
  for (;;) {
    auto op = self->wait_active();
    const TunnelState s = co_await std::move(op);
    if (!s.is_connecting()) co_return;
  }
}

asio::awaitable<void> TunnelContainer::build_timeout_task(std::shared_ptr<TunnelContainer> self,
                                                          types::MonoTime deadline) {
  auto settled = types::with_deadline(wait_settled(self), deadline);
  // The state settled in time, so there is nothing to end.
  if (co_await std::move(settled)) co_return;
  types::WaiterList waiters;
  ContainerState old_state = ContainerDead{};
  TunnelTable dropped;
  bool was_connecting = false;
  {
    std::unique_lock l(self->mu_);
    // Checked again under the lock: a tunnel may have turned active between the deadline and this
    // point, and that result must stand.
    if (auto* c = std::get_if<ContainerConnecting>(&self->state_)) {
      was_connecting = true;
      waiters = c->waiters.take();
      const uint64_t t = now_mono();
      self->last_update_ = t;
      old_state = std::exchange(self->state_, ContainerDead{std::nullopt, t});
      dropped = std::exchange(self->tunnels_, {});
    }
  }
  if (was_connecting) {
    QLOG_LIMITED(*self->log_limit_, quil_base::log::Level::Info, "container connect timeout",
                 self->remote().to_string(), "{} dead for connect timeout", self->to_string());
    waiters.wake();
  }
}

// ---- sending and building ----

Result<void> TunnelContainer::send_package(DynamicPackage package, bool plaintext) {
  // The plaintext route skips the session's encryption, so it is closed to anything but datagrams.
  // The check comes first, before a tunnel is looked up or the container is marked used.
  if (plaintext && !package.is<protocol::Datagram>())
    return err(ErrorCode::InternalError, "only datagrams go as plaintext");
  QUIL_TRY(auto tunnel, default_tunnel());
  mark_used();
  if (!plaintext) return tunnel->send_package(std::move(package));
  std::vector<uint8_t> buf(kPlaintextBufferSize, 0);
  // The front of the buffer is left free for the header that send_raw_data expects, and the
  // package is encoded behind it. A header of 8 bytes and an encoded body of 100 give a len of
  // 108.
  const size_t header = tunnel->raw_data_header_len();
  if (header >= buf.size()) return err(ErrorCode::InternalError, "raw data header too long");
  protocol::MergeContext merge;
  protocol::PackageEncodeContext ctx{merge, nullptr};
  quil_base::codec::Region body(buf.data() + header, buf.size() - header);
  QUIL_TRY(auto rest, package.encode(body, ctx, false));
  const size_t len = header + (body.size() - rest.size());
  return tunnel->send_raw_data(std::span<uint8_t>(buf.data(), len));
}

Result<void> TunnelContainer::send_packages(std::vector<DynamicPackage> packages) {
  QUIL_TRY(auto tunnel, default_tunnel());
  mark_used();
  // One tunnel, looked up once, takes the whole list. The first failure ends the loop, and
  // packages sent before it are not taken back.
  for (auto& p : packages) QUIL_TRY_VOID(tunnel->send_package(std::move(p)));
  return {};
}

// Sends at once over an Active default, queues behind a builder in charge, or puts a new builder
// in charge and queues. Success while Connecting means queued, not sent. From Dead, the first pass
// finds no builder and makes a candidate; the second judges the state again and either installs it
// or follows what happened meanwhile.
Result<void> TunnelContainer::build_send(DynamicPackage package, builder::BuildTunnelParams params, bool plaintext) {
  mark_used();
  std::optional<BuilderSlot> candidate;
  for (int attempt = 0; attempt < 3; ++attempt) {
    DynamicTunnel active;
    std::optional<BuilderSlot> installed;
    bool need_builder = false;
    ContainerState old_state = ContainerDead{};
    {
      std::unique_lock l(mu_);
      if (auto* a = std::get_if<ContainerActive>(&state_)) {
        active = a->default_tunnel;
      } else if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
        if (c->builder) {
          // The package is moved only in branches that end the call, so it is still whole when
          // another pass is needed.
          c->pending.push_back({std::move(package), plaintext});
        } else if (candidate) {
          c->pending.push_back({std::move(package), plaintext});
          c->builder = std::move(candidate);
          // A copy taken under the lock, as the slot inside the state may be moved away by a
          // report before start_builder runs.
          installed = c->builder;
        } else {
          need_builder = true;
        }
      } else if (candidate) {
        ContainerConnecting c;
        c.pending.push_back({std::move(package), plaintext});
        c.builder = std::move(candidate);
        installed = c.builder;
        last_update_ = now_mono();
        old_state = std::exchange(state_, std::move(c));
      } else {
        need_builder = true;
      }
    }
    if (active) {
      QLOG_TRACE("{} send packages from {}", to_string(), active->to_string());
      // send_package looks up the default again under its own lock, so it must be called here,
      // after the block. The tunnel captured above serves the log line only.
      return send_package(std::move(package), plaintext);
    }
    if (installed) {
      start_builder(*installed, true);
      return {};
    }
    // Queued behind a builder that was already running. The package leaves when a tunnel turns
    // active, or is dropped if the container dies first.
    if (!need_builder) return {};
    // No builder in charge: make one outside the lock, then decide again.
    auto host = host_.lock();
    if (!host) return err(ErrorCode::InternalError, "stack released");
    auto seam = host->builders();
    if (!seam) return no_layer("tunnel builder");
    // Made without mu_, since it calls into the host with a reference to this container. If
    // another thread installs its builder meanwhile, this candidate is simply dropped.
    candidate = seam->connect_tunnel(shared_from_this(), params);
    if (!candidate->builder) return err(ErrorCode::InternalError, "tunnel builder not created");
  }
  return err(ErrorCode::ErrorState, "tunnel state changing");
}

void TunnelContainer::start_builder(const BuilderSlot& slot, bool reset_remote) {
  auto host = host_.lock();
  if (!host) return;
  // A build started by our own send begins from fresh keys and forgets what was learned about the
  // remote. The accepting side passes false: it has just put the caller's device into the cache.
  if (reset_remote) {
    host->keystore().reset_peer(remote());
    if (auto cache = host->device_cache()) cache->forget_learned(remote());
  }
  // The time limit starts before the build does, so it covers the whole build. build may be empty,
  // and then only the timer runs.
  spawn_timer();
  if (slot.build) asio::co_spawn(host->executor(), slot.build(), asio::detached);
}

// Returns the tunnel of pair and whether this call made it. The proxy is handed on for UDP only,
// and an existing tunnel comes back as it is, whatever proxy was asked for.
Result<std::pair<DynamicTunnel, bool>> TunnelContainer::create_tunnel(const EndpointPair& pair, ProxyType proxy) {
  QLOG_TRACE("{} try create tunnel on {}", to_string(), pair.to_string());
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  auto listener = host->net_listener();
  if (listener) {
    // A pair aimed at one of our own listening endpoints would connect the node to itself.
    for (const auto& ep : listener->endpoints())
      if (ep == pair.remote()) {
        QLOG_TRACE("{} ignore creat tunnel on {} for remote is self", to_string(), pair.to_string());
        return err(ErrorCode::InvalidInput, "remote is self");
      }
  }
  std::unique_lock l(mu_);
  // Let go by its last user: a tunnel created now would be reset by nobody, and a
  // Connecting or Active tunnel holds its container.
  if (released_) return err(ErrorCode::ErrorState, "container released");
  // Lookup and insertion happen under one exclusive lock, so two callers with the same pair end up
  // with the same tunnel.
  if (auto it = tunnels_.find(pair); it != tunnels_.end()) {
    QLOG_TRACE("{} create tunnel return existing tunnel", to_string());
    return std::pair{it->second, false};
  }
  // Both create calls run with mu_ held, so they must not call any method of the container that
  // takes it.
  DynamicTunnel created;
  if (pair.local().is_udp()) {
    std::shared_ptr<interface::UdpInterface> iface;
    if (listener) iface = interface::interface_of(listener->udp(), pair.local());
    if (!iface) return err(ErrorCode::NotFound, "udp interface not found");
    created = UdpTunnel::create(shared_from_this(), clone_as_tunnel_owner(), iface, pair.remote(), proxy);
  } else if (pair.local().is_tcp()) {
    created = TcpTunnel::create(shared_from_this(), pair.local(), pair.remote());
  } else {
    return err(ErrorCode::InvalidInput, "endpoint protocol unknown");
  }
  tunnels_.emplace(pair, created);
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "tunnel created", remote().to_string(),
               "{} tunnel newly created on {} ", to_string(), pair.to_string());
  return std::pair{created, true};
}

DynamicTunnel TunnelContainer::tunnel_of(const EndpointPair& pair) const {
  std::shared_lock l(mu_);
  auto it = tunnels_.find(pair);
  return it == tunnels_.end() ? nullptr : it->second;
}

// Only active tunnels count, and a usable TCP tunnel goes before Package, which just says that
// some other active tunnel exists. Leaving the loop early may miss such a tunnel, which does not
// matter because a chosen TCP tunnel is returned first. The caller holds mu_ for the table.
TcpTunnelChoice TunnelContainer::select_tcp_tunnel(uint64_t remote_timestamp, const TunnelTable& tunnels) {
  bool other_active = false;
  DynamicTunnel chosen;
  DynamicTunnel fallback;
  for (const auto& [pair, t] : tunnels) {
    if (!t->state().is_active()) continue;
    if (!pair.local().is_tcp()) {
      other_active = true;
      continue;
    }
    if (pair.remote().port() != 0) {
      chosen = t;
      break;
    }
    if (!fallback) {
      fallback = t;
    } else {
      chosen = t;
      break;
    }
  }
  if (!chosen) chosen = fallback;
  if (chosen) return {TcpTunnelChoice::Kind::Tcp, chosen, remote_timestamp};
  if (other_active) return {TcpTunnelChoice::Kind::Package, nullptr, remote_timestamp};
  return {};
}

TcpTunnelChoice TunnelContainer::select_tcp_tunnel() const {
  std::shared_lock l(mu_);
  if (auto* a = std::get_if<ContainerActive>(&state_)) return select_tcp_tunnel(a->remote_timestamp, tunnels_);
  return {};
}

// Gives the state at once unless it is Connecting, and otherwise waits for the next wake-up.
asio::awaitable<TunnelState> TunnelContainer::wait_active() {
  std::optional<types::Waiter> waiter;
  TunnelState settled;
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&state_))
      waiter = c->waiters.new_waiter();
    else
      settled = reduce(state_);
  }
  if (!waiter) co_return settled;
  auto op = waiter->wait();
  co_await std::move(op);
  // Read anew, because the state may have moved again between the wake-up and this line.
  co_return state();
}

// Puts slot in charge if the present state allows it. caller_timestamp is the verified time of a
// calling remote, and stream_connect marks a connect of our own, which may replace an Active state
// without a timestamp but never gives way to a builder in charge. The caller has to reset the
// tunnels returned and start the builder.
Result<TunnelContainer::Install> TunnelContainer::install_builder(BuilderSlot slot,
                                                                  std::optional<uint64_t> caller_timestamp,
                                                                  bool stream_connect) {
  Install out;
  ContainerState old_state = ContainerDead{};
  std::unique_lock l(mu_);
  if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
    if (!c->builder) {
      c->builder = std::move(slot);
      out.installed = true;
    } else if (!stream_connect && is_connect_builder(c->builder->kind)) {
      // A connect of ours and a call from the remote have crossed. Our builder stays in charge and
      // is handed the call by the caller of this method.
      out.stayed = c->builder;
    } else {
      return err(ErrorCode::AlreadyExists, "another builder exists");
    }
  } else if (auto* a = std::get_if<ContainerActive>(&state_)) {
    // An Active container gives way to a caller only when that caller's timestamp is newer: active
    // at 100, a call at 100 or without a timestamp is refused, and one at 101 is taken as a new
    // run of the remote.
    if (!stream_connect && !(caller_timestamp && a->remote_timestamp < *caller_timestamp))
      return err(ErrorCode::ErrorState, "tunnel's active");
    last_update_ = now_mono();
    ContainerConnecting c;
    c.builder = std::move(slot);
    old_state = std::exchange(state_, std::move(c));
    out.reset = take_table(tunnels_);
    out.installed = true;
  } else {
    if (!stream_connect) last_update_ = now_mono();
    ContainerConnecting c;
    c.builder = std::move(slot);
    old_state = std::exchange(state_, std::move(c));
    out.installed = true;
  }
  // Unlocked by hand so that release_keeper runs without mu_. old_state was declared before the
  // lock, so on every return it is destroyed after the lock has been let go.
  l.unlock();
  // The old default's keeper was the container's.
  if (auto* a = std::get_if<ContainerActive>(&old_state)) a->default_tunnel->release_keeper();
  return out;
}

Result<void> TunnelContainer::install_stream_builder(BuilderSlot slot) {
  // stayed needs no handling here, because with stream_connect true a builder already in charge
  // gives AlreadyExists instead.
  QUIL_TRY(auto inst, install_builder(std::move(slot), std::nullopt, true));
  reset_all(inst.reset);
  return {};
}

namespace {
// The route a tunnel choice gives; none for no usable tunnel.
std::optional<StreamTunnelRoute> route_of(const TcpTunnelChoice& choice) {
  switch (choice.kind) {
    case TcpTunnelChoice::Kind::Tcp:
      // A tunnel that turns out not to be a TcpTunnel gives no route, which stream_route treats as
      // having no usable tunnel.
      if (auto tcp = clone_as<TcpTunnel>(choice.tunnel))
        return StreamTunnelRoute{StreamTunnelRoute::Kind::Tcp, choice.remote_timestamp, std::move(tcp)};
      return std::nullopt;
    case TcpTunnelChoice::Kind::Package:
      return StreamTunnelRoute{StreamTunnelRoute::Kind::Package, choice.remote_timestamp};
    case TcpTunnelChoice::Kind::None:
      break;
  }
  return std::nullopt;
}
}  // namespace

// Finds the way for a new stream. An Active container answers with a TCP or Package route at once;
// one without a builder puts candidate in charge and answers with a Builder route; one with a
// builder waits for that builder's outcome and then picks a tunnel.
asio::awaitable<Result<StreamTunnelRoute>> TunnelContainer::stream_route(BuilderSlot candidate) {
  // The step belongs to the stream connect and logs under its target.
  constexpr std::string_view kLogTarget = "quil_zav::stream::connect";
  // Holds the container over the wait below, during which its other owners may let go.
  auto self = shared_from_this();

  std::optional<StreamTunnelRoute> route;
  std::shared_ptr<builder::TunnelBuilder> other;
  std::shared_ptr<builder::TunnelBuilder> installed;
  std::vector<DynamicTunnel> reset;
  ContainerState old_state = ContainerDead{};
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
      if (c->builder) {
        other = c->builder->builder;
      } else {
        // Copied before the slot is moved into the state, because the Builder route returned below
        // carries it.
        installed = candidate.builder;
        c->builder = std::move(candidate);
      }
    } else if (auto* a = std::get_if<ContainerActive>(&state_)) {
      route = route_of(select_tcp_tunnel(a->remote_timestamp, tunnels_));
      // Active, yet no tunnel can carry the stream: the table is emptied and the container goes
      // back to Connecting under the candidate.
      if (!route) {
        QLOG_ERROR("{} active but no exists connector", to_string());
        for (auto& [pair, t] : tunnels_) reset.push_back(std::move(t));
        tunnels_.clear();
        last_update_ = now_mono();
        ContainerConnecting next;
        installed = candidate.builder;
        next.builder = std::move(candidate);
        old_state = std::exchange(state_, std::move(next));
      }
    } else {
      ContainerConnecting next;
      installed = candidate.builder;
      next.builder = std::move(candidate);
      old_state = std::exchange(state_, std::move(next));
    }
  }
  // The old default's keeper was the container's.
  if (auto* a = std::get_if<ContainerActive>(&old_state)) a->default_tunnel->release_keeper();
  reset_all(reset);
  reset.clear();

  if (route) co_return std::move(*route);

  if (installed) {
    if (auto host = host_.lock()) {
      host->keystore().reset_peer(remote());
      if (auto cache = host->device_cache()) cache->forget_learned(remote());
    }
    // Only the time limit is started here. The builder itself is not run; it goes back to the
    // caller in the route.
    spawn_timer();
    co_return StreamTunnelRoute{StreamTunnelRoute::Kind::Builder, 0, nullptr, std::move(installed)};
  }

  // Another builder is in charge: its outcome decides.
  candidate = BuilderSlot{};
  // The slot was cleared first so that the unused candidate is not kept alive for the length of
  // this wait.
  auto op = other->wait_establish();
  auto built = co_await std::move(op);
  if (!built) co_return err(std::move(built.error()));
  TcpTunnelChoice choice;
  bool active = false;
  {
    std::shared_lock l(mu_);
    // The builder's success does not settle it: the container may have died again before this
    // coroutine resumed. State and tunnels are therefore read together under one lock.
    if (auto* a = std::get_if<ContainerActive>(&state_)) {
      active = true;
      choice = select_tcp_tunnel(a->remote_timestamp, tunnels_);
    }
  }
  if (active) {
    if (auto r = route_of(choice)) co_return std::move(*r);
    QLOG_ERROR("{} active but no exists connector", to_string());
  }
  co_return err(ErrorCode::ErrorState, "tunnel's dead");
}

// ---- incoming ----

Result<std::shared_ptr<UdpTunnel>> TunnelContainer::udp_tunnel_for(
    const std::shared_ptr<interface::UdpInterface>& iface, const Endpoint& from) {
  if (!iface) return err(ErrorCode::InvalidInput, "no udp interface");
  QUIL_TRY(auto pair, EndpointPair::make(iface->local(), from));
  return udp_tunnel_for(pair);
}

Result<std::shared_ptr<UdpTunnel>> TunnelContainer::udp_tunnel_for(const EndpointPair& pair) {
  // Another thread may create the tunnel between this lookup and the creation below. create_tunnel
  // then returns that one, so both callers share it.
  if (auto t = tunnel_of_as<UdpTunnel>(pair)) return t;
  QUIL_TRY(auto created, create_tunnel_as<UdpTunnel>(pair, ProxyType::none()));
  return created.first;
}

// Path check for an endpoint without a tunnel. An empty outer optional means still unproven; a set
// one means proven, and its inner optional holds the box kept earlier, if there was one. The
// arriving bytes are credited first, since both the ping answer and the path-check ping are paid
// from them. box is null for raw data, which brings no packages to look at, so raw_bytes supplies
// the length.
std::optional<std::optional<PackageBox>> TunnelContainer::prove(const PackageBox* box, const protocol::SessionKey& key,
                                                                const std::shared_ptr<interface::UdpInterface>& iface,
                                                                const EndpointPair& pair, size_t raw_bytes) {
  const Endpoint& from = pair.remote();
  // What the node may send there is bounded by what came from there (address_budget.h).
  budget_->received(from, box ? AddressBudget::size_of(*box) : raw_bytes);
  // Pings and their answers are not held: the held box is what the endpoint is proven for.
  bool pings_only = box != nullptr;
  if (box) {
    for (const auto& p : box->packages_after_exchange()) {
      if (p.is<protocol::PingTunnelResp>()) {
        if (auto proven = paths_.answered(pair, p.as_ref<protocol::PingTunnelResp>().ack_package_id)) {
          // A proven endpoint is no longer subject to the budget, so its entry makes room for
          // another address.
          budget_->forget(from);
          QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "endpoint proven", remote().to_string(),
                       "{} endpoint {} proven", to_string(), pair.to_string());
          return proven;
        }
      }
      if (p.is<protocol::PingTunnel>()) {
        // Answered where it came from, and nothing kept for it: a path check of the
        // remote's own gets its answer whether or not this side knows the endpoint, as
        // long as the answer is no larger than what came from there.
        PackageBox resp(remote(), key);
        resp.push(protocol::PingTunnelResp{p.as_ref<protocol::PingTunnel>().package_id,
                                           quil_base::base::time::node_time_now(), 0});
        (void)budget_->send_box(*iface, resp, from, "ping answer");
      } else if (!p.is<protocol::PingTunnelResp>()) {
        pings_only = false;
      }
    }
  }
  std::optional<PackageBox> held;
  // A box of nothing but pings has already been dealt with above, so no copy of it is made.
  if (box && !pings_only) held = *box;
  // The ping leaves after any ping answer and draws on the same credit. If 100 bytes arrived and
  // the answer took all 100, this send is refused.
  if (auto id = paths_.probe(pair, std::move(held))) {
    PackageBox ping(remote(), key);
    ping.push(protocol::PingTunnel{*id, quil_base::base::time::node_time_now(), 0});
    if (!budget_->send_box(*iface, ping, from, "path-check ping")) {
      // The ping never left, so no answer with this id can come, and the path check is told so.
      paths_.unping(pair);
      return std::nullopt;
    }
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "prove endpoint", from.addr().ip().to_string(),
                 "{} ping unproven endpoint {}", to_string(), pair.to_string());
  }
  return std::nullopt;
}

Result<void> TunnelContainer::on_udp_package_box(const PackageBox& box,
                                                 const std::shared_ptr<interface::UdpInterface>& iface,
                                                 const Endpoint& from) {
  if (box.remote() != remote()) return err(ErrorCode::InvalidInput, "box from another remote");
  if (!iface) return err(ErrorCode::InvalidInput, "no udp interface");
  QUIL_TRY(auto pair, EndpointPair::make(iface->local(), from));
  // The same SynTunnel comes on every path a builder tries (its first box goes to each
  // endpoint pair), so over UDP a repeat is no replay by itself: what a copy from an
  // unproven endpoint can do is bounded by the path check below. An Exchange in front passed the interfaces' freshness and replay rules; a box under
  // a known key from an endpoint no tunnel uses has passed none.
  // One lookup of the pair's tunnel a datagram: the check below and the delivery share it.
  const DynamicTunnel existing = tunnel_of(pair);
  std::optional<PackageBox> held;
  // Three things spare a box the path check: an Exchange in front, a tunnel that already uses the
  // pair, or being the answer to a connect still under way. Any other box is dropped here, unless
  // it carries the answer that proves its endpoint.
  if (!box.starts_with_exchange() && !existing && !answers_live_connect(box, pair)) {
    auto proven = prove(&box, box.key(), iface, pair);
    if (!proven) return err(ErrorCode::InvalidInput, "endpoint not proven");
    held = std::move(*proven);
  }
  std::shared_ptr<UdpTunnel> udp = clone_as<UdpTunnel>(existing);
  if (!udp) {
    QUIL_TRY(auto made, udp_tunnel_for(pair));
    udp = std::move(made);
  }
  // The held box came first, so it is delivered first. Its failure is ignored, and the result
  // returned is that of the present box.
  if (held) (void)udp->on_package_box(*held);
  return udp->on_package_box(box);
}

bool TunnelContainer::answers_live_connect(const PackageBox& box, const EndpointPair& pair) {
  auto in_charge = builder();
  // The builder is asked outside the container's lock.
  if (!in_charge || in_charge->state() != builder::TunnelBuilderState::Connecting) return false;
  // live_ decides whether the box answers what this builder sent. A builder that has finished was
  // turned away above, so a late copy of an answer cannot pass through it.
  if (!live_.answers(in_charge, box)) return false;
  QLOG_INFO("{} take the answer to {} from {}", to_string(), in_charge->to_string(), pair.to_string());
  return true;
}

// Takes over an endpoint whose proof was completed outside this container. The tunnel is activated
// with the answer's key and the remote's timestamp before either box is delivered, and the held
// box goes ahead of the answer.
Result<void> TunnelContainer::on_proven_udp_box(const PackageBox& answer, std::optional<PackageBox> held,
                                                uint64_t remote_timestamp,
                                                const std::shared_ptr<interface::UdpInterface>& iface,
                                                const Endpoint& from) {
  if (answer.remote() != remote() || (held && held->remote() != remote()))
    return err(ErrorCode::InvalidInput, "box from another remote");
  QUIL_TRY(auto udp, udp_tunnel_for(iface, from));
  QUIL_TRY(auto activated, udp->active(answer.key(), false, remote_timestamp));
  (void)activated;
  if (held) (void)udp->on_package_box(*held);
  return udp->on_package_box(answer);
}

Result<void> TunnelContainer::on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                                              const std::shared_ptr<interface::UdpInterface>& iface,
                                              const Endpoint& from) {
  if (key.remote != remote()) return err(ErrorCode::InvalidInput, "raw data under another remote's key");
  if (!iface) return err(ErrorCode::InvalidInput, "no udp interface");
  QUIL_TRY(auto pair, EndpointPair::make(iface->local(), from));
  // Raw data carries no more than the key's mix hash: from an unproven endpoint it is
  // dropped, and the endpoint pinged.
  if (!tunnel_of(pair)) {
    (void)prove(nullptr, key.key, iface, pair, data.size() + quil_base::crypto::KeyMixHash::kLen);
    return err(ErrorCode::InvalidInput, "endpoint not proven");
  }
  // The tunnel seen above may have left the table since then, so it is looked up again and created
  // if need be.
  QUIL_TRY(auto udp, udp_tunnel_for(iface, from));
  (void)udp->active(key.key, false, std::nullopt);
  return on_raw_data(data, udp);
}

Result<void> TunnelContainer::on_raw_data(std::span<const uint8_t> data, const DynamicTunnel& via) {
  if (data.empty()) return err(ErrorCode::InvalidInput, "empty raw data");
  mark_used();
  // The first byte names the command and decides who gets the data, which is why empty input is
  // refused above.
  QUIL_TRY(auto cmd, protocol::package_command_try_from(data[0]));
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  if (cmd == protocol::PackageCommand::Datagram) {
    protocol::MergeContext merge;
    uint8_t version = 0;
    QUIL_TRY(auto decoded, DynamicPackage::decode_first(data, merge, version));
    if (!decoded.first.is<protocol::Datagram>()) return err(ErrorCode::InvalidData, "raw data not a datagram");
    if (auto sink = host->datagrams()) {
      // The last argument tells the sink that the datagram came as plaintext. A refusal by the
      // sink is only logged: the data was well formed, so the caller gets success.
      auto r = sink->on_datagram(decoded.first.as_ref<protocol::Datagram>(), remote(), true);
      if (!r) QLOG_DEBUG("{} plaintext datagram dropped for {}", to_string(), r.error().to_string());
    }
    return {};
  }
  if (cmd == protocol::PackageCommand::SessionData) {
    QLOG_DEBUG("{} ignore raw data of session data", to_string());
    return err(ErrorCode::InvalidInput, "session data is not carried as raw data");
  }
  auto channels = host->channels();
  if (!channels) return no_layer("named-data channel");
  // The remaining commands belong to the channel layer, which gets the bytes undecoded, command
  // byte included.
  return channels->on_raw_data(data, cmd, shared_from_this(), via);
}

// Gives an accepted connection to the TCP tunnel of its local endpoint. Both the connection and
// its first box have to name this container's remote.
Result<void> TunnelContainer::on_tcp_interface(std::shared_ptr<interface::AcceptInterface> iface, PackageBox first) {
  if (!iface) return err(ErrorCode::InvalidInput, "no tcp interface");
  if (iface->remote_device_id() != remote() || first.remote() != remote())
    return err(ErrorCode::InvalidInput, "connection from another remote");
  // A connection carries one first box, and a TCP tunnel makes a SynTunnel of its own
  // for each connection: the same SynTunnel on another connection is a replay (under a
  // known key nothing else tells; an Exchange in front passed the listener's rules).
  const auto* syn = first_syn(first);
  const Endpoint from = iface->remote();
  if (syn && paths_.syn(*syn, from) != PathCheck::Syn::New) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, "replayed syn tunnel", from.addr().ip().to_string(),
                 "{} drop syn tunnel {} on connection from {}: it came before", to_string(), syn->sequence.value,
                 from);
    return err(ErrorCode::InvalidInput, "replayed syn tunnel");
  }
  // Noted before the connection is offered, so the SynTunnel counts as seen even if no tunnel
  // takes the connection.
  if (syn) paths_.took_syn(*syn, from);
  // The remote half is made from the local endpoint, not from the peer's actual address, so
  // connections accepted on one local endpoint share one pair and therefore one tunnel.
  QUIL_TRY(auto pair, EndpointPair::make(iface->local(), Endpoint::default_tcp(iface->local())));
  // The tunnel found may die before it takes the connection (its former connection
  // ending that moment): the connection then goes to the tunnel made in its place.
  for (int attempt = 1;; ++attempt) {
    QUIL_TRY(auto tcp, live_tcp_tunnel(pair));
    auto taken = tcp->offer_interface(iface, first);
    if (taken && *taken) return {};
    // Only a dead tunnel is worth another try, and at most three are made. A live tunnel's answer
    // is final: declining without an error still gives success.
    const bool again = attempt < 3 && tcp->state().is_dead();
    if (!again) return taken ? Result<void>{} : std::unexpected(std::move(taken.error()));
  }
}

Result<std::shared_ptr<TcpTunnel>> TunnelContainer::live_tcp_tunnel(const EndpointPair& pair) {
  // The pair's former connection may have just ended, its tunnel dead and its report on
  // the way: the report is made here as the tunnel makes it (whichever comes second
  // finds the tunnel gone from the table and changes nothing), so the new connection
  // gets a tunnel of its own instead of meeting the dead one.
  if (auto old = tunnel_of_as<TcpTunnel>(pair))
    if (auto former = old->died_from()) sync_tunnel_state(old, *former, TunnelState::dead());
  // After the report above the dead tunnel is out of the table and a new one is made. If the old
  // tunnel was alive, this returns it.
  QUIL_TRY(auto created, create_tunnel_as<TcpTunnel>(pair, ProxyType::none()));
  return created.first;
}

// Handles a call relayed by an SN. Once the caller is checked, the call takes one of three ways: a
// SynTunnel followed by SessionData opens a stream, a list of reverse endpoints makes this side
// dial out, and anything else puts an accept builder in charge.
Result<void> TunnelContainer::on_package(const protocol::SnCalled& called, const PackageBox& caller) {
  auto packages = caller.packages_after_exchange();
  if (packages.empty() || !packages[0].is<protocol::SynTunnel>())
    return err(ErrorCode::InvalidInput, "tunnel's first package shoud be SynTunnel");
  const auto& syn = packages[0].as_ref<protocol::SynTunnel>();
  // The caller is the box's sender, the call's peer and this container's remote, or
  // nothing here is about it.
  if (syn.from_device_desc.id() != caller.remote() || syn.from_device_desc.id() != called.peer_info.id() ||
      caller.remote() != remote()) {
    QLOG_DEBUG("{} ignore sn called from {} for sender unmatch", to_string(), syn.from_device_desc.id());
    return err(ErrorCode::InvalidInput, "sn called sender unmatch");
  }
  if (packages.size() > 2 || (packages.size() == 2 && !packages[1].is<protocol::SessionData>())) {
    QLOG_DEBUG("{} ignore sn called for packages after syn tunnel", to_string());
    return err(ErrorCode::InvalidInput, "sn called carries unknown packages");
  }
  // This time is what install_builder compares with the active run, so it is taken only from a
  // verified body. The device enters the cache after that check, not before.
  const auto caller_ts = verified_update_time(syn.from_device_desc.device());
  if (!caller_ts) {
    QLOG_DEBUG("{} ignore sn called for caller device without verified body", to_string());
    return err(ErrorCode::InvalidInput, "caller device has no verified body");
  }
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  if (auto cache = host->device_cache()) cache->add(syn.from_device_desc.id(), syn.from_device_desc.device());

  // Shared ending of the two builder ways. Old tunnels are reset before anything new starts; a
  // connect builder that stayed in charge gets the call, and start runs only for a builder that
  // was really installed.
  auto finish = [&](Install inst, auto&& start) -> Result<void> {
    reset_all(inst.reset);
    if (inst.stayed && inst.stayed->sn_called) (void)inst.stayed->sn_called->on_sn_called(called);
    if (inst.installed) start();
    return {};
  };

  if (packages.size() == 2) {
    const auto& data = packages[1].as_ref<protocol::SessionData>();
    if (!data.syn_info || (data.flags & protocol::SessionData::kAck)) {
      QLOG_DEBUG("{} ignore sn called for sesion data not syn", to_string());
      return err(ErrorCode::InvalidInput, "session data in sn called should has has syn flag");
    }
    // The stream layer sees the session data before it is asked for an accept builder by remote
    // and sequence. There is no tunnel to name yet, hence the null.
    QUIL_TRY_VOID(on_package(data, nullptr));
    auto streams = host->streams();
    std::optional<StreamSeam::AcceptStream> accept;
    if (streams) accept = streams->accept_stream_builder(remote(), data.syn_info->sequence);
    if (!accept || !accept->builder) {
      QLOG_DEBUG("{} ignore accept stream builder for stream of {{id:{}, seq:{}}} no more connecting", to_string(),
                 remote(), data.syn_info->sequence.value);
      return {};
    }
    // The slot has no build step, so start_builder is not used: the timer is started directly, and
    // on_called hands the call to the stream side.
    BuilderSlot slot{BuilderKind::AcceptStream, accept->builder, nullptr, {}};
    auto inst = install_builder(slot, caller_ts, false);
    if (!inst) {
      // Losing to a builder in charge or to an active tunnel is a normal outcome of crossing
      // calls, so it is logged and reported as success.
      QLOG_DEBUG("{} ignore accept stream builder {} for {}", to_string(), accept->builder->to_string(),
                 inst.error().to_string());
      return {};
    }
    return finish(std::move(*inst), [&] {
      spawn_timer();
      if (accept->on_called) accept->on_called(called, caller);
    });
  }

  if (!called.reverse_endpoint_array.empty()) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "reverse connect call", remote().to_string(),
                 "{} called for reverse connect tunnel", to_string());
    return reverse_connect(called);
  }

  auto seam = host->builders();
  if (!seam) return no_layer("tunnel builder");
  auto slot = seam->accept_tunnel(shared_from_this(), syn.sequence, caller, called.active_pn_list);
  if (!slot.builder) return err(ErrorCode::InternalError, "tunnel builder not created");
  auto inst = install_builder(slot, caller_ts, false);
  if (!inst) {
    QLOG_DEBUG("{} ignore accept tunnel builder {} for {}", to_string(), slot.builder->to_string(),
               inst.error().to_string());
    return {};
  }
  return finish(std::move(*inst), [&] { start_builder(slot, false); });
}

Result<void> TunnelContainer::reverse_connect(const protocol::SnCalled& called) {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  // Lets one burst of dials through per build timeout, 5 seconds by default. Further calls within
  // it are dropped and still return success.
  if (!reverse_gate_.try_pass(config_.container_timer_interval)) {
    QLOG_DEBUG("{} ignore reverse connect for another within build timeout", to_string());
    return {};
  }
  // Our own endpoints go to the policy together with the limit on how many named endpoints are
  // dialled, four by default.
  std::vector<Endpoint> locals;
  if (auto listener = host->net_listener()) {
    locals = listener->endpoints();
    for (const auto& u : listener->udp()) locals.push_back(u->local());
    for (const auto& t : listener->tcp()) locals.push_back(t->local());
  }
  std::vector<Endpoint> tcp;
  for (const auto& ep : called.reverse_endpoint_array)
    if (ep.is_tcp()) tcp.push_back(ep);
  EndpointPolicy policy(locals, config_.max_reverse_endpoints);
  // The endpoints are tried independently: one that gives no pair or no tunnel is skipped, and a
  // failed connect does not stop the rest.
  for (const auto& ep : policy.filter(tcp)) {
    auto pair = EndpointPair::make(Endpoint::default_tcp(ep), ep);
    if (!pair) continue;
    auto tunnel = live_tcp_tunnel(*pair);
    if (!tunnel) continue;
    (void)(*tunnel)->connect();
  }
  return {};
}

// Passes the result on unchanged and logs it if it is an error. The package name also serves as
// the limiter's key, so repeated errors of one kind from one remote are held down together.
Result<void> TunnelContainer::handled(Result<void> r, std::string_view package) const {
  if (!r)
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Debug, package, remote().to_string(),
                 "{} handle package {} error {}", to_string(), package, r.error().to_string());
  return r;
}

// Only records the sender's device; building the tunnel is not done here.
Result<void> TunnelContainer::on_package(const protocol::SynTunnel& pkg) {
  if (pkg.from_device_desc.id() != remote())
    return handled(err(ErrorCode::InvalidInput, "syn tunnel from another device"), "SynTunnel");
  if (auto host = host_.lock())
    if (auto cache = host->device_cache()) cache->add(pkg.from_device_desc.id(), pkg.from_device_desc.device());
  return {};
}

Result<void> TunnelContainer::on_package(const protocol::SessionData& pkg, const DynamicTunnel& via) {
  mark_used();
  auto host = host_.lock();
  auto streams = host ? host->streams() : nullptr;
  if (!streams) return handled(no_layer("stream manager"), "SessionData");
  // via is null when the data came inside an SN call rather than through a tunnel.
  return handled(streams->on_session_data(shared_from_this(), pkg, via), "SessionData");
}

Result<void> TunnelContainer::on_package(const protocol::TcpSynConnection& pkg, const DynamicTunnel& via) {
  auto host = host_.lock();
  auto streams = host ? host->streams() : nullptr;
  if (!streams) return handled(no_layer("stream manager"), "TcpSynConnection");
  return handled(streams->on_tcp_syn_connection(shared_from_this(), pkg, via), "TcpSynConnection");
}

// Common path for the first box of a stream's own TCP connection. deliver runs only once the
// device matches and a stream layer exists, so the connection is moved out of the caller's hands
// no earlier than that.
Result<void> TunnelContainer::on_connection_request(const SharedDevice& device, std::string_view name,
                                                    const std::function<Result<void>(StreamSeam&)>& deliver) {
  // The device named by a connection's first box is the connection's remote, or the
  // box is not about this container.
  if (device.id() != remote())
    return handled(err(ErrorCode::InvalidInput, std::string(name) + " from another device"), name);
  auto host = host_.lock();
  if (!host) return err(ErrorCode::InternalError, "stack released");
  if (auto cache = host->device_cache()) cache->add(remote(), device.device());
  auto streams = host->streams();
  if (!streams) return handled(no_layer("stream manager"), name);
  return handled(deliver(*streams), name);
}

Result<void> TunnelContainer::on_package(const protocol::TcpSynConnection& pkg,
                                         std::shared_ptr<interface::AcceptInterface> iface) {
  return on_connection_request(pkg.from_device_desc, "TcpSynConnection", [&](StreamSeam& streams) {
    return streams.on_tcp_syn_connection(shared_from_this(), pkg, std::move(iface));
  });
}

Result<void> TunnelContainer::on_package(const protocol::TcpAckConnection& pkg,
                                         std::shared_ptr<interface::AcceptInterface> iface) {
  // In an answer it is to_device_desc that must name this container's remote, since the device
  // that was asked is the one replying.
  return on_connection_request(pkg.to_device_desc, "TcpAckConnection", [&](StreamSeam& streams) {
    return streams.on_tcp_ack_connection(shared_from_this(), pkg, std::move(iface));
  });
}

Result<void> TunnelContainer::on_package(const protocol::Datagram& pkg, const DynamicTunnel&) {
  mark_used();
  auto host = host_.lock();
  auto sink = host ? host->datagrams() : nullptr;
  if (!sink) return handled(no_layer("datagram manager"), "Datagram");
  // false marks a datagram that came as a package, in contrast to the plaintext route in
  // on_raw_data.
  return handled(sink->on_datagram(pkg, remote(), false), "Datagram");
}

Result<void> TunnelContainer::on_package(const protocol::AckProxy& pkg, const DeviceId& proxy) {
  std::shared_ptr<builder::TunnelBuilder> b;
  Result<void> refused;
  {
    // The builder is copied out under the lock and called after it, so its handling of the answer
    // may use the container again.
    std::shared_lock l(mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
      if (c->builder)
        b = c->builder->builder;
      else
        refused = err(ErrorCode::ErrorState, "no builder");
    } else {
      refused = err(ErrorCode::ErrorState, "not connecting");
    }
  }
  if (!b) {
    QLOG_DEBUG("{} ignore ack proxy from {} for {}", to_string(), proxy, refused.error().to_string());
    return refused;
  }
  return b->on_ack_proxy(pkg, proxy);
}

}  // namespace quil_zav::tunnel
