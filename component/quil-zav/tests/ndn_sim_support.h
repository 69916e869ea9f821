#pragma once
// Two named-data ends over the virtual-time simulator (sim_net.h), for transfers through
// loss, duplication, reordering and delay that repeat exactly for a seed.
//
// Each `SimEnd` is a small channel of its own (a `ChannelLink`) with one real channel
// tunnel around a simulated tunnel: the UDP kind (LEDBAT pacing over the estimate
// exchange, losses after the RTO, the break) sends each raw-data packet into the sim
// link as one datagram; the TCP kind puts whole slots into a bounded queue that drains
// into a lossless, in-order link. Interest and RespInterest travel as encoded port-1
// commands on a second flow of the same link. The real download and upload sessions,
// stream encoder and decoder and chunk caches do the work; the end only routes what
// arrives the way a `Channel` does, files ended sessions in its histories, and ticks
// every 10 ms of virtual time. The end counts what it sends and hears.
//
//   ndn_sim::SimPair p(ndn_sim::Kind::Udp, {.loss = 0.05}, {.loss = 0.05}, 7);
//   auto id = p.b->serve(bytes);
//   auto s = p.a->download(id);
//   p.run_until([&] { return !s->state().is_downloading(); }, 60s);
//   EXPECT_EQ(p.a->downloaded(id), bytes);
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quil_base/base/time.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_zav/ndn/channel/download.h"
#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/ndn/channel/tunnel/tcp.h"
#include "quil_zav/ndn/channel/tunnel/udp.h"
#include "quil_zav/ndn/channel/upload.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "quil_zav/protocol/package_command.h"
#include "sim_net.h"
#include "zav_test_util.h"
#include "quil_zav/types/timer.h"

