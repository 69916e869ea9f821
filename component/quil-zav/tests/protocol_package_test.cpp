// The package framing, the field classes and the merge context, over the packages'
// own byte layouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "quil_base/codec/helpers.h"
#include "quil_zav/protocol/package_box.h"
#include "zav_test_util.h"

namespace protocol_package_test {

namespace {

namespace protocol = quil_zav::protocol;
using quil_base::base::Endpoint;
using quil_base::crypto::Signature;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::AckAckTunnel;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::AckTunnel;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::Input;
using quil_zav::protocol::MergeContext;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PackageCommand;
using quil_zav::protocol::PackageEncodeContext;
using quil_zav::protocol::PayloadBytes;
using quil_zav::protocol::PayloadSource;
using quil_zav::protocol::PingTunnel;
using quil_zav::protocol::PingTunnelResp;
using quil_zav::protocol::ReceiptWithSignature;
using quil_zav::protocol::Region;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionDataPackageIdPart;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnCallResp;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SnCalledResp;
using quil_zav::protocol::SnPing;
using quil_zav::protocol::SnPingResp;
using quil_zav::protocol::SnServiceGrade;
using quil_zav::protocol::SnServiceReceipt;
using quil_zav::protocol::StreamRange;
using quil_zav::protocol::StreamRanges;
using quil_zav::protocol::SynProxy;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::TcpAckAckConnection;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using quil_zav::protocol::debug_name;
using quil_zav::protocol::is_tailed_kind;
using quil_zav::protocol::package_command_try_from;
using zav_test::Bytes;
using zav_test::decode_packages;
using zav_test::device_id;
using zav_test::encode_one;
using zav_test::encode_packages;
using zav_test::endpoint;
using zav_test::hex;
using zav_test::make_device;
using zav_test::shared_device;
using zav_test::unhex;
using quil_base::ErrorCode;
using quil_base::crypto::AesKey;

const AesKey& mix_key() {
  static const AesKey k = AesKey::random();
  return k;
}

SynTunnel syn_tunnel(uint32_t seq = 7, uint64_t send_time = 1000, uint8_t version = 0) {
  return SynTunnel{.protocol_version = version,
                   .stack_version = 0,
                   .sequence = TempSeq(seq),
                   .to_device_id = device_id("b"),
                   .from_device_desc = shared_device("a"),
                   .send_time = send_time};
}

SessionData session_data(uint64_t send_time = 1000, Bytes payload = {}) {
  SessionData d;
  d.stream_pos = 1;
  d.ack_stream_pos = 2;
  d.session_id = IncreaseId(3);
  d.send_time = send_time;
  d.payload.data = std::move(payload);
  return d;
}

SnCall sn_call() {
  return SnCall{.seq = TempSeq(0x01020304),
                .sn_peer_id = device_id("sn"),
                .to_peer_id = device_id("b"),
                .from_peer_id = device_id("a"),
                .send_time = 0x1122334455667788ull};
}

// The devices and the mix key the packages of all_kinds carry.
struct KindInputs {
  SharedDevice a, c;
  DeviceId b, sn;
  AesKey mix;
  Signature sign;
};
KindInputs test_inputs() {
  return {shared_device("a"), shared_device("c"), device_id("b"), device_id("sn"), mix_key(), Signature::default_value()};
}

// One package of every box kind, with every optional part present or none of them.
std::vector<DynamicPackage> all_kinds(bool full, const KindInputs& in = test_inputs()) {
  const auto& a = in.a;
  const auto& b = in.b;
  const auto& sn = in.sn;
  const std::vector<Endpoint> eps = {endpoint("L4udp192.168.1.2:8050"), endpoint("W6tcp[2001:db8::1]:443")};
  std::vector<DynamicPackage> v;
  v.push_back(DynamicPackage::from(Exchange{.sequence = TempSeq(7),
                                            .to_device_id = b,
                                            .from_device_desc = a,
                                            .mix_key = in.mix,
                                            .send_time = 1000,
                                            .seq_key_sign = in.sign,
                                            .key_encrypted = {}}));
  SynTunnel syn = syn_tunnel();
  syn.to_device_id = b;
  syn.from_device_desc = a;
  v.push_back(DynamicPackage::from(syn));
  v.push_back(DynamicPackage::from(AckTunnel{.protocol_version = 0,
                                             .stack_version = 9,
                                             .sequence = TempSeq(7),
                                             .result = 0,
                                             .send_time = 0,
                                             .mtu = 1472,
                                             .to_device_desc = in.c}));
  v.push_back(DynamicPackage::from(AckAckTunnel{TempSeq(7)}));
  v.push_back(DynamicPackage::from(PingTunnel{1, 2, 3}));
  v.push_back(DynamicPackage::from(PingTunnelResp{1, 5, 0}));
  SnCall call = sn_call();
  call.sn_peer_id = sn;
  call.to_peer_id = b;
  call.from_peer_id = a.id();
  if (full) {
    call.reverse_endpoint_array = eps;
    call.active_pn_list = std::vector<DeviceId>{sn, b};
    call.peer_info = a;
    call.payload.data = {1, 2, 3};
    call.extra_flag = true;
  }
  v.push_back(DynamicPackage::from(call));
  v.push_back(DynamicPackage::from(
      SnCallResp{TempSeq(7), sn, 0, full ? std::optional<SharedDevice>(in.c) : std::nullopt}));
  v.push_back(DynamicPackage::from(SnCalled{.seq = TempSeq(9),
                                            .sn_peer_id = sn,
                                            .to_peer_id = b,
                                            .reverse_endpoint_array = full ? eps : std::vector<Endpoint>{},
                                            .active_pn_list = full ? std::vector<DeviceId>{sn} : std::vector<DeviceId>{},
                                            .peer_info = a,
                                            .call_seq = TempSeq(7),
                                            .call_send_time = 1000,
                                            .payload = {}}));
  v.push_back(DynamicPackage::from(SnCalledResp{TempSeq(9), sn, 0}));
  SnPing ping{.seq = TempSeq(11), .sn_peer_id = sn, .send_time = 1000};
  if (full) {
    ping.from_peer_id = a.id();
    ping.peer_info = a;
    ping.contract_id = b.object_id();
    ping.receipt = protocol::ReceiptWithSignature{
        protocol::SnServiceReceipt{.grade = protocol::SnServiceGrade::Fine,
                             .duration = std::chrono::milliseconds(1500),
                             .start_time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))},
        in.sign};
  }
  v.push_back(DynamicPackage::from(ping));
  SnPingResp resp{TempSeq(11), sn, 0, std::nullopt, full ? eps : std::vector<Endpoint>{}, std::nullopt};
  if (full) {
    resp.peer_info = a;
    resp.receipt = protocol::SnServiceReceipt{.call_delay = 4};
  }
  v.push_back(DynamicPackage::from(resp));
  Datagram dg{.to_vport = 1, .from_vport = 2};
  if (full) {
    dg.dest_zone = 3;
    dg.hop_limit = 4;
    dg.sequence = TempSeq(5);
    dg.piece = std::pair<uint8_t, uint8_t>{0, 2};
    dg.send_time = 6;
    dg.create_time = 7;
    dg.author_id = a.id();
    dg.author = a;
    dg.data.data = {9, 9};
  }
  v.push_back(DynamicPackage::from(dg));
  SessionData sd = session_data(1000, full ? Bytes{1, 2, 3} : Bytes{});
  if (full) {
    sd.sack = StreamRanges{{{10, 20}, {40, 5}}};
    sd.syn_info = SessionSynInfo{TempSeq(7), IncreaseId(3), 80};
    sd.to_session_id = IncreaseId(4);
    sd.id_part = SessionDataPackageIdPart{IncreaseId(5), 6};
    sd.flags = SessionData::kSyn | SessionData::kAck | SessionData::kPackageId;
  }
  v.push_back(DynamicPackage::from(sd));
  v.push_back(DynamicPackage::from(TcpSynConnection{.sequence = TempSeq(7),
                                                    .result = 0,
                                                    .to_vport = 80,
                                                    .from_session_id = IncreaseId(3),
                                                    .to_device_id = b,
                                                    .from_device_desc = a,
                                                    .reverse_endpoint = full ? std::optional(eps) : std::nullopt,
                                                    .payload = {}}));
  v.push_back(DynamicPackage::from(TcpAckConnection{TempSeq(7), IncreaseId(3), 0, in.c, {}}));
  v.push_back(DynamicPackage::from(TcpAckAckConnection{TempSeq(7), 1}));
  v.push_back(DynamicPackage::from(SynProxy{.seq = TempSeq(7),
                                            .to_device_id = b,
                                            .from_device_desc = a,
                                            .to_peer_timestamp = 55,
                                            .mix_key = in.mix}));
  v.push_back(DynamicPackage::from(AckProxy{
      TempSeq(7), b, full ? std::optional(endpoint("L4tcp10.0.0.1:9")) : std::nullopt,
      full ? std::optional(quil_base::ErrorCode(ErrorCode::NotFound)) : std::nullopt}));
  return v;
}

