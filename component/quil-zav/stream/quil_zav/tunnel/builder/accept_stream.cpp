#include "quil_zav/tunnel/builder/accept_stream.h"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

// A line about an accepting stream, which any device that signs a first box can make:
// through the node's limiter of lines a remote can cause (the tunnel container's), its
// text its kind, the builder its source.
#define QLOG_ACCEPT(builder, lvl, format, ...)                                                           \
  QLOG_LIMITED((builder).container_->log_limit(), ::quil_base::log::Level::lvl, format, (builder).display_, \
               format, __VA_ARGS__)

namespace quil_zav::tunnel::builder {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::accept_stream";

}  // namespace

using quil_base::ErrorCode;
using quil_base::err;
using protocol::DynamicPackage;

namespace builder_accept_stream {
namespace {
// Starts `op` on `ex` from a fresh handler: callers run under the stream's state lock,
// and a task started inline could reach for that lock before they return.
// `count` is held up while the task runs.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> op,
           std::shared_ptr<std::atomic<uint32_t>> count) {
  struct Counted {
    std::shared_ptr<std::atomic<uint32_t>> n;
    explicit Counted(std::shared_ptr<std::atomic<uint32_t>> c) : n(std::move(c)) { ++*n; }
    Counted(Counted&& o) noexcept : n(std::move(o.n)) {}
    ~Counted() {
      if (n) --*n;
    }
  };
  auto run = [](asio::awaitable<void> op, Counted) -> asio::awaitable<void> { co_await std::move(op); };
  auto task = run(std::move(op), Counted(std::move(count)));
  asio::post(ex, [ex, task = std::move(task)]() mutable { asio::co_spawn(ex, std::move(task), asio::detached); });
}

bool is_syn(const protocol::SessionData& pkg) {
  return pkg.syn_info.has_value() && (pkg.flags & protocol::SessionData::kAck) == 0;
}

// The endpoints of `candidates` this side may dial for one request.
std::vector<Endpoint> allowed_endpoints(const std::shared_ptr<stream::StreamHost>& host,
                                        std::span<const Endpoint> candidates) {
  std::vector<Endpoint> locals;
  if (auto listener = host ? host->net_listener() : nullptr) locals = local_endpoints(*listener);
  EndpointPolicy policy(locals, kMaxAcceptDialsPerRequest);
  return policy.filter(candidates);
}

// Whether `device` may name what we dial: it is `remote` and its body verifies.
bool trusted_caller(const Device& device, const DeviceId& remote) {
  auto id = quil_base::objects::object_impl::device_id(device.desc);
  return id && *id == remote && verify_device(device);
}

std::vector<Endpoint> of_protocol(const std::vector<Endpoint>& eps, bool tcp) {
  std::vector<Endpoint> out;
  for (const auto& ep : eps)
    if (tcp ? ep.is_tcp() : ep.is_udp()) out.push_back(ep);
  return out;
}
}  // namespace
}  // namespace builder_accept_stream

std::string state_name(const AcceptStreamBuilderState& s) {
  if (const auto* c = std::get_if<AcceptStreamConnecting>(&s))
    return std::holds_alternative<AcceptConfirmed>(c->confirm) ? "Connecting(Confirmed)" : "Connecting(Unconfirmed)";
  if (std::holds_alternative<AcceptStreamEstablish>(s)) return "Establish";
  return "Closed";
}

// ---- EarlySessionData ----

EarlySessionData::Kept EarlySessionData::keep(const protocol::SessionData& pkg) {
  std::lock_guard l(mu_);
  if (forwarding_) return Kept::Forward;
  const uint64_t size = pkg.payload.data.size();
  if (held_.size() >= max_packages_ || size > max_bytes_ - std::min(bytes_, max_bytes_)) return Kept::Dropped;
  held_.push_back(pkg);
  bytes_ += size;
  return Kept::Held;
}

std::vector<protocol::SessionData> EarlySessionData::take() {
  std::lock_guard l(mu_);
  if (held_.empty()) forwarding_ = true;
  bytes_ = 0;
  return std::exchange(held_, {});
}

