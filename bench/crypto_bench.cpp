// Sign, verify and AES throughput beside the figures `openssl speed` measures on the
// same machine in the same run. Each benchmark carries the openssl figure it compares
// with (openssl_per_s, or openssl_bytes_per_s for AES) and the ratio vs_openssl =
// ours / openssl.
//
//   RSA:       openssl speed rsa1024 rsa2048 (raw sign/verify of a digest; ours also
//              hashes data || sign time and builds its record)
//   secp256k1: sign, verify and the session-key exchange (both sides) beside the raw
//              curve library (libsecp256k1, the library ours is built on) doing the
//              same steps with its own calls, run alternately in the same process
//              (ratio = its time / ours, median of the pairs)
//   AES:       each message size beside one EVP context kept for the key with a fresh
//              initial vector, padding and final per message, run alternately in the
//              same process (ratio = its time / ours, median of the pairs); the
//              openssl speed -evp figure (encrypt, or -decrypt for decryption) of the
//              same size is shown for scale (ours adds the padding block to every
//              message, openssl speed does not). The same beside a kept context that
//              is never set up again (padding by hand, each message its own CBC run
//              by folding the running chain into its first block): the same work per
//              message with the least the library asks for it; this one also beside
//              our crypto library path (`/1/`: the path of a processor without AES
//              instructions). BM_AesBurst64x1360: a burst of datagram bodies
//              encrypted side by side, beside that context taking them one at a time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include "paired.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/crypto/aes_lanes.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signature.h"
#include "run_verdict.h"

