/*
 * Checks signatures over data followed by the signing time, and the byte form of the signature
 * record. PrivateKey::sign takes the time from the clock and sign_at takes it as an argument;
 * verify rebuilds the same message from the record's own time. Openssl and python-ecdsa confirm
 * the results independently when they are installed. The record is encoded as a control byte, the
 * source, eight time bytes, a type byte and the signature, and the later tests cover its round
 * trips, refusals and buffer checks. Tests that compare times hold a manual clock, so that time
 * moves only when they advance it.
 */
#include <gtest/gtest.h>

#include "crypto_test_tools.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/log/log.h"

namespace crypto_signature_test {

namespace {

using namespace quil_base;
using namespace quil_base::crypto;
using namespace crypto_test;
using log::Level;
using log::ScopedCapture;

// The zero byte inside the data makes sure it is handled by length and not as a C string.
const Bytes kData = {'h', 'o', 'x', ' ', 's', 'i', 'g', 'n', 'e', 'd', 0, 1, 2};

// data || sign_time as u64 big-endian: the message every signature covers.
Bytes message(const Bytes& data, uint64_t t) {
  Bytes m = data;
  // The highest byte goes first: for t = 0x0102 the rounds i = 7 to 2 push zeros, i = 1 pushes 01
  // and i = 0 pushes 02. Another byte order here would make the outside tools check a different
  // message.
  for (int i = 7; i >= 0; --i) m.push_back(uint8_t(t >> (8 * i)));
  return m;
}

// openssl checks our RSA signatures over SHA-256(data || time) for every key size.
TEST(CryptoSignature, RsaSignaturesVerifyWithOpenssl) {
  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  for (int bits : {1024, 2048, 3072}) {
    SCOPED_TRACE(bits);
    const PrivateKey k = fixture_rsa(bits);
    auto sig = k.sign(kData, SignatureSource::RefIndex(0));
    ASSERT_TRUE(sig) << sig.error().to_string();
    // An RSA signature is as long as the modulus, 128, 256 or 384 bytes here, and that length
    // alone picks the kind.
    EXPECT_EQ(sig->sign().bytes().size(), size_t(bits / 8));
    EXPECT_EQ(sig->sign().kind(), *SignatureBytes::rsa_kind_for_len(size_t(bits / 8)));
    EXPECT_TRUE(k.public_key().verify(kData, *sig));

    Scratch s;
    s.write("pub.der", k.public_key().rsa_der());
    // rsa_der holds the bare RSAPublicKey structure; it is rewritten as a PEM public key for
    // pkeyutl -pubin to load.
    ASSERT_TRUE(s.run("openssl rsa -RSAPublicKey_in -inform DER -in " + s.path("pub.der") + " -pubout -out " +
                      s.path("pub.pem")));
    s.write("msg", message(kData, sig->sign_time()));
    s.write("sig", sig->sign().bytes());
    // pkeyutl is given the digest, not the message, so the hash is computed first; digest:sha256
    // tells it which hash the signature must name.
    ASSERT_TRUE(s.run("openssl dgst -sha256 -binary -out " + s.path("digest") + " " + s.path("msg")));
    auto ok = s.run("openssl pkeyutl -verify -pubin -inkey " + s.path("pub.pem") + " -in " + s.path("digest") +
                    " -sigfile " + s.path("sig") + " -pkeyopt digest:sha256");
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->find("Signature Verified Successfully"), std::string::npos);
    // The same signature does not cover the data with another time.
    s.write("msg2", message(kData, sig->sign_time() + 1));
    // Only the time moved, by one microsecond, yet the digest differs and openssl has to exit with
    // a failure.
    ASSERT_TRUE(s.run("openssl dgst -sha256 -binary -out " + s.path("digest2") + " " + s.path("msg2")));
    EXPECT_FALSE(s.run("openssl pkeyutl -verify -pubin -inkey " + s.path("pub.pem") + " -in " + s.path("digest2") +
                       " -sigfile " + s.path("sig") + " -pkeyopt digest:sha256"));
  }
}

// python-ecdsa verifies our secp256k1 signature over data || time, finds s in the
// lower half of the order, and reproduces the RFC 6979 signature from the secret.
TEST(CryptoSignature, Secp256k1SignaturesAreLowSRfc6979AndVerifyElsewhere) {
  if (!have_python_module("ecdsa")) GTEST_SKIP() << "python3-ecdsa missing";
  const PrivateKey k = PrivateKey::generate_secp256k1();
  // Both encoded forms start with a type byte, which subspan(1) removes below; the script wants
  // the raw point and the raw scalar.
  const Bytes secret_form = encode(k);
  const Bytes pub_form = encode(k.public_key());
  Scratch s;
  // The arguments are the public point, the secret, the message file and the signature. The script
  // signs again with the RFC 6979 nonce and takes min(s2, n - s2), because the library may return
  // the upper of the two valid s values while ours must be the lower one. A failed assert ends the
  // script before it prints ok.
  const std::string py =
      "import sys,hashlib,ecdsa\n"
      "from ecdsa.util import sigdecode_string, sigencode_string\n"
      "c=ecdsa.SECP256k1; n=c.order\n"
      "vk=ecdsa.VerifyingKey.from_string(bytes.fromhex(sys.argv[1]),curve=c)\n"
      "sk=ecdsa.SigningKey.from_string(bytes.fromhex(sys.argv[2]),curve=c)\n"
      "msg=open(sys.argv[3],'rb').read(); sig=bytes.fromhex(sys.argv[4])\n"
      "assert vk.verify(sig,msg,hashfunc=hashlib.sha256,sigdecode=sigdecode_string)\n"
      "r,s=sigdecode_string(sig,n); assert s<=n//2, 'high s'\n"
      "r2,s2=sigdecode_string(sk.sign_deterministic(msg,hashfunc=hashlib.sha256,sigencode=sigencode_string),n)\n"
      "s2=min(s2,n-s2); assert (r,s)==(r2,s2), 'not rfc6979'\n"
      "print('ok')\n";
  s.write("check.py", std::span(reinterpret_cast<const uint8_t*>(py.data()), py.size()));
  // A tiny time, a real one and the largest u64 exercise the whole width of the eight time bytes.
  for (uint64_t t : {uint64_t(1), base::time::node_time_now(), UINT64_MAX}) {
    auto sig = k.sign_at(kData, SignatureSource::RefIndex(0), t);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->sign().kind(), SignatureBytes::Kind::Ecc);
    EXPECT_TRUE(k.public_key().verify(kData, *sig));
    s.write("msg", message(kData, t));
    auto out = s.run(std::string(QUIL_PYTHON) + " " + s.path("check.py") + " " + hex(std::span(pub_form).subspan(1)) +
                     " " + hex(std::span(secret_form).subspan(1)) + " " + s.path("msg") + " " + hex(sig->sign().bytes()));
    ASSERT_TRUE(out) << hex(sig->sign().bytes());
    EXPECT_EQ(squash(*out), "ok");
  }
}