void EarlySessionData::clear() {
  std::vector<protocol::SessionData> freed;
  std::lock_guard l(mu_);
  freed.swap(held_);
  bytes_ = 0;
  forwarding_ = false;
}

size_t EarlySessionData::packages() const {
  std::lock_guard l(mu_);
  return held_.size();
}

uint64_t EarlySessionData::bytes() const {
  std::lock_guard l(mu_);
  return bytes_;
}

bool EarlySessionData::forwarding() const {
  std::lock_guard l(mu_);
  return forwarding_;
}

// ---- AcceptPackageStream ----

AcceptPackageStream::AcceptPackageStream(std::weak_ptr<AcceptStreamBuilder> builder, IncreaseId remote_session_id,
                                         uint64_t early_packages, uint64_t early_bytes)
    : builder_(std::move(builder)), remote_session_id_(remote_session_id), early_(early_packages, early_bytes) {}

void AcceptPackageStream::hand_over(const std::shared_ptr<stream::package::PackageStream>& to) {
  {
    std::lock_guard l(target_mu_);
    target_ = to;
  }
  size_t handed = 0;
  // Data that arrives while a batch is passed on is kept behind it and goes in the
  // next batch; an empty batch switches the hold to forwarding.
  for (auto batch = early_.take(); !batch.empty(); batch = early_.take()) {
    for (const auto& pkg : batch) (void)to->on_package(pkg);
    handed += batch.size();
  }
  if (handed) QLOG_DEBUG("{} handed {} early session data to the stream", to_string(), handed);
}

void AcceptPackageStream::forward(const protocol::SessionData& pkg) {
  std::shared_ptr<stream::package::PackageStream> to;
  {
    std::lock_guard l(target_mu_);
    to = target_.lock();
  }
  // Gone: that package stream was never installed (the stream went another way).
  if (to) (void)to->on_package(pkg);
}

std::string AcceptPackageStream::to_string() const {
  auto b = builder_.lock();
  return fmt::format("AcceptPackageStream{{stream:{}}}", b ? b->stream()->to_string() : std::string("unknown"));
}

Result<void> AcceptPackageStream::on_session_data(const protocol::SessionData& pkg) {
  auto builder = builder_.lock();
  if (!builder) {
    QLOG_DEBUG("{} ingore syn session data for builder released", to_string());
    return err(ErrorCode::ErrorState, "builder released");
  }
  if (builder_accept_stream::is_syn(pkg)) {
    auto answer = builder->confirmed_answer();
    if (!answer) {
      QLOG_DEBUG("{} ingore syn session data for not confirmed", to_string());
      return {};
    }
    QLOG_DEBUG("{} send session data with ack", to_string());
    std::vector<DynamicPackage> pkgs;
    pkgs.push_back(DynamicPackage::from(answer->session_data));
    (void)builder->container()->send_packages(std::move(pkgs));
    return {};
  }
  // The caller's data after our answer: kept until the stream exists, since the caller
  // sends its first window at once and would otherwise wait its whole RTO for resends.
  switch (early_.keep(pkg)) {
    case EarlySessionData::Kept::Forward:
      // This arrived on the accepting route after the hand-over.
      forward(pkg);
      return {};
    case EarlySessionData::Kept::Dropped:
      QLOG_DEBUG("{} drop early session data over the cap, {} kept", to_string(), early_.packages());
      break;
    case EarlySessionData::Kept::Held: break;
  }
  // The first data makes the stream a package stream, but never before the user
  // confirmed it.
  if (establishing_.exchange(true)) return {};
  auto self = shared_from_this();
  builder->spawn_task(
      [](std::shared_ptr<AcceptPackageStream> self) -> asio::awaitable<void> {
        struct Done {
          AcceptPackageStream* a;
          ~Done() { a->establishing_ = false; }
        } done{self.get()};
        auto builder = self->builder_.lock();
        if (!builder) {
          QLOG_DEBUG("{} ingore syn session data for builder released", self->to_string());
          co_return;
        }
        auto wait = builder->wait_confirm();
        auto confirmed = co_await std::move(wait);
        if (!confirmed) {
          self->early_.clear();
          co_return;
        }
        auto spec = stream::ProviderSpec::package(self->remote_session_id_, std::nullopt);
        std::get<stream::ProviderSpec::Package>(spec.value).before_install =
            [a = self.get()](const std::shared_ptr<stream::package::PackageStream>& to) { a->hand_over(to); };
        auto op = builder->stream()->establish_with(std::move(spec));
        auto established = co_await std::move(op);
        if (!established) self->early_.clear();
      }(std::move(self)));
  return {};
}