namespace ndn_sim {

namespace ch = quil_zav::ndn::channel;
namespace ct = quil_zav::ndn::channel::tunnel;
namespace qt = quil_zav::tunnel;
namespace cache = quil_zav::ndn::chunk::cache;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::objects::ChunkId;
using quil_zav::TempSeq;
using sim_link::LinkDatagram;
using sim_link::LinkFaults;

inline constexpr uint32_t kRawFlow = 1;
inline constexpr uint32_t kCommandFlow = 2;
inline constexpr auto kTick = 10ms;

enum class Kind { Udp, Tcp };

// The NDN layer's clock: monotonic microseconds.
inline uint64_t ndn_now() { return quil_zav::types::mono_now_us(); }

// Deterministic bytes of a seed.
inline Bytes pattern(size_t n, uint32_t seed) { return zav_test::pattern_bytes(n, seed); }

// What one end sent (by its own count) or heard.
struct Traffic {
  uint64_t pieces = 0;
  uint64_t piece_bytes = 0;
  uint64_t resent_pieces = 0;  // pieces of an index this end had sent before (sent side)
  uint64_t estimates = 0;
  uint64_t est_seq_pieces = 0;  // pieces carrying an estimate request
  std::map<ch::PieceControlCommand, uint64_t> controls;
  uint64_t interests = 0;
  std::map<uint16_t, uint64_t> resps;  // by code
  uint64_t oversize = 0;  // raw data above 1472 bytes with its header room
  uint64_t refused = 0;   // what arrived and the routing refused (decode errors, unknown ids)
  uint64_t control(ch::PieceControlCommand c) const {
    auto it = controls.find(c);
    return it == controls.end() ? 0 : it->second;
  }
  uint64_t resp(ErrorCode c) const {
    auto it = resps.find(c.as_u16());
    return it == resps.end() ? 0 : it->second;
  }
};

// A tunnel whose raw data goes into the sim link from `from` to `to` (the header room
// cut off, as a real tunnel replaces it by its own header). Active until marked dead.
class SimTunnel final : public qt::Tunnel {
 public:
  SimTunnel(sim_net::Net& net, int from, int to, Kind kind, uint64_t timestamp)
      : net_(net), from_(from), to_(to), kind_(kind),
        local_(zav_test::endpoint(kind == Kind::Udp ? "L4udp127.0.0.1:1000" : "L4tcp127.0.0.1:1000")),
        remote_(zav_test::endpoint(kind == Kind::Udp ? "L4udp127.0.0.1:2000" : "L4tcp127.0.0.1:2000")),
        state_(qt::TunnelState::active(timestamp)) {}
  std::string to_string() const override { return kind_ == Kind::Udp ? "SimTunnel{udp}" : "SimTunnel{tcp}"; }
  const qt::Endpoint& local() const override { return local_; }
  const qt::Endpoint& remote() const override { return remote_; }
  qt::TunnelState state() const override { return state_; }
  qt::ProxyType proxy() const override { return qt::ProxyType::none(); }
  quil_base::Result<void> send_package(quil_zav::protocol::DynamicPackage) override { return {}; }
  size_t raw_data_header_len() const override { return kind_ == Kind::Udp ? ct::kUdpHeaderRoom : ct::kTcpHeaderRoom; }
  quil_base::Result<void> send_raw_data(std::span<uint8_t> buf) override {
    if (state_.is_dead()) return quil_base::err(ErrorCode::ErrorState, "not active");
    const size_t h = raw_data_header_len();
    if (buf.size() > ch::kPackageBufferLen || buf.size() < h) {
      if (on_oversize) on_oversize();
      return quil_base::err(ErrorCode::OutOfLimit, "raw data too large");
    }
    ship(buf.subspan(h));
    return {};
  }
  // One payload into the link (also the TCP queue's way out).
  void ship(std::span<const uint8_t> payload) {
    if (on_send) on_send(payload);
    if (drop_pieces > 0 && !payload.empty() && payload[0] == ch::kPieceDataCommand) {
      --drop_pieces;
      ++dropped_pieces;
      return;
    }
    if (drop_finishes > 0 && !payload.empty() && payload[0] == ch::kPieceControlCommand) {
      auto c = ch::PieceControl::decode(payload.subspan(1));
      if (c && c->command == ch::PieceControlCommand::Finish) {
        --drop_finishes;
        ++dropped_finishes;
        return;
      }
    }
    net_.send(from_, to_, LinkDatagram{Bytes(payload.begin(), payload.end()), kRawFlow});
  }
  void retain_keeper() override {}
  void release_keeper() override {}
  void mark_dead(qt::TunnelState former) override {
    if (state_ == former) state_ = qt::TunnelState::dead();
    ++dead_marks;
  }
  void reset() override { state_ = qt::TunnelState::dead(); }
  size_t mtu() const override { return ch::kPackageBufferLen; }

  std::function<void(std::span<const uint8_t>)> on_send;
  std::function<void()> on_oversize;
  int dead_marks = 0;
  // The next `drop_pieces` pieces are lost before the link, whatever its draws.
  int drop_pieces = 0;
  uint64_t dropped_pieces = 0;
  // The next `drop_finishes` Finish controls are lost the same way.
  int drop_finishes = 0;
  uint64_t dropped_finishes = 0;

 private:
  sim_net::Net& net_;
  int from_, to_;
  Kind kind_;
  qt::Endpoint local_, remote_;
  qt::TunnelState state_;
};

// The TCP kind's raw-data ring: whole 1472-byte slots, at most `capacity`; every
// `drain_every` the oldest `per_drain` slots leave for the link (length-prefixed pieces,
// the length cut off as the receiving tunnel does).
class SimSlotQueue final : public ct::RawDataQueue {
 public:
  SimSlotQueue(std::shared_ptr<SimTunnel> tunnel, size_t capacity) : tunnel_(std::move(tunnel)), capacity_(capacity) {}
  quil_base::Result<bool> full() const override {
    if (!tunnel_->state().is_active()) return quil_base::err(ErrorCode::ErrorState, "not active");
    return slots_.size() >= capacity_;
  }
  quil_base::Result<void> write(std::span<const uint8_t> slots) override {
    if (slots.empty() || slots.size() % ch::kPackageBufferLen != 0)
      return quil_base::err(ErrorCode::InvalidParam, "not whole slots");
    const size_t n = slots.size() / ch::kPackageBufferLen;
    if (slots_.size() + n > capacity_) return quil_base::err(ErrorCode::OutOfLimit, "queue full");
    for (size_t i = 0; i < n; ++i) {
      auto s = slots.subspan(i * ch::kPackageBufferLen, ch::kPackageBufferLen);
      slots_.emplace_back(s.begin(), s.end());
    }
    ++writes;
    return {};
  }
  // Sends up to `n` slots.
  void drain(size_t n) {
    while (n-- > 0 && !slots_.empty()) {
      const Bytes& s = slots_.front();
      const size_t len = size_t(s[0]) << 8 | s[1];
      tunnel_->ship(std::span<const uint8_t>(s).subspan(ct::kTcpHeaderRoom, std::min(len, s.size() - 2)));
      slots_.pop_front();
    }
  }
  size_t size() const { return slots_.size(); }
  uint64_t writes = 0;

