/* The floor of a whole-file download over an encrypted TCP stream on one machine: a
 * sender and a receiver thread on loopback TCP doing what the TCP stream and get_file do
 * to the bytes, and nothing else.
 *
 *   getfile_floor stream --source FILE [--chunk 4194304] [--record 2048] [--read 65536]
 *   getfile_floor file --source FILE --out PATH [--hash pair|two] [same]
 *   getfile_floor check
 *
 * Wire: records of a u16 big-endian length L, then L bytes of AES-256-CBC ciphertext
 * (PKCS#7 padding) of 1 to --record plaintext bytes, each record encrypted by itself
 * from one fixed initial vector, as many records per write as fill a 512 KiB send
 * buffer (257 of 2048 bytes), TCP_NODELAY on both ends. The sender encrypts eight
 * records side by side with the processor's AES instructions (a CBC chain cannot be
 * split, eight chains can), which `check` and every run compare with the library's
 * one-record encryption first. The receiver reads the socket --read bytes at a time and
 * decrypts each whole record with the library (EVP).
 *
 *  stream: each record decrypted in place and dropped: the stream alone.
 *  file:   each record decrypted straight into the chunk's buffer (the file is cut into
 *          --chunk pieces); then, each stage on a thread of its own and on its own piece
 *          while the receiver fills the next: the two digests, the piece's SHA-256
 *          (compared with the piece's digest taken from the source before the clock
 *          started) and the file's (one chain through every piece), in one pass on the
 *          processor's SHA instructions, the two chains' rounds in turn (--hash pair;
 *          checked against the library's SHA-256 first, as the cipher is), or each on a
 *          thread of its own with the library's one chain per call (--hash two); the
 *          piece written to a new file
 *          (O_CREAT|O_TRUNC, write(2) through the page cache, no fsync, as a download
 *          that is not made durable). A piece is written only once its digest matched,
 *          the last one only once the file's digest matched too; on a mismatch nothing
 *          more is written and the run fails. Four buffers of --chunk bytes go round.
 *
 * The clock runs from the connect to the last byte taken (stream) or to the file's close
 * (file). Output, one line: "floor mode=M bytes=N secs=S MBps=R cpu_ms_per_MiB=C
 * window=T0,T1" (C: user and system CPU of the whole process, both ends, over the timed
 * part, from getrusage; T0, T1: the timed part on CLOCK_MONOTONIC, in seconds, for a
 * profile to be cut by). Exit 1 on any failure, with the reason on stderr. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <immintrin.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#define BLOCK 16
#define LANES 8
#ifndef BUFFERS
#define BUFFERS 4
#endif
#define SEND_BUFFER 524288

static void die(const char* why) {
  fprintf(stderr, "getfile_floor: %s (%s)\n", why, strerror(errno));
  exit(1);
}
static void fail(const char* why) {
  fprintf(stderr, "getfile_floor: %s\n", why);
  exit(1);
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
static double cpu_s(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
         (double)u.ru_stime.tv_usec / 1e6;
}

/* ---- the key: a fixed 32-byte key and initial vector (the bytes' secrecy is not
 * what is measured) ---- */

static uint8_t g_key[32], g_iv[16];

static void make_key(void) {
  for (int i = 0; i < 32; ++i) g_key[i] = (uint8_t)(0x5a ^ (i * 7));
  for (int i = 0; i < 16; ++i) g_iv[i] = (uint8_t)(0xa5 ^ (i * 13));
}

/* AES-256 round keys with the processor's key assist. */
__attribute__((target("aes,sse4.1"))) static __m128i expand_even(__m128i k, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, assist);
}
__attribute__((target("aes,sse4.1"))) static __m128i expand_odd(__m128i even, __m128i k) {
  __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa);
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, assist);
}
#define ASSIST(k, rcon) _mm_aeskeygenassist_si128(k, rcon)
__attribute__((target("aes,sse4.1"))) static void schedule(__m128i rk[15]) {
  rk[0] = _mm_loadu_si128((const __m128i*)g_key);
  rk[1] = _mm_loadu_si128((const __m128i*)(g_key + 16));
  rk[2] = expand_even(rk[0], ASSIST(rk[1], 0x01));
  rk[3] = expand_odd(rk[2], rk[1]);
  rk[4] = expand_even(rk[2], ASSIST(rk[3], 0x02));
  rk[5] = expand_odd(rk[4], rk[3]);
  rk[6] = expand_even(rk[4], ASSIST(rk[5], 0x04));
  rk[7] = expand_odd(rk[6], rk[5]);
  rk[8] = expand_even(rk[6], ASSIST(rk[7], 0x08));
  rk[9] = expand_odd(rk[8], rk[7]);
  rk[10] = expand_even(rk[8], ASSIST(rk[9], 0x10));
  rk[11] = expand_odd(rk[10], rk[9]);
  rk[12] = expand_even(rk[10], ASSIST(rk[11], 0x20));
  rk[13] = expand_odd(rk[12], rk[11]);
  rk[14] = expand_even(rk[12], ASSIST(rk[13], 0x40));
}

