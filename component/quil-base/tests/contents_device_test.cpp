// The device contents: the 16-byte descriptor content and the body content's forms.
#include "quil_base/objects/device_content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contents_test_util.h"
#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/objects/proto/convert.h"
#include "quil_base/log/log.h"

namespace contents_device_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using ::testing::HasSubstr;

namespace {

// Fills the id with consecutive bytes from the given start, so uid(1) is 1 to 16 and a shifted or
// reordered copy is noticed.
UniqueId uid(uint8_t first) {
  UniqueId::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(first + i);
  return UniqueId(b);
}

TEST(DeviceDescContent, IsExactlyTheUniqueIdBytes) {
  const UniqueId id = uid(1);
  const DeviceDescContent c(id);
  EXPECT_EQ(c.raw_measure().value(), 16u);
  const Bytes bytes = codec_test::encode_exact(c);
  EXPECT_EQ(bytes, Bytes(id.as_bytes().begin(), id.as_bytes().end()));

  // Decoding 20 bytes leaves the last 4.
  Bytes longer = bytes;
  // Four bytes of other data behind the id; the content has a fixed size and carries no length.
  longer.insert(longer.end(), {9, 9, 9, 9});
  auto d = DeviceDescContent::raw_decode(longer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, c);
  EXPECT_EQ(d->second.size(), 4u);
}

TEST(DeviceDescContent, ShortRegionsFail) {
  ScopedCapture cap;
  // The filler value shows afterwards that a refused encode left the region alone.
  Bytes fifteen(15, 0xEE);
  auto e = DeviceDescContent(uid(1)).raw_encode(fifteen);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "[raw_encode] not enough buffer for DeviceDescContent, except 16, actual 15");
  EXPECT_EQ(fifteen, Bytes(15, 0xEE));
  // A short encode reports through its result only, while the short decode below must also log one
  // error line holding the same text.
  EXPECT_EQ(cap.capture().count("DeviceDescContent::raw_encode"), 0u);

  auto d = DeviceDescContent::raw_decode(Bytes(15, 1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(cap.capture().count("DeviceDescContent::raw_decode error:" + d.error().to_string(), Level::Error), 1u);
}

TEST(DeviceContent, DebugForms) {
  EXPECT_EQ(DeviceDescContent(uid(0)).debug_string(),
            "DeviceDescContent { unique_id: UniqueId: " + uid(0).to_string() + " }");
  // The quote in the name checks that the text is escaped. The third argument, an empty list, must
  // print as [] and not be left out.
  const DeviceBodyContent body({ep("L4udp1.2.3.4:5")}, {device_id("sn")}, {}, "a\"b", 3);
  EXPECT_EQ(body.debug_string(), "DeviceBodyContent { endpoints: [L4udp1.2.3.4:5], sn_list: [" +
                                     device_id("sn").to_string() +
                                     "], passive_pn_list: [], name: Some(\"a\\\"b\"), zav_version: Some(3) }");
  // An unset name and version print as None, distinct from an empty name or a zero version.
  EXPECT_THAT(DeviceBodyContent{}.debug_string(), HasSubstr("name: None, zav_version: None"));
}

TEST(DeviceContent, BodyFieldsCanBeChangedInPlace) {
  DeviceBodyContent body;
  body.mut_endpoints().push_back(ep("L4tcp10.0.0.1:80"));
  body.mut_sn_list().push_back(device_id("sn"));
  body.set_name("n");
  // Goes through the bytes, so a change made through the mutable accessors has to reach the
  // encoded form too.
  auto d = DeviceBodyContent::raw_decode(codec_test::encode_exact(body));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, body);
  EXPECT_EQ(d->first.name(), "n");
}

// A body's bytes field by field, well formed or not.
struct BodyBytes {
  // Collects the fields in call order. Nothing here checks order, repeats or field numbers, which
  // is what lets the cases be malformed.
  Bytes out;
  BodyBytes& bytes(uint32_t field, const Bytes& b) { return put([&](codec::protobuf::Writer& w) { w.bytes_field(field, b); }); }
  BodyBytes& text(uint32_t field, std::string_view t) { return bytes(field, Bytes(t.begin(), t.end())); }
  BodyBytes& varint(uint32_t field, uint64_t v) { return put([&](codec::protobuf::Writer& w) { w.varint_field(field, v); }); }
  // Encodes a real object with the library's own conversion and wraps it as a bytes field, so a
  // valid entry need not be spelled out by hand.
  template <class T>
  BodyBytes& value(uint32_t field, const T& v) { return bytes(field, proto::encode_to_bytes(v).value()); }
  // Appends bytes without a tag or length, for input that the writer itself would not produce,
  // such as a tag cut short.
  BodyBytes& raw(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); return *this; }