asio::awaitable<void> AcceptPackageStream::resend_ack_loop(std::shared_ptr<AcceptPackageStream> self,
                                                           std::chrono::nanoseconds interval) {
  auto builder = self->builder_.lock();
  if (!builder) {
    QLOG_ERROR("ignore resend ack loop for builder released");
    co_return;
  }
  auto wait = builder->wait_confirm();
  auto answer = co_await std::move(wait);
  if (!answer) co_return;
  const protocol::SessionData syn_ack = (*answer)->session_data;
  const auto step = std::chrono::duration_cast<quil_base::async::MonoTime::duration>(interval);
  for (;;) {
    if (!(builder->stream()->state().kind == stream::StreamState::Kind::Connecting)) co_return;
    // The next send's time is fixed before this one goes out: one every interval.
    const auto next = quil_base::async::mono_now() + step;
    std::vector<DynamicPackage> pkgs;
    pkgs.push_back(DynamicPackage::from(syn_ack));
    (void)builder->container()->send_packages(std::move(pkgs));
    auto sleep = quil_base::async::sleep_until(next);
    if (!co_await std::move(sleep)) co_return;
  }
}

// ---- AcceptStreamBuilder ----

AcceptStreamBuilder::AcceptStreamBuilder(std::weak_ptr<stream::StreamHost> host,
                                         std::shared_ptr<stream::StreamContainer> stream,
                                         std::shared_ptr<TunnelContainer> container)
    : host_(std::move(host)),
      stream_(std::move(stream)),
      container_(std::move(container)),
      sequence_(stream_->sequence()),
      display_(fmt::format("AcceptStreamBuilder{{stream:{}}}", stream_->to_string())) {}

std::shared_ptr<AcceptStreamBuilder> AcceptStreamBuilder::create(std::weak_ptr<stream::StreamHost> host,
                                                                 std::shared_ptr<stream::StreamContainer> stream,
                                                                 std::shared_ptr<TunnelContainer> container) {
  auto b = std::make_shared<AcceptStreamBuilder>(std::move(host), std::move(stream), std::move(container));
  b->spawn_task(watch_establish(b));
  return b;
}

AcceptStreamBuilder::~AcceptStreamBuilder() { leave(false); }

bool AcceptStreamBuilder::leave(bool established) {
  types::WaiterList establish_waiters;
  types::WaiterList confirm_waiters;
  AcceptStreamConnecting dropped;
  {
    std::unique_lock l(mu_);
    auto* c = std::get_if<AcceptStreamConnecting>(&state_);
    if (!c) return false;
    dropped = std::move(*c);
    establish_waiters = dropped.establish_waiters.take();
    // Answer paths still waiting for the confirm learn the end too.
    if (auto* u = std::get_if<AcceptUnconfirmed>(&dropped.confirm)) confirm_waiters = u->waiters.take();
    if (established)
      state_ = AcceptStreamEstablish{};
    else
      state_ = AcceptStreamClosed{};
  }
  if (established)
    QLOG_ACCEPT(*this, Info, "{} Connecting => Establish", display_);
  else
    QLOG_ACCEPT(*this, Error, "{} Connecting => Closed", display_);
  establish_waiters.wake();
  confirm_waiters.wake();
  return true;
}

asio::awaitable<void> AcceptStreamBuilder::watch_establish(std::shared_ptr<AcceptStreamBuilder> self) {
  auto wait = self->stream_->wait_establish();
  auto r = co_await std::move(wait);
  self->leave(r.has_value());
}

TunnelBuilderState AcceptStreamBuilder::state() const {
  std::shared_lock l(mu_);
  if (std::holds_alternative<AcceptStreamConnecting>(state_)) return TunnelBuilderState::Connecting;
  if (std::holds_alternative<AcceptStreamEstablish>(state_)) return TunnelBuilderState::Establish;
  return TunnelBuilderState::Closed;
}

