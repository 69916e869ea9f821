// The protobuf bridge: a content's measure, encode and decode through its message,
// and the four failures it reports.
#include "quil_base/codec/protobuf/protobuf_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contents_test_util.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/content_codec.h"
#include "quil_base/objects/contract_content.h"
#include "quil_base/objects/device_content.h"
#include "quil_base/objects/diff_content.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/file_content.h"
#include "quil_base/objects/people_content.h"
#include "quil_base/objects/tx_content.h"

namespace proto_bridge_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using codec::EncodePurpose;
using codec::protobuf::ProtobufConvertCodec;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using ::testing::StartsWith;

namespace {

// Entries are matched on this target, so lines that other code logs during the same capture do not
// disturb the count in expect_logged_once.
constexpr std::string_view kBridgeTarget = "quil_base::codec::protobuf::protobuf_helper";

// A content over a real message whose conversions refuse the name "refuse".
struct Probe {
  // Absent is accepted by both conversions, because each tests for presence before it compares the
  // text.
  std::optional<std::string> name;
  Result<proto::PeopleBodyContentMessage> try_to_proto() const {
    // The code differs from the NotFound of try_from_proto. The bridge reports both as
    // InvalidFormat, so the inner code in the text is what shows which conversion refused.
    if (name && *name == "refuse") return err(ErrorCode::InvalidParam, "probe refuses");
    proto::PeopleBodyContentMessage m;
    m.name = name;
    return m;
  }
  static Result<Probe> try_from_proto(proto::PeopleBodyContentMessage&& m) {
    if (m.name && *m.name == "refuse") return err(ErrorCode::NotFound, "probe refuses");
    return Probe{std::move(m.name)};
  }
};
using ProbeCodec = ProtobufConvertCodec<Probe, proto::PeopleBodyContentMessage>;

// The error is logged once by the bridge, at error level, with exactly its text.
void expect_logged_once(ScopedCapture& cap, const Error& e) {
  auto entries = cap.capture().entries();
  size_t n = 0;
  for (const auto& entry : entries) {
    // Counting is limited to the bridge's target, while level and text are checked on each entry
    // that matches.
    if (entry.target == kBridgeTarget) {
      ++n;
      EXPECT_EQ(entry.level, Level::Error);
      EXPECT_EQ(entry.message, e.msg());
    }
  }
  EXPECT_EQ(n, 1u) << e.msg();
  // The inner error is not chained as an origin; what a caller can learn of it is in the message
  // text.
  EXPECT_FALSE(e.origin().has_value());
}

TEST(ProtoBridge, DataContentsEncodeAsTheirSingleBytesField) {
  TxBodyContent empty;
  // Empty data leaves the field out altogether instead of writing 0A 00, so the measure is 0 and
  // not 2.
  EXPECT_EQ(empty.raw_measure().value(), 0u);
  EXPECT_TRUE(codec_test::encode_exact(empty).empty());
  auto d = TxBodyContent::raw_decode(Bytes{});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->first.data.empty());
  EXPECT_TRUE(d->second.empty());

  // 0A is field 1 with wire type 2 (1 << 3 | 2), 03 is the length, and the three letters follow.
  EXPECT_EQ(codec_test::encode_exact(TxBodyContent{bytes_of("abc")}), hx("0A 03 61 62 63"));
  // A contract body without data gives no bytes, just as the empty transaction body does.
  EXPECT_EQ(codec_test::encode_exact(ContractBodyContent{}), Bytes{});
  EXPECT_EQ(codec_test::encode_exact(ContractBodyContent{ContractData{bytes_of("abc")}}), hx("0A 03 61 62 63"));
  EXPECT_EQ(ContractBodyContent::raw_decode(hx("0A 03 61 62 63"))->first.data.data, bytes_of("abc"));
}