namespace {
using namespace quil_base;
using namespace quil_base::crypto;

struct SpeedFigures {
  std::map<int, std::pair<double, double>> rsa;  // bits -> sign/s, verify/s
  std::map<size_t, double> aes;                  // block size -> bytes/s
  std::map<size_t, double> aes_evp;
  std::map<size_t, double> aes_evp_decrypt;
};

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

std::string run_to_string(const std::string& cmd) {
  const auto out = std::filesystem::temp_directory_path() / "quil_crypto_bench_speed.txt";
  if (std::system((cmd + " > " + out.string() + " 2>/dev/null").c_str()) != 0) return {};
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(out);
  return ss.str();
}

// One run of openssl speed in machine-readable form, parsed.
const SpeedFigures& openssl_speed() {
  static const SpeedFigures figures = [] {
    SpeedFigures f;
    // The decrypt run goes last and apart: its EVP figures fill the decrypt table.
    const std::string text = run_to_string("openssl speed -seconds 2 -mr rsa1024 rsa2048 aes-256-cbc") + "\n" +
                             run_to_string("openssl speed -seconds 2 -mr -evp aes-256-cbc");
    const std::string decrypt_text = run_to_string("openssl speed -seconds 2 -mr -decrypt -evp aes-256-cbc");
    std::vector<size_t> sizes;
    bool evp = false;
    bool decrypt = false;
    std::stringstream ss(text + "\n+DECRYPT\n" + decrypt_text);
    for (std::string line; std::getline(ss, line);) {
      const auto p = split(line, ':');
      if (p.empty()) continue;
      if (p[0] == "+DECRYPT") {
        decrypt = true;
      } else if (p[0] == "+H") {
        sizes.clear();
        for (size_t i = 1; i < p.size(); ++i) sizes.push_back(std::stoul(p[i]));
      } else if (p[0] == "+F" && p.size() >= 3) {
        evp = p[2] == "AES-256-CBC";
        auto& table = decrypt ? f.aes_evp_decrypt : evp ? f.aes_evp : f.aes;
        for (size_t i = 3; i < p.size() && i - 3 < sizes.size(); ++i) table[sizes[i - 3]] = std::stod(p[i]);
      } else if (p[0] == "+F2" && p.size() == 5) {
        f.rsa[std::stoi(p[2])] = {std::stod(p[3]), std::stod(p[4])};
      }
    }
    return f;
  }();
  return figures;
}

// ratio = ours / theirs, reported as a rate: (1/theirs per iteration) * iterations / second.
void compare(benchmark::State& state, double theirs_per_s, double units_per_iteration = 1) {
  if (theirs_per_s <= 0) return run_verdict::fail(state, "openssl speed gave no figure to compare with");
  state.counters["openssl_per_s"] = theirs_per_s;
  state.counters["vs_openssl"] =
      benchmark::Counter(units_per_iteration / theirs_per_s, benchmark::Counter::kIsIterationInvariantRate);
}

const PrivateKey& rsa_key(int bits) {
  static std::map<int, PrivateKey> keys;
  auto it = keys.find(bits);
  if (it == keys.end()) it = keys.emplace(bits, *PrivateKey::generate_rsa(uint32_t(bits))).first;
  return it->second;
}

const std::vector<uint8_t> kData(64, 0x5A);
constexpr uint64_t kTime = 13300000000000000ull;

void BM_RsaSign(benchmark::State& state) {
  const int bits = int(state.range(0));
  const PrivateKey& k = rsa_key(bits);
  const double theirs = openssl_speed().rsa.count(bits) ? openssl_speed().rsa.at(bits).first : 0;
  for (auto _ : state) benchmark::DoNotOptimize(k.sign_at(kData, SignatureSource::RefIndex(0), kTime));
  compare(state, theirs);
}
BENCHMARK(BM_RsaSign)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_RsaVerify(benchmark::State& state) {
  const int bits = int(state.range(0));
  const PrivateKey& k = rsa_key(bits);
  const Signature sig = *k.sign_at(kData, SignatureSource::RefIndex(0), kTime);
  const PublicKey pub = k.public_key();
  const double theirs = openssl_speed().rsa.count(bits) ? openssl_speed().rsa.at(bits).second : 0;
  for (auto _ : state) {
    if (!pub.verify(kData, sig)) run_verdict::fail(state, "verification failed");
  }
  compare(state, theirs);
}
BENCHMARK(BM_RsaVerify)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

// The raw curve library, with a context of its own made as ours is (randomised), doing
// the work of our rows by its own calls: sign is the message digest (SHA-256 of data ||
// sign time, big-endian; a kept digest context), the signature and its compact form;
// verify is the digest, parsing the compact form, normalising s and the verification;
// the key exchange is ECDH keeping the whole shared point and HKDF-SHA256 over (K, S) to
// 48 bytes, the receiver parsing the sender's compressed point, the sender making its
// ephemeral key first.
struct RawSecp256k1 {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  uint8_t secret[32] = {};
  secp256k1_pubkey pub{};
  RawSecp256k1() {
    uint8_t seed[32];
    RAND_bytes(seed, sizeof seed);
    if (secp256k1_context_randomize(ctx, seed) != 1) std::abort();
    do RAND_bytes(secret, sizeof secret);
    while (secp256k1_ec_seckey_verify(ctx, secret) != 1);
    if (secp256k1_ec_pubkey_create(ctx, &pub, secret) != 1) std::abort();
  }
  ~RawSecp256k1() {
    EVP_KDF_free(hkdf);
    EVP_MD_CTX_free(md);
    secp256k1_context_destroy(ctx);
  }
  RawSecp256k1(const RawSecp256k1&) = delete;
  RawSecp256k1& operator=(const RawSecp256k1&) = delete;

