#include "quil_base/crypto/aes_lanes.h"

#include <atomic>
#include <cstring>

#include "quil_ecies/zeroize.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUIL_AES_LANES_X86 1
#define QUIL_AES_TARGET __attribute__((target("aes,sse2")))
// The lanes' blocks must stay in registers, one instruction stream for all of them:
// the loops over lanes and rounds are unrolled whatever the optimisation level.
#define QUIL_UNROLL _Pragma("GCC unroll 16")
#endif

namespace quil_base::crypto::aes_lanes {

namespace aes_lanes_impl {
constexpr size_t kBlock = 16;
constexpr size_t kRounds = 14;

#ifdef QUIL_AES_LANES_X86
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

QUIL_AES_TARGET void expand_256(const uint8_t* key, __m128i* rk, __m128i* dk) {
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
  // The equivalent inverse cipher: the round keys backwards, the inner ones through
  // InvMixColumns.
  dk[0] = rk[kRounds];
  for (size_t r = 1; r < kRounds; ++r) dk[r] = _mm_aesimc_si128(rk[kRounds - r]);
  dk[kRounds] = rk[0];
}

// The rounds of each direction.
struct Forward {
  QUIL_AES_TARGET static __m128i round(__m128i c, __m128i k) { return _mm_aesenc_si128(c, k); }
  QUIL_AES_TARGET static __m128i last(__m128i c, __m128i k) { return _mm_aesenclast_si128(c, k); }
};
struct Inverse {
  QUIL_AES_TARGET static __m128i round(__m128i c, __m128i k) { return _mm_aesdec_si128(c, k); }
  QUIL_AES_TARGET static __m128i last(__m128i c, __m128i k) { return _mm_aesdeclast_si128(c, k); }
};

// Rounds 1 to 14 over one block of each of L records (round key 0 is applied before).
template <class Dir, int L>
QUIL_AES_TARGET inline void rounds(__m128i* c, const __m128i* rk) {
  QUIL_UNROLL
  for (size_t r = 1; r < kRounds; ++r) {
    const __m128i k = rk[r];
    QUIL_UNROLL
    for (int l = 0; l < L; ++l) c[l] = Dir::round(c[l], k);
  }
  const __m128i k = rk[kRounds];
  QUIL_UNROLL
  for (int l = 0; l < L; ++l) c[l] = Dir::last(c[l], k);
}

// L records of equal plaintext length n, side by side: one block of each per pass.
template <int L>
QUIL_AES_TARGET void cbc_lanes(const __m128i* rk, const AesRecord* recs, size_t n) {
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
    rounds<Forward, L>(c, rk);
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
  rounds<Forward, L>(c, rk);
  for (int l = 0; l < L; ++l) _mm_storeu_si128(reinterpret_cast<__m128i*>(recs[l].out + full * kBlock), c[l]);
}

// L blocks of one message from block j on: each deciphered, then XORed with the
// ciphertext block before it (`prev` for the first), in place.
template <int L>
QUIL_AES_TARGET inline void cbc_decrypt_run(const __m128i* dk, uint8_t* at, __m128i& prev) {
  const auto block = [at](int l) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + l * kBlock)); };
  __m128i c[L];
  QUIL_UNROLL
  for (int l = 0; l < L; ++l) c[l] = block(l);
  QUIL_UNROLL
  for (int l = 0; l < L; ++l) c[l] = _mm_xor_si128(c[l], dk[0]);
  rounds<Inverse, L>(c, dk);
  // The ciphertext is read again from memory (the stores come after): fewer registers.
  c[0] = _mm_xor_si128(c[0], prev);
  QUIL_UNROLL
  for (int l = 1; l < L; ++l) c[l] = _mm_xor_si128(c[l], block(l - 1));
  prev = block(L - 1);
  QUIL_UNROLL
  for (int l = 0; l < L; ++l) _mm_storeu_si128(reinterpret_cast<__m128i*>(at + l * kBlock), c[l]);
}

