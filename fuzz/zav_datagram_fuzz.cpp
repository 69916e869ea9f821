// Piece streams into a datagram tunnel's receive path: any mix of sequences, indexes,
// counts, sizes and expiry runs. Every datagram that comes out must be the exact
// concatenation of pieces 0..count-1 of one (sender, vport, sequence), and the bytes
// the cache holds never exceed its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/datagram/tunnel.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"

namespace {
using quil_zav::TempSeq;
using quil_zav::datagram::FragmentCache;
using quil_zav::protocol::Datagram;

// The pattern byte at `pos` of piece `index` of datagram `seq`.
uint8_t piece_byte(uint8_t seq, uint8_t index, size_t pos) { return uint8_t(seq * 31 + index * 7 + pos); }

const quil_base::objects::DeviceId& sender(uint8_t n) {
  static const auto ids = [] {
    namespace obj = quil_base::objects;
    const auto key = quil_base::crypto::PrivateKey::generate_secp256k1();
    std::vector<obj::DeviceId> v;
    for (std::string_view label : {"fuzz-a", "fuzz-b"}) {
      auto uid = obj::UniqueId::from_bytes_padded(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
      auto d = obj::object_impl::device_new(std::nullopt, uid, {}, {}, {}, key.public_key(), obj::Area{}, 0).build();
      v.push_back(obj::object_impl::device_id(d.desc).value());
    }
    return v;
  }();
  return ids[n % ids.size()];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  quil_base::base::ScopedManualClock clock;
  FragmentCache cache({.limit = 4096, .expire_us = 30000000});
  size_t i = 0;
  while (i + 5 <= size) {
    const uint8_t op = data[i], seq = data[i + 1], index = data[i + 2], count = data[i + 3], len = data[i + 4];
    i += 5;
    if (op % 8 == 7) {
      // Time moves on and an expiry run clears what is due.
      clock->advance(std::chrono::seconds(len));
      cache.clear_expired(quil_base::base::time::node_time_now());
      continue;
    }
    // Each piece describes itself: its index, its length, then its pattern. A length
    // of 0 makes an empty piece, which must never take part in an assembly.
    const size_t plen = len == 0 ? 0 : len < 2 ? 2 : len;
    Datagram p{.to_vport = 1, .from_vport = uint16_t(op & 1), .sequence = TempSeq(seq), .piece = std::pair{index, count}};
    p.data.data.resize(plen);
    if (plen != 0) {
      p.data.data[0] = index;
      p.data.data[1] = uint8_t(plen);
    }
    for (size_t k = 2; k < plen; ++k) p.data.data[k] = piece_byte(seq, index, k);
    auto whole = cache.on_piece(sender(op >> 1), p);
    if (cache.total() > 4096) std::abort();
    if (!whole) continue;
    if (!whole->piece || whole->piece->first != 0 || whole->piece->second < 2) std::abort();
    if (!whole->sequence) std::abort();
    const uint8_t s = uint8_t(whole->sequence->value);
    const auto& bytes = whole->data.data;
    size_t pos = 0;
    for (uint8_t idx = 0; idx < whole->piece->second; ++idx) {
      if (pos + 2 > bytes.size() || bytes[pos] != idx) std::abort();
      const size_t n = bytes[pos + 1];
      if (n < 2 || pos + n > bytes.size()) std::abort();
      for (size_t k = 2; k < n; ++k)
        if (bytes[pos + k] != piece_byte(s, idx, k)) std::abort();
      pos += n;
    }
    if (pos != bytes.size()) std::abort();
  }
  return 0;
}
