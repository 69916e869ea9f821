#include "quil_zav/interface/udp.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "quil_base/base/panic.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_platform/socket.h"
#include "quil_zav/interface/addr.h"
#include "quil_zav/interface/blocked_thread.h"
#include "quil_zav/interface/udp_send.h"
#include "quil_base/async/recv_batch.h"

namespace quil_zav::interface {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::interface::udp";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::err;
using quil_base::base::EndpointProtocol;
using quil_base::log::Level;
using quil_base::crypto::KeyMixHash;
using protocol::Exchange;
using protocol::PackageCommand;

namespace interface_udp {
namespace {
using udp = asio::ip::udp;

// Messages one receive takes at most. Each lands in a slot one byte longer than any
// accepted datagram, so a longer one shows as too long and is dropped rather than
// handled truncated; with receive coalescing a slot holds the largest IP datagram, a
// run of datagrams of one sender. As many as one batch holds (kBatchDatagrams): where
// the datagrams come one by one (a peer's segmented sends cut on the way), each receive
// is one batch, and its end sends the one acknowledgement a stream owes for it. After a
// receive that brought coalesced runs the next takes kCoalescedRecvSlots: 16 runs are
// up to a MiB, a stream's whole window, and the reader must get its turn before more.
constexpr size_t kRecvSlots = 64;
constexpr size_t kCoalescedRecvSlots = 16;
constexpr size_t kCoalescedSlot = 65536;
// Datagrams handled as one receive batch at most (one acknowledgement and one reader
// wake-up per stream at its end): a coalesced receive can bring hundreds, and a peer
// must not wait for all of them to be handled before it hears of the first. 64 full
// datagrams are about 83 KB, well inside a stream's window; on a loopback bulk flow 64
// moved 250-300 MB/s where 16 moved 190 (256 was no faster).
constexpr size_t kBatchDatagrams = 64;

std::span<uint8_t> thread_send_buffer() {
  thread_local std::vector<uint8_t> buf(kBoxBufferSize);
  return buf;
}

std::span<uint8_t> thread_batch_buffer() {
  thread_local std::vector<uint8_t> buf(kSendBatchBuffer);
  return buf;
}

bool is_sn_cmd(PackageCommand c) {
  const auto v = uint8_t(c);
  return v >= 32 && v <= 37;
}

std::string thread_text() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

// A datagram of a receive batch: where it lies, who sent it, the slot buffer its
// payloads view, and what opening it gave.
struct BatchDatagram {
  std::span<uint8_t> bytes;
  Endpoint from;
  const std::shared_ptr<uint8_t[]>* keeper = nullptr;
  std::span<const uint8_t> slot;
  // Engaged only while its batch is handled: empty again before the batch returns, so
  // nothing in it holds a slot's buffer into the next receive.
  std::optional<UdpInterface::Opened> opened;
};

// The receive slots of one interface: one receive call fills up to kRecvSlots of them.
// A slot is one byte longer than the largest accepted datagram, so a longer one shows and
// is dropped; with receive coalescing it holds the largest IP datagram (a run of
// datagrams of one sender). Not zeroed: a slot's pages are touched only by what arrives.
// Each slot is a buffer of its own, which the payloads decoded from it view (see
// `protocol::PayloadSource`): one that something still holds when the next receive
// comes is left to its holders and the slot takes a new buffer.
struct RecvSlots {
  explicit RecvSlots(bool coalescing) : slot_size(coalescing ? kCoalescedSlot : kMaxDatagram + 1) {
    for (size_t i = 0; i < kRecvSlots; ++i) {
      buffers[i] = fresh();
      slots[i].data = buffers[i].get();
      slots[i].cap = slot_size;
    }
  }
  // Before a receive: every slot in a buffer nothing else holds.
  void refresh() {
    for (size_t i = 0; i < kRecvSlots; ++i) {
      if (buffers[i].use_count() == 1) continue;
      buffers[i] = fresh();
      slots[i].data = buffers[i].get();
    }
  }
  std::shared_ptr<uint8_t[]> fresh() const { return std::shared_ptr<uint8_t[]>(new uint8_t[slot_size]); }
  // The slots the next receive may fill.
  std::span<quil_platform::socket::InDatagram> next() { return std::span(slots).first(want); }
  // After a receive of `got` slots: whether it brought a coalesced run sets the next one's
  // count.
  void received(size_t got) {
    bool runs = false;
    for (size_t i = 0; i < got && !runs; ++i) runs = slots[i].segment != 0 && slots[i].len > slots[i].segment;
    want = runs ? kCoalescedRecvSlots : kRecvSlots;
  }
  size_t slot_size;
  size_t want = kRecvSlots;
  std::array<std::shared_ptr<uint8_t[]>, kRecvSlots> buffers;
  std::array<quil_platform::socket::InDatagram, kRecvSlots> slots;
  // The datagrams of the batch being handled, made once with the slots: building (and
  // clearing) 64 of them on every receive cost more than opening a datagram's key.
  std::array<BatchDatagram, kBatchDatagrams> batch;
};

// Datagrams of a batch from which its opening is shared with the workers: below it a
// wake-up of another thread costs more than the decryption it would take over.
constexpr size_t kSharedOpenMin = 8;

// What a thread that opens datagrams of a batch keeps while it does: the payload source
// of the slot the last one lay in (payloads decoded from a slot view its buffer), kept
// for the datagrams of the same slot that follow.
class OpenScope {
 public:
  void view(const std::shared_ptr<uint8_t[]>& keeper, std::span<const uint8_t> slot) {
    if (keeper_ == &keeper && source_) return;
    source_.reset();
    source_.emplace(keeper, slot);
    keeper_ = &keeper;
  }

 private:
  const void* keeper_ = nullptr;
  std::optional<protocol::PayloadSource> source_;
};

// Threads that open datagrams of a receive batch beside the thread that received it.
// One batch at a time (a receive pass runs alone): `run` claims datagrams by index from
// one counter with the workers, each opened one marked done, and hands them on in
// order, opening the next unclaimed one itself while the one due is still being opened
// elsewhere. The workers sleep between batches.
class OpenWorkers {
 public:
  using Open = std::function<void(size_t, OpenScope&)>;
  // Batches of at most `capacity` datagrams.
  OpenWorkers(size_t threads, size_t capacity) : done_(new std::atomic<bool>[capacity]), capacity_(capacity) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~OpenWorkers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  OpenWorkers(const OpenWorkers&) = delete;
  OpenWorkers& operator=(const OpenWorkers&) = delete;

