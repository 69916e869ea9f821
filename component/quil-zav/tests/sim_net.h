#pragma once
// A single-threaded network simulator in virtual time, for package streams and anything
// else that sends datagrams.
//
// `Net`: ends joined by one-way links, each with its own `sim_link::LinkModel` (the model
// the socket relay uses too: loss, duplication, reordering, delay, a bottleneck rate with
// a FIFO limit, a seeded generator). Everything that happens is an event in one queue,
// ordered by (virtual time, sequence number), so a run is the same for the same seeds.
// Before an event runs, the project clock (a ManualClock the Net installs) is moved to
// the event's time, and the event's end is entered on `sim_link::EndClocks`, so the end
// sees its own wall time (its offset) and the common monotonic time. Several flows may
// share a link (and its bottleneck): a datagram carries a flow number, and each end
// hands what arrives to the receiver registered for that flow.
//
// On top of it, the pieces that drive package streams: `BoxCodec` (every package goes out
// alone in an encrypted box, as over a UDP tunnel, and is decoded at the other end),
// `SimStream` (one end of a detached package stream: its tunnel, its tick every
// tick_interval, its run_after calls, its deliveries), and two applications: `BulkWriter`
// writes a byte pattern as fast as the stream takes it, `PatternReader` reads, checks
// every byte against the pattern and counts the goodput.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/signer.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/stream/package/recv_queue.h"
#include "quil_zav/stream/package/stream.h"
#include "sim_link.h"
#include "zav_test_util.h"

namespace sim_net {

using sim_link::LinkDatagram;
using sim_link::LinkFaults;
using sim_link::LinkModel;
using sim_link::LinkStats;
using sim_link::TimePoint;
using Nanos = std::chrono::nanoseconds;

// ---- the event loop, the ends and the links ----

class Net {
 public:
  // What an end does with a datagram of its flow that arrived from end `from`.
  using Receiver = std::function<void(int from, LinkDatagram)>;
  // No end: an event that belongs to neither end (a sampler, a scenario step).
  static constexpr int kNoEnd = -1;

  Net() : ends_clock_(std::chrono::milliseconds(0), std::chrono::milliseconds(0)), start_(fixed_start(*clock_)) {}
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // A new end, numbered from 0; its wall time is the common one shifted by `offset`.
  int add_end(std::string name, std::chrono::milliseconds offset = std::chrono::milliseconds(0));
  void set_clock_offset(int end, std::chrono::milliseconds offset);
  const std::string& end_name(int end) const;
  // The wall time end `end` sees now.
  std::chrono::system_clock::time_point wall_now(int end) const;

  // Links both ways between `a` and `b`; each direction draws from its own generator.
  void connect(int a, int b, LinkFaults a_to_b, LinkFaults b_to_a, uint32_t seed);
  // New faults for one direction from now on; what is in the link keeps its times.
  void set_faults(int from, int to, const LinkFaults& f);
  LinkModel& model(int from, int to) { return link(from, to).model; }
  const LinkModel& model(int from, int to) const;

  void on_receive(int end, uint32_t flow, Receiver r);
  // Into the link from `from` to `to` at the current virtual time.
  void send(int from, int to, LinkDatagram d);

  // Runs `fn` at virtual time `t` (not before now) as end `end`.
  void at(TimePoint t, int end, std::function<void()> fn);
  void after(Nanos d, int end, std::function<void()> fn);

  TimePoint now() const { return now_; }
  TimePoint start() const { return start_; }
  Nanos elapsed() const { return now_ - start_; }
  uint64_t events_run() const { return events_run_; }
  size_t events_queued() const { return queue_.size(); }
  quil_base::base::ManualClock& clock() { return *clock_; }

  // Runs the events due up to `t` in order; the clock then stands at `t`.
  void run_until(TimePoint t);
  void run_for(Nanos d) { run_until(now_ + d); }
  // Runs events until `done` holds (checked after each) or `limit`; true when it held.
  bool run_until(const std::function<bool()>& done, TimePoint limit);

 private:
  struct Key {
    TimePoint t;
    uint64_t seq;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Event {
    int end;
    std::function<void()> fn;
  };
  struct End {
    std::string name;
    std::map<uint32_t, Receiver> receivers;
  };
  struct Link {
    LinkModel model;
    // The instant a delivery event is queued for, if any.
    std::optional<TimePoint> armed;
  };

  // Puts the clock at the same point of every run: the wall clock at a fixed moment, the
  // monotonic clock on a whole second (it starts from the machine's own, and code that
  // rounds it to microseconds or to a grid would see another remainder in each run).
  static TimePoint fixed_start(quil_base::base::ManualClock& clock);
  Link& link(int from, int to);
  void move_clock(TimePoint t);
  void run_next();
  // Queues a delivery for the link's next due datagram unless one comes earlier.
  void arm(int from, int to);
  void deliver(int from, int to, TimePoint t);

