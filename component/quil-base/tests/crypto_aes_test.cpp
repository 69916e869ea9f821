#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "crypto_test_tools.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/crypto/aes_lanes.h"
#include "quil_base/log/log.h"

namespace crypto_aes_test {

namespace {

using namespace quil_base;
using namespace quil_base::crypto;
using namespace crypto_test;
using log::Level;
using log::ScopedCapture;

AesKey key_of(uint8_t seed) {
  std::array<uint8_t, 48> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + i * 13);
  return AesKey(b);
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
  return b;
}

std::string openssl_enc(const Scratch& s, const AesKey& k, bool decrypt, bool nopad) {
  const auto kb = k.as_slice();
  return std::string("openssl enc ") + (decrypt ? "-d " : "") + "-aes-256-cbc " + (nopad ? "-nopad " : "") + "-K " +
         hex(kb.first(32)) + " -iv " + hex(kb.subspan(32)) + " -in " + s.path("in") + " -out " + s.path("out");
}

TEST(CryptoAes, PaddedLength) {
  const std::pair<size_t, size_t> cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {47, 48}, {48, 64}};
  for (auto [n, p] : cases) EXPECT_EQ(AesKey::padded_len(n), p) << n;
}

// openssl enc decrypts what inplace_encrypt produced (and produces the same bytes),
// for lengths around the block boundaries.
TEST(CryptoAes, InPlaceEncryptionMatchesOpensslEnc) {
  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  const AesKey k = key_of(3);
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(47), size_t(1000)}) {
    SCOPED_TRACE(n);
    const Bytes plain = pattern(n);
    Bytes buf = plain;
    buf.resize(AesKey::padded_len(n) + 5, 0xEE);
    auto len = k.inplace_encrypt(buf, n);
    ASSERT_TRUE(len);
    ASSERT_EQ(*len, AesKey::padded_len(n));
    // Bytes past the ciphertext are not touched.
    EXPECT_EQ(Bytes(buf.end() - 5, buf.end()), Bytes(5, 0xEE));
    const Bytes ct(buf.begin(), buf.begin() + ptrdiff_t(*len));

    Scratch s;
    s.write("in", ct);
    ASSERT_TRUE(s.run(openssl_enc(s, k, true, false)));
    EXPECT_EQ(s.read("out"), plain);
    s.write("in", plain);
    ASSERT_TRUE(s.run(openssl_enc(s, k, false, false)));
    EXPECT_EQ(s.read("out"), ct);

    auto back = k.inplace_decrypt(buf, *len);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, n);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + ptrdiff_t(n)), plain);
  }
}

// The processor's path and the crypto library's give the same bytes for every length
// from 0 to 130 and a few long ones, in place and apart; `encrypt_many` over a batch of
// mixed lengths (runs wider than its lanes) equals each message alone; either path
// opens what the other made, and a broken padding fails on both.
TEST(CryptoAes, ProcessorPathEqualsTheLibraryPath) {
  if (!aes_lanes::available()) GTEST_SKIP() << "no AES instructions";
  const AesKey k = key_of(77);
  auto library = [&](const Bytes& plain) {
    const aes_lanes::ScopedOff off;
    Bytes buf = plain;
    buf.resize(AesKey::padded_len(plain.size()));
    EXPECT_TRUE(k.inplace_encrypt(buf, plain.size()));
    return buf;
  };
  std::vector<size_t> lens;
  for (size_t n = 0; n <= 130; ++n) lens.push_back(n);
  for (size_t n : {1292, 1360, 4096, 65519}) lens.push_back(n);
  for (size_t n : lens) {
    SCOPED_TRACE(n);
    const Bytes plain = pattern(n);
    const Bytes want = library(plain);
    Bytes in_place = plain;
    in_place.resize(want.size());
    ASSERT_EQ(k.inplace_encrypt(in_place, n).value(), want.size());
    EXPECT_EQ(in_place, want);
    Bytes apart(want.size());
    ASSERT_TRUE(k.encrypt(plain, apart, n));
    EXPECT_EQ(apart, want);
    Bytes back = want;
    ASSERT_EQ(k.inplace_decrypt(back, back.size()).value(), n);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    const aes_lanes::ScopedOff off;
    back = in_place;
    ASSERT_EQ(k.inplace_decrypt(back, back.size()).value(), n);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
  }

  std::vector<size_t> batch = {1292, 1292, 1292, 1292, 1292, 1292, 1292, 1292, 1292, 1292, 5, 0, 16, 16, 1360, 77};
  std::vector<Bytes> plains, outs;
  std::vector<AesRecord> recs;
  for (size_t i = 0; i < batch.size(); ++i) {
    plains.push_back(pattern(batch[i]));
    if (!plains.back().empty()) plains.back()[0] ^= uint8_t(i);  // equal lengths, other bytes
    outs.emplace_back(AesKey::padded_len(batch[i]) + 1, 0xEE);
  }
  for (size_t i = 0; i < batch.size(); ++i) recs.push_back({plains[i].data(), outs[i].data(), plains[i].size()});
  ASSERT_TRUE(k.encrypt_many(recs));
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(outs[i].back(), 0xEE) << i;
    outs[i].pop_back();
    EXPECT_EQ(outs[i], library(plains[i])) << i;
  }

  // A broken padding byte fails on both paths.
  Bytes broken = library(pattern(40));
  broken[31] ^= 0x10;  // the last padding byte reads 24, over bytes that hold 8
  Bytes copy = broken;
  EXPECT_FALSE(k.inplace_decrypt(broken, broken.size()).has_value());
  const aes_lanes::ScopedOff off;
  EXPECT_FALSE(k.inplace_decrypt(copy, copy.size()).has_value());
}

