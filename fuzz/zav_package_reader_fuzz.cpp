// The package stream's receive side fed SessionData sequences built from the input:
// positions around the reader's window (and far outside it), any lengths, FINs at any
// end, with reads of any size, ticks, time steps (which fire the read time-outs),
// readiness polls, ack position reads, and now and then a shutdown or a break. Every
// package passes the real SessionData encoder and decoder before the reader sees it.
//
// The peer is consistent: the byte at stream position p is always gen(p). Checked
// against a plain model (the set of positions sent, the first FIN the window admits):
// what is read is gen(0..n) in order, each position once and only positions that were
// sent; nothing is read at or beyond the FIN's end; the reader's answers are bare Acks
// or Resets (a Reset only for data past a closed end). At the end the peer resends what
// is missing in order: the reader must deliver all of it and then end the stream.
//
// The receive window starts at `recv_buffer` and may grow up to `recv_buffer_max` (the
// input picks a cap equal to it, a few times it, or the default). Checked after every
// step: every byte held, readable or out of order, lies within the window (bytes held
// out of order count against it as readable ones do); the window never shrinks and
// never passes its cap; it grows only on a payload that reaches past it, while at most
// half of it waits unread in order, and never past `recv_buffer` plus what the user has
// read (a peer that withholds a byte cannot grow it). The FIN that fixes the end is the first one within
// the window as its arrival leaves it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_zav/cc/cc.h"
#include "quil_zav/stream/package/read.h"
#include "zav_fuzz_support.h"

namespace {
namespace qp = quil_zav::stream::package;
using quil_zav::protocol::SessionData;
using Bytes = std::vector<uint8_t>;
using zav_fuzz::fail;
using zav_fuzz::manual_clock;

struct Ctx : qp::PackageStreamCtx {
  std::string nm = "PackageStream{stream:fuzz, remote_id:1}";
  quil_zav::stream::StreamConfig cfg;
  struct Timer {
    uint64_t due;
    std::function<void()> fn;
  };
  mutable std::vector<Timer> timers;
  const std::string& name() const override { return nm; }
  const quil_zav::stream::StreamConfig& config() const override { return cfg; }
  void run_after(std::chrono::microseconds delay, std::function<void()> fn) const override {
    timers.push_back({quil_zav::cc::mono_now_us() + static_cast<uint64_t>(delay.count()), std::move(fn)});
  }
  // Runs the due calls, oldest first.
  void fire() {
    const uint64_t now = quil_zav::cc::mono_now_us();
    std::vector<Timer> due;
    std::erase_if(timers, [&](Timer& t) {
      if (t.due > now) return false;
      due.push_back(std::move(t));
      return true;
    });
    for (auto& t : due) t.fn();
  }
};

// Through the real codec; position, payload and FIN bit survive it.
SessionData through_codec(const SessionData& sd) {
  SessionData out = zav_fuzz::through_codec(sd);
  if (out.stream_pos != sd.stream_pos || out.payload != sd.payload ||
      (out.flags & SessionData::kFin) != (sd.flags & SessionData::kFin))
    fail(__LINE__);
  return out;
}

struct Model {
  uint8_t seed = 0;
  // recv_buffer, and the most the window may grow to.
  uint64_t capacity = 0;
  uint64_t max_window = 0;
  // The window last seen.
  uint64_t window = 0;
  uint64_t delivered = 0;
  // Positions sent, as disjoint [start, end) intervals.
  std::map<uint64_t, uint64_t> sent;
  uint64_t max_sent = 0;
  std::optional<uint64_t> fin_end;
  bool closed_locally = false;
  bool broken = false;
  bool eof = false;

  uint8_t gen(uint64_t p) const {
    uint64_t x = (p + seed) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>(x >> 56);
  }
  void add_sent(uint64_t s, uint64_t e) {
    if (s >= e) return;
    max_sent = std::max(max_sent, e);
    auto it = sent.upper_bound(s);
    if (it != sent.begin() && std::prev(it)->second >= s) {
      --it;
      s = it->first;
      e = std::max(e, it->second);
      it = sent.erase(it);
    }
    while (it != sent.end() && it->first <= e) {
      e = std::max(e, it->second);
      it = sent.erase(it);
    }
    sent.emplace(s, e);
  }
  bool was_sent(uint64_t s, uint64_t e) const {
    if (s >= e) return true;
    auto it = sent.upper_bound(s);
    if (it == sent.begin()) return false;
    --it;
    return it->first <= s && it->second >= e;
  }
};

struct Run {
  Ctx ctx;
  Model m;
  std::shared_ptr<qp::PackageReader> reader;
  std::shared_ptr<bool> woken = std::make_shared<bool>(false);
  bool pending = false;

