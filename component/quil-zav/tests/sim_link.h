#pragma once
// A deterministic simulated link, for running two test stacks over loss, duplication,
// reordering, delay, a bottleneck and partitions. It only moves datagrams and bytes:
// every package still goes through both ends' real encoders and decoders.
//
// LinkModel: one direction of a link (faults drawn from a seeded std::mt19937, a
// bottleneck of a rate with a FIFO limit, a one-way delay), on any time line. The socket
// relay below runs it on the project clock; the virtual-time simulator (sim_net.h) runs
// the same model between its ends.
// UdpRelay: on loopback (127.0.0.1 or ::1), A sends to `a_port()` as if it were B; the
// relay forwards from its own B-side socket to B, so B answers to the relay, which
// forwards to the last address A used. Each direction is one LinkModel; all times are on
// the project clock, so they hold under a ManualClock.
// TcpRelay: accepts on `port()`, dials the target and splices bytes both ways; while
// partitioned it stops reading (nothing closes), so both peers see silence and the bytes
// wait in the kernel until the partition ends.
// EndClocks: each end sees the project clock's wall time shifted by its own offset (node
// time stamped into packages), the monotonic clock unshifted.
//
// One thread per relay polls its sockets every millisecond.
// Also here: the numbered datagrams the link tests send, and a drain of a datagram
// tunnel's receive queue.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "iface_support.h"
#include "process_quiet.h"
#include "quil_base/base/clock.h"
#include "quil_testing/eventually.h"
#include "quil_zav/datagram/tunnel.h"
#include "quil_base/async/timer.h"

namespace sim_link {

enum class Family { V4, V6 };

// The faults and the bottleneck of one direction.
struct LinkFaults {
  double loss = 0;                     // chance a datagram is dropped
  double duplicate = 0;                // chance a passing datagram is sent twice
  double reorder = 0;                  // chance a passing datagram is held back and sent after the next
  std::chrono::microseconds delay{0};  // one-way delay on the project clock
  uint64_t rate = 0;                   // bottleneck in datagram payload bytes per second; 0: none
  size_t queue_limit = 0;              // bytes the bottleneck queue may hold; 0: unbounded
  // The longest a held-back datagram waits for the next one; 0: until the next one comes.
  std::chrono::milliseconds reorder_hold{0};
};

using TimePoint = std::chrono::steady_clock::time_point;

// One datagram in a link; `flow` tells the flows that share a link apart (0 for the
// relay), so each can be counted on its own.
struct LinkDatagram {
  std::vector<uint8_t> data;
  uint32_t flow = 0;
};

struct LinkStats {
  uint64_t received = 0, dropped = 0, duplicated = 0, reordered = 0, sent = 0;
  uint64_t queue_dropped = 0;  // tail drops of the bottleneck queue (not in `dropped`)
  uint64_t sent_bytes = 0;
  LinkStats& operator+=(const LinkStats& o);
};

// The model of one direction of a link, shared by the socket relay and the virtual-time
// simulator. A datagram offered at `now` first meets the loss draw, then may be held back
// (reordering) until the next one passes; a passing one may be duplicated. Each copy then
// goes through the bottleneck of `rate` bytes per second: it waits until the datagrams
// ahead of it have been serialised, takes size / rate itself, then travels the one-way
// delay. A copy that would make the bottleneck queue hold more than `queue_limit` bytes
// is dropped at the tail. All draws come from one std::mt19937 of a fixed seed, in the
// order datagrams are offered, so a run is the same for the same offers. Not locked: the
// owner serialises calls.
class LinkModel {
 public:
  explicit LinkModel(uint32_t seed = 12345, LinkFaults faults = {});

  void set_faults(const LinkFaults& f) { faults_ = f; }
  const LinkFaults& faults() const { return faults_; }

  // Takes a datagram; `drop` loses it whatever the draw (a partition).
  void offer(LinkDatagram d, TimePoint now, bool drop = false);

  // When the next datagram leaves the link (a held-back one at the end of its hold).
  std::optional<TimePoint> next_due() const;
  // The datagrams whose time has come, in the order they leave.
  std::vector<LinkDatagram> take_due(TimePoint now);
  // Datagrams due at `now` and not taken yet.
  size_t due_count(TimePoint now) const;
  // Datagrams accepted and not taken yet, the held-back one included.
  size_t in_flight() const { return queue_.size() + (held_ ? 1 : 0); }
  // Datagrams on their way out; a held-back one waits for the next and is left out.
  size_t queued() const { return queue_.size(); }

  // What a datagram offered at `now` waits before its own serialisation starts: the
  // queuing delay of the bottleneck.
  std::chrono::nanoseconds queue_delay(TimePoint now) const;
  // Bytes in the bottleneck queue at `now` (the one being serialised included).
  size_t queued_bytes(TimePoint now) const;

  const LinkStats& stats() const { return total_; }
  LinkStats flow_stats(uint32_t flow) const;