std::string AcceptStreamBuilder::state_text() const {
  std::shared_lock l(mu_);
  return state_name(state_);
}

bool AcceptStreamBuilder::confirmed() const { return confirmed_answer() != nullptr; }

bool AcceptStreamBuilder::reverse_connecting() const {
  std::shared_lock l(mu_);
  return reverse_connecting_;
}

std::shared_ptr<AcceptPackageStream> AcceptStreamBuilder::package_action() const {
  std::shared_lock l(mu_);
  const auto* c = std::get_if<AcceptStreamConnecting>(&state_);
  return c ? c->package_action : nullptr;
}

std::shared_ptr<ProxyBuilder> AcceptStreamBuilder::proxy_builder() const {
  std::shared_lock l(mu_);
  const auto* c = std::get_if<AcceptStreamConnecting>(&state_);
  return c ? c->proxy_builder : nullptr;
}

std::shared_ptr<const ConfirmedAnswer> AcceptStreamBuilder::confirmed_answer() const {
  std::shared_lock l(mu_);
  const auto* c = std::get_if<AcceptStreamConnecting>(&state_);
  if (!c) return nullptr;
  const auto* a = std::get_if<AcceptConfirmed>(&c->confirm);
  return a ? a->answer : nullptr;
}

asio::awaitable<Result<void>> AcceptStreamBuilder::wait_establish() {
  std::optional<types::Waiter> waiter;
  {
    std::unique_lock l(mu_);
    if (auto* c = std::get_if<AcceptStreamConnecting>(&state_)) waiter = c->establish_waiters.new_waiter();
  }
  if (waiter) co_await waiter->wait();
  switch (state()) {
    case TunnelBuilderState::Establish: co_return Result<void>{};
    case TunnelBuilderState::Closed: co_return err(ErrorCode::Failed, "builder failed");
    default: co_return err(ErrorCode::InternalError, "builder woken while connecting");
  }
}

Result<void> AcceptStreamBuilder::confirm(std::span<const uint8_t> answer) {
  QLOG_ACCEPT(*this, Info, "{} confirm answer_len={}", display_, answer.size());
  std::vector<uint8_t> bytes(answer.begin(), answer.end());
  auto syn_ack = stream_->syn_ack_session_data(bytes);
  auto tcp_ack = stream_->ack_tcp_connection(bytes);
  if (!syn_ack || !tcp_ack) return err(ErrorCode::ErrorState, "stream not connecting");
  auto made = std::make_shared<const ConfirmedAnswer>(ConfirmedAnswer{std::move(*syn_ack), std::move(*tcp_ack)});
  types::WaiterList woken;
  std::optional<Error> refused;
  {
    std::unique_lock l(mu_);
    auto* c = std::get_if<AcceptStreamConnecting>(&state_);
    if (!c) {
      refused = Error(ErrorCode::ErrorState, "stream not connecting");
    } else if (std::holds_alternative<AcceptConfirmed>(c->confirm)) {
      refused = Error(ErrorCode::ErrorState, "stream has confirmed");
    } else {
      woken = std::move(std::get<AcceptUnconfirmed>(c->confirm).waiters);
      c->confirm = AcceptConfirmed{std::move(made)};
    }
  }
  if (refused) {
    QLOG_ACCEPT(*this, Info, "{} ignore confirm for {}", display_, refused->to_string());
    return std::unexpected(std::move(*refused));
  }
  QLOG_ACCEPT(*this, Info, "{} unconfirmed => Confirmed", display_);
  woken.wake();
  return {};
}

asio::awaitable<Result<std::shared_ptr<const ConfirmedAnswer>>> AcceptStreamBuilder::wait_confirm() {
  std::optional<types::Waiter> waiter;
  {
    std::unique_lock l(mu_);
    auto* c = std::get_if<AcceptStreamConnecting>(&state_);
    if (!c) co_return err(ErrorCode::ErrorState, "builder not connecting");
    if (auto* a = std::get_if<AcceptConfirmed>(&c->confirm)) co_return a->answer;
    waiter = std::get<AcceptUnconfirmed>(c->confirm).waiters.new_waiter();
  }
  co_await waiter->wait();
  if (auto answer = confirmed_answer()) co_return answer;
  co_return err(ErrorCode::ErrorState, "builder not connecting");
}

