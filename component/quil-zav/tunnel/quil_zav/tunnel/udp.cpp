#include "quil_zav/tunnel/udp.h"

#include <array>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::udp";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::err;
using protocol::DynamicPackage;
using protocol::PackageCommand;

namespace tunnel_udp {
namespace {
std::unexpected<Error> state_err(std::string msg) { return err(ErrorCode::ErrorState, std::move(msg)); }

// The key as logs may show it: the mix hash of the current minute.
std::string key_text(const SessionKey& key) { return history::minute_mix_hash(key).to_string(); }

interface::PackageBoxEncodeContext encode_context(const ProxyType& proxy) {
  interface::PackageBoxEncodeContext ctx;
  ctx.plaintext = false;
  ctx.ignore_exchange = !proxy.is_none();
  return ctx;
}
}  // namespace
}  // namespace tunnel_udp

std::string SynUdpTunnel::to_string() const {
  return "SynUdpTunnel{tunnel:" + (tunnel_ ? tunnel_->to_string() : std::string("None")) + "}";
}

UdpTunnel::UdpTunnel(Endpoint local, Endpoint remote, ProxyType proxy)
    : state_(UdpTunnelDead{}), local_(std::move(local)), remote_(std::move(remote)), proxy_(std::move(proxy)) {}

UdpTunnel::~UdpTunnel() = default;

std::shared_ptr<UdpTunnel> UdpTunnel::create(std::shared_ptr<TunnelContainer> container,
                                             std::weak_ptr<TunnelOwner> owner,
                                             std::shared_ptr<interface::UdpInterface> iface, Endpoint remote,
                                             ProxyType proxy) {
  auto local = iface->local();
  auto self = std::shared_ptr<UdpTunnel>(new UdpTunnel(std::move(local), std::move(remote), std::move(proxy)));
  const auto timeout = container->config().udp_connect_timeout;
  auto host = container->host();
  self->log_limit_ = container->shared_log_limit();
  self->state_ = UdpTunnelConnecting{owner, types::WaiterList{}, std::move(container), std::move(iface), std::nullopt};
  if (host) {
    // The time-out counts from creation, not from when the task first runs.
    const auto deadline = quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(timeout);
    asio::co_spawn(host->executor(), connect_timeout_task(self, std::move(owner), deadline), asio::detached);
  } else {
    QLOG_WARN("{} created without a stack: no connect timeout", self->to_string());
  }
  return self;
}

std::string UdpTunnel::to_string() const {
  return "UdpTunnel{local:" + local_.to_string() + ",remote:" + remote_.to_string() + "}";
}

TunnelState UdpTunnel::state_of(const UdpTunnelState& s) {
  if (std::holds_alternative<UdpTunnelConnecting>(s)) return TunnelState::connecting();
  if (auto* a = std::get_if<UdpTunnelActive>(&s)) return TunnelState::active(a->remote_timestamp);
  return TunnelState::dead();
}

TunnelState UdpTunnel::state() const {
  std::shared_lock l(mu_);
  return state_of(state_);
}

std::shared_ptr<TunnelContainer> UdpTunnel::container() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<UdpTunnelConnecting>(&state_)) return c->container;
  if (auto* a = std::get_if<UdpTunnelActive>(&state_)) return a->container;
  return nullptr;
}

ProxyType UdpTunnel::proxy() const {
  std::shared_lock l(mu_);
  return proxy_;
}

bool UdpTunnel::take_proxy_mark(const ProxyType& proxy) {
  if (proxy.is_none()) return false;
  std::unique_lock l(mu_);
  if (!proxy_.is_none()) return false;
  proxy_ = proxy;
  return true;
}

std::optional<SessionKey> UdpTunnel::active_key() const {
  std::shared_lock l(mu_);
  if (auto* a = std::get_if<UdpTunnelActive>(&state_)) return *a->key;
  return std::nullopt;
}

void UdpTunnel::report(std::weak_ptr<TunnelOwner> owner, TunnelState former, TunnelState now) {
  if (auto o = owner.lock()) o->sync_tunnel_state(shared_from_this(), former, now);
}