 private:
  std::shared_ptr<SimTunnel> tunnel_;
  size_t capacity_;
  std::deque<Bytes> slots_;
};

struct EndOptions {
  quil_zav::ndn::ChannelConfig config{};
  // TCP kind: slots the ring holds, and slots sent per millisecond.
  size_t tcp_slots = 64;
  size_t tcp_slots_per_ms = 8;
};

class SimEnd final : public ch::ChannelLink, public std::enable_shared_from_this<SimEnd> {
 public:
  static std::shared_ptr<SimEnd> create(sim_net::Net& net, int self, int peer, Kind kind, std::string name,
                                        EndOptions options = {}) {
    auto e = std::shared_ptr<SimEnd>(new SimEnd(net, self, peer, kind, std::move(name), std::move(options)));
    e->wire();
    return e;
  }

  // ---- ChannelLink ----
  const quil_zav::ndn::ChannelConfig& config() const override { return options_.config; }
  const ch::DeviceId& remote() const override { return remote_; }
  std::string to_string() const override { return "Channel{local:" + name_ + ", remote:sim}"; }
  void interest(const ch::Interest& i) override {
    ++sent.interests;
    send_command(ch::ChannelCommand{i});
  }
  void resp_interest(const ch::RespInterest& r) override {
    ++sent.resps[r.err.as_u16()];
    send_command(ch::ChannelCommand{r});
  }
  void send_piece_control(const ch::PieceControl& c) override {
    if (tunnel_->state().is_dead()) return;
    (void)c.send(*tunnel_);
  }
  TempSeq gen_seq() override {
    if (++control_seq_ == 0) ++control_seq_;
    return TempSeq(control_seq_);
  }

  // ---- serving and fetching ----

  // Holds `data` as a complete chunk that Interests are served from; returns its id.
  ChunkId serve(const Bytes& data) {
    const ChunkId id = ChunkId::calculate(data).value();
    serve_as(id, data);
    return id;
  }
  // Serves `data` under `id` whatever its hash (a corrupted copy).
  void serve_as(const ChunkId& id, const Bytes& data) {
    auto c = cache::ChunkStreamCache::create(id);
    auto raw = cache::raw_cache::MemRawCache::create(id.len(), nullptr);
    raw->write_at(0, data);
    EXPECT_TRUE(c->load(true, raw).has_value());
    store_[id] = c;
  }
  // A download session of `id` from the peer, started at once. `session_id` 0: the next
  // of this end's ids.
  std::shared_ptr<ch::DownloadSession> download(const ChunkId& id, uint32_t session_id = 0) {
    auto& [c, raw] = caches_[id];
    if (!c) {
      c = cache::ChunkStreamCache::create(id);
      raw = cache::raw_cache::MemRawCache::create(id.len(), nullptr);
      EXPECT_TRUE(c->load(false, raw).has_value());
    }
    if (session_id == 0) session_id = ++download_seq_;
    quil_zav::ndn::SessionSource source{remote_, ch::ChunkCodingDesc::stream().fill(id).value()};
    auto s = ch::DownloadSession::create(id, TempSeq(session_id), shared_from_this(), source, c, std::nullopt,
                                         std::nullopt, ndn_now());
    downloads_[session_id] = s;
    s->start(ndn_now());
    return s;
  }
  // The bytes of `id` this end's cache holds (zeros where nothing arrived).
  Bytes downloaded(const ChunkId& id) const {
    auto it = caches_.find(id);
    if (it == caches_.end()) return {};
    Bytes out(id.len());
    it->second.second->read_at(0, out);
    return out;
  }
  std::shared_ptr<cache::ChunkStreamCache> cache_of(const ChunkId& id) const {
    auto it = caches_.find(id);
    return it == caches_.end() ? nullptr : it->second.first;
  }

