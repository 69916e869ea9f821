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
#include "quil_zav/stream/package/stream.h"
#include "sim_link.h"
#include "zav_test_util.h"

namespace sim_net {

using namespace std::chrono_literals;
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

  Net() : ends_clock_(0ms, 0ms), start_(clock_->mono_now()) {}
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // A new end, numbered from 0; its wall time is the common one shifted by `offset`.
  int add_end(std::string name, std::chrono::milliseconds offset = 0ms) {
    const int e = int(ends_.size());
    if (e >= sim_link::kMaxEnds) {
      ADD_FAILURE() << "too many ends";
      return kNoEnd;
    }
    ends_.push_back(End{std::move(name), {}});
    set_clock_offset(e, offset);
    return e;
  }
  void set_clock_offset(int end, std::chrono::milliseconds offset) {
    ends_clock_.set_offset(sim_link::End(end), offset);
  }
  const std::string& end_name(int end) const { return ends_.at(size_t(end)).name; }
  // The wall time end `end` sees now.
  std::chrono::system_clock::time_point wall_now(int end) const { return ends_clock_.wall_now(sim_link::End(end)); }

  // Links both ways between `a` and `b`; each direction draws from its own generator.
  void connect(int a, int b, LinkFaults a_to_b, LinkFaults b_to_a, uint32_t seed) {
    links_[{a, b}] = Link{LinkModel(seed, a_to_b), {}};
    links_[{b, a}] = Link{LinkModel(seed ^ 0x5bd1e995u, b_to_a), {}};
  }
  // New faults for one direction from now on; what is in the link keeps its times.
  void set_faults(int from, int to, const LinkFaults& f) { link(from, to).model.set_faults(f); }
  LinkModel& model(int from, int to) { return link(from, to).model; }
  const LinkModel& model(int from, int to) const { return links_.at({from, to}).model; }

  void on_receive(int end, uint32_t flow, Receiver r) { ends_.at(size_t(end)).receivers[flow] = std::move(r); }
  // Into the link from `from` to `to` at the current virtual time.
  void send(int from, int to, LinkDatagram d) {
    auto& l = link(from, to);
    l.model.offer(std::move(d), now());
    arm(from, to);
  }

  // Runs `fn` at virtual time `t` (not before now) as end `end`.
  void at(TimePoint t, int end, std::function<void()> fn) {
    if (t < now_) t = now_;
    queue_.emplace(Key{t, seq_++}, Event{end, std::move(fn)});
  }
  void after(Nanos d, int end, std::function<void()> fn) { at(now_ + d, end, std::move(fn)); }

  TimePoint now() const { return now_; }
  TimePoint start() const { return start_; }
  Nanos elapsed() const { return now_ - start_; }
  uint64_t events_run() const { return events_run_; }
  size_t events_queued() const { return queue_.size(); }
  quil_base::base::ManualClock& clock() { return *clock_; }

  // Runs the events due up to `t` in order; the clock then stands at `t`.
  void run_until(TimePoint t) {
    while (!queue_.empty() && queue_.begin()->first.t <= t) run_next();
    move_clock(t);
  }
  void run_for(Nanos d) { run_until(now_ + d); }
  // Runs events until `done` holds (checked after each) or `limit`; true when it held.
  bool run_until(const std::function<bool()>& done, TimePoint limit) {
    if (done()) return true;
    while (!queue_.empty() && queue_.begin()->first.t <= limit) {
      run_next();
      if (done()) return true;
    }
    move_clock(limit);
    return done();
  }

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

