/*
 * Checks the byte forms, text forms and encryption of RSA and secp256k1 keys, singly and in
 * threshold lists. Most tests build a key from a fixture or a generator, encode it, compare sizes
 * and leading bytes, then decode it and compare the result. Where openssl or python3-ecdsa is
 * present, the bytes also go through a Scratch directory to that tool, so that both directions are
 * not judged by the same code. Refusals are written as DecodeCase tables: a ScopedCapture opens
 * before the call, and expect_failure then compares code, message and logging. Exact message texts
 * are part of what is held fixed here.
 */
#include <gtest/gtest.h>

#include "crypto_test_tools.h"
#include "quil_base/codec/collections.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/log/log.h"

namespace crypto_key_test {

namespace {

using namespace quil_base;
using namespace quil_base::crypto;
using namespace crypto_test;
using log::Level;
using log::ScopedCapture;

// One row per RSA size. The total counts the type byte, the DER and the zero padding, so 1024 bits
// gives 1 + 140 + 22 = 163.
struct RsaForm {
  int bits;
  uint8_t code;
  size_t total;
  size_t der_len;
};
// The DER length is header, modulus and exponent. For 2048 bits that is 4 bytes of SEQUENCE
// header, 5 of INTEGER header with its sign byte, 256 of modulus and 5 of exponent, 270 in total.
constexpr RsaForm kForms[] = {{1024, 0, 163, 140}, {2048, 1, 295, 270}, {3072, 2, 423, 398}};

// The public form of each size: type code, the bare RSAPublicKey DER, zero padding to
// the fixed field; openssl reads the DER back and finds the same modulus.
TEST(CryptoPublicKey, RsaFormsHoldTheBareDerAndZeroPadding) {
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.bits);
    const PrivateKey priv = fixture_rsa(f.bits);
    const PublicKey& pub = priv.public_key();
    ASSERT_TRUE(pub.is_rsa());
    Bytes form = encode(pub);
    ASSERT_EQ(form.size(), f.total);
    EXPECT_EQ(form[0], f.code);
    ASSERT_EQ(pub.rsa_der().size(), f.der_len);
    EXPECT_TRUE(std::equal(pub.rsa_der().begin(), pub.rsa_der().end(), form.begin() + 1));
    // The padding starts right after the DER, at offset 1 + der_len; for 1024 bits that is bytes
    // 141 to 162. A stray byte here would give one key two different encodings.
    EXPECT_TRUE(std::all_of(form.begin() + 1 + ptrdiff_t(f.der_len), form.end(), [](uint8_t b) { return b == 0; }));
    if (f.bits == 1024) {
      // 30 81 89 | 02 81 81 00 <128 modulus bytes> | 02 03 01 00 01
      EXPECT_EQ(hex(std::span(form).subspan(1, 7)), "30818902818100");
      // Offset 135 within the DER is 3 bytes of SEQUENCE header, 4 of INTEGER header and 128 of
      // modulus, so these five bytes are the exponent 65537.
      EXPECT_EQ(hex(std::span(form).subspan(1 + 135, 5)), "0203010001");
    }
    auto back = PublicKey::raw_decode(form);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->first, pub);
    // The decoder has to consume the padding as well as the DER, otherwise a following key in a
    // list would start at the wrong byte.
    EXPECT_TRUE(back->second.empty());

    // Without openssl the loop goes on instead of skipping the test, so the checks above still run
    // for the remaining sizes.
    if (!have_openssl()) continue;
    Scratch s;
    // The file holds the DER without type byte or padding, because openssl expects the structure
    // to start at its first byte.
    s.write("field.der", std::span(form).subspan(1, f.der_len));
    auto parsed = s.run("openssl asn1parse -inform DER -in " + s.path("field.der"));
    ASSERT_TRUE(parsed);
    EXPECT_NE(parsed->find("INTEGER           :010001"), std::string::npos) << *parsed;
    auto ours = s.run("openssl rsa -RSAPublicKey_in -inform DER -in " + s.path("field.der") + " -noout -modulus");
    // The fixture's own private key file supplies the expected modulus, so the comparison does not
    // depend on our encoder.
    s.write("priv.der", read_fixture("crypto_rsa" + std::to_string(f.bits) + ".der"));
    auto theirs = s.run("openssl rsa -inform DER -in " + s.path("priv.der") + " -noout -modulus");
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(*ours, *theirs);
  }
}