Bytes encode_single(const DynamicPackage& p) { return encode_packages({p}).value(); }

// A decoded SessionData holds the whole flags word of the wire, presence bits included.
DynamicPackage without_wire_bits(DynamicPackage p) {
  if (p.cmd_code() == PackageCommand::SessionData) p.as_mut<SessionData>().flags &= uint16_t(~(0x0010 | 0x0040 | 0x4000));
  return p;
}

// ---- command codes and dispatch ----

TEST(PackageCommandTest, AcceptsExactlyTheTableCodes) {
  int accepted = 0;
  for (int v = 0; v < 256; ++v) {
    auto c = package_command_try_from(uint8_t(v));
    if (c) {
      ++accepted;
      EXPECT_EQ(int(*c), v);
    } else {
      EXPECT_EQ(c.error().code(), ErrorCode::InvalidParam);
      EXPECT_EQ(c.error().msg(), "invalid package command type value");
    }
  }
  EXPECT_EQ(accepted, 22);
  EXPECT_EQ(debug_name(PackageCommand(65)), "TcpSynConnection");
}

TEST(PackageDecodeTest, RefusesBadCommandsAndLeavesNoPanicPath) {
  struct Case {
    std::string hex;
    ErrorCode code;
    std::string msg;
  } cases[] = {
      {"", ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"06", ErrorCode::InvalidParam, "invalid package command type value"},
      {"26", ErrorCode::InvalidParam, "invalid package command type value"},
      {"31", ErrorCode::InvalidParam, "invalid package command type value"},
      {"44", ErrorCode::InvalidParam, "invalid package command type value"},
      {"52", ErrorCode::InvalidParam, "invalid package command type value"},
      {"63", ErrorCode::InvalidParam, "invalid package command type value"},
      {"ff", ErrorCode::InvalidParam, "invalid package command type value"},
      {"60", ErrorCode::InvalidData, "package cmd code "},
      {"61 0000", ErrorCode::InvalidData, "package cmd code "},
      {"62", ErrorCode::InvalidData, "package cmd code "},
      {"03", ErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"43 0002 01", ErrorCode::InvalidData, "field sequence no merged"},
      {"30 0c03 0001 0002", ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"30 0c03 0001 0002 02", ErrorCode::InvalidData, "unknown datagram-type"},
      {"30 0403 0001 0002 01 aabb", ErrorCode::InvalidData, "field Datagram.data no merged"},
  };
  for (const auto& c : cases) {
    for (bool merged : {false, true}) {
      MergeContext ctx;
      uint8_t version = 0;
      Bytes in = unhex(c.hex);
      auto r = merged ? DynamicPackage::decode_merged(in, ctx, version) : DynamicPackage::decode_first(in, ctx, version);
      ASSERT_FALSE(r.has_value()) << c.hex;
      EXPECT_EQ(r.error().code(), c.code) << c.hex;
      EXPECT_EQ(r.error().msg(), c.msg) << c.hex;
      EXPECT_FALSE(r.error().origin().has_value());
    }
  }
}