  // Runs open(i) for every i below n, on the workers and this thread, and deliver(i) on
  // this thread in ascending i, each once open(i) has returned. Returns once no worker
  // touches the batch any more.
  template <class Deliver>
  void run(size_t n, const Open& open, Deliver&& deliver) {
    if (n > capacity_) quil_base::panic("receive batch over the open workers' capacity");
    for (size_t i = 0; i < n; ++i) done_[i].store(false, std::memory_order_relaxed);
    next_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      open_ = &open;
      n_ = n;
      ++generation_;
    }
    wake_.notify_all();
    OpenScope scope;
    for (size_t i = 0; i < n; ++i) {
      for (unsigned spins = 0; !done_[i].load(std::memory_order_acquire);) {
        if (claim_one(open, scope)) continue;
        // Claimed by a worker that is opening it now: a few microseconds at most.
        if (++spins > 64) std::this_thread::yield();
      }
      deliver(i);
    }
    std::unique_lock lock(mu_);
    open_ = nullptr;
    // A worker that claimed nothing may still be on its way out of the batch.
    left_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  bool claim_one(const Open& open, OpenScope& scope) {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_) return false;
    open(i, scope);
    done_[i].store(true, std::memory_order_release);
    return true;
  }

  void work() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (open_ && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      const Open& open = *open_;
      ++busy_;
      lock.unlock();
      {
        // Lookups of one key within the batch share one (see RecvBatch).
        const quil_base::async::RecvBatch batch;
        OpenScope scope;
        while (claim_one(open, scope)) {
        }
      }
      lock.lock();
      if (--busy_ == 0) left_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable left_;
  bool stop_ = false;
  uint64_t generation_ = 0;
  const Open* open_ = nullptr;
  size_t busy_ = 0;
  // Read without the lock by those who took the batch under it.
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  std::unique_ptr<std::atomic<bool>[]> done_;
  size_t capacity_;
};

// Receive calls one pass on the executor makes at most before it lets other work run.
constexpr size_t kPassReceives = 4;
// Bursts of fewer package-stream datagrams are sent by their caller while the send
// thread is idle (see UdpInterface::send_encoded).
constexpr size_t kHandedBurstMin = 4;

// The interface whose receive pass runs on this thread, if any.
thread_local const void* passing_core = nullptr;

// The local endpoint a first box reached, for the Exchange record's roads: the
// interface's own, with the port the system gave it when it was bound on port 0.
Endpoint record_local(const UdpInterface& iface) {
  Endpoint local = iface.local();
  if (local.port() == 0) local.set_port(iface.bound_port());
  return local;
}
}  // namespace
}  // namespace interface_udp

namespace interface_udp {
namespace {
// The bytes of `b`'s buffer its datagrams take, each after the one before it.
size_t used_bytes(const SendBurst& b) {
  if (b.n == 0) return 0;
  const auto& last = b.out[b.n - 1];
  return static_cast<size_t>(static_cast<const uint8_t*>(last.data) - b.bytes.data()) + last.len;
}
}  // namespace

size_t append_to_burst(SendBurst& into, std::span<const quil_platform::socket::OutDatagram> datagrams) {
  size_t used = used_bytes(into);
  size_t taken = 0;
  for (const auto& d : datagrams) {
    if (into.n == kSendBatch || d.len > into.bytes.size() - used) break;
    std::memcpy(into.bytes.data() + used, d.data, d.len);
    into.out[into.n++] = {into.bytes.data() + used, d.len};
    used += d.len;
    ++taken;
  }
  return taken;
}

bool join_bursts(SendBurst& into, const SendBurst& from) {
  if (into.n + from.n > kSendBatch || into.to != from.to) return false;
  size_t len = 0;
  for (size_t i = 0; i < from.n; ++i) len += from.out[i].len;
  if (len > into.bytes.size() - used_bytes(into)) return false;
  append_to_burst(into, std::span(from.out).first(from.n));
  return true;
}

namespace {
// Bursts a send thread holds at most; a sender that finds it full sends the oldest one
// itself (the thread falls behind only when the system is slower than the stack).
constexpr size_t kQueuedBursts = 8;

// The send thread of an interface: the system calls of package-stream sends leave the
// threads that make the packages and take the acknowledgements. Bursts leave in the
// order they were queued: whoever sends (the thread, or a sender helping when the
// queue is full) takes them from the front while it holds `send_mu`. The thread is
// woken only when it sleeps: under load one wake-up serves many bursts.
class SendThread {
 public:
  // `send` sends one burst, with the limiter of its failure lines; it is called with
  // `send_mu` held and no other lock here.
  using SendFn = std::function<void(SendBurst&, types::LogLimiter&)>;
  explicit SendThread(SendFn send) : send_(std::move(send)) {}
  SendThread(const SendThread&) = delete;
  SendThread& operator=(const SendThread&) = delete;
  ~SendThread() { stop(); }

  // A buffer for the next burst; none once stopped.
  std::unique_ptr<SendBurst> take() {
    std::lock_guard l(mu_);
    if (stopping_) return nullptr;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (spare_.empty()) return std::make_unique<SendBurst>();
    auto b = std::move(spare_.back());
    spare_.pop_back();
    b->n = 0;
    return b;
  }
  // A buffer taken and not used.
  void give_back(std::unique_ptr<SendBurst> b) {
    std::lock_guard l(mu_);
    spare_.push_back(std::move(b));
  }
  // Queues `b` behind the bursts before it. A full queue is first made room in by
  // sending its oldest burst here.
  void queue(std::unique_ptr<SendBurst> b) {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (stopping_) return;
        // Joined to the last burst waiting when that one goes to the same address and
        // has room: a crowd of streams hands many short bursts (a batch's answers, a
        // stream's few datagrams), each otherwise a system call of its own and a place
        // in the queue, which filled and had its senders make the sends themselves.
        if (!queue_.empty() && join_bursts(*queue_.back(), *b)) {
          spare_.push_back(std::move(b));
          return;
        }
        if (queue_.size() < kQueuedBursts) {
          queue_.push_back(std::move(b));
          if (sleeping_) wake_.notify_one();
          return;
        }
      }
      send_front(1);
    }
  }
  // Sends what is queued and ends the thread. Later bursts are dropped.
  void stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  // Nothing queued and nothing being sent: every burst queued before has left. A burst
  // leaves the queue only under `send_mu`, so with it free and the queue empty none is
  // still on its way.
  bool idle() {
    std::unique_lock s(send_mu_, std::try_to_lock);
    if (!s.owns_lock()) return false;
    std::lock_guard l(mu_);
    return queue_.empty();
  }
  // Bursts waiting (tests).
  size_t queued() const {
    std::lock_guard l(mu_);
    return queue_.size();
  }
  // Bursts sent so far, by the thread or a sender helping.
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock l(mu_);
        sleeping_ = true;
        wake_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        sleeping_ = false;
        if (queue_.empty()) return;
      }
      send_front(kQueuedBursts);
    }
  }
  // Sends up to `most` bursts from the front of the queue, in order.
  void send_front(size_t most) {
    std::lock_guard s(send_mu_);
    std::array<std::unique_ptr<SendBurst>, kQueuedBursts> taken;
    size_t n = 0;
    {
      std::lock_guard l(mu_);
      while (n < most && !queue_.empty()) {
        taken[n++] = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    for (size_t i = 0; i < n; ++i) send_(*taken[i], send_log_);
    sent_.fetch_add(n, std::memory_order_relaxed);
    std::lock_guard l(mu_);
    for (size_t i = 0; i < n; ++i) spare_.push_back(std::move(taken[i]));
  }

  const SendFn send_;
  types::LogLimiter send_log_;
  // Held across the sends of bursts taken from the queue (outside `mu_`).
  std::mutex send_mu_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<SendBurst>> queue_;
  std::vector<std::unique_ptr<SendBurst>> spare_;
  bool sleeping_ = false;
  bool stopping_ = false;
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};
}  // namespace
}  // namespace interface_udp

