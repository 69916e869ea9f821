#pragma once
// `DatagramTunnel`: unreliable messages between a local vport and vports of remote
// devices, carried as Datagram packages through the remote's tunnel container.
//
// Sending estimates the package size from its fields and splits data that would not
// fit one UDP datagram into at most 255 pieces. Receiving reassembles pieces in a
// `FragmentCache` bounded in bytes and time, and queues whole datagrams (oldest dropped
// when full) until `recv_v` takes them all at once.
//
// Users hold a tunnel through `DatagramTunnelGuard`s; dropping the last clone unbinds
// the vport from its `DatagramManager`.
//
// Locks: the fragment cache's lock and the tunnel's `queue_mu_` are leaves, never held
// together; nothing is sent under either (pieces go to the container after a datagram
// is split, with no lock held).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/v0.h"
#include "quil_zav/tunnel/temp_seq.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::datagram {

using quil_base::objects::Device;
using quil_base::objects::DeviceId;

// Given by the sender, reported to the receiver.
struct DatagramOptions {
  // None: no sequence. Some(0): a fresh one is drawn and written back. Some(s): s.
  std::optional<TempSeq> sequence{};
  // Copied into the package unchanged.
  std::optional<uint64_t> create_time{};
  // Some(anything): replaced by the node time of each package made, written back.
  std::optional<uint64_t> send_time{};
  std::optional<DeviceId> author_id{};
  // Sent unencrypted (only Datagram packages may be); on receipt: it arrived so.
  bool plaintext = false;
  friend bool operator==(const DatagramOptions&, const DatagramOptions&) = default;
};

struct DatagramSource {
  DeviceId remote;
  uint16_t vport = 0;
  friend bool operator==(const DatagramSource&, const DatagramSource&) = default;
};

struct ReceivedDatagram {
  DatagramSource source;
  DatagramOptions options{};
  std::vector<uint8_t> data{};
};

// Failures of `send_to` are I/O-style: kind NotConnected "pending on building tunnel"
// while a tunnel is being built, kind Other with the container's message otherwise.
using SendResult = std::expected<void, quil_base::IoFailure>;
inline constexpr std::string_view kPendingOnBuilding = "pending on building tunnel";

// ---- sizes ----

// An estimate of at most this many bytes goes whole: with the 8-byte key mix hash it
// fits one 1472-byte UDP datagram.
inline constexpr size_t kWholeLimit = 1464;
// Piece payload budgets (they include the 2 bytes of the piece field).
inline constexpr size_t kPieceBudgetPlain = 1458;
inline constexpr size_t kPieceBudgetBoxed = 1434;
// The piece count travels in one byte.
inline constexpr size_t kMaxPieces = 255;

// Header bytes of a Datagram estimated from which fields it holds (the piece field is
// counted only when present).
size_t estimate_header(const protocol::Datagram& pkg);
// The encoded size of a Datagram with `data_len` bytes of data: unencrypted, or as
// the AES-padded box body.
size_t estimate_size(size_t header, size_t data_len, bool plaintext);
// The piece payload for a header estimate; 0 when the header leaves no room.
size_t piece_payload(size_t header, bool plaintext);

// ---- the layer below ----

// What datagram tunnels need of the stack: its executor, the remote's tunnel container
// for sending, and the device cache and container building for the build path. The
// stack (or a test) implements it; datagram parts hold it weakly.
class DatagramHost {
 public:
  virtual ~DatagramHost() = default;
  virtual asio::any_io_executor executor() = 0;

  enum class Route {
    Sent,         // the container was Active; `result` is its send result
    NotActive,    // a container exists but is Connecting or Dead
    NoContainer,  // no container for the remote
  };
  struct DirectSend {
    Route route = Route::NoContainer;
    quil_base::Result<void> result{};
  };
  // Sends through the remote's container when it is Active, else tells why not.
  virtual DirectSend send_if_active(const DeviceId& remote, const protocol::Datagram& pkg, bool plaintext) = 0;
  // The remote's Device from the device cache (or, once a build dropped it from the
  // cache, from the remote's container).
  virtual asio::awaitable<std::optional<Device>> cached_device(DeviceId remote) = 0;
  // The container's build-and-send path with the device as build parameters; with
  // `create` the container is got or created first.
  virtual quil_base::Result<void> build_send(const Device& remote, protocol::Datagram pkg, bool plaintext,
                                             bool create) = 0;
};

// ---- reassembly ----

struct FragmentCacheConfig {
  // Most bytes of piece data held at once.
  uint64_t limit = 104857600;
  // An entry expires this long after its first piece, in microseconds.
  uint64_t expire_us = 30000000;
};

// One datagram being reassembled.
struct FragmentEntry {
  std::map<uint8_t, protocol::Datagram> pieces{};
  uint64_t expire_time = 0;  // monotonic microseconds (`quil_base::async::mono_now_us`)
  uint64_t count = 0;
  DeviceId remote;
  uint16_t from_vport = 0;
  uint16_t to_vport = 0;
  TempSeq sequence{};
};

// Pieces by (remote, from_vport, sequence). Thread-safe.
class FragmentCache {
 public:
  explicit FragmentCache(FragmentCacheConfig config) : config_(config) {}

