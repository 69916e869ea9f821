// Both halves of a chunk transfer driven by a remote that says anything: an upload
// session fed arbitrary PieceControls (decoded from the input or aimed at the session),
// repeated Interests, ticks and cancels; a download session fed honest, corrupted and
// arbitrary pieces, arbitrary RespInterest codes, ticks and cancels. Time moves by
// input-chosen steps.
//
// Checked: nothing crashes; a final state never changes; an upload's byte count never
// shrinks while it runs; the download cache never counts more than the chunk; a
// finished download holds exactly the chunk's bytes; every piece the upload side builds
// fits one UDP raw-data payload.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/io_context.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/download.h"
#include "quil_zav/ndn/channel/tunnel/tunnel.h"
#include "quil_zav/ndn/channel/upload.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "zav_fuzz_support.h"

namespace {
namespace ch = quil_zav::ndn::channel;
namespace ct = quil_zav::ndn::channel::tunnel;
namespace cc = quil_zav::ndn::chunk::cache;
namespace ck = quil_zav::ndn::chunk;
using quil_base::ErrorCode;
using quil_zav::TempSeq;

// The do/while makes it one statement, so it can follow an unbraced `if` as the state checks below
// do; `__LINE__` is the line of the failing check, not of this macro.
#define CHECK(c)                        \
  do {                                  \
    if (!(c)) zav_fuzz::fail(__LINE__); \
  } while (0)

// Each read consumes what it returns, and reading past the end yields 0 instead of failing. Any
// choice below must therefore accept 0, since a truncated input takes that branch.
struct In {
  std::span<const uint8_t> b;
  uint8_t u8() {
    if (b.empty()) return 0;
    const uint8_t v = b[0];
    b = b.subspan(1);
    return v;
  }
  uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
};

// Built once on the first call and kept for the life of the process, so the returned reference
// stays valid across runs.
const quil_base::objects::DeviceId& remote_id() {
  static const zav_fuzz::Signed remote("ndn-remote");
  return remote.id;
}

// A channel that only counts what leaves through it.
class Link final : public ch::ChannelLink {
 public:
  const quil_zav::ndn::ChannelConfig& config() const override { return config_; }
  const quil_base::objects::DeviceId& remote() const override { return remote_; }
  std::string to_string() const override { return "Channel{fuzz}"; }
  void interest(const ch::Interest&) override { ++sent; }
  void resp_interest(const ch::RespInterest&) override { ++sent; }
  void send_piece_control(const ch::PieceControl&) override { ++sent; }
  // Never hands out 0: the first call gives 1, and when the counter wraps from 0xFFFFFFFF to 0 the
  // second increment moves it on to 1.
  TempSeq gen_seq() override { return TempSeq(++seq_ ? seq_ : ++seq_); }
  size_t sent = 0;

 private:
  quil_zav::ndn::ChannelConfig config_{};
  quil_base::objects::DeviceId remote_ = remote_id();
  uint32_t seq_ = 0;
};

// The tunnel a piece came over: only its download timer is used.
class FakeTunnel final : public ct::ChannelTunnel {
 public:
  explicit FakeTunnel(bool udp) : udp_(udp) {}
  std::string to_string() const override { return "{tunnel:fuzz}"; }
  quil_zav::tunnel::TunnelState state() const override { return quil_zav::tunnel::TunnelState::active(1); }
  bool wraps_tunnel(const ct::DynamicTunnel&) const override { return false; }
  const ct::DynamicTunnel& tunnel() const override { return none_; }
  uint64_t remote_timestamp() const override { return 1; }
  uint64_t created_at() const override { return 0; }
  quil_base::Result<void> on_piece_data(const ch::PieceData&) override { return {}; }
  quil_base::Result<void> on_estimate_answer(const ch::ChannelEstimate&, uint64_t) override { return {}; }
  quil_base::Result<void> on_tick(uint64_t) override { return {}; }
  ct::TunnelUploads& uploads() override { return uploads_; }
  std::shared_ptr<cc::ChunkEncoder> adapt_encoder(std::shared_ptr<cc::ChunkEncoder> e) override { return e; }
  // Each call hands the caller a new timer of its own, so two sessions or calls share no timer
  // state; `udp_` alone decides the kind.
  std::unique_ptr<ct::DownloadTimer> new_download_timer() override {
    if (udp_) return std::make_unique<ct::UdpDownloadTimer>(2'000'000, 200'000);
    return std::make_unique<ct::TcpDownloadTimer>();
  }

 private:
  bool udp_;
  ct::DynamicTunnel none_;
  ct::TunnelUploads uploads_{0};
};

// Ok is in the list too, so a RespInterest may report success as well as failure.
const ErrorCode kCodes[] = {ErrorCode::Ok,       ErrorCode::Failed,        ErrorCode::InvalidParam,
                            ErrorCode::Timeout,  ErrorCode::NotFound,      ErrorCode::AlreadyExists,
                            ErrorCode::NotSupport, ErrorCode::WouldBlock,  ErrorCode::Interrupted};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zav_fuzz::quiet();
  In in{std::span<const uint8_t>(data, size)};
  // The `+ 1` lets the length reach exactly six full pieces, and a first byte of 0 gives an empty
  // chunk, so everything below must also work with `len` 0.
  const size_t len = (size_t(in.u8()) * 61) % (6 * cc::kPieceSize + 1);
  std::vector<uint8_t> bytes(len);
  // The pattern runs 3, 32, 61 and so on, modulo 256. As 29 is odd, any 256 neighbouring bytes are
  // all different, so data placed a few bytes off shows in the final comparison.
  for (size_t i = 0; i < len; ++i) bytes[i] = uint8_t(i * 29 + 3);
  const auto chunk = ck::ChunkId::calculate(bytes).value();
  const auto desc = ch::ChunkCodingDesc::stream().fill(chunk).value();