static size_t padded(size_t len) { return (len / BLOCK + 1) * BLOCK; }

/* Block `b` of record `src` of `len` bytes, PKCS#7-padded. */
__attribute__((target("aes,sse4.1"))) static __m128i plain_block(const uint8_t* src, size_t len, size_t b) {
  if ((b + 1) * BLOCK <= len) return _mm_loadu_si128((const __m128i*)(src + b * BLOCK));
  uint8_t last[BLOCK];
  const size_t have = len - b * BLOCK;
  memcpy(last, src + b * BLOCK, have);
  memset(last + have, (int)(BLOCK - have), BLOCK - have);
  return _mm_loadu_si128((const __m128i*)last);
}

/* `n` (1 to LANES) records of the same length `len`, each CBC-encrypted from the
 * initial vector into its own output, one round of each in turn: the chains wait on
 * the unit's latency, eight of them keep it busy. Inlined for n = LANES, so that the
 * lanes' loops unroll and their blocks stay in registers. */
__attribute__((target("aes,sse4.1"), always_inline)) static inline void lanes_of(const __m128i rk[15],
                                                                                   const uint8_t* const* src,
                                                                                   uint8_t* const* out, size_t n,
                                                                                   size_t len) {
  __m128i chain[LANES], x[LANES];
  const __m128i iv = _mm_loadu_si128((const __m128i*)g_iv);
#pragma GCC unroll 8
  for (size_t l = 0; l < n; ++l) chain[l] = iv;
  const size_t blocks = padded(len) / BLOCK;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b * BLOCK;
    if (b + 1 < blocks) {
#pragma GCC unroll 8
      for (size_t l = 0; l < n; ++l)
        x[l] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128((const __m128i*)(src[l] + at)), chain[l]), rk[0]);
    } else {
      for (size_t l = 0; l < n; ++l) x[l] = _mm_xor_si128(_mm_xor_si128(plain_block(src[l], len, b), chain[l]), rk[0]);
    }
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) {
      const __m128i k = rk[r];
#pragma GCC unroll 8
      for (size_t l = 0; l < n; ++l) x[l] = _mm_aesenc_si128(x[l], k);
    }
#pragma GCC unroll 8
    for (size_t l = 0; l < n; ++l) {
      chain[l] = _mm_aesenclast_si128(x[l], rk[14]);
      _mm_storeu_si128((__m128i*)(out[l] + at), chain[l]);
    }
  }
}
__attribute__((target("aes,sse4.1"))) static void encrypt_lanes(const __m128i rk[15], const uint8_t* const* src,
                                                                 uint8_t* const* out, size_t n, size_t len) {
  if (n == LANES)
    lanes_of(rk, src, out, LANES, len);
  else
    lanes_of(rk, src, out, n, len);
}

/* The library's encryption of one record, for the check. */
static size_t evp_encrypt(const uint8_t* src, size_t len, uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int a = 0, b = 0;
  if (!c || !EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), NULL, g_key, g_iv) ||
      !EVP_EncryptUpdate(c, out, &a, src, (int)len) || !EVP_EncryptFinal_ex(c, out + a, &b))
    fail("EVP encrypt");
  EVP_CIPHER_CTX_free(c);
  return (size_t)(a + b);
}