TEST(PackageDecodeTest, BoxVersionRule) {
  auto s1 = syn_tunnel(7, 1000, 1);
  auto s0 = syn_tunnel(7, 1000, 0);
  SnCall call1 = sn_call();
  call1.protocol_version = 1;
  const auto sd = session_data(1000);
  // A version-1 package lets only the Exchange and the versioned kinds through.
  auto bad = decode_packages(encode_packages({DynamicPackage::from(s1), DynamicPackage::from(sd)}).value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(bad.error().msg(), "greater protocol version");
  EXPECT_TRUE(decode_packages(encode_packages({DynamicPackage::from(s0), DynamicPackage::from(sd)}).value()));
  // A later version-0 package opens the box again.
  auto reset = decode_packages(
      encode_packages({DynamicPackage::from(call1), DynamicPackage::from(s0), DynamicPackage::from(sd)}).value());
  ASSERT_TRUE(reset.has_value()) << reset.error().to_string();
  EXPECT_EQ((*reset)[0].version(), 1);
  EXPECT_EQ((*reset)[1].version(), 0);
  // An Exchange passes at any version and leaves it as it is.
  auto ex = all_kinds(false)[0];
  auto kept = decode_packages(
      encode_packages({DynamicPackage::from(s1), ex, DynamicPackage::from(sd)}).value());
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().msg(), "greater protocol version");
  auto dyn = DynamicPackage::from(syn_tunnel(7, 0, 2));
  EXPECT_EQ(dyn.version(), 2);
  EXPECT_EQ(dyn.cmd_code(), PackageCommand::SynTunnel);
  auto dg = DynamicPackage::from(Datagram{});
  EXPECT_EQ(dg.version(), 0);
  EXPECT_EQ(dg.cmd_code(), PackageCommand::Datagram);
}

TEST(PackageDecodeTest, AskingForAnotherKindIsAProgrammingError) {
  auto p = DynamicPackage::from(PingTunnel{1, 2, 3});
  EXPECT_EQ(p.as_ref<PingTunnel>().package_id, 1u);
  p.as_mut<PingTunnel>().package_id = 5;
  EXPECT_EQ(p.as_ref<PingTunnel>().package_id, 5u);
  EXPECT_DEATH((void)p.as_ref<SnCall>(), "package kind mismatch");
}

// ---- wire layouts ----

TEST(PackageLayoutTest, KnownBytes) {
  MergeContext merge;
  // The worked example: first and later AckAckTunnel of one box.
  EXPECT_EQ(hex(encode_one(AckAckTunnel{TempSeq(7)}, false, &merge)), "03000100000007");
  EXPECT_EQ(hex(encode_one(AckAckTunnel{TempSeq(7)}, true, &merge)), "030000");
  EXPECT_EQ(hex(encode_one(PingTunnel{1, 2, 3})), "040007" "00000001" "0000000000000002" "0000000000000003");
  EXPECT_EQ(hex(encode_one(PingTunnelResp{1, 2, 3}, true)), "050007" "00000001" "0000000000000002" "0000000000000003");

  // SynTunnel behind the Exchange built from it: only the header and version fields.
  auto syn = syn_tunnel();
  auto ex = Exchange::from(syn, {}, mix_key());
  auto box = encode_packages({DynamicPackage::from(ex), DynamicPackage::from(syn)}).value();
  EXPECT_EQ(hex(Input(box).last(8)), "0100000000000000");

  // SnCall, first and later, and with extra_flag.
  SnCall call = sn_call();
  const std::string ids = hex(call.sn_peer_id.object_id().as_slice()) + hex(call.to_peer_id.object_id().as_slice()) +
                          hex(call.from_peer_id.object_id().as_slice());
  MergeContext call_ctx;
  auto first = encode_one(call, false, &call_ctx);
  EXPECT_EQ(first.size(), 120u);
  EXPECT_EQ(hex(first), "2001bf" "00" "00000000" "01020304" + ids + "00" "00" "1122334455667788" "0000");
  EXPECT_EQ(hex(encode_one(call, true, &call_ctx)), "200130" "00" "00000000" "00" "00" "0000");
  call.extra_flag = true;
  EXPECT_EQ(hex(Input(encode_one(call)).first(3)), "2003bf");

  // SnCalledResp.
  SnCalledResp cr{TempSeq(9), device_id("sn"), 0};
  MergeContext cr_ctx;
  auto cr_first = encode_one(cr, false, &cr_ctx);
  EXPECT_EQ(cr_first.size(), 40u);
  EXPECT_EQ(hex(Input(cr_first).first(3)), "230007");
  EXPECT_EQ(hex(encode_one(cr, true, &cr_ctx)), "230000");

  // SnPing without its optional parts.
  SnPing ping{.seq = TempSeq(2), .sn_peer_id = device_id("sn"), .send_time = 3};
  EXPECT_EQ(hex(encode_one(ping)),
            "240013" "00" "00000000" "00000002" + hex(ping.sn_peer_id.object_id().as_slice()) + "0000000000000003");

  // Datagram: the least one, and one with a piece and 100 data bytes.
  Datagram dg{.to_vport = 0x0102, .from_vport = 0x0304};
  EXPECT_EQ(hex(encode_one(dg)), "300c03" "0102" "0304" "01");
  dg.piece = std::pair<uint8_t, uint8_t>{2, 5};
  dg.data.data.assign(100, 0xee);
  auto dg_bytes = encode_one(dg);
  EXPECT_EQ(dg_bytes.size(), 3u + 4 + 2 + 1 + 100);
  EXPECT_EQ(hex(Input(dg_bytes).first(10)), "300c23" "0102" "0304" "0205" "01");

  // AckProxy: bits 1 and 2 only, then with both optional parts.
  AckProxy ap{TempSeq(7), device_id("b"), std::nullopt, std::nullopt};
  auto ap_bytes = encode_one(ap);
  EXPECT_EQ(ap_bytes.size(), 39u);
  EXPECT_EQ(hex(Input(ap_bytes).first(3)), "510003");
  ap.proxy_endpoint = endpoint("L4udp1.2.3.4:5");
  ap.err = quil_base::ErrorCode(ErrorCode::Timeout);
  EXPECT_EQ(hex(Input(encode_one(ap)).first(3)), "51000f");

  // SessionData with its mandatory fields only: 31 bytes, flags = flags | 0x0040.
  auto sd = session_data(0x0a0b);
  sd.flags = SessionData::kAck;
  auto sd_bytes = encode_one(sd);
  EXPECT_EQ(hex(sd_bytes), "400048" "0000000000000001" "0000000000000002" "00000003" "0000000000000a0b");
}