// A generated key is checked by openssl (primes, CRT values, version 0) from our
// private-key form, and its public form has the size of its bit count.
TEST(CryptoPrivateKey, GeneratedRsaKeyIsAValidPkcs1Key) {
  auto priv = PrivateKey::generate_rsa(1024);
  ASSERT_TRUE(priv) << priv.error().to_string();
  EXPECT_EQ(encode(priv->public_key()).size(), 163u);
  Bytes form = encode(*priv);
  ASSERT_GE(form.size(), 3u);
  EXPECT_EQ(form[0], 0);
  // The private form is a type byte, a big-endian 16-bit DER length and the DER. A length of
  // 0x025D, for example, would be stored as 02 5D and need a form of 3 + 605 bytes.
  const size_t len = (size_t(form[1]) << 8) | form[2];
  ASSERT_EQ(form.size(), 3 + len);
  auto back = PrivateKey::raw_decode(form);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first.public_key(), priv->public_key());

  // The skip comes after the in-process checks, so a machine without openssl still tests the round
  // trip.
  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  Scratch s;
  s.write("k.der", std::span(form).subspan(3));
  auto check = s.run("openssl rsa -inform DER -in " + s.path("k.der") + " -check -noout");
  ASSERT_TRUE(check);
  EXPECT_NE(check->find("RSA key ok"), std::string::npos);
  auto parsed = s.run("openssl asn1parse -inform DER -in " + s.path("k.der"));
  ASSERT_TRUE(parsed);
  size_t ints = 0;
  // Each hit moves p to its start, and the loop's ++p steps past it so that the next search cannot
  // find the same one again.
  for (size_t p = 0; (p = parsed->find("prim: INTEGER", p)) != std::string::npos; ++p) ++ints;
  EXPECT_EQ(ints, 9u);  // version, n, e, d, p, q, dp, dq, qinv
  // The newline in the pattern ties the match to an integer that is just 00, the version; a longer
  // value that begins with 00 would not match.
  EXPECT_NE(parsed->find("INTEGER           :00\n"), std::string::npos);
  EXPECT_NE(parsed->find("INTEGER           :010001"), std::string::npos);
}

// The refused values lie below, just beside and above the accepted range: 1023 shows that a near
// miss is not rounded up to 1024. Each refusal has to leave exactly one error line in the log.
TEST(CryptoPrivateKey, RsaBitCountsOutsideTheThreeSizesAreRefusedBeforeAnyWork) {
  for (uint32_t bits : {512u, 1023u, 4096u}) {
    ScopedCapture cap;
    auto r = PrivateKey::generate_rsa(bits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::UnSupport);
    EXPECT_EQ(r.error().msg(), "unsupport rsa key bits: " + std::to_string(bits));
    EXPECT_EQ(cap.capture().count("unsupport rsa key bits", Level::Error), 1u);
  }
  EXPECT_TRUE(PrivateKey::check_rsa_bits(3072));
}