 private:
  struct Queued {
    TimePoint due;
    LinkDatagram d;
  };
  bool draw(double p);
  template <class F>
  void count(uint32_t flow, F f) {
    f(total_);
    f(flows_[flow]);
  }
  // A held-back datagram whose hold ended enters the link at that instant.
  void release_overdue(TimePoint now);
  // Through the bottleneck (or tail-dropped), then the delay.
  void enqueue(LinkDatagram d, TimePoint now);

  LinkFaults faults_;
  std::mt19937 rng_;
  LinkStats total_;
  std::map<uint32_t, LinkStats> flows_;
  std::deque<Queued> queue_;          // by due time, send order among equals
  std::optional<LinkDatagram> held_;  // held back until the next one passes
  TimePoint held_since_{};
  // The bottleneck: when it is free again, and each queued datagram's end of
  // serialisation with its size.
  TimePoint free_at_{};
  std::deque<std::pair<TimePoint, size_t>> serialising_;
  size_t queued_bytes_ = 0;
};

namespace detail {
// A socket address of either family.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const;
};
Addr loopback(Family f, uint16_t port);
int family_of(Family f);
int bound_socket(int type, Family f, uint16_t port = 0);
uint16_t port_of(int fd);
inline auto mono_now() { return quil_base::base::clock().mono_now(); }
}  // namespace detail

class UdpRelay {
 public:
  using Stats = LinkStats;
  // Relays to B on the loopback address of `family`, port `b_port`.
  explicit UdpRelay(uint16_t b_port, uint32_t seed = 12345, Family family = Family::V4);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The port A sends to in place of B's.
  uint16_t a_port() const { return detail::port_of(a_fd_); }
  // The port B sees A's datagrams come from.
  uint16_t b_port() const { return detail::port_of(b_fd_); }

  void set_faults(LinkFaults a_to_b, LinkFaults b_to_a);
  void set_faults(LinkFaults both) { set_faults(both, both); }
  // While on, every datagram both ways is dropped.
  void partition(bool on) { partitioned_ = on; }
  Stats stats(bool a_to_b) const;
  // Datagrams whose time has come on the project clock but that the relay has not sent
  // yet (both ways). A test on a manual clock advances, then waits for this to be 0.
  size_t due_unsent() const;
  // Datagrams accepted and not yet sent (both ways), the held-back one included.
  size_t in_flight() const;
  // Nothing waits unread in the relay's sockets: every datagram sent to it was taken.
  bool idle() const;
  // Datagrams on their way out (both ways), a held-back one left out: with no hold limit
  // the last one held stays until the next datagram comes.
  size_t queued() const;

 private:
  void run();
  void flush();

  mutable std::mutex mu_;
  LinkModel dir_[2];  // 0: A to B, 1: B to A
  detail::Addr b_;
  detail::Addr a_{};
  bool have_a_ = false;
  int a_fd_ = -1, b_fd_ = -1;
  std::atomic<bool> partitioned_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TcpRelay {
 public:
  // Relays every accepted connection to the loopback address of `family`, `target_port`.
  explicit TcpRelay(uint16_t target_port, Family family = Family::V4);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return detail::port_of(listen_fd_); }
  void partition(bool on) { partitioned_ = on; }
  uint64_t accepted() const { return accepted_.load(); }
  uint64_t forwarded() const { return forwarded_.load(); }

 private:
  struct Pair {
    int fd[2];                        // 0: accepted, 1: dialled
    std::vector<uint8_t> pending[2];  // read from fd[i], not yet written to the other
    bool closed = false;
  };
  void run();
  // Nothing taken and not passed on, no connection waiting to be accepted, and (while
  // open) nothing unread on a connection it reads.
  bool holds_nothing() const;

  Family family_;
  detail::Addr target_;
  int listen_fd_ = -1;
  std::vector<Pair> pairs_;
  std::atomic<bool> partitioned_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> forwarded_{0};
  std::thread thread_;
};

// ---- a clock offset per end ----

// Ends A and B of a pair; the simulator numbers further ends End(2), End(3), ...
enum class End { A = 0, B = 1 };
inline constexpr int kMaxEnds = 16;

namespace detail {
// The end the calling thread belongs to; -1: neither (sees the clock unshifted).
inline thread_local int tls_end = -1;

class EndClock final : public quil_base::base::Clock {
 public:
  // `base` stays valid: every clock ever installed is kept until exit.
  explicit EndClock(const quil_base::base::Clock& base) : base_(base) {}
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point mono_now() const override;
  const quil_base::base::ManualClock* manual() const override;
  std::chrono::system_clock::time_point shifted(std::chrono::system_clock::time_point w, int end) const;
  const quil_base::base::Clock& base() const { return base_; }
  std::atomic<int64_t> offset_ns[kMaxEnds]{};

 private:
  const quil_base::base::Clock& base_;
};
}  // namespace detail

