// The SN service receipt: its 38-byte form, its limits and its debug form.
#include <gtest/gtest.h>

#include "quil_base/base/time.h"
#include "quil_base/crypto/signature.h"
#include "quil_zav/protocol/receipt.h"
#include "zav_test_util.h"

namespace sn_types_test {

namespace {

namespace protocol = quil_zav::protocol;
using quil_base::crypto::Signature;
using quil_zav::protocol::Input;
using quil_zav::protocol::Region;
using quil_zav::protocol::debug_name;
using zav_test::Bytes;
using zav_test::hex;
using quil_base::ErrorCode;
using quil_zav::protocol::ReceiptWithSignature;
using quil_zav::protocol::SnServiceGrade;
using quil_zav::protocol::SnServiceReceipt;
using quil_zav::protocol::SnServiceReceiptVersion;
using namespace std::chrono;

// Encodes into a buffer of exactly kRawSize bytes. The empty remainder shows that the encoder
// fills all 38 of them, so the tests below can index the result by fixed offsets.
Bytes encode_receipt(const SnServiceReceipt& r) {
  Bytes b(SnServiceReceipt::kRawSize);
  auto rest = r.raw_encode(b).value();
  EXPECT_TRUE(rest.empty());
  return b;
}

// The counters and the call delay run from 1 to 6, so two of them swapped in the encoder would
// change the expected hex.
SnServiceReceipt sample() {
  return SnServiceReceipt{.version = SnServiceReceiptVersion::Current,
                          .grade = SnServiceGrade::Wonderfull,
                          .rto = 0x0102,
                          .duration = milliseconds(1500),
                          .start_time = system_clock::time_point(seconds(1700000000)),
                          .ping_count = 1,
                          .ping_resp_count = 2,
                          .called_count = 3,
                          .call_peer_count = 4,
                          .connect_peer_count = 5,
                          .call_delay = 6};
}

TEST(SnServiceReceiptTest, LayoutAndRoundTrip) {
  const auto r = sample();
  // The wire counts start times in microseconds on a scale where the Unix epoch is
  // kUnixEpochNodeTime, so 1700000000 s adds 1700000000 * 1000000 to it.
  const uint64_t node = quil_base::base::time::kUnixEpochNodeTime + 1700000000ull * 1000000;
  // Fields are big-endian with no padding: version 01, grade 05, rto 0102, then 1500 ms as
  // 000005dc. The sizes add up as 1 + 1 + 2 + 4 + 8 + 5 * 4 + 2 = 38.
  EXPECT_EQ(hex(encode_receipt(r)), "0105" "0102" "000005dc" + fmt::format("{:016x}", node) +
                                        "00000001" "00000002" "00000003" "00000004" "00000005" "0006");
  auto back = SnServiceReceipt::raw_decode(encode_receipt(r)).value();
  EXPECT_EQ(back.first, r);
  EXPECT_TRUE(back.second.empty());

  SnServiceReceipt max = r;
  // 2^32 - 1 ms is the longest duration that the four-byte field holds without wrapping.
  max.duration = milliseconds(4294967295ull);
  max.ping_count = max.ping_resp_count = max.called_count = max.call_peer_count = max.connect_peer_count = 0xffffffff;
  max.rto = max.call_delay = 0xffff;
  EXPECT_EQ(SnServiceReceipt::raw_decode(encode_receipt(max)).value().first, max);

  // Durations keep whole milliseconds, modulo 2^32.
  SnServiceReceipt wrap = r;
  // 2^32 ms is one past the field's maximum and wraps to 0; encoding does not fail.
  wrap.duration = milliseconds(4294967296ull);
  EXPECT_EQ(SnServiceReceipt::raw_decode(encode_receipt(wrap)).value().first.duration, nanoseconds(0));
  // 1000900 us is 1000.9 ms. The fraction is cut off, not rounded up, so 1000 ms comes back.
  wrap.duration = microseconds(1000900);
  EXPECT_EQ(SnServiceReceipt::raw_decode(encode_receipt(wrap)).value().first.duration, seconds(1));

  // Extra bytes are left unread.
  Bytes longer = encode_receipt(r);
  longer.push_back(9);
  EXPECT_EQ(SnServiceReceipt::raw_decode(longer).value().second.size(), 1u);
}

TEST(SnServiceReceiptTest, RefusedInput) {
  const Bytes good = encode_receipt(sample());
  // Copies the good receipt and changes one byte, so a refusal can only come from that byte.
  // Offset 0 is the version and offset 1 the grade.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Overwrites the start time at bytes 8 to 15, high byte first: i = 0 shifts by 56 and i = 7 by
  // 0.
  auto start_at = [&](uint64_t t) {
    Bytes b = good;
    for (int i = 0; i < 8; ++i) b[8 + i] = uint8_t(t >> (56 - 8 * i));
    return b;
  };
  const Bytes epoch = start_at(quil_base::base::time::kUnixEpochNodeTime);
  // One microsecond before the Unix epoch is refused, while the epoch itself decodes further down.
  const Bytes before = start_at(quil_base::base::time::kUnixEpochNodeTime - 1);
  struct Case {
    Bytes in;
    ErrorCode code;
    std::string msg;
  } cases[] = {
      {with(0, 2), ErrorCode::UnSupport, "unsupport version(2)"},
      {with(1, 6), ErrorCode::InvalidParam, "invalid SnServiceGrade value"},
      {before, ErrorCode::InvalidData, "invalid timestamp"},
      {Bytes(good.begin(), good.end() - 1), ErrorCode::OutOfLimit, "not enough buffer for u16"},
      {Bytes{}, ErrorCode::OutOfLimit, "not enough buffer for decode SnServiceReceiptVersion, except=1, got=0"},
      {Bytes{1}, ErrorCode::OutOfLimit, "not enough buffer for decode SnServiceGrade, except=1, got=0"},
  };
  // Code and full text are both compared. Cutting the last byte leaves one byte for call_delay,
  // hence the u16 message; a lone version byte gets as far as the grade.
  for (const auto& c : cases) {
    auto r = SnServiceReceipt::raw_decode(c.in);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.msg);
  }
  // Node times beyond the clock's range saturate instead of overflowing.
  auto far = SnServiceReceipt::raw_decode(start_at(UINT64_MAX));
  ASSERT_TRUE(far);
  // Only the order is checked, not the exact instant at which the clock saturates.
  EXPECT_GT(far->first.start_time, system_clock::time_point(seconds(1700000000)));
  auto at_epoch = SnServiceReceipt::raw_decode(epoch);
  ASSERT_TRUE(at_epoch);
  EXPECT_EQ(at_epoch->first.start_time, system_clock::time_point());
  // Version 0 is accepted and decodes as Invalid; it is version 2 that is refused. Likewise grade
  // 5 is the last one accepted before 6 fails.
  EXPECT_EQ(SnServiceReceipt::raw_decode(with(0, 0)).value().first.version, SnServiceReceiptVersion::Invalid);
  EXPECT_EQ(SnServiceReceipt::raw_decode(with(1, 5)).value().first.grade, SnServiceGrade::Wonderfull);