// The secp256k1 public key is secret·G: python-ecdsa computes it independently.
TEST(CryptoPublicKey, Secp256k1FormAndDerivationMatchAnIndependentCurve) {
  const PrivateKey priv = PrivateKey::generate_secp256k1();
  Bytes pub = encode(priv.public_key());
  // One type byte and a 33-byte compressed point. The point's first byte is 2 or 3 depending on
  // whether y is even or odd, so both values are accepted for a random key.
  ASSERT_EQ(pub.size(), 34u);
  EXPECT_EQ(pub[0], 10);
  EXPECT_TRUE(pub[1] == 2 || pub[1] == 3);
  Bytes sec = encode(priv);
  // One type byte and the 32-byte secret. The public key is not stored, so the decoder has to
  // derive it again, which the comparison of public keys below checks.
  ASSERT_EQ(sec.size(), 33u);
  EXPECT_EQ(sec[0], 5);
  auto back = PrivateKey::raw_decode(sec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, priv);
  EXPECT_EQ(back->first.public_key(), priv.public_key());

  if (!have_python_module("ecdsa")) GTEST_SKIP() << "python3-ecdsa missing";
  Scratch s;
  auto out = s.run(std::string(QUIL_PYTHON) +
                   " -c 'import sys,ecdsa; k=ecdsa.SigningKey.from_string(bytes.fromhex(sys.argv[1]),"
                   "curve=ecdsa.SECP256k1); print(k.get_verifying_key().to_string(\"compressed\").hex())' " +
                   hex(std::span(sec).subspan(1)));
  ASSERT_TRUE(out);
  // Both sides are the compressed point in hex. Our type byte is cut off first, and the tool's
  // output goes through squash because print ends it with a newline.
  EXPECT_EQ(squash(*out), hex(std::span(pub).subspan(1)));
}

// One refused input and the error expected for it. The rows are shared by the public key, private
// key and key value decoders.
struct DecodeCase {
  const char* name;
  Bytes input;
  ErrorCode code;
  std::string msg;  // the whole message, or a prefix when it ends in '*'
  // Works in both directions: true needs the message among the captured error lines, false needs
  // it to be absent.
  bool logged;
};

// The capture has to be opened before the decode call and still be alive here, or the log line is
// missed. EXPECT is used throughout, so one wrong property does not hide the others, and the case
// name marks the row.
void expect_failure(const DecodeCase& c, const Error& e, ScopedCapture& cap) {
  EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.to_string();
  // The star itself is dropped from the comparison: "rsa error: *" compares the first 11
  // characters and leaves the library's own wording after them open.
  if (!c.msg.empty() && c.msg.back() == '*')
    EXPECT_EQ(e.msg().substr(0, c.msg.size() - 1), c.msg.substr(0, c.msg.size() - 1)) << c.name;
  else
    EXPECT_EQ(e.msg(), c.msg) << c.name;
  // The search uses the actual message rather than the expected one, so prefix rows are also
  // checked for the full text in the log.
  EXPECT_EQ(cap.capture().count(e.msg(), Level::Error) > 0, c.logged) << c.name;
}

// Builds a type byte, the body and zeros up to the field size. A body longer than the field is
// kept whole: 31 bytes with field 0 give 32 bytes, and an empty body with field 300 gives 301.
Bytes with_code(uint8_t code, std::span<const uint8_t> body, size_t field = 0) {
  Bytes b(1 + std::max(body.size(), field), 0);
  b[0] = code;
  std::copy(body.begin(), body.end(), b.begin() + 1);
  return b;
}

