#pragma once
// `StreamManager`: the stack's registry of streams and listeners. It keeps every live
// stream by its local id (connecting and accepted alike), the accepted ones also by
// (remote device, remote sequence), recently closed ones in two reserved caches so that
// late packages still find them, and one listener per local vport. The tunnel layer
// hands it the packages of streams; it finds the stream a package belongs to (only a
// stream of the delivering container's remote counts), creates an accepting stream when
// a first package reaches a listened vport, and answers a session package that finds no
// stream with a reset.
//
// A stream opening reaches a listener once. The first package of a stream that no live
// or reserved stream holds (a SYN, over a tunnel or through an SN; a TcpSynConnection,
// on a connection or as a reverse request) opens a stream only when it is fresh for its
// remote by the rule of `interface::OpeningRecord`: its sequence and its sender's
// session id not taken before, its send time (a SYN's own; over a connection the time
// of the connection's first box; a reverse request counts as sent now) within the
// window and above what the record let go for the remote. A closed stream leaves the
// registry, and the reserved caches keep it a minute at most; the record keeps its
// opening for as long as a copy of it could be fresh. A remote's new stream has a
// sequence, or a session id, of its own, so a peer that opens many streams, reconnects,
// or draws again the sequence of a stream closed here is taken. A connection's opening
// is judged before the tunnel layer makes anything for it (`check_tcp_opening`). Shown
// by `TcpReplay.ACapturedStreamConnectionReplayedAfterTheSenderLeftOpensNothing` and
// `ManagerRouting.AStreamOpeningReachesTheListenerOnce` (stream tests).
//
// Locks: listeners, then entries, then reserved; each held only for map operations,
// never while a stream, listener or container is called. The opening record's is a
// leaf.
#include <chrono>
#include <compare>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/interface/opening_record.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/guard.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/package/flush_gather.h"
#include "quil_zav/stream/package/recv_queue.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/types.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {
class TunnelContainer;
}

namespace quil_zav::stream {

using quil_base::Error;
using quil_base::Result;
using quil_base::objects::DeviceId;

class StreamListener;       // stream/listener.h
class StreamListenerGuard;  // stream/listener.h

// The longest question a connect may carry.
inline constexpr size_t kMaxQuestionLen = 25600;

// The key of an accepted stream: the remote device and the sequence its connecting side
// chose. Ordered by the device id's bytes, then by the sequence.
struct RemoteSequence {
  DeviceId remote;
  TempSeq sequence;
  friend auto operator<=>(const RemoteSequence& a, const RemoteSequence& b) {
    if (auto c = a.remote <=> b.remote; c != 0) return c;
    return a.sequence <=> b.sequence;
  }
  friend bool operator==(const RemoteSequence&, const RemoteSequence&) = default;
  // "{remote:<id>, sequence:TempSeq(n)}"
  std::string to_string() const;
};

// A cache of closed streams with a time to live and a capacity, in least-recently-used
// order. An entry lives until `ttl` has passed since it was inserted or last found;
// expired entries are purged at every insert and lookup; an insert beyond `cap` drops
// the least recently used entry. Time is the project's monotonic clock. Not locked:
// its owner locks it.
template <class K, class V>
class ReservedCache {
 public:
  ReservedCache(std::chrono::nanoseconds ttl, size_t cap) : ttl_(ttl), cap_(cap) {}

  void insert(const K& key, V value) {
    const auto now = quil_base::async::mono_now();
    purge(now);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (cap_ == 0) return;
    while (index_.size() >= cap_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{key, std::move(value), now});
    index_.emplace(key, std::prev(order_.end()));
  }
  // A hit moves to the most recently used end and its time is renewed. A hit that
  // `accept` refuses counts as a miss and is not renewed.
  template <class Pred>
  std::optional<V> find(const K& key, Pred accept) {
    const auto now = quil_base::async::mono_now();
    purge(now);
    auto it = index_.find(key);
    if (it == index_.end() || !accept(it->second->value)) return std::nullopt;
    it->second->at = now;
    order_.splice(order_.end(), order_, it->second);
    return it->second->value;
  }
  std::optional<V> find(const K& key) {
    return find(key, [](const V&) { return true; });
  }
  // Whether a live entry holds `key`; neither renews nor purges.
  bool contains(const K& key) const {
    auto it = index_.find(key);
    return it != index_.end() && quil_base::async::mono_now() - it->second->at < ttl_;
  }
  // Drops the entry of `key`, if any.
  void erase(const K& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }
  // Drops the expired entries.
  void purge() { purge(quil_base::async::mono_now()); }
  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    K key;
    V value;
    quil_base::async::MonoTime at;
  };
  void purge(quil_base::async::MonoTime now) {
    while (!order_.empty() && now - order_.front().at >= ttl_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }
  std::chrono::nanoseconds ttl_;
  size_t cap_;
  std::list<Entry> order_;
  std::map<K, typename std::list<Entry>::iterator> index_;
};

class StreamManager : public tunnel::StreamSeam, public std::enable_shared_from_this<StreamManager> {
 public:
  using StreamPtr = StreamContainerPtr;