Result<std::shared_ptr<TunnelContainer>> UdpTunnel::active(const SessionKey& key, bool update_key,
                                                           std::optional<uint64_t> remote_timestamp) {
  if (!remote_timestamp) {
    // Every package of an active tunnel comes this way and, but for a new key, changes
    // nothing of its state: that is read under the shared lock.
    std::shared_lock l(mu_);
    if (auto* a = std::get_if<UdpTunnelActive>(&state_); a && (!update_key || a->key->mix_key == key.mix_key)) {
      auto container = a->container;
      l.unlock();
      last_active_.store(quil_base::async::mono_now_us());
      return container;
    }
  }
  types::WaiterList woken;
  std::weak_ptr<TunnelOwner> owner;
  std::shared_ptr<TunnelContainer> container;
  std::optional<std::pair<TunnelState, TunnelState>> change;
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<UdpTunnelConnecting>(&state_)) {
      if (!remote_timestamp) {
        c->heard_key = key;
        return c->container;
      }
      QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "tunnel active", log_source(),
                   "{} change state from Connecting to Active with mix_key:{}", to_string(), tunnel_udp::key_text(key));
      woken = c->waiters.take();
      owner = c->owner;
      container = c->container;
      auto iface = std::move(c->interface);
      state_ = UdpTunnelActive{std::make_shared<const SessionKey>(key), owner, *remote_timestamp, container,
                               std::move(iface)};
      change = std::pair{TunnelState::connecting(), TunnelState::active(*remote_timestamp)};
    } else if (auto* a = std::get_if<UdpTunnelActive>(&state_)) {
      const uint64_t current = a->remote_timestamp;
      if (remote_timestamp && current < *remote_timestamp) {
        QLOG_DEBUG("{} update active remote timestamp {}", to_string(), *remote_timestamp);
        a->remote_timestamp = *remote_timestamp;
        change = std::pair{TunnelState::active(current), TunnelState::active(*remote_timestamp)};
      }
      if (update_key && a->key->mix_key != key.mix_key) {
        QLOG_DEBUG("{} update active state key from {} to {}", to_string(), tunnel_udp::key_text(*a->key), tunnel_udp::key_text(key));
        a->key = std::make_shared<const SessionKey>(key);
      }
      owner = a->owner;
      container = a->container;
    } else {
      return tunnel_udp::state_err("tunnel's dead");
    }
  }
  woken.wake();
  last_active_.store(quil_base::async::mono_now_us());
  if (change) report(owner, change->first, change->second);
  return container;
}

Result<void> UdpTunnel::update_key(const SessionKey& key) {
  std::unique_lock l(mu_);
  auto* a = std::get_if<UdpTunnelActive>(&state_);
  if (!a) return tunnel_udp::state_err("not active");
  if (a->key->mix_key == key.mix_key) return tunnel_udp::state_err("same key");
  QLOG_DEBUG("{} update active state key from {} to {}", to_string(), tunnel_udp::key_text(*a->key), tunnel_udp::key_text(key));
  a->key = std::make_shared<const SessionKey>(key);
  return {};
}

asio::awaitable<TunnelState> UdpTunnel::wait_active() {
  std::optional<types::Waiter> waiter;
  {
    std::unique_lock l(mu_);
    auto* c = std::get_if<UdpTunnelConnecting>(&state_);
    if (!c) co_return state_of(state_);
    waiter = c->waiters.new_waiter();
  }
  {
    auto woken = waiter->wait();  // named: g++ 12 destroys a temporary awaitable twice here
    co_await std::move(woken);
  }
  co_return state();
}

asio::awaitable<std::optional<TunnelState>> UdpTunnel::wait_active(quil_base::async::MonoTime deadline) {
  {
    // Settled already: the limit is not consulted (a limit of zero still gets the state).
    std::shared_lock l(mu_);
    if (!std::holds_alternative<UdpTunnelConnecting>(state_)) co_return state_of(state_);
  }
  auto waited = quil_base::async::with_deadline(wait_active(), deadline);
  co_return co_await std::move(waited);
}

asio::awaitable<std::optional<TunnelState>> UdpTunnel::wait_active_for(std::chrono::nanoseconds limit) {
  return wait_active(quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(limit));
}

