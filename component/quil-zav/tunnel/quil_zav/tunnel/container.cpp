// The tunnel container: creation, its state, the reports of its tunnels and its timers.
#include "quil_zav/tunnel/container_parts.h"

namespace quil_zav::tunnel {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::container";

using quil_base::ErrorCode;
using quil_base::err;
using quil_base::base::Overloaded;

std::shared_ptr<TunnelContainer> TunnelContainer::create(std::weak_ptr<TunnelHost> host, SharedDevice remote,
                                                         TunnelConfig config) {
  return std::shared_ptr<TunnelContainer>(new TunnelContainer(std::move(host), std::move(remote), config));
}

TunnelContainer::TunnelContainer(std::weak_ptr<TunnelHost> host, SharedDevice remote, TunnelConfig config)
    : host_(std::move(host)), remote_(std::move(remote)), config_(config), sequence_(call_seq_seed()),
      state_(ContainerConnecting{}), last_update_(container_parts::now_mono()) {
  auto h = host_.lock();
  if (h) local_text_ = h->local_device_id().to_string();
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

std::optional<quil_base::async::MonoTime> TunnelContainer::last_used() const {
  const auto ticks = last_used_.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return quil_base::async::MonoTime(quil_base::async::MonoTime::duration(ticks));
}

void TunnelContainer::mark_used() {
  last_used_.store(quil_base::async::mono_now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::optional<BuilderKind> TunnelContainer::builder_kind() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<ContainerConnecting>(&state_); c && c->builder) return c->builder->kind;
  return std::nullopt;
}

std::shared_ptr<builder::TunnelBuilder> TunnelContainer::builder() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<ContainerConnecting>(&state_); c && c->builder) return c->builder->builder;
  return nullptr;
}

Result<DynamicTunnel> TunnelContainer::default_tunnel() const {
  std::shared_lock l(mu_);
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
  std::vector<DynamicTunnel> reset{};
  types::WaiterList waiters{};
  std::deque<PendingPackage> pending{};
  DynamicTunnel former_default{};
  DynamicTunnel new_default{};
  // The state left behind, dropped with the report once everything else is done (a
  // Connecting state holds the builder).
  ContainerState old_state = ContainerDead{};
};

void TunnelContainer::sync_tunnel_state(const DynamicTunnel& tunnel, TunnelState former, TunnelState now) {
  if (!tunnel) return;
  if (now.is_connecting()) {
    QLOG_ERROR("{} refused report of {} from {} to Connecting", to_string(), tunnel->to_string(), former.to_string());
    return;
  }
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

void TunnelContainer::take_active_report(const DynamicTunnel& tunnel, uint64_t ts, Report& out) {
  auto it = tunnels_.find(tunnel->pair());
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
    out.waiters = c->waiters.take();
    out.pending = std::move(c->pending);
    out.old_state = std::exchange(state_, ContainerActive{tunnel, ts});
  } else if (std::holds_alternative<ContainerDead>(state_)) {
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container active", remote().to_string(),
                 "{} dead=>active with default {}", to_string(), tunnel->to_string());
    state_ = ContainerActive{tunnel, ts};
  } else {
    auto& a = std::get<ContainerActive>(state_);
    if (!replaces_default(a, tunnel, ts)) return;
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "container default", remote().to_string(),
                 "{} change default from {} to {}", to_string(), a.default_tunnel->to_string(), tunnel->to_string());
    out.former_default = std::exchange(a.default_tunnel, tunnel);
    a.remote_timestamp = ts;
  }
  out.new_default = tunnel;
  last_update_ = container_parts::now_mono();
}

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
  out.reset = container_parts::take_table(tunnels_);
  const uint64_t t = container_parts::now_mono();
  last_update_ = t;
  out.old_state = std::exchange(state_, ContainerDead{former.remote_timestamp, t});
}

void TunnelContainer::act_on(Report& report) {
  report.waiters.wake();
  if (report.former_default) report.former_default->release_keeper();
  if (report.new_default) report.new_default->retain_keeper();
  container_parts::reset_all(report.reset);
  for (auto& p : report.pending) (void)send_package(std::move(p.package), p.plaintext);
}