  bool is_closed() const { return std::holds_alternative<qp::ReaderClosed>(reader->state()); }

  // What the window rule looks at before a step.
  struct Before {
    uint64_t delivered;
    uint64_t readable;
  };
  Before before() const { return {m.delivered, reader->readable()}; }

  // The window after a step; `push_end` is the end of the payload the step placed, if it
  // placed one.
  void check_window(const Before& b, std::optional<uint64_t> push_end) {
    if (is_closed()) return;
    const uint64_t w = reader->window();
    if (w < m.window || w > m.max_window) fail(__LINE__);
    if (w > m.window) {
      // Grown: only for a payload that reaches past the window, while at most half of
      // it waits unread in order.
      if (!push_end || *push_end <= b.delivered + m.window) fail(__LINE__);
      if (b.readable > m.window / 2) fail(__LINE__);
      if (w > m.capacity + m.delivered) fail(__LINE__);
      m.window = w;
    }
  }

  void check_bounds() {
    const uint64_t readable = reader->readable();
    const uint64_t window = is_closed() ? 0 : m.window;
    if (reader->window() != window) fail(__LINE__);
    if (readable > window) fail(__LINE__);
    if (reader->queued_out_of_order() > window - readable) fail(__LINE__);
    const auto st = reader->state();
    const uint64_t ce = reader->contiguous_end();
    if (!std::holds_alternative<qp::ReaderClosed>(st)) {
      if (ce != m.delivered + readable) fail(__LINE__);
      if (ce > m.max_sent) fail(__LINE__);
      if (m.fin_end && ce > *m.fin_end) fail(__LINE__);
      // The peer's end is reached exactly when the contiguous data meets the FIN.
      const bool at_fin = m.fin_end && ce == *m.fin_end;
      if (at_fin != std::holds_alternative<qp::ReaderRemoteClosed>(st)) fail(__LINE__);
    }
  }

  void check_answers(const qp::Packages& out, size_t from, bool reset_allowed) {
    for (size_t i = from; i < out.size(); ++i) {
      const auto& p = out[i];
      if (!p.payload.data.empty()) fail(__LINE__);
      if (p.flags == SessionData::kAck) continue;
      if (p.flags == SessionData::kReset && reset_allowed) continue;
      fail(__LINE__);
    }
  }

  void send(uint64_t pos, uint64_t len, uint16_t flags, uint64_t extra) {
    SessionData sd;
    sd.stream_pos = pos;
    sd.flags = flags;
    sd.send_time = extra;
    sd.ack_stream_pos = extra >> 3;
    std::vector<uint8_t> bytes(len);
    for (uint64_t i = 0; i < len; ++i) bytes[i] = m.gen(pos + i);
    sd.payload.data = std::move(bytes);
    const SessionData got = through_codec(sd);
    const bool fin = (flags & SessionData::kFin) != 0;
    const bool overflow = pos > UINT64_MAX - len;
    const uint64_t end = overflow ? UINT64_MAX : pos + len;

    const auto before = reader->state();
    const Before b = this->before();
    const uint64_t ce = reader->contiguous_end();
    const bool open = std::holds_alternative<qp::ReaderOpen>(before);

    qp::Packages out;
    const size_t prefilled = extra % 5 == 0 ? 1 : 0;
    if (prefilled) {
      SessionData a;
      a.flags = SessionData::kAck;
      out.push_back(a);
    }
    if (!reader->on_package(ctx, got, out)) fail(__LINE__);
    if (open) check_window(b, overflow ? std::nullopt : std::optional<uint64_t>(end));
    // The first FIN whose end lies within [contiguous end, base + window] fixes the end
    // (the window as its own arrival may have grown it).
    if (fin && open && !overflow && !m.fin_end && end >= ce && end <= m.delivered + m.window) m.fin_end = end;
    if (!overflow) m.add_sent(pos, m.fin_end ? std::min(end, std::max(pos, *m.fin_end)) : end);
    bool reset_allowed = false;
    if (const auto* c = std::get_if<qp::ReaderClosed>(&before)) reset_allowed = (len > 0 || fin) && end > c->final_pos;
    check_answers(out, prefilled, reset_allowed);
    if (reset_allowed && (out.size() != prefilled + 1 || out.back().flags != SessionData::kReset)) fail(__LINE__);
    const bool closed_before = std::holds_alternative<qp::ReaderClosed>(before);
    if (closed_before && !(len > 0 || fin) && out.size() != prefilled) fail(__LINE__);
    // At most one Ack, and none behind an Ack the send side queued already.
    if (!closed_before && out.size() > prefilled + (prefilled ? 0 : 1)) fail(__LINE__);
    check_bounds();
  }

