#include "quil_base/crypto/sha256_pair.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QUIL_SHA_X86 1
#define QUIL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
// The lanes' states must stay in registers, one instruction stream for both of them:
// the loops over lanes and round groups are unrolled whatever the optimisation level.
#define QUIL_SHA_UNROLL _Pragma("GCC unroll 16")
#endif

namespace quil_base::crypto {

namespace crypto_sha256_pair {
namespace {

constexpr std::array<uint32_t, 8> kSha256Iv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// ---- portable ----

inline uint32_t sha_rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t sha_load_be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void compress_portable(uint32_t* h, const uint8_t* data, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = sha_load_be(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = sha_rotr(w[i - 15], 7) ^ sha_rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = sha_rotr(w[i - 2], 17) ^ sha_rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (sha_rotr(e, 6) ^ sha_rotr(e, 11) ^ sha_rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kSha256K[i] + w[i];
      const uint32_t t2 = (sha_rotr(a, 2) ^ sha_rotr(a, 13) ^ sha_rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = bb;
      bb = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += bb;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
}

#ifdef QUIL_SHA_X86
// L chains of `blocks` blocks each, side by side: chain l hashes data[l] into h[l].
// Each state is held as the two halves the SHA instructions take (ABEF and CDGH).
template <int L>
QUIL_SHA_TARGET void compress_lanes(uint32_t* const* h, const uint8_t* const* data, size_t blocks) {
  __m128i abef[L], cdgh[L];
  QUIL_SHA_UNROLL
  for (int l = 0; l < L; ++l) {
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h[l])), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h[l] + 4)), 0x1B);
    abef[l] = _mm_alignr_epi8(dcba, efgh, 8);
    cdgh[l] = _mm_blend_epi16(efgh, dcba, 0xF0);
  }
  // Big-endian words of the message.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (size_t b = 0; b < blocks; ++b) {
    __m128i saved0[L], saved1[L], w[L][4];
    QUIL_SHA_UNROLL
    for (int l = 0; l < L; ++l) {
      saved0[l] = abef[l];
      saved1[l] = cdgh[l];
    }
    // Sixteen groups of four rounds; the schedule keeps the last four groups' words.
    QUIL_SHA_UNROLL
    for (int i = 0; i < 16; ++i) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * i));
      QUIL_SHA_UNROLL
      for (int l = 0; l < L; ++l) {
        __m128i m;
        if (i < 4) {
          m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l] + b * 64 + 16 * i)), swap);
        } else {
          const __m128i s = _mm_add_epi32(_mm_sha256msg1_epu32(w[l][i & 3], w[l][(i + 1) & 3]),
                                          _mm_alignr_epi8(w[l][(i + 3) & 3], w[l][(i + 2) & 3], 4));
          m = _mm_sha256msg2_epu32(s, w[l][(i + 3) & 3]);
        }
        w[l][i & 3] = m;
        __m128i x = _mm_add_epi32(m, k);
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], x);
        x = _mm_shuffle_epi32(x, 0x0E);
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], x);
      }
    }
    QUIL_SHA_UNROLL
    for (int l = 0; l < L; ++l) {
      abef[l] = _mm_add_epi32(abef[l], saved0[l]);
      cdgh[l] = _mm_add_epi32(cdgh[l], saved1[l]);
    }
  }
  QUIL_SHA_UNROLL
  for (int l = 0; l < L; ++l) {
    const __m128i feba = _mm_shuffle_epi32(abef[l], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h[l]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

// Asked of the processor itself (cpuid): clang's __builtin_cpu_supports knows no "sha".
// Leaf 1 gives SSSE3 (ecx bit 9) and SSE4.1 (ecx bit 19), leaf 7 the SHA extensions
// (ebx bit 29).
bool cpu_has_sha() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return sha && sse41 && ssse3;
  }();
  return has;
}
#endif

