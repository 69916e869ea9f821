// The RSA public-key field is read only in its canonical form: the RSAPublicKey DER in
// its one DER encoding, then zeros. Keys made by openssl pass byte for byte and verify
// openssl's signatures; every other form is refused, including the ones openssl would
// read but write back differently (which would change the id of the object holding
// the key).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "crypto_test_tools.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/any_named_object.h"
#include "quil_base/objects/object_impl/builder.h"
#include "quil_base/objects/standard_object.h"

namespace crypto_rsa_der_test {

namespace {

using namespace quil_base;
using namespace quil_base::crypto;
using namespace crypto_test;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes der_length(size_t n) {
  if (n < 0x80) return {uint8_t(n)};
  if (n < 0x100) return {0x81, uint8_t(n)};
  return {0x82, uint8_t(n >> 8), uint8_t(n)};
}
Bytes tlv(uint8_t tag, const Bytes& content) { return cat({{tag}, der_length(content.size()), content}); }

// The RSA form of a DER: the type code, the DER, zeros to the end of the field.
Bytes field_form(uint8_t code, size_t field_len, const Bytes& der) {
  // Sized once: g++ 12 -O2 took an insert after a one-byte list initialiser for a write
  // past that first allocation (-Warray-bounds).
  Bytes b(1 + std::max(field_len, der.size()), 0);
  b[0] = code;
  std::copy(der.begin(), der.end(), b.begin() + 1);
  return b;
}

const Bytes kData = {'c', 'a', 'n', 'o', 'n'};

Bytes message(const Bytes& data, uint64_t t) {
  Bytes m = data;
  for (int i = 7; i >= 0; --i) m.push_back(uint8_t(t >> (8 * i)));
  return m;
}

struct OpensslKey {
  std::string name;
  uint8_t code;
  size_t field_len;
  std::string priv_pem;  // file of the scratch folder
};

// Keys made by openssl (the fixtures and a fresh key with exponent 3): the public DER
// openssl writes decodes as is, encodes back to the same field, and verifies a
// signature openssl made over data || time.
TEST(CryptoRsaDer, OpensslMadeKeysDecodeByteForByteAndVerifyOpensslSignatures) {
  if (!have_openssl()) GTEST_SKIP() << "openssl missing";
  Scratch s;
  std::vector<OpensslKey> keys;
  for (auto [bits, code, field] : {std::tuple{1024, 0, kRsa1024FieldLen}, std::tuple{2048, 1, kRsa2048FieldLen},
                                   std::tuple{3072, 2, kRsa3072FieldLen}}) {
    const std::string name = "fixture" + std::to_string(bits);
    s.write(name + ".der", read_fixture("crypto_rsa" + std::to_string(bits) + ".der"));
    ASSERT_TRUE(s.run("openssl rsa -inform DER -in " + s.path(name + ".der") + " -out " + s.path(name + ".pem")));
    keys.push_back({name, uint8_t(code), field, name + ".pem"});
  }
  ASSERT_TRUE(s.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 -out " +
                    s.path("e3.pem")));
  keys.push_back({"exponent 3", 0, kRsa1024FieldLen, "e3.pem"});

  const uint64_t t = 13300000000000000ull;
  s.write("msg", message(kData, t));
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(s.run("openssl rsa -in " + s.path(k.priv_pem) + " -RSAPublicKey_out -outform DER -out " +
                      s.path("pub.der")));
    const Bytes der = s.read("pub.der");
    const Bytes form = field_form(k.code, k.field_len, der);
    auto key = PublicKey::raw_decode(form);
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_TRUE(key->second.empty());
    EXPECT_EQ(Bytes(key->first.rsa_der().begin(), key->first.rsa_der().end()), der);
    EXPECT_EQ(encode(key->first), form);

    ASSERT_TRUE(s.run("openssl dgst -sha256 -sign " + s.path(k.priv_pem) + " -out " + s.path("sig") + " " +
                      s.path("msg")));
    const Bytes raw_sig = s.read("sig");
    auto sig_bytes = SignatureBytes::make(*SignatureBytes::rsa_kind_for_len(raw_sig.size()), raw_sig);
    ASSERT_TRUE(sig_bytes) << sig_bytes.error().to_string();
    const Signature sig(SignatureSource::RefIndex(0), 0, t, std::move(*sig_bytes));
    EXPECT_TRUE(key->first.verify(kData, sig));
    Bytes other = kData;
    other[0] ^= 1;
    EXPECT_FALSE(key->first.verify(other, sig));
  }
}