  Link& link(int from, int to) {
    auto it = links_.find({from, to});
    if (it == links_.end()) {
      ADD_FAILURE() << "no link from " << from << " to " << to;
      static Link none{LinkModel(0, LinkFaults{.loss = 1.0}), {}};
      return none;
    }
    return it->second;
  }
  void move_clock(TimePoint t) {
    if (t <= now_) return;
    clock_->advance(t - now_);
    now_ = t;
  }
  void run_next() {
    auto node = queue_.extract(queue_.begin());
    move_clock(node.key().t);
    ++events_run_;
    auto& ev = node.mapped();
    if (ev.end >= 0) {
      auto scope = sim_link::EndClocks::enter(sim_link::End(ev.end));
      ev.fn();
    } else {
      ev.fn();
    }
  }
  // Queues a delivery for the link's next due datagram unless one comes earlier.
  void arm(int from, int to) {
    auto& l = link(from, to);
    const auto due = l.model.next_due();
    if (!due || (l.armed && *l.armed <= *due)) return;
    l.armed = *due;
    at(*due, kNoEnd, [this, from, to, t = *due] { deliver(from, to, t); });
  }
  void deliver(int from, int to, TimePoint t) {
    auto& l = link(from, to);
    if (l.armed == t) l.armed.reset();
    auto due = l.model.take_due(now_);
    {
      auto scope = sim_link::EndClocks::enter(sim_link::End(to));
      auto& receivers = ends_.at(size_t(to)).receivers;
      for (auto& d : due) {
        auto r = receivers.find(d.flow);
        if (r != receivers.end()) r->second(from, std::move(d));
      }
    }
    arm(from, to);
  }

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

  static Identity make(std::string_view label) {
    const auto& key = zav_test::secp_key();
    return Identity{zav_test::device_id(label),
                    quil_zav::history::Keystore(key, quil_base::crypto::Signer(key.public_key(), key), {})};
  }
};

// A session key from a seed (the same keys in every run).
inline quil_zav::protocol::SessionKey session_key(uint32_t seed) {
  std::array<uint8_t, quil_base::crypto::AesKey::kLen> enc{}, mix{};
  for (size_t i = 0; i < enc.size(); ++i) {
    enc[i] = uint8_t(seed * 31 + i * 7 + 1);
    mix[i] = uint8_t(seed * 17 + i * 13 + 5);
  }
  return {quil_base::crypto::AesKey(enc), quil_base::crypto::AesKey(mix)};
}

// A SessionData in a box of its own, the way a UDP tunnel sends a package: encrypted
// under `key` for `to`, decoded by the receiver's key store (which must know the key).
struct BoxCodec {
  static quil_base::Result<std::vector<uint8_t>> encode(const quil_zav::protocol::SessionData& pkg,
                                                        const quil_zav::protocol::SessionKey& key,
                                                        const quil_base::objects::DeviceId& to) {
    quil_zav::protocol::PackageBox box(to, key);
    box.push(pkg);
    std::vector<uint8_t> buf(quil_zav::interface::kBoxBufferSize);
    QUIL_TRY(auto rest, quil_zav::interface::encode_udp_box(box, buf));
    buf.resize(buf.size() - rest.size());
    return buf;
  }
  // The package a datagram from `from` carries.
  static quil_base::Result<quil_zav::protocol::SessionData> decode(std::vector<uint8_t>& datagram,
                                                                   const Identity& at,
                                                                   const quil_base::objects::DeviceId& from) {
    quil_zav::interface::UdpBoxDecodeContext ctx{at.keystore, true, std::span<uint8_t>(datagram)};
    QUIL_TRY(auto box, quil_zav::interface::decode_udp_box(datagram, ctx));
    if (box.remote() != from) return quil_base::err(quil_base::ErrorCode::InvalidInput, "box from another device");
    auto packages = box.packages_after_exchange();
    if (packages.size() != 1 || !packages.front().is<quil_zav::protocol::SessionData>())
      return quil_base::err(quil_base::ErrorCode::InvalidInput, "box is not one SessionData");
    return packages.front().as_ref<quil_zav::protocol::SessionData>();
  }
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
class SimTunnel final : public quil_zav::stream::package::PackageTunnel {
 public:
  SimTunnel(Net& net, int end, int peer, uint32_t flow, quil_zav::protocol::SessionKey key,
            quil_base::objects::DeviceId remote, std::shared_ptr<StreamReport> report)
      : net_(net), end_(end), peer_(peer), flow_(flow), key_(std::move(key)), remote_(remote),
        report_(std::move(report)) {}