// ---- package path ----

Result<void> AcceptStreamBuilder::on_session_data(const protocol::SessionData& pkg) {
  if (pkg.syn_info && (pkg.flags & protocol::SessionData::kAck))
    return err(ErrorCode::InvalidInput, "syn ack session data for accepting stream");
  std::shared_ptr<AcceptPackageStream> action;
  bool connecting = false;
  {
    std::shared_lock l(mu_);
    if (auto* c = std::get_if<AcceptStreamConnecting>(&state_)) {
      connecting = true;
      action = c->package_action;
    }
  }
  if (!connecting) {
    // The stream was routing this to us when it left accepting: data of the caller now
    // belongs to the stream (never a SYN, which is answered under the stream's lock).
    if (!builder_accept_stream::is_syn(pkg)) (void)stream_->on_session_data(pkg);
    return {};
  }
  if (!action) {
    if (!builder_accept_stream::is_syn(pkg)) return {};
    uint64_t early_packages = 0, early_bytes = 0;
    if (auto host = host_.lock()) {
      early_packages = host->config().early_data_packages;
      early_bytes = host->config().early_data_bytes;
    }
    std::unique_lock l(mu_);
    auto* c = std::get_if<AcceptStreamConnecting>(&state_);
    if (!c) return {};
    if (!c->package_action) {
      c->package_action =
          std::make_shared<AcceptPackageStream>(weak_from_this(), pkg.session_id, early_packages, early_bytes);
      // Started (posted, counted) before the action is visible to other threads, so
      // whoever sees the action also sees its resend task among the running tasks.
      spawn_task(AcceptPackageStream::resend_ack_loop(c->package_action, container_->config().first_box_resend_interval));
    }
    action = c->package_action;
  }
  return action->on_session_data(pkg);
}

// ---- TCP paths ----

Result<void> AcceptStreamBuilder::on_tcp_syn_connection(const protocol::TcpSynConnection& pkg,
                                                        std::shared_ptr<interface::AcceptInterface> iface) {
  const DeviceId& remote = container_->remote();
  if (!iface) return err(ErrorCode::InvalidInput, "no tcp interface");
  if (iface->remote_device_id() != remote || pkg.from_device_desc.id() != remote) {
    QLOG_ACCEPT(*this, Warn, "{} ignore tcp syn connection of {} on {} for not the stream's remote", display_,
                pkg.from_device_desc.id(), iface->to_string());
    return err(ErrorCode::InvalidInput, "tcp syn connection from another device");
  }
  if (pkg.sequence != sequence_) return err(ErrorCode::InvalidInput, "tcp syn connection of another stream");
  if (!host_.lock()) return err(ErrorCode::ErrorState, "stack released");
  spawn_task(
      [](std::shared_ptr<AcceptStreamBuilder> self,
         std::shared_ptr<interface::AcceptInterface> iface) -> asio::awaitable<void> {
        auto wait = self->wait_confirm();
        auto answer = co_await std::move(wait);
        if (!answer) co_return;
        auto conn = interface::PackageInterface::from(*iface);
        std::vector<DynamicPackage> pkgs;
        pkgs.push_back(DynamicPackage::from((*answer)->tcp_ack));
        auto send = conn->send_package(std::move(pkgs));
        auto sent = co_await std::move(send);
        if (!sent) {
          QLOG_DEBUG("{} answer tcp syn connection on {} failed for {}", self->display_, iface->to_string(),
                     sent.error().to_string());
          (void)self->stream_->cancel_connecting_with(sent.error());
          co_return;
        }
        auto op = self->stream_->establish_with(stream::ProviderSpec::tcp(std::move(conn), std::nullopt));
        (void)co_await std::move(op);
      }(shared_from_this(), std::move(iface)));
  return {};
}