TEST(CryptoAes, EncryptionNeedsRoomForThePadding) {
  const AesKey k = key_of(9);
  Bytes buf = pattern(31);
  const Bytes before = buf;
  ScopedCapture cap;
  auto r = k.inplace_encrypt(buf, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg().rfind("AesKey::inplace_encrypt error, inout=31, in_len=16, ", 0), 0u);
  EXPECT_EQ(cap.capture().count("AesKey::inplace_encrypt error", Level::Error), 1u);
  EXPECT_EQ(buf, before);

  // Encrypting 0 bytes in 16 gives one block of padding; encrypt() copies first.
  Bytes one(16, 0);
  ASSERT_EQ(*k.inplace_encrypt(one, 0), 16u);
  Bytes out(16, 0xAA);
  ASSERT_EQ(*k.encrypt(Bytes{}, out, 0), 16u);
  EXPECT_EQ(out, one);
  const Bytes src = pattern(20);
  Bytes out2(32);
  ASSERT_EQ(*k.encrypt(src, out2, 20), 32u);
  Bytes expect = src;
  expect.resize(32);
  ASSERT_EQ(*k.inplace_encrypt(expect, 20), 32u);
  EXPECT_EQ(out2, expect);
  EXPECT_FALSE(k.encrypt(src, out2, 21));  // n beyond the source
}

// encrypt() reads the plaintext straight from its source: for lengths on and around
// block boundaries, into a separate buffer, in place, and into a buffer overlapping the
// source, the ciphertext equals inplace_encrypt of a copy, the source is left as it was
// (when apart) and the bytes past the ciphertext are not touched. Interleaving the
// calls with in-place ones checks that both leave the key's context ready for the other.
TEST(CryptoAes, EncryptFromSourceEqualsInPlaceForEveryLayout) {
  const AesKey k = key_of(9);
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(31), size_t(32), size_t(33),
                   size_t(2047), size_t(2048), size_t(2049)}) {
    SCOPED_TRACE(n);
    const Bytes plain = pattern(n);
    const size_t padded = AesKey::padded_len(n);
    Bytes expect = plain;
    expect.resize(padded);
    ASSERT_EQ(*k.inplace_encrypt(expect, n), padded);

    Bytes out(padded + 3, 0xEE);
    const Bytes src = plain;
    ASSERT_EQ(*k.encrypt(src, out, n), padded);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + ptrdiff_t(padded)), expect);
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), Bytes(3, 0xEE));
    EXPECT_EQ(src, plain);

    Bytes same = plain;
    same.resize(padded);
    ASSERT_EQ(*k.encrypt(std::span<const uint8_t>(same.data(), n), same, n), padded);
    EXPECT_EQ(same, expect);

    // Output 5 bytes ahead of its own source.
    Bytes shifted(padded + 5, 0);
    std::copy(plain.begin(), plain.end(), shifted.begin());
    ASSERT_EQ(*k.encrypt(std::span<const uint8_t>(shifted.data(), n), std::span<uint8_t>(shifted).subspan(5), n),
              padded);
    EXPECT_EQ(Bytes(shifted.begin() + 5, shifted.end()), expect);
  }
}