asio::awaitable<void> UdpTunnel::connect_timeout_task(std::shared_ptr<UdpTunnel> created,
                                                      std::weak_ptr<TunnelOwner> owner, quil_base::async::MonoTime deadline) {
  // The tunnel is held only between waits: while Connecting it holds its container and
  // its waiter list holds this task, so a strong handle here would keep the tunnel and
  // everything it holds alive until the limit (for good once its executor stops). A
  // tunnel that goes away wakes the wait.
  const std::weak_ptr<UdpTunnel> weak = std::exchange(created, nullptr);
  for (;;) {
    std::optional<types::Waiter> waiter;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::unique_lock l(self->mu_);
      auto* c = std::get_if<UdpTunnelConnecting>(&self->state_);
      if (!c) co_return;  // Active or Dead in time
      waiter = c->waiters.new_waiter();
    }
    // Woken while still Connecting: wait out what is left of the limit, so a tunnel
    // never stays Connecting past it.
    auto waited = quil_base::async::with_deadline(waiter->wait(), deadline);
    if (!co_await std::move(waited)) break;  // the limit passed while Connecting
  }
  auto self = weak.lock();
  if (!self) co_return;
  types::WaiterList woken;
  {
    std::unique_lock l(self->mu_);
    auto* c = std::get_if<UdpTunnelConnecting>(&self->state_);
    if (!c) co_return;
    woken = c->waiters.take();
    self->state_ = UdpTunnelDead{};
  }
  QLOG_LIMITED(*self->log_limit_, quil_base::log::Level::Info, "tunnel connect timeout", self->log_source(),
               "{} dead for connecting timeout", self->to_string());
  woken.wake();
  self->report(owner, TunnelState::connecting(), TunnelState::dead());
}

Result<void> UdpTunnel::send_package(DynamicPackage package) {
  QUIL_TRY(auto n, send_package_counted(std::move(package)));
  (void)n;
  return {};
}

Result<void> UdpTunnel::send_answer(DynamicPackage package) {
  std::optional<SessionKey> key;
  std::shared_ptr<TunnelContainer> container;
  {
    std::shared_lock l(mu_);
    if (auto* c = std::get_if<UdpTunnelConnecting>(&state_)) {
      key = c->heard_key;
      container = c->container;
    }
  }
  if (!key || !container) return send_package(std::move(package));
  PackageBox answer(container->remote(), std::move(*key));
  answer.push_dynamic(std::move(package));
  return send_box(answer);
}

Result<size_t> UdpTunnel::send_package_counted(DynamicPackage package) {
  QUIL_TRY(auto s, active_sender());
  QLOG_TRACE("{} send packages with key {}", to_string(), tunnel_udp::key_text(*s.key));
  PackageBox box(s.container->remote(), std::move(s.key));
  box.push_dynamic(std::move(package));
  QUIL_TRY(auto n, s.iface->send_box_to(tunnel_udp::encode_context(s.proxy), box, remote_));
  return static_cast<size_t>(n);
}

std::optional<Error> UdpTunnel::send_packages_counted(std::span<DynamicPackage> packages, std::span<size_t> sent) {
  std::fill(sent.begin(), sent.end(), 0);
  if (packages.empty()) return std::nullopt;
  auto s = active_sender();
  if (!s) return std::move(s.error());
  QLOG_TRACE("{} send {} packages with key {}", to_string(), packages.size(), tunnel_udp::key_text(*s->key));
  std::vector<PackageBox> boxes;
  boxes.reserve(packages.size());
  for (auto& p : packages) {
    boxes.emplace_back(s->container->remote(), s->key);
    boxes.back().push_dynamic(std::move(p));
  }
  return s->iface->send_boxes_to(tunnel_udp::encode_context(s->proxy), boxes, remote_, sent);
}

std::optional<Error> UdpTunnel::send_session_data_counted(std::span<const protocol::SessionData> packages,
                                                          std::span<size_t> sent) {
  std::fill(sent.begin(), sent.end(), 0);
  if (packages.empty()) return std::nullopt;
  auto s = active_sender();
  if (!s) return std::move(s.error());
  QLOG_TRACE("{} send {} session data with key {}", to_string(), packages.size(), tunnel_udp::key_text(*s->key));
  return s->iface->send_session_data_to(*s->key, packages, remote_, sent);
}