  void digest(std::span<const uint8_t> data, uint64_t time, uint8_t out[32]) const {
    uint8_t t[8];
    for (int i = 0; i < 8; ++i) t[i] = uint8_t(time >> (56 - 8 * i));
    unsigned len = 32;
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, data.data(), data.size());
    EVP_DigestUpdate(md, t, sizeof t);
    EVP_DigestFinal_ex(md, out, &len);
  }
  bool sign(std::span<const uint8_t> data, uint64_t time, uint8_t compact[64]) const {
    uint8_t d[32];
    digest(data, time, d);
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(ctx, &sig, d, secret, nullptr, nullptr) != 1) return false;
    return secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig) == 1;
  }
  bool verify(std::span<const uint8_t> data, uint64_t time, const uint8_t compact[64]) const {
    uint8_t d[32];
    digest(data, time, d);
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_signature_parse_compact(ctx, &sig, compact) != 1) return false;
    secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
    return secp256k1_ecdsa_verify(ctx, &sig, d, &pub) == 1;
  }
  static int whole_point(unsigned char* out, const unsigned char* x, const unsigned char* y, void*) {
    out[0] = 0x04;
    std::memcpy(out + 1, x, 32);
    std::memcpy(out + 33, y, 32);
    return 1;
  }
  // S = scalar·point, then HKDF over (K uncompressed, S): the 48 key bytes.
  bool derive(const uint8_t scalar[32], const secp256k1_pubkey& point, const secp256k1_pubkey& k, uint8_t out[48]) const {
    uint8_t ikm[130];
    size_t len = 65;
    if (secp256k1_ecdh(ctx, ikm + 65, &point, scalar, whole_point, nullptr) != 1) return false;
    secp256k1_ec_pubkey_serialize(ctx, ikm, &len, &k, SECP256K1_EC_UNCOMPRESSED);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(hkdf);
    char name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, name, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, sizeof ikm),
                           OSSL_PARAM_construct_end()};
    const int ok = EVP_KDF_derive(kctx, out, 48, params);
    EVP_KDF_CTX_free(kctx);
    return ok == 1;
  }
  // The receiver's side: the sender's compressed point parsed, S = secret·K.
  bool receive(const uint8_t compressed[33], uint8_t out[48]) const {
    secp256k1_pubkey k;
    if (secp256k1_ec_pubkey_parse(ctx, &k, compressed, 33) != 1) return false;
    return derive(secret, k, k, out);
  }
  // The sender's side to this key: an ephemeral key k made (a random valid scalar, K =
  // k·G and its compressed form, the part sent), S = k·pub.
  bool send(uint8_t compressed[33], uint8_t out[48]) const {
    uint8_t eph[32];
    do RAND_priv_bytes(eph, sizeof eph);
    while (secp256k1_ec_seckey_verify(ctx, eph) != 1);
    secp256k1_pubkey k;
    if (secp256k1_ec_pubkey_create(ctx, &k, eph) != 1) return false;
    size_t len = 33;
    secp256k1_ec_pubkey_serialize(ctx, compressed, &len, &k, SECP256K1_EC_COMPRESSED);
    return derive(eph, pub, k, out);
  }
};

// Our key with the same secret as the raw library's.
const PrivateKey& raw_twin_key(const RawSecp256k1& raw) {
  static const PrivateKey k = [&] {
    auto secret = quil_ecies::SecretKey::from_bytes(std::span<const uint8_t>(raw.secret, 32));
    if (!secret) std::abort();
    return PrivateKey(std::move(*secret));
  }();
  return k;
}

RawSecp256k1& raw_secp256k1() {
  static RawSecp256k1 raw;
  return raw;
}