// Locks: `pass_mu` before `close_mu`, never the other way round. A pass holds `pass_mu`
// throughout, takes `close_mu` shared around each receive and hands what it received
// to the host with `pass_mu` still held, so an answer the host sends at once takes
// `close_mu` shared inside it; stop takes `pass_mu`, then `close_mu` exclusively.
// `watch_mu` is held alone (stop releases it before it waits for the pass). A send
// holds `close_mu` shared and no other lock of the interface; `local_mu_` and
// `outer_mu_` are leaves, held only to copy or replace an endpoint.
struct UdpInterface::Core {
  asio::io_context io;
  interface_udp::udp::socket socket{io};
  BlockedThread worker;
  // Receiving on the host's executor: the socket's readiness is watched in the
  // executor's reactor through a duplicate of its descriptor, and a pass receives what
  // is queued. `pass_mu` is held by the running pass, so that stop can wait for it.
  // The duplicate is watched only between passes: registered in the reactor when a pass
  // that emptied the socket arms the wait, and taken out again when the wait completes.
  // Left in while a pass runs, every datagram that arrives would wake another thread of
  // the executor (the reactor reports each one), only for it to find the wait gone; on
  // a bulk flow that was a wake-up for every second datagram. `watch_fd` is the
  // duplicate, owned by `watch` while registered and by the core otherwise.
  std::mutex watch_mu;
  std::optional<asio::posix::stream_descriptor> watch;
  int watch_fd = -1;
  std::mutex pass_mu;
  std::unique_ptr<interface_udp::RecvSlots> recv_slots;
  // Sends hold it shared; closing the socket holds it exclusively.
  std::shared_mutex close_mu;
  // Runs of datagrams go out as segmented sends; cleared for good when the system
  // refuses one.
  std::atomic<bool> segmenting{false};
  // The kernel hands runs of datagrams as one receive.
  bool coalescing = false;
  // Made by the first batch large enough to share (the receive pass's, under
  // `pass_mu`, or the receive thread's).
  std::unique_ptr<interface_udp::OpenWorkers> open_workers;
  // Package-stream sends leave through it (InterfaceConfig::udp_send_thread); none when
  // every send is made by its caller.
  std::unique_ptr<interface_udp::SendThread> sender;
};

namespace interface_udp {
namespace {
// The body of UdpInterface::send_datagrams on the interface's core (the send thread has
// no interface); `name()` gives the interface's text for a line.
template <class Name>
Result<std::optional<Error>> send_datagrams_on(UdpInterface::Core& core, const Name& name,
                                               std::span<const quil_platform::socket::OutDatagram> datagrams,
                                               const void* addr, size_t addr_len, std::span<size_t> sent) {
  std::fill(sent.begin(), sent.end(), 0);
  std::shared_lock lock(core.close_mu);
  if (core.worker.stopped()) return err(ErrorCode::NotConnected, "interface stopped");
  std::optional<Error> first;
  const int fd = core.socket.native_handle();
  size_t from = 0;
  while (from < datagrams.size()) {
    std::error_code ec;
    size_t done = 0, lost = 1;
    if (core.segmenting.load(std::memory_order_relaxed)) {
      const auto r = quil_platform::socket::send_segmented_to_nonblocking(fd, datagrams.subspan(from), addr,
                                                                          addr_len, ec);
      done = r.sent;
      lost = r.lost;
      if (r.refused) {
        // Sent again one by one below; this interface sends no segmented run again.
        if (core.segmenting.exchange(false))
          QLOG_INFO("{} segmented send refused ({}), sending datagrams one by one", name(), ec.message());
        for (size_t j = from; j < from + done; ++j) sent[j] = datagrams[j].len;
        from += done;
        continue;
      }
    } else {
      done = quil_platform::socket::send_many_to_nonblocking(fd, datagrams.subspan(from), addr, addr_len, ec);
    }
    for (size_t j = from; j < from + done; ++j) sent[j] = datagrams[j].len;
    from += done;
    if (!ec) break;
    // The datagrams that failed are dropped, as a single send's failure would drop it: a
    // segmented run shares one fate.
    if (!first) first = Error::from_error_code(ec);
    from += lost;
  }
  return first;
}

// Sends made on a receiving thread while the work of its receive batch runs: the
// acknowledgements of each stream the batch carried data for, and the data their
// acknowledgements let out, one small send each. They wait here and leave together when
// the batch's work is done, in the order they were made, in one system call for each
// run to one address: a batch of 64 datagrams of many streams made as many sends as
// streams. A send counts as made when it waits here (as one handed to the send thread
// does); a datagram the system then refuses is lost as on the path. One hold a thread,
// for the interface whose batch it is; sends through another interface leave at once.
class HeldSends {
 public:
  HeldSends(UdpInterface::Core& core, const std::string& name) : core_(core), name_(name) {
    if (current_) return;  // a batch inside another: the outer hold serves both
    current_ = this;
    own_ = true;
    Room& r = room_of_thread();
    buf_ = r.buf;
    out_ = &r.out;
    runs_ = &r.runs;
    sent_ = &r.sent;
  }
  ~HeldSends() {
    if (!own_) return;
    flush();
    current_ = nullptr;
  }
  HeldSends(const HeldSends&) = delete;
  HeldSends& operator=(const HeldSends&) = delete;

  // The hold of this thread's batch, when its interface is `core`'s.
  static HeldSends* of(const UdpInterface::Core& core) {
    return current_ && &current_->core_ == &core ? current_ : nullptr;
  }
  // Sends what waits now, ahead of a burst handed to the send thread after it.
  void release() { flush(); }
  // Room for a batch of `kSendBatch` datagrams in `kSendBatchBuffer` bytes: what waits
  // leaves first when there is not that much left.
  std::span<uint8_t> room() {
    if (buf_.size() - used_ < kSendBatchBuffer || out_->size() + kSendBatch > kHeld) flush();
    return buf_.subspan(used_);
  }
  // The `n` datagrams encoded at the start of `room()` (`len` bytes in all), to `to`.
  void hold(std::span<const quil_platform::socket::OutDatagram> datagrams, size_t len, const udp::endpoint& to) {
    if (runs_->empty() || runs_->back().to != to) runs_->push_back({to, 0});
    runs_->back().count += datagrams.size();
    out_->insert(out_->end(), datagrams.begin(), datagrams.end());
    used_ += len;
  }