// The time is bound to the signature in both directions: signing later changes the bytes, and
// editing the time in a finished record makes it fail.
TEST(CryptoSignature, TimeIsPartOfTheSignedMessage) {
  for (const PrivateKey& k : {PrivateKey::generate_secp256k1(), fixture_rsa(1024)}) {
    SCOPED_TRACE(k.debug_string());
    // With the clock held still, a and a2 get the same time and can be compared for equality; on
    // the real clock they could differ.
    base::ScopedManualClock clock;
    auto a = k.sign(kData, SignatureSource::RefIndex(0));
    auto a2 = k.sign(kData, SignatureSource::RefIndex(0));
    clock->advance(std::chrono::microseconds(1));
    auto b = k.sign(kData, SignatureSource::RefIndex(0));
    ASSERT_TRUE(a && a2 && b);
    // The clock has already been advanced for b, so the step is taken off again to get the time at
    // which a was signed.
    EXPECT_EQ(a->sign_time(), base::time::system_time_to_node_time(clock->wall_now() - std::chrono::microseconds(1)));
    EXPECT_EQ(b->sign_time(), a->sign_time() + 1);
    // Deterministic for a fixed time (RFC 6979, PKCS#1 v1.5), different once it moved.
    EXPECT_EQ(*a, *a2);
    EXPECT_NE(a->sign(), b->sign());
    EXPECT_TRUE(k.public_key().verify(kData, *b));

    Bytes changed = kData;
    changed[3] ^= 1;
    EXPECT_FALSE(k.public_key().verify(changed, *a));
    // The signature bytes stay as they were and only the stored time grows by one, so verify
    // hashes another message.
    const Signature moved(a->sign_source(), a->sign_key_index(), a->sign_time() + 1, a->sign());
    EXPECT_FALSE(k.public_key().verify(kData, moved));
  }
}

