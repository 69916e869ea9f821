#include "quil_zav/stream/tcp_cipher.h"

#include <cstring>

#include "quil_ecies/zeroize.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUIL_TCP_CIPHER_X86 1
#define QUIL_AES_TARGET __attribute__((target("aes,sse2")))
// The lanes' blocks must stay in registers, one instruction stream for all of them:
// the loops over lanes and rounds are unrolled whatever the optimisation level.
#define QUIL_UNROLL _Pragma("GCC unroll 16")
#endif

namespace quil_zav::stream {

using quil_base::crypto::AesKey;

namespace {
constexpr size_t kBlock = AesKey::kBlock;
constexpr size_t kRounds = 14;

#ifdef QUIL_TCP_CIPHER_X86
// The AES-256 key schedule: two round keys per step, from the previous two.
QUIL_AES_TARGET inline __m128i spread(__m128i w) {
  w = _mm_xor_si128(w, _mm_slli_si128(w, 4));
  w = _mm_xor_si128(w, _mm_slli_si128(w, 4));
  return _mm_xor_si128(w, _mm_slli_si128(w, 4));
}

template <int Rcon>
QUIL_AES_TARGET inline void expand_step(__m128i& a, __m128i& b, __m128i* out, bool second) {
  a = _mm_xor_si128(spread(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, Rcon), 0xff));
  out[0] = a;
  if (!second) return;
  b = _mm_xor_si128(spread(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa));
  out[1] = b;
}

QUIL_AES_TARGET void expand_256(const uint8_t* key, __m128i* rk) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  rk[0] = a;
  rk[1] = b;
  expand_step<0x01>(a, b, rk + 2, true);
  expand_step<0x02>(a, b, rk + 4, true);
  expand_step<0x04>(a, b, rk + 6, true);
  expand_step<0x08>(a, b, rk + 8, true);
  expand_step<0x10>(a, b, rk + 10, true);
  expand_step<0x20>(a, b, rk + 12, true);
  expand_step<0x40>(a, b, rk + 14, false);
}

// Rounds 1 to 14 over one block of each of L records (the first round key is applied
// with the plaintext).
template <int L>
QUIL_AES_TARGET inline void rounds(__m128i* c, const __m128i* rk) {
  QUIL_UNROLL
  for (size_t r = 1; r < kRounds; ++r) {
    const __m128i k = rk[r];
    QUIL_UNROLL
    for (int l = 0; l < L; ++l) c[l] = _mm_aesenc_si128(c[l], k);
  }
  const __m128i k = rk[kRounds];
  QUIL_UNROLL
  for (int l = 0; l < L; ++l) c[l] = _mm_aesenclast_si128(c[l], k);
}

// L records of equal plaintext length n, side by side: one block of each per pass.
template <int L>
QUIL_AES_TARGET void cbc_lanes(const __m128i* rk, const TcpRecordCipher::Record* recs, size_t n) {
  const size_t full = n / kBlock;
  const size_t rem = n % kBlock;
  const __m128i iv = rk[kRounds + 1];
  __m128i c[L];
  QUIL_UNROLL
  for (int l = 0; l < L; ++l) c[l] = iv;
  const __m128i k0 = rk[0];
  for (size_t j = 0; j < full; ++j) {
    QUIL_UNROLL
    for (int l = 0; l < L; ++l) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recs[l].src + j * kBlock));
      c[l] = _mm_xor_si128(c[l], _mm_xor_si128(p, k0));
    }
    rounds<L>(c, rk);
    QUIL_UNROLL
    for (int l = 0; l < L; ++l) _mm_storeu_si128(reinterpret_cast<__m128i*>(recs[l].out + j * kBlock), c[l]);
  }
  // The last block: the rest of the plaintext, then the padding (a whole block of it
  // when the plaintext ends on a block boundary). Read before the stores above reach
  // it, so in place works.
  alignas(16) uint8_t tail[kBlock];
  for (int l = 0; l < L; ++l) {
    std::memset(tail, int(kBlock - rem), kBlock);
    if (rem > 0) std::memcpy(tail, recs[l].src + full * kBlock, rem);
    const __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    c[l] = _mm_xor_si128(c[l], _mm_xor_si128(p, k0));
  }
  quil_ecies::secure_zero(tail, sizeof tail);
  rounds<L>(c, rk);
  for (int l = 0; l < L; ++l) _mm_storeu_si128(reinterpret_cast<__m128i*>(recs[l].out + full * kBlock), c[l]);
}

bool cpu_has_aes() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0 && __builtin_cpu_supports("sse2") != 0;
  }();
  return has;
}
#endif
}  // namespace

TcpRecordCipher::TcpRecordCipher(const AesKey& key, bool use_cpu) : key_(key) { expand(use_cpu); }

TcpRecordCipher::TcpRecordCipher(const TcpRecordCipher& o)
    : key_(o.key_), accelerated_(o.accelerated_), schedule_(o.schedule_) {}

TcpRecordCipher& TcpRecordCipher::operator=(const TcpRecordCipher& o) {
  if (this != &o) {
    key_ = o.key_;
    accelerated_ = o.accelerated_;
    schedule_ = o.schedule_;
  }
  return *this;
}

TcpRecordCipher::~TcpRecordCipher() { quil_ecies::secure_zero(schedule_.data(), schedule_.size()); }

void TcpRecordCipher::expand([[maybe_unused]] bool use_cpu) {
#ifdef QUIL_TCP_CIPHER_X86
  if (!use_cpu || !cpu_has_aes()) return;
  const auto bytes = key_.as_slice();
  auto* rk = reinterpret_cast<__m128i*>(schedule_.data());
  expand_256(bytes.data(), rk);
  std::memcpy(schedule_.data() + (kRounds + 1) * kBlock, bytes.data() + 32, kBlock);
  accelerated_ = true;
#endif
}

bool TcpRecordCipher::encrypt(std::span<const Record> records) const {
  if (!accelerated_) {
    for (const auto& r : records) {
      const size_t padded = AesKey::padded_len(r.len);
      if (!key_.encrypt(std::span<const uint8_t>(r.src, r.len), std::span<uint8_t>(r.out, padded), r.len)) return false;
    }
    return true;
  }
#ifdef QUIL_TCP_CIPHER_X86
  const auto* rk = reinterpret_cast<const __m128i*>(schedule_.data());
  size_t i = 0;
  while (i < records.size()) {
    // A run of records of one length, at most kLanes, split into 8, 4, 2 and 1 wide.
    size_t run = 1;
    while (run < kLanes && i + run < records.size() && records[i + run].len == records[i].len) ++run;
    const Record* at = records.data() + i;
    const size_t n = at->len;
    size_t done = 0;
    if (run - done >= 8) cbc_lanes<8>(rk, at + done, n), done += 8;
    if (run - done >= 4) cbc_lanes<4>(rk, at + done, n), done += 4;
    if (run - done >= 2) cbc_lanes<2>(rk, at + done, n), done += 2;
    if (run - done >= 1) cbc_lanes<1>(rk, at + done, n), done += 1;
    i += run;
  }
#endif
  return true;
}

}  // namespace quil_zav::stream