  // Empty maps and caches; the retain time and the reserved caches' cap are read from
  // the host's stream config now.
  static std::shared_ptr<StreamManager> create(std::weak_ptr<StreamHost> host);
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;
  ~StreamManager() override;

  // ---- StreamSeam: packages from the tunnel layer ----
  // A SYN (syn_info, no Ack) finds its stream by (remote, sequence) or creates an
  // accepting one; a SYN-ACK by its to_session_id; data by its session_id. Without a
  // stream NotFound "stream of id not found", answered with a reset unless it is one.
  Result<void> on_session_data(const std::shared_ptr<tunnel::TunnelContainer>& container,
                               const protocol::SessionData& pkg, const tunnel::DynamicTunnel& via) override;
  // A reverse connect request carried by a tunnel: InvalidInput "tcp syn connection
  // should has reverse endpoints" without endpoints; else as a TcpSynConnection.
  Result<void> on_tcp_syn_connection(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                     const protocol::TcpSynConnection& pkg, const tunnel::DynamicTunnel& via) override;
  // A connection whose first box is a TcpSynConnection: found by (remote, sequence) or a
  // new accepting stream.
  Result<void> on_tcp_syn_connection(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                     const protocol::TcpSynConnection& pkg,
                                     std::shared_ptr<interface::AcceptInterface> iface) override;
  // A connection whose first box answers a stream of this side: found by to_session_id,
  // only when both the container's and the interface's remote are the stream's.
  Result<void> on_tcp_ack_connection(const std::shared_ptr<tunnel::TunnelContainer>& container,
                                     const protocol::TcpAckConnection& pkg,
                                     std::shared_ptr<interface::AcceptInterface> iface) override;
  // A live or reserved stream holds the opening, or it is fresh (`fresh_opening`).
  Result<void> check_tcp_opening(const DeviceId& remote, const protocol::TcpSynConnection& pkg,
                                 uint64_t sent_at) override;
  // The accept builder of the accepting stream (remote, sequence), for the SN hand-off.
  std::optional<AcceptStream> accept_stream_builder(const DeviceId& remote, TempSeq sequence) override;

  // ---- users ----
  // Opens a stream to `port` of the remote of `params`: the user handle once established
  // within `stream_connect_timeout`, else the first error (the stream is then removed
  // with reserve). Failed "question's length large than 25600" for a longer question.
  asio::awaitable<Result<StreamGuard>> connect(uint16_t port, std::vector<uint8_t> question,
                                               tunnel::builder::BuildTunnelParams params);
  // AlreadyExists "port is listening" when the vport has a listener.
  Result<StreamListenerGuard> listen(uint16_t vport);
  // Drops the registration of the listener's vport while it is this listener's.
  void remove_listener(const StreamListener& listener);

  // ---- registry ----
  // A new accepting stream of `container` on a listened `vport`, registered and queued in
  // the listener's backlog; the registered stream when another first package of the same
  // (remote, sequence) won; nullptr when nobody listens.
  StreamPtr accept_stream(const tunnel::TunnelGuard& container, uint16_t vport,
                          TempSeq sequence, IncreaseId remote_id, std::vector<uint8_t> question);
  // Live streams first, then the reserved cache (a hit there renews it).
  StreamPtr stream_of_id(IncreaseId id) const;
  StreamPtr stream_of_remote_sequence(const RemoteSequence& key) const;
  // The stream a SYN of `key` belongs to: as stream_of_remote_sequence, except that a
  // closed stream accepted from another remote stream id is not it. A remote can draw
  // the sequence of a stream closed here again for a new stream (its container's
  // sequences start from the clock, ten per second): that SYN starts a new stream and the
  // closed one leaves the reserved cache.
  StreamPtr stream_for_syn(const RemoteSequence& key, IncreaseId from);
  // Unregisters the stream; with `reserve` it stays findable in the reserved caches under
  // the keys it was registered with.
  void remove_stream(const StreamPtr& stream, bool reserve);
  // Registers a connecting stream under its local id (an older entry is replaced); the
  // guard keeps its tunnel container registered while the stream is.
  void register_stream(const StreamPtr& stream, std::optional<tunnel::TunnelGuard> tunnel = std::nullopt);
  // Registers an accepted stream under (remote, sequence) and its local id, unless a
  // stream holds that key already: that one is returned and nothing changes.
  StreamPtr register_accepted(const StreamPtr& stream, std::optional<tunnel::TunnelGuard> tunnel = std::nullopt);
  // A new local id from the stack's generator: never 0, never an id live or reserved.
  IncreaseId new_local_id() const;
  // The budget the receive windows of `remote`'s package streams grow from together
  // (`recv_buffer_per_remote`): one per remote while any of its streams holds it.
  std::shared_ptr<package::RecvBudget> recv_budget(const DeviceId& remote);
  // The one timer the pacers of this stack's package streams wait on, so that the held
  // packages of many streams leave together: made by the first call, with its
  // `run_after`; later calls get the same one.
  std::shared_ptr<package::FlushGather> flush_gather(const package::FlushGather::RunAfter& run_after);