  quil_base::Result<uint64_t> send_package(const quil_zav::protocol::SessionData& pkg) override {
    if (dead_) return quil_base::err(quil_base::ErrorCode::ErrorState, "send packages on tunnel not active");
    QUIL_TRY(auto bytes, BoxCodec::encode(pkg, key_, remote_));
    const uint64_t n = bytes.size();
    ++report_->packages_sent;
    report_->wire_bytes_sent += n;
    if (!pkg.payload.data.empty()) report_->sends.push_back({net_.elapsed(), pkg.stream_pos, pkg.payload.data.size()});
    net_.send(end_, peer_, LinkDatagram{std::move(bytes), flow_});
    return n;
  }
  quil_base::base::Endpoint local_endpoint() const override { return endpoint_of(end_); }
  quil_base::base::Endpoint remote_endpoint() const override { return endpoint_of(peer_); }
  // Dead, as a UDP tunnel after its ping time-out: every send fails from then on.
  bool dead() const override { return dead_; }
  void kill() { dead_ = true; }

 private:
  static quil_base::base::Endpoint endpoint_of(int end) {
    return zav_test::endpoint("L4udp10.0.0." + std::to_string(end + 1) + ":4000");
  }
  Net& net_;
  const int end_, peer_;
  const uint32_t flow_;
  const quil_zav::protocol::SessionKey key_;
  const quil_base::objects::DeviceId remote_;
  const std::shared_ptr<StreamReport> report_;
  bool dead_ = false;
};

// One end of a detached package stream on end `end` of the net, talking to `peer` over
// flow `flow`. It ticks every tick_interval (run_once) until the stream ends, queues the
// stream's run_after calls in virtual time, and hands it each package that arrives.
class SimStream final : public std::enable_shared_from_this<SimStream> {
 public:
  using Report = StreamReport;

  SimStream(Net& net, int end, int peer, uint32_t flow, quil_zav::protocol::SessionKey key,
            std::shared_ptr<const Identity> local, std::shared_ptr<const Identity> remote)
      : net_(net), end_(end), peer_(peer), local_(std::move(local)), remote_(std::move(remote)),
        tunnel_(std::make_shared<SimTunnel>(net, end, peer, flow, std::move(key), remote_->id, report_)),
        flow_(flow) {}

  // Builds the stream (ids local/remote) and starts its ticks and its receiver. Without
  // `run_after` the stream's calls to run something later are dropped (only its ticks run).
  // (`StreamPair::open` passes it to end a only.)
  void open(const std::string& name, const quil_zav::stream::StreamConfig& config, quil_zav::IncreaseId local_id,
            quil_zav::IncreaseId remote_id, bool run_after = true) {
    std::weak_ptr<SimStream> weak = weak_from_this();
    PackageStream::Events ev;
    ev.on_break = [report = std::weak_ptr(report_), &net = net_](quil_base::Error e) {
      if (auto r = report.lock()) {
        r->breaks.push_back(e.msg());
        r->break_times.push_back(net.elapsed());
      }
    };
    ev.on_closed = [report = std::weak_ptr(report_)] {
      if (auto r = report.lock()) r->closed++;
    };
    ev.run_after = [weak, &net = net_, end = end_, run_after](std::chrono::microseconds d, std::function<void()> fn) {
      if (!run_after || weak.expired()) return;
      net.after(d, end, std::move(fn));
    };
    tick_ = std::chrono::duration_cast<Nanos>(config.tick_interval);
    stream_ = PackageStream::create_detached(name, config, tunnel_, local_id, remote_id, std::move(ev));
    net_.on_receive(end_, flow_, [weak](int from, LinkDatagram d) {
      if (auto s = weak.lock()) s->on_datagram(from, std::move(d));
    });
    schedule_tick();
  }

  PackageStream& stream() const { return *stream_; }
  SimTunnel& tunnel() const { return *tunnel_; }
  const std::shared_ptr<PackageStream>& stream_ptr() const { return stream_; }
  const Report& report() const { return *report_; }
  int end() const { return end_; }
  uint32_t flow() const { return flow_; }
  Net& net() const { return net_; }

