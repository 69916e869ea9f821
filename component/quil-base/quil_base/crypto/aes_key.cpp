#include "quil_base/crypto/aes_key.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "quil_base/base/encoding.h"
#include "quil_base/base/panic.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/quiet.h"
#include "quil_base/log/log.h"

namespace quil_base::crypto {
namespace {

constexpr std::string_view kLogTarget = "quil_base::crypto::aes";

}  // namespace

namespace crypto_aes_key {
namespace {
// How many QuietCipherErrors live on this thread.
thread_local int t_quiet = 0;

std::unexpected<Error> aes_error(ErrorCode code, std::string msg) {
  if (t_quiet == 0) QLOG_ERROR("{}", msg);
  return err(code, std::move(msg));
}

const EVP_CIPHER* aes_256_cbc() {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (c == nullptr) quil_base::panic("AES-256-CBC is not available from the crypto library");
    return c;
  }();
  return cipher;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Runs one message through a context: the initial vector set again (the key schedule
// kept), then update and final. With padding off, update writes every block and final
// writes nothing.
bool run_message(EVP_CIPHER_CTX* ctx, const uint8_t* iv, std::span<uint8_t> data, int encrypt) {
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, encrypt, nullptr) != 1) return false;
  int out_len = 0;
  if (EVP_CipherUpdate(ctx, data.data(), &out_len, data.data(), int(data.size())) != 1) return false;
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx, data.data() + out_len, &fin) != 1) return false;
  return size_t(out_len + fin) == data.size();
}

std::atomic<uint64_t> g_context_setups{0};

// A context set up for the key (padding off); nullptr when the library fails.
CipherCtxPtr new_context(const uint8_t* key48, int encrypt) {
  g_context_setups.fetch_add(1, std::memory_order_relaxed);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), aes_256_cbc(), key48, key48 + 32, encrypt, nullptr) != 1) return nullptr;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return nullptr;
  return ctx;
}
}  // namespace
}  // namespace crypto_aes_key

namespace detail {

// One direction's context of a key object. `busy` is held by the one thread using the
// context; `key` is the key the context was set up with, so that new bytes written
// through as_mut_slice are noticed.
//
// The context is never set up again between messages (with padding off, each new
// initial vector would cost the library a parameter round trip per message). It runs
// as one long CBC stream instead, and `chain` holds the stream's current chaining
// block (the last ciphertext block so far, the initial vector at first). A message is
// its own CBC run from the key's initial vector because only its first block sees
// the chaining block: on encryption that block is XORed with chain ^ IV before it
// goes in, on decryption the same is XORed into the first plaintext block after.
struct AesSlot {
  static constexpr size_t kBlock = AesKey::kBlock;
  std::atomic<bool> busy{false};
  crypto_aes_key::CipherCtxPtr ctx;
  std::array<uint8_t, AesKey::kLen> key{};
  std::array<uint8_t, kBlock> chain{};

  ~AesSlot() { quil_ecies::secure_zero(key.data(), key.size()); }  // the context cleanses itself when freed

  void rebase_first_block(uint8_t* block, const uint8_t* iv) const {
    for (size_t i = 0; i < kBlock; ++i) block[i] ^= uint8_t(chain[i] ^ iv[i]);
  }

  // The context for `bytes`, set up again (chain at the initial vector) when there is
  // none or the key bytes changed. Only bytes handed out for writing (`mutable_bytes`)
  // can differ from the ones the context was made with: the bytes of any other key
  // never change while it holds these contexts, so its messages compare nothing.
  bool ready(const std::array<uint8_t, AesKey::kLen>& bytes, int encrypt, bool mutable_bytes) {
    if (ctx && (!mutable_bytes || CRYPTO_memcmp(key.data(), bytes.data(), AesKey::kLen) == 0)) return true;
    ctx = crypto_aes_key::new_context(bytes.data(), encrypt);
    if (!ctx) return false;
    key = bytes;
    std::memcpy(chain.data(), bytes.data() + 32, kBlock);
    return true;
  }

  bool run(const std::array<uint8_t, AesKey::kLen>& bytes, bool mutable_bytes, std::span<uint8_t> data, int encrypt) {
    const uint8_t* iv = bytes.data() + 32;
    if (!ready(bytes, encrypt, mutable_bytes)) return false;
    uint8_t last_in[kBlock];
    std::memcpy(last_in, data.data() + data.size() - kBlock, kBlock);
    if (encrypt) rebase_first_block(data.data(), iv);
    int out_len = 0;
    if (EVP_CipherUpdate(ctx.get(), data.data(), &out_len, data.data(), int(data.size())) != 1 ||
        size_t(out_len) != data.size()) {
      // The stream's state is unknown now: the context is not reused. The library
      // refuses before it writes, so the caller's first block is put back.
      ctx.reset();
      if (encrypt) rebase_first_block(data.data(), iv);
      return false;
    }
    if (encrypt) {
      std::memcpy(chain.data(), data.data() + data.size() - kBlock, kBlock);
    } else {
      rebase_first_block(data.data(), iv);
      std::memcpy(chain.data(), last_in, kBlock);
    }
    return true;
  }