Result<void> AcceptStreamBuilder::on_reverse_tcp_syn_connection(const protocol::TcpSynConnection& pkg) {
  QLOG_ACCEPT(*this, Info, "{} got reverse connect request {}", display_, pkg.to_string());
  auto refuse = [&](ErrorCode code, std::string_view text) -> Result<void> {
    Error e(code, std::string(text));
    QLOG_ACCEPT(*this, Info, "{} ignore reverse connect request for {}", display_, e.to_string());
    return std::unexpected(std::move(e));
  };
  const DeviceId& remote = container_->remote();
  if (!pkg.reverse_endpoint || pkg.reverse_endpoint->empty())
    return refuse(ErrorCode::InvalidInput, "reverse connect request without endpoints");
  const Device caller = pkg.from_device_desc.device();
  if (!builder_accept_stream::trusted_caller(caller, remote))
    return refuse(ErrorCode::InvalidInput, "reverse connect request without verified caller device");
  auto host = host_.lock();
  if (!host) return refuse(ErrorCode::ErrorState, "stack released");
  auto eps = builder_accept_stream::allowed_endpoints(host, builder_accept_stream::of_protocol(*pkg.reverse_endpoint, true));
  if (eps.empty()) return refuse(ErrorCode::InvalidInput, "no reverse endpoint allowed");
  {
    std::unique_lock l(mu_);
    if (!std::holds_alternative<AcceptStreamConnecting>(state_)) {
      l.unlock();
      return refuse(ErrorCode::ErrorState, "not connecting");
    }
    if (reverse_connecting_) {
      l.unlock();
      return refuse(ErrorCode::ErrorState, "reverse connecting");
    }
    reverse_connecting_ = true;
  }
  auto key = session_key(*host);
  if (!key) return refuse(key.error().code(), key.error().msg());
  const uint64_t ts = remote_timestamp_of(caller);
  std::vector<ReverseTarget> targets;
  for (const auto& ep : eps) {
    QLOG_ACCEPT(*this, Info, "{} will reverse connect to {}", display_, ep.to_string());
    targets.push_back(ReverseTarget{ep, caller, ts, *key});
  }
  spawn_reverse(std::move(targets));
  return {};
}

Result<protocol::SessionKey> AcceptStreamBuilder::session_key(const stream::StreamHost& host) const {
  auto keystore = host.keystore();
  if (auto found = keystore.get_key_by_remote(container_->remote(), true)) return found->key;
  QUIL_TRY(auto created, keystore.create_key(container_->remote_device().device(), true));
  return created.key;
}

void AcceptStreamBuilder::spawn_task(asio::awaitable<void> op) {
  auto host = host_.lock();
  if (!host) return;
  builder_accept_stream::spawn(host->executor(), std::move(op), tasks_);
}

void AcceptStreamBuilder::spawn_reverse(std::vector<ReverseTarget> targets) {
  for (auto& t : targets) {
    spawn_task([](std::shared_ptr<AcceptStreamBuilder> self, ReverseTarget t) -> asio::awaitable<void> {
      const std::string ep = t.endpoint.to_string();
      auto task = reverse_tcp_task(self, std::move(t));
      auto r = co_await std::move(task);
      if (!r) QLOG_DEBUG("{} reverse tcp stream to {} failed for {}", self->display_, ep, r.error().to_string());
    }(shared_from_this(), std::move(t)));
  }
}