  // One read; returns the bytes read, nullopt while pending or skipped.
  std::optional<size_t> read(size_t len) {
    if (pending && !*woken) {
      // A second read while one is pending fails at once and leaves the first in place.
      Bytes buf(len);
      auto r = reader->poll_read(ctx, [] {}, buf);
      if (!r || r->has_value() || r->error().kind != quil_base::IoErrorKind::Other) fail(__LINE__);
      if (!reader->has_pending_read()) fail(__LINE__);
      return std::nullopt;
    }
    pending = false;
    *woken = false;
    Bytes buf(len);
    auto w = woken;
    auto r = reader->poll_read(ctx, [w] { *w = true; }, buf);
    if (!r) {
      if (is_closed() || len == 0) fail(__LINE__);
      pending = true;
      return std::nullopt;
    }
    if (!r->has_value()) {
      if (!m.broken || r->error().kind != quil_base::IoErrorKind::BrokenPipe) {
        if (std::getenv("FUZZ_DEBUG")) std::fprintf(stderr, "read failed: %s\n", r->error().text.c_str());
        fail(__LINE__);
      }
      return std::nullopt;
    }
    const size_t n = **r;
    if (n > len) fail(__LINE__);
    if (!m.was_sent(m.delivered, m.delivered + n)) fail(__LINE__);
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != m.gen(m.delivered + i)) fail(__LINE__);
    if (n > 0 && m.eof) fail(__LINE__);
    m.delivered += n;
    check_window(Before{}, std::nullopt);
    if (m.fin_end && m.delivered > *m.fin_end) fail(__LINE__);
    if (n == 0 && len > 0) {
      // End of stream: the FIN's end reached, or the reader closed locally.
      if (!m.closed_locally && (!m.fin_end || m.delivered != *m.fin_end)) fail(__LINE__);
      if (!is_closed() && !std::holds_alternative<qp::ReaderRemoteClosed>(reader->state())) fail(__LINE__);
      m.eof = true;
    }
    check_bounds();
    return n;
  }