  // Encrypts n bytes of `src` with their PKCS#7 padding straight into `out`
  // (padded_len(n) bytes), without copying the plaintext first: the first block and the
  // padded last block go through a block of their own, the blocks between straight from
  // the source. `src` and `out` are the same bytes or do not overlap.
  bool encrypt_to(const std::array<uint8_t, AesKey::kLen>& bytes, bool mutable_bytes, const uint8_t* src, size_t n,
                  uint8_t* out) {
    const uint8_t* iv = bytes.data() + 32;
    if (!ready(bytes, 1, mutable_bytes)) return false;
    const size_t full = n / kBlock;
    const size_t rem = n % kBlock;
    auto update = [&](uint8_t* to, const uint8_t* from, size_t len) {
      int out_len = 0;
      return EVP_CipherUpdate(ctx.get(), to, &out_len, from, int(len)) == 1 && size_t(out_len) == len;
    };
    uint8_t block[kBlock];
    bool ok = true;
    if (full > 0) {
      std::memcpy(block, src, kBlock);
      rebase_first_block(block, iv);
      ok = update(out, block, kBlock);
      if (ok && full > 1) ok = update(out + kBlock, src + kBlock, (full - 1) * kBlock);
    }
    if (ok) {
      // Read before the update writes: with src == out the tail is still plaintext.
      std::memset(block, int(kBlock - rem), kBlock);
      if (rem > 0) std::memcpy(block, src + full * kBlock, rem);
      if (full == 0) rebase_first_block(block, iv);
      ok = update(out + full * kBlock, block, kBlock);
    }
    quil_ecies::secure_zero(block, sizeof block);
    if (!ok) {
      ctx.reset();  // the stream's state is unknown now
      return false;
    }
    std::memcpy(chain.data(), out + full * kBlock, kBlock);
    return true;
  }
};

// The contexts a key and its copies share. A sender encrypts from its writer's thread
// and its receive thread at once, and keys of several tunnels' interfaces may meet on
// one key: a few slots per direction keep those from falling back to a context per
// message.
struct AesContexts {
  static constexpr size_t kSlots = 4;
  std::atomic<uint32_t> holders{1};
  std::array<AesSlot, kSlots> encrypt;
  std::array<AesSlot, kSlots> decrypt;
  // The processor's schedule of the key bytes these contexts were made for (set before
  // the contexts are shared, never changed after).
  bool scheduled = false;
  AesSchedule schedule;

  explicit AesContexts(const std::array<uint8_t, AesKey::kLen>& bytes) {
    if (!aes_lanes::available()) return;
    aes_lanes::expand(bytes, schedule);
    scheduled = true;
  }
  ~AesContexts() { aes_lanes::wipe(schedule); }

  // A slot of that direction that no other thread holds, now held by the caller; nullptr
  // when all are busy.
  AesSlot* take(bool enc) {
    for (AesSlot& s : enc ? encrypt : decrypt)
      if (!s.busy.exchange(true, std::memory_order_acquire)) return &s;
    return nullptr;
  }
  static void give_back(AesSlot* s) { s->busy.store(false, std::memory_order_release); }
};

}  // namespace detail

QuietCipherErrors::QuietCipherErrors() { ++crypto_aes_key::t_quiet; }
QuietCipherErrors::~QuietCipherErrors() { --crypto_aes_key::t_quiet; }

// ---- KeyMixHash ----

std::string KeyMixHash::to_string() const { return base::hex_encode(bytes_); }

Result<codec::Region> KeyMixHash::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kLen)
    return crypto_aes_key::aes_error(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for encode KeyMixHash, except={}, got={}", kLen, buf.size()));
  std::memcpy(buf.data(), bytes_.data(), kLen);
  return buf.subspan(kLen);
}