asio::awaitable<Result<void>> AcceptStreamBuilder::reverse_tcp_task(std::shared_ptr<AcceptStreamBuilder> self,
                                                                    ReverseTarget target) {
  const DeviceId remote = self->container_->remote();
  const Endpoint ep = target.endpoint;
  const std::string& who = self->display_;
  QLOG_DEBUG("{} reverse tcp stream to {} {} connect tcp interface", who, remote, ep.to_string());
  auto host = self->host_.lock();
  if (!host) co_return err(ErrorCode::ErrorState, "stack released");
  auto manager = host->tunnel_manager();
  auto guard = manager ? manager->container_of(remote) : std::nullopt;
  if (!guard) {
    Error e(ErrorCode::NotFound, "tunnel container not found");
    QLOG_WARN("{} reverse tcp stream to {} {} no container: {}", who, remote, ep.to_string(), e.to_string());
    co_return std::unexpected(std::move(e));
  }
  auto container = guard->container();
  auto keystore = host->keystore();
  host.reset();

  auto pair = EndpointPair::make(Endpoint::default_tcp(ep), ep);
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  auto created = container->create_tunnel_as<TcpTunnel>(*pair, ProxyType::none());
  if (!created) {
    QLOG_DEBUG("{} reverse tcp stream to {} {} connect tcp interface failed for {}", who, remote, ep.to_string(),
               created.error().to_string());
    co_return std::unexpected(std::move(created.error()));
  }
  auto tunnel = created->first;
  const auto& cfg = container->config();

  auto connect = interface::TcpInterface::connect(ep, remote, target.caller.desc, target.key, cfg.tcp_connect_timeout);
  auto connected = co_await std::move(connect);
  if (!connected) {
    tunnel->mark_dead(tunnel->state());
    QLOG_DEBUG("{} reverse tcp stream to {} {} connect tcp interface failed for {}", who, remote, ep.to_string(),
               connected.error().to_string());
    co_return std::unexpected(std::move(connected.error()));
  }
  auto iface = std::move(*connected);

  auto wait = self->wait_confirm();
  auto answer = co_await std::move(wait);
  if (!answer) {
    // The connection is still good for the tunnel.
    (void)tunnel->connect_with_interface(iface);
    QLOG_DEBUG("{} reverse tcp stream to {} {} wait confirm failed for {}", who, remote, ep.to_string(),
               answer.error().to_string());
    co_return std::unexpected(std::move(answer.error()));
  }

  std::vector<DynamicPackage> pkgs;
  pkgs.push_back(DynamicPackage::from((*answer)->tcp_ack));
  auto exchange = iface->confirm_connect(keystore, std::move(pkgs), cfg.tcp_confirm_timeout);
  auto resp = co_await std::move(exchange);
  if (!resp) {
    tunnel->mark_dead(tunnel->state());
    co_return std::unexpected(std::move(resp.error()));
  }
  // Exactly one TcpAckAckConnection of this stream behind an optional Exchange, with
  // result 0 or 1. Judged before the tunnel moves on, so that a bad answer still finds
  // the tunnel in the state it can be marked dead from.
  auto after = resp->packages_after_exchange();
  const bool valid = after.size() == 1 && after[0].is<protocol::TcpAckAckConnection>() &&
                     after[0].as_ref<protocol::TcpAckAckConnection>().sequence == self->sequence_ &&
                     after[0].as_ref<protocol::TcpAckAckConnection>().result <= 1;
  if (!valid) {
    tunnel->mark_dead(tunnel->state());
    QLOG_ERROR("{} reverse tcp stream to {} {} got error resp", who, remote, ep.to_string());
    co_return err(ErrorCode::InvalidData, "invalid response");
  }
  (void)tunnel->pre_active(target.remote_timestamp);
  if (after[0].as_ref<protocol::TcpAckAckConnection>().result == 1) co_return err(ErrorCode::Reject, "remote rejected");
  auto op = self->stream_->establish_with(
      stream::ProviderSpec::tcp(interface::PackageInterface::from(*iface), std::nullopt));
  co_return co_await std::move(op);
}

// ---- SN hand-off ----

void AcceptStreamBuilder::on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller) {
  spawn_task(build(shared_from_this(), caller, called.active_pn_list));
}

Result<protocol::PackageBox> AcceptStreamBuilder::first_box(const protocol::PackageBox& caller,
                                                            const Device& local_device,
                                                            const ConfirmedAnswer& answer) {
  const auto* syn = syn_tunnel_of(caller);
  if (!syn) return err(ErrorCode::InvalidInput, "caller box without SynTunnel");
  auto local = protocol::SharedDevice::make(local_device);
  if (!local) return std::unexpected(std::move(local.error()));
  // The caller holds the key: no Exchange in front.
  protocol::PackageBox box(syn->from_device_desc.id(), caller.key());
  box.push(protocol::SynTunnel{0, 0, syn->sequence, syn->from_device_desc.id(), *local, 0});
  box.push(answer.session_data);
  return box;
}

