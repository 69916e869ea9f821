// The package stream's send side driven by the input: writes of any size, ticks after
// any time, flushes, closes, resets, batch reports, and received packages with any
// flags word, any ack position (near what was sent, or anything), any estimate id and
// payload, on the manual clock, with the real controllers (BBR or LEDBAT).
//
// Invariants after every step: the confirmed position never passes the highest
// position sent and never goes back; the blocks are contiguous from the confirmed
// position, and with the nagle bytes they hold exactly the accepted bytes not yet
// confirmed (so every accepted byte is in exactly one block of the payload stream);
// every package's payload is the accepted bytes at its position; the unconfirmed bytes
// stay within the send buffer; a FIN is only ever at the end of the stream; writes
// after close fail; the estimate records stay bounded; nothing crashes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/stream/package/write.h"
#include "zav_fuzz_support.h"

namespace {
namespace pk = quil_zav::stream::package;
using quil_zav::protocol::SessionData;
using zav_fuzz::fail;

#define CHECK(c) \
  if (!(c)) fail(__LINE__)

uint8_t byte_at(uint64_t pos) { return static_cast<uint8_t>(pos * 131 + (pos >> 9) + 7); }

struct Ctx : pk::PackageStreamCtx {
  std::string text = "PackageStream{stream:fuzz, remote_id:1}";
  quil_zav::stream::StreamConfig cfg;
  const std::string& name() const override { return text; }
  const quil_zav::stream::StreamConfig& config() const override { return cfg; }
  void run_after(std::chrono::microseconds, std::function<void()>) const override {}
};

struct Harness {
  Ctx ctx;
  std::unique_ptr<pk::PackageWriter> w;
  uint64_t accepted = 0;
  uint64_t confirmed = 0;
  uint64_t highest_sent = 0;
  bool closed_write = false;
  std::optional<uint64_t> fin_at;
  std::vector<uint32_t> ids_seen;

  void check_packages(const pk::Packages& out) {
    for (const auto& p : out) {
      const uint64_t len = p.payload.data.size();
      if (p.flags & pk::kPayloadFlag) {
        CHECK(p.stream_pos + len <= accepted);
        CHECK(len <= pk::kMss);
        for (uint64_t i = 0; i < len; ++i) CHECK(p.payload.data[i] == byte_at(p.stream_pos + i));
        highest_sent = std::max(highest_sent, p.stream_pos + len);
        if (p.flags & SessionData::kFin) {
          CHECK(closed_write);
          CHECK(!fin_at || *fin_at == p.stream_pos + len);
          fin_at = p.stream_pos + len;
          CHECK(*fin_at == accepted);
        }
      } else {
        // The writer's only other package: an estimate answer.
        CHECK(p.flags == SessionData::kAckPackageId);
        CHECK(p.id_part.has_value());
        CHECK(len == 0);
      }
      if (p.id_part && (p.flags & SessionData::kPackageId)) ids_seen.push_back(p.id_part->package_id.value);
    }
  }

