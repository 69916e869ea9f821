/*
 * Runs the real channel tunnels and the upload and download sessions between two ends of a
 * simulated network. Interests and their answers travel on one flow with a sequence in front,
 * while pieces, piece controls and estimates travel on another through SimTunnel, which can drop
 * chosen packets. In the TCP kind, data written to the slot queue waits there until a timer drains
 * it at a set rate. Each end decodes what arrives and passes it to the matching session, and a
 * repeating tick drives timeouts and moves ended sessions into a history where late packets still
 * find them. An end must be closed before it is dropped, since closing stops its timers and
 * cancels its sessions.
 */
#include "ndn_sim_support.h"

#include <cstring>

#include "quil_base/base/time.h"

namespace ndn_sim {

// Sessions, channel tunnels and ticks here all take their time from this clock, so the values they
// store can be compared.
uint64_t ndn_now() { return quil_base::async::mono_now_us(); }

Bytes pattern(size_t n, uint32_t seed) { return zav_test::pattern_bytes(n, seed); }

// Looks up without inserting, so asking for a command that was never counted gives 0 and leaves
// the map as it was.
uint64_t Traffic::control(ch::PieceControlCommand c) const {
  auto it = controls.find(c);
  return it == controls.end() ? 0 : it->second;
}

uint64_t Traffic::resp(ErrorCode c) const {
  auto it = resps.find(c.as_u16());
  return it == resps.end() ? 0 : it->second;
}

// The endpoints are labels only and are the same at both ends; packets are routed by `from` and
// `to`.
SimTunnel::SimTunnel(sim_net::Net& net, int from, int to, Kind kind, uint64_t timestamp)
    : net_(net),
      from_(from),
      to_(to),
      kind_(kind),
      local_(zav_test::endpoint(kind == Kind::Udp ? "L4udp127.0.0.1:1000" : "L4tcp127.0.0.1:1000")),
      remote_(zav_test::endpoint(kind == Kind::Udp ? "L4udp127.0.0.1:2000" : "L4tcp127.0.0.1:2000")),
      state_(qt::TunnelState::active(timestamp)) {}

std::string SimTunnel::to_string() const { return kind_ == Kind::Udp ? "SimTunnel{udp}" : "SimTunnel{tcp}"; }

// Reports success and sends nothing; data reaches the network through send_raw_data and the slot
// queue.
quil_base::Result<void> SimTunnel::send_package(quil_zav::protocol::DynamicPackage) { return {}; }

size_t SimTunnel::raw_data_header_len() const { return kind_ == Kind::Udp ? ct::kUdpHeaderRoom : ct::kTcpHeaderRoom; }

// The buffer comes with header room in front, which is cut off here so that the network carries
// the payload alone, command byte first. A buffer shorter than that room is refused and reported
// like one that is too long.
quil_base::Result<void> SimTunnel::send_raw_data(std::span<uint8_t> buf) {
  if (state_.is_dead()) return quil_base::err(ErrorCode::ErrorState, "not active");
  const size_t h = raw_data_header_len();
  if (buf.size() > ch::kPackageBufferLen || buf.size() < h) {
    if (on_oversize) on_oversize();
    return quil_base::err(ErrorCode::OutOfLimit, "raw data too large");
  }
  ship(buf.subspan(h));
  return {};
}

// The common way out for direct sends and drained slots. The hook runs before the drops, so the
// sender's counts include packets that the other end will not hear.
void SimTunnel::ship(std::span<const uint8_t> payload) {
  if (on_send) on_send(payload);
  if (drop_pieces > 0 && !payload.empty() && payload[0] == ch::kPieceDataCommand) {
    --drop_pieces;
    ++dropped_pieces;
    return;
  }
  // Only Finish uses up this counter; other piece controls pass even while it is above zero.
  if (drop_finishes > 0 && !payload.empty() && payload[0] == ch::kPieceControlCommand) {
    auto c = ch::PieceControl::decode(payload.subspan(1));
    if (c && c->command == ch::PieceControlCommand::Finish) {
      --drop_finishes;
      ++dropped_finishes;
      return;
    }
  }
  // The payload is copied because the span points into the caller's buffer or a queue slot, which
  // may be gone before delivery.
  net_.send(from_, to_, LinkDatagram{Bytes(payload.begin(), payload.end()), kRawFlow});
}

// The state changes only if it is still the one the caller saw, so a late report about a former
// state cannot kill a newer one. The call is counted either way.
void SimTunnel::mark_dead(qt::TunnelState former) {
  if (state_ == former) state_ = qt::TunnelState::dead();
  ++dead_marks;
}

SimSlotQueue::SimSlotQueue(std::shared_ptr<SimTunnel> tunnel, size_t capacity)
    : tunnel_(std::move(tunnel)), capacity_(capacity) {}

// An inactive tunnel is an error and not "full", so a caller can tell waiting for room from giving
// up.
quil_base::Result<bool> SimSlotQueue::full() const {
  if (!tunnel_->state().is_active()) return quil_base::err(ErrorCode::ErrorState, "not active");
  return slots_.size() >= capacity_;
}

// Takes all the slots or none: with a capacity of 4 and 3 held, a write of 2 is refused and the
// queue stays at 3.
quil_base::Result<void> SimSlotQueue::write(std::span<const uint8_t> slots) {
  if (slots.empty() || slots.size() % ch::kPackageBufferLen != 0)
    return quil_base::err(ErrorCode::InvalidParam, "not whole slots");
  const size_t n = slots.size() / ch::kPackageBufferLen;
  if (slots_.size() + n > capacity_) return quil_base::err(ErrorCode::OutOfLimit, "queue full");
  for (size_t i = 0; i < n; ++i) {
    auto s = slots.subspan(i * ch::kPackageBufferLen, ch::kPackageBufferLen);
    slots_.emplace_back(s.begin(), s.end());
  }
  // Counts calls and not slots, so a batch of several slots adds 1.
  ++writes;
  return {};
}

// Sends up to n slots in the order they were written and stops early when the queue is empty.
void SimSlotQueue::drain(size_t n) {
  while (n-- > 0 && !slots_.empty()) {
    const Bytes& s = slots_.front();
    // The slot's first two bytes hold the payload length, high byte first: 0x01 0x2C gives 300.
    // Slots have a fixed size, so this tells payload from padding.
    const size_t len = size_t(s[0]) << 8 | s[1];
    tunnel_->ship(std::span<const uint8_t>(s).subspan(ct::kTcpHeaderRoom, std::min(len, s.size() - 2)));
    // Removed only after ship returns, because the payload span points into this slot.
    slots_.pop_front();
  }
}

// Built in two steps because wire() calls shared_from_this(), which works only once a shared
// pointer owns the object.
std::shared_ptr<SimEnd> SimEnd::create(sim_net::Net& net, int self, int peer, Kind kind, std::string name,
                                       EndOptions options) {
  auto e = std::shared_ptr<SimEnd>(new SimEnd(net, self, peer, kind, std::move(name), std::move(options)));
  e->wire();
  return e;
}

const quil_zav::ndn::ChannelConfig& SimEnd::config() const { return options_.config; }

std::string SimEnd::to_string() const { return "Channel{local:" + name_ + ", remote:sim}"; }

void SimEnd::interest(const ch::Interest& i) {
  ++sent.interests;
  send_command(ch::ChannelCommand{i});
}

void SimEnd::resp_interest(const ch::RespInterest& r) {
  ++sent.resps[r.err.as_u16()];
  send_command(ch::ChannelCommand{r});
}

// A dead tunnel drops the control silently, and a failed send is ignored too, as if the packet had
// been lost on the way.
void SimEnd::send_piece_control(const ch::PieceControl& c) {
  if (tunnel_->state().is_dead()) return;
  (void)c.send(*tunnel_);
}

// Skips 0 when the counter wraps, so 0xFFFFFFFF is followed by 1. on_command reads a sequence of 0
// as none.
TempSeq SimEnd::gen_seq() {
  if (++control_seq_ == 0) ++control_seq_;
  return TempSeq(control_seq_);
}

ChunkId SimEnd::serve(const Bytes& data) {
  const ChunkId id = ChunkId::calculate(data).value();
  serve_as(id, data);
  return id;
}

// The id is not checked against the data, so a test can serve bytes that do not match it. The
// buffer is id.len() long: longer data is cut there and shorter data leaves zeros.
void SimEnd::serve_as(const ChunkId& id, const Bytes& data) {
  auto c = cache::ChunkStreamCache::create(id);
  auto raw = cache::raw_cache::MemRawCache::create(id.len(), nullptr);
  raw->write_at(0, data);
  EXPECT_TRUE(c->load(true, raw).has_value());
  store_[id] = c;
}

// Downloads of the same chunk share one cache, so a later session starts with what earlier ones
// stored. A session id of 0 takes the next number from the counter.
std::shared_ptr<ch::DownloadSession> SimEnd::download(const ChunkId& id, uint32_t session_id) {
  // The lookup inserts an empty pair for a new chunk, which the null check below then fills.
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
  // Registered before start, so that find_download knows the session by the time an answer to its
  // first interest arrives.
  downloads_[session_id] = s;
  s->start(ndn_now());
  return s;
}

// Gives nothing for a chunk that was not downloaded here; otherwise the full length, with zeros
// where no piece has been stored yet.
Bytes SimEnd::downloaded(const ChunkId& id) const {
  auto it = caches_.find(id);
  if (it == caches_.end()) return {};
  Bytes out(id.len());
  it->second.second->read_at(0, out);
  return out;
}

std::shared_ptr<cache::ChunkStreamCache> SimEnd::cache_of(const ChunkId& id) const {
  auto it = caches_.find(id);
  return it == caches_.end() ? nullptr : it->second.first;
}

const std::shared_ptr<ct::ChannelTunnel>& SimEnd::channel_tunnel() const { return ctun_; }

// Null in the TCP kind.
ct::UdpChannelTunnel* SimEnd::udp() const { return dynamic_cast<ct::UdpChannelTunnel*>(ctun_.get()); }

const std::shared_ptr<SimTunnel>& SimEnd::sim_tunnel() const { return tunnel_; }

// Live sessions come first, then ended ones, so a repeated interest or a late control still
// reaches the session it belongs to.
std::shared_ptr<ch::UploadSession> SimEnd::upload_session(uint32_t id) const {
  if (auto s = ctun_->uploads().find(TempSeq(id))) return s;
  auto h = upload_history_.find(id);
  return h == upload_history_.end() ? nullptr : h->second;
}

void SimEnd::close() {
  // The tick and drain timers check this flag and do not schedule themselves again once it is set.
  stopped_ = true;
  const Error closed(ErrorCode::Interrupted, "user canceled");
  if (ctun_) ctun_->uploads().cancel_all(closed);
  // The map is emptied before the sessions are cancelled, so a call back into this end cannot
  // change the map being walked.
  auto downloads = std::move(downloads_);
  downloads_.clear();
  for (auto& [id, s] : downloads) s->cancel_by_error(closed);
  // Sessions are created with a shared pointer to this end, so the end lets go of its own
  // references to them here.
  download_history_.clear();
  upload_history_.clear();
}

SimEnd::SimEnd(sim_net::Net& net, int self, int peer, Kind kind, std::string name, EndOptions options)
    : net_(net),
      self_(self),
      peer_(peer),
      kind_(kind),
      name_(std::move(name)),
      options_(std::move(options)),
      remote_(zav_test::device_id("sim-" + std::to_string(peer))) {}

void SimEnd::wire() {
  const uint64_t now = ndn_now();
  tunnel_ = std::make_shared<SimTunnel>(net_, self_, peer_, kind_, 1);
  if (kind_ == Kind::Udp) {
    // The starting sequence depends on the end's number, 1000 for end 0 and 2000 for end 1, which
    // tells the two ends' sequences apart.
    ctun_ = ct::UdpChannelTunnel::create(options_.config, tunnel_, TempSeq(1000u * uint32_t(self_ + 1)), 1, now);
  } else {
    queue_ = std::make_shared<SimSlotQueue>(tunnel_, options_.tcp_slots);
    ctun_ = ct::TcpChannelTunnel::create_with_queue(tunnel_, queue_, 1, now);
  }
  // The hooks hold a plain `this` because the end owns the tunnel, and a shared pointer here would
  // close a cycle.
  tunnel_->on_send = [this](std::span<const uint8_t> p) { count_sent(p); };
  tunnel_->on_oversize = [this] { ++sent.oversize; };
  // The network keeps these handlers, so they hold the end weakly; a packet that arrives after the
  // end is gone is ignored.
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

// Each run schedules the next one, so the chain ends by itself once the end is closed or
// destroyed.
void SimEnd::schedule_tick() {
  std::weak_ptr<SimEnd> w = shared_from_this();
  net_.after(kTick, self_, [w] {
    if (auto e = w.lock(); e && !e->stopped_) {
      e->tick(ndn_now());
      e->schedule_tick();
    }
  });
}

// Sets the TCP sending rate: with tcp_slots_per_ms at 10, at most 10 slots leave in each simulated
// millisecond.
void SimEnd::schedule_drain() {
  std::weak_ptr<SimEnd> w = shared_from_this();
  net_.after(std::chrono::milliseconds(1), self_, [w] {
    if (auto e = w.lock(); e && !e->stopped_) {
      e->queue_->drain(e->options_.tcp_slots_per_ms);
      e->schedule_drain();
    }
  });
}

void SimEnd::send_command(const ch::ChannelCommand& cmd) {
  auto encoded = ch::encode_command(cmd);
  if (!encoded) {
    ADD_FAILURE() << "encode_command: " << encoded.error().to_string();
    return;
  }
  auto& [bytes, options] = *encoded;
  // The datagram's sequence travels in front of the command, as the datagram package
  // carries it beside the data.
  const uint32_t seq = options.sequence ? options.sequence->value : 0;
  // Four bytes, high byte first, so 1000 travels as 00 00 03 E8. A command without a sequence
  // sends 0.
  Bytes d{uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
  d.insert(d.end(), bytes.begin(), bytes.end());
  net_.send(self_, peer_, LinkDatagram{std::move(d), kCommandFlow});
}

void SimEnd::count_sent(std::span<const uint8_t> p) {
  if (p.empty()) return;
  switch (p[0]) {
    case ch::kPieceDataCommand: {
      auto piece = ch::PieceData::decode(p.subspan(1));
      if (!piece) return;
      ++sent.pieces;
      sent.piece_bytes += piece->data.size();
      if (piece->est_seq) ++sent.est_seq_pieces;
      // Within a session a range index seen before marks a resend: indices 0, 1, 1 count one.
      // Pieces whose descriptor is not a range are left out of this count.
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

// Dispatches on the first byte. What cannot be decoded, has no session or is rejected by its
// handler ends in refuse(). Packets are counted once decoded, so `heard` includes those refused
// afterwards.
void SimEnd::on_raw(const Bytes& data) {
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
      // The channel tunnel sees the piece before the session does, and a piece it rejects goes no
      // further.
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

void SimEnd::on_command(const Bytes& d) {
  if (d.size() < 4) return refuse();
  const uint32_t seq = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  auto decoded = ch::decode_command(std::span<const uint8_t>(d).subspan(4),
                                    seq ? std::optional<TempSeq>(TempSeq(seq)) : std::nullopt);
  if (!decoded) return refuse();
  const uint64_t now = ndn_now();
  if (auto* i = std::get_if<ch::Interest>(&*decoded)) {
    ++heard.interests;
    // A repeated interest goes to the session that already answers it and does not start a second
    // upload under the same id.
    if (auto existing = upload_session(i->session_id.value)) {
      (void)existing->on_interest(now);
      return;
    }
    serve_interest(*i, now);
    return;
  }
  // An interest was handled above, so the command must be a RespInterest; std::get would throw on
  // anything else.
  const auto& r = std::get<ch::RespInterest>(*decoded);
  ++heard.resps[r.err.as_u16()];
  auto s = find_download(r.session_id.value);
  if (!s || !s->on_resp_interest(r, now)) refuse();
}

// Failures go back as a RespInterest with the code of the step that failed: unknown chunk,
// descriptor, then encoder. On success no answer is sent here; the new upload session takes over.
void SimEnd::serve_interest(const ch::Interest& i, uint64_t now) {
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

std::shared_ptr<ch::DownloadSession> SimEnd::find_download(uint32_t id) const {
  if (auto it = downloads_.find(id); it != downloads_.end()) return it->second;
  if (auto h = download_history_.find(id); h != download_history_.end()) return h->second;
  return nullptr;
}

void SimEnd::tick(uint64_t now) {
  ++ticks;
  if (auto r = ctun_->on_tick(now); !r) tick_errors.push_back(r.error());
  // Ended ids are collected first, because erasing from the map inside the loop would invalidate
  // its iterator.
  std::vector<uint32_t> ended;
  for (auto& [id, s] : downloads_) {
    (void)s->on_tick(now);
    if (!s->state().is_downloading()) ended.push_back(id);
  }
  for (uint32_t id : ended) {
    download_history_[id] = downloads_[id];
    downloads_.erase(id);
  }
  // Ended downloads are still ticked, as they can still be handed late pieces.
  for (auto& [id, s] : download_history_) (void)s->on_tick(now);
  const uint64_t idle = 2 * uint64_t(options_.config.history_time.count());
  // Walks a snapshot, so sessions can be removed from the live list during the loop. A finished
  // upload moves to the history, where upload_session still finds it.
  for (auto& s : ctun_->uploads().snapshot()) {
    s->on_tick(now, idle);
    if (!s->is_uploading()) {
      ctun_->uploads().remove(s->session_id());
      upload_history_[s->session_id().value] = s;
    }
  }
}

SimPair::SimPair(Kind kind, LinkFaults a_to_b, LinkFaults b_to_a, uint32_t seed, EndOptions a_options,
                 EndOptions b_options) {
  // Both ends must be on the network and linked before SimEnd::create, which registers handlers
  // and starts timers for them.
  const int ea = net.add_end("a"), eb = net.add_end("b");
  net.connect(ea, eb, a_to_b, b_to_a, seed);
  a = SimEnd::create(net, ea, eb, kind, "a", std::move(a_options));
  b = SimEnd::create(net, eb, ea, kind, "b", std::move(b_options));
}

// Both ends are closed before either is released, and both are released while `net`, which they
// hold by reference, still exists.
SimPair::~SimPair() {
  a->close();
  b->close();
  a.reset();
  b.reset();
}

// `limit` counts from the network's present time and becomes an absolute deadline here.
bool SimPair::run_until(const std::function<bool()>& done, sim_net::Nanos limit) {
  return net.run_until(done, net.now() + limit);
}

}  // namespace ndn_sim