Result<codec::Decoded<KeyMixHash>> KeyMixHash::raw_decode(codec::Input buf) {
  if (buf.size() < kLen)
    return crypto_aes_key::aes_error(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for decode KeyMixHash, except={}, got={}", kLen, buf.size()));
  KeyMixHash h;
  std::memcpy(h.bytes_.data(), buf.data(), kLen);
  return codec::Decoded<KeyMixHash>{h, buf.subspan(kLen)};
}

// ---- AesKey ----

AesKey& AesKey::operator=(const AesKey& o) {
  if (this != &o) {
    detail::AesContexts* shared = o.exposed_ ? nullptr : o.share_contexts();
    release_contexts();
    bytes_ = o.bytes_;
    contexts_.store(shared, std::memory_order_release);
  }
  return *this;
}

AesKey& AesKey::operator=(AesKey&& o) noexcept {
  if (this != &o) {
    release_contexts();
    bytes_ = o.bytes_;
    contexts_.store(o.contexts_.exchange(nullptr));
  }
  return *this;
}

AesKey::~AesKey() {
  release_contexts();
  quil_ecies::secure_zero(bytes_.data(), kLen);
}

void AesKey::release_contexts() noexcept {
  detail::AesContexts* c = contexts_.exchange(nullptr, std::memory_order_acq_rel);
  if (c != nullptr && c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

detail::AesContexts* AesKey::share_contexts() const {
  detail::AesContexts& c = contexts();
  c.holders.fetch_add(1, std::memory_order_relaxed);
  return &c;
}

uint64_t AesKey::context_setups() { return crypto_aes_key::g_context_setups.load(std::memory_order_relaxed); }

detail::AesContexts& AesKey::contexts() const {
  detail::AesContexts* c = contexts_.load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  auto fresh = std::make_unique<detail::AesContexts>(bytes_);
  if (contexts_.compare_exchange_strong(c, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *fresh.release();
  return *c;  // another thread made them first
}

const AesSchedule* AesKey::schedule() const {
  if (exposed_ || !aes_lanes::in_use()) return nullptr;
  const detail::AesContexts& c = contexts();
  return c.scheduled ? &c.schedule : nullptr;
}

bool AesKey::cbc_in_place(std::span<uint8_t> data, bool encrypt) const {
  if (data.empty() || data.size() % kBlock != 0) return false;
  const int enc = encrypt ? 1 : 0;
  if (detail::AesSlot* slot = contexts().take(encrypt)) {
    const bool ok = slot->run(bytes_, exposed_, data, enc);
    detail::AesContexts::give_back(slot);
    return ok;
  }
  // Other threads hold every context of this direction: this message gets one of its own.
  crypto_aes_key::CipherCtxPtr ctx = crypto_aes_key::new_context(bytes_.data(), enc);
  return ctx && crypto_aes_key::run_message(ctx.get(), bytes_.data() + 32, data, enc);
}

AesKey AesKey::random() {
  AesKey k;
  if (RAND_priv_bytes(k.bytes_.data(), int(kLen)) != 1) quil_base::panic("secure random source failed");
  return k;
}

AesKey AesKey::from_vec(std::vector<uint8_t> bytes) {
  if (bytes.size() != kLen) {
    quil_ecies::secure_zero(bytes.data(), bytes.size());
    quil_base::panic(fmt::format("AesKey expected a Vec of length {} but it was {}", kLen, bytes.size()));
  }
  AesKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), kLen);
  quil_ecies::secure_zero(bytes.data(), bytes.size());
  return k;
}

Result<AesKey> AesKey::try_from_slice(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen)
    return err(ErrorCode::InvalidParam,
               fmt::format("AesKey expected a Vec of length {} but it was {}", kLen, bytes.size()));
  AesKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), kLen);
  return k;
}

Result<size_t> AesKey::inplace_encrypt(std::span<uint8_t> buf, size_t n) const {
  const size_t padded = padded_len(n);
  if (n > buf.size() || buf.size() < padded)
    return crypto_aes_key::aes_error(ErrorCode::OutOfLimit, fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}",
                                                     buf.size(), n, "buffer too small for the padded data"));
  if (const AesSchedule* s = schedule()) {
    const AesRecord r{buf.data(), buf.data(), n};
    aes_lanes::encrypt(*s, std::span(&r, 1));
    return padded;
  }
  const uint8_t pad = uint8_t(padded - n);
  uint8_t saved[kBlock];
  std::memcpy(saved, buf.data() + n, pad);
  std::memset(buf.data() + n, pad, pad);
  if (!cbc_in_place(buf.first(padded), true)) {
    // The library refuses before it writes anything; put back the bytes the padding
    // replaced.
    std::memcpy(buf.data() + n, saved, pad);
    return crypto_aes_key::aes_error(ErrorCode::OutOfLimit, fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}",
                                                     buf.size(), n, "cipher failure"));
  }
  return padded;
}

