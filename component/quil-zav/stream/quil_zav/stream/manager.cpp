#include "quil_zav/stream/manager.h"

#include <fmt/format.h>

#include "quil_base/async/recv_batch.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/protocol/shared_device.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/tunnel/container.h"

namespace quil_zav::stream {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::manager";
using quil_base::ErrorCode;
using quil_base::err;

}  // namespace

namespace stream_manager {
namespace {

constexpr std::string_view kNotFound = "stream of id not found";

// Enough draws to step over every id a stack can hold live or reserved.
constexpr int kMaxIdDraws = 1 << 20;

// The stream the last package of the receive batch open on this thread was found for:
// the packages of a batch mostly belong to one stream, and the next one of it goes there
// without the registry looked up again. (A stream the registry lets go meanwhile takes
// the rest of the batch, as it would have had those packages come a moment earlier.)
// Held until the batch ends, whose end lets go of it: the packages after the first take
// no reference to it.
struct BatchStream {
  const void* manager = nullptr;
  uint64_t batch = 0;
  IncreaseId id;
  std::optional<DeviceId> remote;
  std::shared_ptr<StreamContainer> stream;
};

BatchStream& batch_stream() {
  thread_local BatchStream s;
  return s;
}
}  // namespace
}  // namespace stream_manager

std::string RemoteSequence::to_string() const {
  return fmt::format("{{remote:{}, sequence:{}}}", remote.to_string(), sequence.debug_string());
}

protocol::SessionData no_stream_reset(const protocol::SessionData& pkg) {
  protocol::SessionData reset;
  reset.session_id = IncreaseId(0);
  reset.send_time = quil_base::base::time::node_time_now();
  reset.to_session_id = pkg.session_id;
  reset.flags = protocol::SessionData::kReset;
  return reset;
}

// ---- creation ----

StreamManager::StreamManager(std::weak_ptr<StreamHost> host)
    : host_(std::move(host)),
      reserved_{ReservedCache<IncreaseId, StreamPtr>(std::chrono::milliseconds(60000), 4096),
                ReservedCache<RemoteSequence, StreamPtr>(std::chrono::milliseconds(60000), 4096)} {
  if (auto h = host_.lock()) {
    text_ = fmt::format("StreamManager {{local:{}}}", h->local_device_id().to_string());
    if (auto tunnels = h->tunnel_manager()) log_limit_ = tunnels->log_limit();
    const auto& config = h->config();
    const auto cap = static_cast<size_t>(config.max_reserved_streams);
    reserved_.ids = ReservedCache<IncreaseId, StreamPtr>(config.retain_time, cap);
    reserved_.remotes = ReservedCache<RemoteSequence, StreamPtr>(config.retain_time, cap);
    budget_limit_ = config.recv_buffer_per_remote;
  } else {
    text_ = "StreamManager {local:unknown}";
  }
  if (!log_limit_) log_limit_ = std::make_shared<types::LogLimiter>();
}

std::shared_ptr<StreamManager> StreamManager::create(std::weak_ptr<StreamHost> host) {
  return std::shared_ptr<StreamManager>(new StreamManager(std::move(host)));
}

StreamManager::~StreamManager() = default;

std::string StreamManager::to_string() const { return text_; }

void StreamManager::set_accept_builder_factory(AcceptBuilderFactory make) {
  std::lock_guard l(factory_mu_);
  accept_factory_ = std::move(make);
}

// ---- listeners ----

Result<StreamListenerGuard> StreamManager::listen(uint16_t vport) {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack released");
  std::unique_lock l(listeners_mu_);
  if (listeners_.contains(vport)) {
    Error e(ErrorCode::AlreadyExists, "port is listening");
    QLOG_ERROR("{} listen on {} failed for {}", text_, vport, e.to_string());
    return err(std::move(e));
  }
  auto listener = StreamListener::create(weak_from_this(), vport, static_cast<size_t>(host->config().listen_backlog),
                                         host->executor());
  listeners_.emplace(vport, listener);
  QLOG_INFO("{} listen on {}", text_, vport);
  return StreamListenerGuard(std::move(listener));
}