 private:
  // Datagrams held at most: four batches' worth.
  static constexpr size_t kHeld = 4 * kSendBatch;
  struct Run {
    udp::endpoint to;
    size_t count;
  };
  // A thread's room for what it holds, made once: the batches of a receiving thread
  // come one after the other.
  struct Room {
    std::span<uint8_t> buf;
    std::vector<quil_platform::socket::OutDatagram> out;
    std::vector<Run> runs;
    std::vector<size_t> sent;
  };
  static Room& room_of_thread() {
    thread_local std::vector<uint8_t> bytes(4 * kSendBatchBuffer);
    thread_local Room r{bytes, {}, {}, {}};
    return r;
  }
  void flush() {
    // Enough for the send thread: the system's send work (on a veth pair, the peer's
    // receive too) leaves the receiving thread. Each of a crowd of streams answers a
    // batch with a datagram or two, which its caller keeps; together they are a burst.
    // A thread with bursts in hand takes even a few, which must not pass those.
    if (core_.sender && !out_->empty() && (out_->size() >= kHandedBurstMin || !core_.sender->idle())) hand_over();
    size_t from = 0;
    for (const Run& r : *runs_) {
      sent_->assign(r.count, 0);
      auto done = send_datagrams_on(core_, [this] { return name_; }, std::span(*out_).subspan(from, r.count),
                                    r.to.data(), r.to.size(), std::span(*sent_));
      std::optional<Error> failure = done ? std::move(*done) : std::optional<Error>(std::move(done.error()));
      if (failure)
        QLOG_LIMITED(log_, Level::Warn, "send failed", r.to.address().to_string(),
                     "{} send to {} failed: {}", name_, r.to.address().to_string(), failure->to_string());
      from += r.count;
    }
    runs_->clear();
    out_->clear();
    used_ = 0;
  }

  // The held datagrams, copied into bursts of the send thread, queued in order; none is
  // left held. A stopped thread takes none: they are dropped, as its later bursts are.
  void hand_over() {
    SendThread& thread = *core_.sender;
    std::span<const quil_platform::socket::OutDatagram> held(*out_);
    for (const Run& r : *runs_) {
      auto rest = held.first(r.count);
      held = held.subspan(r.count);
      while (!rest.empty()) {
        auto burst = thread.take();
        if (!burst) break;
        burst->to = r.to;
        rest = rest.subspan(append_to_burst(*burst, rest));
        thread.queue(std::move(burst));
      }
    }
    runs_->clear();
    out_->clear();
    used_ = 0;
  }

  UdpInterface::Core& core_;
  const std::string& name_;
  bool own_ = false;
  std::span<uint8_t> buf_;
  size_t used_ = 0;
  std::vector<quil_platform::socket::OutDatagram>* out_ = nullptr;
  std::vector<Run>* runs_ = nullptr;
  std::vector<size_t>* sent_ = nullptr;
  // One run of failures a line, across the batches of the thread.
  static thread_local types::LogLimiter log_;
  static thread_local HeldSends* current_;
};
thread_local HeldSends* HeldSends::current_ = nullptr;
thread_local types::LogLimiter HeldSends::log_;
}  // namespace
}  // namespace interface_udp

bool is_sn_box(const PackageBox& box) {
  auto rest = box.packages_after_exchange();
  return !rest.empty() && interface_udp::is_sn_cmd(rest.front().cmd_code());
}

Result<std::shared_ptr<UdpInterface>> UdpInterface::bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                        std::optional<uint16_t> mapping_port, InterfaceConfig config) {
  auto core = std::make_shared<Core>();
  const auto addr = to_asio_endpoint<interface_udp::udp::endpoint>(bind_address(local));
  std::error_code ec;
  core->socket.open(addr.protocol(), ec);
  if (ec) return err(Error::from_error_code(ec));
  if (addr.address().is_v6()) {
    core->socket.set_option(asio::ip::v6_only(true), ec);
    if (ec) return err(Error::from_error_code(ec));
  }
  // A burst of many streams opened at once outruns a buffer held to the system's cap
  // (often a few MiB); where the process may pass that cap, it takes the configured size.
  const size_t wanted = size_t(config.udp_recv_buffer);
  const size_t got = quil_platform::socket::set_receive_buffer(core->socket.native_handle(), wanted);
  QLOG_DEBUG("udp {} receive buffer requested {} got {}", local, wanted, got);
  core->socket.bind(addr, ec);
  if (ec) return err(Error::from_error_code(ec));
  if (config.udp_offload) {
    core->segmenting = true;
    core->coalescing = quil_platform::socket::enable_receive_coalescing(core->socket.native_handle());
  }
  QLOG_DEBUG("udp {} segmented sends {} coalesced receives {}", local, config.udp_offload, core->coalescing);
  const auto bound = core->socket.local_endpoint(ec);
  if (ec) return err(Error::from_error_code(ec));
  if (config.udp_send_thread) {
    // The core owns the thread and outlives it (the thread is joined before the core's
    // other members go).
    core->sender = std::make_unique<interface_udp::SendThread>(
        [c = core.get(), name = fmt::format("UdpInterface {{local:{}}}", local)](interface_udp::SendBurst& b,
                                                                                 types::LogLimiter& log) {
          std::array<size_t, interface_udp::kSendBatch> sent;
          auto r = interface_udp::send_datagrams_on(*c, [&] { return name; }, std::span(b.out).first(b.n),
                                                    b.to.data(), b.to.size(), std::span(sent).first(b.n));
          std::optional<Error> failure = r ? std::move(*r) : std::optional<Error>(std::move(r.error()));
          // The senders heard of these datagrams as sent: a refused one is lost as on the path.
          if (failure)
            QLOG_LIMITED(log, Level::Warn, "send failed", b.to.address().to_string(), "{} send to {} failed: {}",
                         name, b.to.address().to_string(), failure->to_string());
        });
  }
  return std::shared_ptr<UdpInterface>(
      new UdpInterface(std::move(core), local, std::move(outer), mapping_port, config, bound.port()));
}

UdpInterface::UdpInterface(std::shared_ptr<Core> core, Endpoint local, std::optional<Endpoint> outer,
                           std::optional<uint16_t> mapping_port, InterfaceConfig config, uint16_t bound_port)
    : core_(std::move(core)), local_(std::move(local)), outer_(std::move(outer)), mapping_port_(mapping_port),
      config_(config), bound_port_(bound_port),
      own_record_(std::make_shared<ExchangeRecord>(
          ExchangeRecord::Config{config.exchange_window, config.exchange_record_cap})) {}

UdpInterface::~UdpInterface() { stop(); }