asio::awaitable<void> AcceptStreamBuilder::build(std::shared_ptr<AcceptStreamBuilder> self,
                                                 protocol::PackageBox caller, std::vector<DeviceId> active_pn_list) {
  const std::string& who = self->display_;
  QLOG_ACCEPT(*self, Info, "{} build with active pn {}", who, fmt::join(active_pn_list, ", "));
  auto host = self->host_.lock();
  if (!host) co_return;
  const DeviceId remote = self->container_->remote();
  const auto* syn = syn_tunnel_of(caller);
  if (!syn || syn->from_device_desc.id() != remote || caller.remote() != remote) {
    QLOG_ACCEPT(*self, Warn, "{} ignore caller box without SynTunnel of the stream's remote", who);
    co_return;
  }
  const Device caller_device = syn->from_device_desc.device();
  const bool trusted = builder_accept_stream::trusted_caller(caller_device, remote);
  std::vector<Endpoint> eps;
  if (trusted)
    eps = builder_accept_stream::allowed_endpoints(host, caller_device.body->content.endpoints());
  else
    QLOG_ACCEPT(*self, Info, "{} caller device without verified body, no endpoint to dial", who);
  const uint64_t ts = remote_timestamp_of(caller_device);

  // TCP: connect back to the caller's listeners, each on its own.
  auto tcp = builder_accept_stream::of_protocol(eps, true);
  if (!tcp.empty()) {
    auto key = self->session_key(*host);
    if (key) {
      std::vector<ReverseTarget> targets;
      for (const auto& ep : tcp) targets.push_back(ReverseTarget{ep, caller_device, ts, *key});
      self->spawn_reverse(std::move(targets));
    } else {
      QLOG_DEBUG("{} no key for reverse tcp streams: {}", who, key.error().to_string());
    }
  }
  const Device local = host->local_device();
  auto sn = host->sn();
  host.reset();

  auto wait = self->wait_confirm();
  auto answer = co_await std::move(wait);
  if (!answer) co_return;

  auto made = first_box(caller, local, **answer);
  if (!made) {
    QLOG_ERROR("{} build failed for {}", who, made.error().to_string());
    co_return;
  }
  PackageBox box = std::move(*made);
  QLOG_ACCEPT(*self, Info, "{} build with key {}", who, box.key().to_string());
  // The caller's answer may come from an endpoint this side did not dial.
  self->container_->expect_answer(self, box);

  auto udp = builder_accept_stream::of_protocol(eps, false);
  if (!udp.empty()) {
    auto actions = explore_endpoint_pair(self->container_, udp, box, ExploreOptions{false, false});
    for (const auto& a : actions) QLOG_DEBUG("{} started {}", who, a.to_string());
  }

  std::shared_ptr<ProxyBuilder> proxy;
  bool created = false;
  {
    std::unique_lock l(self->mu_);
    auto* c = std::get_if<AcceptStreamConnecting>(&self->state_);
    if (c) {
      if (!c->proxy_builder) {
        auto p = ProxyBuilder::create(self->container_, ts, box, sn);
        if (p) {
          c->proxy_builder = *p;
          created = true;
        }
      }
      proxy = c->proxy_builder;
    }
  }
  if (!proxy) {
    QLOG_DEBUG("{} ignore proxy build for not connecting", who);
    co_return;
  }
  if (created) QLOG_DEBUG("{} create proxy buidler", who);
  for (size_t i = 0; i < active_pn_list.size() && i < kMaxCallerPns; ++i) {
    auto op = proxy->syn_proxy(ProxyType::active(active_pn_list[i]));
    (void)co_await std::move(op);
  }
  if (sn) {
    for (const auto& pn : sn->passive_pn_list()) {
      auto op = proxy->syn_proxy(ProxyType::passive(pn));
      (void)co_await std::move(op);
    }
  }
}

Result<void> AcceptStreamBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  auto p = proxy_builder();
  if (!p) {
    Error e(ErrorCode::ErrorState, "proxy builder not exists");
    QLOG_DEBUG("{} ignore ack proxy from {} for {}", display_, proxy, e.to_string());
    return std::unexpected(std::move(e));
  }
  return p->on_ack_proxy(ack, proxy);
}

}  // namespace quil_zav::tunnel::builder

#undef QLOG_ACCEPT