void StreamManager::remove_listener(const StreamListener& listener) {
  std::shared_ptr<StreamListener> removed;
  {
    std::unique_lock l(listeners_mu_);
    auto it = listeners_.find(listener.vport());
    // A listener that stopped late never unregisters its successor on the vport.
    if (it != listeners_.end() && it->second.get() == &listener) {
      removed = std::move(it->second);
      listeners_.erase(it);
    }
  }
}

// ---- registry ----

IncreaseId StreamManager::new_local_id() const {
  auto host = host_.lock();
  if (!host) return IncreaseId(0);
  auto& gen = host->sequence_generator();
  IncreaseId id = gen.generate();
  for (int i = 0; i < stream_manager::kMaxIdDraws; ++i, id = gen.generate()) {
    if (id.value == 0) continue;
    {
      std::shared_lock l(entries_mu_);
      if (entries_.ids.contains(id)) continue;
      std::lock_guard r(reserved_mu_);
      if (reserved_.ids.contains(id)) continue;
    }
    return id;
  }
  return id;
}

void StreamManager::register_stream(const StreamPtr& stream, std::optional<tunnel::TunnelGuard> tunnel) {
  Live replaced;
  {
    std::unique_lock l(entries_mu_);
    auto& slot = entries_.ids[stream->local_id()];
    replaced = std::exchange(slot, Live{stream, std::move(tunnel)});
  }
}

StreamManager::StreamPtr StreamManager::register_accepted(const StreamPtr& stream,
                                                          std::optional<tunnel::TunnelGuard> tunnel) {
  const RemoteSequence key{stream->remote_device(), stream->sequence()};
  Live replaced;
  std::unique_lock l(entries_mu_);
  if (auto it = entries_.remotes.find(key); it != entries_.remotes.end()) return it->second;
  entries_.remotes[key] = stream;
  replaced = std::exchange(entries_.ids[stream->local_id()], Live{stream, std::move(tunnel)});
  l.unlock();
  return nullptr;
}

StreamManager::StreamPtr StreamManager::lookup_id(IncreaseId id, const DeviceId* remote) const {
  auto belongs = [remote](const StreamPtr& s) { return !remote || s->remote_device() == *remote; };
  std::shared_lock l(entries_mu_);
  if (auto it = entries_.ids.find(id); it != entries_.ids.end()) {
    if (belongs(it->second.stream)) return it->second.stream;
    return nullptr;
  }
  std::lock_guard r(reserved_mu_);
  return reserved_.ids.find(id, belongs).value_or(nullptr);
}

StreamManager::StreamPtr StreamManager::established_with(const DeviceId& remote, IncreaseId remote_id) const {
  // The live streams of the remote, those it connected and those this node connected
  // (only accepted ones are indexed by remote). A reset finds no stream by its id only
  // once the remote's end has gone, so the pass over the registry is rare.
  std::vector<StreamPtr> of_remote;
  {
    std::shared_lock l(entries_mu_);
    for (const auto& [id, live] : entries_.ids)
      if (live.stream->remote_device() == remote) of_remote.push_back(live.stream);
  }
  // Each stream is asked outside the manager's lock.
  for (auto& s : of_remote)
    if (s->established_remote_id() == remote_id) return s;
  return nullptr;
}

StreamContainer* StreamManager::batch_lookup_id(IncreaseId id, const DeviceId& remote, StreamPtr& own) const {
  const uint64_t batch = quil_base::async::RecvBatch::serial();
  if (batch == 0) {
    own = lookup_id(id, &remote);
    return own.get();
  }
  auto& last = stream_manager::batch_stream();
  if (last.batch == batch && last.manager == this && last.id == id && last.remote && *last.remote == remote &&
      last.stream)
    return last.stream.get();
  own = lookup_id(id, &remote);
  if (!own) return nullptr;
  // The first stream a batch keeps has the batch's end let go of it.
  if (last.batch != batch && !quil_base::async::RecvBatch::defer([] {
        auto& kept = stream_manager::batch_stream();
        kept.stream.reset();
        kept.batch = 0;
      }))
    return own.get();
  last.manager = this;
  last.batch = batch;
  last.id = id;
  if (!last.remote || *last.remote != remote) last.remote = remote;
  last.stream = own;
  return own.get();
}

StreamManager::StreamPtr StreamManager::stream_of_id(IncreaseId id) const { return lookup_id(id, nullptr); }