// A stream package is decoded where it stays in the box's list. Every prefix of one
// fails as its layout says (flags u16, two u64 positions, the u32 session id, the u64
// send time), as the first package of a box and as a later one, and leaves the list as
// it was; from 31 bytes on the rest is its payload. Without its send time on the wire
// a first package is refused, a later one takes the box's recorded value.
TEST(PackageDecodeTest, SessionDataInPlaceFollowsItsLayout) {
  auto sd = session_data(0x0a0b, Bytes{7, 8, 9});
  sd.flags = SessionData::kAck;
  const Bytes wire = encode_single(DynamicPackage::from(sd));
  ASSERT_EQ(wire.size(), 34u);
  for (bool merged : {false, true}) {
    for (size_t len = 0; len <= wire.size(); ++len) {
      SCOPED_TRACE(testing::Message() << "merged " << merged << " length " << len);
      MergeContext ctx;
      uint8_t version = 0;
      std::vector<DynamicPackage> out{DynamicPackage::from(PingTunnel{1, 2, 3})};
      auto rest = DynamicPackage::decode_append(Input(wire).first(len), ctx, version, merged, out);
      std::string want;
      if (len == 0) want = "not enough buffer for u8";
      else if (len < 3) want = "not enough buffer for u16";
      else if (len < 19) want = "not enough buffer for u64";
      else if (len < 23) want = "not enough buffer for u32";
      else if (len < 31) want = "not enough buffer for u64";
      if (!want.empty()) {
        ASSERT_FALSE(rest.has_value());
        EXPECT_EQ(rest.error().code(), ErrorCode::OutOfLimit);
        EXPECT_EQ(rest.error().msg(), want);
        EXPECT_EQ(out.size(), 1u);
        continue;
      }
      ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
      EXPECT_TRUE(rest->empty());
      ASSERT_EQ(out.size(), 2u);
      auto want_pkg = sd;
      want_pkg.payload.data = Bytes(wire.begin() + 31, wire.begin() + len);
      EXPECT_EQ(without_wire_bits(out[1]), DynamicPackage::from(want_pkg));
    }
  }
  // The send time left out (its bit cleared): a first package has none to take.
  Bytes no_time(wire.begin(), wire.begin() + 23);
  no_time[2] &= uint8_t(~0x40);
  MergeContext empty;
  uint8_t version = 0;
  std::vector<DynamicPackage> out;
  auto first = DynamicPackage::decode_append(no_time, empty, version, false, out);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().msg(), "field send_time no merged");
  EXPECT_TRUE(out.empty());
  auto unrecorded = DynamicPackage::decode_append(no_time, empty, version, true, out);
  ASSERT_FALSE(unrecorded.has_value());
  EXPECT_EQ(unrecorded.error().msg(), "field send_time no merged");
  MergeContext recorded;
  recorded.set<uint64_t>("send_time", 77);
  auto later = DynamicPackage::decode_append(no_time, recorded, version, true, out);
  ASSERT_TRUE(later.has_value()) << later.error().to_string();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].as_ref<SessionData>().send_time, 77u);
  EXPECT_EQ(out[0].as_ref<SessionData>().stream_pos, 1u);
}

TEST(PackageLayoutTest, EncodeIntoShortBuffers) {
  MergeContext merge;
  PackageEncodeContext ctx{merge, nullptr};
  Bytes buf(2);
  auto r0 = PingTunnel{}.encode(Region(buf).first(0), ctx, false);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().msg(), "not enough buffer for u8");
  auto r2 = PingTunnel{}.encode(Region(buf), ctx, false);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().msg(), "not enough buffer for u16");
  Bytes mid(10);
  auto r10 = PingTunnel{}.encode(Region(mid), ctx, false);
  ASSERT_FALSE(r10);
  EXPECT_EQ(r10.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(r10.error().msg(), "not enough buffer for u64");
}