TEST(ProtoBridge, EncodeWritesExactlyTheMeasuredBytesOrFailsWithOutOfLimit) {
  const TxBodyContent c{bytes_of("abcdef")};
  const size_t n = c.raw_measure().value();
  // One tag byte, one length byte and six bytes of data.
  ASSERT_EQ(n, 8u);

  // The buffer has 13 bytes, five more than needed, filled with 0xEE so that a write past the
  // measured size would show in the last check.
  Bytes big(n + 5, 0xEE);
  auto tail = c.raw_encode(big);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 5u);
  // The returned span starts right after the written bytes, which lets a caller put the next value
  // there.
  EXPECT_EQ(tail->data(), big.data() + n);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + n), hx("0A 06 61 62 63 64 65 66"));
  EXPECT_EQ(Bytes(big.begin() + n, big.end()), Bytes(5, 0xEE));

  // Opened after the successful encode, so the single expected entry belongs to the failing call
  // below.
  ScopedCapture cap;
  // Seven bytes for an eight-byte message: being one short is enough to be refused.
  Bytes short_buf(n - 1);
  auto r = c.raw_encode(short_buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  EXPECT_THAT(r.error().msg(), StartsWith("encode protobuf::Message to stream error! "));
  expect_logged_once(cap, r.error());
}

TEST(ProtoBridge, HashPurposeChangesNothing) {
  const DeviceBodyContent c({ep("L4udp192.168.1.2:8050")}, {device_id("sn")}, {}, "box", 3);
  const Bytes serialize = codec_test::encode_exact(c, EncodePurpose::Serialize);
  EXPECT_EQ(codec_test::encode_exact(c, EncodePurpose::Hash), serialize);
  EXPECT_EQ(codec_test::encode_exact(c), serialize);
  // The measure has to agree under Hash as well, since a buffer sized with one purpose may be
  // filled with the same one.
  EXPECT_EQ(c.raw_measure(EncodePurpose::Hash).value(), serialize.size());
}

TEST(ProtoBridge, DecodeTakesTheWholeInputAsOneMessage) {
  // Bytes after a message are further fields of it: the later data wins.
  auto merged = TxBodyContent::raw_decode(cat({hx("0A 03 61 62 63"), hx("0A 01 64")}));
  ASSERT_TRUE(merged);
  // The second field holds "d" and replaces "abc"; a bytes field is not appended to, so the result
  // is not "abcd".
  EXPECT_EQ(merged->first.data, bytes_of("d"));
  // Nothing is handed back as a remainder, so a further value placed behind such a body would be
  // absorbed into it.
  EXPECT_TRUE(merged->second.empty());

  // ... or make the parse fail.
  ScopedCapture cap;
  // FF has its continuation bit set and no byte follows, so the tag varint is cut off and the
  // parse stops.
  auto broken = TxBodyContent::raw_decode(cat({hx("0A 03 61 62 63"), hx("FF")}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), ErrorCode::InvalidFormat);
  EXPECT_THAT(broken.error().msg(), StartsWith("decode protobuf::Message from stream error! "));
  expect_logged_once(cap, broken.error());
}

TEST(ProtoBridge, TwoEncodingsEndToEndDecodeAsOneMergedMessage) {
  const DeviceBodyContent a({ep("L4udp10.0.0.1:1")}, {device_id("sn-a")}, {}, "first", std::nullopt);
  const DeviceBodyContent b({ep("W6tcp[2001:db8::1]:2")}, {device_id("sn-b")}, {device_id("pn")}, "second", 7);
  // Repeated fields are appended in input order, while single fields take the last value given.
  // The first body has no passive_pn_list and no zav_version, so those come from the second alone.
  auto d = DeviceBodyContent::raw_decode(cat({codec_test::encode_exact(a), codec_test::encode_exact(b)}));
  ASSERT_TRUE(d) << d.error().to_string();
  const auto& m = d->first;
  ASSERT_EQ(m.endpoints().size(), 2u);
  EXPECT_EQ(m.endpoints()[0].to_string(), "L4udp10.0.0.1:1");
  EXPECT_EQ(m.endpoints()[1].to_string(), "W6tcp[2001:db8::1]:2");
  EXPECT_EQ(m.sn_list(), (std::vector<DeviceId>{device_id("sn-a"), device_id("sn-b")}));
  EXPECT_EQ(m.passive_pn_list(), std::vector<DeviceId>{device_id("pn")});
  EXPECT_EQ(m.name(), "second");
  EXPECT_EQ(m.zav_version(), 7);
}