StreamManager::StreamPtr StreamManager::stream_of_remote_sequence(const RemoteSequence& key) const {
  std::shared_lock l(entries_mu_);
  if (auto it = entries_.remotes.find(key); it != entries_.remotes.end()) return it->second;
  std::lock_guard r(reserved_mu_);
  return reserved_.remotes.find(key).value_or(nullptr);
}

StreamManager::StreamPtr StreamManager::stream_for_syn(const RemoteSequence& key, IncreaseId from) {
  auto stream = stream_of_remote_sequence(key);
  if (!stream || stream->phase() != StreamPhase::Closed) return stream;
  const auto accepted = stream->accepted_remote_id();
  if (!accepted || *accepted == from) return stream;
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "stream syn starts a new stream", key.remote.to_string(),
               "{} syn of {} from remote stream {} starts a new stream: {} was accepted from {}", text_,
               key.to_string(), from.to_string(), stream->to_string(), accepted->to_string());
  std::lock_guard r(reserved_mu_);
  if (auto held = reserved_.remotes.find(key); held && *held == stream) reserved_.remotes.erase(key);
  return nullptr;
}

void StreamManager::remove_stream(const StreamPtr& stream, bool reserve) {
  if (!stream) return;
  QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "stream removed", stream->remote_device().to_string(),
               "{} remove from stream manager", stream->to_string());
  const RemoteSequence key{stream->remote_device(), stream->sequence()};
  bool had_id = false;
  bool had_remote = false;
  Live removed;
  {
    std::unique_lock l(entries_mu_);
    // Only this stream's own entries: a duplicate or a connecting stream that shares a
    // key with another never removes that other.
    if (auto it = entries_.ids.find(stream->local_id()); it != entries_.ids.end() && it->second.stream == stream) {
      removed = std::move(it->second);
      entries_.ids.erase(it);
      had_id = true;
    }
    if (auto it = entries_.remotes.find(key); it != entries_.remotes.end() && it->second == stream) {
      entries_.remotes.erase(it);
      had_remote = true;
    }
    // Reserved before the live entry's lock is let go: in between, a new stream could
    // draw the same id and a late package of this one would find no stream at all.
    if (reserve && (had_id || had_remote)) {
      std::lock_guard r(reserved_mu_);
      if (had_id) reserved_.ids.insert(stream->local_id(), stream);
      if (had_remote) reserved_.remotes.insert(key, stream);
    }
  }
  if (reserve && (had_id || had_remote))
    QLOG_LIMITED(*log_limit_, quil_base::log::Level::Info, "stream reserved", stream->remote_device().to_string(),
                 "{} reserved closed in stream manager", stream->to_string());
}

void StreamManager::close() {
  std::map<uint16_t, std::shared_ptr<StreamListener>> listeners;
  {
    std::unique_lock l(listeners_mu_);
    listeners.swap(listeners_);
  }
  for (auto& [vport, listener] : listeners) listener->stop();
  Entries entries;
  {
    std::unique_lock l(entries_mu_);
    std::swap(entries, entries_);
  }
  for (auto& [id, live] : entries.ids) live.stream->on_closed(false);
  for (auto& [key, stream] : entries.remotes) stream->on_closed(false);
  Reserved gone{ReservedCache<IncreaseId, StreamPtr>(std::chrono::milliseconds(0), 0),
                ReservedCache<RemoteSequence, StreamPtr>(std::chrono::milliseconds(0), 0)};
  {
    std::lock_guard r(reserved_mu_);
    std::swap(gone, reserved_);
  }
}

std::shared_ptr<package::RecvBudget> StreamManager::recv_budget(const DeviceId& remote) {
  std::lock_guard l(budgets_mu_);
  if (auto it = budgets_.find(remote); it != budgets_.end()) {
    if (auto b = it->second.lock()) return b;
  }
  // Budgets no stream holds any more go as new ones come.
  std::erase_if(budgets_, [](const auto& e) { return e.second.expired(); });
  auto b = std::make_shared<package::RecvBudget>(budget_limit_);
  budgets_[remote] = b;
  return b;
}

std::shared_ptr<package::FlushGather> StreamManager::flush_gather(const package::FlushGather::RunAfter& run_after) {
  std::lock_guard l(gather_mu_);
  if (!gather_) gather_ = std::make_shared<package::FlushGather>(run_after);
  return gather_;
}