// A field whose presence bit is cleared on the wire is refused with its name, even
// though its bytes follow.
TEST(PackageLayoutTest, ClearedPresenceBits) {
  const auto kinds = all_kinds(false);
  auto kind = [&](PackageCommand c) -> const DynamicPackage& {
    for (const auto& k : kinds)
      if (k.cmd_code() == c) return k;
    throw std::logic_error("no kind");
  };
  struct Case {
    PackageCommand cmd;
    uint16_t clear;
    std::string name;
  } cases[] = {
      {PackageCommand::AckTunnel, 0x0008, "AckTunnel.mtu"},
      {PackageCommand::AckTunnel, 0x0001, "sequence"},
      {PackageCommand::Exchange, 0x0008, "Exchange.seq_key_sign"},
      {PackageCommand::SnCallResp, 0x0004, "SnCallResp.result"},
      {PackageCommand::SnCall, 0x0010, "SnCall.reverse_endpoint_array"},
      {PackageCommand::SnCall, 0x0100, "SnCall.payload"},
      {PackageCommand::SnCalled, 0x0001, "sequence"},
      {PackageCommand::SynProxy, 0x0004, "SynProxy.to_peer_timestamp"},
      {PackageCommand::SynProxy, 0x0010, "SynProxy.mix_key"},
      {PackageCommand::TcpSynConnection, 0x0004, "TcpSynConnection.to_vport"},
      {PackageCommand::SnPingResp, 0x0010, "SnPingResp.end_point_array"},
      {PackageCommand::AckProxy, 0x0002, "AckProxy.to_peer_id"},
      {PackageCommand::PingTunnelResp, 0x0001, "PingTunnelResp.ack_package_id"},
      {PackageCommand::Datagram, 0x0001, "Datagram.to_vport"},
      {PackageCommand::Datagram, 0x0400, "Datagram.inner_type"},
  };
  for (const auto& c : cases) {
    Bytes b = encode_single(kind(c.cmd));
    b[1] &= uint8_t(~(c.clear >> 8));
    b[2] &= uint8_t(~c.clear);
    MergeContext ctx;
    uint8_t version = 0;
    auto r = DynamicPackage::decode_first(b, ctx, version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
    EXPECT_EQ(r.error().msg(), "field " + c.name + " no merged");
  }
}

TEST(PackageLayoutTest, TaggedAndOptionalFields) {
  // An absent tagged list is one 00 byte with its bit set; tag 2 also reads as absent.
  SnCall call = sn_call();
  Bytes b = encode_one(call);
  const size_t tag_at = 3 + 1 + 4 + 4 + 96;
  ASSERT_EQ(b[tag_at], 0);
  b[tag_at] = 2;
  MergeContext ctx;
  auto d = SnCall::decode(Input(b).subspan(1), ctx, false);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_FALSE(d->first.reverse_endpoint_array.has_value());
  // Present but empty lists and sack.
  call.reverse_endpoint_array = std::vector<Endpoint>{};
  auto back = decode_packages(encode_one(call)).value();
  ASSERT_TRUE(back[0].as_ref<SnCall>().reverse_endpoint_array.has_value());
  EXPECT_TRUE(back[0].as_ref<SnCall>().reverse_endpoint_array->empty());
  auto sd = session_data();
  sd.sack = StreamRanges{};
  Bytes sb = encode_one(sd);
  EXPECT_EQ(sb.size(), 32u);
  EXPECT_EQ(sb[2] & 0x10, 0x10);
  EXPECT_EQ(decode_packages(sb).value()[0].as_ref<SessionData>().sack, StreamRanges{});
  // A first SnPingResp without 0x0008 has no peer_info; an empty endpoint list is 00.
  SnPingResp resp{TempSeq(1), device_id("sn"), 0, std::nullopt, {}, std::nullopt};
  Bytes rb = encode_one(resp);
  EXPECT_EQ(hex(Input(rb).first(3)), "250017");
  EXPECT_EQ(rb.back(), 0);
  EXPECT_FALSE(decode_packages(rb).value()[0].as_ref<SnPingResp>().peer_info.has_value());
}

TEST(PackageLayoutTest, SessionDataFlags) {
  auto sd = session_data();
  sd.id_part = SessionDataPackageIdPart{IncreaseId(1), 2};
  // id_part without PackageID goes out under AckPackageID.
  Bytes b = encode_one(sd);
  EXPECT_EQ(b[2] & 0x03, 0x02);
  auto back = decode_packages(b).value()[0].as_ref<SessionData>();
  EXPECT_EQ(back.flags & SessionData::kAckPackageId, SessionData::kAckPackageId);
  EXPECT_EQ(back.id_part, sd.id_part);
  // With PackageID set no further bit is added.
  sd.flags = SessionData::kPackageId;
  EXPECT_EQ(encode_one(sd)[2] & 0x03, 0x01);
  // Flags that announce fields the package does not hold are not sent: the receiver
  // would read payload bytes as those fields.
  auto lying = session_data(1000, {1, 2, 3});
  lying.flags = SessionData::kSyn | SessionData::kAckPackageId | 0x0010 | 0x4000 | SessionData::kFin;
  Bytes lb = encode_one(lying);
  EXPECT_EQ((lb[1] << 8 | lb[2]), 0x0040 | SessionData::kFin);
  auto lback = decode_packages(lb).value()[0].as_ref<SessionData>();
  EXPECT_EQ(lback.payload.data, (Bytes{1, 2, 3}));
  EXPECT_FALSE(lback.syn_info.has_value());
  // A re-sent decoded package (its flags hold the presence bits of the wire) encodes
  // to the same bytes in a fresh box.
  auto full = all_kinds(true)[13];
  Bytes fb = encode_single(full);
  auto decoded = decode_packages(fb).value();
  EXPECT_EQ(hex(encode_packages(decoded).value()), hex(fb));
}

TEST(PackageLayoutTest, SackCountAndLimits) {
  auto sd = session_data();
  sd.sack = StreamRanges{};
  for (uint32_t i = 0; i < 300; ++i) sd.sack->ranges.push_back({i, i});
  auto back = decode_packages(encode_one(sd)).value()[0].as_ref<SessionData>();
  ASSERT_EQ(back.sack->ranges.size(), 255u);
  EXPECT_EQ(back.sack->ranges[254], (StreamRange{254, 254}));
  EXPECT_TRUE(back.payload.data.empty());
  // A count that needs more bytes than the input holds.
  Bytes short_sack = unhex("400050" "0000000000000001" "0000000000000002" "ff" "0000000000000001" "00000002");
  auto r = decode_packages(short_sack);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  // Payloads past the u16 count.
  SnCall call = sn_call();
  call.payload.data.assign(65536, 1);
  MergeContext m;
  PackageEncodeContext ctx{m, nullptr};
  Bytes big(70000);
  auto e = call.encode(Region(big), ctx, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ErrorCode::OutOfLimit);
  call.payload.data.resize(65535);
  EXPECT_TRUE(call.encode(Region(big), ctx, false));
}

TEST(PackageLayoutTest, TailedKindsSwallowWhatFollows) {
  auto sd = session_data(1000, {7});
  Bytes b = encode_one(sd);
  Bytes ping = encode_one(PingTunnel{1, 2, 3});
  b.insert(b.end(), ping.begin(), ping.end());
  auto back = decode_packages(b).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].as_ref<SessionData>().payload.data.size(), 1 + ping.size());

  PackageBox box(device_id("b"), SessionKey{AesKey::random(), AesKey::random()});
  box.push(sd);
  EXPECT_TRUE(box.check_tailed_last());
  box.push(PingTunnel{1, 2, 3});
  auto check = box.check_tailed_last();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().code(), ErrorCode::InvalidParam);
  for (PackageCommand c : {PackageCommand::SessionData, PackageCommand::TcpSynConnection,
                           PackageCommand::TcpAckConnection, PackageCommand::Datagram})
    EXPECT_TRUE(is_tailed_kind(c));
}