struct MalformedCase {
  const char* name;
  Bytes form;                       // the whole key form, type code 0
  std::string why;                  // part of the error text
  std::optional<Bytes> openssl_der;  // when set, openssl reads these bytes (and writes them back otherwise)
};

// Every non-canonical form is refused with RsaError saying what is wrong. For the
// forms openssl does read, openssl writes the key back as other bytes: keeping such
// a form would make the key, and every id computed over it, change on re-encoding.
TEST(CryptoRsaDer, NonCanonicalAndMalformedFieldsAreRefused) {
  const PrivateKey priv = fixture_rsa(1024);
  const auto good = priv.public_key().rsa_der();
  const Bytes der(good.begin(), good.end());
  ASSERT_EQ(der.size(), 140u);
  // 30 81 89 | 02 81 81 00 <128 modulus bytes, top bit set> | 02 03 01 00 01
  const Bytes modulus(der.begin() + 7, der.begin() + 135);
  ASSERT_TRUE(modulus[0] & 0x80);
  const Bytes n = tlv(0x02, cat({{0}, modulus}));
  const Bytes e = tlv(0x02, {1, 0, 1});
  const Bytes inner = cat({n, e});
  auto form0 = [](const Bytes& d) { return field_form(0, kRsa1024FieldLen, d); };

  Bytes pad_nonzero = form0(der);
  pad_nonzero[1 + 140] = 0x01;
  Bytes last_nonzero = form0(der);
  last_nonzero.back() = 0x80;
  const Bytes long_len = cat({{0x30, 0x82, 0x00, 0x89}, inner});
  const Bytes indefinite = cat({{0x30, 0x80}, inner, {0, 0}});
  const Bytes negative = tlv(0x30, cat({tlv(0x02, modulus), e}));
  const Bytes padded_n = tlv(0x30, cat({tlv(0x02, cat({{0, 0}, modulus})), e}));
  const Bytes padded_e = tlv(0x30, cat({n, tlv(0x02, {0, 1, 0, 1})}));

  const std::vector<MalformedCase> cases = {
      {"non-zero byte right after the DER", pad_nonzero,
       "non-zero byte 0x01 after the RSAPublicKey DER at offset 140 of the 162-byte key field", std::nullopt},
      {"non-zero last byte of the field", last_nonzero, "non-zero byte 0x80 after the RSAPublicKey DER at offset 161",
       std::nullopt},
      {"sequence length in a longer form", form0(long_len), "SEQUENCE length not in its shortest form", long_len},
      {"indefinite sequence length", form0(indefinite), "SEQUENCE with indefinite length", indefinite},
      {"negative modulus", form0(negative), "modulus is negative", negative},
      {"modulus with a redundant zero byte", form0(padded_n), "modulus not in its shortest form", padded_n},
      {"exponent with a redundant zero byte", form0(padded_e), "public exponent not in its shortest form", padded_e},
      {"zero exponent", form0(tlv(0x30, cat({n, tlv(0x02, {0})}))), "public exponent is zero", std::nullopt},
      {"empty exponent", form0(tlv(0x30, cat({n, tlv(0x02, {})}))), "public exponent with no content", std::nullopt},
      {"no exponent", form0(tlv(0x30, n)), "missing public exponent", std::nullopt},
      {"a third integer", form0(tlv(0x30, cat({inner, tlv(0x02, {1})}))),
       "bytes after the public exponent inside the SEQUENCE", std::nullopt},
      {"SET instead of SEQUENCE", form0(tlv(0x31, inner)), "SEQUENCE expected, tag 0x31 found", std::nullopt},
      {"modulus as OCTET STRING", form0(tlv(0x30, cat({tlv(0x04, cat({{0}, modulus})), e}))),
       "modulus expected, tag 0x04 found", std::nullopt},
      {"sequence longer than the field", form0(cat({{0x30, 0x82, 0x01, 0x00}, inner})), "SEQUENCE longer than its input",
       std::nullopt},
      {"length of five bytes", form0(cat({{0x30, 0x85, 0, 0, 0, 0, 0x89}, inner})), "SEQUENCE length out of range",
       std::nullopt},
      {"all zeros", form0({}), "SEQUENCE expected, tag 0x00 found", std::nullopt},
  };
  const bool openssl = have_openssl();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.form.size(), 163u);
    auto r = PublicKey::raw_decode(c.form);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::RsaError);
    EXPECT_NE(r.error().msg().find(c.why), std::string::npos) << r.error().msg();
    if (!c.openssl_der || !openssl) continue;
    Scratch s;
    s.write("in.der", *c.openssl_der);
    ASSERT_TRUE(s.run("openssl rsa -RSAPublicKey_in -inform DER -in " + s.path("in.der") +
                      " -RSAPublicKey_out -outform DER -out " + s.path("out.der")))
        << "openssl no longer reads this form";
    EXPECT_NE(s.read("out.der"), *c.openssl_der);
    // Built from such bytes in code, the key takes openssl's canonical form instead.
    auto k = PublicKey::rsa_from_der(*c.openssl_der);
    ASSERT_TRUE(k) << k.error().to_string();
    EXPECT_EQ(Bytes(k->rsa_der().begin(), k->rsa_der().end()), s.read("out.der"));
  }
  // The SubjectPublicKeyInfo of a 1024-bit key fills the field exactly; it is another
  // structure and is refused too.
  if (openssl) {
    Scratch s;
    s.write("k.der", read_fixture("crypto_rsa1024.der"));
    ASSERT_TRUE(s.run("openssl rsa -inform DER -in " + s.path("k.der") + " -pubout -outform DER -out " +
                      s.path("spki.der")));
    const Bytes spki = s.read("spki.der");
    ASSERT_EQ(spki.size(), kRsa1024FieldLen);
    auto r = PublicKey::raw_decode(form0(spki));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::RsaError);
    EXPECT_NE(r.error().msg().find("modulus expected, tag 0x30 found"), std::string::npos) << r.error().msg();
  }
}