// Our sign beside the raw library's (ratio = its time / ours). Both sign the same
// message with the same key, and each verifies the other's signature first.
void BM_Secp256k1Sign(benchmark::State& state) {
  auto& raw = raw_secp256k1();
  const PrivateKey& k = raw_twin_key(raw);
  uint8_t compact[64];
  const auto ours_sig = k.sign_at(kData, SignatureSource::RefIndex(0), kTime);
  if (!ours_sig || !raw.verify(kData, kTime, ours_sig->sign().bytes().data()) || !raw.sign(kData, kTime, compact) ||
      std::memcmp(compact, ours_sig->sign().bytes().data(), 64) != 0) {
    run_verdict::fail(state, "the raw library and ours do not make the same signature");
    return;
  }
  paired::run(
      state, [&] { benchmark::DoNotOptimize(k.sign_at(kData, SignatureSource::RefIndex(0), kTime)); },
      [&] {
        benchmark::DoNotOptimize(raw.sign(kData, kTime, compact));
        benchmark::ClobberMemory();
      },
      2e-3);
}
BENCHMARK(BM_Secp256k1Sign)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Secp256k1Verify(benchmark::State& state) {
  auto& raw = raw_secp256k1();
  const PrivateKey& k = raw_twin_key(raw);
  const Signature sig = *k.sign_at(kData, SignatureSource::RefIndex(0), kTime);
  const PublicKey pub = k.public_key();
  uint8_t compact[64];
  std::memcpy(compact, sig.sign().bytes().data(), 64);
  if (!pub.verify(kData, sig) || !raw.verify(kData, kTime, compact)) {
    run_verdict::fail(state, "verification failed");
    return;
  }
  paired::run(
      state, [&] { benchmark::DoNotOptimize(pub.verify(kData, sig)); },
      [&] { benchmark::DoNotOptimize(raw.verify(kData, kTime, compact)); }, 2e-3);
}
BENCHMARK(BM_Secp256k1Verify)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The session-key exchange on the curve: /0 the receiver (our decrypt_aeskey_inner of
// the sender's point), /1 the sender (our gen_aeskey_and_encrypt), each beside the raw
// library doing the same steps. The receiver's key is checked against the raw one first.
void BM_Secp256k1Ecdh(benchmark::State& state) {
  const bool sender = state.range(0) != 0;
  state.SetLabel(sender ? "sender: ephemeral key, ECDH, HKDF" : "receiver: point parsed, ECDH, HKDF");
  auto& raw = raw_secp256k1();
  const PrivateKey& k = raw_twin_key(raw);
  const PublicKey pub = k.public_key();
  auto sent = pub.gen_aeskey_and_encrypt();
  uint8_t key[48];
  if (!sent || sent->second.size() != 33 || !raw.receive(sent->second.data(), key) ||
      std::memcmp(key, sent->first.as_slice().data(), 48) != 0) {
    run_verdict::fail(state, "the raw library and ours do not derive the same key");
    return;
  }
  const std::vector<uint8_t> point = sent->second;
  uint8_t compressed[33];
  if (sender) {
    paired::run(
        state, [&] { benchmark::DoNotOptimize(pub.gen_aeskey_and_encrypt()); },
        [&] {
          benchmark::DoNotOptimize(raw.send(compressed, key));
          benchmark::ClobberMemory();
        },
        2e-3);
  } else {
    paired::run(
        state, [&] { benchmark::DoNotOptimize(k.decrypt_aeskey_inner(point)); },
        [&] {
          benchmark::DoNotOptimize(raw.receive(point.data(), key));
          benchmark::ClobberMemory();
        },
        2e-3);
  }
}
BENCHMARK(BM_Secp256k1Ecdh)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One EVP context kept for the key, the initial vector set again and OpenSSL's own
// padding and final per message: the cost floor of a message under a long-lived key.
struct KeptEvpContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t* iv;
  KeptEvpContext(const AesKey& k, int encrypt) : iv(k.as_slice().data() + 32) {
    EVP_CipherInit_ex2(ctx, EVP_aes_256_cbc(), k.as_slice().data(), iv, encrypt, nullptr);
  }
  ~KeptEvpContext() { EVP_CIPHER_CTX_free(ctx); }
  KeptEvpContext(const KeptEvpContext&) = delete;
  KeptEvpContext& operator=(const KeptEvpContext&) = delete;
  // In place over `n` bytes; returns the output length.
  int message(uint8_t* buf, int n) {
    int len = 0, fin = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr);
    EVP_CipherUpdate(ctx, buf, &len, buf, n);
    EVP_CipherFinal_ex(ctx, buf + len, &fin);
    return len + fin;
  }
};

