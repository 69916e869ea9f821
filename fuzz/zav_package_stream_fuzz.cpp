// A detached package stream fed packages from the input: raw bytes through the real
// package decoder (whatever decodes as SessionData reaches `PackageStream::on_package`),
// and SessionData records built from the input (any flags word, positions near and far
// from the stream's windows, acks, payloads, opening parts, estimate parts), encoded
// and decoded again. Between packages: ticks and clock steps (resends, delayed acks,
// read time-outs, the break rule), writes, reads, flushes, closes and shutdowns.
//
// Checked: nothing crashes or traps; every package the stream sends encodes and decodes
// whole and carries the remote's id; Ack packages of one batch share one position and
// acknowledge no more than arrived in order; the reader never holds more than its
// buffer; the writer never confirms more than was written; what is read is a prefix of
// what a consistent peer sent; once ended, the task stays ended.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/stream/package/write.h"
#include "zav_fuzz_support.h"

namespace {
namespace qp = quil_zav::stream::package;
using quil_zav::IncreaseId;
using quil_zav::protocol::SessionData;
using Bytes = std::vector<uint8_t>;
using zav_fuzz::Cursor;
using zav_fuzz::fail;
using zav_fuzz::manual_clock;
using zav_fuzz::through_codec;

constexpr IncreaseId kLocal{5};
constexpr IncreaseId kRemote{9};

// The stream's tunnel: every package through the codec, kept for the checks.
struct Wire final : qp::PackageTunnel {
  std::vector<SessionData> sent;
  bool failing = false;
  quil_base::Result<uint64_t> send_package(const SessionData& pkg) override {
    if (failing) return quil_base::err(quil_base::ErrorCode::Failed, "down");
    sent.push_back(through_codec(pkg));
    return pkg.payload.data.size() + 40;
  }
  quil_base::base::Endpoint local_endpoint() const override { return {}; }
  quil_base::base::Endpoint remote_endpoint() const override { return {}; }
};

// The byte at stream position p of the consistent peer.
uint8_t gen(uint64_t p) { return static_cast<uint8_t>((p * 0x9E3779B97F4A7C15ull) >> 56); }

struct Harness {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::deque<std::pair<uint64_t, std::function<void()>>> later;
  std::shared_ptr<qp::PackageStream> stream;
  uint64_t written = 0;
  uint64_t read = 0;
  bool ended = false;
  // Raw packages carry payloads of their own: the read check holds only without them.
  bool foreign_bytes = false;
  int breaks = 0;
  int closes = 0;

  Harness() {
    quil_zav::stream::StreamConfig cfg;
    cfg.recv_buffer = 64 * 1024;
    cfg.send_buffer = 32 * 1024;
    cfg.write_break_timeout = std::chrono::milliseconds(5000);
    qp::PackageStream::Events ev;
    ev.on_break = [this](quil_base::Error) { breaks++; };
    ev.on_closed = [this] { closes++; };
    ev.run_after = [this](std::chrono::microseconds d, std::function<void()> fn) {
      later.emplace_back(quil_zav::cc::mono_now_us() + static_cast<uint64_t>(d.count()), std::move(fn));
    };
    stream = qp::PackageStream::create_detached("PackageStream{stream:fuzz}", cfg, wire, kLocal, kRemote, std::move(ev));
  }

  // The checks on what one step sent.
  void check_sent() {
    std::optional<uint64_t> ack;
    for (const auto& p : wire->sent) {
      if (p.session_id != kRemote) fail(__LINE__);
      if (p.flags & SessionData::kAck) {
        if (ack && *ack != p.ack_stream_pos) fail(__LINE__);
        ack = p.ack_stream_pos;
        if (p.ack_stream_pos > stream->reader()->contiguous_end() &&
            !std::holds_alternative<qp::ReaderClosed>(stream->reader()->state()))
          fail(__LINE__);
      }
    }
    wire->sent.clear();
    if (stream->reader()->readable() > stream->config().recv_buffer) fail(__LINE__);
    if (stream->writer().confirmed() > written) fail(__LINE__);
    if (breaks > 1 || closes > 1 || (breaks && closes)) fail(__LINE__);
  }

  void deliver(const SessionData& p) {
    (void)stream->on_package(p);
    check_sent();
  }