namespace interface_udp {
namespace {
// Opens and delivers one batch of datagrams: a small one in order on this thread, a
// large one opened on the workers as well.
void handle_batch(UdpInterface::Core& core, UdpInterface& iface, const std::shared_ptr<InterfaceHost>& host,
                  std::span<BatchDatagram> batch, const std::string& name) {
  // Destroyed after the batch: what the batch's work sends leaves when that work is done.
  HeldSends held(core, name);
  const quil_base::async::RecvBatch recv_batch;
  // The host's key store, asked for once a batch (a handle to the store is shared by
  // the threads that send under its keys).
  const auto keystore = host->keystore();
  auto open = [&](size_t i, OpenScope& scope) {
    auto& d = batch[i];
    scope.view(*d.keeper, d.slot);
    d.opened.emplace(iface.open(keystore, d.bytes, d.from));
  };
  auto deliver = [&](size_t i) {
    auto& d = batch[i];
    // Stopped by what an earlier datagram of this receive led to: the rest is dropped.
    if (core.worker.stopped()) return;
    QLOG_TRACE("{} recv {} bytes from {}", name, d.bytes.size(), d.from);
    iface.deliver(host, std::move(*d.opened), d.from);
    d.opened.reset();
  };
  const size_t workers = iface.config().udp_open_workers;
  if (workers == 0 || batch.size() < kSharedOpenMin) {
    OpenScope scope;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (core.worker.stopped()) break;
      open(i, scope);
      deliver(i);
    }
  } else {
    if (!core.open_workers) core.open_workers = std::make_unique<OpenWorkers>(workers, kBatchDatagrams);
    core.open_workers->run(batch.size(), OpenWorkers::Open(open), deliver);
  }
  // What a stop left undelivered goes now: the entries are used again by the next batch.
  for (auto& d : batch) d.opened.reset();
}

// Hands the `got` slots just received to the interface, in batches of at most
// kBatchDatagrams datagrams; a coalesced slot is cut into its datagrams, each handled as
// if received alone.
void handle_received(UdpInterface::Core& core, UdpInterface& iface, const std::shared_ptr<InterfaceHost>& host,
                     RecvSlots& r, size_t got, const std::string& name) {
  auto& batch = r.batch;
  size_t in_batch = 0;
  auto flush = [&] {
    if (in_batch == 0) return;
    handle_batch(core, iface, host, std::span(batch).first(in_batch), name);
    in_batch = 0;
  };
  for (size_t i = 0; i < got; ++i) {
    const auto& slot = r.slots[i];
    const size_t n = slot.len;
    if (n == 0) continue;
    udp::endpoint sender;
    if (slot.addr_len > sender.capacity()) continue;
    std::memcpy(sender.data(), slot.addr, slot.addr_len);
    sender.resize(slot.addr_len);
    const Endpoint from = from_asio_endpoint(sender, EndpointProtocol::Udp);
    const size_t seg = slot.segment ? slot.segment : n;
    if (seg > kMaxDatagram || n >= r.slot_size) {
      QLOG_DEBUG("{} drop datagram of {} bytes from {}", name, seg, from);
      continue;
    }
    auto* data = static_cast<uint8_t*>(slot.data);
    for (size_t at = 0; at < n; at += seg) {
      if (in_batch == kBatchDatagrams) flush();
      if (core.worker.stopped()) return;
      auto& d = batch[in_batch++];
      d.bytes = std::span<uint8_t>(data + at, std::min(seg, n - at));
      d.from = from;
      d.keeper = &r.buffers[i];
      d.slot = std::span<const uint8_t>(data, n);
    }
  }
  flush();
}

// A failed receive: false when the socket is gone for good.
bool receive_failed(const std::error_code& ec, const std::string& name) {
  if (quil_platform::socket::is_bad_descriptor(ec)) {
    QLOG_INFO("{} socket recv failed for {}, break recv loop", name, ec.message());
    return false;
  }
  if (quil_platform::socket::is_transient_recv_error(ec))
    QLOG_TRACE("{} socket recv failed for {}, ingore this error", name, ec.message());
  else
    QLOG_WARN("{} socket recv failed for {}, continue", name, ec.message());
  return true;
}

struct Receiving {
  std::shared_ptr<UdpInterface::Core> core;
  std::weak_ptr<UdpInterface> self;
  std::weak_ptr<InterfaceHost> host;
  asio::any_io_executor ex;
  // The interface's text for log lines, made once as the receive thread makes it.
  std::string name;
};

void arm(Receiving r);

// One pass: receive what is queued (kPassReceives calls at most) and hand it on. True
// when the socket may hold more than the pass took.
bool receive_pass(const Receiving& r) {
  // A pass that starts after stop takes no reference: the interface's owner may have let
  // go of it, and the last reference would end it here, on the executor's thread.
  if (r.core->worker.stopped()) return false;
  auto iface = r.self.lock();
  auto h = r.host.lock();
  if (!iface || !h) return false;
  const std::string& name = r.name;
  auto& slots = *r.core->recv_slots;
  for (size_t call = 0; call < kPassReceives; ++call) {
    std::error_code ec;
    size_t got = 0;
    size_t want = 0;
    {
      std::shared_lock lock(r.core->close_mu);
      if (r.core->worker.stopped()) return false;
      slots.refresh();
      want = slots.want;
      got = quil_platform::socket::receive_queued(r.core->socket.native_handle(), slots.next(), ec);
    }
    if (ec) {
      if (!receive_failed(ec, name)) return false;
      continue;
    }
    if (got == 0) return false;
    slots.received(got);
    handle_received(*r.core, *iface, h, slots, got, name);
    // Fewer than a full set of slots: the socket was empty when it was read.
    if (got < want) return false;
  }
  return true;
}

// Runs a pass; one that leaves data queued goes on in a handler of its own, so that the
// executor's other work (a reader taking what was received) runs in between. Once the
// socket is empty the wait for its next readiness is armed; an armed wait completes at
// once when the socket is already readable, so what came after the last receive is not
// missed. One pass runs at a time: each one leads to the next or to the one armed wait.
void run_pass(Receiving r) {
  bool more;
  {
    std::lock_guard lock(r.core->pass_mu);
    passing_core = r.core.get();
    more = receive_pass(r);
    passing_core = nullptr;
  }
  if (r.core->worker.stopped()) return;
  if (more) {
    auto ex = r.ex;
    asio::post(ex, [r = std::move(r)]() mutable { run_pass(std::move(r)); });
    return;
  }
  arm(std::move(r));
}

// Takes the watched duplicate out of the reactor (see Core::watch_fd).
void unwatch(UdpInterface::Core& core) {
  std::lock_guard lock(core.watch_mu);
  if (core.watch && core.watch->is_open()) (void)core.watch->release();
}

void arm(Receiving r) {
  {
    std::unique_lock lock(r.core->watch_mu);
    if (!r.core->watch) return;
    auto& watch = *r.core->watch;
    std::error_code ec;
    // Registering reports a socket that is readable already, so a datagram that came
    // after the pass's last receive completes the wait at once.
    if (!watch.is_open()) watch.assign(r.core->watch_fd, ec);
    if (!ec) {
      watch.async_wait(asio::posix::stream_descriptor::wait_read, [r = std::move(r)](std::error_code ec) mutable {
        if (ec || r.core->worker.stopped()) return;
        unwatch(*r.core);
        run_pass(std::move(r));
      });
      return;
    }
    // The reactor refused it (out of memory or watches): the next pass polls the socket
    // and tries again, so nothing queued is left behind.
    QLOG_ERROR("{} cannot watch the socket on the executor ({}), receiving again", r.name, ec.message());
  }
  auto ex = r.ex;
  asio::post(ex, [r = std::move(r)]() mutable { run_pass(std::move(r)); });
}
}  // namespace
}  // namespace interface_udp

