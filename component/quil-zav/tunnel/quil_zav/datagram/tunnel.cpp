#include "quil_zav/datagram/tunnel.h"

#include <algorithm>
#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/datagram/manager.h"
#include "quil_base/async/timer.h"

namespace quil_zav::datagram {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::datagram::tunnel";
using quil_base::IoErrorKind;
using quil_base::IoFailure;

}  // namespace

namespace datagram_tunnel {
namespace {

uint64_t node_now() { return quil_base::base::time::node_time_now(); }

// Waiters left behind by cancelled receives before they are all woken at once.
constexpr size_t kMaxIdleWaiters = 64;

std::unexpected<IoFailure> io_fail(IoErrorKind kind, std::string text) {
  IoFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return std::unexpected(std::move(f));
}
}  // namespace
}  // namespace datagram_tunnel

// ---- sizes ----

size_t estimate_header(const protocol::Datagram& pkg) {
  size_t h = 4;  // the two vports
  if (pkg.dest_zone) h += 4;
  if (pkg.hop_limit) h += 1;
  if (pkg.sequence) h += 4;
  if (pkg.piece) h += 2;
  if (pkg.send_time) h += 8;
  if (pkg.create_time) h += 8;
  if (pkg.author_id) h += 33;
  if (pkg.author) h += 568;
  return h;
}

size_t estimate_size(size_t header, size_t data_len, bool plaintext) {
  // Command byte, flags word and inner type.
  const size_t plain = data_len + header + 4;
  if (plaintext) return plain;
  return (plain + 16) / 16 * 16;
}

size_t piece_payload(size_t header, bool plaintext) {
  const size_t budget = plaintext ? kPieceBudgetPlain : kPieceBudgetBoxed;
  return header < budget ? budget - header : 0;
}

// ---- reassembly ----

std::string FragmentCache::key_of(const DeviceId& remote, uint16_t from_vport, TempSeq sequence) {
  return remote.to_string() + ":" + std::to_string(from_vport) + ":" + std::to_string(sequence.value);
}

std::optional<protocol::Datagram> FragmentCache::on_piece(const DeviceId& remote, protocol::Datagram piece) {
  if (!piece.piece || !piece.sequence) return std::nullopt;
  const auto [index, count] = *piece.piece;
  // A datagram in fewer than two pieces travels whole, an index past the count could
  // never be assembled, and no sender makes an empty piece (it would hold an entry
  // without counting against the byte limit): such pieces are dropped.
  if (count < 2 || index >= count || piece.data.data.empty()) {
    QLOG_DEBUG("fragment from={} from_vport={} sequence={} piece=({}, {}) malformed, drop", remote.to_string(),
               piece.from_vport, piece.sequence->value, index, count);
    return std::nullopt;
  }
  const TempSeq sequence = *piece.sequence;
  const std::string key = key_of(remote, piece.from_vport, sequence);
  const uint64_t len = piece.data.data.size();

  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    FragmentEntry& entry = it->second;
    if (entry.pieces.contains(index)) return std::nullopt;  // duplicate
    if (entry.count != count) {
      QLOG_DEBUG("fragment from={} from_vport={} sequence={} count {} unlike its entry's {}, drop",
                 remote.to_string(), piece.from_vport, sequence.value, count, entry.count);
      return std::nullopt;
    }
  }
  if (total_ + len > config_.limit) {
    QLOG_ERROR(
        "fragment from={} from_vport={} to_vport={} sequence={} frage_data_size={} too many fragment, drop",
        remote.to_string(), piece.from_vport, piece.to_vport, sequence.value, total_);
    return std::nullopt;
  }
  total_ += len;

  if (it == entries_.end()) {
    FragmentEntry entry{.expire_time = quil_base::async::mono_now_us() + config_.expire_us,
                        .count = count,
                        .remote = remote,
                        .from_vport = piece.from_vport,
                        .to_vport = piece.to_vport,
                        .sequence = sequence};
    entry.pieces.emplace(index, std::move(piece));
    entries_.emplace(key, std::move(entry));
    return std::nullopt;
  }

  FragmentEntry& entry = it->second;
  entry.pieces.emplace(index, std::move(piece));
  if (entry.pieces.size() < entry.count) return std::nullopt;

  // Every index 0..count-1 is held: indexes are below count and unique.
  auto first = entry.pieces.begin();
  protocol::Datagram whole = std::move(first->second);
  size_t assembled = whole.data.data.size();
  for (auto p = std::next(first); p != entry.pieces.end(); ++p) assembled += p->second.data.data.size();
  whole.data.data.reserve(assembled);
  for (auto p = std::next(first); p != entry.pieces.end(); ++p) {
    const auto& bytes = p->second.data.data;
    whole.data.data.insert(whole.data.data.end(), bytes.begin(), bytes.end());
  }
  entries_.erase(it);
  if (total_ < assembled) {
    QLOG_ERROR("size wrong. frag_data_size={} pkg_data={}", total_, assembled);
    total_ = 0;
  } else {
    total_ -= assembled;
  }
  return whole;
}