TEST(CryptoPublicKey, DecodeRefusesShortWrongAndMismatchedForms) {
  const Bytes der512 = read_fixture("crypto_rsa512_pub.der");
  // A 512-bit RSAPublicKey takes 2 + 3 + 64 + 5 bytes: SEQUENCE header, INTEGER header with sign
  // byte, modulus and exponent.
  ASSERT_EQ(der512.size(), 74u);
  const PrivateKey k2048 = fixture_rsa(2048);
  const Bytes der2048(k2048.public_key().rsa_der().begin(), k2048.public_key().rsa_der().end());
  Bytes secp = encode(PrivateKey::generate_secp256k1().public_key());
  Bytes off_curve(34, 0);
  off_curve[0] = 10;
  off_curve[1] = 2;
  off_curve[33] = 5;  // x = 5 is not on the curve
  // The size is exactly right for code 0, so the length check passes and the failure comes from
  // parsing: 0xAB is not the 0x30 that opens a DER sequence.
  Bytes garbage(163, 0xAB);
  garbage[0] = 0;

  // The short rows are judged by the full padded form for their code, not by the DER inside. The
  // two modulus rows carry well-formed keys of the wrong size for their code, and the number in
  // the message is the modulus length in bytes: 512 / 8 = 64 and 2048 / 8 = 256.
  const std::vector<DecodeCase> cases = {
      {"empty", {}, ErrorCode::OutOfLimit, "not enough buffer for decode PublicKey, min bytes=1, got=0", true},
      {"rsa1024 one byte short", Bytes(162, 0), ErrorCode::OutOfLimit,
       "not enough buffer for decode rsa PublicKey, except=163, got=162", true},
      {"rsa3072 short", with_code(2, {}, 300), ErrorCode::OutOfLimit,
       "not enough buffer for decode rsa PublicKey, except=423, got=301", true},
      {"secp256k1 33 bytes", Bytes(secp.begin(), secp.end() - 1), ErrorCode::OutOfLimit,
       "not enough buffer for decode secp256k1 PublicKey, except=34, got=33", true},
      {"secp256k1 off the curve", off_curve, ErrorCode::InvalidFormat, "parse secp256k1 public key error: *", true},
      {"unknown type code", Bytes{7, 1, 2, 3}, ErrorCode::InvalidData, "invalid public key type code 7", false},
      {"not DER", garbage, ErrorCode::RsaError, "rsa error: *", false},
      // A 512-bit key fits the 1024-bit field but could never be measured again.
      {"512-bit modulus under code 0", with_code(0, der512, kRsa1024FieldLen), ErrorCode::InvalidParam,
       "invalid rsa public key length! 64", true},
      {"2048-bit modulus under code 2", with_code(2, der2048, kRsa3072FieldLen), ErrorCode::InvalidParam,
       "invalid rsa public key length! 256", true},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps an error logged by an earlier row from counting for this
    // one.
    ScopedCapture cap;
    auto r = PublicKey::raw_decode(c.input);
    ASSERT_FALSE(r) << c.name;
    expect_failure(c, r.error(), cap);
  }
  // The same key under its own code decodes.
  EXPECT_TRUE(PublicKey::raw_decode(with_code(1, der2048, kRsa2048FieldLen)));
}