/* Our lanes against the library on records of several lengths, eight at once. */
static void check_cipher(void) {
  static const size_t lens[] = {1, 15, 16, 17, 1000, 2047, 2048};
  __m128i rk[15];
  schedule(rk);
  for (size_t k = 0; k < sizeof lens / sizeof lens[0]; ++k) {
    const size_t len = lens[k];
    uint8_t src[LANES][2048], ours[LANES][2064 + BLOCK], lib[2064 + BLOCK];
    const uint8_t* s[LANES];
    uint8_t* o[LANES];
    for (size_t l = 0; l < LANES; ++l) {
      for (size_t i = 0; i < len; ++i) src[l][i] = (uint8_t)(i * 31 + l * 7 + len);
      s[l] = src[l];
      o[l] = ours[l];
    }
    encrypt_lanes(rk, s, o, LANES, len);
    for (size_t l = 0; l < LANES; ++l) {
      if (evp_encrypt(src[l], len, lib) != padded(len) || memcmp(lib, ours[l], padded(len)) != 0)
        fail("the lanes' ciphertext differs from the library's");
    }
  }
}

/* ---- SHA-256 on the processor's SHA instructions, two digests of the same bytes in
 * one pass: the message schedule is the bytes', computed once; the two chains' rounds
 * go in turn, so the unit works on one while the other waits on its last round ---- */

static const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

struct Sha {
  uint32_t h[8];
  uint8_t buf[64];
  size_t n;       /* bytes in buf */
  uint64_t total; /* bytes fed */
};

static void sha_init(struct Sha* s) {
  static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, iv, sizeof iv);
  s->n = 0;
  s->total = 0;
}

/* `blocks` 64-byte blocks into `lanes` (1 or 2) states. */
__attribute__((target("sha,sse4.1"), always_inline)) static inline void sha_blocks_of(uint32_t* const* h, int lanes,
                                                                                        const uint8_t* p,
                                                                                        size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i s0[2], s1[2];
  for (int l = 0; l < lanes; ++l) {
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)h[l]), 0xB1); /* CDAB */
    __m128i u = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)(h[l] + 4)), 0x1B); /* EFGH */
    s0[l] = _mm_alignr_epi8(t, u, 8);    /* ABEF */
    s1[l] = _mm_blend_epi16(u, t, 0xF0); /* CDGH */
  }
  for (; blocks > 0; --blocks, p += 64) {
    __m128i save0[2], save1[2], w[4];
    for (int l = 0; l < lanes; ++l) {
      save0[l] = s0[l];
      save1[l] = s1[l];
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * g)), mask);
      } else {
        /* W[g] from W[g-4] .. W[g-1], held in w[g % 4] .. */
        __m128i x = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
        w[g % 4] = _mm_sha256msg2_epu32(x, w[(g + 3) % 4]);
      }
      const __m128i m = _mm_add_epi32(w[g % 4], _mm_loadu_si128((const __m128i*)(K256 + 4 * g)));
      const __m128i hi = _mm_shuffle_epi32(m, 0x0E);
      for (int l = 0; l < lanes; ++l) s1[l] = _mm_sha256rnds2_epu32(s1[l], s0[l], m);
      for (int l = 0; l < lanes; ++l) s0[l] = _mm_sha256rnds2_epu32(s0[l], s1[l], hi);
    }
    for (int l = 0; l < lanes; ++l) {
      s0[l] = _mm_add_epi32(s0[l], save0[l]);
      s1[l] = _mm_add_epi32(s1[l], save1[l]);
    }
  }
  for (int l = 0; l < lanes; ++l) {
    __m128i t = _mm_shuffle_epi32(s0[l], 0x1B);   /* FEBA */
    __m128i u = _mm_shuffle_epi32(s1[l], 0xB1);   /* DCHG */
    _mm_storeu_si128((__m128i*)h[l], _mm_blend_epi16(t, u, 0xF0));           /* DCBA */
    _mm_storeu_si128((__m128i*)(h[l] + 4), _mm_alignr_epi8(u, t, 8));        /* HGFE */
  }
}
__attribute__((target("sha,sse4.1"))) static void sha_blocks(uint32_t* const* h, int lanes, const uint8_t* p,
                                                            size_t blocks) {
  if (lanes == 2)
    sha_blocks_of(h, 2, p, blocks);
  else
    sha_blocks_of(h, 1, p, blocks);
}