uint64_t FragmentCache::clear_expired(uint64_t now) {
  std::lock_guard lock(mu_);
  uint64_t sum = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expire_time < now) {
      for (const auto& [_, p] : it->second.pieces) sum += p.data.data.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (sum != 0) {
    if (total_ < sum) {
      QLOG_ERROR("size wrong. frag_data_size={} clear_size={}", total_, sum);
      total_ = 0;
    } else {
      QLOG_INFO("expired clear frag_data_size={} clear_size={}", total_, sum);
      total_ -= sum;
    }
  }
  return sum;
}

uint64_t FragmentCache::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

size_t FragmentCache::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- the tunnel ----

namespace datagram_tunnel {
namespace {
// Holds only the cache and the stop waiter, which fires when the tunnel goes.
asio::awaitable<void> expiry_loop(std::shared_ptr<FragmentCache> cache, std::chrono::seconds period,
                                  types::Waiter stopped) {
  for (;;) {
    auto raced = quil_base::async::race(quil_base::async::sleep_for(period), stopped.wait());
    auto r = co_await std::move(raced);
    if (r.index() != 0 || !std::get<0>(r)) co_return;
    cache->clear_expired(quil_base::async::mono_now_us());
  }
}
}  // namespace
}  // namespace datagram_tunnel

DatagramTunnel::DatagramTunnel(std::weak_ptr<DatagramHost> host, uint16_t vport, Config config)
    : host_(std::move(host)),
      config_(config),
      fragments_(std::make_shared<FragmentCache>(config.fragments)),
      sequence_(tunnel::call_seq_seed()),
      vport_(vport) {
  if (config_.queue_capacity == 0) config_.queue_capacity = 1;
  if (config_.fragment_clean_secs == 0) config_.fragment_clean_secs = 1;
}

std::shared_ptr<DatagramTunnel> DatagramTunnel::create(std::weak_ptr<DatagramHost> host, uint16_t vport,
                                                       Config config) {
  std::shared_ptr<DatagramTunnel> t(new DatagramTunnel(std::move(host), vport, config));
  t->start_expiry_task();
  return t;
}

void DatagramTunnel::start_expiry_task() {
  auto host = host_.lock();
  if (!host) return;
  auto [stop, stopped] = types::WaiterSignal::make();
  expiry_stop_.emplace(std::move(stop));
  const auto period = std::chrono::seconds(config_.fragment_clean_secs);
  asio::co_spawn(host->executor(), datagram_tunnel::expiry_loop(fragments_, period, std::move(stopped)), asio::detached);
}

DatagramTunnel::~DatagramTunnel() = default;

std::string DatagramTunnel::to_string() const { return "DatagramTunnel{vport:" + std::to_string(vport_) + "}"; }

size_t DatagramTunnel::queued() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

protocol::Datagram DatagramTunnel::make_package(std::span<const uint8_t> data, DatagramOptions& options,
                                                uint16_t to_vport,
                                                std::optional<std::pair<uint8_t, uint8_t>> piece) {
  std::optional<TempSeq> sequence;
  if (options.sequence) {
    if (options.sequence->value == 0) options.sequence = sequence_.generate();
    sequence = options.sequence;
  }
  std::optional<uint64_t> send_time;
  if (options.send_time) {
    send_time = datagram_tunnel::node_now();
    options.send_time = send_time;
  }
  protocol::Datagram pkg{.to_vport = to_vport,
                         .from_vport = vport_,
                         .sequence = sequence,
                         .piece = piece,
                         .send_time = send_time,
                         .create_time = options.create_time,
                         .author_id = options.author_id};
  pkg.data.data.assign(data.begin(), data.end());
  return pkg;
}