  // ---- views ----
  const std::shared_ptr<ct::ChannelTunnel>& channel_tunnel() const { return ctun_; }
  ct::UdpChannelTunnel* udp() const { return dynamic_cast<ct::UdpChannelTunnel*>(ctun_.get()); }
  const std::shared_ptr<SimTunnel>& sim_tunnel() const { return tunnel_; }
  SimSlotQueue* queue() const { return queue_.get(); }
  std::shared_ptr<ch::UploadSession> upload_session(uint32_t id) const {
    if (auto s = ctun_->uploads().find(TempSeq(id))) return s;
    auto h = upload_history_.find(id);
    return h == upload_history_.end() ? nullptr : h->second;
  }
  size_t running_uploads() const { return ctun_->uploads().count(); }
  size_t upload_history() const { return upload_history_.size(); }
  size_t running_downloads() const { return downloads_.size(); }
  size_t download_history() const { return download_history_.size(); }
  // Errors of the channel tunnel's ticks, in order (the break among them).
  std::vector<Error> tick_errors;

  // Ends every session, breaks the session <-> end references and stops the ticks.
  void close() {
    stopped_ = true;
    const Error closed(ErrorCode::Interrupted, "user canceled");
    if (ctun_) ctun_->uploads().cancel_all(closed);
    auto downloads = std::move(downloads_);
    downloads_.clear();
    for (auto& [id, s] : downloads) s->cancel_by_error(closed);
    download_history_.clear();
    upload_history_.clear();
  }

  Traffic sent, heard;
  // NDN ticks this end has run.
  uint64_t ticks = 0;

 private:
  SimEnd(sim_net::Net& net, int self, int peer, Kind kind, std::string name, EndOptions options)
      : net_(net), self_(self), peer_(peer), kind_(kind), name_(std::move(name)), options_(std::move(options)),
        remote_(zav_test::device_id("sim-" + std::to_string(peer))) {}

  void wire() {
    const uint64_t now = ndn_now();
    tunnel_ = std::make_shared<SimTunnel>(net_, self_, peer_, kind_, 1);
    if (kind_ == Kind::Udp) {
      ctun_ = ct::UdpChannelTunnel::create(options_.config, tunnel_, TempSeq(1000u * uint32_t(self_ + 1)), 1, now);
    } else {
      queue_ = std::make_shared<SimSlotQueue>(tunnel_, options_.tcp_slots);
      ctun_ = ct::TcpChannelTunnel::create_with_queue(tunnel_, queue_, 1, now);
    }
    tunnel_->on_send = [this](std::span<const uint8_t> p) { count_sent(p); };
    tunnel_->on_oversize = [this] { ++sent.oversize; };
    std::weak_ptr<SimEnd> w = shared_from_this();
    net_.on_receive(self_, kRawFlow, [w](int, LinkDatagram d) {
      if (auto e = w.lock()) e->on_raw(d.data);
    });
    net_.on_receive(self_, kCommandFlow, [w](int, LinkDatagram d) {
      if (auto e = w.lock()) e->on_command(d.data);
    });
    schedule_tick();
    if (queue_) schedule_drain();
  }
  void schedule_tick() {
    std::weak_ptr<SimEnd> w = shared_from_this();
    net_.after(kTick, self_, [w] {
      if (auto e = w.lock(); e && !e->stopped_) {
        e->tick(ndn_now());
        e->schedule_tick();
      }
    });
  }
  void schedule_drain() {
    std::weak_ptr<SimEnd> w = shared_from_this();
    net_.after(1ms, self_, [w] {
      if (auto e = w.lock(); e && !e->stopped_) {
        e->queue_->drain(e->options_.tcp_slots_per_ms);
        e->schedule_drain();
      }
    });
  }