TEST(CryptoAes, DecryptionChecksLengthAndPadding) {
  const AesKey k = key_of(5);
  struct Case {
    const char* name;
    size_t len;
    std::string why;
  };
  for (const Case& c : {Case{"zero", 0, "data not multiple of block length"}, Case{"17", 17, "data not multiple of block length"},
                        Case{"past the buffer", 48, "data longer than the buffer"}}) {
    Bytes buf(32, 1);
    ScopedCapture cap;
    auto r = k.inplace_decrypt(buf, c.len);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), fmt::format("AesKey::inplace_decrypt error, inout=32, in_len={}, {}", c.len, c.why));
    EXPECT_EQ(cap.capture().count("AesKey::inplace_decrypt error", Level::Error), 1u);
  }
  // Another key: the padding check fails (or, rarely, yields some plaintext).
  ScopedCapture quiet;
  int failures = 0;
  for (uint8_t seed = 0; seed < 20; ++seed) {
    Bytes buf = pattern(40);
    buf.resize(48);
    ASSERT_TRUE(key_of(seed).inplace_encrypt(buf, 40));
    auto r = key_of(uint8_t(seed + 100)).inplace_decrypt(buf, 48);
    if (!r) {
      ++failures;
      EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    }
  }
  EXPECT_GE(failures, 15);
}

// The unpadding takes any count from 1 up to the whole ciphertext when all of those
// bytes hold it; OpenSSL's own unpadding stops at one block.
TEST(CryptoAes, PaddingMayCoverMoreThanOneBlock) {
  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  const AesKey k = key_of(11);
  struct Case {
    Bytes plain;  // raw blocks, encrypted without padding by openssl
    std::optional<size_t> result;
  };
  // Written in place rather than resized: g++ 12 -O2 took the resize of a 15-byte vector
  // for a copy past its first allocation (-Warray-bounds).
  Bytes tail17(32, 17);
  const Bytes head15 = pattern(15);
  std::copy(head15.begin(), head15.end(), tail17.begin());
  Bytes zero_tail = pattern(31);
  zero_tail.push_back(0);
  Bytes too_big = pattern(31);
  too_big.push_back(33);
  Bytes uneven = Bytes(32, 20);
  uneven[13] = 19;
  const Case cases[] = {{Bytes(32, 32), 0}, {tail17, 15}, {zero_tail, std::nullopt}, {too_big, std::nullopt},
                        {uneven, std::nullopt}};
  ScopedCapture quiet;
  for (const auto& c : cases) {
    Scratch s;
    s.write("in", c.plain);
    ASSERT_TRUE(s.run(openssl_enc(s, k, false, true)));
    Bytes buf = s.read("out");
    ASSERT_EQ(buf.size(), 32u);
    auto r = k.inplace_decrypt(buf, 32);
    EXPECT_EQ(r.has_value(), c.result.has_value()) << hex(c.plain);
    if (r && c.result) { EXPECT_EQ(*r, *c.result); }
    // After a padding failure the buffer holds the deciphered bytes.
    if (!r) { EXPECT_EQ(buf, c.plain); }
  }
}

// The mix hash is SHA-256 over the key and the salt's little-endian bytes, cut to 8
// bytes with the top bit cleared; python's hashlib computes the same.
TEST(CryptoAes, MixHashMatchesIndependentDigest) {
  if (!have_python_module("hashlib")) GTEST_SKIP() << "python3 missing";
  const AesKey k = AesKey::random();
  Scratch s;
  const std::optional<uint64_t> salts[] = {std::nullopt, 0, 1, 0x0102030405060708ull, UINT64_MAX};
  std::vector<KeyMixHash> seen;
  for (const auto& salt : salts) {
    const KeyMixHash h = k.mix_hash(salt);
    EXPECT_LE(h.as_array()[0], 0x7F);
    std::string cmd = std::string(QUIL_PYTHON) +
                      " -c 'import sys,hashlib; d=bytearray(hashlib.sha256(bytes.fromhex(sys.argv[1])"
                      "+(int(sys.argv[2]).to_bytes(8,\"little\") if sys.argv[2]!=\"-\" else b\"\")).digest()[:8]);"
                      " d[0]&=0x7f; print(d.hex())' " +
                      hex(k.as_slice()) + " " + (salt ? std::to_string(*salt) : "-");
    auto out = s.run(cmd);
    ASSERT_TRUE(out);
    EXPECT_EQ(h.to_string(), squash(*out));
    EXPECT_EQ(h.to_string().size(), 16u);
    for (const auto& other : seen) EXPECT_NE(other, h);
    seen.push_back(h);
  }
}