Result<void> TunnelContainer::mark_dead(uint64_t active_timestamp, uint64_t last_update) {
  QLOG_INFO("{} mark dead with active timestamp {} last_update {}", to_string(), active_timestamp, last_update);
  std::vector<DynamicTunnel> reset_list;
  ContainerState old_state = ContainerDead{};
  {
    std::unique_lock l(mu_);
    if (last_update < last_update_) {
      QLOG_INFO("{} ignore mark dead for updated", to_string());
      return err(ErrorCode::ErrorState, "tunnel has updated");
    }
    if (std::holds_alternative<ContainerConnecting>(state_)) return err(ErrorCode::ErrorState, "tunnel's connecting");
    if (std::holds_alternative<ContainerDead>(state_)) return err(ErrorCode::ErrorState, "tunnel's dead");
    auto& a = std::get<ContainerActive>(state_);
    if (a.default_tunnel->local().is_tcp()) {
      QLOG_INFO("{} ignore mark dead for tcp default", to_string());
      return err(ErrorCode::ErrorState, "default tcp tunnel");
    }
    if (a.remote_timestamp != active_timestamp) return err(ErrorCode::ErrorState, "tunnel's active");
    QLOG_INFO("{} Active({})=>Dead", to_string(), a.remote_timestamp);
    const uint64_t t = container_parts::now_mono();
    last_update_ = t;
    old_state = std::exchange(state_, ContainerDead{a.remote_timestamp, t});
    reset_list = container_parts::take_table(tunnels_);
  }
  // The default's keeper goes with it: it was the container's.
  if (auto* a = std::get_if<ContainerActive>(&old_state)) a->default_tunnel->release_keeper();
  container_parts::reset_all(reset_list);
  return {};
}

void TunnelContainer::release() {
  std::vector<DynamicTunnel> reset_list;
  types::WaiterList waiters;
  ContainerState old_state = ContainerDead{};
  {
    std::unique_lock l(mu_);
    released_ = true;
    const uint64_t t = container_parts::now_mono();
    if (auto* c = std::get_if<ContainerConnecting>(&state_)) {
      waiters = c->waiters.take();
      old_state = std::exchange(state_, ContainerDead{std::nullopt, t});
      last_update_ = t;
    } else if (auto* a = std::get_if<ContainerActive>(&state_)) {
      const uint64_t ts = a->remote_timestamp;
      old_state = std::exchange(state_, ContainerDead{ts, t});
      last_update_ = t;
    }
    reset_list = container_parts::take_table(tunnels_);
  }
  QLOG_DEBUG("{} released", to_string());
  container_parts::reset_all(reset_list);
  waiters.wake();
}

void TunnelContainer::spawn_timer() {
  auto host = host_.lock();
  if (!host) return;
  // The limit counts from here, not from when the task first runs.
  const auto deadline =
      quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(config_.container_timer_interval);
  asio::co_spawn(host->executor(), build_timeout_task(shared_from_this(), deadline), asio::detached);
}

asio::awaitable<void> TunnelContainer::wait_settled(std::shared_ptr<TunnelContainer> self) {
  // No co_await inside a condition or beside temporaries: this compiler mishandles both.
  for (;;) {
    auto op = self->wait_active();
    const TunnelState s = co_await std::move(op);
    if (!s.is_connecting()) co_return;
  }
}

asio::awaitable<void> TunnelContainer::build_timeout_task(std::shared_ptr<TunnelContainer> self,
                                                          quil_base::async::MonoTime deadline) {
  auto settled = quil_base::async::with_deadline(wait_settled(self), deadline);
  if (co_await std::move(settled)) co_return;
  types::WaiterList waiters;
  ContainerState old_state = ContainerDead{};
  TunnelTable dropped;
  bool was_connecting = false;
  {
    std::unique_lock l(self->mu_);
    if (auto* c = std::get_if<ContainerConnecting>(&self->state_)) {
      was_connecting = true;
      waiters = c->waiters.take();
      const uint64_t t = container_parts::now_mono();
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


}  // namespace quil_zav::tunnel