// A key that does not fit its size table, made in code, measures and encodes to errors,
// never to a crash.
TEST(CryptoPublicKey, UnmeasurableKeysFailToEncode) {
  // Building from DER accepts this size although raw_decode refuses it, so such a key can exist in
  // memory and the encoder has to cope with it.
  auto small = PublicKey::rsa_from_der(read_fixture("crypto_rsa512_pub.der"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->rsa_modulus_len(), 64u);
  // The two keys fail for different reasons: one is RSA with a modulus outside the table, the
  // other is default-made and holds no key, for which is_rsa is false.
  for (const PublicKey& k : {*small, PublicKey()}) {
    ScopedCapture cap;
    auto m = k.raw_measure();
    ASSERT_FALSE(m);
    // 500 bytes exceed the largest public form, 423, so the failure cannot come from lack of room.
    // The 0xEE fill shows whether anything was written before the error.
    Bytes buf(500, 0xEE);
    auto e = k.raw_encode(buf);
    ASSERT_FALSE(e);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
    if (k.is_rsa()) {
      EXPECT_EQ(m.error().code(), ErrorCode::InvalidParam);
      EXPECT_EQ(m.error().msg(), "invalid rsa public key length! 64");
    } else {
      EXPECT_EQ(m.error().code(), ErrorCode::InvalidFormat);
      EXPECT_EQ(m.error().msg(), "invalid publicKey!");
    }
  }
  // A short buffer for a good key is an error and nothing is written.
  const PublicKey good = PrivateKey::generate_secp256k1().public_key();
  // One byte less than the 34 the key needs. The message has to name both numbers, but its wording
  // is left open.
  Bytes buf(33, 0xEE);
  auto e = good.raw_encode(buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ErrorCode::OutOfLimit);
  EXPECT_NE(e.error().msg().find("34"), std::string::npos);
  EXPECT_NE(e.error().msg().find("33"), std::string::npos);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST(CryptoPrivateKey, DecodeRefusesShortAndInvalidForms) {
  // The rows move the failure one step further each time. {0, 1} holds half of the 16-bit length,
  // {0, 0, 5, 0x30, 3} declares five bytes but carries two, and {0, 0, 3, 0x30, 1, 0} has a
  // matching length and so reaches the DER parser. For secp256k1 a valid secret lies between 1 and
  // the group order minus 1, so 32 zero bytes and 32 bytes of 0xFF are refused although their
  // length fits.
  const std::vector<DecodeCase> cases = {
      {"empty", {}, ErrorCode::OutOfLimit, "not enough buffer for PrivateKey", false},
      {"rsa without length", Bytes{0, 1}, ErrorCode::OutOfLimit, "not enough buffer for u16", false},
      {"rsa length past the end", Bytes{0, 0, 5, 0x30, 3}, ErrorCode::OutOfLimit, "not enough buffer for rsa privateKey",
       false},
      {"rsa not DER", Bytes{0, 0, 3, 0x30, 1, 0}, ErrorCode::RsaError, "rsa error: *", false},
      {"secp256k1 short", with_code(5, Bytes(31, 1)), ErrorCode::OutOfLimit, "not enough buffer for secp256k1 privateKey",
       false},
      {"secp256k1 zero", with_code(5, Bytes(32, 0)), ErrorCode::InvalidFormat, "parse secp256k1 private key error: *",
       true},
      {"secp256k1 above the order", with_code(5, Bytes(32, 0xFF)), ErrorCode::InvalidFormat,
       "parse secp256k1 private key error: *", true},
      {"unknown type code", Bytes{7}, ErrorCode::InvalidData, "invalid private key type code 7", false},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = PrivateKey::raw_decode(c.input);
    ASSERT_FALSE(r) << c.name;
    expect_failure(c, r.error(), cap);
  }
  // The rest of the input starts after the declared DER length.
  const PrivateKey k = fixture_rsa(1024);
  Bytes form = encode(k);
  form.push_back(0x77);
  auto r = PrivateKey::raw_decode(form);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0], 0x77);
}