Result<size_t> AesKey::encrypt(std::span<const uint8_t> src, std::span<uint8_t> out, size_t n) const {
  if (n > src.size() || n > out.size())
    return err(ErrorCode::InvalidParam,
               fmt::format("AesKey::encrypt error, in={}, out={}, len={}", src.size(), out.size(), n));
  const size_t padded = padded_len(n);
  if (padded > out.size())
    return inplace_encrypt(out, n);  // reports the short buffer without touching it
  const uint8_t* s = src.data();
  uint8_t* o = out.data();
  const auto si = reinterpret_cast<uintptr_t>(s);
  const auto oi = reinterpret_cast<uintptr_t>(o);
  const bool apart = si == oi || si + n <= oi || oi + padded <= si;
  if (const AesSchedule* sched = schedule(); sched && apart) {
    const AesRecord r{s, o, n};
    aes_lanes::encrypt(*sched, std::span(&r, 1));
    return padded;
  }
  if (apart) {
    if (detail::AesSlot* slot = contexts().take(true)) {
      const bool ok = slot->encrypt_to(bytes_, exposed_, s, n, o);
      detail::AesContexts::give_back(slot);
      if (!ok)
        return crypto_aes_key::aes_error(ErrorCode::OutOfLimit, fmt::format("AesKey::encrypt error, in={}, out={}, len={}, {}",
                                                         src.size(), out.size(), n, "cipher failure"));
      return padded;
    }
  }
  // Overlapping buffers, or every context is busy on another thread: copy, then in place.
  if (n != 0 && o != s) std::memmove(o, s, n);
  return inplace_encrypt(out, n);
}

Result<size_t> AesKey::inplace_decrypt(std::span<uint8_t> buf, size_t n) const {
  auto fail = [&](std::string_view why) {
    return crypto_aes_key::aes_error(ErrorCode::OutOfLimit,
                  fmt::format("AesKey::inplace_decrypt error, inout={}, in_len={}, {}", buf.size(), n, why));
  };
  if (n == 0 || n % kBlock != 0) return fail("data not multiple of block length");
  if (n > buf.size()) return fail("data longer than the buffer");
  if (const AesSchedule* s = schedule())
    aes_lanes::decrypt(*s, buf.data(), n);
  else if (!cbc_in_place(buf.first(n), false))
    return fail("cipher failure");
  const uint8_t c = buf[n - 1];
  if (c == 0 || c > n) return fail("bad decrypt");
  for (size_t i = n - c; i < n; ++i)
    if (buf[i] != c) return fail("bad decrypt");
  return n - c;
}

Result<void> AesKey::encrypt_many(std::span<const AesRecord> records) const {
  if (const AesSchedule* s = schedule()) {
    aes_lanes::encrypt(*s, records);
    return {};
  }
  for (const AesRecord& r : records) {
    auto done = encrypt(std::span<const uint8_t>(r.src, r.len), std::span<uint8_t>(r.out, padded_len(r.len)), r.len);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

KeyMixHash AesKey::mix_hash(std::optional<uint64_t> salt) const {
  uint8_t input[kLen + 8];
  std::memcpy(input, bytes_.data(), kLen);
  size_t len = kLen;
  if (salt) {
    for (size_t i = 0; i < 8; ++i) input[kLen + i] = uint8_t(*salt >> (8 * i));
    len += 8;
  }
  const HashValue digest = hash_data(std::span<const uint8_t>(input, len));
  quil_ecies::secure_zero(input, sizeof input);
  KeyMixHash::Bytes out;
  std::memcpy(out.data(), digest.data(), KeyMixHash::kLen);
  out[0] &= 0x7F;
  return KeyMixHash(out);
}

Result<codec::Region> AesKey::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kLen)
    return crypto_aes_key::aes_error(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for encode AesKey, except={}, got={}", kLen, buf.size()));
  std::memcpy(buf.data(), bytes_.data(), kLen);
  return buf.subspan(kLen);
}

Result<codec::Decoded<AesKey>> AesKey::raw_decode(codec::Input buf) {
  if (buf.size() < kLen)
    return crypto_aes_key::aes_error(ErrorCode::OutOfLimit,
                  fmt::format("not enough buffer for decode AesKey, except={}, got={}", kLen, buf.size()));
  AesKey k;
  std::memcpy(k.bytes_.data(), buf.data(), kLen);
  return codec::Decoded<AesKey>{k, buf.subspan(kLen)};
}

bool operator==(const AesKey& a, const AesKey& b) {
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), AesKey::kLen) == 0;
}

}  // namespace quil_base::crypto