QUIL_AES_TARGET void cbc_decrypt(const AesSchedule& s, uint8_t* data, size_t n) {
  const auto* dk = reinterpret_cast<const __m128i*>(s.dec.data());
  __m128i prev = _mm_load_si128(reinterpret_cast<const __m128i*>(s.enc.data() + (kRounds + 1) * kBlock));
  size_t blocks = n / kBlock;
  uint8_t* at = data;
  for (; blocks >= 8; blocks -= 8, at += 8 * kBlock) cbc_decrypt_run<8>(dk, at, prev);
  if (blocks >= 4) cbc_decrypt_run<4>(dk, at, prev), blocks -= 4, at += 4 * kBlock;
  if (blocks >= 2) cbc_decrypt_run<2>(dk, at, prev), blocks -= 2, at += 2 * kBlock;
  if (blocks >= 1) cbc_decrypt_run<1>(dk, at, prev);
}

bool cpu_has_aes() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0 && __builtin_cpu_supports("sse2") != 0;
  }();
  return has;
}
#endif
}  // namespace aes_lanes_impl

namespace aes_lanes_impl {
std::atomic<int> g_off{0};
}

ScopedOff::ScopedOff() { aes_lanes_impl::g_off.fetch_add(1); }
ScopedOff::~ScopedOff() { aes_lanes_impl::g_off.fetch_sub(1); }

bool in_use() { return available() && aes_lanes_impl::g_off.load(std::memory_order_relaxed) == 0; }

bool available() {
#ifdef QUIL_AES_LANES_X86
  return aes_lanes_impl::cpu_has_aes();
#else
  return false;
#endif
}

void expand([[maybe_unused]] std::span<const uint8_t, 48> key, [[maybe_unused]] AesSchedule& out) {
#ifdef QUIL_AES_LANES_X86
  auto* rk = reinterpret_cast<__m128i*>(out.enc.data());
  auto* dk = reinterpret_cast<__m128i*>(out.dec.data());
  aes_lanes_impl::expand_256(key.data(), rk, dk);
  std::memcpy(out.enc.data() + (aes_lanes_impl::kRounds + 1) * aes_lanes_impl::kBlock, key.data() + 32,
              aes_lanes_impl::kBlock);
#endif
}

void encrypt([[maybe_unused]] const AesSchedule& s, [[maybe_unused]] std::span<const AesRecord> records) {
#ifdef QUIL_AES_LANES_X86
  using aes_lanes_impl::cbc_lanes;
  const auto* rk = reinterpret_cast<const __m128i*>(s.enc.data());
  size_t i = 0;
  while (i < records.size()) {
    // A run of records of one length, at most kLanes, split into 8, 4, 2 and 1 wide.
    size_t run = 1;
    while (run < kLanes && i + run < records.size() && records[i + run].len == records[i].len) ++run;
    const AesRecord* at = records.data() + i;
    const size_t n = at->len;
    size_t done = 0;
    if (run - done >= 8) cbc_lanes<8>(rk, at + done, n), done += 8;
    if (run - done >= 4) cbc_lanes<4>(rk, at + done, n), done += 4;
    if (run - done >= 2) cbc_lanes<2>(rk, at + done, n), done += 2;
    if (run - done >= 1) cbc_lanes<1>(rk, at + done, n), done += 1;
    i += run;
  }
#endif
}

void decrypt([[maybe_unused]] const AesSchedule& s, [[maybe_unused]] uint8_t* data, [[maybe_unused]] size_t n) {
#ifdef QUIL_AES_LANES_X86
  aes_lanes_impl::cbc_decrypt(s, data, n);
#endif
}

void wipe(AesSchedule& s) {
  quil_ecies::secure_zero(s.enc.data(), s.enc.size());
  quil_ecies::secure_zero(s.dec.data(), s.dec.size());
}

}  // namespace quil_base::crypto::aes_lanes