  void send_command(const ch::ChannelCommand& cmd) {
    auto encoded = ch::encode_command(cmd);
    if (!encoded) {
      ADD_FAILURE() << "encode_command: " << encoded.error().to_string();
      return;
    }
    auto& [bytes, options] = *encoded;
    // The datagram's sequence travels in front of the command, as the datagram package
    // carries it beside the data.
    const uint32_t seq = options.sequence ? options.sequence->value : 0;
    Bytes d{uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    d.insert(d.end(), bytes.begin(), bytes.end());
    net_.send(self_, peer_, LinkDatagram{std::move(d), kCommandFlow});
  }

  void count_sent(std::span<const uint8_t> p) {
    if (p.empty()) return;
    switch (p[0]) {
      case ch::kPieceDataCommand: {
        auto piece = ch::PieceData::decode(p.subspan(1));
        if (!piece) return;
        ++sent.pieces;
        sent.piece_bytes += piece->data.size();
        if (piece->est_seq) ++sent.est_seq_pieces;
        if (const auto* r = piece->desc.as_range())
          if (!sent_indices_[piece->session_id.value].insert(r->index).second) ++sent.resent_pieces;
        return;
      }
      case ch::kPieceControlCommand: {
        if (auto c = ch::PieceControl::decode(p.subspan(1))) ++sent.controls[c->command];
        return;
      }
      default:
        ++sent.estimates;
    }
  }

  // What Channel::on_raw_data does with a tunnel package from the peer.
  void on_raw(const Bytes& data) {
    if (data.empty()) return refuse();
    auto cmd = quil_zav::protocol::package_command_try_from(data[0]);
    if (!cmd) return refuse();
    const std::span<const uint8_t> body = std::span<const uint8_t>(data).subspan(1);
    const uint64_t now = ndn_now();
    switch (*cmd) {
      case quil_zav::protocol::PackageCommand::PieceData: {
        auto piece = ch::PieceData::decode(body);
        if (!piece) return refuse();
        ++heard.pieces;
        heard.piece_bytes += piece->data.size();
        if (piece->est_seq) ++heard.est_seq_pieces;
        if (!ctun_->on_piece_data(*piece)) return refuse();
        auto s = find_download(piece->session_id.value);
        if (!s || !s->push_piece_data(shared_from_this(), *piece, *ctun_, now)) return refuse();
        return;
      }
      case quil_zav::protocol::PackageCommand::PieceControl: {
        auto c = ch::PieceControl::decode(body);
        if (!c) return refuse();
        ++heard.controls[c->command];
        auto s = upload_session(c->session_id.value);
        if (!s || !s->on_piece_control(*c, now)) return refuse();
        return;
      }
      case quil_zav::protocol::PackageCommand::ChannelEstimate: {
        auto e = ch::ChannelEstimate::decode(body);
        if (!e) return refuse();
        ++heard.estimates;
        if (!ctun_->on_estimate_answer(*e, now)) return refuse();
        return;
      }
      default:
        return refuse();
    }
  }

  // What the channel and the default handler do with a port-1 command.
  void on_command(const Bytes& d) {
    if (d.size() < 4) return refuse();
    const uint32_t seq = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    auto decoded = ch::decode_command(std::span<const uint8_t>(d).subspan(4),
                                      seq ? std::optional<TempSeq>(TempSeq(seq)) : std::nullopt);
    if (!decoded) return refuse();
    const uint64_t now = ndn_now();
    if (auto* i = std::get_if<ch::Interest>(&*decoded)) {
      ++heard.interests;
      if (auto existing = upload_session(i->session_id.value)) {
        (void)existing->on_interest(now);
        return;
      }
      serve_interest(*i, now);
      return;
    }
    const auto& r = std::get<ch::RespInterest>(*decoded);
    ++heard.resps[r.err.as_u16()];
    auto s = find_download(r.session_id.value);
    if (!s || !s->on_resp_interest(r, now)) refuse();
  }

  void serve_interest(const ch::Interest& i, uint64_t now) {
    auto answer = [&](ErrorCode code) {
      ch::RespInterest r;
      r.session_id = i.session_id;
      r.chunk = i.chunk;
      r.err = code;
      resp_interest(r);
    };
    auto it = store_.find(i.chunk);
    if (it == store_.end()) return answer(ErrorCode::NotFound);
    auto desc = i.prefer_type.fill(i.chunk);
    if (!desc) return answer(desc.error().code());
    auto encoder = it->second->create_encoder(*desc);
    if (!encoder) return answer(encoder.error().code());
    auto s = ch::UploadSession::create(i.chunk, i.session_id, *desc, ctun_->adapt_encoder(std::move(*encoder)),
                                       shared_from_this(), now);
    ctun_->uploads().add(std::move(s));
  }

  std::shared_ptr<ch::DownloadSession> find_download(uint32_t id) const {
    if (auto it = downloads_.find(id); it != downloads_.end()) return it->second;
    if (auto h = download_history_.find(id); h != download_history_.end()) return h->second;
    return nullptr;
  }
  void refuse() { ++heard.refused; }

  // One NDN tick: the channel tunnel, then the sessions; ended sessions go to the
  // histories (what the channel's watch tasks do).
  void tick(uint64_t now) {
    ++ticks;
    if (auto r = ctun_->on_tick(now); !r) tick_errors.push_back(r.error());
    std::vector<uint32_t> ended;
    for (auto& [id, s] : downloads_) {
      (void)s->on_tick(now);
      if (!s->state().is_downloading()) ended.push_back(id);
    }
    for (uint32_t id : ended) {
      download_history_[id] = downloads_[id];
      downloads_.erase(id);
    }
    for (auto& [id, s] : download_history_) (void)s->on_tick(now);
    const uint64_t idle = 2 * uint64_t(options_.config.history_time.count());
    for (auto& s : ctun_->uploads().snapshot()) {
      s->on_tick(now, idle);
      if (!s->is_uploading()) {
        ctun_->uploads().remove(s->session_id());
        upload_history_[s->session_id().value] = s;
      }
    }
  }

  sim_net::Net& net_;
  const int self_, peer_;
  const Kind kind_;
  const std::string name_;
  const EndOptions options_;
  const ch::DeviceId remote_;
  bool stopped_ = false;
  uint32_t control_seq_ = 0;
  uint32_t download_seq_ = 100;
  std::shared_ptr<SimTunnel> tunnel_;
  std::shared_ptr<SimSlotQueue> queue_;
  std::shared_ptr<ct::ChannelTunnel> ctun_;
  std::map<ChunkId, std::shared_ptr<cache::ChunkStreamCache>> store_;
  std::map<ChunkId, std::pair<std::shared_ptr<cache::ChunkStreamCache>, std::shared_ptr<cache::raw_cache::MemRawCache>>>
      caches_;
  std::map<uint32_t, std::shared_ptr<ch::DownloadSession>> downloads_, download_history_;
  std::map<uint32_t, std::shared_ptr<ch::UploadSession>> upload_history_;
  std::map<uint32_t, std::set<uint32_t>> sent_indices_;
};

// A downloads from B over one simulated link; `a_to_b` carries the Interests and the
// controls, `b_to_a` the pieces.
class SimPair {
 public:
  SimPair(Kind kind, LinkFaults a_to_b, LinkFaults b_to_a, uint32_t seed, EndOptions a_options = {},
          EndOptions b_options = {}) {
    const int ea = net.add_end("a"), eb = net.add_end("b");
    net.connect(ea, eb, a_to_b, b_to_a, seed);
    a = SimEnd::create(net, ea, eb, kind, "a", std::move(a_options));
    b = SimEnd::create(net, eb, ea, kind, "b", std::move(b_options));
  }
  ~SimPair() {
    a->close();
    b->close();
    a.reset();
    b.reset();
  }
  SimPair(const SimPair&) = delete;
  SimPair& operator=(const SimPair&) = delete;

  bool run_until(const std::function<bool()>& done, sim_net::Nanos limit) {
    return net.run_until(done, net.now() + limit);
  }
  void run_for(sim_net::Nanos d) { net.run_for(d); }

  sim_net::Net net;  // before the ends: they go first
  std::shared_ptr<SimEnd> a, b;
};

}  // namespace ndn_sim