void UdpInterface::start(std::weak_ptr<InterfaceHost> host) {
  if (!config_.udp_receive_thread) {
    if (auto h = host.lock()) {
      if (auto ex = h->executor()) {
        if (start_on(ex, host)) return;
      }
    }
  }
  core_->worker.start([core = core_, self = weak_from_this(), host = std::move(host)]() mutable {
    recv_loop(std::move(core), std::move(self), std::move(host));
  });
}

bool UdpInterface::start_on(const asio::any_io_executor& ex, std::weak_ptr<InterfaceHost> host) {
  auto core = core_;
  {
    std::lock_guard lock(core->watch_mu);
    if (core->watch || core->worker.stopped()) return true;
    std::error_code ec;
    const int fd = quil_platform::socket::duplicate(core->socket.native_handle(), ec);
    if (fd < 0) {
      QLOG_WARN("{} cannot watch the socket on the executor ({}), receive on a thread", to_string(), ec.message());
      return false;
    }
    core->watch.emplace(ex);
    core->watch->assign(fd, ec);
    if (ec) {
      quil_platform::socket::close_descriptor(fd);
      core->watch.reset();
      QLOG_WARN("{} cannot watch the socket on the executor ({}), receive on a thread", to_string(), ec.message());
      return false;
    }
    core->watch_fd = fd;
    core->recv_slots = std::make_unique<interface_udp::RecvSlots>(core->coalescing);
  }
  QLOG_INFO("{} receive on the executor", to_string());
  interface_udp::Receiving r{core, weak_from_this(), std::move(host), ex, to_string()};
  asio::post(ex, [r = std::move(r)]() mutable { interface_udp::run_pass(std::move(r)); });
  return true;
}

void UdpInterface::stop() {
  auto core = core_;
  if (!core->worker.stop(core->socket.native_handle())) return;
  {
    std::lock_guard lock(core->watch_mu);
    if (core->watch) {
      std::error_code ec;
      if (core->watch->is_open())
        core->watch->close(ec);
      else
        quil_platform::socket::close_descriptor(core->watch_fd);
      core->watch.reset();
      core->watch_fd = -1;
    }
  }
  // A pass in progress on another thread ends first: once stop returns, nothing of this
  // interface is handed on any more (as when the receive thread is joined).
  std::unique_lock<std::mutex> pass;
  if (interface_udp::passing_core != core.get()) pass = std::unique_lock(core->pass_mu);
  // What the send thread holds still goes (the sends fail once stopped), then it ends.
  if (core->sender) core->sender->stop();
  std::unique_lock lock(core->close_mu);
  std::error_code ec;
  core->socket.close(ec);
}

void UdpInterface::recv_loop(std::shared_ptr<Core> core, std::weak_ptr<UdpInterface> self,
                             std::weak_ptr<InterfaceHost> host) {
  std::string name;
  if (auto iface = self.lock()) name = iface->to_string();
  QLOG_INFO("{} start on thread {}", name, interface_udp::thread_text());
  // One receive takes every datagram already queued, up to kRecvSlots messages: under
  // load the socket holds a burst, and its datagrams are handled in batches (one system
  // call, and per batch one acknowledgement and one reader wake-up per stream).
  interface_udp::RecvSlots slots(core->coalescing);
  for (;;) {
    std::error_code ec;
    slots.refresh();
    const size_t got = quil_platform::socket::receive_many(core->socket.native_handle(), slots.next(), ec);
    if (core->worker.stopped()) break;
    if (ec) {
      if (!interface_udp::receive_failed(ec, name)) break;
      continue;
    }
    auto iface = self.lock();
    auto h = host.lock();
    if (!iface || !h) break;
    slots.received(got);
    interface_udp::handle_received(*core, *iface, h, slots, got, name);
  }
  QLOG_INFO("{} recv loop ended", name);
}

void UdpInterface::on_recv(const std::shared_ptr<InterfaceHost>& host, std::span<uint8_t> datagram, const Endpoint& from) {
  deliver(host, open(host, datagram, from), from);
}

UdpInterface::Opened UdpInterface::open(const std::shared_ptr<InterfaceHost>& host, std::span<uint8_t> datagram,
                                        const Endpoint& from) {
  return open(host->keystore(), datagram, from);
}

UdpInterface::Opened UdpInterface::open(const history::Keystore& keystore, std::span<uint8_t> datagram,
                                        const Endpoint& from) {
  Opened opened;
  if (datagram.empty()) return opened;
  // Lines a stranger can trigger are limited per remote address, whatever its port (the
  // address text is made only for a line that is to be written).
  const auto source = [&from] { return from.addr().ip().to_string(); };
  if (datagram[0] & 0x80) {
    if (datagram.size() < KeyMixHash::kLen) {
      QLOG_LIMITED(log_limit_, Level::Error, "decode failed", source(), "{} decode failed, from={}, len={}, e={}",
                   to_string(), from, datagram.size(), "short mix hash");
      return opened;
    }
    KeyMixHash::Bytes b{};
    std::copy_n(datagram.begin(), KeyMixHash::kLen, b.begin());
    b[0] &= 0x7f;
    // Raw data is not authenticated: it may keep a key alive but never confirms it.
    if (auto found = keystore.get_key_by_mix_hash(KeyMixHash(b), true, false)) {
      if (config_.udp_sn_only) return opened;
      opened.raw_key = std::move(found);
      opened.raw = datagram.subspan(KeyMixHash::kLen);
      return opened;
    }
  }
  auto box = decode_udp_box(datagram, UdpBoxDecodeContext{keystore, true, datagram, nullptr, &log_limit_, &from});
  if (!box) {
    QLOG_LIMITED(log_limit_, Level::Error, "decode failed", source(), "{} decode failed, from={}, len={}, e={}",
                 to_string(), from, datagram.size(), box.error().to_string());
    return opened;
  }
  opened.box = std::move(*box);
  return opened;
}

void UdpInterface::deliver(const std::shared_ptr<InterfaceHost>& host, Opened&& opened, const Endpoint& from) {
  if (opened.raw_key) {
    (void)host->on_udp_raw_data(opened.raw, *opened.raw_key, shared_from_this(), from);
    return;
  }
  if (!opened.box) return;
  auto& box = opened.box;
  const auto source = [&from] { return from.addr().ip().to_string(); };
  if (box->packages_after_exchange().empty()) {
    QLOG_LIMITED(log_limit_, Level::Debug, "no routing package", source(),
                 "{} drop box without routing package from {}", to_string(), from);
    return;
  }
  if (config_.udp_sn_only && !is_sn_box(*box)) return;
  if (box->starts_with_exchange()) {
    // Stale Exchanges and replays of boxes that open tunnels are refused before the slow
    // signature check. SN boxes are left out: the SN call client's Exchanges carry the
    // call's send time, which it leaves 0.
    auto record = is_sn_box(*box) ? nullptr : exchange_record(*host);
    const auto& exchange = box->packages().front().as_ref<Exchange>();
    if (record && !admissible(*record, record->check(exchange, from, interface_udp::record_local(*this)), exchange, from)) return;
    verify_exchange(host, std::move(*box), from, std::move(record));
    return;
  }
  (void)host->on_udp_package_box(std::move(*box), shared_from_this(), from);
}