static void sha_update(struct Sha* s, const uint8_t* p, size_t len) {
  uint32_t* h[1] = {s->h};
  s->total += len;
  if (s->n > 0) {
    const size_t take = len < 64 - s->n ? len : 64 - s->n;
    memcpy(s->buf + s->n, p, take);
    s->n += take;
    p += take;
    len -= take;
    if (s->n < 64) return;
    sha_blocks(h, 1, s->buf, 1);
    s->n = 0;
  }
  sha_blocks(h, 1, p, len / 64);
  memcpy(s->buf, p + len / 64 * 64, len % 64);
  s->n = len % 64;
}

/* The same bytes into both: in one pass where both are at a block boundary. */
static void sha_update_both(struct Sha* a, struct Sha* b, const uint8_t* p, size_t len) {
  if (a->n != 0 || b->n != 0) {
    sha_update(a, p, len);
    sha_update(b, p, len);
    return;
  }
  uint32_t* h[2] = {a->h, b->h};
  sha_blocks(h, 2, p, len / 64);
  a->total += len / 64 * 64;
  b->total += len / 64 * 64;
  sha_update(a, p + len / 64 * 64, len % 64);
  sha_update(b, p + len / 64 * 64, len % 64);
}

static void sha_final(struct Sha* s, uint8_t out[32]) {
  uint8_t pad[72] = {0x80};
  const uint64_t bits = s->total * 8;
  const size_t padlen = (s->n < 56 ? 56 : 120) - s->n;
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = (uint8_t)(bits >> (56 - 8 * i));
  sha_update(s, pad, padlen);
  sha_update(s, len, 8);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = (uint8_t)(s->h[i] >> 24);
    out[4 * i + 1] = (uint8_t)(s->h[i] >> 16);
    out[4 * i + 2] = (uint8_t)(s->h[i] >> 8);
    out[4 * i + 3] = (uint8_t)s->h[i];
  }
}

/* The pair against the library's SHA-256, on lengths around the block and padding
 * edges, fed in uneven pieces, one state started part way through. */
static void check_sha(void) {
  static uint8_t data[5000];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(i * 131 + 7);
  static const size_t lens[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4096, 5000};
  for (size_t k = 0; k < sizeof lens / sizeof lens[0]; ++k) {
    const size_t len = lens[k];
    struct Sha a, b;
    sha_init(&a);
    sha_init(&b);
    sha_update(&b, data, 64); /* b: the 64 bytes before, then the same bytes as a */
    for (size_t at = 0; at < len;) {
      const size_t step = (at * 7 + 1000) % 1500 + 1, n = len - at < step ? len - at : step;
      sha_update_both(&a, &b, data + 64 + at, n);
      at += n;
    }
    uint8_t ours[32], lib[32];
    sha_final(&a, ours);
    SHA256(data + 64, len, lib);
    if (memcmp(ours, lib, 32) != 0) fail("the paired SHA-256 differs from the library's (piece)");
    sha_final(&b, ours);
    SHA256(data, len + 64, lib);
    if (memcmp(ours, lib, 32) != 0) fail("the paired SHA-256 differs from the library's (whole)");
  }
}

/* ---- the run ---- */

struct Run {
  const char* mode;
  const char* out;
  uint8_t* source;
  size_t bytes, chunk, record, read_size;
  size_t chunks;
  uint8_t (*chunk_digest)[32];
  uint8_t file_digest[32];
  int listener;
  uint16_t port;
  /* file: the pieces and how far each stage is, under `mu` */
  uint8_t* bufs[BUFFERS];
  size_t lens[BUFFERS];
  pthread_mutex_t mu;
  pthread_cond_t cv;
  size_t received, chunk_hashed, file_hashed, written;
  int failed;
  const char* failure;
  size_t taken; /* stream: plaintext bytes taken */
};

static void set_failed(struct Run* r, const char* why) {
  pthread_mutex_lock(&r->mu);
  if (!r->failed) {
    r->failed = 1;
    r->failure = why;
  }
  pthread_cond_broadcast(&r->cv);
  pthread_mutex_unlock(&r->mu);
}
/* Waits until *counter > at (1) or the run failed (0). */
static int wait_past(struct Run* r, const size_t* counter, size_t at) {
  pthread_mutex_lock(&r->mu);
  while (*counter <= at && !r->failed) pthread_cond_wait(&r->cv, &r->mu);
  const int ok = !r->failed;
  pthread_mutex_unlock(&r->mu);
  return ok;
}
static void advance(struct Run* r, size_t* counter) {
  pthread_mutex_lock(&r->mu);
  ++*counter;
  pthread_cond_broadcast(&r->cv);
  pthread_mutex_unlock(&r->mu);
}