// An object holding an RSA key keeps its id through decode and encode, and a copy of
// it whose key field carries a stray byte after the DER is refused rather than read as
// an object that would encode, and hash, to something else.
TEST(CryptoRsaDer, DeviceIdIsStableAndAStrayPaddingByteIsRefused) {
  using namespace quil_base::objects;
  const PublicKey key = fixture_rsa(1024).public_key();
  auto uid = UniqueId::from_bytes_padded(hash_data(std::string("uid")).as_slice());
  const Device dev = object_impl::device_new(std::nullopt, uid, {base::Endpoint::from_str("L4tcp10.0.0.1:80").value()},
                                             {}, {}, key, Area{}, 0)
                         .build();
  const ObjectId id = dev.desc.calculate_id().value();
  const Bytes bytes = dev.encode_to_vec().value();

  auto back = AnyNamedObject::raw_decode(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->first.calculate_id().value(), id);
  EXPECT_EQ(codec::encode_to_vec(back->first).value(), bytes);

  const auto der = key.rsa_der();
  auto at = std::search(bytes.begin(), bytes.end(), der.begin(), der.end());
  ASSERT_NE(at, bytes.end());
  Bytes tampered = bytes;
  tampered[size_t(at - bytes.begin()) + der.size() + 3] = 0x5A;
  log::ScopedCapture cap;
  auto bad = Device::raw_decode(tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::RsaError);
  EXPECT_NE(bad.error().msg().find("non-zero byte 0x5a after the RSAPublicKey DER at offset 143"), std::string::npos)
      << bad.error().msg();
  EXPECT_FALSE(AnyNamedObject::raw_decode(tampered));
}

// A freshly decoded key builds its library key on the first verification; two threads
// doing that first verification at once both get the right answer.
TEST(CryptoRsaDer, FirstVerificationsFromTwoThreadsAgree) {
  const PrivateKey priv = fixture_rsa(1024);
  const Signature sig = priv.sign(kData, SignatureSource::RefIndex(0)).value();
  const Bytes form = encode(priv.public_key());
  for (int round = 0; round < 20; ++round) {
    const PublicKey key = PublicKey::raw_decode(form).value().first;
    const PublicKey copy = key;  // copies share the key and its lazily built handle
    std::atomic<int> ready{0};
    std::atomic<int> verified{0};
    auto run = [&](const PublicKey& k) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      if (k.verify(kData, sig)) verified.fetch_add(1);
    };
    std::thread a(run, std::cref(key));
    std::thread b(run, std::cref(copy));
    a.join();
    b.join();
    EXPECT_EQ(verified.load(), 2) << "round " << round;
  }
}

}  // namespace

}  // namespace crypto_rsa_der_test