TEST(ProtoBridge, ConversionFailureOnDecodeKeepsTheInnerErrorOnlyInItsText) {
  proto::PeopleBodyContentMessage msg;
  // The message is filled directly because the content type holds an enum and could not produce
  // this spelling; the accepted text is the lower-case "standalone".
  msg.hox_work_mode = "Standalone";
  const Bytes bytes = codec::protobuf::serialize_to_vec(msg);

  ScopedCapture cap;
  auto r = PeopleBodyContent::raw_decode(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(),
            "convert protobuf message to type error! err: (UnSupport, unknown HOXWorkMode: Standalone, None)");
  expect_logged_once(cap, r.error());
}

TEST(ProtoBridge, ConversionFailuresOfATestContentOnEveryPath) {
  ScopedCapture cap;
  const Probe refuse{"refuse"};
  // Far more room than the message needs, so the encode below can fail for its conversion but not
  // for lack of space.
  Bytes buf(64);
  // Measuring needs the message too, so it runs the same conversion as encoding and fails with the
  // same text.
  auto measure = ProbeCodec::raw_measure(refuse);
  auto encode = ProbeCodec::raw_encode(refuse, buf);
  ASSERT_FALSE(measure);
  ASSERT_FALSE(encode);
  for (const auto* e : {&measure.error(), &encode.error()}) {
    EXPECT_EQ(e->code(), ErrorCode::InvalidFormat);
    EXPECT_EQ(e->msg(),
              "convert protobuf origin to protobuf::Message error! err: (InvalidParam, probe refuses, None)");
    EXPECT_FALSE(e->origin().has_value());
  }
  // Measure and encode each log their own failure, which makes two entries.
  EXPECT_EQ(cap.capture().count("convert protobuf origin to protobuf::Message error! ", Level::Error), 2u);

  // A message the conversion refuses: its own code survives only in the text.
  Bytes good(ProbeCodec::raw_measure(Probe{"ok"}).value());
  ASSERT_TRUE(ProbeCodec::raw_encode(Probe{"ok"}, good));
  // Written by hand, since Probe would refuse to encode this name: 12 is field 2 with wire type 2,
  // and 06 is the length of "refuse".
  Bytes bad = hx("12 06");
  bad.insert(bad.end(), {'r', 'e', 'f', 'u', 's', 'e'});
  auto d = ProbeCodec::raw_decode(bad);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(d.error().msg(), "convert protobuf message to type error! err: (NotFound, probe refuses, None)");
  // A good one round-trips.
  EXPECT_EQ(ProbeCodec::raw_decode(good)->first.name, "ok");
}

TEST(ProtoBridge, BridgedBodiesDeclareVersionZeroFormatOne) {
  // Checked at compile time. The bodies that travel through a protobuf message declare format 1,
  // and those in the next assertion keep format 0.
  static_assert(content_format_of<DeviceBodyContent>() == 1 && content_format_of<PeopleBodyContent>() == 1 &&
                content_format_of<SimpleGroupBodyContent>() == 1 && content_format_of<OrgBodyContent>() == 1 &&
                content_format_of<FileBodyContent>() == 1 && content_format_of<DirBodyContent>() == 1 &&
                content_format_of<TxBodyContent>() == 1 && content_format_of<ContractBodyContent>() == 1);
  static_assert(content_format_of<ProofOfServiceBodyContent>() == 0 && content_format_of<DiffBodyContent>() == 0 &&
                content_format_of<AppGroupBodyContent>() == 0 && content_format_of<DeviceDescContent>() == 0);
  static_assert(content_version_of<DeviceBodyContent>() == 0 && content_version_of<ObjectMapBodyContent>() == 0);
}

TEST(ProtoBridge, NarrowingHelpersKeepTheLowEightBits) {
  using codec::protobuf::u8_from_proto;
  using codec::protobuf::u8_to_proto;
  EXPECT_EQ(u8_to_proto(255), 255u);
  EXPECT_EQ(u8_from_proto(260), 4);
  // The high bits are dropped and the value is not clamped: 300 - 256 = 44, where clamping would
  // give 255.
  EXPECT_EQ(u8_from_proto(300), 44);
  EXPECT_EQ(u8_from_proto(0xFFFFFFFFu), 255);
}

}  // namespace

}  // namespace proto_bridge_test