static void write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

static void* sender(void* arg) {
  struct Run* r = arg;
  int one = 1;
  int s = accept(r->listener, NULL, NULL);
  if (s < 0) die("accept");
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  __m128i rk[15];
  schedule(rk);
  const size_t slot = 2 + padded(r->record);
  const size_t per_batch = SEND_BUFFER / r->record + 1;
  uint8_t* batch = malloc(per_batch * slot);
  if (!batch) die("malloc");
  for (size_t at = 0; at < r->bytes;) {
    size_t wire = 0, n = 0;
    while (n < per_batch && at < r->bytes) {
      /* up to eight records of one length side by side */
      const uint8_t* src[LANES];
      uint8_t* out[LANES];
      size_t lanes = 0;
      const size_t len = r->bytes - at < r->record ? r->bytes - at : r->record;
      while (lanes < LANES && n < per_batch && r->bytes - at >= len) {
        if (len != (r->bytes - at < r->record ? r->bytes - at : r->record)) break;
        uint8_t* rec = batch + wire;
        const size_t c = padded(len);
        rec[0] = (uint8_t)(c >> 8);
        rec[1] = (uint8_t)c;
        src[lanes] = r->source + at;
        out[lanes] = rec + 2;
        ++lanes;
        ++n;
        at += len;
        wire += 2 + c;
      }
      encrypt_lanes(rk, src, out, lanes, len);
    }
    write_all(s, batch, wire);
  }
  free(batch);
  close(s);
  return NULL;
}

static void* chunk_hasher(void* arg) {
  struct Run* r = arg;
  for (size_t i = 0; i < r->chunks; ++i) {
    if (!wait_past(r, &r->received, i)) return NULL;
    uint8_t d[32];
    SHA256(r->bufs[i % BUFFERS], r->lens[i % BUFFERS], d);
    if (memcmp(d, r->chunk_digest[i], 32) != 0) {
      set_failed(r, "a piece's digest differs");
      return NULL;
    }
    advance(r, &r->chunk_hashed);
  }
  return NULL;
}

static void* file_hasher(void* arg) {
  struct Run* r = arg;
  EVP_MD_CTX* whole = EVP_MD_CTX_new();
  if (!whole || !EVP_DigestInit_ex(whole, EVP_sha256(), NULL)) {
    set_failed(r, "digest setup");
    return NULL;
  }
  for (size_t i = 0; i < r->chunks; ++i) {
    if (!wait_past(r, &r->received, i)) return NULL;
    EVP_DigestUpdate(whole, r->bufs[i % BUFFERS], r->lens[i % BUFFERS]);
    if (i + 1 == r->chunks) {
      uint8_t d[32];
      unsigned int dl = 0;
      EVP_DigestFinal_ex(whole, d, &dl);
      if (memcmp(d, r->file_digest, 32) != 0) {
        set_failed(r, "the file's digest differs");
        return NULL;
      }
    }
    advance(r, &r->file_hashed);
  }
  EVP_MD_CTX_free(whole);
  return NULL;
}

/* Both digests in one pass on one thread, as a download that checks each piece and the
 * whole does with paired hashing. */
static void* pair_hasher(void* arg) {
  struct Run* r = arg;
  struct Sha whole;
  sha_init(&whole);
  for (size_t i = 0; i < r->chunks; ++i) {
    if (!wait_past(r, &r->received, i)) return NULL;
    struct Sha piece;
    sha_init(&piece);
    sha_update_both(&piece, &whole, r->bufs[i % BUFFERS], r->lens[i % BUFFERS]);
    uint8_t d[32];
    sha_final(&piece, d);
    if (memcmp(d, r->chunk_digest[i], 32) != 0) {
      set_failed(r, "a piece's digest differs");
      return NULL;
    }
    if (i + 1 == r->chunks) {
      sha_final(&whole, d);
      if (memcmp(d, r->file_digest, 32) != 0) {
        set_failed(r, "the file's digest differs");
        return NULL;
      }
    }
    pthread_mutex_lock(&r->mu);
    ++r->chunk_hashed;
    ++r->file_hashed;
    pthread_cond_broadcast(&r->cv);
    pthread_mutex_unlock(&r->mu);
  }
  return NULL;
}