TEST(CryptoPublicKeyValue, SingleAndMultiKeyForms) {
  const PublicKey a = fixture_rsa(1024).public_key();
  const PublicKey b = PrivateKey::generate_rsa(1024)->public_key();
  const PublicKey c = PrivateKey::generate_secp256k1().public_key();

  // Both keys are RSA of the same size but different values, so swapped keys would show up in the
  // check of keys[1] below.
  const auto mn = PublicKeyValue::MN(MNPublicKey{2, {a, b}});
  Bytes form = encode(mn);
  ASSERT_EQ(form.size(), 329u);  // kind, threshold, count, 2 x 163
  EXPECT_EQ(form[0], 1);
  EXPECT_EQ(form[1], 2);
  EXPECT_EQ(form[2], 2);
  auto back = PublicKeyValue::raw_decode(form);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, mn);
  ASSERT_TRUE(back->first.mn());
  EXPECT_EQ(back->first.mn()->keys[1], b);

  const auto single = PublicKeyValue::Single(c);
  Bytes sform = encode(single);
  // One kind byte and the 34-byte key form. A single key has neither threshold nor count.
  ASSERT_EQ(sform.size(), 35u);
  EXPECT_EQ(sform[0], 0);
  auto sback = PublicKeyValue::raw_decode(sform);
  ASSERT_TRUE(sback);
  EXPECT_EQ(sback->first, single);
  // The bare multi-key form has no kind byte.
  EXPECT_EQ(encode(*mn.mn()), Bytes(form.begin() + 1, form.end()));

  // One byte less than the 329 measured above.
  Bytes buf(328);
  auto short_enc = mn.raw_encode(buf);
  ASSERT_FALSE(short_enc);
  EXPECT_EQ(short_enc.error().msg(), "[raw_encode] not enough buffer for publick_key_value");
  // A multi-key holding a key that cannot be measured cannot be measured either.
  auto small = PublicKey::rsa_from_der(read_fixture("crypto_rsa512_pub.der"));
  // The first key is good and the second is not, so the measure has to pass on a failure found
  // part way through the list.
  EXPECT_FALSE(PublicKeyValue::MN(MNPublicKey{1, {c, *small}}).raw_measure());

  // After kind 1 and threshold 1 the count begins with 0x80, unlike the plain byte 2 in the form
  // above. It has to end as an overflow error, not as a huge list.
  Bytes huge_count = {1, 1, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Declares three keys but carries one, the 34 bytes of sform after its kind byte. The first key
  // decodes and the second finds no input, hence got=0 in the message.
  Bytes count_past_input = {1, 1, 3};
  count_past_input.insert(count_past_input.end(), sform.begin() + 1, sform.end());
  const std::vector<DecodeCase> cases = {
      {"empty", {}, ErrorCode::OutOfLimit, "not enough buffer for u8", false},
      {"kind 2", Bytes{2, 0}, ErrorCode::InvalidData, "public key type invalid", false},
      {"multi-key without threshold", Bytes{1}, ErrorCode::OutOfLimit, "not enough buffer for u8", false},
      {"multi-key without count", Bytes{1, 1}, ErrorCode::OutOfLimit, "not enough buffer for vec", false},
      {"multi-key count overflow", huge_count, ErrorCode::OutOfLimit, "vec len overflow", false},
      {"multi-key count past the input", count_past_input, ErrorCode::OutOfLimit,
       "not enough buffer for decode PublicKey, min bytes=1, got=0", true},
  };
  for (const auto& cs : cases) {
    ScopedCapture cap;
    auto r = PublicKeyValue::raw_decode(cs.input);
    ASSERT_FALSE(r) << cs.name;
    expect_failure(cs, r.error(), cap);
  }
}

// openssl decrypts what we encrypt, and we decrypt what openssl encrypts.
TEST(CryptoRsa, EncryptionInteroperatesWithOpenssl) {
  const PrivateKey k = fixture_rsa(2048);
  // 200 bytes fit the limit of 256 - 11 = 245 for this padding. The message starts with a zero
  // byte, which would be lost if decryption stripped leading zeros, and i * 7 wraps at 256, so i =
  // 37 gives 3.
  Bytes msg(200);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
  auto ct = k.public_key().encrypt(msg);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 256u);
  auto pt = k.decrypt(*ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, msg);
  // Random padding: two encryptions differ.
  EXPECT_NE(*k.public_key().encrypt(msg), *ct);

  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  Scratch s;
  s.write("k.der", read_fixture("crypto_rsa2048.der"));
  s.write("ct", *ct);
  // The padding mode is named on the command line in both directions, since each side can only
  // read the other if the two use the same one.
  ASSERT_TRUE(s.run("openssl pkeyutl -decrypt -inkey " + s.path("k.der") + " -keyform DER -pkeyopt rsa_padding_mode:pkcs1 -in " +
                    s.path("ct") + " -out " + s.path("pt")));
  EXPECT_EQ(s.read("pt"), msg);
  s.write("msg", msg);
  ASSERT_TRUE(s.run("openssl pkeyutl -encrypt -inkey " + s.path("k.der") + " -keyform DER -pkeyopt rsa_padding_mode:pkcs1 -in " +
                    s.path("msg") + " -out " + s.path("ct2")));
  auto pt2 = k.decrypt(s.read("ct2"));
  ASSERT_TRUE(pt2);
  EXPECT_EQ(*pt2, msg);
}