TEST(PackageLayoutTest, DeviceWithoutIdIsRefused) {
  auto dev = make_device("x", quil_base::crypto::PublicKey());
  auto r = SharedDevice::make(dev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
}

// ---- merge context ----

TEST(MergeContextTest, LaterPackagesLeaveOutRecordedValues) {
  // SessionData behind a SynTunnel with the same send time.
  auto box = encode_packages({DynamicPackage::from(syn_tunnel(7, 4242)), DynamicPackage::from(session_data(4242))})
                 .value();
  auto back = decode_packages(box).value();
  const auto& sd = back[1].as_ref<SessionData>();
  EXPECT_EQ(sd.send_time, 4242u);
  EXPECT_EQ(sd.flags & 0x0040, 0);

  // A device with the same id but other content is left out; the receiver sees the
  // recorded one.
  Device a = shared_device("a").device();
  Device a2 = a;
  a2.body->update_time += 1;
  AckTunnel ack{.sequence = TempSeq(7), .mtu = 1, .to_device_desc = SharedDevice::make(a2).value()};
  auto b2 = encode_packages({DynamicPackage::from(syn_tunnel()), DynamicPackage::from(ack)}).value();
  auto back2 = decode_packages(b2).value();
  EXPECT_EQ(back2[1].as_ref<AckTunnel>().to_device_desc.device(), a);
  EXPECT_EQ(b2.back(), 0x01);  // mtu was the last field written

  // A TcpSynConnection behind it with the recorded device leaves the device out.
  TcpSynConnection tsyn{.sequence = TempSeq(8), .to_vport = 80, .to_device_id = device_id("b"),
                        .from_device_desc = SharedDevice::make(a2).value()};
  auto b3 = encode_packages({DynamicPackage::from(syn_tunnel()), DynamicPackage::from(tsyn)}).value();
  const size_t syn_len = encode_single(DynamicPackage::from(syn_tunnel())).size();
  EXPECT_EQ(b3[syn_len + 2], 0x80 | 0x01 | 0x02 | 0x04 | 0x08);  // no 0x10 (same receiver), no 0x20
  EXPECT_EQ(b3.size(), syn_len + 3 + 4 + 1 + 2 + 4);
  EXPECT_EQ(decode_packages(b3).value()[1].as_ref<TcpSynConnection>().from_device_desc.device(), a);
}

TEST(MergeContextTest, ValueThatReturnsAfterAnother) {
  // Sequences 5, 6, 5 in one box decode as 5, 6, 5.
  std::vector<DynamicPackage> pkgs = {DynamicPackage::from(AckAckTunnel{TempSeq(5)}),
                                      DynamicPackage::from(AckAckTunnel{TempSeq(6)}),
                                      DynamicPackage::from(AckAckTunnel{TempSeq(5)})};
  auto bytes = encode_packages(pkgs).value();
  EXPECT_EQ(hex(bytes), "03000100000005" "03000100000006" "03000100000005");
  auto back = decode_packages(bytes).value();
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back[i].as_ref<AckAckTunnel>().seq, pkgs[i].as_ref<AckAckTunnel>().seq);

  // A later SnCalled whose call_seq equals an earlier call_seq but not its own seq.
  auto called = all_kinds(false)[8].as_ref<SnCalled>();
  called.seq = TempSeq(10);
  called.call_seq = TempSeq(20);
  auto second = called;
  second.seq = TempSeq(11);
  auto cb = encode_packages({DynamicPackage::from(called), DynamicPackage::from(second)}).value();
  auto cback = decode_packages(cb).value();
  EXPECT_EQ(cback[1].as_ref<SnCalled>().seq, TempSeq(11));
  EXPECT_EQ(cback[1].as_ref<SnCalled>().call_seq, TempSeq(20));
  EXPECT_EQ(cback[1].as_ref<SnCalled>(), second);
}

TEST(MergeContextTest, OptionalMergeableFields) {
  SnPing first{.seq = TempSeq(1), .sn_peer_id = device_id("sn"), .from_peer_id = device_id("a"), .send_time = 1};
  SnPing later = first;
  later.from_peer_id.reset();
  auto back = decode_packages(encode_packages({DynamicPackage::from(first), DynamicPackage::from(later)}).value())
                  .value();
  // An absent optional mergeable field of a later package reads as the recorded one.
  EXPECT_EQ(back[1].as_ref<SnPing>().from_peer_id, first.from_peer_id);
  SnPing none = later;
  auto alone = decode_packages(encode_packages({DynamicPackage::from(none)}).value()).value();
  EXPECT_FALSE(alone[0].as_ref<SnPing>().from_peer_id.has_value());
}

TEST(MergeContextTest, FixedValuesReplacePackageValues) {
  MergeContext fixed;
  fixed.set<uint64_t>("send_time", 77);
  MergeContext merge;
  PackageEncodeContext ctx{merge, &fixed};
  Bytes buf(4096);
  Region rest(buf);
  rest = DynamicPackage::from(syn_tunnel(7, 5)).encode(rest, ctx, false).value();
  rest = DynamicPackage::from(session_data(9)).encode(rest, ctx, true).value();
  buf.resize(buf.size() - rest.size());
  auto back = decode_packages(buf).value();
  EXPECT_EQ(back[0].as_ref<SynTunnel>().send_time, 77u);
  EXPECT_EQ(back[1].as_ref<SessionData>().send_time, 77u);
}

// A context holds any number of keys: a value set again replaces the one before under
// its key wherever that key is kept, and a copy keeps the values it was made with.
TEST(MergeContextTest, KeysSetAgainAndCopies) {
  const std::vector<std::string> keys = {"sequence", "send_time", "seq", "result", "mix_key", "key", "to_peer_info"};
  MergeContext m;
  for (size_t i = 0; i < keys.size(); ++i) m.set<uint64_t>(keys[i], i);
  const MergeContext before = m;
  for (size_t i = 0; i < keys.size(); ++i) m.set<uint64_t>(keys[i], 100 + i);
  m.set<uint32_t>("seq", 7);  // the same key, another type
  EXPECT_EQ(m.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    ASSERT_NE(before.get<uint64_t>(keys[i]), nullptr);
    EXPECT_EQ(*before.get<uint64_t>(keys[i]), i);
    if (keys[i] == "seq") continue;
    ASSERT_NE(m.get<uint64_t>(keys[i]), nullptr);
    EXPECT_EQ(*m.get<uint64_t>(keys[i]), 100 + i);
  }
  EXPECT_EQ(*m.get<uint32_t>("seq"), 7u);
  EXPECT_FALSE(m.contains("sn_peer_id"));
  EXPECT_EQ(m.get<uint64_t>("sn_peer_id"), nullptr);
}

TEST(MergeContextTest, SeededFromSnCall) {
  SnCall call = sn_call();
  EXPECT_EQ(MergeContext::from(call).size(), 4u);
  EXPECT_FALSE(MergeContext::from(call).contains("sn_device_id"));
  call.peer_info = shared_device("a");
  const MergeContext seed = MergeContext::from(call);
  EXPECT_EQ(seed.size(), 5u);
  EXPECT_EQ(*seed.get<uint32_t>("sequence"), call.seq.value);
  EXPECT_EQ(*seed.get<DeviceId>("to_device_id"), call.to_peer_id);
  // A carried SynTunnel with the call's values shrinks to its header and versions.
  SynTunnel carried{.sequence = call.seq,
                    .to_device_id = call.to_peer_id,
                    .from_device_desc = *call.peer_info,
                    .send_time = call.send_time};
  auto bytes = encode_packages({DynamicPackage::from(carried)}, &seed, &seed).value();
  EXPECT_EQ(hex(bytes), "0100000000000000");
  auto back = decode_packages(bytes, &seed).value();
  EXPECT_EQ(back[0].as_ref<SynTunnel>(), carried);
  // Without the seed the receiver cannot fill the fields in.
  auto lost = decode_packages(bytes);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().msg(), "field to_device_id no merged");
}

// ---- round trips ----

