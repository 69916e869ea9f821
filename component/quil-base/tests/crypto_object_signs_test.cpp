/*
 * Checks how ObjectSigns stores its two optional signature lists, desc and body, with flag bits in
 * a NamedObjectContext. Measuring comes first: it returns the size and sets 0x0004 for a desc list
 * and 0x0008 for a body list in the context. Encoding with that same context writes the lists,
 * desc before body, and decoding reads the flags from a new context to learn which lists to
 * expect. The tests also cover replacing signatures, the newest signing time, verification after a
 * round trip, and the logging of failures.
 */
#include <gtest/gtest.h>

#include "crypto_test_tools.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_signs.h"

namespace crypto_object_signs_test {

namespace {

using namespace quil_base;
using namespace quil_base::crypto;
using namespace quil_base::objects;
using namespace crypto_test;
using log::Level;
using log::ScopedCapture;

// A placeholder with zeroed signature bytes, enough for layout and time tests but not for
// verification. Time and index tell instances apart.
Signature sig_at(uint64_t t, uint8_t index = 0) {
  return Signature(SignatureSource::RefIndex(index), 0, t, SignatureBytes::zero_rsa1024());
}

// The flags travel with the bytes because the bytes alone are ambiguous: a single 0x00 is an empty
// desc list under 0x0004 and an empty body list under 0x0008.
struct Encoded {
  Bytes bytes;
  uint16_t flags;
};

// Measures and encodes with one context, as the encoder depends on the flags that measuring sets.
// The buffer has exactly the measured size, so an empty rest proves that both steps agree. EXPECT
// is needed here, since a gtest ASSERT cannot return from a function with a result.
Encoded encode_signs(const ObjectSigns& s, uint16_t start_flags = 0) {
  NamedObjectContext ctx(1, start_flags);
  auto m = s.raw_measure_with_context(ctx);
  EXPECT_TRUE(m);
  Bytes out(m ? *m : 0);
  auto r = s.raw_encode_with_context(out, ctx);
  EXPECT_TRUE(r);
  if (r) { EXPECT_TRUE(r->empty()); }
  return {out, ctx.obj_flags()};
}

TEST(CryptoObjectSigns, ListsAndFlags) {
  struct Case {
    const char* name;
    ObjectSigns signs;
    uint16_t flags;
    Bytes head;  // the bytes the lists start with
    size_t size;
  };
  const Bytes one = encode(sig_at(5));
  // An absent list writes nothing and leaves its flag clear, while an empty one sets the flag and
  // writes a zero count. One desc signature and an empty body thus take 1 + one.size() + 1 bytes
  // with flags 0x0004 | 0x0008 = 0x000C.
  const std::vector<Case> cases = {
      {"both absent", ObjectSigns::empty(), 0, {}, 0},
      {"empty desc list", ObjectSigns(ObjectSigns::SignList{}, std::nullopt), 0x0004, {0x00}, 1},
      {"empty body list", ObjectSigns(std::nullopt, ObjectSigns::SignList{}), 0x0008, {0x00}, 1},
      {"desc one, body empty", ObjectSigns(ObjectSigns::SignList{sig_at(5)}, ObjectSigns::SignList{}), 0x000C, {0x01},
       1 + one.size() + 1},
      {"desc empty, body two", ObjectSigns(ObjectSigns::SignList{}, ObjectSigns::SignList{sig_at(5), sig_at(6)}), 0x000C,
       {0x00, 0x02}, 2 + 2 * one.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = encode_signs(c.signs);
    EXPECT_EQ(e.flags, c.flags);
    ASSERT_EQ(e.bytes.size(), c.size);
    EXPECT_EQ(Bytes(e.bytes.begin(), e.bytes.begin() + ptrdiff_t(c.head.size())), c.head);
    Bytes input = e.bytes;
    input.push_back(0xAB);  // a nonce or whatever follows
    // The new context carries nothing over but the flags, as for a reader who has just parsed
    // them. The extra byte has to come back unread.
    auto back = ObjectSigns::raw_decode_with_context(input, NamedObjectContext(1, e.flags));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, c.signs);
    ASSERT_EQ(back->second.size(), 1u);
  }
  // Desc first: in "desc one, body empty" the signature precedes the body's count.
  const Encoded e = encode_signs(ObjectSigns(ObjectSigns::SignList{sig_at(5)}, ObjectSigns::SignList{}));
  EXPECT_EQ(Bytes(e.bytes.begin() + 1, e.bytes.end() - 1), one);
  EXPECT_EQ(e.bytes.back(), 0x00);
  // Flags already in the context stay set.
  EXPECT_EQ(encode_signs(ObjectSigns::empty(), 0x0012).flags, 0x0012);
}

TEST(CryptoObjectSigns, ReplaceAndNewestTime) {
  ObjectSigns s;
  // Setting a signature on an absent list creates it with one entry and leaves the other list
  // absent.
  s.set_body_sign(sig_at(3));
  ASSERT_TRUE(s.body_signs());
  EXPECT_EQ(s.body_signs()->size(), 1u);
  EXPECT_FALSE(s.desc_signs());
  ObjectSigns three(std::nullopt, ObjectSigns::SignList{sig_at(1), sig_at(2), sig_at(4)});
  // All three old signatures give way to the new one; index 9 shows that the remaining entry is
  // the one just set.
  three.set_body_sign(sig_at(8, 9));
  ASSERT_EQ(three.body_signs()->size(), 1u);
  EXPECT_EQ((*three.body_signs())[0], sig_at(8, 9));
  three.set_desc_sign(sig_at(2));
  EXPECT_EQ(three.desc_signs()->size(), 1u);

  // Zero stands for no signature at all, whether the lists are absent or empty.
  EXPECT_EQ(ObjectSigns::empty().newest_sign_time(), 0u);
  EXPECT_EQ(ObjectSigns(ObjectSigns::SignList{}, ObjectSigns::SignList{}).newest_sign_time(), 0u);
  EXPECT_EQ(ObjectSigns(ObjectSigns::SignList{sig_at(5), sig_at(7)}, ObjectSigns::SignList{sig_at(9)}).newest_sign_time(), 9u);
  // The newest time, 11, comes first in the desc list, so neither taking the last entry nor
  // preferring the body list would find it.
  EXPECT_EQ(ObjectSigns(ObjectSigns::SignList{sig_at(11), sig_at(7)}, ObjectSigns::SignList{sig_at(9)}).newest_sign_time(), 11u);
}

// Real signatures of every kind survive the lists, and still verify after decoding.
TEST(CryptoObjectSigns, SignedListsRoundTripAndVerify) {
  const Bytes desc = {1, 2, 3}, body = {4, 5};
  const PrivateKey a = PrivateKey::generate_secp256k1();
  const PrivateKey b = fixture_rsa(2048);
  ObjectSigns s;
  // The two signatures use different sources: the first embeds the signer's public key, the second
  // holds just an index. Verification below therefore uses the keys kept in this test.
  s.set_desc_sign(*a.sign(desc, SignatureSource::Key(PublicKeyValue::Single(a.public_key()))));
  s.set_body_sign(*b.sign(body, SignatureSource::RefIndex(1)));
  const Encoded e = encode_signs(s);
  auto back = ObjectSigns::raw_decode_with_context(e.bytes, NamedObjectContext(1, e.flags));
  ASSERT_TRUE(back);
  EXPECT_TRUE(a.public_key().verify(desc, (*back->first.desc_signs())[0]));
  EXPECT_TRUE(b.public_key().verify(body, (*back->first.body_signs())[0]));
  EXPECT_EQ(back->first.debug_string().rfind("ObjectSigns { desc_signs: Some([Signature { sign_source: Key(", 0), 0u);
  EXPECT_EQ(ObjectSigns::empty().debug_string(), "ObjectSigns { desc_signs: None, body_signs: None }");
}

TEST(CryptoObjectSigns, FailuresAreLoggedAndPassedUp) {
  const Encoded e = encode_signs(ObjectSigns(ObjectSigns::SignList{sig_at(5)}, ObjectSigns::SignList{sig_at(6)}));
  {
    // The body list is cut short: the desc list read before is dropped.
    ScopedCapture cap;
    // The body list is last, so dropping one byte cuts its signature and leaves the desc list
    // whole. Flags 0x000C announce both lists.
    auto r = ObjectSigns::raw_decode_with_context(std::span(e.bytes).first(e.bytes.size() - 1), NamedObjectContext(1, 0x000C));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(cap.capture().count("ObjectSigns::raw_decode_with_context/body_signs error:", Level::Error), 1u);
  }
  {
    ScopedCapture cap;
    // The flag promises a desc list but the input is empty, so reading already fails at the count.
    auto r = ObjectSigns::raw_decode_with_context(Bytes{}, NamedObjectContext(1, 0x0004));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg(), "not enough buffer for vec");
    EXPECT_EQ(cap.capture().count("ObjectSigns::raw_decode_with_context/desc_signs error:err: (OutOfLimit, "
                                  "not enough buffer for vec, None)",
                                  Level::Error),
              1u);
  }
  // Flags clear: nothing is read.
  auto none = ObjectSigns::raw_decode_with_context(Bytes{1, 2, 3}, NamedObjectContext(1, 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, ObjectSigns::empty());
  EXPECT_EQ(none->second.size(), 3u);

  // A signature whose key cannot be measured fails the list's measure.
  auto small = PublicKey::rsa_from_der(read_fixture("crypto_rsa512_pub.der"));
  ASSERT_TRUE(small);
  const ObjectSigns bad(std::nullopt, ObjectSigns::SignList{Signature(SignatureSource::Key(PublicKeyValue::Single(*small)),
                                                                      0, 1, SignatureBytes::zero_rsa1024())});
  // Shared by the measure failure and the encode failure below; the function names in the two log
  // lines keep their counts apart.
  ScopedCapture cap;
  NamedObjectContext ctx(1, 0);
  EXPECT_FALSE(bad.raw_measure_with_context(ctx));
  EXPECT_EQ(cap.capture().count("ObjectSigns::raw_measure_with_context/body_signs error:", Level::Error), 1u);
  // A short buffer fails the encode with a log line.
  const ObjectSigns good(ObjectSigns::SignList{sig_at(1)}, std::nullopt);
  NamedObjectContext ctx2(1, 0);
  // This sets the desc flag in ctx2. Without it the encode would stop at the flag check and not
  // reach the short buffer.
  ASSERT_TRUE(good.raw_measure_with_context(ctx2));
  Bytes shortbuf(10);
  EXPECT_FALSE(good.raw_encode_with_context(shortbuf, ctx2));
  EXPECT_EQ(cap.capture().count("ObjectSigns::raw_encode_with_context/desc_signs error:", Level::Error), 1u);
}

TEST(CryptoObjectSignsDeathTest, EncodingWithoutTheMeasuredFlagIsAnInvariantViolation) {
  // The threadsafe style runs the test binary anew for each death check instead of continuing in a
  // forked copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ObjectSigns s(ObjectSigns::SignList{sig_at(1)}, ObjectSigns::SignList{sig_at(2)});
  Bytes out(400);
  // The contexts are filled by hand in place of a measure, each with one of the two flags missing.
  // 0x0008 lacks the desc flag and fails at once; 0x0004 passes that check and fails at the body
  // list.
  EXPECT_DEATH((void)s.raw_encode_with_context(out, NamedObjectContext(1, 0x0008)), "ctx.has_desc_signs");
  EXPECT_DEATH((void)s.raw_encode_with_context(out, NamedObjectContext(1, 0x0004)), "ctx.has_body_signs");
}

}  // namespace

}  // namespace crypto_object_signs_test