// Verification never fails with an error: any mismatch is false.
TEST(CryptoSignature, MismatchedKindsAndKeysVerifyFalse) {
  const PrivateKey ecc = PrivateKey::generate_secp256k1();
  const PrivateKey rsa = fixture_rsa(1024);
  const PrivateKey rsa2048 = fixture_rsa(2048);
  auto ecc_sig = ecc.sign(kData, SignatureSource::RefIndex(0));
  auto rsa_sig = rsa.sign(kData, SignatureSource::RefIndex(0));
  ASSERT_TRUE(ecc_sig && rsa_sig);

  EXPECT_FALSE(rsa.public_key().verify(kData, *ecc_sig));
  // The 128-byte signature is half as long as the 2048-bit modulus, and that mismatch too must
  // come out as false.
  EXPECT_FALSE(rsa2048.public_key().verify(kData, *rsa_sig));
  EXPECT_FALSE(PrivateKey::generate_secp256k1().public_key().verify(kData, *ecc_sig));
  EXPECT_FALSE(PublicKey().verify(kData, *rsa_sig));
  {
    ScopedCapture cap;
    // An RSA signature is not 64 bytes long, so it fails while being parsed; the caller just sees
    // false, and the reason goes to the log once.
    EXPECT_FALSE(ecc.public_key().verify(kData, *rsa_sig));
    EXPECT_EQ(cap.capture().count("parse secp256k1 signature error: ", Level::Error), 1u);
  }
  // r = 0 cannot be parsed as a signature either; r above the order neither.
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
    ScopedCapture cap;
    // make accepts these 64 bytes, so the refusal has to come from verify. With the 0xFF fill both
    // halves exceed the order, whose sixteenth byte is 0xFE.
    const Signature bad(SignatureSource::RefIndex(0), 0, ecc_sig->sign_time(),
                        *SignatureBytes::make(SignatureBytes::Kind::Ecc, Bytes(64, fill)));
    EXPECT_FALSE(ecc.public_key().verify(kData, bad));
  }
  // A peer's high-s form of the same signature is still a valid ECDSA signature.
  auto rs = Bytes(ecc_sig->sign().bytes().begin(), ecc_sig->sign().bytes().end());
  // The order of the secp256k1 group, big-endian. If (r, s) is valid then (r, n - s) is valid too.
  static const uint8_t n[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  int borrow = 0;
  // Computes n - s in place from the last byte up; s is the second half of rs, hence the offset of
  // 32. If s ends in 0x50, then 0x41 - 0x50 = -15, so 241 is stored and 1 is borrowed from the
  // next byte.
  for (int i = 31; i >= 0; --i) {
    int d = int(n[i]) - int(rs[32 + size_t(i)]) - borrow;
    borrow = d < 0;
    rs[32 + size_t(i)] = uint8_t(d + (borrow ? 256 : 0));
  }
  const Signature high(SignatureSource::RefIndex(0), 0, ecc_sig->sign_time(),
                       *SignatureBytes::make(SignatureBytes::Kind::Ecc, rs));
  EXPECT_TRUE(ecc.public_key().verify(kData, high));
}

// The control byte keeps the source kind in its low two bits (0 ref index, 1 object, 2 key) and
// the key index in the six bits above, which is why 63 is the largest index tried.
TEST(CryptoSignature, ControlByteCarriesSourceKindAndKeyIndex) {
  const SignatureBytes zero = SignatureBytes::zero_rsa1024();
  objects::ObjectLink link;
  link.obj_id = objects::ObjectId(objects::ObjectId::Bytes{7});
  const PublicKey key = PrivateKey::generate_secp256k1().public_key();
  struct Case {
    const char* name;
    Signature sig;
    Bytes head;  // control byte and source bytes
    // Kept apart from the index given to the constructor, because a key source does not carry it:
    // 5 goes in and 0 comes back.
    uint8_t decoded_index;
  };
  Bytes link_bytes = encode(link);
  Bytes key_bytes = encode(PublicKeyValue::Single(key));
  // 5 << 2 is 0x14, and the object kind adds 1.
  Bytes obj_head = {0x15};
  obj_head.insert(obj_head.end(), link_bytes.begin(), link_bytes.end());
  Bytes key_head = {0x02};
  key_head.insert(key_head.end(), key_bytes.begin(), key_bytes.end());
  // Index 5 with a ref index gives 5 << 2 = 0x14, and index 63 gives 63 << 2 = 0xFC. In both the
  // next byte is the ref index itself.
  const std::vector<Case> cases = {
      {"ref index 3, key index 5", Signature(SignatureSource::RefIndex(3), 5, 42, zero), {0x14, 0x03}, 5},
      {"object, key index 5", Signature(SignatureSource::Object(link), 5, 42, zero), obj_head, 5},
      {"key, key index 5", Signature(SignatureSource::Key(PublicKeyValue::Single(key)), 5, 42, zero), key_head, 0},
      {"key index 63", Signature(SignatureSource::RefIndex(0), 63, 42, zero), {0xFC, 0x00}, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes form = encode(c.sig);
    // After the head come 8 time bytes, 1 type byte and the 128 bytes of an RSA-1024 signature.
    ASSERT_EQ(form.size(), c.head.size() + 8 + 1 + 128);
    EXPECT_EQ(Bytes(form.begin(), form.begin() + ptrdiff_t(c.head.size())), c.head);
    // The time 42 is 0x2a in the last of its eight bytes; the closing 00 is the RSA-1024 type
    // code.
    EXPECT_EQ(hex(std::span(form).subspan(c.head.size(), 9)), "000000000000002a00");
    auto back = Signature::raw_decode(form);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->first.sign_key_index(), c.decoded_index);
    EXPECT_EQ(back->first.sign_source(), c.sig.sign_source());
    EXPECT_EQ(back->first.sign_time(), 42u);
    EXPECT_EQ(back->first.sign(), zero);
    EXPECT_TRUE(back->second.empty());
  }

  // A peer's key-sourced signature with index bits set in its control byte decodes
  // to index 0 and re-encodes stably as the canonical form.
  Bytes odd = encode(Signature(SignatureSource::Key(PublicKeyValue::Single(key)), 0, 42, zero));
  // 0x16 is 5 << 2 | 2: a key source with index 5, a form our encoder does not write.
  odd[0] = 0x16;
  auto back = Signature::raw_decode(odd);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->first.sign_key_index(), 0);
  Bytes again = encode(back->first);
  EXPECT_EQ(again[0], 0x02);
  auto twice = Signature::raw_decode(again);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->first, back->first);
}

