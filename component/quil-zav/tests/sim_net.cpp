#include "sim_net.h"

#include "quil_zav/tunnel/config.h"

namespace sim_net {

int Net::add_end(std::string name, std::chrono::milliseconds offset) {
  const int e = int(ends_.size());
  if (e >= sim_link::kMaxEnds) {
    ADD_FAILURE() << "too many ends";
    return kNoEnd;
  }
  ends_.push_back(End{std::move(name), {}});
  set_clock_offset(e, offset);
  return e;
}

void Net::set_clock_offset(int end, std::chrono::milliseconds offset) {
  ends_clock_.set_offset(sim_link::End(end), offset);
}

const std::string& Net::end_name(int end) const { return ends_.at(size_t(end)).name; }

std::chrono::system_clock::time_point Net::wall_now(int end) const { return ends_clock_.wall_now(sim_link::End(end)); }

void Net::connect(int a, int b, LinkFaults a_to_b, LinkFaults b_to_a, uint32_t seed) {
  links_[{a, b}] = Link{LinkModel(seed, a_to_b), {}};
  links_[{b, a}] = Link{LinkModel(seed ^ 0x5bd1e995u, b_to_a), {}};
}

void Net::set_faults(int from, int to, const LinkFaults& f) { link(from, to).model.set_faults(f); }

const LinkModel& Net::model(int from, int to) const { return links_.at({from, to}).model; }

void Net::on_receive(int end, uint32_t flow, Receiver r) { ends_.at(size_t(end)).receivers[flow] = std::move(r); }

void Net::send(int from, int to, LinkDatagram d) {
  auto& l = link(from, to);
  l.model.offer(std::move(d), now());
  arm(from, to);
}

void Net::at(TimePoint t, int end, std::function<void()> fn) {
  if (t < now_) t = now_;
  queue_.emplace(Key{t, seq_++}, Event{end, std::move(fn)});
}

void Net::after(Nanos d, int end, std::function<void()> fn) { at(now_ + d, end, std::move(fn)); }

void Net::run_until(TimePoint t) {
  while (!queue_.empty() && queue_.begin()->first.t <= t) run_next();
  move_clock(t);
}

bool Net::run_until(const std::function<bool()>& done, TimePoint limit) {
  if (done()) return true;
  while (!queue_.empty() && queue_.begin()->first.t <= limit) {
    run_next();
    if (done()) return true;
  }
  move_clock(limit);
  return done();
}

Net::Link& Net::link(int from, int to) {
  auto it = links_.find({from, to});
  if (it == links_.end()) {
    ADD_FAILURE() << "no link from " << from << " to " << to;
    static Link none{LinkModel(0, LinkFaults{.loss = 1.0}), {}};
    return none;
  }
  return it->second;
}

TimePoint Net::fixed_start(quil_base::base::ManualClock& clock) {
  using namespace std::chrono;
  const auto since = clock.mono_now().time_since_epoch();
  clock.advance(seconds(1) - since % seconds(1));
  // 2026-01-01 00:00:10 UTC: a minute turns 50 s into a run.
  clock.set_wall(system_clock::time_point(seconds(1767225610)));
  return clock.mono_now();
}

void Net::move_clock(TimePoint t) {
  if (t <= now_) return;
  clock_->advance(t - now_);
  now_ = t;
}

void Net::run_next() {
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

void Net::arm(int from, int to) {
  auto& l = link(from, to);
  const auto due = l.model.next_due();
  if (!due || (l.armed && *l.armed <= *due)) return;
  l.armed = *due;
  at(*due, kNoEnd, [this, from, to, t = *due] { deliver(from, to, t); });
}

void Net::deliver(int from, int to, TimePoint t) {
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

Identity Identity::make(std::string_view label) {
  const auto& key = zav_test::secp_key();
  return Identity{zav_test::device_id(label),
                  quil_zav::history::Keystore(key, quil_base::crypto::Signer(key.public_key(), key), {})};
}

quil_zav::protocol::SessionKey session_key(uint32_t seed) {
  std::array<uint8_t, quil_base::crypto::AesKey::kLen> enc{}, mix{};
  for (size_t i = 0; i < enc.size(); ++i) {
    enc[i] = uint8_t(seed * 31 + i * 7 + 1);
    mix[i] = uint8_t(seed * 17 + i * 13 + 5);
  }
  return {quil_base::crypto::AesKey(enc), quil_base::crypto::AesKey(mix)};
}

quil_base::Result<std::vector<uint8_t>> BoxCodec::encode(const quil_zav::protocol::SessionData& pkg,
                                                         const quil_zav::protocol::SessionKey& key,
                                                         const quil_base::objects::DeviceId& to) {
  quil_zav::protocol::PackageBox box(to, key);
  box.push(pkg);
  std::vector<uint8_t> buf(quil_zav::interface::kBoxBufferSize);
  QUIL_TRY(auto rest, quil_zav::interface::encode_udp_box(box, buf));
  buf.resize(buf.size() - rest.size());
  return buf;
}

quil_base::Result<quil_zav::protocol::SessionData> BoxCodec::decode(std::vector<uint8_t>& datagram, const Identity& at,
                                                                    const quil_base::objects::DeviceId& from) {
  quil_zav::interface::UdpBoxDecodeContext ctx { at.keystore, true, std::span<uint8_t>(datagram) };
  QUIL_TRY(auto box, quil_zav::interface::decode_udp_box(datagram, ctx));
  if (box.remote() != from) return quil_base::err(quil_base::ErrorCode::InvalidInput, "box from another device");
  auto packages = box.packages_after_exchange();
  if (packages.size() != 1 || !packages.front().is<quil_zav::protocol::SessionData>())
    return quil_base::err(quil_base::ErrorCode::InvalidInput, "box is not one SessionData");
  return packages.front().as_ref<quil_zav::protocol::SessionData>();
}

SimTunnel::SimTunnel(Net& net, int end, int peer, uint32_t flow, quil_zav::protocol::SessionKey key,
                     quil_base::objects::DeviceId remote, std::shared_ptr<StreamReport> report)
    : net_(net),
      end_(end),
      peer_(peer),
      flow_(flow),
      key_(std::move(key)),
      remote_(remote),
      report_(std::move(report)),
      ping_interval_(quil_zav::tunnel::TunnelConfig{}.udp_ping_interval),
      ping_timeout_(quil_zav::tunnel::TunnelConfig{}.udp_ping_timeout),
      last_active_(net.now()) {}

void SimTunnel::start_keep_alive() {
  last_active_ = net_.now();
  std::weak_ptr<bool> alive = alive_;
  net_.after(ping_interval_, end_, [this, alive] {
    if (auto a = alive.lock(); a && *a) keep_alive_pass();
  });
}

void SimTunnel::keep_alive_pass() {
  if (dead_) return;
  const Nanos idle = net_.now() - last_active_;
  if (idle > ping_timeout_) {
    dead_ = true;
    died_at_ = net_.elapsed();
    return;
  }
  if (idle > ping_interval_) {
    ++pings_sent_;
    net_.send(end_, peer_, LinkDatagram{std::vector<uint8_t>{kPing}, flow_});
  }
  std::weak_ptr<bool> alive = alive_;
  net_.after(ping_interval_, end_, [this, alive] {
    if (auto a = alive.lock(); a && *a) keep_alive_pass();
  });
}

bool SimTunnel::on_datagram(const LinkDatagram& d) {
  if (dead_) return d.data.size() == 1;
  last_active_ = net_.now();
  if (d.data.size() != 1) return false;
  if (d.data[0] == kPing) net_.send(end_, peer_, LinkDatagram{std::vector<uint8_t>{kPong}, flow_});
  return true;
}

quil_base::Result<uint64_t> SimTunnel::send_package(const quil_zav::protocol::SessionData& pkg) {
  if (dead_) return quil_base::err(quil_base::ErrorCode::ErrorState, "send packages on tunnel not active");
  QUIL_TRY(auto bytes, BoxCodec::encode(pkg, key_, remote_));
  const uint64_t n = bytes.size();
  ++report_->packages_sent;
  report_->wire_bytes_sent += n;
  if (!pkg.payload.data.empty()) report_->sends.push_back({net_.elapsed(), pkg.stream_pos, pkg.payload.data.size()});
  if (lose && lose(pkg)) return n;
  net_.send(end_, peer_, LinkDatagram{std::move(bytes), flow_});
  return n;
}

quil_base::base::Endpoint SimTunnel::local_endpoint() const { return endpoint_of(end_); }

quil_base::base::Endpoint SimTunnel::remote_endpoint() const { return endpoint_of(peer_); }

quil_base::base::Endpoint SimTunnel::endpoint_of(int end) {
  return zav_test::endpoint("L4udp10.0.0." + std::to_string(end + 1) + ":4000");
}

SimStream::SimStream(Net& net, int end, int peer, uint32_t flow, quil_zav::protocol::SessionKey key,
                     std::shared_ptr<const Identity> local, std::shared_ptr<const Identity> remote)
    : net_(net),
      end_(end),
      peer_(peer),
      local_(std::move(local)),
      remote_(std::move(remote)),
      tunnel_(std::make_shared<SimTunnel>(net, end, peer, flow, std::move(key), remote_->id, report_)),
      flow_(flow) {}

void SimStream::open(const std::string& name, const quil_zav::stream::StreamConfig& config,
                     quil_zav::IncreaseId local_id, quil_zav::IncreaseId remote_id, bool run_after,
                     std::shared_ptr<quil_zav::stream::package::RecvBudget> budget) {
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
  stream_ = PackageStream::create_detached(name, config, tunnel_, local_id, remote_id, std::move(ev), std::move(budget));
  net_.on_receive(end_, flow_, [weak](int from, LinkDatagram d) {
    if (auto s = weak.lock()) s->on_datagram(from, std::move(d));
  });
  tunnel_->start_keep_alive();
  schedule_tick();
}

const std::shared_ptr<PackageStream>& SimStream::stream_ptr() const { return stream_; }

void SimStream::on_datagram(int from, LinkDatagram d) {
  if (from != peer_ || !stream_) return;
  if (tunnel_->on_datagram(d)) {
    // A ping is a box under the session key, as every package is: taking one keeps the
    // key in use.
    (void)local_->keystore.get_key_by_remote(remote_->id, true);
    return;
  }
  auto pkg = BoxCodec::decode(d.data, *local_, remote_->id);
  if (!pkg) {
    ++report_->decode_errors;
    ADD_FAILURE() << "package of flow " << flow_ << " from " << net_.end_name(from) << " did not decode: "
                  << pkg.error().to_string();
    return;
  }
  ++report_->packages_received;
  report_->last_received_at = net_.elapsed();
  if (!stream_->on_package(*pkg)) ++report_->stream_errors;
}

void SimStream::schedule_tick() {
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

StreamPair StreamPair::open(Net& net, int a, int b, uint32_t flow, const quil_zav::stream::StreamConfig& config_a,
                            const quil_zav::stream::StreamConfig& config_b, bool a_runs_later,
                            std::shared_ptr<quil_zav::stream::package::RecvBudget> budget_b) {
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
  p.b->open(net.end_name(b) + "/" + std::to_string(flow), config_b, ib, ia, true, std::move(budget_b));
  return p;
}

StreamPair StreamPair::open(Net& net, int a, int b, uint32_t flow, const quil_zav::stream::StreamConfig& config) {
  return open(net, a, b, flow, config, config);
}

uint8_t pattern_byte(uint64_t seed, uint64_t pos) {
  uint64_t x = (pos >> 3) * 0x9e3779b97f4a7c15ull + seed * 0xbf58476d1ce4e5b9ull + 1;
  x ^= x >> 31;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 29;
  return uint8_t(x >> (8 * (pos & 7)));
}

void pattern_fill(uint64_t seed, uint64_t pos, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(seed, pos + i);
}

quil_zav::stream::Waker Retry::waker(std::function<void()> fn) {
  std::weak_ptr<bool> armed = armed_;
  return [&net = net_, end = end_, armed, fn = std::move(fn)] {
    auto a = armed.lock();
    if (!a || *a) return;
    *a = true;
    net.after(std::chrono::nanoseconds(0), end, [armed, fn] {
      if (auto a = armed.lock()) {
        *a = false;
        fn();
      }
    });
  };
}

BulkWriter::BulkWriter(std::shared_ptr<SimStream> s, uint64_t seed, uint64_t total, bool close_at_end, size_t chunk)
    : s_(std::move(s)), seed_(seed), total_(total), close_(close_at_end), chunk_(chunk),
      retry_(s_->net(), s_->end()) {}

void BulkWriter::start() {
  auto self = shared_from_this();
  s_->net().after(std::chrono::nanoseconds(0), s_->end(), [self] { self->pump(); });
}

const std::optional<quil_base::crypto::HashValue>& BulkWriter::digest() const { return digest_; }

void BulkWriter::pump() {
  std::weak_ptr<BulkWriter> weak = weak_from_this();
  auto waker = retry_.waker([weak] {
    if (auto w = weak.lock()) w->pump();
  });
  std::vector<uint8_t> buf(chunk_);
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

PatternReader::PatternReader(std::shared_ptr<SimStream> s, uint64_t seed, bool close_at_end)
    : s_(std::move(s)), seed_(seed), close_(close_at_end), retry_(s_->net(), s_->end()) {}

void PatternReader::start() {
  auto self = shared_from_this();
  s_->net().after(std::chrono::nanoseconds(0), s_->end(), [self] { self->pump(); });
}

const std::optional<quil_base::crypto::HashValue>& PatternReader::digest() const { return digest_; }

void PatternReader::pump() {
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

void PatternReader::close(const quil_zav::stream::Waker& waker) {
  if (!close_ || closed_) return;
  auto r = s_->stream().close(waker);
  if (!r) return;
  if (!*r) error_ = quil_zav::stream::to_string(r->error());
  closed_ = true;
}

}  // namespace sim_net