SendResult DatagramTunnel::send_to(std::span<const uint8_t> data, DatagramOptions& options, const DeviceId& remote,
                                   uint16_t vport) {
  // The estimate depends only on which fields are present, so decide before making
  // (and before drawing a sequence for) any package.
  // Set field by field: g++ 12 at -O1 (the ThreadSanitizer tree) took the author a
  // designated initializer leaves out for uninitialized where `shape` is destroyed.
  protocol::Datagram shape;
  shape.sequence = options.sequence;
  shape.send_time = options.send_time;
  shape.create_time = options.create_time;
  shape.author_id = options.author_id;
  const size_t whole_size = estimate_size(estimate_header(shape), data.size(), options.plaintext);
  if (whole_size <= kWholeLimit) {
    auto pkg = make_package(data, options, vport, std::nullopt);
    QLOG_TRACE("{} try send {} to {}:{}", to_string(), pkg.to_string(), remote.to_string(), vport);
    BuildBatch batch;
    auto r = send_one(std::move(pkg), remote, options.plaintext, batch);
    spawn_build(std::move(batch), remote, options.plaintext);
    return r;
  }

  // Pieces always carry a sequence: the receiver keys its reassembly by it.
  if (!shape.sequence) shape.sequence = TempSeq(1);
  const size_t payload = piece_payload(estimate_header(shape), options.plaintext);
  const double pieces = payload == 0 ? INFINITY : std::ceil(double(data.size()) / double(payload));
  if (pieces > double(kMaxPieces)) {
    // The piece count is one byte wide: sending the first 255 pieces would deliver
    // nothing (the receiver never completes it), so refuse the whole datagram.
    QLOG_DEBUG("{} refuse send of {} bytes to {}:{}: more than {} pieces", to_string(), data.size(),
               remote.to_string(), vport, kMaxPieces);
    return datagram_tunnel::io_fail(IoErrorKind::InvalidInput,
                   "datagram of " + std::to_string(data.size()) + " bytes needs more than 255 pieces");
  }
  if (!options.sequence || options.sequence->value == 0) options.sequence = sequence_.generate();
  const auto count = uint8_t(pieces);
  BuildBatch batch;
  for (size_t i = 0; i < count; ++i) {
    const size_t begin = i * payload;
    const size_t end = std::min(begin + payload, data.size());
    auto pkg = make_package(data.subspan(begin, end - begin), options, vport,
                            std::pair<uint8_t, uint8_t>(uint8_t(i), count));
    QLOG_TRACE("{} try send {} to {}:{}", to_string(), pkg.to_string(), remote.to_string(), vport);
    (void)send_one(std::move(pkg), remote, options.plaintext, batch);
  }
  spawn_build(std::move(batch), remote, options.plaintext);
  return {};
}

SendResult DatagramTunnel::send_one(protocol::Datagram pkg, const DeviceId& remote, bool plaintext,
                                    BuildBatch& batch) {
  auto host = host_.lock();
  if (!host) return datagram_tunnel::io_fail(IoErrorKind::Other, "stack is gone");
  auto direct = host->send_if_active(remote, pkg, plaintext);
  switch (direct.route) {
    case DatagramHost::Route::Sent:
      if (direct.result) return {};
      return datagram_tunnel::io_fail(IoErrorKind::Other, direct.result.error().msg());
    case DatagramHost::Route::NotActive:
      if (batch.packages.empty()) QLOG_DEBUG("{} tunnel to {} dead, will build tunnel", to_string(), remote.to_string());
      break;
    case DatagramHost::Route::NoContainer:
      if (batch.packages.empty())
        QLOG_DEBUG("{} tunnel to {} not exists, will build tunnel", to_string(), remote.to_string());
      batch.create = true;
      break;
  }
  // The package goes with the build task, which sends it once a tunnel is up.
  batch.packages.push_back(std::move(pkg));
  return datagram_tunnel::io_fail(IoErrorKind::NotConnected, std::string(kPendingOnBuilding));
}