TEST(CryptoSignature, DefaultRecordAndSignedRecordsRoundTrip) {
  // The default record takes its time from the clock, so the clock must stand still for the
  // comparison with node_time_now below.
  base::ScopedManualClock clock;
  const Signature d = Signature::default_value();
  Bytes form = encode(d);
  // 1 control byte, 1 ref index, 8 time bytes, 1 type byte and 128 signature bytes make 139.
  ASSERT_EQ(form.size(), 139u);
  EXPECT_EQ(form[0], 0);
  EXPECT_EQ(form[1], 0);
  EXPECT_EQ(Bytes(form.begin() + 2, form.begin() + 10), Bytes(message({}, base::time::node_time_now())));
  EXPECT_EQ(form[10], 0);
  EXPECT_TRUE(std::all_of(form.begin() + 11, form.end(), [](uint8_t b) { return b == 0; }));

  for (const PrivateKey& k : {PrivateKey::generate_secp256k1(), fixture_rsa(2048), fixture_rsa(3072)}) {
    auto sig = k.sign(kData, SignatureSource::Key(PublicKeyValue::Single(k.public_key())));
    ASSERT_TRUE(sig);
    Bytes f = encode(*sig);
    // One foreign byte at the end must be left over, which shows that each kind reads exactly its
    // own length.
    f.push_back(0x99);
    auto back = Signature::raw_decode(f);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, *sig);
    ASSERT_EQ(back->second.size(), 1u);
    // The decoded source's key verifies the decoded signature.
    EXPECT_TRUE(back->first.sign_source().key()->single()->verify(kData, back->first));
  }
}