// Installs, over the project clock in place (the real one or a ManualClock), a clock
// whose wall time is shifted by `a` on the threads of end A and by `b` on those of end B
// (further ends: `set_offset`, up to kMaxEnds).
// Threads join an end by `enter` (for the scope's lifetime) or `join` (for good: a
// stack's io thread, which ends with its stack). Threads of neither end, such as an
// interface's receive thread, see the clock unshifted. Destroy before the clock it
// wraps (declare it after a ScopedManualClock).
class EndClocks {
 public:
  EndClocks(std::chrono::milliseconds a, std::chrono::milliseconds b);
  ~EndClocks();
  EndClocks(const EndClocks&) = delete;
  EndClocks& operator=(const EndClocks&) = delete;

  void set_offset(End e, std::chrono::milliseconds d);
  // The wall time end `e` sees now.
  std::chrono::system_clock::time_point wall_now(End e) const;

  // The calling thread belongs to `e` until the scope ends (then to its previous end).
  class Scope {
   public:
    explicit Scope(End e);
    ~Scope() { detail::tls_end = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    int previous_;
  };
  [[nodiscard]] static Scope enter(End e) { return Scope(e); }
  // The calling thread belongs to `e` from now on.
  static void join(End e) { detail::tls_end = int(e); }

 private:
  std::shared_ptr<detail::EndClock> clock_;
  std::shared_ptr<const quil_base::base::Clock> previous_;
};

// ---- test datagrams ----

// Datagram `i` of `size` bytes (at least 4): its index in the first four bytes, then
// bytes drawn from the index.
std::vector<uint8_t> payload(uint32_t i, size_t size);
uint32_t index_of(const std::vector<uint8_t>& b);

// Collects what datagram tunnel `g` of stack `s` receives until nothing came for `quiet`
// on the project clock. With `manual`, that clock moves only to a receive's own deadline:
// once the receive waits with the whole of `quiet` ahead (no other task of the stack may
// wait with that period), `idle()` says nothing more is on its way (an event the caller
// counts, such as every sent datagram handled or dropped) and what the stack's io thread
// had queued has run. Without `idle` the receive's wait is enough. On the real clock,
// `idle` is what ends it: a quiet receive only ends the drain when the link was idle and
// one more receive then found nothing (a datagram handled just before was queued by
// then), so a loaded machine's slow delivery is waited for, not taken for silence.
template <class Stack>
std::vector<quil_zav::datagram::ReceivedDatagram> drain(Stack& s, const quil_zav::datagram::DatagramTunnelGuard& g,
                                                        std::chrono::milliseconds quiet,
                                                        quil_base::base::ManualClock* manual = nullptr,
                                                        std::function<bool()> idle = {}) {
  std::vector<quil_zav::datagram::ReceivedDatagram> got;
  const auto done = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  bool idle_seen = false;
  // Since when (real time) the receives found nothing while the link was not idle.
  // (A plain time point and a flag: g++ cannot follow an optional's engagement here and
  // warns that it may be read unset.)
  bool silent = false;
  std::chrono::steady_clock::time_point quiet_since;
  for (;;) {
    auto f = s.spawn(quil_base::async::with_timeout(g.recv_v(), quiet));
    if (manual) {
      bool moved = false;
      (void)quil_testing::eventually(
          [&] {
            if (done(f)) return true;
            if (manual->pending_at(quiet) >= 1 && (!idle || idle()) && iface_test::io_round_trip(s.io) && !done(f)) {
              manual->advance(quiet);
              moved = true;
            }
            return moved;
          },
          quil_base::base::ManualClock::kWaitLimit);
      if (!moved && !done(f)) {
        ADD_FAILURE() << "drain: the link never went idle";
        manual->advance(quiet);
      }
    }
    auto r = f.get();
    if (!r || r->empty()) {
      if (manual || !idle) return got;
      if (idle_seen) return got;
      idle_seen = idle();
      // Quiet but never idle: a datagram the relay sent was never handled. Only a lost
      // datagram or a hang gets here; the case fails with what it has.
      if (!idle_seen && !silent) {
        silent = true;
        quiet_since = std::chrono::steady_clock::now();
      }
      if (!idle_seen && std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(30)) {
        ADD_FAILURE() << "drain: the link went quiet but never idle";
        return got;
      }
      continue;
    }
    silent = false;
    idle_seen = false;
    for (auto& d : *r) got.push_back(std::move(d));
  }
}

// The link between `a` and `b` through `relay` is idle: the relay took every datagram sent
// to it and sent all but a held-back one, and each stack handled all it was sent (a
// stack's sends are synchronous, so its answers are in the relay's sockets by then).
template <class Stack>
bool link_idle(const UdpRelay& relay, const Stack& a, const Stack& b) {
  return relay.idle() && relay.queued() == 0 && b.udp_handled.load() == relay.stats(true).sent &&
         a.udp_handled.load() == relay.stats(false).sent;
}

}  // namespace sim_link
