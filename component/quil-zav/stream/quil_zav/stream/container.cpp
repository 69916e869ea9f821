#include "quil_zav/stream/container.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/overloaded.h"
#include "quil_base/base/panic.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_base/async/timer.h"

namespace quil_zav::stream {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::container";
using quil_base::ErrorCode;
using quil_base::err;
using protocol::SessionData;
using protocol::TcpAckConnection;
using protocol::TcpSynConnection;

}  // namespace

namespace stream_container {
namespace {

constexpr std::string_view kNotSupportShutdown = "not support when state is not establish";
}  // namespace
}  // namespace stream_container

// ---- byte-operation helpers ----

IoFailure io_failure(IoErrorKind kind, std::string text) {
  IoFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

std::string to_string(const IoFailure& f) {
  if (f.text.empty()) return std::string(to_string(f.kind));
  return std::string(to_string(f.kind)) + ": " + f.text;
}

// ---- state tables ----

std::string_view connector_name(const ConnectorState& c) {
  static constexpr std::string_view names[] = {"None", "Tcp", "Package", "Reverse", "Builder"};
  return names[c.index()];
}

std::string_view to_string(StreamPhase p) {
  static constexpr std::string_view names[] = {"Initial", "Connecting", "Accepting", "Establish", "Closing", "Closed"};
  return names[size_t(p)];
}

std::string_view to_string(StreamOp op) {
  static constexpr std::string_view names[] = {"connect",        "accept",           "establish_with",
                                               "cancel_connecting_with", "break_with_error", "on_closed"};
  return names[size_t(op)];
}

// The break line is written at error level by break_with_error itself, before it looks
// at the state, so its row carries none.
const std::array<StreamTransition, 13> kStreamTransitions = {{
    {StreamPhase::Initial, StreamPhase::Connecting, StreamOp::Connect, " initial=>connecting"},
    {StreamPhase::Initial, StreamPhase::Accepting, StreamOp::Accept, " initial=>accepting remote_id {}"},
    {StreamPhase::Connecting, StreamPhase::Establish, StreamOp::EstablishWith, " connecting=>establish with {}"},
    {StreamPhase::Accepting, StreamPhase::Establish, StreamOp::EstablishWith,
     " accepting=>establish with provider {}"},
    {StreamPhase::Connecting, StreamPhase::Closed, StreamOp::CancelConnecting, " connecting=>closed"},
    {StreamPhase::Accepting, StreamPhase::Closed, StreamOp::CancelConnecting, " accepting=>closed"},
    {StreamPhase::Establish, StreamPhase::Closed, StreamOp::BreakWithError, ""},
    {StreamPhase::Initial, StreamPhase::Closed, StreamOp::OnClosed, ""},
    {StreamPhase::Connecting, StreamPhase::Closed, StreamOp::OnClosed, ""},
    {StreamPhase::Accepting, StreamPhase::Closed, StreamOp::OnClosed, ""},
    {StreamPhase::Establish, StreamPhase::Closed, StreamOp::OnClosed, ""},
    {StreamPhase::Closing, StreamPhase::Closed, StreamOp::OnClosed, ""},
    {StreamPhase::Closed, StreamPhase::Closed, StreamOp::OnClosed, ""},
}};

const StreamTransition* find_transition(StreamPhase from, StreamOp op) {
  for (const auto& t : kStreamTransitions)
    if (t.from == from && t.op == op) return &t;
  return nullptr;
}

std::string StreamState::to_string() const {
  switch (kind) {
    case Kind::Connecting: return "StreamState::Connecting";
    case Kind::Establish: return "StreamState::Establish(" + std::to_string(remote_timestamp) + ")";
    case Kind::Closing: return "StreamState::Closing";
    case Kind::Closed: return "StreamState::Closed";
  }
  return "StreamState::Closed";
}

// ---- creation and accessors ----

StreamContainerPtr StreamContainer::create(std::weak_ptr<StreamHost> host,
                                           std::shared_ptr<tunnel::TunnelContainer> tunnel, uint16_t port,
                                           IncreaseId local_id, TempSeq sequence) {
  return StreamContainerPtr(new StreamContainer(std::move(host), std::move(tunnel), port, local_id, sequence));
}

StreamContainer::StreamContainer(std::weak_ptr<StreamHost> host, std::shared_ptr<tunnel::TunnelContainer> tunnel,
                                 uint16_t port, IncreaseId local_id, TempSeq sequence)
    : host_(std::move(host)), port_(port), local_id_(local_id), sequence_(sequence), remote_(tunnel->remote()) {
  if (auto h = host_.lock()) local_text_ = h->local_device_id().to_string();
  state_ = InitialState{std::move(tunnel)};
}

StreamContainer::~StreamContainer() = default;

std::string StreamContainer::to_string() const {
  return "StreamContainer {sequence:" + sequence_.debug_string() + ", local:" + local_text_ +
         ", remote:" + remote_.to_string() + ", port:" + std::to_string(port_) + ", id:" + local_id_.to_string() +
         " }";
}

std::shared_ptr<tunnel::TunnelContainer> StreamContainer::tunnel() const {
  std::shared_lock l(mu_);
  return std::visit(quil_base::base::Overloaded{
                        [](const ClosedState&) -> std::shared_ptr<tunnel::TunnelContainer> { return nullptr; },
                        [](const auto& s) -> std::shared_ptr<tunnel::TunnelContainer> { return s.tunnel; },
                    },
                    state_);
}

StreamPhase StreamContainer::phase() const {
  std::shared_lock l(mu_);
  return phase_of(state_);
}

bool StreamContainer::gone_to_remote() const {
  std::shared_lock l(mu_);
  const auto* c = std::get_if<ClosedState>(&state_);
  return c && c->broken;
}

StreamState StreamContainer::state() const {
  std::shared_lock l(mu_);
  switch (phase_of(state_)) {
    case StreamPhase::Initial:  // not reached by users; reads as connecting
    case StreamPhase::Connecting:
    case StreamPhase::Accepting: return {StreamState::Kind::Connecting, 0};
    case StreamPhase::Establish:
      return {StreamState::Kind::Establish, std::get<EstablishState>(state_).remote_timestamp};
    case StreamPhase::Closing: return {StreamState::Kind::Closing, 0};
    case StreamPhase::Closed: return {StreamState::Kind::Closed, 0};
  }
  return {StreamState::Kind::Closed, 0};
}

std::optional<AcceptingBuilder> StreamContainer::accept_builder() const {
  std::shared_lock l(mu_);
  if (auto* a = std::get_if<AcceptingState>(&state_)) return a->builder;
  return std::nullopt;
}

std::optional<std::string_view> StreamContainer::connector_kind() const {
  std::shared_lock l(mu_);
  if (auto* c = std::get_if<ConnectingState>(&state_)) return connector_name(c->connector);
  return std::nullopt;
}

std::shared_ptr<StreamProvider> StreamContainer::provider() const {
  std::shared_lock l(mu_);
  if (auto* e = std::get_if<EstablishState>(&state_)) return e->provider->clone_as_provider();
  return nullptr;
}

uint64_t StreamContainer::now() const { return quil_base::async::mono_now_us(); }

Device StreamContainer::local_device() const {
  if (auto h = host_.lock()) return h->local_device();
  return Device{};
}

// ---- transitions ----

void StreamContainer::move_locked(StreamStateImpl next, StreamOp op, std::string_view arg) {
  const auto from = phase_of(state_);
  const auto* row = find_transition(from, op);
  if (!row || row->to != phase_of(next))
    quil_base::panic(to_string() + " " + std::string(stream::to_string(op)) + " from " +
                     std::string(stream::to_string(from)) + " to " + std::string(stream::to_string(phase_of(next))) +
                     " is not a stream transition");
  if (!row->log.empty()) QLOG_INFO("{}{}", to_string(), fmt::format(fmt::runtime(row->log), arg));
  state_ = std::move(next);
}

Result<void> StreamContainer::enter_connecting(std::vector<uint8_t> question) {
  ConnectingState next;
  next.start_at = now();
  next.question = std::move(question);
  std::unique_lock l(mu_);
  // The stack may have closed the stream before its connect began.
  auto* initial = std::get_if<InitialState>(&state_);
  if (!initial) return quil_base::err(ErrorCode::ErrorState, "stream not initial");
  next.tunnel = initial->tunnel;
  move_locked(std::move(next), StreamOp::Connect);
  return {};
}

Result<void> StreamContainer::set_connector(ConnectorState connector) {
  std::unique_lock l(mu_);
  auto* c = std::get_if<ConnectingState>(&state_);
  // Closed meanwhile (a cancel, the stack closing): nothing to connect any more.
  if (!c) return err(ErrorCode::ErrorState, "stream not connecting");
  if (!std::holds_alternative<ConnectorNone>(c->connector))
    return err(ErrorCode::ErrorState, "stream connector exists");
  c->connector = std::move(connector);
  c->start_at = now();
  return {};
}

std::optional<IncreaseId> StreamContainer::accepted_remote_id() const {
  std::shared_lock l(mu_);
  return accepted_remote_id_;
}

std::optional<IncreaseId> StreamContainer::established_remote_id() const {
  std::shared_ptr<StreamProvider> provider;
  {
    std::shared_lock l(mu_);
    if (const auto* e = std::get_if<EstablishState>(&state_)) provider = e->provider;
  }
  // The provider is asked outside the state lock.
  if (!provider) return std::nullopt;
  const IncreaseId id = provider->remote_id();
  if (id == IncreaseId(0)) return std::nullopt;  // a TCP stream
  return id;
}

void StreamContainer::accept(IncreaseId remote_id) { accept(remote_id, make_accepting_builder); }

void StreamContainer::accept(IncreaseId remote_id, const AcceptBuilderFactory& make) {
  auto self = shared_from_this();
  std::unique_lock l(mu_);
  auto* initial = std::get_if<InitialState>(&state_);
  if (!initial) quil_base::panic(to_string() + " accept: not initial");
  AcceptingState next;
  next.tunnel = initial->tunnel;
  next.remote_id = remote_id;
  accepted_remote_id_ = remote_id;
  // Made under the write lock: a task the builder starts sees Accepting once it runs.
  next.builder = make(self, next.tunnel);
  move_locked(std::move(next), StreamOp::Accept, remote_id.to_string());
  if (auto h = host_.lock()) asio::co_spawn(h->executor(), accept_timer(self), asio::detached);
}

Result<void> StreamContainer::cancel_connecting_with(const Error& error) {
  QLOG_WARN("{} cancel connecting with error: {}", to_string(), error.to_string());
  bool was_accepting = false;
  {
    std::unique_lock l(mu_);
    types::WaiterList waiters;
    if (auto* c = std::get_if<ConnectingState>(&state_)) {
      waiters = c->waiters.take();
      struct Dead {
        std::shared_ptr<tunnel::TunnelContainer> tunnel;
        uint64_t remote_timestamp;
        uint64_t start_at;
      };
      std::optional<Dead> dead = std::visit(
          quil_base::base::Overloaded{
              [&](const ConnectorTcp& t) -> std::optional<Dead> {
                return Dead{c->tunnel, t.remote_timestamp, c->start_at};
              },
              [&](const ConnectorPackage& p) -> std::optional<Dead> {
                return Dead{c->tunnel, p.remote_timestamp, c->start_at};
              },
              [&](const ConnectorReverse& r) -> std::optional<Dead> {
                return Dead{c->tunnel, r.remote_timestamp, c->start_at};
              },
              [](const auto&) -> std::optional<Dead> { return std::nullopt; },
          },
          c->connector);
      move_locked(ClosedState{}, StreamOp::CancelConnecting);
      if (dead && dead->tunnel) {
        QLOG_ERROR("{} mark tunnel dead", to_string());
        (void)dead->tunnel->mark_dead(dead->remote_timestamp, dead->start_at);
      }
    } else if (auto* a = std::get_if<AcceptingState>(&state_)) {
      waiters = a->waiters.take();
      move_locked(ClosedState{}, StreamOp::CancelConnecting);
      was_accepting = true;
    } else {
      return err(ErrorCode::ErrorState, "stream not connecting");
    }
    waiters.wake();
  }
  // An accepting stream is registered by the manager, which has no other moment to
  // drop it: it leaves with reserve, so late first packages still meet it Closed.
  if (was_accepting) remove_from_manager(true);
  return {};
}

void StreamContainer::break_with_error(const Error& error, bool reserve, bool mark_tunnel_dead) {
  QLOG_ERROR("{} break with err {}", to_string(), error.to_string());
  struct Dead {
    std::shared_ptr<tunnel::TunnelContainer> tunnel;
    uint64_t remote_timestamp;
    uint64_t established_at;
  };
  std::optional<Dead> dead;
  std::shared_ptr<StreamProvider> released;
  {
    std::unique_lock l(mu_);
    if (auto* e = std::get_if<EstablishState>(&state_)) {
      if (mark_tunnel_dead) dead = Dead{e->tunnel, e->remote_timestamp, e->established_at};
      released = std::move(e->provider);
      move_locked(ClosedState{}, StreamOp::BreakWithError);
      const IoErrorKind kind = error.code() == ErrorCode::Timeout ? IoErrorKind::TimedOut : IoErrorKind::BrokenPipe;
      if (auto* c = std::get_if<ClosedState>(&state_)) c->broken = io_failure(kind, error.msg());
    }
  }
  if (released) keep_late_handler(released);
  released.reset();
  if (dead && dead->tunnel) {
    QLOG_DEBUG("{} mark tunnel dead for break", to_string());
    (void)dead->tunnel->mark_dead(dead->remote_timestamp, dead->established_at);
  }
  remove_from_manager(reserve);
}

void StreamContainer::on_closed(bool reserve) {
  StreamStateImpl old;
  {
    std::unique_lock l(mu_);
    old = std::exchange(state_, StreamStateImpl{ClosedState{}});
    // The row check of the table, on the state that was left.
    if (!find_transition(phase_of(old), StreamOp::OnClosed)) quil_base::panic("on_closed row missing");
  }
  if (auto* e = std::get_if<EstablishState>(&old); e && e->provider) keep_late_handler(e->provider);
  // The old payload (a provider, waiters) goes without the lock.
  old = ClosedState{};
  remove_from_manager(reserve);
}

void StreamContainer::keep_late_handler(const std::shared_ptr<StreamProvider>& closed) {
  auto late = closed->closed_package_handler();
  if (!late) return;
  std::unique_lock l(mu_);
  if (auto* c = std::get_if<ClosedState>(&state_)) c->late = std::move(late);
}

void StreamContainer::remove_from_manager(bool reserve) {
  auto h = host_.lock();
  if (!h) return;
  if (auto m = h->stream_manager()) m->remove_stream(shared_from_this(), reserve);
}

IoResult<void> StreamContainer::shutdown(ShutdownHow how) {
  QLOG_INFO("{} shutdown", to_string());
  std::shared_ptr<StreamProvider> provider;
  bool closed = false;
  {
    std::shared_lock l(mu_);
    if (auto* e = std::get_if<EstablishState>(&state_))
      provider = e->provider->clone_as_provider();
    else
      closed = std::holds_alternative<ClosedState>(state_);
  }
  if (provider) return provider->shutdown(how, shared_from_this());
  if (closed) return {};
  auto f = io_failure(IoErrorKind::Other, std::string(stream_container::kNotSupportShutdown));
  QLOG_ERROR("{} shutdown failed for {}", to_string(), stream::to_string(f));
  return std::unexpected(std::move(f));
}

std::optional<types::Waiter> StreamContainer::establish_waiter(bool& established) {
  std::unique_lock l(mu_);
  established = std::holds_alternative<EstablishState>(state_);
  if (auto* c = std::get_if<ConnectingState>(&state_)) return c->waiters.new_waiter();
  if (auto* a = std::get_if<AcceptingState>(&state_)) return a->waiters.new_waiter();
  return std::nullopt;
}

asio::awaitable<Result<void>> StreamContainer::wait_establish() {
  bool established = false;
  auto waiter = establish_waiter(established);
  if (!waiter) {
    if (established) co_return Result<void>{};
    QLOG_WARN("{} wait establish failed, neither StreamStateImpl::Connecting nor StreamStateImpl::Establish",
              to_string());
    co_return err(ErrorCode::ErrorState, "stream not established");
  }
  co_await waiter->wait();
  auto s = state();
  if (s.kind == StreamState::Kind::Establish) co_return Result<void>{};
  QLOG_ERROR("{} wait establish failed, for stream state not establish,state={}", to_string(), s.to_string());
  co_return err(ErrorCode::ErrorState, "stream not established");
}

asio::awaitable<bool> StreamContainer::wait_settled() {
  bool established = false;
  auto waiter = establish_waiter(established);
  if (!waiter) co_return established;
  co_await waiter->wait();
  co_return state().kind == StreamState::Kind::Establish;
}

asio::awaitable<Result<void>> StreamContainer::confirm(std::vector<uint8_t> answer) {
  std::function<Result<void>(std::span<const uint8_t>)> confirm_fn;
  {
    std::shared_lock l(mu_);
    if (auto* a = std::get_if<AcceptingState>(&state_)) confirm_fn = a->builder.confirm;
  }
  Result<void> r = confirm_fn ? confirm_fn(answer) : err(ErrorCode::ErrorState, "confirm on error state");
  if (!r) {
    QLOG_ERROR("{} confirm failed for {}", to_string(), r.error().to_string());
    co_return r;
  }
  confirmed_.store(true, std::memory_order_release);
  QLOG_INFO("{} confirmed", to_string());
  // A guard released while the confirm ran left the stream to its outcome.
  co_return co_await wait_establish();
}

Result<void> StreamContainer::install_provider(std::shared_ptr<StreamProvider> provider, uint64_t remote_timestamp,
                                               std::optional<std::vector<uint8_t>> answer) {
  auto self = shared_from_this();
  types::WaiterList waiters;
  {
    std::unique_lock l(mu_);
    EstablishState next{provider, now(), remote_timestamp, nullptr};
    if (auto* a = std::get_if<AcceptingState>(&state_)) {
      waiters = a->waiters.take();
      next.tunnel = a->tunnel;
      move_locked(std::move(next), StreamOp::EstablishWith, provider->to_string());
    } else if (auto* c = std::get_if<ConnectingState>(&state_)) {
      waiters = c->waiters.take();
      next.tunnel = c->tunnel;
      move_locked(std::move(next), StreamOp::EstablishWith, provider->to_string());
      if (answer && !answer->empty()) {
        std::unique_lock al(answer_mu_);
        answer_ = std::move(*answer);
      }
    } else {
      auto e = Error(ErrorCode::ErrorState, "stream not connecting");
      QLOG_ERROR("{} try establish failed for {}", to_string(), e.to_string());
      return std::unexpected(std::move(e));
    }
    provider->start(self);
    waiters.wake();
  }
  // The last guard went before the stream was established: close it now.
  if (released_.load(std::memory_order_acquire)) {
    QLOG_DEBUG("{} established after its last guard went, shutting down", to_string());
    (void)shutdown(ShutdownHow::Both);
  }
  return {};
}

asio::awaitable<void> StreamContainer::accept_timer(std::weak_ptr<StreamContainer> weak) {
  std::chrono::milliseconds limit{};
  {
    auto stream = weak.lock();
    auto host = stream ? stream->stack() : nullptr;
    if (!host) co_return;
    limit = host->config().stream_connect_timeout;
  }
  // The timer holds the stream weakly: a stream nobody holds any more has no timer to
  // serve, and a stopped runtime frees the sleep with it.
  auto sleep = quil_base::async::sleep_for(limit);
  if (!co_await std::move(sleep)) co_return;
  auto stream = weak.lock();
  if (!stream || stream->phase() != StreamPhase::Accepting) co_return;
  (void)stream->cancel_connecting_with(Error(ErrorCode::Timeout, "future has timed out"));
}

void StreamContainer::on_guard_released() {
  QLOG_DEBUG("{} droped and will closed", to_string());
  released_.store(true, std::memory_order_release);
  bool cancel = false;
  {
    std::shared_lock l(mu_);
    // Nobody confirmed this accepting stream and nobody can now: cancel it instead of
    // leaving it to answer its caller.
    cancel = std::holds_alternative<AcceptingState>(state_) && !confirmed_.load(std::memory_order_acquire);
  }
  if (cancel) {
    (void)cancel_connecting_with(Error(ErrorCode::ErrorState, "stream released before confirm"));
    return;
  }
  (void)shutdown(ShutdownHow::Both);
}

// ---- first packages ----

std::optional<SessionData> StreamContainer::syn_session_data() const {
  std::shared_lock l(mu_);
  auto* c = std::get_if<ConnectingState>(&state_);
  if (!c) {
    if (std::holds_alternative<AcceptingState>(state_)) QLOG_ERROR("{} syn session data on accepting stream", to_string());
    return std::nullopt;
  }
  SessionData pkg;
  pkg.session_id = local_id_;
  pkg.send_time = quil_base::base::time::node_time_now();
  pkg.syn_info = protocol::SessionSynInfo{sequence_, local_id_, port_};
  pkg.payload.data = c->question;
  pkg.flags = SessionData::kSyn;
  return pkg;
}

std::optional<SessionData> StreamContainer::syn_ack_session_data(std::span<const uint8_t> answer) const {
  std::shared_lock l(mu_);
  auto* a = std::get_if<AcceptingState>(&state_);
  if (!a) {
    if (std::holds_alternative<ConnectingState>(state_))
      QLOG_ERROR("{} syn ack session data on connecting stream", to_string());
    return std::nullopt;
  }
  SessionData pkg;
  pkg.session_id = a->remote_id;
  pkg.send_time = quil_base::base::time::node_time_now();
  pkg.syn_info = protocol::SessionSynInfo{sequence_, local_id_, 0};
  pkg.to_session_id = a->remote_id;
  pkg.payload.data.assign(answer.begin(), answer.end());
  pkg.flags = SessionData::kSyn | SessionData::kAck;
  return pkg;
}

std::optional<TcpSynConnection> StreamContainer::syn_tcp_connection() const {
  std::vector<uint8_t> question;
  {
    std::shared_lock l(mu_);
    auto* c = std::get_if<ConnectingState>(&state_);
    if (!c) return std::nullopt;
    question = c->question;
  }
  auto device = protocol::SharedDevice::make(local_device());
  if (!device) {
    QLOG_ERROR("{} syn tcp connection without local device: {}", to_string(), device.error().to_string());
    return std::nullopt;
  }
  return TcpSynConnection{sequence_, 0, port_, local_id_, remote_, std::move(*device), std::nullopt,
                          protocol::TailedOwnedData{std::move(question)}};
}

std::optional<TcpAckConnection> StreamContainer::ack_tcp_connection(std::span<const uint8_t> answer) const {
  IncreaseId remote_id;
  {
    std::shared_lock l(mu_);
    auto* a = std::get_if<AcceptingState>(&state_);
    if (!a) return std::nullopt;
    remote_id = a->remote_id;
  }
  auto device = protocol::SharedDevice::make(local_device());
  if (!device) {
    QLOG_ERROR("{} ack tcp connection without local device: {}", to_string(), device.error().to_string());
    return std::nullopt;
  }
  return TcpAckConnection{sequence_, remote_id, 0, std::move(*device),
                          protocol::TailedOwnedData{std::vector<uint8_t>(answer.begin(), answer.end())}};
}

// ---- package handlers ----

Result<OnPackageResult> StreamContainer::on_session_data(const SessionData& pkg) {
  return *take_session_data(pkg, false);
}

std::optional<Result<OnPackageResult>> StreamContainer::on_session_data_unless_gone(const SessionData& pkg) {
  return take_session_data(pkg, true);
}

std::optional<Result<OnPackageResult>> StreamContainer::take_session_data(const SessionData& pkg, bool unless_gone) {
  const bool has_syn = pkg.syn_info.has_value();
  const bool is_ack = (pkg.flags & SessionData::kAck) != 0;
  if (has_syn)
    QLOG_DEBUG("{} on package {}", to_string(), pkg.to_string());
  else
    QLOG_TRACE("{} on package {}", to_string(), pkg.to_string());

  std::shared_ptr<SessionDataHandler> handler;
  {
    std::shared_lock l(mu_);
    if (unless_gone && !(pkg.flags & SessionData::kReset))
      if (const auto* c = std::get_if<ClosedState>(&state_); c && c->broken) return std::nullopt;
    if (has_syn && !is_ack) {
      // A SYN: only an accepting stream takes it, through its builder, under the lock.
      if (auto* a = std::get_if<AcceptingState>(&state_); a && a->builder.on_session_data)
        return a->builder.on_session_data->on_package(pkg, nullptr);
      return err(ErrorCode::ErrorState, "syn session data on error state");
    }
    if (has_syn) {
      if (auto* c = std::get_if<ConnectingState>(&state_)) {
        if (auto* p = std::get_if<ConnectorPackage>(&c->connector))
          handler = p->action;
        else if (auto* b = std::get_if<ConnectorBuilder>(&c->connector))
          handler = b->on_session_data;
        // No other connector expects a SYN-ACK: refused like any misplaced one.
        if (!handler) return err(ErrorCode::ErrorState, "syn ack session data on error state");
      } else if (std::holds_alternative<AcceptingState>(state_)) {
        return err(ErrorCode::ErrorState, "syn ack session data on error state");
      } else if (auto* e = std::get_if<EstablishState>(&state_)) {
        handler = e->provider->clone_as_package_handler();
        if (!handler) return err(ErrorCode::InternalError, "clone handler failed");
      } else {
        return err(ErrorCode::ErrorState, "syn session data on error state");
      }
    } else {
      if (auto* a = std::get_if<AcceptingState>(&state_))
        handler = a->builder.on_session_data;
      else if (auto* e = std::get_if<EstablishState>(&state_))
        handler = e->provider->clone_as_package_handler();
      else if (auto* c = std::get_if<ClosedState>(&state_))
        // A closed package stream still answers a resent FIN or late data, so the
        // remote's close can end while the manager retains the stream.
        handler = c->late;
      if (!handler) return OnPackageResult::Handled;
    }
  }
  return handler->on_package(pkg, nullptr);
}

Result<OnPackageResult> StreamContainer::on_tcp_syn_connection(
    const TcpSynConnection& pkg, const std::shared_ptr<interface::AcceptInterface>& iface) {
  QLOG_DEBUG("{} on package {} from {}", to_string(), pkg.to_string(), iface ? iface->to_string() : "none");
  if (!iface) return err(ErrorCode::InvalidInput, "tcp syn connection without interface");
  std::shared_lock l(mu_);
  if (auto* a = std::get_if<AcceptingState>(&state_); a && a->builder.on_tcp_syn)
    return a->builder.on_tcp_syn->on_package(pkg, iface);
  return err(ErrorCode::ErrorState, "tcp syn connection on error state");
}

Result<OnPackageResult> StreamContainer::on_reverse_tcp_syn_connection(const TcpSynConnection& pkg) {
  QLOG_DEBUG("{} on package {}", to_string(), pkg.to_string());
  std::shared_lock l(mu_);
  if (auto* a = std::get_if<AcceptingState>(&state_); a && a->builder.on_tcp_syn)
    return a->builder.on_tcp_syn->on_package(pkg, nullptr);
  return err(ErrorCode::ErrorState, "tcp syn connection on error state");
}

Result<OnPackageResult> StreamContainer::on_tcp_ack_connection(
    const TcpAckConnection& pkg, const std::shared_ptr<interface::AcceptInterface>& iface) {
  QLOG_DEBUG("{} on package {} from {}", to_string(), pkg.to_string(), iface ? iface->to_string() : "none");
  if (!iface) return err(ErrorCode::InvalidInput, "tcp ack connection without interface");
  std::shared_ptr<TcpAckHandler> handler;
  {
    std::shared_lock l(mu_);
    if (auto* c = std::get_if<ConnectingState>(&state_)) {
      if (auto* b = std::get_if<ConnectorBuilder>(&c->connector)) {
        handler = b->on_tcp_ack;
      } else if (auto* r = std::get_if<ConnectorReverse>(&c->connector)) {
        if (r->local == iface->local())
          handler = r->action;
        else
          QLOG_DEBUG("{} ignore incoming stream {} for local is {}", to_string(), iface->to_string(),
                     r->local.to_string());
      }
    }
  }
  Result<OnPackageResult> r = handler ? handler->on_package(pkg, iface)
                                      : Result<OnPackageResult>(err(ErrorCode::ErrorState,
                                                                    "tcp ack connection on error state"));
  if (r) return r;
  if (auto h = host_.lock())
    asio::co_spawn(h->executor(), refuse_tcp_connection(shared_from_this(), iface), asio::detached);
  return r;
}

asio::awaitable<void> StreamContainer::refuse_tcp_connection(StreamContainerPtr stream,
                                                             std::shared_ptr<interface::AcceptInterface> iface) {
  protocol::TcpAckAckConnection ack{stream->sequence(), 1};
  auto out = interface::PackageInterface::from(*iface);
  std::vector<protocol::DynamicPackage> packages;
  packages.push_back(protocol::DynamicPackage::from(ack));
  auto sent = co_await out->send_package(std::move(packages));
  if (sent) {
    QLOG_DEBUG("{} confirm {} with refuse tcp connection ", stream->to_string(), iface->to_string());
    co_return;
  }
  QLOG_WARN("{} confirm {} with tcp ack ack connection failed for {}", stream->to_string(), iface->to_string(),
            sent.error().to_string());
  auto container = stream->tunnel();
  if (!container) co_return;
  auto pair = tunnel::EndpointPair::make(iface->local(), Endpoint::default_tcp(iface->local()));
  if (!pair) co_return;
  auto created = container->create_tunnel(*pair, tunnel::ProxyType::none());
  if (!created) co_return;
  auto& t = created->first;
  t->mark_dead(t->state());
}

// ---- byte operations ----

bool StreamContainer::has_answer() const {
  std::shared_lock l(answer_mu_);
  return answer_.has_value() && !answer_->empty();
}

size_t StreamContainer::read_answer(std::span<uint8_t> buf) {
  {
    std::shared_lock l(answer_mu_);
    if (!answer_ || answer_->empty()) return 0;
  }
  std::unique_lock l(answer_mu_);
  if (!answer_ || answer_->empty()) return 0;
  size_t n = std::min(buf.size(), answer_->size());
  std::copy_n(answer_->begin(), n, buf.begin());
  if (n < answer_->size())
    answer_->erase(answer_->begin(), answer_->begin() + std::ptrdiff_t(n));
  else
    answer_.reset();
  return n;
}

void StreamContainer::spawn_establish_wait(Waker waker) {
  auto h = host_.lock();
  if (!h) {
    // No stack: nothing will change the state; let the caller look again.
    waker();
    return;
  }
  auto task = [](StreamContainerPtr s, Waker w) -> asio::awaitable<void> {
    auto op = s->wait_establish();
    (void)co_await std::move(op);
    w();
  };
  asio::co_spawn(h->executor(), task(shared_from_this(), std::move(waker)), asio::detached);
}

IoResult<size_t> StreamContainer::read_after_close() const {
  std::shared_lock l(mu_);
  if (const auto* c = std::get_if<ClosedState>(&state_); c && c->broken) return std::unexpected(*c->broken);
  return IoResult<size_t>(0);
}

Poll<size_t> StreamContainer::poll_read(const Waker& waker, std::span<uint8_t> buf) {
  QLOG_DEBUG("{} poll read {} bytes", to_string(), buf.size());
  if (size_t n = read_answer(buf); n > 0) return IoResult<size_t>(n);
  std::shared_ptr<StreamProvider> provider;
  {
    std::shared_lock l(mu_);
    switch (phase_of(state_)) {
      case StreamPhase::Initial:
      case StreamPhase::Connecting:
      case StreamPhase::Accepting:
        l.unlock();
        spawn_establish_wait(waker);
        return std::nullopt;
      case StreamPhase::Establish: provider = std::get<EstablishState>(state_).provider->clone_as_provider(); break;
      case StreamPhase::Closing:
      case StreamPhase::Closed:
        l.unlock();
        return read_after_close();
    }
  }
  if (size_t n = read_answer(buf); n > 0) return IoResult<size_t>(n);
  return provider->read(waker, buf);
}

namespace stream_container {
namespace {
// The common part of poll_write and poll_flush.
template <class T, class Call>
Poll<T> poll_established(StreamContainer& self, std::shared_mutex& mu, const StreamStateImpl& state,
                         const Waker& waker, std::string_view guard_text, std::string_view error_suffix,
                         const std::function<void(Waker)>& wait, Call call) {
  std::shared_ptr<StreamProvider> provider;
  Poll<T> out;
  {
    std::shared_lock l(mu);
    switch (phase_of(state)) {
      case StreamPhase::Initial:
      case StreamPhase::Connecting:
      case StreamPhase::Accepting:
        QLOG_TRACE("{} poll-write in initial/connecting.", self.to_string());
        l.unlock();
        wait(waker);
        return std::nullopt;
      case StreamPhase::Establish: provider = std::get<EstablishState>(state).provider->clone_as_provider(); break;
      case StreamPhase::Closing:
      case StreamPhase::Closed: {
        std::string text = self.to_string() + " poll-write in close.";
        QLOG_ERROR("{}", text);
        out = IoResult<T>(std::unexpected(io_failure(IoErrorKind::NotConnected, std::move(text))));
        break;
      }
    }
  }
  if (provider) out = call(*provider);
  if (out && !out->has_value())
    QLOG_ERROR("{}{}{}", guard_text.empty() ? self.to_string() : std::string(guard_text), error_suffix,
               to_string(out->error()));
  return out;
}
}  // namespace
}  // namespace stream_container

Poll<size_t> StreamContainer::poll_write(const Waker& waker, std::span<const uint8_t> buf,
                                         std::string_view guard_text) {
  QLOG_DEBUG("{} poll write {} bytes", to_string(), buf.size());
  return stream_container::poll_established<size_t>(
      *this, mu_, state_, waker, guard_text, " poll_write error: ", [this](Waker w) { spawn_establish_wait(std::move(w)); },
      [&](StreamProvider& p) { return p.write(waker, buf); });
}

Poll<void> StreamContainer::poll_flush(const Waker& waker, std::string_view guard_text) {
  QLOG_DEBUG("{} poll flush", to_string());
  return stream_container::poll_established<void>(
      *this, mu_, state_, waker, guard_text, " poll_flush error: ", [this](Waker w) { spawn_establish_wait(std::move(w)); },
      [&](StreamProvider& p) { return p.flush(waker); });
}

Poll<size_t> StreamContainer::readable(const Waker& waker) {
  std::shared_ptr<StreamProvider> provider;
  {
    std::shared_lock l(mu_);
    if (auto* e = std::get_if<EstablishState>(&state_)) provider = e->provider->clone_as_provider();
  }
  if (!provider) return IoResult<size_t>(std::unexpected(io_failure(IoErrorKind::NotConnected, "not establish")));
  return provider->readable(waker);
}

}  // namespace quil_zav::stream