TEST(CryptoRsa, EncryptionLimitsAndUnsupportedKinds) {
  const PrivateKey k = fixture_rsa(1024);
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus leaves 117 for data. This
  // is the longest message allowed, and 118 below is the first one refused.
  EXPECT_TRUE(k.public_key().encrypt(Bytes(117, 1)));
  {
    ScopedCapture cap;
    auto r = k.public_key().encrypt(Bytes(118, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
    EXPECT_EQ(r.error().msg(), "encrypt data is too long! data len=118, max len=117");
    EXPECT_EQ(cap.capture().count("encrypt data is too long!", Level::Error), 1u);
  }
  // The output has the modulus length, 128 bytes, however short the message is, so 127 is too
  // small even for 10 bytes of data.
  Bytes out(127);
  auto into = k.public_key().encrypt_into(Bytes(10, 1), out);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(into.error().msg(), "not enough buffer for public key encrypt buf: 127 < 128");
  // With spare room the call returns the length it wrote, and the byte just after the ciphertext
  // has to keep its fill.
  Bytes out2(130, 0xEE);
  auto into2 = k.public_key().encrypt_into(Bytes(10, 1), out2);
  ASSERT_TRUE(into2);
  EXPECT_EQ(*into2, 128u);
  EXPECT_EQ(out2[128], 0xEE);
  EXPECT_EQ(*k.decrypt(std::span(out2).first(128)), Bytes(10, 1));

  // A ciphertext under another key is an RsaError.
  auto other = fixture_rsa(2048).public_key().encrypt(Bytes(10, 1));
  // The 256-byte ciphertext is cut to 128, the modulus length of k, so the input has the right
  // length but the wrong content.
  auto wrong = k.decrypt(std::span(*other).first(128));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), ErrorCode::RsaError);

  // secp256k1 keys sign but do not encrypt directly, so both directions are refused with
  // NotSupport.
  const PrivateKey e = PrivateKey::generate_secp256k1();
  auto enc = e.public_key().encrypt(Bytes(10, 1));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(enc.error().msg(), "direct encyrpt with private key of secp256 not support!");
  auto dec = e.decrypt(Bytes(33, 1));
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(dec.error().msg(), "direct decyrpt with private key of secp256 not support!");
}

// Text forms of private keys name the kind and never carry key bytes.
TEST(CryptoPrivateKey, TextFormsShowNoKeyMaterial) {
  const PrivateKey e = PrivateKey::generate_secp256k1();
  const PrivateKey r = fixture_rsa(1024);
  const Bytes secret_form = encode(e);
  // The type byte is left out, since it is no secret. The search below uses the first 8 hex
  // digits, four bytes, so a shortened print of the secret is caught too.
  const std::string secret_hex = hex(std::span(secret_form).subspan(1));
  for (const std::string& text : {e.debug_string(), fmt::format("{}", e)}) {
    EXPECT_EQ(text.find(secret_hex.substr(0, 8)), std::string::npos) << text;
    EXPECT_NE(text.find("Secp256k1"), std::string::npos);
  }
  const std::string rtext = fmt::format("{}", r);
  EXPECT_EQ(rtext, "Rsa(RsaPrivateKey { bits: 1024, .. })");
  EXPECT_EQ(fmt::format("{}", AesKey::random()), "AesKey(..)");
  EXPECT_EQ(PublicKey().debug_string(), "Invalid");
  // A search with rfind from position 0 can match only at the start, so this tests the prefix and
  // leaves the key digits after it open.
  EXPECT_EQ(e.public_key().debug_string().rfind("Secp256k1(", 0), 0u);
  EXPECT_EQ(r.public_key().debug_string().rfind("Rsa(1024 bits, 30818902818100", 0), 0u);
}

}  // namespace

}  // namespace crypto_key_test