void compress_one(bool accelerated, uint32_t* h, const uint8_t* data, size_t blocks) {
  if (blocks == 0) return;
#ifdef QUIL_SHA_X86
  if (accelerated) {
    uint32_t* hs[1] = {h};
    const uint8_t* ds[1] = {data};
    compress_lanes<1>(hs, ds, blocks);
    return;
  }
#endif
  (void)accelerated;
  compress_portable(h, data, blocks);
}

}  // namespace
}  // namespace crypto_sha256_pair

Sha256State::Sha256State([[maybe_unused]] bool use_cpu) : h_(crypto_sha256_pair::kSha256Iv) {
#ifdef QUIL_SHA_X86
  accelerated_ = use_cpu && crypto_sha256_pair::cpu_has_sha();
#endif
}

void Sha256State::reset() {
  h_ = crypto_sha256_pair::kSha256Iv;
  partial_.fill(0);
  buffered_ = 0;
  total_ = 0;
}

size_t Sha256State::top_up(std::span<const uint8_t> data) {
  if (buffered_ == 0) return 0;
  const size_t take = std::min(kBlock - buffered_, data.size());
  std::memcpy(partial_.data() + buffered_, data.data(), take);
  buffered_ += take;
  if (buffered_ == kBlock) {
    crypto_sha256_pair::compress_one(accelerated_, h_.data(), partial_.data(), 1);
    buffered_ = 0;
  }
  return take;
}

void Sha256State::absorb(std::span<const uint8_t> data) {
  const size_t taken = top_up(data);
  data = data.subspan(taken);
  if (data.empty()) return;
  // The partial block is empty here: top_up either completed it or used up `data`.
  const size_t blocks = data.size() / kBlock;
  crypto_sha256_pair::compress_one(accelerated_, h_.data(), data.data(), blocks);
  const size_t rest = data.size() - blocks * kBlock;
  std::memcpy(partial_.data(), data.data() + blocks * kBlock, rest);
  buffered_ = rest;
}

void Sha256State::update(std::span<const uint8_t> data) {
  absorb(data);
  total_ += data.size();
}

HashValue Sha256State::finish() {
  const uint64_t bits = total_ * 8;
  // 0x80, zeros up to 56 bytes into a block, the length in bits, big-endian.
  uint8_t pad[kBlock * 2] = {0x80};
  const size_t pad_len = (buffered_ < 56 ? 56 - buffered_ : 120 - buffered_);
  for (int i = 0; i < 8; ++i) pad[pad_len + size_t(i)] = uint8_t(bits >> (56 - 8 * i));
  absorb(std::span<const uint8_t>(pad, pad_len + 8));
  HashValue::Bytes out;
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(h_[i] >> 24);
    out[4 * i + 1] = uint8_t(h_[i] >> 16);
    out[4 * i + 2] = uint8_t(h_[i] >> 8);
    out[4 * i + 3] = uint8_t(h_[i]);
  }
  reset();
  return HashValue(out);
}

void update_both(Sha256State& a, Sha256State& b, std::span<const uint8_t> data) {
  // Each state first completes its own partial block; from there on both take whole
  // blocks, from offsets of their own into `data`.
  const auto rest_a = data.subspan(a.top_up(data));
  const auto rest_b = data.subspan(b.top_up(data));
  size_t both = 0;
#ifdef QUIL_SHA_X86
  if (a.accelerated_ && b.accelerated_ && a.buffered_ == 0 && b.buffered_ == 0) {
    both = std::min(rest_a.size(), rest_b.size()) / Sha256State::kBlock;
    if (both > 0) {
      uint32_t* hs[2] = {a.h_.data(), b.h_.data()};
      const uint8_t* ds[2] = {rest_a.data(), rest_b.data()};
      crypto_sha256_pair::compress_lanes<2>(hs, ds, both);
    }
  }
#endif
  // What is left (all of it without the instructions) goes one state at a time.
  a.absorb(rest_a.subspan(both * Sha256State::kBlock));
  b.absorb(rest_b.subspan(both * Sha256State::kBlock));
  a.total_ += data.size();
  b.total_ += data.size();
}

}  // namespace quil_base::crypto