TEST(CryptoAes, InitialVectorBytesMatter) {
  std::array<uint8_t, 48> a{}, b{};
  a.fill(1);
  b.fill(1);
  b[40] = 2;  // only the initial vector differs
  const AesKey ka(a), kb(b);
  Bytes x = pattern(32), y = pattern(32);
  x.resize(48);
  y.resize(48);
  ASSERT_TRUE(ka.inplace_encrypt(x, 32));
  ASSERT_TRUE(kb.inplace_encrypt(y, 32));
  EXPECT_NE(x, y);
  EXPECT_NE(ka.mix_hash(), kb.mix_hash());
  EXPECT_NE(ka, kb);
  EXPECT_NE(AesKey::random(), AesKey::random());
}

TEST(CryptoAes, KeyAndMixHashCodecs) {
  const AesKey k = AesKey::random();
  Bytes form = encode(k);
  ASSERT_EQ(form.size(), 48u);
  EXPECT_TRUE(std::equal(form.begin(), form.end(), k.as_slice().begin()));
  auto back = AesKey::raw_decode(form);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, k);
  const KeyMixHash h = k.mix_hash(7);
  Bytes hf = encode(h);
  hf.push_back(1);
  auto hb = KeyMixHash::raw_decode(hf);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->first, h);
  EXPECT_EQ(hb->second.size(), 1u);

  ScopedCapture cap;
  Bytes b47(47);
  EXPECT_EQ(AesKey::raw_decode(b47).error().msg(), "not enough buffer for decode AesKey, except=48, got=47");
  EXPECT_EQ(k.raw_encode(b47).error().msg(), "not enough buffer for encode AesKey, except=48, got=47");
  Bytes b7(7);
  EXPECT_EQ(KeyMixHash::raw_decode(b7).error().msg(), "not enough buffer for decode KeyMixHash, except=8, got=7");
  EXPECT_EQ(h.raw_encode(b7).error().msg(), "not enough buffer for encode KeyMixHash, except=8, got=7");
  EXPECT_EQ(cap.capture().count("not enough buffer for", Level::Error), 4u);
  EXPECT_FALSE(AesKey::try_from_slice(b47));
  EXPECT_EQ(*AesKey::try_from_slice(form), k);
}

TEST(CryptoAes, MixHashTextFormIsTheFirstEightDigestBytes) {
  // Find a key whose digest starts with a byte above 0x7F: its text shows it cleared.
  for (uint8_t seed = 0;; ++seed) {
    const AesKey k = key_of(seed);
    const KeyMixHash h = k.mix_hash();
    Scratch s;
    auto out = s.run(std::string(QUIL_PYTHON) +
                     " -c 'import sys,hashlib; print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest()[:16])' " +
                     hex(k.as_slice()));
    if (!out) GTEST_SKIP() << "python3 missing";
    const std::string digest = squash(*out);
    if (digest[0] < '8') continue;
    const char cleared = "01234567"[std::string("89abcdef").find(digest[0])];
    EXPECT_EQ(h.to_string(), std::string(1, cleared) + digest.substr(1));
    break;
  }
}


// The ciphertext of `plain` under a key object used for nothing else.
// The ciphertext under a key object made from the bytes alone: its contexts are new.
Bytes fresh_encrypt(const AesKey& k, const Bytes& plain) {
  const AesKey once = AesKey::try_from_slice(k.as_slice()).value();
  Bytes buf = plain;
  buf.resize(AesKey::padded_len(plain.size()));
  EXPECT_TRUE(once.inplace_encrypt(buf, plain.size()));
  return buf;
}