  // Room is checked field by field, so the error names the first field that does not fit: the
  // version with no bytes, the grade with one.
  Bytes empty;
  auto enc = sample().raw_encode(quil_base::codec::Region(empty));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().msg(), "not enough buffer for encode SnServiceReceiptVersion, except=1, got=0");
  Bytes one(1);
  auto enc1 = sample().raw_encode(quil_base::codec::Region(one));
  ASSERT_FALSE(enc1);
  EXPECT_EQ(enc1.error().msg(), "not enough buffer for encode SnServiceGrade, except=1, got=0");
}

TEST(SnServiceReceiptTest, WithSignature) {
  ReceiptWithSignature rs{sample(), quil_base::crypto::Signature::default_value()};
  // The default signature encodes to 139 bytes, which the empty remainder below confirms.
  Bytes b(SnServiceReceipt::kRawSize + 139);
  auto rest = rs.raw_encode(b).value();
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(ReceiptWithSignature::raw_decode(b).value().first, rs);
  // The signature must follow the receipt directly.
  Bytes gap = b;
  // The stray byte sits at offset 38, where the signature should begin, and shifts the whole
  // signature by one.
  gap.insert(gap.begin() + SnServiceReceipt::kRawSize, 0x07);
  auto bad = ReceiptWithSignature::raw_decode(gap);
  // Either outcome passes, a refusal or a different value; only decoding back to the original
  // would be wrong.
  EXPECT_TRUE(!bad || !(bad->first == rs));
  // The receipt is whole here but only 10 signature bytes follow, so decoding must fail and not
  // return the receipt alone.
  EXPECT_FALSE(ReceiptWithSignature::raw_decode(Input(b).first(SnServiceReceipt::kRawSize + 10)));
}

TEST(SnServiceReceiptTest, DebugForms) {
  const auto r = sample();
  // Integers print in decimal, so rto 0x0102 shows as 258, and 1500 ms shows as 1.5s.
  EXPECT_EQ(r.debug_string(),
            "SnServiceReceipt { version: Current, grade: Wonderfull, rto: 258, duration: 1.5s, start_time: SystemTime { "
            "tv_sec: 1700000000, tv_nsec: 0 }, ping_count: 1, ping_resp_count: 2, called_count: 3, call_peer_count: 4, "
            "connect_peer_count: 5, call_delay: 6 }");
  ReceiptWithSignature rs{r, quil_base::crypto::Signature::default_value()};
  // Built from the parts' own debug strings, so the signature's format is not fixed here.
  EXPECT_EQ(rs.debug_string(), "ReceiptWithSignature(" + r.debug_string() + ", " + rs.signature.debug_string() + ")");
  const char* grades[] = {"None", "Discard", "Passable", "Normal", "Fine", "Wonderfull"};
  // The array index is the grade's numeric value, so reordering the enum breaks this check.
  for (uint8_t g = 0; g < 6; ++g) EXPECT_EQ(debug_name(SnServiceGrade(g)), grades[g]);
  EXPECT_EQ(debug_name(SnServiceReceiptVersion::Invalid), "Invalid");
}

}  // namespace

}  // namespace sn_types_test