 private:
  // Shared by the field methods: runs one write into a scratch buffer and appends the result to
  // out. Returning the object lets calls be chained.
  template <class F>
  BodyBytes& put(F&& write) {
    // Room for a single field, not for the whole body, since each call starts with a new buffer.
    Bytes buf(64 + 4096);
    codec::protobuf::Writer w{codec::Region(buf)};
    write(w);
    // The scratch is larger than the field, so only the bytes the writer reports as written are
    // copied.
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(w.written()));
    return *this;
  }
};

// The body decodes straight from its bytes; parsing it into its message and converting
// that is the reference: the same value, or the same error, for every input.
TEST(DeviceContent, BodyDecodeAgreesWithTheMessagePath) {
  const auto e1 = ep("L4udp192.168.1.2:8050"), e2 = ep("L6tcp[::1]:80");
  const auto sn = device_id("sn"), pn = device_id("pn");
  // Two bytes are too few for an endpoint, yet the field around them is well formed, so the
  // failure lies in the value and not in the wire format.
  const Bytes short_ep = {0x06, 0x50};
  // More list entries than the walk keeps inline: the message path decodes those.
  BodyBytes many, many_bad;
  // Each round adds an endpoint and an id, 40 entries in all.
  for (int i = 0; i < 20; ++i) many.value(1, e1).value(2, sn);
  // The bad endpoint comes after the 40 good entries, so its error must still be found once the
  // message path has taken over.
  many_bad.raw(many.out).bytes(1, short_ep);
  // Rows with two faults fix which one is reported. In the raw rows, 0x0A opens field 1 as bytes
  // and 0x20 promises 32 of them where 2 follow; 0x80 says that another tag byte follows, and none
  // does. 0xC3 0x28 is not UTF-8 because 0xC3 needs a continuation byte after it.
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {
      {"empty", {}},
      {"every field", BodyBytes{}.value(1, e1).value(1, e2).value(2, sn).value(3, pn).text(4, "hox").varint(5, 2).out},
      {"lists interleaved", BodyBytes{}.value(2, sn).value(1, e1).value(3, pn).value(1, e2).value(2, pn).out},
      {"unknown fields passed over", BodyBytes{}.varint(9, 7).value(1, e1).text(12, "x").bytes(30, {1, 2}).out},
      {"the last name and version win", BodyBytes{}.text(4, "a").varint(5, 300).text(4, "b").varint(5, 7).out},
      {"a version past 8 bits", BodyBytes{}.varint(5, 0x1234).out},
      {"an endpoint too short", BodyBytes{}.value(1, e1).bytes(1, short_ep).value(1, e2).out},
      {"a bad id before a bad endpoint", BodyBytes{}.bytes(2, {1, 2, 3}).bytes(1, short_ep).out},
      {"a bad pn id", BodyBytes{}.value(3, pn).bytes(3, {0}).out},
      {"a bad endpoint before a wire error", BodyBytes{}.bytes(1, short_ep).varint(2, 5).out},
      {"a list entry of the wrong wire type", BodyBytes{}.varint(1, 1).out},
      {"a version of the wrong wire type", BodyBytes{}.bytes(5, {1}).out},
      {"a name not UTF-8", BodyBytes{}.bytes(4, {0xC3, 0x28}).out},
      {"a length past the end", BodyBytes{}.value(1, e1).raw({0x0A, 0x20, 1, 2}).out},
      {"a truncated tag", BodyBytes{}.raw({0x80}).out},
      {"forty list entries", many.out},
      {"forty list entries and a bad one", many_bad.out},
  };
  using Reference = codec::protobuf::ProtobufConvertCodec<DeviceBodyContent, proto::DeviceBodyContentMessage>;
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto ours = DeviceBodyContent::raw_decode(c.body);
    auto ref = Reference::raw_decode(c.body);
    // Stops the case before a missing value or error is read below. On a mismatch, the message
    // shows the error of whichever side failed.
    ASSERT_EQ(ours.has_value(), ref.has_value()) << c.name << ": " << (ours ? ref.error() : ours.error()).to_string();
    if (ref) {
      EXPECT_EQ(ours->first, ref->first) << c.name;
      // A body has no end marker, so a successful decode uses up the whole input.
      EXPECT_TRUE(ours->second.empty()) << c.name;
    } else {
      EXPECT_EQ(ours.error().code(), ref.error().code()) << c.name;
      // The full text is compared as well as the code, so two different faults with the same code
      // are told apart.
      EXPECT_EQ(ours.error().to_string(), ref.error().to_string()) << c.name;
    }
  }
}

}  // namespace

}  // namespace contents_device_test
