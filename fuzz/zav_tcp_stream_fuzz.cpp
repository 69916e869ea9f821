// The TCP stream's record receiver fed arbitrary socket bytes: a real loopback socket
// pair, a `TcpStream` on one end, the input's bytes written to the other end (raw
// bytes, well-formed records and empty records mixed as the input says), then the
// peer's end of its direction. A user reads with sizes from the input, and may close
// the read side part way.
//
// Checked against a plain model of the record format: while the model's records are
// good, the stream hands out exactly their plaintext in order; where the model finds
// the orderly end (an empty record, or the connection's end at a record boundary) reads
// then return 0; where it finds a bad record (length below a block, not whole blocks,
// above the padded max record, a plaintext that does not decrypt or is above the max
// record, an end inside a record) the stream has handed out a prefix of the good
// plaintext and then fails with BrokenPipe. The receive loop always ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "quil_base/crypto/aes_key.h"
#include "quil_zav/stream/tcp.h"
#include "zav_fuzz_support.h"

namespace {
namespace qs = quil_zav::stream;
using quil_base::crypto::AesKey;
using Bytes = std::vector<uint8_t>;

struct World {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  AesKey key = [] {
    std::array<uint8_t, AesKey::kLen> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return AesKey(b);
  }();
};

World& world() {
  static World* w = [] {
    zav_fuzz::quiet();
    return new World();
  }();
  return *w;
}

Bytes record_of(const AesKey& key, std::span<const uint8_t> plain) {
  Bytes out(2 + AesKey::padded_len(plain.size()));
  auto n = key.encrypt(plain, std::span<uint8_t>(out).subspan(2), plain.size());
  if (!n) zav_fuzz::fail(__LINE__);
  out[0] = static_cast<uint8_t>(*n >> 8);
  out[1] = static_cast<uint8_t>(*n);
  return out;
}

// What a correct receiver makes of `wire`: the good plaintext, and whether it ends in
// order (true) or with a bad record (false).
std::pair<Bytes, bool> model(const AesKey& key, std::span<const uint8_t> wire, uint16_t max_record) {
  Bytes plain;
  size_t p = 0;
  const size_t padded_max = AesKey::padded_len(max_record);
  for (;;) {
    if (p == wire.size()) return {plain, true};
    if (wire.size() - p < 2) return {plain, false};
    const size_t len = (size_t(wire[p]) << 8) | wire[p + 1];
    if (len < 16 || len % 16 != 0 || len > padded_max) return {plain, false};
    if (wire.size() - p - 2 < len) return {plain, false};
    Bytes rec(wire.begin() + p + 2, wire.begin() + p + 2 + len);
    auto n = key.inplace_decrypt(rec, len);
    if (!n || *n > max_record) return {plain, false};
    if (*n == 0) return {plain, true};
    plain.insert(plain.end(), rec.begin(), rec.begin() + *n);
    p += 2 + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  const uint8_t mode = in.u8();
  const uint8_t close_after = in.u8();
  qs::StreamConfig config;
  static constexpr uint16_t kMax[] = {2048, 16, 1, 100};
  config.max_record = kMax[mode & 3];
  config.min_record = std::min<uint16_t>(config.min_record, config.max_record);
  // A small ring makes the loop wait for room and the reads send drain signals.
  config.recv_buffer = (mode & 4) ? 4096 : 1 << 20;
  // Short reads complete by their time-out too.
  config.read_timeout = std::chrono::milliseconds((mode & 8) ? 0 : 1);
  if (config.recv_buffer < config.max_record) config.recv_buffer = config.max_record;

  // The peer's bytes: segments of raw bytes, good records and empty records.
  Bytes wire;
  Bytes read_sizes;
  while (in.at < in.in.size()) {
    const uint8_t tag = in.u8();
    const size_t len = in.u8();
    auto body = in.rest().first(std::min(len, in.rest().size()));
    in.at += body.size();
    switch (tag % 5) {
      case 0:
        wire.insert(wire.end(), body.begin(), body.end());
        break;
      case 1:
      case 2: {
        auto plain = body.first(std::min<size_t>(body.size(), config.max_record));
        if (!plain.empty()) {
          auto r = record_of(w.key, plain);
          wire.insert(wire.end(), r.begin(), r.end());
        }
        break;
      }
      case 3: {
        auto r = record_of(w.key, {});
        wire.insert(wire.end(), r.begin(), r.end());
        break;
      }
      default:
        read_sizes.insert(read_sizes.end(), body.begin(), body.end());
        break;
    }
  }
  const auto [want, orderly] = model(w.key, wire, config.max_record);

  auto pair = zav_fuzz::loopback_pair(w.acceptor, w.io);
  if (!pair) return 0;
  auto b = std::make_shared<asio::ip::tcp::socket>(std::move(pair->first));
  auto a = std::make_shared<asio::ip::tcp::socket>(std::move(pair->second));
  auto made = qs::TcpStream::create_with(a, w.key, config, {});
  if (!made) zav_fuzz::fail(__LINE__);
  auto s = *made;

  bool written = false;
  asio::async_write(*b, asio::buffer(wire), [&written, b](std::error_code, size_t) {
    std::error_code e;
    b->shutdown(asio::socket_base::shutdown_send, e);
    written = true;
  });

  Bytes got;
  Bytes buf(70000);
  bool ended = false, failed = false, closed_locally = false, woken = true;
  size_t reads = 0;
  for (int spins = 0; spins < 200000 && !(ended || failed); ++spins) {
    w.io.poll();
    w.io.restart();
    if (close_after != 0 && reads == close_after && !closed_locally) {
      s->close_read();
      closed_locally = true;
      woken = true;
    }
    if (!woken) {
      // A read waits: for the loop, or for the read timeout.
      w.io.run_one_for(std::chrono::milliseconds(1));
      w.io.restart();
      continue;
    }
    woken = false;
    const size_t want_len = read_sizes.empty() ? 4096 : size_t(read_sizes[reads % read_sizes.size()]) * 64 + 1;
    auto r = s->read([&woken] { woken = true; }, std::span<uint8_t>(buf).first(want_len));
    if (!r) continue;
    woken = true;
    ++reads;
    if (!*r) {
      if (r->error().kind != quil_base::IoErrorKind::BrokenPipe) zav_fuzz::fail(__LINE__);
      failed = true;
    } else if (**r == 0) {
      ended = true;
    } else {
      got.insert(got.end(), buf.begin(), buf.begin() + **r);
    }
  }
  if (!ended && !failed) zav_fuzz::fail(__LINE__);
  // What came out is the model's good plaintext: all of it on an orderly end.
  if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin())) zav_fuzz::fail(__LINE__);
  if (ended && (!orderly || got.size() != want.size())) zav_fuzz::fail(__LINE__);
  if (failed && orderly && !closed_locally) zav_fuzz::fail(__LINE__);
  // The receive loop ends by itself (the read side is closed or the peer ended).
  s->close_read();
  for (int spins = 0; spins < 100000 && !s->recv_loop_ended(); ++spins) {
    w.io.run_one_for(std::chrono::milliseconds(1));
    w.io.restart();
  }
  if (!s->recv_loop_ended()) zav_fuzz::fail(__LINE__);
  // A reset ends a write the closed read side no longer takes.
  std::error_code ec;
  b->set_option(asio::socket_base::linger(true, 0), ec);
  b->close(ec);
  for (int spins = 0; spins < 100000 && !written; ++spins) {
    w.io.run_one_for(std::chrono::milliseconds(1));
    w.io.restart();
  }
  if (!written) zav_fuzz::fail(__LINE__);
  s.reset();
  a.reset();
  w.io.poll();
  w.io.restart();
  return 0;
}