Result<UdpTunnel::ActiveSender> UdpTunnel::active_sender() const {
  std::shared_lock l(mu_);
  auto* a = std::get_if<UdpTunnelActive>(&state_);
  if (!a) return tunnel_udp::state_err("send packages on tunnel not active");
  return ActiveSender{a->key, a->container, a->interface, proxy_};
}

Result<void> UdpTunnel::send_box(const PackageBox& box) {
  std::shared_ptr<interface::UdpInterface> iface;
  ProxyType proxy = ProxyType::none();
  {
    std::shared_lock l(mu_);
    if (auto* c = std::get_if<UdpTunnelConnecting>(&state_)) {
      iface = c->interface;
    } else if (auto* a = std::get_if<UdpTunnelActive>(&state_)) {
      iface = a->interface;
    } else {
      return tunnel_udp::state_err("tunnel dead");
    }
    proxy = proxy_;
  }
  QUIL_TRY(auto n, iface->send_box_to(tunnel_udp::encode_context(proxy), box, remote_));
  (void)n;
  return {};
}

Result<std::pair<SessionKey, std::shared_ptr<interface::UdpInterface>>> UdpTunnel::raw_sender() const {
  std::shared_lock l(mu_);
  if (std::holds_alternative<UdpTunnelConnecting>(state_)) return tunnel_udp::state_err("tunnel not active");
  auto* a = std::get_if<UdpTunnelActive>(&state_);
  if (!a) return tunnel_udp::state_err("tunnel dead");
  return std::pair{*a->key, a->interface};
}

Result<void> UdpTunnel::send_raw_data(std::span<uint8_t> buf) {
  if (buf.size() <= kUdpRawDataHeaderLen) return err(ErrorCode::InvalidInput, "raw data without payload");
  QUIL_TRY(auto sender, raw_sender());
  QUIL_TRY(auto n, sender.second->send_raw_data(sender.first, buf, remote_));
  (void)n;
  return {};
}

Result<size_t> UdpTunnel::send_raw_data_many(std::span<const std::span<uint8_t>> bufs) {
  for (const auto& buf : bufs)
    if (buf.size() <= kUdpRawDataHeaderLen) return err(ErrorCode::InvalidInput, "raw data without payload");
  QUIL_TRY(auto sender, raw_sender());
  return sender.second->send_raw_data_many(sender.first, bufs, remote_);
}

void UdpTunnel::retain_keeper() {
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "tunnel retain keeper", log_source(), "{} retain keeper",
               to_string());
  if (keeper_count_.fetch_add(1) != 0) return;
  std::weak_ptr<TunnelOwner> owner;
  std::shared_ptr<TunnelContainer> container;
  {
    std::unique_lock l(mu_);
    auto* a = std::get_if<UdpTunnelActive>(&state_);
    if (!a) return;
    owner = a->owner;
    container = a->container;
  }
  start_keep_alive(std::move(owner), std::move(container));
}

void UdpTunnel::release_keeper() {
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "tunnel release keeper", log_source(), "{} release keeper",
               to_string());
  keeper_count_.fetch_sub(1);
}

void UdpTunnel::start_keep_alive(std::weak_ptr<TunnelOwner> owner, std::shared_ptr<TunnelContainer> container) {
  bool expected = false;
  if (!keep_alive_running_.compare_exchange_strong(expected, true)) return;
  auto host = container->host();
  if (!host) {
    keep_alive_running_.store(false);
    return;
  }
  const auto& config = container->config();
  asio::co_spawn(host->executor(),
                 keep_alive_task(shared_from_this(), std::move(owner), config.udp_ping_timeout,
                                 config.udp_ping_interval),
                 asio::detached);
}

