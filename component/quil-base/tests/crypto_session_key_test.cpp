/*
 * Checks that a 48-byte session key wrapped for a public key comes back unchanged from the
 * matching private key, for secp256k1 and for RSA. gen_aeskey_and_encrypt yields the key and its
 * block; decrypt_aeskey writes the key into the caller's buffer and returns the unread input with
 * the length written, while decrypt_aeskey_inner returns the key itself. Openssl and python-ecdsa
 * repeat the derivation or the decryption independently, and those parts are skipped when the
 * tools are missing. The last two tests pin error codes, texts and log entries.
 */
#include <gtest/gtest.h>

#include "crypto_test_tools.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/log/log.h"

namespace crypto_session_key_test {

namespace {

using namespace quil_base;
using namespace quil_base::crypto;
using namespace crypto_test;
using log::Level;
using log::ScopedCapture;

TEST(CryptoSessionKey, Secp256k1WrapAndUnwrapAgree) {
  const PrivateKey receiver = PrivateKey::generate_secp256k1();
  auto a = receiver.public_key().gen_aeskey_and_encrypt();
  auto b = receiver.public_key().gen_aeskey_and_encrypt();
  ASSERT_TRUE(a && b);
  // The block is one compressed curve point: a prefix of 2 or 3 for the parity of y, then the 32
  // bytes of x.
  ASSERT_EQ(a->second.size(), 33u);
  EXPECT_TRUE(a->second[0] == 2 || a->second[0] == 3);
  // Both wraps are for the same receiver, so the point must be drawn anew for each call; a fixed
  // one would give two sessions the same key.
  EXPECT_NE(a->first, b->first);
  EXPECT_NE(a->second, b->second);

  Bytes input = a->second;
  // 36 bytes go in and the block takes 33, so the three extra bytes must come back as unread input
  // for the caller to parse next.
  input.insert(input.end(), {9, 8, 7});
  Bytes out(48);
  auto r = receiver.decrypt_aeskey(input, out);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->second, 48u);
  EXPECT_EQ(Bytes(r->first.begin(), r->first.end()), (Bytes{9, 8, 7}));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), a->first.as_slice().begin()));
  // Another receiver derives another key from the same block.
  auto other = PrivateKey::generate_secp256k1().decrypt_aeskey_inner(a->second);
  // A wrong receiver gets no error, since a valid point yields some key for whichever secret is
  // used; only the key differs.
  ASSERT_TRUE(other);
  EXPECT_NE(other->second, a->first);
}

// python-ecdsa computes the shared point x·K and openssl's HKDF derives the key from
// K || S: the wrapped key is reproduced outside our code from the receiver's secret.
TEST(CryptoSessionKey, Secp256k1DerivationIsReproducedByOpensslKdf) {
  if (!have_openssl() || !have_python_module("ecdsa")) GTEST_SKIP() << "openssl or python3-ecdsa missing";
  const PrivateKey receiver = PrivateKey::generate_secp256k1();
  auto wrapped = receiver.public_key().gen_aeskey_and_encrypt();
  ASSERT_TRUE(wrapped);
  // The encoded secret opens with a type byte; subspan(1) drops it below to leave the bare scalar.
  const Bytes secret = encode(receiver);
  Scratch s;
  // Both points are printed uncompressed: 04, then x and y at 64 hex digits each, so 2 * 130 = 260
  // digits. The %064x keeps leading zeros, without which a small coordinate would shorten the KDF
  // input.
  auto ikm = s.run(std::string(QUIL_PYTHON) +
                   " -c 'import sys,ecdsa; c=ecdsa.SECP256k1;"
                   " K=ecdsa.VerifyingKey.from_string(bytes.fromhex(sys.argv[1]),curve=c);"
                   " S=K.pubkey.point*int(sys.argv[2],16);"
                   " print(K.to_string(\"uncompressed\").hex()+\"04%064x%064x\"%(S.x(),S.y()))' " +
                   hex(wrapped->second) + " " + hex(std::span(secret).subspan(1)));
  ASSERT_TRUE(ikm);
  ASSERT_EQ(squash(*ikm).size(), 260u);
  auto key = s.run("openssl kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt hexkey:" + squash(*ikm) + " HKDF");
  ASSERT_TRUE(key);
  EXPECT_EQ(squash(*key), hex(wrapped->first.as_slice()));
}