// An absent optional mergeable field (SnCall.peer_info, SnPing.from_peer_id and
// peer_info, SnCallResp.to_peer_info, SnPingResp.peer_info) cannot be told apart on the
// wire from one left out because it equals the recorded value: in a later package of a
// box that recorded one, it reads as the recorded value. So a bare package behind
// others comes back with those fields filled; every other field comes back as sent,
// and whatever comes back encodes to the same bytes again.
TEST(PackageRoundTripTest, EveryKindFirstAndMerged) {
  for (bool full : {false, true}) {
    const auto kinds = all_kinds(full);
    ASSERT_EQ(kinds.size(), 19u);
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(debug_name(k.cmd_code())) + (full ? " full" : " bare"));
      // first package
      auto one = decode_packages(encode_single(k));
      ASSERT_TRUE(one) << one.error().to_string();
      EXPECT_EQ(without_wire_bits((*one)[0]), k);
      // behind another package, and behind a copy of itself
      for (const auto& lead : {kinds[1], k}) {
        if (is_tailed_kind(lead.cmd_code())) continue;
        auto pair = encode_packages({lead, k}).value();
        auto back = decode_packages(pair);
        ASSERT_TRUE(back) << back.error().to_string();
        ASSERT_EQ(back->size(), 2u);
        if (full) {
          EXPECT_EQ(without_wire_bits((*back)[1]), k);
        }
        EXPECT_EQ(hex(encode_packages(*back).value()), hex(pair));
        EXPECT_EQ(decode_packages(encode_packages(*back).value()).value(), *back);
      }
      // every package merged against a caller's context, with and without fixed values
      SnCall seed_call = sn_call();
      seed_call.peer_info = shared_device("a");
      const MergeContext seed = MergeContext::from(seed_call);
      for (const MergeContext* fixed : {static_cast<const MergeContext*>(nullptr), &seed}) {
        const Bytes bytes = encode_packages({k}, &seed, fixed).value();
        auto seeded = decode_packages(bytes, &seed);
        ASSERT_TRUE(seeded) << seeded.error().to_string();
        // with fixed values the call's values took the place of the package's own
        if (!fixed && full) {
          EXPECT_EQ(without_wire_bits((*seeded)[0]), k);
        }
        EXPECT_EQ(hex(encode_packages(*seeded, &seed, fixed).value()), hex(bytes));
      }
    }
  }
}

TEST(PackageRoundTripTest, KindsWithoutMergeableFieldsEncodeAlike) {
  const auto kinds = all_kinds(true);
  for (const auto& k : kinds) {
    const auto c = k.cmd_code();
    if (c != PackageCommand::PingTunnel && c != PackageCommand::PingTunnelResp && c != PackageCommand::Datagram &&
        c != PackageCommand::AckProxy)
      continue;
    MergeContext m;
    PackageEncodeContext ctx{m, nullptr};
    Bytes a(4096), b(4096);
    auto ra = k.as_first_encoder().raw_encode_slice_with_context(Region(a), ctx).value();
    auto rb = k.as_merged_encoder().raw_encode_slice_with_context(Region(b), ctx).value();
    EXPECT_EQ(hex(ra), hex(rb));
    EXPECT_EQ(m.size(), 0u);
    uint8_t v = 0;
    EXPECT_EQ(DynamicPackage::decode_merged(ra, m, v).value().first, k);
  }
}

// ---- fixtures: the bytes and texts of every kind, as the codec wrote them ----

// tests/data/package_kinds.txt holds, per kind and per fill (bare or full), the bytes of
// the package first in its box, behind another kind and behind a copy of itself, and
// its texts; the devices and the mix key they carry are in the file too. With
// QUIL_WRITE_PACKAGE_FIXTURES set the test writes the file from the codec instead (run
// it so only on purpose: the file is what the codec must keep producing).
struct KindFixtures {
  std::map<std::string, std::string> lines;

  static std::string path() { return std::string(QUIL_TEST_DATA_DIR) + "/package_kinds.txt"; }
  static KindFixtures read() {
    KindFixtures f;
    std::ifstream in(path());
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab != std::string::npos) f.lines[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return f;
  }
  void write() const {
    std::ofstream out(path());
    for (const auto& [k, v] : lines) out << k << '\t' << v << '\n';
  }
};

SharedDevice fixture_device(KindFixtures& f, bool writing, const std::string& label) {
  const std::string key = "device " + label;
  if (writing) f.lines[key] = hex(quil_base::codec::encode_to_vec(shared_device(label).device()).value());
  const Bytes bytes = unhex(f.lines[key]);
  auto d = quil_base::codec::raw_decode<Device>(Input(bytes));
  if (!d) {
    ADD_FAILURE() << key << ": " << d.error().to_string();
    return shared_device(label);
  }
  return SharedDevice::make(std::move(d->first)).value();
}

std::map<std::string, std::string> kind_texts(const DynamicPackage& p) {
  std::map<std::string, std::string> out{{"text", p.to_string()}};
  std::visit(
      [&](const auto& k) {
        if constexpr (requires { k.to_string(); }) out["to_string"] = k.to_string();
        if constexpr (requires { k.debug_string(); }) out["debug_string"] = k.debug_string();
      },
      p.value());
  return out;
}

TEST(PackageFixtureTest, EveryKindKeepsItsBytesAndTexts) {
  const bool writing = std::getenv("QUIL_WRITE_PACKAGE_FIXTURES") != nullptr;
  KindFixtures f = writing ? KindFixtures{} : KindFixtures::read();
  if (!writing) {
    ASSERT_FALSE(f.lines.empty()) << KindFixtures::path();
  }
  KindInputs in{fixture_device(f, writing, "a"), fixture_device(f, writing, "c"), fixture_device(f, writing, "b").id(),
                fixture_device(f, writing, "sn").id(), AesKey::from_vec(Bytes(48, 0x5a)),
                Signature(quil_base::crypto::SignatureSource::RefIndex(0), 0, 0x00058fd3a1b2c3d4ull,
                          quil_base::crypto::SignatureBytes::zero_rsa1024())};
  size_t checked = 0;
  auto check = [&](const std::string& key, const std::string& value) {
    if (writing) {
      f.lines[key] = value;
      return;
    }
    auto it = f.lines.find(key);
    ASSERT_NE(it, f.lines.end()) << key;
    EXPECT_EQ(value, it->second) << key;
    ++checked;
  };
  for (bool full : {false, true}) {
    const auto kinds = all_kinds(full, in);
    for (const auto& k : kinds) {
      const std::string name = std::string(debug_name(k.cmd_code())) + (full ? " full" : " bare");
      SCOPED_TRACE(name);
      const Bytes first = encode_single(k);
      check(name + " first", hex(first));
      auto back = decode_packages(first);
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(hex(encode_packages(*back).value()), hex(first));
      for (const auto& [what, text] : kind_texts(k)) check(name + " " + what, text);
      for (const auto& [lead_name, lead] : {std::pair{"behind SynTunnel", kinds[1]}, std::pair{"behind itself", k}}) {
        if (is_tailed_kind(lead.cmd_code())) continue;
        const Bytes pair = encode_packages({lead, k}).value();
        check(name + " " + lead_name, hex(pair));
        auto both = decode_packages(pair);
        ASSERT_TRUE(both) << both.error().to_string();
        EXPECT_EQ(hex(encode_packages(*both).value()), hex(pair));
        for (const auto& [what, text] : kind_texts((*both)[1])) check(name + " " + lead_name + " decoded " + what, text);
      }
    }
  }
  if (writing) {
    f.write();
  } else {
    // Every line of the file was compared (the devices are read, not compared).
    EXPECT_EQ(checked + 4, f.lines.size());
  }
}