  // The stack closes: every listener stops, every live stream is closed and removed
  // without reserve, the reserved caches are emptied.
  void close();

  // "StreamCount: <live streams>"
  std::string statistic() const;
  size_t stream_count() const;
  // Entries of the reserved id and remote caches (expired ones purged first).
  std::pair<size_t, size_t> reserved_count() const;
  // "StreamManager {local:<id>}"
  std::string to_string() const;

  std::shared_ptr<StreamHost> host() const { return host_.lock(); }
  // The builder new accepting streams get (default: the stack's accept stream builder).
  void set_accept_builder_factory(AcceptBuilderFactory make);

 private:
  explicit StreamManager(std::weak_ptr<StreamHost> host);

  // The stream under `id`, live or reserved, when it belongs to `remote` (any remote
  // without one); a stream of another remote counts as not found.
  StreamPtr lookup_id(IncreaseId id, const DeviceId* remote) const;
  // `lookup_id` for a package of `remote` within a receive batch: the stream the batch's
  // last package of that remote and id found (the batch holds it until it ends); else
  // looked up. Outside a batch, or for a stream the batch does not hold, `own` holds what
  // was found for the caller.
  StreamContainer* batch_lookup_id(IncreaseId id, const DeviceId& remote, StreamPtr& own) const;
  // The established stream of `remote` whose other end has the id `remote_id`.
  StreamPtr established_with(const DeviceId& remote, IncreaseId remote_id) const;
  // The live container of the delivering container's remote, for a new stream; NotFound
  // "stream of id not found" (logged) when the tunnel manager no longer has it.
  Result<tunnel::TunnelGuard> container_for_new_stream(
      const std::shared_ptr<tunnel::TunnelContainer>& delivering, const std::string& pkg) const;
  Result<void> on_tcp_syn(const std::shared_ptr<tunnel::TunnelContainer>& container,
                          const protocol::TcpSynConnection& pkg, std::shared_ptr<interface::AcceptInterface> iface,
                          bool reverse);
  // Whether the first package of a stream no stream holds may open one: the opening
  // (`sequence`, the sender's session id `from`, sent at node time `time`) must be
  // fresh for `remote` by the rule of `interface::OpeningRecord`. The error says why not.
  Result<void> fresh_opening(const DeviceId& remote, TempSeq sequence, IncreaseId from, uint64_t time,
                             const std::string& pkg);
  // `stream` was accepted for that opening: it never opens another.
  void took_opening(const StreamPtr& stream, IncreaseId from, uint64_t time);

  std::weak_ptr<StreamHost> host_;
  std::string text_;
  // The node's limiter of lines a remote can cause (the tunnel manager's): any device
  // that signs a first box can open streams here.
  std::shared_ptr<types::LogLimiter> log_limit_;

  // A live stream keeps its tunnel container registered with the tunnel manager.
  struct Live {
    StreamPtr stream;
    std::optional<tunnel::TunnelGuard> tunnel;
  };
  struct Entries {
    std::map<IncreaseId, Live> ids;
    std::map<RemoteSequence, StreamPtr> remotes;
  };
  mutable std::shared_mutex entries_mu_;
  Entries entries_;

  struct Reserved {
    ReservedCache<IncreaseId, StreamPtr> ids;
    ReservedCache<RemoteSequence, StreamPtr> remotes;
  };
  mutable std::mutex reserved_mu_;
  mutable Reserved reserved_;

  // The stream openings taken from each remote, so that none reaches a listener twice
  // (a closed stream leaves the registry, and the reserved caches keep it a minute at
  // most). Its own lock, a leaf.
  interface::OpeningRecord openings_;

  mutable std::mutex factory_mu_;
  AcceptBuilderFactory accept_factory_;

  mutable std::shared_mutex listeners_mu_;
  std::map<uint16_t, std::shared_ptr<StreamListener>> listeners_;

  // A leaf lock.
  std::mutex budgets_mu_;
  std::map<DeviceId, std::weak_ptr<package::RecvBudget>> budgets_;
  std::mutex gather_mu_;
  std::shared_ptr<package::FlushGather> gather_;
  uint64_t budget_limit_ = StreamConfig{}.recv_buffer_per_remote;
};

// The reset that answers a session package without stream: no position, no sack,
// session_id 0, send_time now, to_session_id the package's session_id, flags Reset.
protocol::SessionData no_stream_reset(const protocol::SessionData& pkg);

}  // namespace quil_zav::stream