  void tick(uint64_t advance_us) {
    manual_clock().advance(std::chrono::microseconds(advance_us));
    ctx.fire();
    const bool closed = is_closed();
    qp::Packages out;
    auto r = reader->on_time_escape(ctx, quil_zav::cc::mono_now_us(), out);
    if (r.has_value() == closed) fail(__LINE__);
    check_answers(out, 0, false);
    check_window(Before{}, std::nullopt);
    check_bounds();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  manual_clock();
  zav_fuzz::Cursor c{std::span<const uint8_t>(data, size)};
  Run run;
  run.m.seed = c.u8();
  run.m.capacity = 1 + (static_cast<uint64_t>(c.u8()) << 4 | (c.u8() & 15));
  const uint8_t mode = c.u8();
  run.ctx.cfg.recv_buffer = run.m.capacity;
  // Bits 3-4 of the mode: the window's cap (the default, none above the buffer, or a
  // few times the buffer).
  static constexpr uint64_t kCapTimes[] = {0, 1, 2, 16};
  if (const uint64_t times = kCapTimes[(mode >> 3) & 3]) run.ctx.cfg.recv_buffer_max = times * run.m.capacity;
  run.m.max_window = std::max(run.m.capacity, run.ctx.cfg.recv_buffer_max);
  run.m.window = run.m.capacity;
  static constexpr float kDrain[] = {0.5f, 0.0f, 1.0f, 0.25f};
  run.ctx.cfg.drain_ratio = kDrain[mode & 3];
  run.ctx.cfg.nagle_timeout = std::chrono::milliseconds((mode & 4) ? 30 : 0);
  run.reader = qp::PackageReader::create(run.ctx.cfg);

  for (int ops = 0; ops < 4000 && c.at < c.in.size(); ++ops) {
    const uint8_t op = c.u8();
    switch (op % 16) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6: {
        const uint64_t ce = run.reader->contiguous_end();
        // From a little before the contiguous end to well past the high window.
        const int64_t delta = static_cast<int64_t>(c.u16() % (2 * run.m.capacity + 3000)) - 1500;
        const uint64_t pos = delta < 0 && static_cast<uint64_t>(-delta) > ce ? 0 : ce + delta;
        const uint64_t len = c.u16() % 1600;
        const uint8_t f = c.u8();
        uint16_t flags = qp::kPayloadFlag | (f & 0x0B);
        if ((f >> 4) == 0) flags |= SessionData::kFin;
        run.send(pos, len, flags, c.u32());
        break;
      }
      case 7: {
        // Anywhere, including near the end of the position space.
        const uint64_t hi = c.u32();
        const uint64_t pos = hi << 32 | c.u32();
        const uint64_t len = c.u8() * 7;
        run.send(pos, len, qp::kPayloadFlag | ((c.u8() & 1) ? SessionData::kFin : 0), c.u32());
        break;
      }
      case 8: case 9: case 10:
        run.read(static_cast<size_t>(c.u16() % (2 * run.m.capacity + 16)));
        break;
      case 11:
        run.tick(static_cast<uint64_t>(c.u8()) * 1000);
        break;
      case 12: {
        if (run.pending && !*run.woken) break;  // the caller asks readiness only without a pending read
        auto r = run.reader->poll_readable([] {});
        if (r) {
          if (!r->has_value()) {
            if (!run.m.broken) fail(__LINE__);
          } else if (**r != run.reader->readable()) {
            fail(__LINE__);
          } else if (**r == 0 && !run.is_closed() &&
                     !std::holds_alternative<qp::ReaderRemoteClosed>(run.reader->state())) {
            fail(__LINE__);
          }
        }
        break;
      }
      case 13: {
        const auto st = run.reader->state();
        const auto [pos, not_open] = run.reader->touch_ack();
        if (not_open != !std::holds_alternative<qp::ReaderOpen>(st)) fail(__LINE__);
        if (pos != run.reader->contiguous_end()) fail(__LINE__);
        if (run.reader->ack_pending() && !run.is_closed()) fail(__LINE__);
        break;
      }
      case 14: {
        const uint8_t k = c.u8();
        if (k < 6) {
          if (!run.is_closed()) run.m.closed_locally = true;
          run.reader->shutdown();
          // The waiters are woken.
          if (run.pending && !*run.woken) fail(__LINE__);
        } else if (k < 10) {
          if (!run.is_closed()) run.m.broken = true;
          run.reader->break_with();
          if (run.pending && !*run.woken) fail(__LINE__);
        }
        break;
      }
      case 15:
        run.tick(static_cast<uint64_t>(c.u8()) * 4000);
        break;
    }
  }

  // The peer resends what is missing, in order, as the window allows, up to its FIN (or,
  // with none admitted, past everything the window holds now, then a FIN there): all of
  // it must arrive, and then the end of stream.
  if (!run.m.closed_locally && !run.m.broken) {
    {
      const uint64_t target = run.m.fin_end ? *run.m.fin_end : run.m.delivered + run.m.window + 100;
      for (int round = 0; round < 100000 && !run.m.eof; ++round) {
        const uint64_t ce = run.reader->contiguous_end();
        if (!run.is_closed() && ce < target) {
          const uint64_t room = run.m.delivered + run.m.window - ce;
          const uint64_t n = std::min<uint64_t>({room, target - ce, qp::kMss});
          if (n > 0) run.send(ce, n, qp::kPayloadFlag, 1);
        } else if (!run.m.fin_end) {
          run.send(target, 0, SessionData::kFin, 1);
          if (!run.m.fin_end) fail(__LINE__);
        }
        auto got = run.read(static_cast<size_t>(run.m.capacity + 1));
        if (!got && run.pending && !*run.woken) {
          // A waiting read completes on its time-out.
          run.tick(201000);
        }
      }
      if (!run.m.eof || run.m.delivered != target) fail(__LINE__);
      // After the end of stream the tick closes the reader, and reads stay at 0.
      run.tick(10000);
      if (!run.is_closed()) fail(__LINE__);
      if (auto n = run.read(16); !n || *n != 0) fail(__LINE__);
    }
  }
  run.reader.reset();
  run.ctx.fire();
  return 0;
}