std::string StreamManager::statistic() const { return "StreamCount: " + std::to_string(stream_count()); }

size_t StreamManager::stream_count() const {
  std::shared_lock l(entries_mu_);
  return entries_.ids.size();
}

std::pair<size_t, size_t> StreamManager::reserved_count() const {
  std::lock_guard r(reserved_mu_);
  reserved_.ids.purge();
  reserved_.remotes.purge();
  return {reserved_.ids.size(), reserved_.remotes.size()};
}

// ---- accepting ----

StreamManager::StreamPtr StreamManager::accept_stream(const tunnel::TunnelGuard& container, uint16_t vport,
                                                      TempSeq sequence, IncreaseId remote_id,
                                                      std::vector<uint8_t> question) {
  std::shared_ptr<StreamListener> listener;
  {
    std::shared_lock l(listeners_mu_);
    if (auto it = listeners_.find(vport); it != listeners_.end()) listener = it->second;
  }
  if (!listener) {
    QLOG_DEBUG("{} is not listening {}", text_, vport);
    return nullptr;
  }
  const RemoteSequence key{container->remote(), sequence};
  {
    std::shared_lock l(entries_mu_);
    if (auto it = entries_.remotes.find(key); it != entries_.remotes.end()) return it->second;
  }
  const IncreaseId id = new_local_id();
  auto stream = StreamContainer::create(host_, container.container(), vport, id, sequence);
  AcceptBuilderFactory make;
  {
    std::lock_guard l(factory_mu_);
    make = accept_factory_;
  }
  if (make)
    stream->accept(remote_id, make);
  else
    stream->accept(remote_id);

  StreamPtr existing = register_accepted(stream, container);
  if (existing) {
    (void)stream->cancel_connecting_with(Error(ErrorCode::AlreadyExists, "duplicate accepting stream"));
    return existing;
  }
  listener->push_stream(PreAcceptedStream{StreamGuard::from(stream), std::move(question)});
  return stream;
}

Result<void> StreamManager::fresh_opening(const DeviceId& remote, TempSeq sequence, IncreaseId from, uint64_t time,
                                          const std::string& pkg) {
  const auto verdict = openings_.check(remote, interface::OpeningRecord::Opening{sequence.value, from.value, time});
  if (verdict == interface::OpeningRecord::Verdict::Fresh) return {};
  QLOG_DEBUG("{} refuse {} from {}: opening {}", text_, pkg, remote.to_string(),
             interface::OpeningRecord::text(verdict));
  return err(ErrorCode::InvalidInput, fmt::format("stream opening refused: {}", interface::OpeningRecord::text(verdict)));
}

Result<void> StreamManager::check_tcp_opening(const DeviceId& remote, const protocol::TcpSynConnection& pkg,
                                              uint64_t sent_at) {
  if (stream_of_remote_sequence({remote, pkg.sequence})) return {};
  return fresh_opening(remote, pkg.sequence, pkg.from_session_id,
                       sent_at != 0 ? sent_at : quil_base::base::time::node_time_now(), pkg.to_string());
}

void StreamManager::took_opening(const StreamPtr& stream, IncreaseId from, uint64_t time) {
  if (!stream) return;
  (void)openings_.admit(stream->remote_device(),
                        interface::OpeningRecord::Opening{stream->sequence().value, from.value, time});
}

Result<tunnel::TunnelGuard> StreamManager::container_for_new_stream(
    const std::shared_ptr<tunnel::TunnelContainer>& delivering, const std::string& pkg) const {
  auto host = host_.lock();
  auto tunnels = host ? host->tunnel_manager() : nullptr;
  std::optional<tunnel::TunnelGuard> guard;
  if (tunnels) guard = tunnels->container_of(delivering->remote());
  if (!guard) {
    QLOG_ERROR("{} tunnel released, pkg={}, tunnel={}", text_, pkg, delivering->to_string());
    return err(ErrorCode::NotFound, std::string(stream_manager::kNotFound));
  }
  return std::move(*guard);
}

std::optional<tunnel::StreamSeam::AcceptStream> StreamManager::accept_stream_builder(const DeviceId& remote,
                                                                                      TempSeq sequence) {
  auto stream = stream_of_remote_sequence({remote, sequence});
  if (!stream) return std::nullopt;
  auto accepting = stream->accept_builder();
  if (!accepting || !accepting->builder) return std::nullopt;
  return AcceptStream{accepting->builder, accepting->on_called};
}