 private:
  void on_datagram(int from, LinkDatagram d) {
    if (from != peer_ || !stream_) return;
    auto pkg = BoxCodec::decode(d.data, *local_, remote_->id);
    if (!pkg) {
      ++report_->decode_errors;
      ADD_FAILURE() << "package did not decode: " << pkg.error().to_string();
      return;
    }
    ++report_->packages_received;
    report_->last_received_at = net_.elapsed();
    if (!stream_->on_package(*pkg)) ++report_->stream_errors;
  }
  void schedule_tick() {
    std::weak_ptr<SimStream> weak = weak_from_this();
    net_.after(tick_, end_, [weak] {
      auto s = weak.lock();
      if (!s || s->report_->ended) return;
      if (!s->stream_->run_once(quil_zav::cc::mono_now_us())) {
        s->report_->ended = true;
        return;
      }
      s->schedule_tick();
    });
  }

  Net& net_;
  const int end_, peer_;
  const std::shared_ptr<const Identity> local_, remote_;
  const std::shared_ptr<Report> report_ = std::make_shared<Report>();
  const std::shared_ptr<SimTunnel> tunnel_;
  const uint32_t flow_;
  Nanos tick_{10ms};
  std::shared_ptr<PackageStream> stream_;
};

// A package stream between ends `a` and `b` over flow `flow` (stream ids 2 flow + 1 at
// a, 2 flow + 2 at b); each side has its own key store, which knows the pair's key.
struct StreamPair {
  std::shared_ptr<SimStream> a, b;

  static StreamPair open(Net& net, int a, int b, uint32_t flow, const quil_zav::stream::StreamConfig& config_a,
                         const quil_zav::stream::StreamConfig& config_b, bool a_runs_later = true) {
    auto ida = std::make_shared<Identity>(Identity::make("sim-end-" + std::to_string(a)));
    auto idb = std::make_shared<Identity>(Identity::make("sim-end-" + std::to_string(b)));
    const auto key = session_key(flow + 1);
    // Each receiver knows the key the other encrypts with.
    ida->keystore.add_key(key, idb->id);
    idb->keystore.add_key(key, ida->id);
    StreamPair p{std::make_shared<SimStream>(net, a, b, flow, key, ida, idb),
                 std::make_shared<SimStream>(net, b, a, flow, key, idb, ida)};
    const quil_zav::IncreaseId ia(2 * flow + 1), ib(2 * flow + 2);
    p.a->open(net.end_name(a) + "/" + std::to_string(flow), config_a, ia, ib, a_runs_later);
    p.b->open(net.end_name(b) + "/" + std::to_string(flow), config_b, ib, ia);
    return p;
  }
  static StreamPair open(Net& net, int a, int b, uint32_t flow, const quil_zav::stream::StreamConfig& config = {}) {
    return open(net, a, b, flow, config, config);
  }
};

// ---- applications ----

// The byte at stream position `pos` of the pattern of `seed`.
inline uint8_t pattern_byte(uint64_t seed, uint64_t pos) {
  uint64_t x = (pos >> 3) * 0x9e3779b97f4a7c15ull + seed * 0xbf58476d1ce4e5b9ull + 1;
  x ^= x >> 31;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 29;
  return uint8_t(x >> (8 * (pos & 7)));
}
inline void pattern_fill(uint64_t seed, uint64_t pos, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(seed, pos + i);
}

// A waker that runs `fn` once, as an event of `end`, however often it is woken before.
class Retry {
 public:
  Retry(Net& net, int end) : net_(net), end_(end) {}
  quil_zav::stream::Waker waker(std::function<void()> fn) {
    std::weak_ptr<bool> armed = armed_;
    return [&net = net_, end = end_, armed, fn = std::move(fn)] {
      auto a = armed.lock();
      if (!a || *a) return;
      *a = true;
      net.after(0ns, end, [armed, fn] {
        if (auto a = armed.lock()) {
          *a = false;
          fn();
        }
      });
    };
  }