  asio::io_context io;
  auto raws = cc::raw_cache::RawCacheManager::create({}, 1 << 20);
  auto store = ck::MemChunkStore::create();
  // Only the source's store gets the bytes. The sink's store is created empty, so what the
  // download holds has to arrive through pushed pieces.
  store->add_now(chunk, std::make_shared<const std::vector<uint8_t>>(bytes));
  auto source = cc::ChunkCache::create(io.get_executor(), ck::EmptyChunkWrapper::create(store), raws, chunk);
  auto sink = cc::ChunkCache::create(io.get_executor(), ck::EmptyChunkWrapper::create(ck::MemChunkStore::create()),
                                     raws, chunk);
  // Runs whatever was posted to `io` to completion before a stream is used. `io` is not run again,
  // so nothing later may depend on it.
  io.run();

  auto link = std::make_shared<Link>();
  auto enc = source->stream()->create_encoder(desc);
  CHECK(enc.has_value());
  // A separate encoder that only case 6 advances, so the arbitrary controls sent to the upload
  // session do not steer which pieces the download is offered.
  auto honest = source->stream()->create_encoder(desc);  // the pieces an honest sender would send
  CHECK(honest.has_value());
  // The low bit is forced on so that neither id is 0, even when the input has run out: 0 becomes
  // 1, 4 becomes 5.
  const TempSeq up_id(in.u32() | 1), down_id(in.u32() | 1);
  uint64_t now = 1'000'000;
  auto up = ch::UploadSession::create(chunk, up_id, desc, *enc, link, now);
  auto down = ch::DownloadSession::create(chunk, down_id, link, quil_zav::ndn::SessionSource{remote_id(), desc},
                                          sink->stream(), std::nullopt, std::string("/g"), now);
  FakeTunnel udp(true), tcp(false);

