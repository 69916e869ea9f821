// The NDN channel protocol's byte forms, written out by hand from the format tables
// (and once by python's struct), the splitting of a long lost list into packets of at
// most 125 entries, the fill and covers rules of the coding desc, and the speed counter.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/ndn/types.h"
#include "zav_test_util.h"

namespace ndn_protocol_test {

namespace {

using namespace quil_zav::ndn::channel;
using quil_zav::TempSeq;
using quil_zav::ndn::SpeedCounter;
using quil_zav::ndn::SpeedSettings;
using zav_test::hex;
using zav_test::unhex;

ChunkId chunk_of(std::string_view text) {
  std::vector<uint8_t> data(text.begin(), text.end());
  return ChunkId::calculate(data).value();
}

std::string hex_of(const ChunkId& c) { return hex(c.as_slice()); }

// The output of a python3 snippet, stripped of its newline.
std::string python(const std::string& code) {
  const std::string cmd = std::string(QUIL_PYTHON) + " -c '" + code + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(NdnProtocol, MinimalInterestIs37BytesAndTakesItsSessionFromTheDatagram) {
  const ChunkId chunk = chunk_of("minimal");
  Interest i{TempSeq(77), chunk, ChunkCodingDesc::unknown(), {}, {}, {}};
  std::vector<uint8_t> buf(kPackageBufferLen);
  quil_zav::datagram::DatagramOptions options;
  auto rest = i.encode(buf, options);
  ASSERT_TRUE(rest) << rest.error().to_string();
  const size_t len = buf.size() - rest->size();
  EXPECT_EQ(len, 37u);
  EXPECT_EQ(hex(std::span(buf.data(), len)), "000000" + hex_of(chunk) + "0000");
  EXPECT_EQ(options.sequence, TempSeq(77));

  auto back = decode_command(std::span(buf.data(), len), TempSeq(77));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(std::get<Interest>(*back), i);
  auto no_seq = decode_command(std::span(buf.data(), len), std::nullopt);
  ASSERT_FALSE(no_seq);
  EXPECT_EQ(no_seq.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(no_seq.error().msg(), "Interest package should has sequence");
}

// Every optional field, checked against python's struct packing of the same table.
TEST(NdnProtocol, FullInterestAndRespInterestMatchPythonStruct) {
  const ChunkId chunk = chunk_of("full");
  const auto from = zav_test::device_id("ndn-from");
  Interest i{TempSeq(5), chunk, ChunkCodingDesc::stream(3, 9, -1416), "ref/é", from, "/group/a"};
  auto enc = encode_command(i);
  ASSERT_TRUE(enc) << enc.error().to_string();
  EXPECT_EQ(enc->second.sequence, TempSeq(5));
  const std::string want = python(
      "import struct,sys\n"
      "c=bytes.fromhex(\"" + hex_of(chunk) + "\")\n"
      "f=bytes.fromhex(\"" + hex(from.object_id().as_slice()) + "\")\n"
      "ref=\"ref/\\u00e9\".encode()\n"
      "g=b\"/group/a\"\n"
      "b=struct.pack(\">BH\",0,7)+c+struct.pack(\">HIIi\",0x1|0x4|0x8|0x10,3,9,-1416)"
      "+struct.pack(\">H\",len(ref))+ref+f+struct.pack(\">H\",len(g))+g\n"
      "print(b.hex())");
  EXPECT_EQ(hex(enc->first), want);
  auto back = decode_command(enc->first, TempSeq(5));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(std::get<Interest>(*back), i);

  RespInterest r{TempSeq(6), chunk, ErrorCode::NotFound, from, "elsewhere", zav_test::device_id("ndn-to")};
  auto renc = encode_command(r);
  ASSERT_TRUE(renc);
  const std::string rwant = python(
      "import struct\n"
      "c=bytes.fromhex(\"" + hex_of(chunk) + "\")\n"
      "f=bytes.fromhex(\"" + hex(from.object_id().as_slice()) + "\")\n"
      "t=bytes.fromhex(\"" + hex(r.to->object_id().as_slice()) + "\")\n"
      "b=struct.pack(\">BH\",1,7)+c+struct.pack(\">H\"," + std::to_string(ErrorCode(ErrorCode::NotFound).as_u16()) +
      ")+f+struct.pack(\">H\",9)+b\"elsewhere\"+t\n"
      "print(b.hex())");
  EXPECT_EQ(hex(renc->first), rwant);
  auto rback = decode_command(renc->first, TempSeq(6));
  ASSERT_TRUE(rback) << rback.error().to_string();
  EXPECT_EQ(std::get<RespInterest>(*rback), r);
}

TEST(NdnProtocol, PieceDataHeaderIs48BytesAndTheEstimateSequenceIsPatchedInPlace) {
  const ChunkId chunk = chunk_of("piece");
  std::vector<uint8_t> buf(kPackageBufferLen);
  auto rest = PieceData::encode_header(TempSeq(0x01020304), chunk, PieceDesc::range(7, 1416), buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(buf.size() - rest->size(), 48u);
  EXPECT_EQ(hex(std::span(buf.data(), 48)), "60" "00000000" "01020304" + hex_of(chunk) + "01" "00000007" "0588");
  EXPECT_EQ(rest->size(), kPackageBufferLen - 48);
  EXPECT_EQ(kPieceMaxPayload, 1416u);
  const std::vector<uint8_t> payload = {0xde, 0xad, 0xbe, 0xef};
  std::copy(payload.begin(), payload.end(), rest->begin());
  std::span<uint8_t> encoded(buf.data(), 48 + payload.size());

  auto plain = PieceData::decode(encoded.subspan(1));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->est_seq) << "est_seq 0 is none";
  EXPECT_EQ(plain->data, payload);
  EXPECT_EQ(plain->desc, PieceDesc::range(7, 1416));

  const std::vector<uint8_t> before(encoded.begin() + 5, encoded.end());
  ASSERT_TRUE(PieceData::write_est_seq(encoded, TempSeq(0xA0B0C0D0)));
  EXPECT_EQ(hex(encoded.subspan(0, 5)), "60a0b0c0d0");
  EXPECT_EQ(std::vector<uint8_t>(encoded.begin() + 5, encoded.end()), before) << "nothing else changes";
  auto marked = PieceData::decode(encoded.subspan(1));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->est_seq, TempSeq(0xA0B0C0D0));
  EXPECT_FALSE(PieceData::write_est_seq(std::span(buf.data(), 4), TempSeq(1)));
}

TEST(NdnProtocol, PieceControlAndEstimateByteForms) {
  const ChunkId chunk = chunk_of("control");
  const std::string head = "61";
  // The lost lists are named outside the table (a case points at one, or at none):
  // g++ 12 takes an optional vector inside a table of aggregates for uninitialized when
  // it destroys the table.
  const std::vector<IndexRange> two_runs{{1, 3}, {8, 9}};
  const std::vector<IndexRange> no_runs;
  struct Case {
    const char* name;
    PieceControlCommand command;
    std::optional<uint32_t> max_index;
    const std::vector<IndexRange>* lost_index;
    std::string tail;  // after the flags, sequence, session, chunk
    std::string flags;
  };
  const Case cases[] = {
      {"bare finish", PieceControlCommand::Finish, {}, nullptr, "01", "0000"},
      {"max index", PieceControlCommand::Pause, 300u, nullptr, "02" "0000012c", "0001"},
      {"lost list", PieceControlCommand::Continue, {}, &two_runs,
       "00" "02" "0000000100000003" "0000000800000009", "0002"},
      {"both", PieceControlCommand::Cancel, 9u, &no_runs, "03" "00000009" "00", "0003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceControl control{TempSeq(1), TempSeq(2), chunk, c.command, c.max_index, std::nullopt};
    if (c.lost_index) control.lost_index = *c.lost_index;
    std::vector<uint8_t> buf(kPackageBufferLen);
    auto rest = control.encode(buf);
    ASSERT_TRUE(rest) << rest.error().to_string();
    const std::span<const uint8_t> bytes(buf.data(), buf.size() - rest->size());
    EXPECT_EQ(hex(bytes), head + c.flags + "00000001" "00000002" + hex_of(chunk) + c.tail);
    auto back = PieceControl::decode(bytes.subspan(1));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, control);
  }

  std::vector<uint8_t> buf(ChannelEstimate::kLen);
  ChannelEstimate e{0x11223344, 0x0102030405060708};
  auto rest = e.encode(buf);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(hex(buf), "62" "11223344" "0102030405060708");
  EXPECT_EQ(ChannelEstimate::decode(std::span(buf).subspan(1)).value(), e);
}

// A recording raw-data sink with the UDP header room.
struct Recorder {
  size_t header = 8;
  std::vector<std::vector<uint8_t>> sent;
  int fail_at = -1;
  quil_base::Result<void> operator()(std::span<uint8_t> b) {
    if (int(sent.size()) == fail_at) return quil_base::err(ErrorCode::Failed, "send failed");
    sent.emplace_back(b.begin(), b.end());
    return {};
  }
};

TEST(NdnProtocol, ALongLostListLeavesAsRunsOf125) {
  const ChunkId chunk = chunk_of("split");
  std::vector<IndexRange> lost;
  for (uint32_t i = 0; i < 300; ++i) lost.emplace_back(2 * i, 2 * i + 1);
  struct Case {
    const char* name;
    PieceControlCommand command;
    std::optional<uint32_t> max_index;
    std::optional<std::vector<IndexRange>> lost;
    std::vector<size_t> runs;  // entries per packet
    uint16_t flags;
  };
  const Case cases[] = {
      {"continue", PieceControlCommand::Continue, {}, lost, {125, 125, 50}, 0x2},
      {"continue with max", PieceControlCommand::Continue, 4000u, lost, {125, 125, 50}, 0x3},
      {"continue empty", PieceControlCommand::Continue, 4000u, std::vector<IndexRange>{}, {}, 0x3},
      {"pause is one packet", PieceControlCommand::Pause, {}, std::vector<IndexRange>(lost.begin(), lost.begin() + 150),
       {150}, 0x2},
      {"finish without list", PieceControlCommand::Finish, {}, {}, {0}, 0x0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceControl control{TempSeq(9), TempSeq(10), chunk, c.command, c.max_index, c.lost};
    Recorder rec;
    ASSERT_TRUE(control.send(rec.header, std::ref(rec)));
    ASSERT_EQ(rec.sent.size(), c.runs.size());
    size_t next = 0;
    for (size_t k = 0; k < rec.sent.size(); ++k) {
      const auto& p = rec.sent[k];
      EXPECT_EQ(hex(std::span(p.data(), 8)), "0000000000000000") << "header room left free";
      auto back = PieceControl::decode(std::span<const uint8_t>(p).subspan(9));
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ((uint16_t(p[9]) << 8) | p[10], c.flags);
      EXPECT_EQ(back->sequence, TempSeq(9));
      EXPECT_EQ(back->session_id, TempSeq(10));
      EXPECT_EQ(back->max_index, c.max_index);
      const size_t n = back->lost_index ? back->lost_index->size() : 0;
      EXPECT_EQ(n, c.runs[k]);
      for (size_t j = 0; j < n; ++j) EXPECT_EQ((*back->lost_index)[j], (*c.lost)[next + j]);
      next += n;
    }
  }
  // The first failed send ends it.
  PieceControl control{TempSeq(9), TempSeq(10), chunk, PieceControlCommand::Continue, {}, lost};
  Recorder rec;
  rec.fail_at = 1;
  auto r = control.send(rec.header, std::ref(rec));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "send failed");
  EXPECT_EQ(rec.sent.size(), 1u);
}

TEST(NdnProtocol, MalformedInputGetsItsError) {
  const ChunkId chunk = chunk_of("bad");
  const std::string c = hex_of(chunk);
  const std::string dev_hex = hex(zav_test::device_id("ndn-dev").object_id().as_slice());
  // The chunk id is not of the device kind: as `from` it is refused.
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
    std::string message;  // empty: not checked
  };
  const Case commands[] = {
      {"unknown command", "02", ErrorCode::InvalidParam, "invalid channel command value"},
      {"empty", "", ErrorCode::InvalidParam, "invalid channel command value"},
      {"coding flags", "000000" + c + "0004", ErrorCode::InvalidData, "invalid flags"},
      {"short chunk", "000000" + c.substr(0, 20), ErrorCode::OutOfLimit, ""},
      {"short coding value", "000000" + c + "000500", ErrorCode::OutOfLimit, "not enough buffer for u32"},
      {"from is no device", "000002" + c + "0000" + c, ErrorCode::InvalidParam, ""},
      {"referer cut", "000001" + c + "0000" "0010" "41", ErrorCode::OutOfLimit, ""},
      {"resp short err", "010000" + c + "00", ErrorCode::OutOfLimit, "not enough buffer for u16"},
  };
  for (const auto& k : commands) {
    SCOPED_TRACE(k.name);
    auto r = decode_command(unhex(k.bytes), TempSeq(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), k.code) << r.error().to_string();
    if (!k.message.empty()) {
      EXPECT_EQ(r.error().msg(), k.message);
    }
  }
  // A device id where one is expected decodes.
  EXPECT_TRUE(decode_command(unhex("000002" + c + "0000" + dev_hex), TempSeq(1)));

  EXPECT_EQ(PieceData::decode(unhex("00000000" "00000001" + c + "02000000010588")).error().msg(),
            "invalid piece desc type code");
  EXPECT_EQ(PieceData::decode(unhex("00000000" "00000001" + c.substr(0, 10))).error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(PieceControl::decode(unhex("0000" "00000001" "00000002" + c + "04")).error().msg(),
            "invalid piece control command code");
  // A count the input cannot hold is refused before anything is reserved.
  auto big = PieceControl::decode(unhex("0002" "00000001" "00000002" + c + "00" "bfffffff" "0000000100000002"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().msg(), "not enough buffer for vec");
  EXPECT_EQ(ChannelEstimate::decode(unhex("11223344" "01")).error().code(), ErrorCode::OutOfLimit);

  // A text too long for one 1472-byte datagram cannot be encoded.
  Interest huge{TempSeq(1), chunk, ChunkCodingDesc::unknown(), std::string(2000, 'r'), {}, {}};
  auto enc = encode_command(huge);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().code(), ErrorCode::OutOfLimit);
}

TEST(NdnProtocol, CodingDescWireFormsFillAndCovers) {
  // Flags 0x3: bit 0x1 is tested first, so a Stream.
  auto d = ChunkCodingDesc::raw_decode(unhex("0003")).value();
  EXPECT_EQ(d.first, ChunkCodingDesc::stream());
  EXPECT_EQ(ChunkCodingDesc::raw_decode(unhex("0002")).value().first, ChunkCodingDesc::raptor());
  std::vector<uint8_t> buf(16);
  auto rest = ChunkCodingDesc::stream(std::nullopt, 5u, -3).raw_encode(buf).value();
  EXPECT_EQ(hex(std::span(buf.data(), buf.size() - rest.size())), "0019" "00000005" "fffffffd");

  std::vector<uint8_t> million(1'000'000, 7);
  const ChunkId chunk = ChunkId::calculate(million).value();
  EXPECT_EQ(ChunkCodingDesc::stream().fill(chunk).value(), ChunkCodingDesc::stream(0u, 707u, 1416));
  EXPECT_EQ(ChunkCodingDesc::stream(2u, std::nullopt, -1000).fill(chunk).value(), ChunkCodingDesc::stream(2u, 1000u, -1000));
  EXPECT_EQ(ChunkCodingDesc::stream(std::nullopt, std::nullopt, INT32_MIN).fill(chunk).value(),
            ChunkCodingDesc::stream(0u, 1u, INT32_MIN));
  EXPECT_EQ(ChunkCodingDesc::unknown().fill(chunk).value(), ChunkCodingDesc::unknown());
  EXPECT_EQ(ChunkCodingDesc::raptor().fill(chunk).error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(ChunkCodingDesc::stream(0u, 5u, 0).fill(chunk).error().code(), ErrorCode::InvalidParam);
  const ChunkId empty = ChunkId::calculate({}).value();
  EXPECT_EQ(ChunkCodingDesc::stream().fill(empty).value(), ChunkCodingDesc::stream(0u, 0u, 1416));

  const auto b = ChunkCodingDesc::stream(10u, 20u, 1416);
  struct Case {
    const char* name;
    ChunkCodingDesc a;
    bool covers;
  };
  const Case cases[] = {
      {"unknown covers all", ChunkCodingDesc::unknown(), true},
      {"no values", ChunkCodingDesc::stream(), true},
      {"same", b, true},
      {"bigger step", ChunkCodingDesc::stream(std::nullopt, std::nullopt, 2000), true},
      {"smaller step", ChunkCodingDesc::stream(std::nullopt, std::nullopt, 1000), false},
      {"other direction", ChunkCodingDesc::stream(std::nullopt, std::nullopt, -1416), false},
      {"later start", ChunkCodingDesc::stream(11u), false},
      {"earlier start", ChunkCodingDesc::stream(9u), true},
      {"shorter end", ChunkCodingDesc::stream(std::nullopt, 19u), false},
      {"longer end", ChunkCodingDesc::stream(std::nullopt, 21u), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.covers(b).value(), c.covers) << c.name;
  EXPECT_TRUE(b.covers(ChunkCodingDesc::unknown()).value());
  EXPECT_FALSE(b.covers(ChunkCodingDesc::raptor(0u, 1u, 1)).value());
  EXPECT_EQ(ChunkCodingDesc::raptor().covers(b).error().code(), ErrorCode::NotSupport);
}

// ---- speed counter ----

constexpr uint64_t kSec = 1'000'000;

TEST(NdnSpeed, SlotsPassWithDecay) {
  const SpeedSettings s;
  ASSERT_TRUE(s.validate());
  const uint64_t t0 = 500 * kSec;

  SpeedCounter c(0, s, t0);
  c.update(true, 1000, t0 + 3 * kSec + kSec / 2);
  EXPECT_EQ(std::vector<double>(c.values().begin(), c.values().end()), (std::vector<double>{0, 250, 500, 1000}));
  EXPECT_EQ(c.latest(), 1000u);
  EXPECT_EQ(c.average(), 437u);
  EXPECT_EQ(c.last(), t0 + 3 * kSec + kSec / 2);

  // The same time again: nothing changes. Less than a slot later: only the time moves.
  c.update(true, 9, c.last());
  EXPECT_EQ(c.values().size(), 4u);
  c.update(true, 9, c.last() + kSec / 2);
  EXPECT_EQ(c.values().size(), 4u);
  EXPECT_EQ(c.latest(), 1000u);

  // No value: the newest repeats, exactly as if it had been given again.
  SpeedCounter given = c;
  c.update(false, 0, c.last() + 2 * kSec);
  given.update(true, 1000, given.last() + 2 * kSec);
  EXPECT_EQ(c.values(), given.values());
  EXPECT_EQ(c.latest(), 1000u);

  // 100 s later: 20 copies of the sample, each older one halved once more.
  SpeedCounter d(7, s, t0);
  d.update(true, 1024, t0 + 100 * kSec);
  ASSERT_EQ(d.values().size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_DOUBLE_EQ(d.values()[i], 1024.0 / double(1u << (19 - i))) << i;
  EXPECT_EQ(d.latest(), 1024u);
}

TEST(NdnSpeed, SettingsAndClamping) {
  using std::chrono::microseconds;
  const SpeedSettings zero_slot{microseconds(0), microseconds(10), 0.5};
  const SpeedSettings short_window{microseconds(10), microseconds(9), 0.5};
  EXPECT_EQ(zero_slot.validate().error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(short_window.validate().error().msg(), "channel.speed.window must be at least channel.speed.sample_interval");
  EXPECT_TRUE((SpeedSettings{microseconds(10), microseconds(10), 0.5}.validate()));
  EXPECT_EQ(quil_zav::ndn::clamp_speed(-3.0), 0u);
  EXPECT_EQ(quil_zav::ndn::clamp_speed(1e12), 4294967295u);
  EXPECT_EQ(quil_zav::ndn::clamp_speed(12.9), 12u);
  EXPECT_EQ(quil_zav::ndn::speed_of(1000, 500'000), 2000u);
  EXPECT_EQ(quil_zav::ndn::speed_of(UINT64_MAX, 1), 4294967295u);
  EXPECT_EQ(quil_zav::ndn::speed_of(5, 0), 0u);
}

}  // namespace

}  // namespace ndn_protocol_test