// ---- packages ----

namespace stream_manager {
namespace {
Result<void> handled(Result<OnPackageResult> r) {
  if (!r) return err(std::move(r.error()));
  return {};
}
}  // namespace
}  // namespace stream_manager

Result<void> StreamManager::on_session_data(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                            const protocol::SessionData& pkg, const tunnel::DynamicTunnel& via) {
  using protocol::SessionData;
  StreamPtr stream;
  const DeviceId& remote = container->remote();
  if (pkg.syn_info && !(pkg.flags & SessionData::kAck)) {
    QLOG_DEBUG("{} on {} from {}", text_, pkg.to_string(), remote.to_string());
    stream = stream_for_syn({remote, pkg.syn_info->sequence}, pkg.session_id);
    if (!stream) {
      QUIL_TRY_VOID(fresh_opening(remote, pkg.syn_info->sequence, pkg.session_id, pkg.send_time, pkg.to_string()));
      auto guard = container_for_new_stream(container, pkg.to_string());
      if (!guard) return err(std::move(guard.error()));
      stream = accept_stream(*guard, pkg.syn_info->to_vport, pkg.syn_info->sequence, pkg.session_id,
                             pkg.payload.data);
      took_opening(stream, pkg.session_id, pkg.send_time);
    }
  } else if (pkg.syn_info) {
    QLOG_DEBUG("{} on {} from {}", text_, pkg.to_string(), remote.to_string());
    if (pkg.to_session_id) stream = lookup_id(*pkg.to_session_id, &remote);
  } else {
    StreamPtr own;
    // A retained stream that broke has nothing to say to a package of its remote: it is
    // answered as one that is gone, so the remote's end learns that it has no other end.
    if (auto* found = batch_lookup_id(pkg.session_id, remote, own))
      if (auto r = found->on_session_data_unless_gone(pkg)) return stream_manager::handled(std::move(*r));
    // The remote's answer to a package of a stream it has none for (nothing listens on
    // the vport, or its end is gone): a reset without a session id of its own, naming
    // as to_session_id the id the package it answers was sent to. A refused first
    // package carried our stream's own id: the reset refuses that connect now (left
    // alone, the connect would send its first package again and again until its
    // time-out). Any later package carries the id of the remote's end: the reset ends
    // the established stream whose other end that was and the remote no longer has
    // (nothing would ever come from it: an idle stream would otherwise wait as long as
    // the tunnel lives, and one with bytes unacknowledged would break its tunnel).
    if (!stream && (pkg.flags & SessionData::kReset) && pkg.session_id == IncreaseId(0) && pkg.to_session_id) {
      if (auto ours = lookup_id(*pkg.to_session_id, &remote); ours && ours->phase() == StreamPhase::Connecting) {
        QLOG_DEBUG("{} {} refused by {}", text_, ours->to_string(), pkg.to_string());
        (void)ours->cancel_connecting_with(Error(ErrorCode::ConnectionRefused, "stream reset by remote"));
        return {};
      }
      if (auto ours = established_with(remote, *pkg.to_session_id)) {
        QLOG_INFO("{} {} has no other end: {}", text_, ours->to_string(), pkg.to_string());
        ours->break_with_error(Error(ErrorCode::ConnectionReset, "stream reset by remote"), true, false);
        return {};
      }
    }
  }
  if (stream) return stream_manager::handled(stream->on_session_data(pkg));

  QLOG_DEBUG("{} ingore {} for no valid stream", text_, pkg.to_string());
  // Answered through the container; a node whose own tunnel to the remote is gone (its
  // stream went with it) answers on the tunnel the package came by, so the remote's end
  // of the stream learns that it has no other end.
  if (!(pkg.flags & SessionData::kReset) &&
      !container->send_package(protocol::DynamicPackage::from(no_stream_reset(pkg))) && via)
    (void)via->send_answer(protocol::DynamicPackage::from(no_stream_reset(pkg)));
  return err(ErrorCode::NotFound, std::string(stream_manager::kNotFound));
}