// One EVP context kept for the key with padding off and never set up again: each
// message pads by hand and is made its own CBC run from the key's initial vector by
// folding the context's running chain block into its first block (as our own library
// path does). The same work per message as ours, with the least the library asks for it.
struct KeptEvpStream {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t* iv;
  const int encrypt;
  uint8_t chain[16];
  KeptEvpStream(const AesKey& k, int enc) : iv(k.as_slice().data() + 32), encrypt(enc) {
    EVP_CipherInit_ex2(ctx, EVP_aes_256_cbc(), k.as_slice().data(), iv, enc, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::memcpy(chain, iv, 16);
  }
  ~KeptEvpStream() { EVP_CIPHER_CTX_free(ctx); }
  KeptEvpStream(const KeptEvpStream&) = delete;
  KeptEvpStream& operator=(const KeptEvpStream&) = delete;
  void rebase(uint8_t* block) const {
    for (int i = 0; i < 16; ++i) block[i] ^= uint8_t(chain[i] ^ iv[i]);
  }
  // As KeptEvpContext::message: `n` plaintext bytes encrypted, or `n` ciphertext bytes
  // decrypted, in place; the output length.
  int message(uint8_t* buf, int n) { return encrypt ? seal(buf, n) : open(buf, n); }
  // Encrypts `n` plaintext bytes in place with their padding (the buffer holds
  // padded_len(n)); returns the ciphertext length.
  int seal(uint8_t* buf, int n) {
    const int padded = int(AesKey::padded_len(size_t(n)));
    std::memset(buf + n, padded - n, size_t(padded - n));
    rebase(buf);
    int len = 0;
    EVP_CipherUpdate(ctx, buf, &len, buf, padded);
    std::memcpy(chain, buf + padded - 16, 16);
    return len;
  }
  // Decrypts `n` ciphertext bytes in place and checks the padding; the plaintext length.
  int open(uint8_t* buf, int n) {
    uint8_t last[16];
    std::memcpy(last, buf + n - 16, 16);
    int len = 0;
    EVP_CipherUpdate(ctx, buf, &len, buf, n);
    rebase(buf);
    std::memcpy(chain, last, 16);
    const int c = buf[n - 1];
    if (c == 0 || c > 16) return -1;
    for (int i = n - c; i < n; ++i)
      if (buf[i] != c) return -1;
    return n - c;
  }
};

// The openssl speed figure for the size (bytes per second), beside ours.
void openssl_speed_counters(benchmark::State& state, size_t n, const std::map<size_t, double>& figures) {
  const auto it = figures.find(n);
  if (it == figures.end() || state.counters["ours_ns"] <= 0) return;
  state.counters["openssl_speed_bytes_per_s"] = it->second;
  state.counters["vs_openssl_speed"] = double(n) / (state.counters["ours_ns"] * 1e-9) / it->second;
}

// Ours beside the kept context (ratio = kept-context time / our time). Each anchor's
// bytes are checked against ours first.
template <class Anchor, bool kLibraryPath = false>
void BM_AesEncrypt(benchmark::State& state) {
  std::optional<aes_lanes::ScopedOff> library;
  if (kLibraryPath) library.emplace();
  const size_t n = size_t(state.range(0));
  const AesKey k = AesKey::random();
  std::vector<uint8_t> ours_buf(AesKey::padded_len(n), 1), evp_buf = ours_buf;
  Anchor evp(k, 1);
  {
    std::vector<uint8_t> a = ours_buf, b = ours_buf;
    (void)k.inplace_encrypt(a, n);
    evp.message(b.data(), int(n));
    if (a != b) run_verdict::fail(state, "the anchor's bytes differ from ours");
  }
  openssl_speed();
  const size_t calls = paired::run(
      state,
      [&] {
        benchmark::DoNotOptimize(k.inplace_encrypt(ours_buf, n));
        benchmark::ClobberMemory();
      },
      [&] {
        benchmark::DoNotOptimize(evp.message(evp_buf.data(), int(n)));
        benchmark::ClobberMemory();
      });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(calls) * int64_t(n));
  openssl_speed_counters(state, n, openssl_speed().aes_evp);
}
BENCHMARK_TEMPLATE(BM_AesEncrypt, KeptEvpContext)->Arg(16)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384)->UseManualTime();
BENCHMARK_TEMPLATE(BM_AesEncrypt, KeptEvpStream)->Arg(16)->Arg(256)->Arg(1024)->Arg(1360)->Arg(8192)->UseManualTime();
// The same on the crypto library's path, which a processor without AES instructions takes.
BENCHMARK_TEMPLATE(BM_AesEncrypt, KeptEvpStream, true)->Arg(16)->Arg(256)->Arg(1024)->Arg(1360)->UseManualTime();