void UdpInterface::verify_exchange(const std::shared_ptr<InterfaceHost>& host, PackageBox box, const Endpoint& from,
                                   std::shared_ptr<ExchangeRecord> record) {
  // Signature checks are slow: off the receive thread.
  asio::post(host->executor(), [self = shared_from_this(), weak = std::weak_ptr<InterfaceHost>(host),
                                box = std::move(box), from, record = std::move(record)]() mutable {
    auto h = weak.lock();
    if (!h) return;
    const auto& exchange = box.packages().front().as_ref<Exchange>();
    if (!protocol::verify_package(exchange, h->local_device_id())) {
      QLOG_LIMITED(self->log_limit_, Level::Warn, "exchg verify failed", from.addr().ip().to_string(),
                   "{} exchg verify failed, from {}.", self->to_string(), from);
      return;
    }
    // Recorded only once verified: a forged copy cannot claim the Exchange for its address.
    if (record &&
        !self->admissible(*record, record->admit(exchange, from, interface_udp::record_local(*self)), exchange, from))
      return;
    (void)h->on_udp_package_box(std::move(box), self, from);
  });
}

std::shared_ptr<ExchangeRecord> UdpInterface::exchange_record(const InterfaceHost& host) const {
  if (auto shared = host.exchange_record()) return shared;
  return own_record_;
}

bool UdpInterface::admissible(const ExchangeRecord& record, const ExchangeRecord::Check& c, const Exchange& exchange,
                              const Endpoint& from) {
  return record.accepts(c, exchange, from, to_string(), log_limit_);
}

uint64_t UdpInterface::send_thread_bursts() const { return core_->sender ? core_->sender->sent() : 0; }

bool UdpInterface::sim_drop() const {
  if (config_.sim_loss == 0) return false;
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint8_t(rng() & 0xff) < config_.sim_loss;
}

Result<size_t> UdpInterface::send_to(std::span<const uint8_t> data, const Endpoint& remote) {
  QLOG_TRACE("{} send {} bytes to {}", to_string(), data.size(), remote);
  if (sim_drop()) {
    QLOG_TRACE("{} sim loss", to_string());
    return data.size();
  }
  const auto ep = to_asio_endpoint<interface_udp::udp::endpoint>(remote.addr());
  std::shared_lock lock(core_->close_mu);
  if (core_->worker.stopped()) return err(ErrorCode::NotConnected, "interface stopped");
  std::error_code ec;
  const size_t n = quil_platform::socket::send_to_nonblocking(core_->socket.native_handle(), data.data(), data.size(),
                                                              ep.data(), ep.size(), ec);
  if (ec) return err(Error::from_error_code(ec));
  return n;
}

Result<size_t> UdpInterface::send_box_to(const PackageBoxEncodeContext& ctx, const PackageBox& box,
                                         const Endpoint& remote) {
  if (config_.udp_sn_only && !is_sn_box(box)) return err(ErrorCode::UnSupport, "interface is only for sn");
  auto buf = interface_udp::thread_send_buffer();
  auto rest = encode_udp_box(box, buf, ctx);
  if (!rest) {
    QLOG_ERROR("send_box_to encode failed, package_box: {}, e:{}", box.to_string(), rest.error().to_string());
    return std::unexpected(std::move(rest.error()));
  }
  return send_to(buf.first(buf.size() - rest->size()), remote);
}

Result<size_t> UdpInterface::send_box_mult(const PackageBox& box, const PackageBoxEncodeContext& ctx,
                                           const std::vector<Endpoint>& remotes, const SendCallback& callback) {
  auto buf = interface_udp::thread_send_buffer();
  auto rest = encode_udp_box(box, buf, ctx);
  if (!rest) {
    QLOG_ERROR("send_box_mult encode failed, package_box: {}, e:{}", box.to_string(), rest.error().to_string());
    return std::unexpected(std::move(rest.error()));
  }
  const auto datagram = buf.first(buf.size() - rest->size());
  const Endpoint me = local();
  size_t sent = 0;
  for (const auto& ep : remotes) {
    if (!ep.is_same_ip_version(me)) continue;
    auto r = send_to(datagram, ep);
    ++sent;
    if (callback) callback(*this, ep, r);
  }
  return sent;
}

Result<size_t> UdpInterface::send_raw_data(const protocol::SessionKey& key, std::span<uint8_t> buf,
                                           const Endpoint& remote) {
  if (config_.udp_sn_only) return err(ErrorCode::UnSupport, "interface is only for sn");
  QUIL_TRY(auto rest, history::minute_mix_hash(key).raw_encode(buf));
  (void)rest;
  buf[0] |= 0x80;
  return send_to(buf, remote);
}

template <class Encode>
std::optional<Error> UdpInterface::send_encoded(size_t count, Encode&& encode, const Endpoint& remote,
                                               std::span<size_t> sent, bool queued) {
  std::optional<Error> first;
  auto failed = [&](Error e) {
    if (!first) first = std::move(e);
  };
  interface_udp::SendThread* sender = queued ? core_->sender.get() : nullptr;
  // Within a receive batch's work, the datagrams wait in the batch's hold and leave at
  // its end (on the send thread when they are a burst's worth or it is busy).
  interface_udp::HeldSends* held = interface_udp::HeldSends::of(*core_);
  // A burst of a few datagrams (a stream's acknowledgement, a lone resend) costs less to
  // send here than to hand over and wake the thread for. Outside a batch it leaves here
  // only while the thread has nothing queued or in hand, so that it cannot pass a burst
  // queued before; within one it is held.
  if (sender && count < interface_udp::kHandedBurstMin && (held || sender->idle())) sender = nullptr;
  // With the send thread each burst is encoded into a buffer of its own, which the thread
  // sends; without it into this thread's buffer, sent here.
  std::unique_ptr<interface_udp::SendBurst> burst;
  std::span<uint8_t> buf;
  std::array<quil_platform::socket::OutDatagram, interface_udp::kSendBatch> own_out;
  quil_platform::socket::OutDatagram* out = own_out.data();
  auto next_burst = [&] {
    burst = sender->take();
    if (!burst) return false;
    buf = burst->bytes;
    out = burst->out.data();
    return true;
  };
  if (sender) {
    // What this batch holds was made first: it leaves before the thread sends this.
    if (held) held->release();
    held = nullptr;
    if (!next_burst()) {
      std::fill(sent.begin(), sent.end(), 0);
      return Error(ErrorCode::NotConnected, "interface stopped");
    }
  } else if (held) {
    buf = held->room();
  } else {
    buf = interface_udp::thread_batch_buffer();
  }
  const auto ep = to_asio_endpoint<interface_udp::udp::endpoint>(remote.addr());
  std::array<size_t, interface_udp::kSendBatch> box_of;
  std::array<size_t, interface_udp::kSendBatch> out_sent;
  // The batch is encoded first and then encrypted at once, several bodies side by side.
  std::array<UnsealedUdpBox, interface_udp::kSendBatch> unsealed;
  size_t n = 0;
  size_t used = 0;
  bool stopped = false;
  auto flush = [&] {
    if (n == 0) return;
    if (auto sealed = seal_udp_boxes(std::span(unsealed).first(n)); !sealed) {
      failed(std::move(sealed.error()));
    } else if (burst) {
      // Handed to the send thread: counted as sent now.
      for (size_t j = 0; j < n; ++j) sent[box_of[j]] = out[j].len;
      burst->n = n;
      burst->to = ep;
      sender->queue(std::move(burst));
      if (!next_burst()) stopped = true;
    } else if (held) {
      // Counted as sent now, as a burst handed to the send thread is.
      for (size_t j = 0; j < n; ++j) sent[box_of[j]] = out[j].len;
      held->hold(std::span(out, n), used, ep);
      buf = held->room();
    } else {
      auto r = send_datagrams(std::span(out, n), ep.data(), ep.size(), std::span(out_sent).first(n));
      if (!r)
        failed(std::move(r.error()));
      else if (*r)
        failed(std::move(**r));
      for (size_t j = 0; j < n; ++j) sent[box_of[j]] = out_sent[j];
    }
    n = 0;
    used = 0;
  };
  for (size_t i = 0; i < count; ++i) {
    sent[i] = 0;
    if (n == interface_udp::kSendBatch || buf.size() - used < kBoxBufferSize) flush();
    if (stopped) {
      failed(Error(ErrorCode::NotConnected, "interface stopped"));
      continue;
    }
    const auto region = buf.subspan(used, kBoxBufferSize);
    auto box = encode(i, region);
    if (!box) {
      failed(std::move(box.error()));
      continue;
    }
    const size_t len = box->len;
    QLOG_TRACE("{} send {} bytes to {}", to_string(), len, remote);
    if (sim_drop()) {
      QLOG_TRACE("{} sim loss", to_string());
      sent[i] = len;
      continue;
    }
    out[n] = {region.data(), len};
    unsealed[n] = *box;
    box_of[n] = i;
    ++n;
    used += len;
  }
  flush();
  // A burst taken and not filled goes back for the next send.
  if (burst) sender->give_back(std::move(burst));
  return first;
}