TEST(CryptoSignature, DecodeRefusesShortAndUnknownForms) {
  // Builds a record from a given head, a zero time, the type byte and len zero bytes of signature,
  // so a case can go wrong in the type or the length alone.
  auto sig_with = [](Bytes head, uint8_t type, size_t len) {
    Bytes b = std::move(head);
    for (int i = 0; i < 8; ++i) b.push_back(0);
    b.push_back(type);
    b.resize(b.size() + len, 0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    ErrorCode code;
    std::string msg;
  };
  // The cases follow the order of reading: control byte, source, time, type, signature. Each input
  // is good up to the field it tests, so the error belongs to that field. Each short signature
  // lacks exactly one byte, such as 127 of 128.
  const std::vector<Case> cases = {
      {"empty", {}, ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"ref index missing", {0x00}, ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"source kind 3", {0x03, 0, 0}, ErrorCode::Unknown, "invalid signature type"},
      {"time short", {0x00, 0x00, 1, 2, 3, 4, 5, 6, 7}, ErrorCode::OutOfLimit, "not enough buffer for u64"},
      {"type byte missing", {0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"type 3", sig_with({0, 0}, 3, 128), ErrorCode::NotMatch, "Invalid Signature KeyType:3"},
      {"type 4", sig_with({0, 0}, 4, 128), ErrorCode::NotMatch, "Invalid Signature KeyType:4"},
      {"type 6", sig_with({0, 0}, 6, 128), ErrorCode::NotMatch, "Invalid Signature KeyType:6"},
      {"rsa1024 short", sig_with({0, 0}, 0, 127), ErrorCode::OutOfLimit, "not enough buffer for rsa1024 signature"},
      {"rsa2048 short", sig_with({0, 0}, 1, 255), ErrorCode::OutOfLimit, "not enough buffer for rsa2048 signature"},
      {"rsa3072 short", sig_with({0, 0}, 2, 383), ErrorCode::OutOfLimit, "not enough buffer for rsa3072 signature"},
      {"ecc short", sig_with({0, 0}, 5, 63), ErrorCode::OutOfLimit, "not enough buffer for secp256k1 signature"},
      {"key source kind 2", sig_with({0x02, 0x02}, 5, 64), ErrorCode::InvalidData, "public key type invalid"},
  };
  for (const auto& c : cases) {
    auto r = Signature::raw_decode(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().msg(), c.msg) << c.name;
  }
  // A key source naming a 512-bit RSA key is refused when read.
  Bytes der512 = read_fixture("crypto_rsa512_pub.der");
  // Control byte for a key source, then the code for a single key, then the RSA-1024 type code.
  Bytes head = {0x02, 0x00, 0x00};
  head.insert(head.end(), der512.begin(), der512.end());
  // Zeros fill the key field to its full length, so the decoder cannot fail for lack of bytes and
  // has to refuse the key for its size.
  head.resize(3 + kRsa1024FieldLen, 0);
  auto r = Signature::raw_decode(sig_with(head, 0, 128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
}

TEST(CryptoSignature, UnmeasurableKeySourceWritesNothing) {
  // A 512-bit key can be built in code but has no field form, so the failure first shows when the
  // record is measured.
  auto small = PublicKey::rsa_from_der(read_fixture("crypto_rsa512_pub.der"));
  ASSERT_TRUE(small);
  const Signature s(SignatureSource::Key(PublicKeyValue::Single(*small)), 0, 1, SignatureBytes::zero_rsa1024());
  auto m = s.raw_measure();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), ErrorCode::InvalidParam);
  // 400 bytes are more than enough for a record with a small RSA key, so the refusal cannot be for
  // lack of room; the fill shows that not even the control byte was written.
  Bytes buf(400, 0xEE);
  EXPECT_FALSE(s.raw_encode(buf));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
  // A short buffer for a good record: OutOfLimit with both sizes, nothing written.
  const Signature good(SignatureSource::RefIndex(1), 0, 1, SignatureBytes::zero_rsa1024());
  // One byte less than the 139 this record needs.
  Bytes shortbuf(138, 0xEE);
  ScopedCapture cap;
  auto e = good.raw_encode(shortbuf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode Signature buf, except=139, got=138");
  EXPECT_EQ(cap.capture().count("not enough buffer for encode Signature buf", Level::Error), 1u);
  EXPECT_TRUE(std::all_of(shortbuf.begin(), shortbuf.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST(CryptoSigner, SignsWithItsPrivateKeyAndVerifiersAnswerYesOrNo) {
  const PrivateKey k = PrivateKey::generate_secp256k1();
  const PrivateKey other = fixture_rsa(1024);
  // The signer keeps the two keys as they are given and does not check that they belong together,
  // as the mismatched pair below shows.
  const Signer signer(k.public_key(), k);
  base::ScopedManualClock clock;
  auto a = signer.sign(kData, SignatureSource::RefIndex(0));
  clock->advance(std::chrono::milliseconds(3));
  auto b = signer.sign(kData, SignatureSource::RefIndex(0));
  ASSERT_TRUE(a && b);
  // Signing times count microseconds, so 3 ms is a difference of 3000.
  EXPECT_EQ(b->sign_time() - a->sign_time(), 3000u);
  EXPECT_EQ(a->sign_source(), SignatureSource::RefIndex(0));
  const Verifier good(signer.public_key());
  EXPECT_TRUE(good.verify(kData, *a));
  EXPECT_TRUE(good.verify(kData, *b));
  EXPECT_FALSE(Verifier(other.public_key()).verify(kData, *a));

  // A mismatched pair signs with its private key; its own public key does not verify.
  const Signer mismatched(other.public_key(), k);
  auto m = mismatched.sign(kData, SignatureSource::RefIndex(0));
  ASSERT_TRUE(m);
  EXPECT_FALSE(Verifier(mismatched.public_key()).verify(kData, *m));
  // The signature itself is sound: it verifies under the public key that belongs to the private
  // key that made it.
  EXPECT_TRUE(good.verify(kData, *m));
}

}  // namespace

}  // namespace crypto_signature_test