// Ours beside a kept decrypting context (which checks the padding in its final). Each
// decryption runs on a fresh copy of the ciphertext, on both sides.
template <class Anchor, bool kLibraryPath = false>
void BM_AesDecrypt(benchmark::State& state) {
  std::optional<aes_lanes::ScopedOff> library;
  if (kLibraryPath) library.emplace();
  const size_t n = size_t(state.range(0));
  const AesKey k = AesKey::random();
  std::vector<uint8_t> plain(AesKey::padded_len(n), 1);
  (void)k.inplace_encrypt(plain, n);
  const std::vector<uint8_t> cipher = plain;
  std::vector<uint8_t> ours_buf = cipher, evp_buf = cipher;
  Anchor evp(k, 0);
  if (evp.message(evp_buf.data(), int(cipher.size())) != int(n)) run_verdict::fail(state, "reference decrypt failed");
  openssl_speed();
  const size_t calls = paired::run(
      state,
      [&] {
        std::copy(cipher.begin(), cipher.end(), ours_buf.begin());
        benchmark::DoNotOptimize(k.inplace_decrypt(ours_buf, cipher.size()));
        benchmark::ClobberMemory();
      },
      [&] {
        std::copy(cipher.begin(), cipher.end(), evp_buf.begin());
        benchmark::DoNotOptimize(evp.message(evp_buf.data(), int(cipher.size())));
        benchmark::ClobberMemory();
      });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(calls) * int64_t(n));
  openssl_speed_counters(state, n, openssl_speed().aes_evp_decrypt);
}
BENCHMARK_TEMPLATE(BM_AesDecrypt, KeptEvpContext)->Arg(16)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384)->UseManualTime();
BENCHMARK_TEMPLATE(BM_AesDecrypt, KeptEvpStream)->Arg(16)->Arg(256)->Arg(1024)->Arg(1360)->Arg(8192)->UseManualTime();
BENCHMARK_TEMPLATE(BM_AesDecrypt, KeptEvpStream, true)->Arg(16)->Arg(256)->Arg(1024)->Arg(1360)->UseManualTime();

// A burst of 64 datagram bodies of 1360 bytes under one key: each encrypted alone, and
// all of them at once side by side (`encrypt_many`), beside a kept stream context that
// takes them one at a time.
void BM_AesBurst64x1360(benchmark::State& state) {
  constexpr size_t kN = 1360, kCount = 64;
  const AesKey k = AesKey::random();
  const size_t padded = AesKey::padded_len(kN);
  std::vector<uint8_t> ours_buf(kCount * padded, 1), evp_buf = ours_buf;
  std::vector<AesRecord> recs;
  for (size_t i = 0; i < kCount; ++i) recs.push_back({ours_buf.data() + i * padded, ours_buf.data() + i * padded, kN});
  KeptEvpStream evp(k, 1);
  const size_t calls = paired::run(
      state,
      [&] {
        benchmark::DoNotOptimize(k.encrypt_many(recs));
        benchmark::ClobberMemory();
      },
      [&] {
        for (size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(evp.seal(evp_buf.data() + i * padded, int(kN)));
        benchmark::ClobberMemory();
      });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(calls) * int64_t(kN * kCount));
}
BENCHMARK(BM_AesBurst64x1360)->UseManualTime();

}  // namespace
