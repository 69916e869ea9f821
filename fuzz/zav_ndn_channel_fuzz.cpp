// A live NDN channel driven by a remote that says anything. Once per process: a tunnel
// host with a real TunnelManager and DatagramManager, an NdnStack over them (its store
// holds each input's chunk, so the default handler serves Interests for it) and two
// remotes, each with its container and channel: one made Active over a real UDP tunnel
// on a loopback listener, the other over a real TCP tunnel whose connection is a
// loopback socket pair (its far end is read back here, and can write frames of its
// own). A bit of the input picks the remote. The raw data arrives over the remote's
// real tunnel, over a fake Active UDP tunnel that records what the channel tunnel
// sends, or over a fake TCP one (the channel refuses to wrap it). The TCP tunnel's
// raw-data ring holds only a few slots, so the channel tunnel meets a full ring.
//
// Per input: one download session on the channel over a fresh empty stream cache and one
// upload session (through `Channel::upload`, or added to the fake tunnel's uploads when
// the container has no default tunnel); then raw data (96, 97, 98 or any first byte),
// honest pieces of the download session with flips, controls aimed at the upload,
// port-1 datagrams (Interests and answers, well-formed or arbitrary, from the remote),
// ticks and speed passes at input-chosen times, with the executor polled between steps.
// The channel is closed at the end of every input.
//
// Checked: nothing crashes; every raw-data packet sent fits one UDP payload; every raw
// frame the TCP tunnel writes carries one piece or control (1 to 1470 bytes) that
// decodes; an estimate over TCP is refused as InvalidData; the counts of sessions,
// histories and Interest tasks stay inside their limits; a final state never changes;
// the cache never counts more than the chunk; a finished download holds exactly the
// chunk's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "quil_base/base/time.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/ndn/channel/channel.h"
#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/stack.h"
#include "quil_zav/ndn/channel/tunnel/tcp.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "zav_fuzz_support.h"

namespace {
namespace ch = quil_zav::ndn::channel;
namespace cc = quil_zav::ndn::chunk::cache;
namespace ck = quil_zav::ndn::chunk;
namespace qt = quil_zav::tunnel;
using quil_base::ErrorCode;
using quil_zav::TempSeq;
using zav_fuzz::ep;

#define CHECK(c)                        \
  do {                                  \
    if (!(c)) zav_fuzz::fail(__LINE__); \
  } while (0)

// An Active tunnel that goes nowhere: it counts what is sent over it and checks that
// every raw-data packet fits one datagram of its kind.
class FakeTunnel final : public qt::Tunnel {
 public:
  FakeTunnel(std::string_view local, std::string_view remote) : local_(ep(local)), remote_(ep(remote)) {}
  std::string to_string() const override { return "FakeTunnel{" + local_.to_string() + "}"; }
  const zav_fuzz::Endpoint& local() const override { return local_; }
  const zav_fuzz::Endpoint& remote() const override { return remote_; }
  qt::TunnelState state() const override { return qt::TunnelState::active(7); }
  qt::ProxyType proxy() const override { return qt::ProxyType::none(); }
  quil_base::Result<void> send_package(quil_zav::protocol::DynamicPackage) override {
    ++packages;
    return {};
  }
  size_t raw_data_header_len() const override { return local_.is_udp() ? 8 : 2; }
  quil_base::Result<void> send_raw_data(std::span<uint8_t> buf) override {
    CHECK(buf.size() <= mtu());
    CHECK(buf.size() > raw_data_header_len());
    ++raw;
    return {};
  }
  void retain_keeper() override {}
  void release_keeper() override {}
  void mark_dead(qt::TunnelState) override {}
  void reset() override {}
  size_t mtu() const override { return local_.is_udp() ? 1472 : 1460; }

  size_t packages = 0;
  size_t raw = 0;

 private:
  zav_fuzz::Endpoint local_, remote_;
};

// The far end of the TCP tunnel's connection: reads what the tunnel wrote, frame by
// frame, and checks every raw-data frame.
struct FarEnd {
  std::optional<asio::ip::tcp::socket> socket;
  std::vector<uint8_t> pending;  // bytes of a frame not yet whole