asio::awaitable<void> UdpTunnel::keep_alive_task(std::shared_ptr<UdpTunnel> self, std::weak_ptr<TunnelOwner> owner,
                                                 std::chrono::nanoseconds ping_timeout,
                                                 std::chrono::nanoseconds ping_interval) {
  const auto timeout_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(ping_timeout).count());
  const auto interval_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(ping_interval).count());
  for (;;) {
    // Dead is final (reset, mark_dead): nothing left to keep, and no report is due.
    if (self->state().is_dead()) {
      self->keep_alive_running_.store(false);
      co_return;
    }
    if (int32_t(self->keeper_count_.load()) <= 0) {
      // Leave, unless a keeper came back between the test and the flag: that keeper
      // found the task running and started none.
      self->keep_alive_running_.store(false);
      if (int32_t(self->keeper_count_.load()) <= 0 || !self->state().is_active()) co_return;
      bool expected = false;
      if (!self->keep_alive_running_.compare_exchange_strong(expected, true)) co_return;
    }
    // Idle time by the monotonic clock: a wall-clock step is neither silence nor traffic.
    const uint64_t now = quil_base::async::mono_now_us();
    const uint64_t last = self->last_active_.load();
    if (now > last) {
      const uint64_t idle = now - last;
      if (idle > timeout_us) {
        std::optional<TunnelState> former;
        {
          std::unique_lock l(self->mu_);
          if (auto* a = std::get_if<UdpTunnelActive>(&self->state_)) {
            former = TunnelState::active(a->remote_timestamp);
            self->state_ = UdpTunnelDead{};
          }
        }
        self->keep_alive_running_.store(false);
        if (former) {
          QLOG_LIMITED(*self->log_limit_, quil_base::log::Level::Info, "tunnel ping timeout", self->log_source(),
                       "{} dead for ping timeout", self->to_string());
          self->report(owner, *former, TunnelState::dead());
        }
        co_return;
      }
      if (idle > interval_us && int32_t(self->keeper_count_.load()) > 0) {
        QLOG_DEBUG("{} send ping", self->to_string());
        (void)self->send_package(
            DynamicPackage::from(protocol::PingTunnel{0, quil_base::base::time::node_time_now(), 0}));
      }
    }
    co_await quil_base::async::sleep_for(ping_interval);
  }
}

void UdpTunnel::mark_dead(TunnelState former) {
  std::weak_ptr<TunnelOwner> owner;
  UdpTunnelState old = UdpTunnelDead{};
  {
    std::unique_lock l(mu_);
    if (former.is_connecting()) {
      auto* c = std::get_if<UdpTunnelConnecting>(&state_);
      if (!c) return;
      QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "tunnel marked dead", log_source(),
                   "{} Connecting=>Dead", to_string());
      owner = c->owner;
    } else if (former.is_active()) {
      auto* a = std::get_if<UdpTunnelActive>(&state_);
      if (!a || a->remote_timestamp != former.remote_timestamp) return;
      QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "tunnel marked dead", log_source(),
                   "{} Active({})=>Dead for active by {}", to_string(), former.remote_timestamp,
                   former.remote_timestamp);
      owner = a->owner;
    } else {
      return;
    }
    old = std::exchange(state_, UdpTunnelDead{});
  }
  // Dropping the old state (outside the lock) wakes its waiters.
  old = UdpTunnelDead{};
  report(owner, former, TunnelState::dead());
}

void UdpTunnel::reset() {
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "tunnel reset", log_source(), "{} reset to Dead",
               to_string());
  UdpTunnelState old = UdpTunnelDead{};
  {
    std::unique_lock l(mu_);
    old = std::exchange(state_, UdpTunnelDead{});
  }
  // The waiters of a Connecting state wake here, after the lock: none waits for ever.
  if (auto* c = std::get_if<UdpTunnelConnecting>(&old)) c->waiters.wake();
}

std::shared_ptr<SynUdpTunnel> UdpTunnel::activate(PackageBox first_box, std::chrono::nanoseconds syn_interval) {
  auto action = std::make_shared<SynUdpTunnel>(shared_from_this());
  if (auto r = update_active_key(first_box.key()); r) return action;
  auto container = this->container();
  auto host = container ? container->host() : nullptr;
  if (!host) return action;
  // Counted before the task starts, so a builder looking at once sees the box going out.
  first_box_senders_.fetch_add(1);
  asio::co_spawn(host->executor(), resend_task(shared_from_this(), std::move(first_box), action, syn_interval),
                 asio::detached);
  return action;
}

bool UdpTunnel::awaits_first_box() const { return state().is_connecting() && first_box_senders_.load() == 0; }