  std::vector<uint8_t> buf(ch::kPackageBufferLen);
  uint64_t last_transferred = 0;
  // Empty until the session first leaves its running state, then holds that state's kind for the
  // rest of the run.
  std::optional<quil_zav::ndn::TaskState::Kind> up_final;
  std::optional<ch::DownloadSessionState::Kind> down_final;
  // Every round takes at least the op byte, so the loop ends whatever the cases consume.
  while (!in.b.empty()) {
    const uint8_t op = in.u8();
    switch (op % 12) {
      case 0:
        now += uint64_t(in.u8()) * 10'000;
        break;
      case 1: {
        auto n = up->next_piece(buf);
        if (n) CHECK(*n <= ch::kPackageBufferLen - 8);
        break;
      }
      case 2:
        (void)up->on_interest(now);
        break;
      case 3: {
        // A control aimed at this session, with input-chosen command and indices.
        ch::PieceControl c;
        c.sequence = TempSeq(in.u32());
        c.session_id = up_id;
        // One byte value in eight gives a default chunk id, so the session also meets controls
        // that carry its id but another chunk.
        c.chunk = (in.u8() & 7) ? chunk : ck::ChunkId{};
        c.command = ch::PieceControlCommand(in.u8() % 5);
        if (in.u8() & 1) c.max_index = in.u32() % 16;
        if (in.u8() & 1) {
          c.lost_index.emplace(in.u8() % 6);
          // The two ends are drawn independently, so ranges may be empty, reversed, overlapping or
          // beyond the last piece: the chunk has at most six, the indices go to 15.
          for (auto& r : *c.lost_index) r = {in.u32() % 16, in.u32() % 16};
        }
        (void)up->on_piece_control(c, now);
        break;
      }
      case 4: {
        // A control as it would come off the wire.
        const size_t want = 1 + in.u8() % 64;  // taken before the remaining size is read
        const size_t n = std::min<size_t>(in.b.size(), want);
        auto c = ch::PieceControl::decode(in.b.first(n));
        // The bytes are consumed whether or not they decoded.
        in.b = in.b.subspan(n);
        if (c) (void)up->on_piece_control(*c, now);
        break;
      }
      case 5:
        up->on_tick(now, uint64_t(in.u8()) * 1'000'000);
        // Cancels for one byte value in 256, and also when this op is the last byte of the input,
        // because the read then gives 0.
        if (in.u8() == 0) up->cancel_upload(quil_base::Error(ErrorCode::Interrupted, "fuzz"));
        (void)up->calc_speed(now);
        break;
      case 6: {
        // An honest piece, sometimes with a flipped byte or the wrong session's chunk.
        auto n = (*honest)->next_piece(down_id, buf);
        // With no piece to send, the encoder is reset so that a later op can draw pieces again;
        // this also guarantees `*n - 1` below cannot wrap.
        if (!n || *n == 0) {
          (void)(*honest)->reset();
          break;
        }
        // `*n` counts the leading byte of the package, which the decoder does not take, hence the
        // offset of 1 and the length of `*n - 1`.
        auto p = ch::PieceData::decode(std::span<const uint8_t>(buf).subspan(1, *n - 1));
        CHECK(p.has_value());
        // The empty test comes before the modulo, which would otherwise divide by zero. The XOR
        // always changes the byte, so a damaged piece really differs from the chunk.
        if ((in.u8() & 15) == 0 && !p->data.empty()) p->data[in.u8() % p->data.size()] ^= 0x40;
        (void)down->push_piece_data(link, *p, (op & 16) ? udp : tcp, now);
        break;
      }
      case 7: {
        // Between 47 and 1447 bytes, cut to what is left of the input.
        const size_t want = 47 + (in.u8() % 8) * 200;
        const size_t n = std::min<size_t>(in.b.size(), want);
        auto p = ch::PieceData::decode(in.b.first(n));
        in.b = in.b.subspan(n);
        if (p) (void)down->push_piece_data(link, *p, (op & 16) ? udp : tcp, now);
        break;
      }
      case 8: {
        ch::RespInterest r;
        // Id and chunk match the download, so only the code varies.
        r.session_id = down_id;
        r.chunk = chunk;
        r.err = kCodes[in.u8() % std::size(kCodes)];
        (void)down->on_resp_interest(r, now);
        break;
      }
      case 9:
        (void)down->on_tick(now);
        break;
      case 10:
        if (in.u8() == 0) down->cancel_by_error(quil_base::Error(ErrorCode::UserCanceled, "fuzz"));
        (void)down->calc_speed(now);
        break;
      default:
        // Only remainder 11 gets here. The input decides when the download starts, if at all, and
        // may start it repeatedly.
        down->start(now);
        break;
    }

    const auto us = up->state();
    // The check precedes the latch, so the step that ends the session records the kind and every
    // later step is held to it.
    if (up_final) CHECK(us.kind == *up_final);
    if (!us.is_running()) up_final = us.kind;
    // The count is compared only while the upload runs; after a final state it is not constrained.
    if (us.is_running()) {
      CHECK(up->transferred() >= last_transferred);
      last_transferred = up->transferred();
    }
    const auto ds = down->state();
    if (down_final) CHECK(ds.kind == *down_final);
    if (!ds.is_downloading()) down_final = ds.kind;
    CHECK(sink->stream()->downloaded() <= len);
  }

  // A download that was cancelled, failed or is still running passes without a look at its
  // contents.
  if (down->state().is_finished()) {
    CHECK(sink->stream()->readable());
    std::vector<uint8_t> back(len);
    auto reader = sink->stream()->raw_cache()->sync_reader();
    CHECK(reader.has_value());
    CHECK((*reader)->read_exact(back).has_value());
    // This is where a flipped or forged byte that got accepted would show, as `back` was read from
    // the sink's own raw cache.
    CHECK(back == bytes);
  }
  return 0;
}