  void drain() {
    if (!socket) return;
    uint8_t buf[16384];
    for (;;) {
      std::error_code ec;
      const size_t n = socket->read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      pending.insert(pending.end(), buf, buf + n);
    }
    size_t at = 0;
    while (pending.size() - at >= 2) {
      const uint16_t word = uint16_t(pending[at] << 8 | pending[at + 1]);
      const size_t len = word & 0x7fff;
      if (pending.size() - at < 2 + len) break;
      if (word & 0x8000) check_raw(std::span<const uint8_t>(pending).subspan(at + 2, len));
      at += 2 + len;
    }
    pending.erase(pending.begin(), pending.begin() + at);
  }

  // A raw-data frame: one slot's payload, a piece or a control; estimates are a UDP
  // exchange and never go over TCP.
  static void check_raw(std::span<const uint8_t> raw) {
    CHECK(!raw.empty() && raw.size() <= qt::kTcpRawBlockMaxPayload);
    if (raw[0] == 96)
      CHECK(ch::PieceData::decode(raw.subspan(1)).has_value());
    else if (raw[0] == 97)
      CHECK(ch::PieceControl::decode(raw.subspan(1)).has_value());
    else
      CHECK(false);
  }

  // Writes what of `bytes` the connection takes now (never waits: the tunnel reads only
  // when the executor is polled, and a connection it gave up is never read again).
  void write(std::span<const uint8_t> bytes) {
    if (!socket) return;
    std::error_code ec;
    asio::write(*socket, asio::buffer(bytes.data(), bytes.size()), ec);
  }