 private:
  Net& net_;
  int end_;
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(false);
};

// Writes `total` bytes of the pattern into the stream as fast as it takes them (without
// end when `total` is 0), then closes the write direction.
class BulkWriter : public std::enable_shared_from_this<BulkWriter> {
 public:
  BulkWriter(std::shared_ptr<SimStream> s, uint64_t seed, uint64_t total, bool close_at_end = true)
      : s_(std::move(s)), seed_(seed), total_(total), close_(close_at_end), retry_(s_->net(), s_->end()) {}

  void start() {
    auto self = shared_from_this();
    s_->net().after(0ns, s_->end(), [self] { self->pump(); });
  }
  uint64_t written() const { return pos_; }
  bool closed() const { return closed_; }
  const std::optional<std::string>& error() const { return error_; }
  // The SHA-256 of what was written (once all of it was).
  const std::optional<quil_base::crypto::HashValue>& digest() const { return digest_; }

 private:
  void pump() {
    std::weak_ptr<BulkWriter> weak = weak_from_this();
    auto waker = retry_.waker([weak] {
      if (auto w = weak.lock()) w->pump();
    });
    std::vector<uint8_t> buf(64 * 1024);
    while (!error_ && (total_ == 0 || pos_ < total_)) {
      const size_t n = total_ == 0 ? buf.size() : size_t(std::min<uint64_t>(buf.size(), total_ - pos_));
      pattern_fill(seed_, pos_, std::span(buf).first(n));
      auto r = s_->stream().write(waker, std::span<const uint8_t>(buf).first(n));
      if (!r) return;  // the waker brings us back
      if (!*r) {
        error_ = quil_zav::stream::to_string(r->error());
        return;
      }
      hasher_.update(std::span<const uint8_t>(buf).first(**r));
      pos_ += **r;
    }
    if (error_ || closed_) return;
    if (!digest_) digest_ = hasher_.finish();
    if (!close_) return;
    auto r = s_->stream().close(waker);
    if (!r) return;
    if (!*r) error_ = quil_zav::stream::to_string(r->error());
    closed_ = true;
  }

  std::shared_ptr<SimStream> s_;
  const uint64_t seed_, total_;
  const bool close_;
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
  PatternReader(std::shared_ptr<SimStream> s, uint64_t seed, bool close_at_end = false)
      : s_(std::move(s)), seed_(seed), close_(close_at_end), retry_(s_->net(), s_->end()) {}

  void start() {
    auto self = shared_from_this();
    s_->net().after(0ns, s_->end(), [self] { self->pump(); });
  }
  uint64_t bytes() const { return bytes_; }
  bool at_end() const { return eof_; }
  const std::optional<std::string>& error() const { return error_; }
  // The first position whose byte differs from the pattern.
  const std::optional<uint64_t>& mismatch() const { return mismatch_; }
  // The SHA-256 of what was read, once the stream ended.
  const std::optional<quil_base::crypto::HashValue>& digest() const { return digest_; }

 private:
  void pump() {
    std::weak_ptr<PatternReader> weak = weak_from_this();
    auto waker = retry_.waker([weak] {
      if (auto r = weak.lock()) r->pump();
    });
    if (eof_) {
      close(waker);
      return;
    }
    std::vector<uint8_t> buf(64 * 1024);
    while (!eof_ && !error_) {
      auto r = s_->stream().read(waker, buf);
      if (!r) return;
      if (!*r) {
        error_ = quil_zav::stream::to_string(r->error());
        return;
      }
      const size_t n = **r;
      if (n == 0) {
        eof_ = true;
        digest_ = hasher_.finish();
        close(waker);
        return;
      }
      for (size_t i = 0; i < n && !mismatch_; ++i)
        if (buf[i] != pattern_byte(seed_, bytes_ + i)) mismatch_ = bytes_ + i;
      hasher_.update(std::span<const uint8_t>(buf).first(n));
      bytes_ += n;
    }
  }

  void close(const quil_zav::stream::Waker& waker) {
    if (!close_ || closed_) return;
    auto r = s_->stream().close(waker);
    if (!r) return;
    if (!*r) error_ = quil_zav::stream::to_string(r->error());
    closed_ = true;
  }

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