asio::awaitable<void> UdpTunnel::resend_task(std::shared_ptr<UdpTunnel> self, PackageBox box,
                                             std::shared_ptr<SynUdpTunnel> action, std::chrono::nanoseconds interval) {
  struct Done {
    UdpTunnel& t;
    ~Done() { t.first_box_senders_.fetch_sub(1); }
  } done{*self};
  for (;;) {
    if (!self->state().is_connecting()) co_return;
    // The next send is due one interval after this one began, however long it took.
    const auto next = quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(interval);
    auto r = self->send_box(box);
    QLOG_DEBUG("{} send first box result: {}", action->to_string(),
               r ? std::string("Ok(())") : "Err(" + r.error().to_string() + ")");
    co_await quil_base::async::sleep_until(next);
  }
}

// ---- receiving ----

Result<void> UdpTunnel::on_package_box(const PackageBox& box) { return *take_box(box, false, Holder{}); }

std::optional<Result<void>> UdpTunnel::on_batch_box(const PackageBox& box, const DynamicTunnel& self,
                                                    const std::shared_ptr<TunnelContainer>& container) {
  return take_box(box, true, Holder{&self, &container});
}

std::optional<Result<void>> UdpTunnel::take_box(const PackageBox& box, bool unless_dead, Holder holder) {
  const bool update_key = box.starts_with_exchange();
  // Boxes reach a tunnel through the container of their sender; any other is refused.
  // The container is read once for the check and, while the tunnel is Active under the
  // box's key, kept for the packages that change nothing of its state: the caller's
  // hold of it when that is the one, else a copy.
  std::shared_ptr<TunnelContainer> copied;
  const std::shared_ptr<TunnelContainer>* held = nullptr;
  {
    std::shared_lock l(mu_);
    // Only looked at for the check (a container's remote never changes): copied only
    // when it is held.
    const TunnelContainer* c = nullptr;
    if (auto* connecting = std::get_if<UdpTunnelConnecting>(&state_)) {
      c = connecting->container.get();
    } else if (auto* a = std::get_if<UdpTunnelActive>(&state_)) {
      c = a->container.get();
      if (!update_key || a->key->mix_key == box.key().mix_key) {
        if (holder.container && *holder.container == a->container) {
          held = holder.container;
        } else {
          copied = a->container;
          held = &copied;
        }
      }
    } else if (unless_dead) {
      return std::nullopt;
    }
    if (c && c->remote() != box.remote()) return err(ErrorCode::InvalidInput, "box is not from the tunnel's remote");
  }
  auto packages = box.packages_after_exchange();
  // The whole box is checked before any of it acts, so a box that is refused changes
  // nothing: unknown kinds, a late Exchange, and tunnel packages whose device is not the
  // box's sender (the key's owner) or whose body does not verify.
  // A box carries a few packages: their device times stay on the stack unless it holds
  // more (no allocation a datagram).
  constexpr size_t kInline = 8;
  std::array<std::optional<uint64_t>, kInline> inline_times;
  std::vector<std::optional<uint64_t>> more_times;
  if (packages.size() > kInline) more_times.resize(packages.size());
  const std::span<std::optional<uint64_t>> times =
      packages.size() > kInline ? std::span(more_times) : std::span(inline_times).first(packages.size());
  for (size_t i = 0; i < packages.size(); ++i) {
    const auto& p = packages[i];
    switch (p.cmd_code()) {
      case PackageCommand::SynTunnel:
      case PackageCommand::AckTunnel: {
        const auto& dev = p.cmd_code() == PackageCommand::SynTunnel ? p.as_ref<protocol::SynTunnel>().from_device_desc
                                                                     : p.as_ref<protocol::AckTunnel>().to_device_desc;
        if (dev.id() != box.remote())
          return err(ErrorCode::InvalidInput, "tunnel package device is not the box's sender");
        times[i] = verified_update_time(dev.device());
        if (!times[i]) return err(ErrorCode::InvalidInput, "tunnel package device has no verified body");
        break;
      }
      case PackageCommand::AckAckTunnel:
      case PackageCommand::PingTunnel:
      case PackageCommand::PingTunnelResp:
      case PackageCommand::Datagram:
      case PackageCommand::SessionData:
      case PackageCommand::TcpSynConnection:
        break;
      default:
        return err(ErrorCode::InvalidInput,
                   "package " + std::string(protocol::debug_name(p.cmd_code())) + " not taken by udp tunnel");
    }
  }
  if (held) last_active_.store(quil_base::async::mono_now_us());
  for (size_t i = 0; i < packages.size(); ++i) {
    QUIL_TRY_VOID(on_package(packages[i], box.key(), update_key, times[i], held, holder.self));
  }
  return Result<void>{};
}