  void reset() {
    socket.reset();
    pending.clear();
  }
};

struct World {
  std::shared_ptr<zav_fuzz::ManagedTunnelHost> host = [] {
    auto h = zav_fuzz::ManagedTunnelHost::create(true, true);
    // A ring of a few slots: the TCP channel tunnel finds it full within one input.
    h->config.tcp_ring_blocks = 3;
    return h;
  }();
  zav_fuzz::Signed remote{"ndn-channel-remote"};
  zav_fuzz::Signed tcp_remote{"ndn-channel-tcp-remote"};
  zav_fuzz::Signed other{"ndn-channel-other"};
  std::shared_ptr<quil_zav::datagram::DatagramManager> datagrams =
      quil_zav::datagram::DatagramManager::create(std::weak_ptr<qt::TunnelHost>(host)).value();
  std::shared_ptr<ck::MemChunkStore> store = ck::MemChunkStore::create();
  std::shared_ptr<quil_zav::ndn::NdnStack> ndn;
  std::optional<qt::TunnelGuard> guard;
  std::shared_ptr<ch::Channel> channel;
  std::optional<qt::TunnelGuard> tcp_guard;
  std::shared_ptr<ch::Channel> tcp_channel;
  std::shared_ptr<cc::raw_cache::RawCacheManager> raws = cc::raw_cache::RawCacheManager::create({}, 1 << 22);
  std::shared_ptr<FakeTunnel> udp_fake = std::make_shared<FakeTunnel>("L4udp127.0.0.1:1", "L4udp127.0.0.1:2");
  std::shared_ptr<FakeTunnel> tcp_fake = std::make_shared<FakeTunnel>("L4tcp127.0.0.1:1", "L4tcp127.0.0.1:2");
  // The container's own tunnel (Active), when it could be made.
  qt::DynamicTunnel real;
  uint64_t real_ts = 4;
  void ensure_real();
  // The TCP remote's tunnel (Active) over a connection whose far end is `far`.
  std::shared_ptr<qt::TcpTunnel> real_tcp;
  FarEnd far;
  uint64_t tcp_ts = 4;
  uint32_t tcp_seq = 0;
  // `links` makes the connection pairs; `dials` is where the tunnel dials on its own
  // (every such connection is accepted and closed at once).
  asio::ip::tcp::acceptor links{host->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::tcp::acceptor dials{host->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  void ensure_real_tcp();
  void refuse_dials();

  World() {
    zav_fuzz::manual_clock();
    ndn = quil_zav::ndn::NdnStack::build(quil_zav::ndn::NdnHostParts{host, datagrams}, quil_zav::ndn::NdnConfig{},
                                         store)
              .value();
    host->channel_sink = ndn->channel_manager();
    guard = host->manager->create_container(remote.shared());
    ensure_real();
    host->poll();
    channel = ndn->channel_manager()->create_channel(remote.shared()).value();
    // A reverse connect never leaves the process.
    qt::TcpTunnel::set_reverse_call([](std::shared_ptr<qt::TunnelContainer>,
                                       qt::ReverseConnectCall) -> asio::awaitable<quil_base::Result<void>> {
      co_return quil_base::err(quil_base::ErrorCode::NotSupport, "no sn call in fuzzing");
    });
    dials.non_blocking(true);
    tcp_guard = host->manager->create_container(tcp_remote.shared());
    ensure_real_tcp();
    tcp_channel = ndn->channel_manager()->create_channel(tcp_remote.shared()).value();
    if (std::getenv("FUZZ_DEBUG"))
      std::fprintf(stderr, "container tunnel: %s, default: %s\n", qt::tunnel_text(real).c_str(),
                   (*guard)->default_tunnel() ? "yes" : "no");
  }
};

// A UDP tunnel on the loopback listener to the discard port, made Active as if the
// remote had answered: the container takes it as its default. Made again once it died
// (the clock runs on through the inputs).
void World::ensure_real() {
  if (real && real->state().is_active()) return;
  real.reset();
  const auto local = host->listener->udp().front()->local();
  auto pair = qt::EndpointPair::make(local, ep("L4udp127.0.0.1:9"));
  if (!pair) return;
  auto made = (*guard)->create_tunnel(*pair, qt::ProxyType::none());
  if (!made) return;
  auto udp = qt::clone_as<qt::UdpTunnel>(made->first);
  const quil_zav::protocol::SessionKey key{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
  if (udp && udp->active(key, false, ++real_ts)) real = made->first;
  host->poll();
}

// A TCP tunnel to the dial acceptor, made Active over a fresh loopback connection as if
// its SynTunnel had been answered; made again (or given a newer connection) once it
// stopped being Active.
void World::ensure_real_tcp() {
  refuse_dials();
  if (real_tcp && real_tcp->state_kind() == qt::TcpTunnelStateKind::Active) return;
  if (!real_tcp || real_tcp->state_kind() == qt::TcpTunnelStateKind::Dead) {
    real_tcp.reset();
    const auto local = host->listener->tcp().front()->local();
    const auto port = dials.local_endpoint().port();
    auto made = (*tcp_guard)
                    ->create_tunnel_as<qt::TcpTunnel>(
                        qt::EndpointPair(local, ep("L4tcp127.0.0.1:" + std::to_string(port))), qt::ProxyType::none());
    if (!made) return;
    real_tcp = made->first;
  }
  far.reset();
  auto pair = zav_fuzz::loopback_pair(links, host->io);
  if (!pair) return;
  far.socket.emplace(std::move(pair->first));
  auto near = std::make_shared<asio::ip::tcp::socket>(std::move(pair->second));
  std::error_code ec;
  far.socket->non_blocking(true, ec);
  auto port_ep = [](uint16_t p) { return ep("L4tcp127.0.0.1:" + std::to_string(p)); };
  const auto key = quil_zav::protocol::SessionKey{quil_base::crypto::AesKey::random(),
                                                  quil_base::crypto::AesKey::random()};
  auto iface = std::make_shared<quil_zav::interface::PackageInterface>(
      near, port_ep(near->local_endpoint().port()), port_ep(near->remote_endpoint().port()), tcp_remote.id, key);
  real_tcp->active_with_interface(qt::TcpActivation{++tcp_ts, iface, TempSeq(++tcp_seq ? tcp_seq : ++tcp_seq)});
  host->poll();
}

void World::refuse_dials() {
  for (;;) {
    std::error_code ec;
    asio::ip::tcp::socket s(host->io);
    dials.accept(s, ec);
    if (ec) return;
  }
}

World& world() {
  static World* w = new World();
  return *w;
}

uint64_t now_us() { return quil_base::base::time::node_time_now(); }

const ErrorCode kCodes[] = {ErrorCode::Ok,          ErrorCode::Failed,     ErrorCode::Timeout,
                            ErrorCode::NotFound,    ErrorCode::WouldBlock, ErrorCode::Interrupted,
                            ErrorCode::AlreadyExists, ErrorCode::NotSupport};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  auto& clock = zav_fuzz::manual_clock();
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  const auto& cfg = w.channel->config();
  w.ensure_real();
  w.ensure_real_tcp();

  // The chunk: up to 6 pieces of bytes derived from the first input byte.
  const size_t len = (size_t(in.u8()) * 61) % (6 * cc::kPieceSize + 1);
  std::vector<uint8_t> bytes(len);
  for (size_t i = 0; i < len; ++i) bytes[i] = uint8_t(i * 29 + 3);
  const auto chunk = ck::ChunkId::calculate(bytes).value();
  const auto desc = ch::ChunkCodingDesc::stream().fill(chunk).value();
  w.store->add_now(chunk, std::make_shared<const std::vector<uint8_t>>(bytes));

  // The sender side: a cache that holds the chunk, for honest pieces and the upload.
  auto source = cc::ChunkCache::create(w.host->executor(), ck::EmptyChunkWrapper::create(w.store), w.raws, chunk);
  w.host->poll();
  auto honest = source->stream()->create_encoder(desc);
  auto up_enc = source->stream()->create_encoder(desc);
  CHECK(honest.has_value() && up_enc.has_value());

  // The receiving side: a fresh empty stream cache.
  auto sink = cc::ChunkStreamCache::create(chunk);
  CHECK(sink->load(false, w.raws->alloc(len).value()).has_value());

  // The upload's session id; its top bit picks the remote (and so the tunnel kind).
  const uint32_t up_word = in.u32();
  const bool over_tcp = up_word >> 31;
  const TempSeq up_id(up_word | 1);
  const auto& chan = over_tcp ? w.tcp_channel : w.channel;
  const auto& rid = over_tcp ? w.tcp_remote.id : w.remote.id;
  const auto& guard = over_tcp ? *w.tcp_guard : *w.guard;
  const qt::DynamicTunnel real = over_tcp ? qt::DynamicTunnel(w.real_tcp) : w.real;
  // A real tunnel that is Active gets a channel tunnel of its kind.
  if (real && real->state().is_active()) {
    auto ct = chan->tunnel_of(real);
    CHECK(ct.has_value());
    CHECK(over_tcp == bool(std::dynamic_pointer_cast<ch::tunnel::TcpChannelTunnel>(*ct)));
  }

  auto down = chan->download(chunk, quil_zav::ndn::SessionSource{rid, desc}, sink, std::nullopt,
                             std::string("/fuzz"));
  CHECK(down.has_value());
  const auto dl = *down;
  const TempSeq down_id = dl->session_id();

  std::shared_ptr<ch::UploadSession> up;
  if (std::getenv("FUZZ_DEBUG"))
    std::fprintf(stderr, "before: known %d, uploads %zu, history %zu\n", bool(chan->upload_session(up_id)),
                 chan->upload_session_count(), chan->upload_history_count());
  if (auto u = chan->upload(chunk, up_id, desc, *up_enc)) {
    up = *u;
  } else {
    if (std::getenv("FUZZ_DEBUG"))
      std::fprintf(stderr, "upload %u: %s (known %d, uploads %zu, history %zu)\n", up_id.value,
                   u.error().to_string().c_str(), bool(chan->upload_session(up_id)),
                   chan->upload_session_count(), chan->upload_history_count());
    auto ct = chan->tunnel_of(w.udp_fake);
    CHECK(ct.has_value());
    up = ch::UploadSession::create(chunk, up_id, desc, (*ct)->adapt_encoder(*up_enc), chan, now_us());
    (void)(*ct)->uploads().add(up);
  }

  const TempSeq up2_id(up_id.value + 2);
  std::shared_ptr<ch::UploadSession> up2;

  std::vector<uint8_t> buf(ch::kPackageBufferLen);
  std::optional<ch::DownloadSessionState::Kind> down_final;
  size_t steps = 0;
  while (!in.empty() && ++steps < 512) {
    const uint8_t op = in.u8();
    const qt::DynamicTunnel via = (op & 0x40) && real ? real : (op & 0x80) ? qt::DynamicTunnel(w.tcp_fake)
                                                                                : qt::DynamicTunnel(w.udp_fake);
    switch (op % 12) {
      case 0:
        clock.advance(std::chrono::microseconds(uint64_t(in.u8()) * 10'000 + (in.u8() == 0 ? 61'000'000 : 0)));
        break;
      case 1:
        chan->on_tick(now_us());
        break;
      case 2:
        (void)chan->calc_speed(now_us());
        w.ndn->channel_manager()->calc_speed(now_us());
        break;
      case 3: {
        // Raw data with a chosen first byte, through the channel or the manager's seam.
        const uint8_t pick = in.u8();
        std::vector<uint8_t> raw{uint8_t(pick % 4 == 0 ? 96 : pick % 4 == 1 ? 97 : pick % 4 == 2 ? 98 : in.u8())};
        const auto body = in.take(in.u8() * 6);
        raw.insert(raw.end(), body.begin(), body.end());
        if ((pick & 0x40) && over_tcp && w.far.socket) {
          // As a raw-data frame the remote writes on the TCP connection: through the
          // tunnel's receive loop and the container to the channel.
          std::vector<uint8_t> frame{uint8_t(0x80 | raw.size() >> 8), uint8_t(raw.size())};
          frame.insert(frame.end(), raw.begin(), raw.end());
          w.far.write(frame);
          w.host->poll();
        } else if (pick & 0x80) {
          (void)w.ndn->channel_manager()->on_raw_data(raw, quil_zav::protocol::PackageCommand(raw[0]),
                                                      guard.container(), via);
        } else {
          const bool tcp_active = via == real && over_tcp && real->state().is_active();
          auto r = chan->on_raw_data(raw, via);
          // Estimates are a UDP exchange: one that decodes is refused over TCP.
          if (tcp_active && raw[0] == 98 && ch::ChannelEstimate::decode(std::span(raw).subspan(1)))
            CHECK(!r && r.error().code() == ErrorCode::InvalidData);
        }
        break;
      }
      case 4: {
        // An honest piece of the download session, sometimes with a flipped byte (in the
        // header or the data) or aimed at another session.
        auto n = (*honest)->next_piece(down_id, buf);
        if (!n || *n == 0) {
          (void)(*honest)->reset();
          break;
        }
        std::vector<uint8_t> raw(buf.begin(), buf.begin() + *n);
        const uint8_t flip = in.u8();
        if ((flip & 7) == 0) raw[in.u16() % raw.size()] ^= uint8_t(1u << (flip >> 5));
        if ((flip & 7) == 1 && raw.size() > ch::PieceData::kDataOffset)
          raw[ch::PieceData::kDataOffset + in.u16() % (raw.size() - ch::PieceData::kDataOffset)] ^= 0x10;
        if ((flip & 7) == 2) (void)ch::PieceData::write_est_seq(raw, TempSeq(in.u32()));
        (void)chan->on_raw_data(raw, via);
        break;
      }
      case 5: {
        // A control aimed at the upload session (or a random one), as raw data.
        ch::PieceControl c;
        c.sequence = TempSeq(in.u32());
        const uint8_t f = in.u8();
        c.session_id = (f & 1) ? TempSeq(in.u32()) : (f & 16) ? up2_id : up_id;
        c.chunk = (f & 2) ? ck::ChunkId{} : chunk;
        c.command = ch::PieceControlCommand(in.u8() % 5);
        if (f & 4) c.max_index = in.u32() % 16;
        if (f & 8) {
          c.lost_index.emplace(in.u8() % 8);
          for (auto& r : *c.lost_index) r = {in.u8() % 16, in.u8() % 16};
        }
        std::vector<uint8_t> raw(ch::kPackageBufferLen);
        auto rest = c.encode(raw);
        if (!rest) break;
        raw.resize(raw.size() - rest->size());
        (void)chan->on_raw_data(raw, via);
        break;
      }
      case 6: {
        // A port-1 datagram with arbitrary bytes.
        const uint8_t f = in.u8();
        quil_zav::datagram::ReceivedDatagram d{{(f & 0x10) ? w.other.id : rid, 1}, {}, {}};
        if (f & 1) d.options.sequence = TempSeq((f & 2) ? in.u32() : down_id.value);
        d.data.push_back(f % 3 == 0 ? 0 : f % 3 == 1 ? 1 : in.u8());
        const auto body = in.take(in.u8());
        d.data.insert(d.data.end(), body.begin(), body.end());
        (void)chan->on_datagram(d);
        break;
      }
      case 7: {
        // A well-formed Interest (for this chunk or another) or answer to the download.
        const uint8_t f = in.u8();
        std::optional<ch::ChannelCommand> cmd;
        if (f & 1) {
          ch::Interest i;
          i.session_id = TempSeq((f & 2) ? up_id.value : in.u32());
          i.chunk = (f & 4) ? ck::ChunkId{} : chunk;
          i.prefer_type = desc;
          cmd = i;
        } else {
          ch::RespInterest r;
          r.session_id = (f & 2) ? TempSeq(in.u32()) : down_id;
          r.chunk = (f & 4) ? ck::ChunkId{} : chunk;
          r.err = kCodes[in.u8() % std::size(kCodes)];
          cmd = r;
        }
        auto enc = ch::encode_command(*cmd);
        if (!enc) break;
        quil_zav::datagram::ReceivedDatagram d{{rid, 1}, enc->second, enc->first};
        (void)chan->on_datagram(d);
        break;
      }
      case 8:
        dl->start(now_us());
        break;
      case 9: {
        const uint8_t f = in.u8();
        if (f == 0) dl->cancel_by_error(quil_base::Error(ErrorCode::UserCanceled, "fuzz"));
        if (f == 1) up->cancel_upload(quil_base::Error(ErrorCode::Interrupted, "fuzz"));
        // Ending a session through the channel, running or not: a running one is
        // canceled as it is filed, so nothing is left out of every tick.
        if (f == 2) chan->end_download(down_id);
        if (f == 3) chan->end_upload(up_id);
        break;
      }
      case 10:
        (void)w.ndn->on_tick(now_us());
        break;
      default:
        // A second upload, on the fake UDP tunnel: its pieces leave through the fake,
        // which checks their size.
        if (!up2) {
          auto ct = chan->tunnel_of(w.udp_fake);
          CHECK(ct.has_value());
          auto enc = source->stream()->create_encoder(desc);
          CHECK(enc.has_value());
          up2 = ch::UploadSession::create(chunk, up2_id, desc, (*ct)->adapt_encoder(*enc), chan, now_us());
          if (!chan->upload_session(up2_id)) CHECK((*ct)->uploads().add(up2));
        }
        break;
    }
    w.host->poll();
    w.far.drain();

    CHECK(chan->download_session_count() + chan->download_history_count() <= 1);
    CHECK(chan->upload_session_count() <= cfg.max_uploads_per_channel);
    CHECK(chan->upload_history_count() <= cfg.upload_history);
    CHECK(chan->interest_task_count() <= cfg.max_interest_tasks);
    // The download stays findable under its id until the channel forgets it.
    if (chan->download_session_count() + chan->download_history_count() == 1)
      CHECK(chan->download_session(down_id) == dl);
    const auto ds = dl->state();
    if (down_final) CHECK(ds.kind == *down_final);
    if (!ds.is_downloading()) down_final = ds.kind;
    CHECK(sink->downloaded() <= len);
  }

  if (dl->state().is_finished()) {
    CHECK(sink->readable());
    std::vector<uint8_t> back(len);
    auto reader = sink->raw_cache()->sync_reader();
    CHECK(reader.has_value());
    CHECK((*reader)->read_exact(back).has_value());
    CHECK(back == bytes);
  }

  if (std::getenv("FUZZ_DEBUG"))
    std::fprintf(stderr, "len %zu: download %s, upload %s, uploads %zu, fake udp raw %zu, fake tcp raw %zu\n", len,
                 dl->state().to_string().c_str(), up->is_uploading() ? "uploading" : "ended",
                 chan->upload_session_count(), w.udp_fake->raw, w.tcp_fake->raw);

  // Per-input state goes: sessions end, the channel forgets its tunnels and histories.
  chan->close();
  w.host->poll();
  CHECK(chan->download_session_count() == 0 && chan->download_history_count() == 0);
  CHECK(chan->upload_session_count() == 0 && chan->tunnel_count() == 0);
  // Sessions that close ended may be filed again by their watch tasks: they leave the
  // histories once those expire, so the next input starts from an empty channel.
  clock.advance(std::chrono::microseconds(2 * cfg.history_time.count() + 1'000'000));
  chan->on_tick(now_us());
  w.host->poll();
  CHECK(chan->download_history_count() == 0 && chan->upload_history_count() == 0);
  chan->close();
  w.host->poll();
  w.far.drain();
  return 0;
}