  quil_base::base::ScopedManualClock clock_;
  sim_link::EndClocks ends_clock_;  // over clock_, gone before it
  TimePoint start_;
  TimePoint now_ = start_;
  uint64_t seq_ = 0;
  uint64_t events_run_ = 0;
  std::map<Key, Event> queue_;
  std::vector<End> ends_;
  std::map<std::pair<int, int>, Link> links_;
};

// ---- package codec ----

// One end's identity for boxes: its device id and the key store that opens what comes in.
struct Identity {
  quil_base::objects::DeviceId id;
  quil_zav::history::Keystore keystore;

  static Identity make(std::string_view label);
};

// A session key from a seed (the same keys in every run).
quil_zav::protocol::SessionKey session_key(uint32_t seed);

// A SessionData in a box of its own, the way a UDP tunnel sends a package: encrypted
// under `key` for `to`, decoded by the receiver's key store (which must know the key).
struct BoxCodec {
  static quil_base::Result<std::vector<uint8_t>> encode(const quil_zav::protocol::SessionData& pkg,
                                                        const quil_zav::protocol::SessionKey& key,
                                                        const quil_base::objects::DeviceId& to);
  // The package a datagram from `from` carries.
  static quil_base::Result<quil_zav::protocol::SessionData> decode(std::vector<uint8_t>& datagram, const Identity& at,
                                                                   const quil_base::objects::DeviceId& from);
};

// ---- one end of a package stream ----

using quil_zav::stream::package::PackageStream;

// What one end of a simulated package stream saw.
struct StreamReport {
  std::vector<std::string> breaks;
  // When each break came (since the net's start), and when the last package arrived.
  std::vector<Nanos> break_times;
  Nanos last_received_at{};
  int closed = 0;
  bool ended = false;  // run_once said false
  uint64_t packages_sent = 0, packages_received = 0, decode_errors = 0, stream_errors = 0;
  uint64_t wire_bytes_sent = 0;
  // Every package with payload that left, in order: when (since the net's start), where
  // its payload starts and how long it is.
  struct Send {
    Nanos at{};
    uint64_t stream_pos = 0;
    uint64_t len = 0;
  };
  std::vector<Send> sends;
};

// The tunnel of one simulated end: every package goes through the codec into the link.
// It keeps itself alive as a kept UDP tunnel does (the shipped tunnel group's
// `udp_ping_interval` and `udp_ping_timeout`): every ping interval it looks at how long
// it has heard nothing from the peer on its flow; past the ping time-out it is dead,
// past the interval it sends a ping, which the peer's live tunnel answers. Pings are
// one-byte datagrams on the stream's flow (a box is never that short); the stream never
// sees them.
class SimTunnel final : public quil_zav::stream::package::PackageTunnel {
 public:
  SimTunnel(Net& net, int end, int peer, uint32_t flow, quil_zav::protocol::SessionKey key,
            quil_base::objects::DeviceId remote, std::shared_ptr<StreamReport> report);

  quil_base::Result<uint64_t> send_package(const quil_zav::protocol::SessionData& pkg) override;
  quil_base::base::Endpoint local_endpoint() const override;
  quil_base::base::Endpoint remote_endpoint() const override;
  // Dead after its ping time-out (or `kill`): every send fails from then on.
  bool dead() const override { return dead_; }
  void kill() { dead_ = true; }

  // Starts the keep-alive (`SimStream::open` does).
  void start_keep_alive();
  // A datagram of the flow arrived from the peer: true when it was a ping or its answer
  // (taken here), false for a box.
  bool on_datagram(const LinkDatagram& d);
  // When it died of its ping time-out (since the net's start), and the pings it sent.
  std::optional<Nanos> died_at() const { return died_at_; }
  uint64_t pings_sent() const { return pings_sent_; }

  static constexpr uint8_t kPing = 1, kPong = 2;
  // Packages for which this returns true are lost on their way out (counted as sent).
  std::function<bool(const quil_zav::protocol::SessionData&)> lose;

 private:
  static quil_base::base::Endpoint endpoint_of(int end);
  void keep_alive_pass();
  Net& net_;
  const int end_, peer_;
  const uint32_t flow_;
  const quil_zav::protocol::SessionKey key_;
  const quil_base::objects::DeviceId remote_;
  const std::shared_ptr<StreamReport> report_;
  const Nanos ping_interval_, ping_timeout_;
  bool dead_ = false;
  TimePoint last_active_;
  std::optional<Nanos> died_at_;
  uint64_t pings_sent_ = 0;
  // Set while the tunnel lives: its pending keep-alive pass checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~SimTunnel() override { *alive_ = false; }
};

// One end of a detached package stream on end `end` of the net, talking to `peer` over
// flow `flow`. It ticks every tick_interval (run_once) until the stream ends, queues the
// stream's run_after calls in virtual time, and hands it each package that arrives.
class SimStream final : public std::enable_shared_from_this<SimStream> {
 public:
  using Report = StreamReport;

  SimStream(Net& net, int end, int peer, uint32_t flow, quil_zav::protocol::SessionKey key,
            std::shared_ptr<const Identity> local, std::shared_ptr<const Identity> remote);