void DatagramTunnel::spawn_build(BuildBatch batch, const DeviceId& remote, bool plaintext) {
  if (batch.packages.empty()) return;
  auto host = host_.lock();
  if (!host) return;
  std::weak_ptr<DatagramHost> weak_host = host_;
  asio::co_spawn(
      host->executor(),
      [self = shared_from_this(), weak_host, remote, batch = std::move(batch),
       plaintext]() mutable -> asio::awaitable<void> {
        std::optional<Device> device;
        {
          auto h = weak_host.lock();
          if (!h) co_return;
          device = co_await h->cached_device(remote);
        }
        if (!device) {
          QLOG_WARN("{} build tunnel to {} failed for device not in cache", self->to_string(), remote.to_string());
          co_return;
        }
        // The container is made for the device the cache answered: it must be the remote's.
        if (auto id = quil_base::objects::object_impl::device_id(device->desc); !id || *id != remote) {
          QLOG_WARN("{} build tunnel to {} refused: cached device is another device", self->to_string(),
                    remote.to_string());
          co_return;
        }
        auto h = weak_host.lock();
        if (!h) co_return;
        for (auto& pkg : batch.packages) {
          if (auto r = h->build_send(*device, std::move(pkg), plaintext, batch.create); !r) {
            QLOG_DEBUG("{} build tunnel to {} failed: {}", self->to_string(), remote.to_string(),
                       r.error().to_string());
          }
        }
      },
      asio::detached);
}

quil_base::Result<void> DatagramTunnel::on_datagram(const protocol::Datagram& pkg, const DeviceId& remote,
                                                    bool plaintext) {
  QLOG_TRACE("{} recv {} from {}", to_string(), pkg.to_string(), remote.to_string());
  if (pkg.to_vport != vport_) {
    return quil_base::err(quil_base::ErrorCode::InternalError,
                          "datagram for vport " + std::to_string(pkg.to_vport) + " routed to " + to_string());
  }
  if (!pkg.piece) {
    deliver(pkg, remote, plaintext);
    return {};
  }
  if (!pkg.sequence) return {};
  // Delivered after the cache lock is released: the two locks are never held together.
  if (auto whole = fragments_->on_piece(remote, pkg)) deliver(*whole, remote, plaintext);
  return {};
}

void DatagramTunnel::deliver(const protocol::Datagram& pkg, const DeviceId& remote, bool plaintext) {
  ReceivedDatagram r{.source = {.remote = remote, .vport = pkg.from_vport},
                     .options = {.sequence = pkg.sequence,
                                 .create_time = pkg.create_time,
                                 .send_time = pkg.send_time,
                                 .author_id = pkg.author_id,
                                 .plaintext = plaintext},
                     .data = pkg.data.data};
  types::WaiterList woken;
  {
    std::lock_guard lock(queue_mu_);
    // Readers register only after finding the queue empty, and the delivery that fills
    // it wakes them all: so only a delivery into an empty queue has anyone to wake, and
    // one into a queue that still holds datagrams leaves the readers (already woken)
    // alone instead of paying for a wake-up per datagram.
    const bool was_empty = queue_.empty();
    if (queue_.size() >= config_.queue_capacity) queue_.pop_front();
    queue_.push_back(std::move(r));
    if (was_empty && !waiters_.empty()) woken = waiters_.take();
  }
  if (!woken.empty()) woken.wake();
}

asio::awaitable<std::vector<ReceivedDatagram>> DatagramTunnel::recv_v() {
  auto self = shared_from_this();
  for (;;) {
    std::vector<ReceivedDatagram> out;
    std::optional<types::Waiter> waiter;
    {
      std::lock_guard lock(queue_mu_);
      if (!queue_.empty()) {
        out.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
      } else {
        // Every waiter is kept: a delivery wakes them all, so no caller is left waiting
        // behind a later one.
        waiter = waiters_.new_waiter();
      }
    }
    if (!waiter) co_return out;
    try {
      co_await waiter->wait();
    } catch (...) {
      // A cancelled receive leaves its waiter on the list until the next delivery; keep
      // that bounded for callers that poll with time-outs (the woken ones look again).
      types::WaiterList stale;
      {
        std::lock_guard lock(queue_mu_);
        if (waiters_.size() > datagram_tunnel::kMaxIdleWaiters) stale = waiters_.take();
      }
      stale.wake();
      throw;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::vector<ReceivedDatagram>{};
  }
}

// ---- guard ----

DatagramTunnelGuard::DatagramTunnelGuard(std::shared_ptr<DatagramTunnel> tunnel,
                                         std::weak_ptr<DatagramManager> manager)
    : record_(std::make_shared<Record>(std::move(tunnel), std::move(manager))) {}

DatagramTunnelGuard::Record::~Record() {
  // With the manager gone there is no binding left to remove.
  if (auto m = manager.lock()) m->unbind(tunnel->vport());
}

}  // namespace quil_zav::datagram