  // Takes one piece (it must have a piece field and a sequence). Returns the assembled
  // datagram when this piece completed one: piece 0's fields with the data of pieces
  // 0..count-1 in order. Duplicates, pieces over the byte limit, and malformed pieces
  // (count below 2, index not below count, no data, count unlike the entry's) are
  // dropped.
  std::optional<protocol::Datagram> on_piece(const DeviceId& remote, protocol::Datagram piece);
  // Removes the entries whose expiry time is before `now` (monotonic microseconds, as
  // `quil_base::async::mono_now_us`: a wall-clock step neither expires nor keeps an entry); returns
  // the piece bytes removed.
  uint64_t clear_expired(uint64_t now);

  uint64_t total() const;
  size_t entry_count() const;

  static std::string key_of(const DeviceId& remote, uint16_t from_vport, TempSeq sequence);

 private:
  FragmentCacheConfig config_;
  mutable std::mutex mu_;
  std::map<std::string, FragmentEntry> entries_;
  uint64_t total_ = 0;
};

// ---- the tunnel ----

class DatagramTunnel : public std::enable_shared_from_this<DatagramTunnel> {
 public:
  struct Config {
    size_t queue_capacity = 100;
    FragmentCacheConfig fragments{};
    // Period of the fragment expiry task, whole seconds.
    uint64_t fragment_clean_secs = 10;
  };

  // Starts the fragment expiry task on the host's executor (none when the host is
  // already gone); the task ends when the tunnel goes.
  static std::shared_ptr<DatagramTunnel> create(std::weak_ptr<DatagramHost> host, uint16_t vport, Config config);
  ~DatagramTunnel();
  DatagramTunnel(const DatagramTunnel&) = delete;
  DatagramTunnel& operator=(const DatagramTunnel&) = delete;

  // Sends one datagram to `remote`:`vport`, in pieces when too large for one UDP
  // datagram. `options` gets the sequence drawn and the send time used. Data that
  // needs more than 255 pieces is refused (InvalidInput) and nothing is sent. A
  // datagram sent in pieces reports success whatever its pieces meet.
  SendResult send_to(std::span<const uint8_t> data, DatagramOptions& options, const DeviceId& remote,
                     uint16_t vport);
  // Every datagram queued now, oldest first; waits while none is. Every waiting caller
  // is woken by a delivery (those that find the queue emptied wait again).
  asio::awaitable<std::vector<ReceivedDatagram>> recv_v();
  // The receive path: `remote` is the sending device (the container's remote). Bad
  // pieces are dropped, never reported.
  quil_base::Result<void> on_datagram(const protocol::Datagram& pkg, const DeviceId& remote, bool plaintext);

  uint16_t vport() const { return vport_; }
  // "DatagramTunnel{vport:7}"
  std::string to_string() const;

  const FragmentCache& fragment_cache() const { return *fragments_; }
  size_t queued() const;

 private:
  DatagramTunnel(std::weak_ptr<DatagramHost> host, uint16_t vport, Config config);
  void start_expiry_task();
  protocol::Datagram make_package(std::span<const uint8_t> data, DatagramOptions& options, uint16_t to_vport,
                                  std::optional<std::pair<uint8_t, uint8_t>> piece);
  // Packages that wait for a tunnel to be built, in send order.
  struct BuildBatch {
    std::vector<protocol::Datagram> packages;
    bool create = false;
  };
  // Sends at once when the remote's container is Active; else adds the package to
  // `batch` and answers "pending on building tunnel".
  SendResult send_one(protocol::Datagram pkg, const DeviceId& remote, bool plaintext, BuildBatch& batch);
  // One build task for the batch: the remote's device is looked up once, so every
  // piece of a datagram joins the container's queue even though starting a build drops
  // the remote from the device cache.
  void spawn_build(BuildBatch batch, const DeviceId& remote, bool plaintext);
  void deliver(const protocol::Datagram& pkg, const DeviceId& remote, bool plaintext);

  std::weak_ptr<DatagramHost> host_;
  Config config_;
  mutable std::mutex queue_mu_;
  std::deque<ReceivedDatagram> queue_;
  types::WaiterList waiters_;
  std::shared_ptr<FragmentCache> fragments_;
  tunnel::TempSeqGenerator sequence_;
  uint16_t vport_;
  // Dropped with the tunnel, which ends the expiry task.
  std::optional<types::WaiterSignal> expiry_stop_;
};

class DatagramManager;

// The handle of a bound vport. Copies share one record; when the last copy goes the
// vport is unbound from its manager (vports below 1024 stay bound).
class DatagramTunnelGuard {
 public:
  DatagramTunnelGuard(std::shared_ptr<DatagramTunnel> tunnel, std::weak_ptr<DatagramManager> manager);

  DatagramTunnel& tunnel() const { return *record_->tunnel; }
  DatagramTunnel* operator->() const { return record_->tunnel.get(); }

  SendResult send_to(std::span<const uint8_t> data, DatagramOptions& options, const DeviceId& remote,
                     uint16_t vport) const {
    return record_->tunnel->send_to(data, options, remote, vport);
  }
  asio::awaitable<std::vector<ReceivedDatagram>> recv_v() const { return record_->tunnel->recv_v(); }
  uint16_t vport() const { return record_->tunnel->vport(); }
  std::string to_string() const { return record_->tunnel->to_string(); }

 private:
  struct Record {
    Record(std::shared_ptr<DatagramTunnel> t, std::weak_ptr<DatagramManager> m)
        : tunnel(std::move(t)), manager(std::move(m)) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();
    std::shared_ptr<DatagramTunnel> tunnel;
    std::weak_ptr<DatagramManager> manager;
  };
  std::shared_ptr<Record> record_;
};

}  // namespace quil_zav::datagram