  void check_state() {
    const uint64_t c = w->confirmed();
    CHECK(c >= confirmed);
    confirmed = c;
    CHECK(c <= highest_sent);
    CHECK(c <= accepted);
    CHECK(w->estimates().size() <= pk::PackageWriter::kMaxEstimates);
    const auto state = w->state();
    w->with_queue([&](const pk::SendQueue* q) {
      if (!q) {
        CHECK(state == pk::WriterState::Closed);
        return;
      }
      CHECK(state == (q->has_nagle() ? pk::WriterState::OpenNagle : pk::WriterState::Open));
      CHECK(q->confirmed() == c);
      CHECK(q->confirmed() <= q->highest_sent());
      CHECK(q->pending() <= q->capacity());
      uint64_t pos = q->confirmed();
      uint64_t sum = 0;
      for (size_t i = 0; i < q->blocks().size(); ++i) {
        const auto& b = q->blocks()[i];
        CHECK(b.stream_pos == pos);
        CHECK(b.len() <= pk::kMss);
        CHECK(b.len() > 0 || b.fin);
        CHECK(!b.fin || i + 1 == q->blocks().size());
        for (uint64_t k = 0; k < b.len(); ++k) CHECK(b.data[k] == byte_at(pos + k));
        pos = b.end();
        sum += b.len();
      }
      CHECK(q->on_air() <= sum);
      CHECK(pos == q->end());
      const auto nagle = q->nagle_bytes();
      for (size_t k = 0; k < nagle.size(); ++k) CHECK(nagle[k] == byte_at(pos + k));
      CHECK(pos + q->nagle_len() == accepted);
      CHECK(q->fin_queued() == closed_write);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zav_fuzz::quiet();
  quil_base::base::ScopedManualClock clock;
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  Harness h;
  auto& cfg = h.ctx.cfg;
  cfg.send_buffer = 1 + (in.u8() % 16) * pk::kMss + in.u8() * 7;
  cfg.nagle_timeout = std::chrono::milliseconds(in.u8() % 40);
  cfg.write_break_timeout = std::chrono::milliseconds(500 + (in.u8() % 8) * 500);
  cfg.drain_ratio = static_cast<float>(in.u8() % 11) / 10.0f;
  if (in.u8() & 1) cfg.cc = quil_zav::cc::CcConfig::ledbat_default();
  h.w = std::make_unique<pk::PackageWriter>(cfg);

  int steps = 0;
  while (in.at < in.in.size() && steps++ < 4000) {
    pk::Packages out;
    const uint8_t op = in.u8();
    switch (op % 9) {
      case 0:
      case 1: {  // write
        const size_t n = (static_cast<size_t>(in.u8()) << 5 | in.u8() % 32) % 6000;
        std::vector<uint8_t> buf(n);
        for (size_t i = 0; i < n; ++i) buf[i] = byte_at(h.accepted + i);
        const bool was_closed = h.closed_write || h.w->state() == pk::WriterState::Closed;
        auto r = h.w->poll_write(h.ctx, [] {}, buf, out);
        if (was_closed) {
          CHECK(r && !*r && r->error().kind == quil_base::IoErrorKind::BrokenPipe);
        } else if (r && *r) {
          CHECK(**r <= n);
          CHECK(**r > 0 || n == 0);
          h.accepted += **r;
        }
        break;
      }
      case 2: {  // tick
        clock->advance(std::chrono::microseconds(static_cast<uint64_t>(in.u8()) * (op & 0x80 ? 20000 : 500)));
        auto r = h.w->on_tick(h.ctx, quil_zav::cc::mono_now_us(), out);
        if (std::holds_alternative<pk::WriteBreak>(r)) CHECK(h.w->state() == pk::WriterState::Closed);
        break;
      }
      case 3: {  // close
        const bool was_closed = h.w->state() == pk::WriterState::Closed;
        if (op & 0x40) {
          auto r = h.w->poll_close(h.ctx, [] {}, out);
          if (was_closed) CHECK(r && *r);
        } else {
          CHECK(h.w->close_write(h.ctx, std::nullopt, out) == !was_closed);
        }
        if (!was_closed) h.closed_write = true;
        break;
      }
      case 4:
      case 5:
      case 6: {  // a received package
        SessionData p;
        p.flags = static_cast<uint16_t>(in.u8() << 8 | in.u8());
        if (op & 0x20) p.flags |= SessionData::kAck;
        const uint8_t how = in.u8();
        const uint64_t near = h.highest_sent - std::min<uint64_t>(h.highest_sent, how % 64 * 97);
        switch (how >> 6) {
          case 0: p.ack_stream_pos = near; break;
          case 1: p.ack_stream_pos = h.highest_sent + how; break;
          case 2: p.ack_stream_pos = static_cast<uint64_t>(in.u32()) << 32 | in.u32(); break;
          default: p.ack_stream_pos = h.accepted; break;
        }
        p.send_time = in.u32();
        if (p.flags & (SessionData::kPackageId | SessionData::kAckPackageId)) {
          uint32_t id = in.u32();
          if (!h.ids_seen.empty() && (how & 1)) id = h.ids_seen[id % h.ids_seen.size()];
          p.id_part = quil_zav::protocol::SessionDataPackageIdPart{quil_zav::IncreaseId{id}, 0};
        }
        p.payload.data = std::vector<uint8_t>(in.u8() % 8, 0x5a);
        auto r = h.w->on_package(p, h.ctx, out);
        CHECK(r.has_value());
        if (*r) CHECK(p.flags & SessionData::kAckPackageId);
        break;
      }
      case 7: {  // a batch left
        h.w->on_sent(in.u32() % 100000, op & 1 ? 0 : quil_zav::cc::mono_now_us() - (op >> 1));
        (void)h.w->pacing_rate();
        if (op & 0x10) {
          // A flush seals the nagle bytes at once: none are left waiting for the tick.
          const bool was_closed = h.w->state() == pk::WriterState::Closed;
          auto r = h.w->poll_flush(h.ctx, [] {}, out);
          if (was_closed) CHECK(r && !*r && r->error().kind == quil_base::IoErrorKind::BrokenPipe);
          if (!was_closed) CHECK(h.w->state() != pk::WriterState::OpenNagle);
        }
        break;
      }
      default: {
        if (op == 0xff) {
          h.w->reset(h.ctx);
        } else {
          clock->advance(std::chrono::milliseconds(op));
        }
        break;
      }
    }
    h.check_packages(out);
    h.check_state();
    if (h.w->state() == pk::WriterState::Closed) {
      pk::Packages after;
      CHECK(h.w->pending() == 0);
      auto r = h.w->poll_write(h.ctx, [] {}, std::vector<uint8_t>(1, 0), after);
      CHECK(r && !*r);
      CHECK(after.empty());
    }
  }
  return 0;
}