// A key object keeps its cipher contexts from message to message; new key bytes,
// assignment and moves are still honoured by the next message.
TEST(CryptoAesContexts, KeptContextsFollowTheKeyBytes) {
  const Bytes plain = pattern(40);
  AesKey k = key_of(1);
  const Bytes under1 = fresh_encrypt(k, plain);
  Bytes buf = plain;
  buf.resize(48);
  ASSERT_TRUE(k.inplace_encrypt(buf, 40));
  EXPECT_EQ(buf, under1);
  ASSERT_TRUE(k.inplace_decrypt(buf, 48));  // the decrypting context is made too

  // New bytes written into the key after it was used.
  const AesKey two = key_of(2);
  std::memcpy(k.as_mut_slice().data(), two.as_slice().data(), AesKey::kLen);
  const Bytes under2 = fresh_encrypt(two, plain);
  ASSERT_NE(under1, under2);
  buf = plain;
  buf.resize(48);
  ASSERT_TRUE(k.inplace_encrypt(buf, 40));
  EXPECT_EQ(buf, under2);
  Bytes ct = under1;
  auto wrong = k.inplace_decrypt(ct, 48);  // the old key's ciphertext no longer reads back
  EXPECT_TRUE(!wrong || Bytes(ct.begin(), ct.begin() + ptrdiff_t(*wrong)) != plain);
  ct = under2;
  ASSERT_EQ(k.inplace_decrypt(ct, 48).value(), 40u);
  EXPECT_EQ(Bytes(ct.begin(), ct.begin() + 40), plain);

  // Assigned and moved keys, each having used its contexts before.
  AesKey a = key_of(1);
  buf = plain;
  buf.resize(48);
  ASSERT_TRUE(a.inplace_encrypt(buf, 40));
  a = two;
  buf = plain;
  buf.resize(48);
  ASSERT_TRUE(a.inplace_encrypt(buf, 40));
  EXPECT_EQ(buf, under2);
  AesKey moved(std::move(a));
  buf = plain;
  buf.resize(48);
  ASSERT_TRUE(moved.inplace_encrypt(buf, 40));
  EXPECT_EQ(buf, under2);
  moved = key_of(1);
  buf = plain;
  buf.resize(48);
  ASSERT_TRUE(moved.inplace_encrypt(buf, 40));
  EXPECT_EQ(buf, under1);
}

// One key object and a copy of it, used by several threads at once in both
// directions: every message comes out as it does alone.
TEST(CryptoAesContexts, OneKeyObjectServesThreadsAtOnce) {
  const AesKey shared = key_of(9);
  const AesKey copy = shared;
  std::vector<Bytes> plains, ciphers;
  for (size_t n : {size_t(0), size_t(5), size_t(16), size_t(100), size_t(1024)}) {
    plains.push_back(pattern(n));
    ciphers.push_back(fresh_encrypt(shared, plains.back()));
  }
  std::atomic<int> failures{0};
  std::atomic<int> started{0};
  auto work = [&](const AesKey& k, size_t seed) {
    started.fetch_add(1);
    while (started.load() < 4) {
    }
    for (size_t round = 0; round < 300; ++round) {
      const size_t i = (round + seed) % plains.size();
      Bytes buf = plains[i];
      buf.resize(ciphers[i].size());
      if (!k.inplace_encrypt(buf, plains[i].size()) || buf != ciphers[i]) failures.fetch_add(1);
      auto len = k.inplace_decrypt(buf, buf.size());
      if (!len || Bytes(buf.begin(), buf.begin() + ptrdiff_t(*len)) != plains[i]) failures.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(work, std::cref(shared), 0);
  threads.emplace_back(work, std::cref(shared), 1);
  threads.emplace_back(work, std::cref(shared), 2);
  threads.emplace_back(work, std::cref(copy), 3);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A session key is copied for every box sent or opened. The copies share the
// contexts of the key they came from: a flow of packages sets up one context per
// direction, not one per package, and every package still comes out as it does under
// a new key object, and openssl reads it.
TEST(CryptoAesContexts, CopiesShareTheContextsOfTheirSource) {
  const AesKey stored = key_of(21);
  const Bytes plain = pattern(1292);
  const Bytes expected = fresh_encrypt(stored, plain);
  const uint64_t before = AesKey::context_setups();
  Bytes ct;
  for (int i = 0; i < 1000; ++i) {
    const AesKey sending = stored;  // as a box takes it for one package
    Bytes buf(AesKey::padded_len(plain.size()));
    ASSERT_EQ(sending.encrypt(plain, buf, plain.size()).value(), buf.size());
    ASSERT_EQ(buf, expected) << i;
    const AesKey opening(sending);
    ct = buf;
    ASSERT_EQ(opening.inplace_decrypt(buf, buf.size()).value(), plain.size());
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin())) << i;
  }
  EXPECT_LE(AesKey::context_setups() - before, 2u);

  // A copy whose bytes are then replaced leaves its source's contexts alone.
  AesKey changed = stored;
  std::memcpy(changed.as_mut_slice().data(), key_of(22).as_slice().data(), AesKey::kLen);
  Bytes buf(AesKey::padded_len(plain.size()));
  ASSERT_TRUE(changed.encrypt(plain, buf, plain.size()));
  EXPECT_EQ(buf, fresh_encrypt(key_of(22), plain));
  ASSERT_TRUE(stored.encrypt(plain, buf, plain.size()));
  EXPECT_EQ(buf, expected);

  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  Scratch s;
  s.write("in", ct);
  ASSERT_TRUE(s.run(openssl_enc(s, stored, true, false)));
  EXPECT_EQ(s.read("out"), plain);
}

// A key whose bytes were handed out for writing is used, rewritten and then copied and
// assigned from; then it takes other bytes again and is used. The copies encrypt and
// decrypt under the bytes they took, on both paths.
TEST(CryptoAesContexts, CopiesOfARewrittenKeyUseTheBytesTheyTook) {
  const Bytes plain = pattern(40);
  for (const bool library : {false, true}) {
    SCOPED_TRACE(library ? "library path" : "processor path");
    std::optional<aes_lanes::ScopedOff> off;
    if (library) off.emplace();
    AesKey k = key_of(1);
    const std::span<uint8_t, AesKey::kLen> bytes = k.as_mut_slice();
    Bytes buf = plain;
    buf.resize(48);
    ASSERT_TRUE(k.inplace_encrypt(buf, 40));  // contexts made for the first bytes
    std::memcpy(bytes.data(), key_of(2).as_slice().data(), AesKey::kLen);
    const AesKey copy(k);
    AesKey assigned = key_of(3);
    assigned = k;
    std::memcpy(bytes.data(), key_of(4).as_slice().data(), AesKey::kLen);
    buf = plain;
    buf.resize(48);
    ASSERT_TRUE(k.inplace_encrypt(buf, 40));
    EXPECT_EQ(buf, fresh_encrypt(key_of(4), plain));
    const Bytes under2 = fresh_encrypt(key_of(2), plain);
    for (const AesKey* c : {&copy, static_cast<const AesKey*>(&assigned)}) {
      buf = plain;
      buf.resize(48);
      ASSERT_TRUE(c->inplace_encrypt(buf, 40));
      EXPECT_EQ(buf, under2);
      ASSERT_EQ(c->inplace_decrypt(buf, 48).value(), 40u);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), plain);
    }
  }
}