// ---- box ----

TEST(PackageBoxTest, QueriesAndOrder) {
  const auto kinds = all_kinds(false);
  PackageBox box(device_id("b"), SessionKey{AesKey::random(), AesKey::random()});
  EXPECT_FALSE(box.starts_with_exchange());
  EXPECT_TRUE(box.packages_after_exchange().empty());
  box.push(kinds[0].as_ref<Exchange>());
  EXPECT_TRUE(box.packages_after_exchange().empty());
  box.push(syn_tunnel());
  box.append_packages({DynamicPackage::from(session_data()), DynamicPackage::from(AckAckTunnel{})});
  ASSERT_EQ(box.packages().size(), 4u);
  EXPECT_TRUE(box.starts_with_exchange());
  auto after = box.packages_after_exchange();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].cmd_code(), PackageCommand::SynTunnel);
  EXPECT_EQ(after[1].cmd_code(), PackageCommand::SessionData);
  EXPECT_EQ(after[2].cmd_code(), PackageCommand::AckAckTunnel);
  PackageBox plain(device_id("b"), SessionKey{});
  plain.push(syn_tunnel());
  EXPECT_EQ(plain.packages_after_exchange().size(), 1u);
}

// ---- stream payloads: views of a receive buffer, shared copies ----

// A SessionData decoded inside an open source views the source's buffer and keeps it
// alive after the source closes and its first owner lets go; outside any source, or
// for bytes outside it, the payload is a copy; an opening package (syn info) always
// owns its bytes. Each case decodes from a buffer that is then overwritten: a view
// that did not keep its own buffer, or a copy that shared it, would show it.
TEST(SessionPayloadTest, DecodedPayloadsViewTheOpenSourceOrCopy) {
  struct Case {
    std::string name;
    bool source;       // a source is open around the decode
    bool inside;       // the package lies inside the source's bytes
    bool syn;          // an opening package
    bool want_view;
  };
  const std::vector<Case> cases = {
      {"inside the open source", true, true, false, true},
      {"no source open", false, true, false, false},
      {"bytes outside the source", true, false, false, false},
      {"opening package inside the source", true, true, true, false},
  };
  const Bytes payload(300, 0x5c);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData sd = session_data(1000, payload);
    if (c.syn) {
      sd.syn_info = SessionSynInfo{TempSeq(7), IncreaseId(8), 80};
      sd.flags = SessionData::kSyn;
    }
    const Bytes wire = encode_single(DynamicPackage::from(sd));
    auto owner = std::make_shared<Bytes>(wire);
    Bytes elsewhere = wire;
    std::span<const uint8_t> input = c.inside ? std::span<const uint8_t>(*owner) : std::span<const uint8_t>(elsewhere);
    std::weak_ptr<Bytes> watch = owner;
    std::optional<SessionData> got;
    {
      std::optional<PayloadSource> source;
      if (c.source) source.emplace(owner, std::span<const uint8_t>(*owner));
      MergeContext ctx;
      uint8_t version = 0;
      auto r = DynamicPackage::decode_first(input, ctx, version);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      got = r->first.as_ref<SessionData>();
    }
    EXPECT_EQ(got->payload.data.is_view(), c.want_view);
    std::fill(elsewhere.begin(), elsewhere.end(), 0);
    owner.reset();
    // A view keeps the buffer; anything else lets it go (and reading a view of a freed
    // buffer fails under the address sanitizer).
    EXPECT_EQ(!watch.expired(), c.want_view);
    EXPECT_EQ(got->payload.data, payload);
    const SessionData copy = *got;
    got.reset();
    EXPECT_EQ(copy.payload.data, payload);
    EXPECT_EQ(!watch.expired(), c.want_view);
  }
}

// Copies share one buffer; `owned` detaches a view from the buffer it pins; a
// buffer's holder gets it back with `release` only when no copy is left, so the
// sender never reuses the bytes of a package still waiting to go out.
TEST(SessionPayloadTest, CopiesShareAndReleaseWaitsForTheLastCopy) {
  PayloadBytes a(Bytes{1, 2, 3});
  const uint8_t* at = a.data();
  PayloadBytes b = a;
  EXPECT_EQ(b.data(), at);
  // Refused while another copy lives; the bytes stay where they were.
  EXPECT_FALSE(std::move(a).release().has_value());
  EXPECT_EQ(a, (Bytes{1, 2, 3}));
  a = PayloadBytes();
  EXPECT_EQ(b, (Bytes{1, 2, 3}));
  auto back = std::move(b).release();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Bytes{1, 2, 3}));
  EXPECT_TRUE(b.empty());

  auto slot = std::make_shared<Bytes>(Bytes{9, 8, 7, 6});
  std::weak_ptr<Bytes> watch = slot;
  PayloadBytes view = PayloadBytes::view(slot, std::span<const uint8_t>(*slot).subspan(1, 2));
  slot.reset();
  EXPECT_TRUE(view.is_view());
  EXPECT_FALSE(std::move(PayloadBytes(view)).release().has_value());
  const PayloadBytes mine = view.owned();
  EXPECT_FALSE(mine.is_view());
  view = PayloadBytes();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(mine, (Bytes{8, 7}));
}

}  // namespace

}  // namespace protocol_package_test