void UdpTunnel::answer_ping(const protocol::PingTunnel& ping) {
  // Only an Active tunnel answers: a Connecting one has shown the remote nothing yet, and
  // a remote proving this endpoint takes the answer to its own connect without a ping
  // (the container's LiveConnect). The send fails while Connecting, and that is all.
  (void)send_package(
      DynamicPackage::from(protocol::PingTunnelResp{ping.package_id, quil_base::base::time::node_time_now(), 0}));
}

Result<void> UdpTunnel::on_package(const DynamicPackage& pkg, const SessionKey& key, bool update_key,
                                      std::optional<uint64_t> device_time,
                                      const std::shared_ptr<TunnelContainer>* held, const DynamicTunnel* self) {
  // The container of a package that leaves the tunnel's state as it is: the one held for
  // the box, as it is held; otherwise the one the package made Active, kept in `made`.
  std::shared_ptr<TunnelContainer> made;
  auto active_held = [&](const SessionKey& k, bool update,
                         std::optional<uint64_t> ts) -> Result<const std::shared_ptr<TunnelContainer>*> {
    if (held && !ts) return held;
    auto r = this->active(k, update, ts);
    if (!r) return err(std::move(r.error()));
    made = std::move(*r);
    return &made;
  };
  auto active = [&](const SessionKey& k, bool update, std::optional<uint64_t> ts) -> Result<TunnelContainer*> {
    QUIL_TRY(auto c, active_held(k, update, ts));
    return c->get();
  };
  // This tunnel as the packages name the one they came by: the caller's hold, or one
  // taken now.
  DynamicTunnel own;
  auto via = [&]() -> const DynamicTunnel& {
    if (self) return *self;
    own = shared_from_this();
    return own;
  };
  switch (pkg.cmd_code()) {
    case PackageCommand::SynTunnel: {
      const auto& syn = pkg.as_ref<protocol::SynTunnel>();
      QUIL_TRY(auto container, active(key, update_key, device_time));
      // The answer is best effort: a failure to build or send it is not the box's.
      auto host = container->host();
      auto local = host ? protocol::SharedDevice::make(host->local_device())
                        : Result<protocol::SharedDevice>(err(ErrorCode::NotFound, "stack gone"));
      if (local) {
        PackageBox answer(container->remote(), key);
        answer.push(protocol::AckTunnel{0, 0, syn.sequence, 0, 0, uint16_t(kUdpTunnelMtu), std::move(*local)});
        (void)send_box(answer);
      }
      return container->on_package(syn);
    }
    case PackageCommand::AckTunnel: {
      const auto& ack = pkg.as_ref<protocol::AckTunnel>();
      QUIL_TRY(auto container, active(key, update_key, device_time));
      if (auto host = container->host()) host->device_cache()->add(container->remote(), ack.to_device_desc.device());
      return {};
    }
    case PackageCommand::AckAckTunnel:
    case PackageCommand::PingTunnelResp: {
      QUIL_TRY(auto container, active(key, update_key, std::nullopt));
      (void)container;
      return {};
    }
    case PackageCommand::PingTunnel: {
      QUIL_TRY(auto container, active(key, update_key, std::nullopt));
      (void)container;
      answer_ping(pkg.as_ref<protocol::PingTunnel>());
      return {};
    }
    case PackageCommand::Datagram: {
      QUIL_TRY(auto container, active(key, update_key, std::nullopt));
      return container->on_package(pkg.as_ref<protocol::Datagram>(), via());
    }
    case PackageCommand::SessionData: {
      QUIL_TRY(auto container, active_held(key, update_key, std::nullopt));
      return (*container)->on_package(pkg.as_ref<protocol::SessionData>(), via(), *container);
    }
    case PackageCommand::TcpSynConnection: {
      QUIL_TRY(auto container, active(key, update_key, std::nullopt));
      return container->on_package(pkg.as_ref<protocol::TcpSynConnection>(), via());
    }
    default:
      return err(ErrorCode::InvalidInput, "package not taken by udp tunnel");
  }
}

}  // namespace quil_zav::tunnel