Result<void> StreamManager::on_tcp_syn(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                       const protocol::TcpSynConnection& pkg,
                                       std::shared_ptr<interface::AcceptInterface> iface, bool reverse) {
  auto stream = stream_for_syn({container->remote(), pkg.sequence}, pkg.from_session_id);
  if (!stream) {
    // A TcpSynConnection carries no send time of its own: over a connection its first
    // box's time counts; a request carried by a tunnel counts as sent now.
    const uint64_t time =
        iface && iface->sent_at() != 0 ? iface->sent_at() : quil_base::base::time::node_time_now();
    QUIL_TRY_VOID(fresh_opening(container->remote(), pkg.sequence, pkg.from_session_id, time, pkg.to_string()));
    auto guard = container_for_new_stream(container, pkg.to_string());
    if (!guard) return err(std::move(guard.error()));
    stream = accept_stream(*guard, pkg.to_vport, pkg.sequence, pkg.from_session_id, pkg.payload.data);
    if (!stream) return err(ErrorCode::NotFound, std::string(stream_manager::kNotFound));
    took_opening(stream, pkg.from_session_id, time);
  }
  if (reverse) return stream_manager::handled(stream->on_reverse_tcp_syn_connection(pkg));
  return stream_manager::handled(stream->on_tcp_syn_connection(pkg, iface));
}

Result<void> StreamManager::on_tcp_syn_connection(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                                  const protocol::TcpSynConnection& pkg,
                                                  const tunnel::DynamicTunnel&) {
  if (!pkg.reverse_endpoint)
    return err(ErrorCode::InvalidInput, "tcp syn connection should has reverse endpoints");
  return on_tcp_syn(container, pkg, nullptr, true);
}

Result<void> StreamManager::on_tcp_syn_connection(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                                  const protocol::TcpSynConnection& pkg,
                                                  std::shared_ptr<interface::AcceptInterface> iface) {
  if (!iface) return err(ErrorCode::InvalidInput, "no tcp interface");
  return on_tcp_syn(container, pkg, std::move(iface), false);
}

Result<void> StreamManager::on_tcp_ack_connection(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                                  const protocol::TcpAckConnection& pkg,
                                                  std::shared_ptr<interface::AcceptInterface> iface) {
  // Both the delivering container and the connection must be the stream's remote.
  StreamPtr stream;
  if (iface && iface->remote_device_id() == container->remote())
    stream = lookup_id(pkg.to_session_id, &container->remote());
  if (!stream) return err(ErrorCode::NotFound, std::string(stream_manager::kNotFound));
  return stream_manager::handled(stream->on_tcp_ack_connection(pkg, iface));
}

// ---- connecting ----

asio::awaitable<Result<StreamGuard>> StreamManager::connect(uint16_t port, std::vector<uint8_t> question,
                                                            tunnel::builder::BuildTunnelParams params) {
  if (question.size() > kMaxQuestionLen)
    co_return err(ErrorCode::Failed, "question's length large than " + std::to_string(kMaxQuestionLen));
  auto remote = params.remote_id();
  if (!remote) co_return err(std::move(remote.error()));
  QLOG_INFO("{} connect stream to {}:{} with params {}", text_, remote->to_string(), port, params.to_string());

  StreamPtr stream;
  {
    auto host = host_.lock();
    auto tunnels = host ? host->tunnel_manager() : nullptr;
    if (!tunnels) co_return err(ErrorCode::ErrorState, "stack released");
    const IncreaseId id = new_local_id();
    auto guard = tunnels->container_of(*remote);
    if (!guard) {
      quil_base::objects::Device device(params.remote_identity);
      if (params.remote_desc) {
        auto given = quil_base::objects::object_impl::device_id(params.remote_desc->desc);
        if (!given || *given != *remote) co_return err(ErrorCode::InvalidInput, "remote desc of another device");
        device = *params.remote_desc;
      }
      auto shared = protocol::SharedDevice::make(std::move(device));
      if (!shared) co_return err(std::move(shared.error()));
      guard = tunnels->create_container(*shared);
    }
    const TempSeq sequence = (*guard)->sequence().generate();
    stream = StreamContainer::create(host_, guard->container(), port, id, sequence);
    register_stream(stream, std::move(*guard));
  }
  auto op = stream->connect(std::move(question), std::move(params));
  auto r = co_await std::move(op);
  if (r) co_return StreamGuard::from(stream);
  remove_stream(stream, true);
  co_return err(std::move(r.error()));
}

}  // namespace quil_zav::stream