  // Builds the stream (ids local/remote) and starts its ticks and its receiver. Without
  // `run_after` the stream's calls to run something later are dropped (only its ticks run).
  // (`StreamPair::open` passes it to end a only.)
  // `budget`: the receive budget the stream shares with its remote's other streams.
  void open(const std::string& name, const quil_zav::stream::StreamConfig& config, quil_zav::IncreaseId local_id,
            quil_zav::IncreaseId remote_id, bool run_after = true,
            std::shared_ptr<quil_zav::stream::package::RecvBudget> budget = nullptr);

  PackageStream& stream() const { return *stream_; }
  SimTunnel& tunnel() const { return *tunnel_; }
  const std::shared_ptr<PackageStream>& stream_ptr() const;
  const Report& report() const { return *report_; }
  int end() const { return end_; }
  uint32_t flow() const { return flow_; }
  Net& net() const { return net_; }

 private:
  void on_datagram(int from, LinkDatagram d);
  void schedule_tick();

  Net& net_;
  const int end_, peer_;
  const std::shared_ptr<const Identity> local_, remote_;
  const std::shared_ptr<Report> report_ = std::make_shared<Report>();
  const std::shared_ptr<SimTunnel> tunnel_;
  const uint32_t flow_;
  Nanos tick_{std::chrono::milliseconds(10)};
  std::shared_ptr<PackageStream> stream_;
};

// A package stream between ends `a` and `b` over flow `flow` (stream ids 2 flow + 1 at
// a, 2 flow + 2 at b); each side has its own key store, which knows the pair's key.
struct StreamPair {
  std::shared_ptr<SimStream> a, b;

  // `budget_b`: what b's receive windows grow from (shared by the pairs given the same).
  static StreamPair open(Net& net, int a, int b, uint32_t flow, const quil_zav::stream::StreamConfig& config_a,
                         const quil_zav::stream::StreamConfig& config_b, bool a_runs_later = true,
                         std::shared_ptr<quil_zav::stream::package::RecvBudget> budget_b = nullptr);
  static StreamPair open(Net& net, int a, int b, uint32_t flow, const quil_zav::stream::StreamConfig& config = {});
};

// ---- applications ----

// The byte at stream position `pos` of the pattern of `seed`.
uint8_t pattern_byte(uint64_t seed, uint64_t pos);
void pattern_fill(uint64_t seed, uint64_t pos, std::span<uint8_t> out);

// A waker that runs `fn` once, as an event of `end`, however often it is woken before.
class Retry {
 public:
  Retry(Net& net, int end) : net_(net), end_(end) {}
  quil_zav::stream::Waker waker(std::function<void()> fn);

 private:
  Net& net_;
  int end_;
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(false);
};

// Writes `total` bytes of the pattern into the stream as fast as it takes them (without
// end when `total` is 0), then closes the write direction.
class BulkWriter : public std::enable_shared_from_this<BulkWriter> {
 public:
  // `chunk`: the bytes of each write.
  BulkWriter(std::shared_ptr<SimStream> s, uint64_t seed, uint64_t total, bool close_at_end = true,
             size_t chunk = 64 * 1024);

  void start();
  uint64_t written() const { return pos_; }
  bool closed() const { return closed_; }
  const std::optional<std::string>& error() const { return error_; }
  // The SHA-256 of what was written (once all of it was).
  const std::optional<quil_base::crypto::HashValue>& digest() const;

 private:
  void pump();

  std::shared_ptr<SimStream> s_;
  const uint64_t seed_, total_;
  const bool close_;
  const size_t chunk_;
  Retry retry_;
  uint64_t pos_ = 0;
  bool closed_ = false;
  std::optional<std::string> error_;
  quil_base::crypto::Sha256Hasher hasher_;
  std::optional<quil_base::crypto::HashValue> digest_;
};

// Reads everything the stream delivers, checks each byte against the pattern, and
// counts the bytes. With `close_at_end`, closes its own write direction once the peer's
// ended (a receiver that sends nothing, so both directions end).
class PatternReader : public std::enable_shared_from_this<PatternReader> {
 public:
  PatternReader(std::shared_ptr<SimStream> s, uint64_t seed, bool close_at_end = false);

  void start();
  uint64_t bytes() const { return bytes_; }
  bool at_end() const { return eof_; }
  const std::optional<std::string>& error() const { return error_; }
  // The first position whose byte differs from the pattern.
  const std::optional<uint64_t>& mismatch() const { return mismatch_; }
  // The SHA-256 of what was read, once the stream ended.
  const std::optional<quil_base::crypto::HashValue>& digest() const;

 private:
  void pump();

  void close(const quil_zav::stream::Waker& waker);

  std::shared_ptr<SimStream> s_;
  const uint64_t seed_;
  const bool close_;
  Retry retry_;
  bool closed_ = false;
  uint64_t bytes_ = 0;
  bool eof_ = false;
  std::optional<std::string> error_;
  std::optional<uint64_t> mismatch_;
  quil_base::crypto::Sha256Hasher hasher_;
  std::optional<quil_base::crypto::HashValue> digest_;
};

}  // namespace sim_net