// Threads that each take copies of one stored key for many packages of their own, the
// copies outliving the source on some threads: every package equals what a new key
// object makes of it, decrypts back, and openssl reads a sample of each thread's.
TEST(CryptoAesContexts, CopiesOnManyThreadsGiveTheBytesOfANewKey) {
  constexpr int kThreads = 6;
  constexpr int kPackages = 400;
  auto stored = std::make_unique<AesKey>(key_of(33));
  const AesKey reference = AesKey::try_from_slice(stored->as_slice()).value();
  std::vector<AesKey> held;
  for (int t = 0; t < kThreads; ++t) held.push_back(*stored);
  std::atomic<int> failures{0};
  std::atomic<int> started{0};
  std::vector<std::pair<Bytes, Bytes>> samples(kThreads);
  auto package = [](int t, int i) {
    Bytes p = pattern(size_t(1 + (t * 131 + i * 17) % 1400));
    p[0] = uint8_t(t);
    p[p.size() / 2] = uint8_t(i);
    return p;
  };
  auto work = [&](int t) {
    started.fetch_add(1);
    while (started.load() < kThreads) {
    }
    const AesKey& mine = held[size_t(t)];
    for (int i = 0; i < kPackages; ++i) {
      const Bytes plain = package(t, i);
      const AesKey copy = (i % 2) ? mine : AesKey(mine);
      Bytes buf(AesKey::padded_len(plain.size()));
      if (i % 3 == 0) {
        std::copy(plain.begin(), plain.end(), buf.begin());
        if (!copy.inplace_encrypt(buf, plain.size())) failures.fetch_add(1);
      } else if (!copy.encrypt(plain, buf, plain.size())) {
        failures.fetch_add(1);
      }
      if (buf != fresh_encrypt(reference, plain)) failures.fetch_add(1);
      if (i == kPackages - 1) samples[size_t(t)] = {plain, buf};
      auto len = copy.inplace_decrypt(buf, buf.size());
      if (!len || !std::equal(plain.begin(), plain.end(), buf.begin()) || *len != plain.size()) failures.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  stored.reset();  // the copies keep the shared contexts alive
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  Scratch s;
  for (const auto& [plain, ct] : samples) {
    s.write("in", ct);
    ASSERT_TRUE(s.run(openssl_enc(s, reference, true, false)));
    EXPECT_EQ(s.read("out"), plain);
  }
}

}  // namespace

}  // namespace crypto_aes_test