static void* writer(void* arg) {
  struct Run* r = arg;
  int fd = open(r->out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_failed(r, "open the output");
    return NULL;
  }
  for (size_t i = 0; i < r->chunks; ++i) {
    if (!wait_past(r, &r->chunk_hashed, i)) break;
    if (i + 1 == r->chunks && !wait_past(r, &r->file_hashed, i)) break;
    write_all(fd, r->bufs[i % BUFFERS], r->lens[i % BUFFERS]);
    advance(r, &r->written);
  }
  if (close(fd) != 0) set_failed(r, "close the output");
  return NULL;
}

/* The receiver, on the main thread: connect, read, decrypt; in file mode into the
 * pieces, each handed on once full. */
static void receive(struct Run* r) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(r->port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), one = 1;
  if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int file = strcmp(r->mode, "file") == 0;
  const size_t slot = 2 + padded(r->record);
  const size_t cap = r->read_size > slot ? r->read_size : slot;
  uint8_t* in = malloc(cap);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!in || !c || !EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), NULL, g_key, g_iv)) fail("decrypt setup");
  EVP_CIPHER_CTX_set_padding(c, 0);
  size_t begin = 0, end = 0, got = 0, piece = 0, fill = 0;
  uint8_t* dst = NULL;
  if (file) dst = r->bufs[0];
  while (got < r->bytes) {
    if (end - begin < 2 || end - begin < 2 + (size_t)((in[begin] << 8) | in[begin + 1])) {
      if (begin > 0) {
        memmove(in, in + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      ssize_t n = read(s, in + end, cap - end);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("read");
      if (n == 0) fail("the sender ended early");
      end += (size_t)n;
      continue;
    }
    const size_t len = (size_t)((in[begin] << 8) | in[begin + 1]);
    if (len == 0 || len % BLOCK != 0 || len > padded(r->record)) fail("bad record length");
    uint8_t* ct = in + begin + 2;
    /* in place (stream), or straight into the piece: its buffer has a record's room
     * past its end for the padding and for plaintext that belongs to the next piece */
    uint8_t* pt = file ? dst + fill : ct;
    int out = 0;
    if (!EVP_DecryptInit_ex(c, NULL, NULL, NULL, g_iv) || !EVP_DecryptUpdate(c, pt, &out, ct, (int)len) ||
        (size_t)out != len)
      fail("decrypt");
    const uint8_t pad = pt[len - 1];
    if (pad == 0 || pad > BLOCK) fail("bad padding");
    for (size_t i = len - pad; i < len; ++i)
      if (pt[i] != pad) fail("bad padding");
    const size_t plain = len - pad;
    begin += 2 + len;
    got += plain;
    if (!file) {
      r->taken += plain;
      continue;
    }
    fill += plain;
    for (;;) {
      if (piece == r->chunks) fail("more bytes than the file");
      const size_t want = piece + 1 == r->chunks ? r->bytes - piece * r->chunk : r->chunk;
      if (fill < want) break;
      /* the piece is full: handed on; what is past it starts the next */
      const size_t over = fill - want;
      r->lens[piece % BUFFERS] = want;
      uint8_t* full = dst;
      advance(r, &r->received);
      ++piece;
      if (piece == r->chunks) break;
      /* the next buffer is free once its last piece was written and hashed */
      if (piece >= BUFFERS) {
        if (!wait_past(r, &r->written, piece - BUFFERS)) fail(r->failure);
        if (!wait_past(r, &r->file_hashed, piece - BUFFERS)) fail(r->failure);
      }
      dst = r->bufs[piece % BUFFERS];
      memcpy(dst, full + want, over);
      fill = over;
    }
  }
  EVP_CIPHER_CTX_free(c);
  free(in);
  close(s);
}

static size_t arg_size(int argc, char** argv, const char* name, size_t dflt) {
  for (int i = 2; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return (size_t)strtoull(argv[i + 1], NULL, 10);
  return dflt;
}
static const char* arg_text(int argc, char** argv, const char* name) {
  for (int i = 2; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return NULL;
}

int main(int argc, char** argv) {
  make_key();
  if (argc < 2) fail("usage: getfile_floor stream|file|check --source FILE [--out PATH]");
  check_cipher();
  check_sha();
  if (strcmp(argv[1], "check") == 0) {
    printf("check ok\n");
    return 0;
  }
  struct Run r;
  memset(&r, 0, sizeof r);
  r.mode = argv[1];
  if (strcmp(r.mode, "stream") != 0 && strcmp(r.mode, "file") != 0) fail("mode: stream or file");
  const char* src = arg_text(argc, argv, "--source");
  r.out = arg_text(argc, argv, "--out");
  r.chunk = arg_size(argc, argv, "--chunk", (size_t)4 << 20);
  r.record = arg_size(argc, argv, "--record", 2048);
  r.read_size = arg_size(argc, argv, "--read", 65536);
  const char* hash = arg_text(argc, argv, "--hash");
  const int paired = !hash || strcmp(hash, "pair") == 0;
  if (!paired && strcmp(hash, "two") != 0) fail("--hash: pair or two");
  if (!src || (strcmp(r.mode, "file") == 0 && !r.out)) fail("--source (and in file mode --out) needed");
  if (r.record < 1 || padded(r.record) > 65535 || r.chunk < 1) fail("bad --record or --chunk");

  /* Before the clock: the source in memory, the digests it must come out as. */
  int fd = open(src, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die("open the source");
  r.bytes = (size_t)st.st_size;
  if (r.bytes == 0) fail("empty source");
  r.source = malloc(r.bytes);
  if (!r.source) die("malloc");
  for (size_t at = 0; at < r.bytes;) {
    ssize_t n = read(fd, r.source + at, r.bytes - at);
    if (n <= 0) die("read the source");
    at += (size_t)n;
  }
  close(fd);
  r.chunks = (r.bytes + r.chunk - 1) / r.chunk;
  r.chunk_digest = malloc(r.chunks * 32);
  for (size_t i = 0; i < r.chunks; ++i) {
    const size_t at = i * r.chunk, n = r.bytes - at < r.chunk ? r.bytes - at : r.chunk;
    SHA256(r.source + at, n, r.chunk_digest[i]);
  }
  SHA256(r.source, r.bytes, r.file_digest);
  pthread_mutex_init(&r.mu, NULL);
  pthread_cond_init(&r.cv, NULL);
  const int file = strcmp(r.mode, "file") == 0;
  if (file) {
    for (int i = 0; i < BUFFERS; ++i) {
      r.bufs[i] = malloc(r.chunk + 2 * padded(r.record));
      if (!r.bufs[i]) die("malloc");
      memset(r.bufs[i], 0, r.chunk + 2 * padded(r.record)); /* faulted in before the clock */
    }
  }
  r.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (r.listener < 0 || bind(r.listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(r.listener, 1) != 0 ||
      getsockname(r.listener, (struct sockaddr*)&a, &al) != 0)
    die("listen");
  r.port = ntohs(a.sin_port);

  const double t0 = now_s(), c0 = cpu_s();
  pthread_t ts, th, tf, tw;
  if (pthread_create(&ts, NULL, sender, &r) != 0) die("thread");
  if (file && (pthread_create(&th, NULL, paired ? pair_hasher : chunk_hasher, &r) != 0 ||
               (!paired && pthread_create(&tf, NULL, file_hasher, &r) != 0) ||
               pthread_create(&tw, NULL, writer, &r) != 0))
    die("thread");
  receive(&r);
  if (file) {
    pthread_join(th, NULL);
    if (!paired) pthread_join(tf, NULL);
    pthread_join(tw, NULL);
  }
  const double t1 = now_s(), secs = t1 - t0, cpu = cpu_s() - c0;
  pthread_join(ts, NULL);
  if (r.failed) fail(r.failure);
  if (file && r.written != r.chunks) fail("not every piece was written");
  if (!file && r.taken != r.bytes) fail("byte count");
  printf("floor mode=%s bytes=%zu secs=%.6f MBps=%.1f cpu_ms_per_MiB=%.3f window=%.6f,%.6f\n", r.mode, r.bytes, secs,
         (double)r.bytes / secs / 1e6, cpu * 1e3 / ((double)r.bytes / 1048576.0), t0, t1);
  return 0;
}