  void tick(uint64_t step_ms) {
    manual_clock().advance(std::chrono::milliseconds(step_ms));
    const uint64_t now = quil_zav::cc::mono_now_us();
    std::vector<std::function<void()>> due;
    for (auto it = later.begin(); it != later.end();) {
      if (it->first <= now) {
        due.push_back(std::move(it->second));
        it = later.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& f : due) f();
    const bool running = stream->run_once(now);
    if (ended && running) fail(__LINE__);
    ended = ended || !running;
    check_sent();
  }
};

// A record built from the input; positions are near the reader's end, near what was
// written (for acks), or anywhere.
SessionData build(Cursor& c, Harness& h) {
  SessionData p;
  const uint8_t shape = c.u8();
  const uint64_t base = h.stream->reader()->contiguous_end();
  switch (shape & 3) {
    case 0: p.stream_pos = base + (c.u16() % 4096); break;
    case 1: p.stream_pos = base > 2000 ? base - (c.u16() % 2000) : 0; break;
    case 2: p.stream_pos = base + (uint64_t(c.u32()) << 4); break;
    default: p.stream_pos = (uint64_t(c.u32()) << 32) | c.u32(); break;
  }
  const size_t len = (shape & 4) ? c.u16() % 3000 : c.u8() % 64;
  std::vector<uint8_t> bytes(len);
  for (size_t i = 0; i < len; ++i) bytes[i] = gen(p.stream_pos + i);
  p.payload.data = std::move(bytes);
  p.flags = c.u16();
  switch ((shape >> 3) & 3) {
    case 0: p.ack_stream_pos = c.u16() % (h.written + 1); break;
    case 1: p.ack_stream_pos = h.written; break;
    default: p.ack_stream_pos = (uint64_t(c.u32()) << 32) | c.u32(); break;
  }
  p.session_id = kLocal;
  p.send_time = c.u32();
  if (shape & 0x20)
    p.syn_info = quil_zav::protocol::SessionSynInfo{quil_zav::TempSeq(c.u32()), IncreaseId(c.u32()), c.u16()};
  if (shape & 0x40) p.id_part = quil_zav::protocol::SessionDataPackageIdPart{IncreaseId(c.u8()), c.u32()};
  if (shape & 0x80) p.to_session_id = IncreaseId(c.u32());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  manual_clock();
  Harness h;
  Cursor c{std::span<const uint8_t>(data, size)};
  int steps = 0;
  while (!c.empty() && steps++ < 400) {
    const uint8_t op = c.u8();
    switch (op % 10) {
      case 0: {  // raw bytes through the decoder
        if (auto sd = zav_fuzz::decode_session_data(c.take(c.u16() % 1600))) {
          h.foreign_bytes = h.foreign_bytes || !sd->payload.data.empty();
          h.deliver(*sd);
        }
        break;
      }
      case 1:
      case 2:
      case 3:
        h.deliver(through_codec(build(c, h)));
        break;
      case 4:
        h.tick(1 + c.u8() % 40);
        break;
      case 5:
        h.tick(250 + 50 * (c.u8() % 100));
        break;
      case 6: {  // write
        Bytes buf(1 + c.u16() % 20000, 0x5a);
        auto r = h.stream->write([] {}, buf);
        if (r && *r) {
          if (**r > buf.size()) fail(__LINE__);
          h.written += **r;
        }
        h.check_sent();
        break;
      }
      case 7: {  // read
        Bytes buf(1 + c.u16() % 8000);
        auto avail = h.stream->readable([] {});
        if (avail && *avail && **avail) buf.resize(std::min<size_t>(buf.size(), **avail));
        auto r = h.stream->read([] {}, buf);
        if (r && *r) {
          if (**r > buf.size()) fail(__LINE__);
          for (size_t i = 0; i < **r && !h.foreign_bytes; ++i)
            if (buf[i] != gen(h.read + i)) fail(__LINE__);
          h.read += **r;
        }
        break;
      }
      case 8:
        switch (c.u8() % 4) {
          case 0: (void)h.stream->close([] {}); break;
          case 1: (void)h.stream->shutdown(quil_zav::stream::ShutdownHow::Read, nullptr); break;
          case 2: (void)h.stream->flush([] {}); break;
          default: (void)h.stream->shutdown(quil_zav::stream::ShutdownHow::Both, nullptr); break;
        }
        h.check_sent();
        break;
      default:
        h.wire->failing = !h.wire->failing;
        break;
    }
  }
  // Time runs on: the stream either breaks or keeps going, never traps.
  for (int i = 0; i < 8; ++i) h.tick(1000);
  if (auto late = h.stream->closed_package_handler()) {
    SessionData fin;
    fin.flags = SessionData::kFin;
    fin.stream_pos = h.stream->reader()->contiguous_end();
    (void)late->on_package(fin, nullptr);
    h.check_sent();
  }
  return 0;
}