// The RSA block is the PKCS#1 v1.5 encryption of the 48 key bytes: openssl decrypts it.
TEST(CryptoSessionKey, RsaBlockIsThePkcs1EncryptionOfTheKey) {
  const PrivateKey receiver = fixture_rsa(2048);
  auto wrapped = receiver.public_key().gen_aeskey_and_encrypt();
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->second.size(), 256u);
  Bytes input = wrapped->second;
  // The modulus size decides how much is consumed: 300 - 256 leaves 44 bytes unread.
  input.resize(300, 0x5A);
  auto r = receiver.decrypt_aeskey_inner(input);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.size(), 44u);
  EXPECT_EQ(r->second, wrapped->first);

  // The skip stands here and not at the top so that the round trip above runs without openssl too.
  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  Scratch s;
  s.write("k.der", read_fixture("crypto_rsa2048.der"));
  s.write("ct", wrapped->second);
  ASSERT_TRUE(s.run("openssl pkeyutl -decrypt -inkey " + s.path("k.der") + " -keyform DER -in " + s.path("ct") +
                    " -out " + s.path("pt")));
  const Bytes pt = s.read("pt");
  // The four-iterator form also compares lengths, so a plaintext longer or shorter than the key
  // fails.
  EXPECT_TRUE(std::equal(pt.begin(), pt.end(), wrapped->first.as_slice().begin(), wrapped->first.as_slice().end()));
}

TEST(CryptoSessionKey, FramingErrors) {
  const PrivateKey ecc = PrivateKey::generate_secp256k1();
  const PrivateKey rsa = fixture_rsa(1024);
  // Prefix 02 with x = 5: y² = 5³ + 7 = 132 has no square root in the field, so the length is
  // right but no such point exists.
  Bytes bad_point(33, 0);
  bad_point[0] = 2;
  bad_point[32] = 5;
  struct Case {
    const char* name;
    const PrivateKey* key;
    Bytes input;
    ErrorCode code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"secp256k1 32 bytes", &ecc, Bytes(32, 2), ErrorCode::InvalidFormat,
       "not enough buffer for secp256k1 private key, except=33, got=32"},
      {"secp256k1 not a point", &ecc, bad_point, ErrorCode::InvalidFormat,
       "parse secp256k1 public key error: malformed public key"},
      {"rsa short", &rsa, Bytes(127, 1), ErrorCode::InvalidFormat,
       "not enough buffer for RSA private key, except=128, got=127"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    Bytes out(48);
    auto r = c.key->decrypt_aeskey(c.input, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().msg(), c.msg) << c.name;
    EXPECT_EQ(cap.capture().count(c.msg, Level::Error), 1u) << c.name;
  }
  // A 47-byte output fails after a good decryption.
  for (const PrivateKey* k : {&ecc, &rsa}) {
    auto wrapped = k->public_key().gen_aeskey_and_encrypt();
    ASSERT_TRUE(wrapped);
    // One byte less than the key needs; the block itself is good, so the size of the output is the
    // only thing left to refuse.
    Bytes out(47);
    auto r = k->decrypt_aeskey(wrapped->second, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
    EXPECT_EQ(r.error().msg(), "not enough buffer for decrypt aeskey result, except=48, got=47");
  }
}

// A block that is not a 48-byte key under valid padding, and a block with broken
// padding, get the same answer: a peer cannot tell which check failed.
TEST(CryptoSessionKey, EveryRsaUnwrapFailureLooksTheSame) {
  const PrivateKey k = fixture_rsa(1024);
  std::vector<std::pair<const char*, Bytes>> blocks;
  blocks.emplace_back("47-byte key", *k.public_key().encrypt(Bytes(47, 1)));
  blocks.emplace_back("49-byte key", *k.public_key().encrypt(Bytes(49, 1)));
  blocks.emplace_back("empty key", *k.public_key().encrypt(Bytes{}));
  // As a number this is below the 1024-bit modulus, whose top byte is at least 0x80, so it is in
  // range for RSA and fails on its content.
  blocks.emplace_back("random block", Bytes(128, 0x42));
  blocks.emplace_back("other key's block", *fixture_rsa(2048).public_key().encrypt(Bytes(48, 1)));
  blocks.back().second.resize(128);
  std::optional<Error> first;
  for (const auto& [name, block] : blocks) {
    ScopedCapture cap;
    // The 0xEE fill shows that a failed unwrap leaves the caller's buffer untouched.
    Bytes out(48, 0xEE);
    auto r = k.decrypt_aeskey(block, out);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(out, Bytes(48, 0xEE)) << name;
    if (!first) {
      first = r.error();
      EXPECT_EQ(first->code(), ErrorCode::RsaError);
    }
    EXPECT_EQ(r.error().code(), first->code()) << name;
    EXPECT_EQ(r.error().msg(), first->msg()) << name;
    EXPECT_EQ(cap.capture().entries().size(), 1u) << name;
  }
}

}  // namespace

}  // namespace crypto_session_key_test