std::optional<Error> UdpInterface::send_boxes_to(const PackageBoxEncodeContext& ctx, std::span<const PackageBox> boxes,
                                                const Endpoint& remote, std::span<size_t> sent) {
  return send_encoded(
      boxes.size(),
      [&](size_t i, Region region) -> Result<UnsealedUdpBox> {
        if (config_.udp_sn_only && !is_sn_box(boxes[i])) return err(ErrorCode::UnSupport, "interface is only for sn");
        auto box = encode_udp_box_unsealed(boxes[i], region, ctx);
        if (!box)
          QLOG_ERROR("send_box_to encode failed, package_box: {}, e:{}", boxes[i].to_string(), box.error().to_string());
        return box;
      },
      remote, sent, false);
}

std::optional<Error> UdpInterface::send_session_data_to(const protocol::SessionKey& key,
                                                       std::span<const protocol::SessionData> packages,
                                                       const Endpoint& remote, std::span<size_t> sent) {
  if (config_.udp_sn_only) {
    std::fill(sent.begin(), sent.end(), 0);
    return Error(ErrorCode::UnSupport, "interface is only for sn");
  }
  // One mix hash for the whole burst: every box is under the same key.
  const KeyMixHash hash = history::minute_mix_hash(key);
  return send_encoded(
      packages.size(),
      [&](size_t i, Region region) {
        auto box = encode_lone_udp_box_unsealed(packages[i], key, hash, region, false);
        if (!box)
          QLOG_ERROR("send_box_to encode failed, package: {}, e:{}", packages[i].to_string(), box.error().to_string());
        return box;
      },
      remote, sent, true);
}

Result<std::optional<Error>> UdpInterface::send_datagrams(
    std::span<const quil_platform::socket::OutDatagram> datagrams, const void* addr, size_t addr_len,
    std::span<size_t> sent) {
  return interface_udp::send_datagrams_on(*core_, [this] { return to_string(); }, datagrams, addr, addr_len, sent);
}

Result<size_t> UdpInterface::send_raw_data_many(const protocol::SessionKey& key,
                                                std::span<const std::span<uint8_t>> bufs, const Endpoint& remote) {
  if (config_.udp_sn_only) return err(ErrorCode::UnSupport, "interface is only for sn");
  const KeyMixHash hash = history::minute_mix_hash(key);
  constexpr size_t kBatch = 64;
  std::array<quil_platform::socket::OutDatagram, kBatch> out;
  std::array<size_t, kBatch> out_sent;
  const auto ep = to_asio_endpoint<interface_udp::udp::endpoint>(remote.addr());
  size_t sent_bytes = 0;
  size_t next = 0;
  while (next < bufs.size()) {
    size_t n = 0;
    for (; next < bufs.size() && n < kBatch; ++next) {
      auto buf = bufs[next];
      QUIL_TRY(auto rest, hash.raw_encode(buf));
      (void)rest;
      buf[0] |= 0x80;
      if (sim_drop()) {
        QLOG_TRACE("{} sim loss", to_string());
        sent_bytes += buf.size();
        continue;
      }
      out[n++] = {buf.data(), buf.size()};
    }
    QUIL_TRY(auto failure, send_datagrams(std::span(out).first(n), ep.data(), ep.size(), std::span(out_sent).first(n)));
    (void)failure;  // that datagram is dropped; the others went out
    for (size_t j = 0; j < n; ++j) sent_bytes += out_sent[j];
  }
  return sent_bytes;
}

Endpoint UdpInterface::local() const {
  std::shared_lock l(local_mu_);
  return local_;
}

std::optional<Endpoint> UdpInterface::outer() const {
  std::shared_lock l(outer_mu_);
  return outer_;
}

UpdateOuterResult UdpInterface::update_outer(const Endpoint& outer) {
  std::unique_lock l(outer_mu_);
  if (!outer_) {
    QLOG_INFO("{} update outer to {}", to_string(), outer);
    outer_ = outer;
    return UpdateOuterResult::Update;
  }
  if (*outer_ == outer) {
    QLOG_TRACE("{} ignore update outer to {}", to_string(), outer);
    return UpdateOuterResult::None;
  }
  QLOG_INFO("{} reset outer to {}", to_string(), outer);
  outer_ = outer;
  return UpdateOuterResult::Reset;
}

std::string UdpInterface::to_string() const { return "UdpInterface {local:" + local().to_string() + "}"; }

std::vector<std::shared_ptr<UdpInterface>> ipv4_interfaces(const std::vector<std::shared_ptr<UdpInterface>>& all) {
  std::vector<std::shared_ptr<UdpInterface>> out;
  for (const auto& i : all)
    if (i->local().addr().is_ipv4()) out.push_back(i);
  return out;
}

std::shared_ptr<UdpInterface> interface_of(const std::vector<std::shared_ptr<UdpInterface>>& all,
                                           const Endpoint& local) {
  for (const auto& i : all)
    if (i->local() == local) return i;
  return nullptr;
}

}  // namespace quil_zav::interface
